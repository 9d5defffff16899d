// The feature file as other programs read it: schema, metadata, links by row id, the
// checks on existing files, the id translation errors and the transaction of a writer.

#include "vexo/io/timsfeature/tims_feature_writer.hpp"

#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/sqlite_rows.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// The initializer is what matters here. It runs during static initialization, before a test body
// can create a writer, and nothing below reads the value.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});

using namespace vexo::io::timsfeature;
using vexo::algorithm::DorixInfo;
using vexo::algorithm::PrecursorInfo;
using vexo::testing::messageOf;
using vexo::testing::rows;
using vexo::testing::scalar;

// Without mobility, `dorixInfo` stays unset. The tests below then expect NULL in ParentFrameId and
// PrecursorPeakMobility and no MsmsFrame row for that precursor.
PrecursorInfo precursor(std::uint64_t id, bool withMobility) {
    PrecursorInfo p(id, 300.5, 35.0, 2, 500.2, 500.25, 12.0, {499.25, 501.25}, 1);
    if (withMobility) {
        // The frame 77 ends up in ParentFrameId and 0.95 in PrecursorPeakMobility. The two ids set
        // on the next line become one MsmsFrame row each, so this precursor gives frames 78 and
        // 79.
        p.dorixInfo = DorixInfo(77, 0.95, {0.9, 1.0});
        p.dorixInfo->msmsFrameIds = {78, 79};
    }
    return p;
}

// Cluster 100 has two raw peaks and cluster 200 has none, so a batch covers both a parent with
// child rows and one without. The raw peak count is passed separately from the peaks and has to be
// kept in step by hand: 2 for the first, 0 for the second.
ClusterBatch twoClusters() {
    ClusterBatch b;
    // The columns run in parallel: m/z, time, mobility, intensity. Entry 1 of each makes the peak
    // 500.2, 11.0, 0.91, 200.0. The intensities 100 and 200 add up to the 300 given for the
    // cluster.
    RawPeakColumns peaks{{500.1, 500.2}, {10.0, 11.0}, {0.9, 0.91}, {100.0, 200.0}};
    b.append(100, 500.15, 500.1, 500.2, 10.5, 10.0, 11.0, 0.9, 0.89, 0.92, 300.0, 2, peaks);
    b.append(200, 500.65, 500.6, 500.7, 10.5, 10.0, 11.0, 0.9, 0.89, 0.92, 150.0, 0, {});
    return b;
}

// Members are named by program number, not by row id, so the clusters have to be written before
// the feature is. Fields not set here keep what `FeatureRow` gives them.
FeatureRow feature(std::int64_t number, std::vector<FeatureClusterEntry> clusters) {
    FeatureRow f;
    f.number = number;
    f.mz = 500.15;
    f.charge = 2;
    f.intensity = 450.0;
    f.clusters = std::move(clusters);
    return f;
}

/// A file with two clusters, one feature over both, two precursors and an assignment.
void writeFeatures(const std::string& file, const std::string& analysis) {
    auto w = TimsFeatureWriter::create(file, analysis);
    // The order of the calls follows the links. Features look up clusters by number, and
    // assignments look up features and precursors, so each parent is written before the rows that
    // name it. A number not yet known raises `InvalidId`.
    w.writeClusters(twoClusters(), true);
    w.writeFeatures({feature(0, {{true, 300.0, 100}, {false, 150.0, 200}})});
    w.writePrecursorInfos({precursor(5, true), precursor(6, false)});
    // The key is the precursor number and the value lists feature numbers: precursor 5 goes with
    // feature 0. Precursor 6 is left without an assignment.
    w.writeFeaturePrecursorAssignments({{5, {0}}});
    // With true the parameters carry the row id of the analysis; with false, as in a later test,
    // AnalysisId is NULL.
    w.writeProcessingParameters({{"a", "1"}, {"b", "x"}}, true);
    w.finish();
}

TEST(FeatureFile, NewFileHoldsSchemaMetadataAndIndices) {
    vexo::testing::ScratchDirectory dir("feature-file");
    const auto file = dir.file("S.d.features");
    writeFeatures(file, "/data/S.d");

    EXPECT_EQ(
        rows(file, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        (std::vector<std::string>{"Analysis", "DeisotopedChargeState", "DeisotopedChargeStateToMsmsPeak",
                                  "FeatureClusterMapping", "FeaturePrecursorMapping", "GlobalMetadata",
                                  "LcTimsMsCluster", "LcTimsMsFeature", "MsmsFrame", "MsmsPeak", "MsmsPeaklist",
                                  "MsmsPeaklistToPrecursor", "Precursor", "ProcessingParameter", "RawPeaks"}));
    // The name filter drops the indices SQLite creates by itself for primary keys, whose names
    // start with sqlite_autoindex. What remains are the indices built by the writer.
    EXPECT_EQ(
        rows(file, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        (std::vector<std::string>{"cluster_mobility_lower", "cluster_mobility_upper", "cluster_mz_lower",
                                  "cluster_mz_upper", "cluster_rt_lower", "cluster_rt_upper", "feature_charge",
                                  "msms_frame"}));
    EXPECT_EQ(rows(file, "SELECT Key, Value FROM GlobalMetadata ORDER BY Key"),
              (std::vector<std::string>{"SchemaType|TIMS-FEATURE", "SchemaVersionMajor|2", "SchemaVersionMinor|0"}));
    // Write-ahead logging is a property stored in the database file, so this new connection sees
    // the mode the writer left behind. A mode such as an in-memory journal belongs to a connection
    // and would not show up here.
    EXPECT_EQ(scalar(file, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(file, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(rows(file, "PRAGMA foreign_key_check").empty());
    EXPECT_EQ(rows(file, "SELECT Id, AnalysisIdentifier FROM Analysis"), (std::vector<std::string>{"1|/data/S.d"}));
    EXPECT_EQ(rows(file, "SELECT name FROM pragma_table_info('FeatureClusterView')"),
              (std::vector<std::string>{"FeatureId", "FeatureMz", "FeatureRt", "FeatureMobility", "Charge", "Intensity",
                                        "ClusterId", "ClusterMz", "IsotopeIntensity", "Monoisotopic", "ClusterRt",
                                        "ClusterRtLower", "ClusterRtUpper", "ClusterMobility", "ClusterMobLower",
                                        "ClusterMobUpper"}));
    // Columns with their types, not-null flags and key positions, as other programs see them.
    EXPECT_EQ(rows(file, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('Precursor')"),
              (std::vector<std::string>{
                  "Id|INTEGER|0|1", "PrecursorId|INTEGER|1|0", "AnalysisId|INTEGER|1|0", "CollisionEnergyEv|REAL|1|0",
                  "RT|REAL|1|0", "ChargeState|INTEGER|1|0", "MonoisotopicMz|REAL|1|0", "IsolationMZ|REAL|1|0",
                  "IsolationIndex|REAL|1|0", "IsolationWindow_lower|REAL|1|0", "IsolationWindow_upper|REAL|1|0",
                  "FragmentationMode|INTEGER|1|0", "ParentFrameId|INTEGER|0|0", "PrecursorPeakMobility|REAL|0|0",
                  "Mobility_lower|REAL|0|0", "Mobility_upper|REAL|0|0"}));
    // The places 2 and 1 mean that the key is (ClusterId, FeatureId), in that order. The pair is
    // unique, so a feature cannot hold the same cluster twice, and lookups by cluster can use the
    // key.
    EXPECT_EQ(rows(file, "SELECT name, pk FROM pragma_table_info('FeatureClusterMapping')"),
              (std::vector<std::string>{"FeatureId|2", "ClusterId|1", "Monoisotopic|0", "Intensity|0"}));
    EXPECT_EQ(rows(file, "SELECT name FROM pragma_table_info('RawPeaks')"),
              (std::vector<std::string>{"Id", "MZ", "RT", "Mobility", "Intensity", "ClusterID"}));
}

TEST(FeatureFile, EveryTableHasItsColumnsInOrder) {
    vexo::testing::ScratchDirectory dir("feature-file");
    const auto file = dir.file("S.d.features");
    // No rows are written, so this also shows that the schema is complete in a file whose writer
    // did nothing but finish.
    TimsFeatureWriter::create(file, "a").finish();
    // Each column is written as name, declared type, not-null flag and place in the primary key.
    // For instance "ClusterId INTEGER 1 1" is a NOT NULL column that comes first in the key.
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"GlobalMetadata", "Key TEXT 0 1,Value TEXT 0 0"},
        {"RawPeaks",
         "Id INTEGER 0 1,MZ REAL 1 0,RT REAL 1 0,Mobility REAL 1 0,Intensity REAL 1 0,ClusterID INTEGER 1 0"},
        {"LcTimsMsCluster",
         "Id INTEGER 0 1,ClusterId INTEGER 1 0,AnalysisId INTEGER 1 0,MZ REAL 1 0,MZ_lower REAL 1 0,MZ_upper REAL 1 0,"
         "RT REAL 1 0,RT_lower REAL 1 0,RT_upper REAL 1 0,Mobility REAL 1 0,Mobility_lower REAL 1 0,"
         "Mobility_upper REAL 1 0,Intensity REAL 1 0,RawPeakCount INTEGER 1 0"},
        {"LcTimsMsFeature",
         "Id INTEGER 0 1,FeatureId INTEGER 1 0,AnalysisId INTEGER 1 0,MZ REAL 1 0,MZ_lower REAL 1 0,MZ_upper REAL 1 0,"
         "RT REAL 1 0,RT_lower REAL 1 0,RT_upper REAL 1 0,Mobility REAL 1 0,Mobility_lower REAL 1 0,"
         "Mobility_upper REAL 1 0,Charge INTEGER 1 0,Intensity REAL 1 0,ClusterCount INTEGER 1 0"},
        {"FeatureClusterMapping",
         "FeatureId INTEGER 1 2,ClusterId INTEGER 1 1,Monoisotopic INTEGER 1 0,Intensity REAL 1 0"},
        {"MsmsFrame", "FrameId INTEGER 1 1,PrecursorId INTEGER 1 2"},
        {"MsmsPeak", "Id INTEGER 0 1,MsmsPeaklistId INTEGER 1 0,MZ REAL 1 0,Intensity REAL 1 0"},
        {"DeisotopedChargeState",
         "Id INTEGER 0 1,MZ REAL 1 0,Intensity REAL 1 0,Charge INTEGER 1 0,MsmsPeaklistId INTEGER 0 0,"
         "MonoisotopicMsmsPeakId INTEGER 0 0"},
        {"DeisotopedChargeStateToMsmsPeak", "DeisotopedChargeStateId INTEGER 1 1,MsmsPeakId INTEGER 1 2"},
        {"MsmsPeaklist", "Id INTEGER 0 1"},
        {"MsmsPeaklistToPrecursor", "MsmsPeaklistId INTEGER 1 1,PrecursorId INTEGER 1 2"},
        {"FeaturePrecursorMapping", "FeatureId INTEGER 1 1,PrecursorId INTEGER 1 2"},
        {"ProcessingParameter", "Id INTEGER 0 1,Name TEXT 1 0,ParameterValue TEXT 1 0,AnalysisId INTEGER 0 0"},
        {"Analysis", "Id INTEGER 0 1,AnalysisIdentifier TEXT 1 0"},
    };
    for (const auto& [table, columns] : tables) {
        std::string described;
        for (const auto& row : rows(file,
                                    "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM "
                                    "pragma_table_info('" +
                                        table + "')")) {
            described += (described.empty() ? "" : ",") + row;
        }
        EXPECT_EQ(described, columns) << table;
    }
    // Foreign keys as other programs see them: from column, to table and column.
    EXPECT_EQ(rows(file, "SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list('RawPeaks')"),
              std::vector<std::string>{"ClusterID|LcTimsMsCluster|Id"});
    // The table holds two links, MsmsPeaklistId and MonoisotopicMsmsPeakId, but declares one
    // foreign key. `foreign_key_check` therefore covers just one of them, and the other needs
    // checks of its own values.
    EXPECT_EQ(rows(file, "SELECT COUNT(*) FROM pragma_foreign_key_list('DeisotopedChargeState')"),
              std::vector<std::string>{"1"});
}

// The program numbers differ from the row ids throughout (100 and 1, 0 and 1, 5 and 1), so a link
// that stored the number by mistake would show up in these comparisons.
TEST(FeatureFile, LinksHoldRowIdsNotProgramNumbers) {
    vexo::testing::ScratchDirectory dir("feature-file");
    const auto file = dir.file("S.d.features");
    writeFeatures(file, "/data/S.d");
    EXPECT_EQ(rows(file, "SELECT Id, ClusterId, AnalysisId, RawPeakCount FROM LcTimsMsCluster"),
              (std::vector<std::string>{"1|100|1|2", "2|200|1|0"}));
    // Both peaks belong to the cluster with number 100, and the link holds its row id 1.
    EXPECT_EQ(rows(file, "SELECT ClusterID, MZ FROM RawPeaks"), (std::vector<std::string>{"1|500.1", "1|500.2"}));
    EXPECT_EQ(rows(file,
                   "SELECT FeatureId, ClusterId, Monoisotopic, Intensity FROM FeatureClusterMapping "
                   "ORDER BY ClusterId"),
              (std::vector<std::string>{"1|1|1|300.0", "1|2|0|150.0"}));
    // Feature number 0 gets row id 1. Zero is a valid program number and must not be taken for a
    // missing one.
    EXPECT_EQ(rows(file, "SELECT Id, FeatureId, ClusterCount FROM LcTimsMsFeature"),
              (std::vector<std::string>{"1|0|2"}));
    EXPECT_EQ(rows(file, "SELECT Id, PrecursorId, ParentFrameId, PrecursorPeakMobility FROM Precursor"),
              (std::vector<std::string>{"1|5|77|0.95", "2|6|NULL|NULL"}));
    EXPECT_EQ(rows(file, "SELECT FrameId, PrecursorId FROM MsmsFrame ORDER BY FrameId"),
              (std::vector<std::string>{"78|1", "79|1"}));
    EXPECT_EQ(rows(file, "SELECT FeatureId, PrecursorId FROM FeaturePrecursorMapping"),
              (std::vector<std::string>{"1|1"}));
    EXPECT_EQ(rows(file, "SELECT AnalysisId, Name, ParameterValue FROM ProcessingParameter"),
              (std::vector<std::string>{"1|a|1", "1|b|x"}));
    EXPECT_EQ(rows(file, "SELECT FeatureId, ClusterId, ClusterMz FROM FeatureClusterView ORDER BY ClusterId"),
              (std::vector<std::string>{"1|1|500.15", "1|2|500.65"}));
}

TEST(FeatureFile, LinksHoldRowIdsOfTheirOwnAnalysisAtEverySize) {
    // Two analyses in one file with the same program numbers, n clusters each, written in two
    // batches; every link must reach the row of its own number and analysis, whatever n.
    for (const int n : {1, 2, 63, 64, 65, 129, 300}) {
        SCOPED_TRACE(n);
        vexo::testing::ScratchDirectory dir("feature-file");
        const auto file = dir.file("S.d.features");
        // For n = 63 this gives 32 features and 16 precursors. Feature 31 then names clusters 62
        // and 63 % 63 = 0, so cluster 0 is shared with feature 0.
        const int features = n / 2 + 1;
        const int precursors = n / 4 + 1;
        // The second pass reopens the file and uses the same numbers again. Row ids still mapped
        // from analysis A would link the rows of B to the wrong parents.
        for (const std::string analysis : {"A", "B"}) {
            auto w = TimsFeatureWriter::create(file, analysis);
            ClusterBatch batches[2];
            for (int i = 0; i < n; ++i) {
                // cluster 1000+i: i % 3 raw peaks whose m/z tells the cluster, mobility the analysis
                RawPeakColumns peaks;
                // The m/z values are i and i + 0.25, so cutting off the fraction gives back the
                // cluster. Clusters without peaks lie between the others, which would expose child
                // rows assigned by counting parents instead of by number.
                for (int p = 0; p < i % 3; ++p) {
                    peaks.mz.push_back(i + 0.25 * p);
                    peaks.rt.push_back(1.0);
                    peaks.mobility.push_back(analysis == "A" ? 1.0 : 2.0);
                    peaks.intensity.push_back(1.0);
                }
                // The halves meet at n / 2. For n = 1 that is 0, so the first batch is empty and
                // writing it must be harmless.
                batches[i < n / 2 ? 0 : 1].append(1000 + i, i, i, i, 1, 1, 1, 1, 1, 1, 1, i % 3, peaks);
            }
            w.writeClusters(batches[0], true);
            w.writeClusters(batches[1], true);
            std::vector<FeatureRow> rows;
            for (int j = 0; j < features; ++j) {
                rows.push_back(feature(j, {{true, 1.0 * j, 1000 + (2 * j) % n}}));
                // With n = 1 both members would be cluster 1000, and the pair of feature and
                // cluster is the primary key of the mapping. The second member is therefore left
                // out when it equals the first.
                if ((2 * j + 1) % n != (2 * j) % n)
                    rows.back().clusters.push_back({false, 1.0 * j, 1000 + (2 * j + 1) % n});
            }
            w.writeFeatures(rows);
            std::vector<PrecursorInfo> infos;
            PrecursorAssignments assignments;
            for (int k = 0; k < precursors; ++k) {
                infos.push_back(precursor(50000 + k, k % 2 == 0));
                // Even k get the frames 10k and 10k + 1, so dividing a frame id by 10 gives k
                // back. Odd k have no mobility data and thus no frames.
                if (infos.back().dorixInfo) infos.back().dorixInfo->msmsFrameIds = {10u * k, 10u * k + 1};
                assignments[50000 + k] = {static_cast<std::uint64_t>(k % features)};
            }
            w.writePrecursorInfos(infos);
            w.writeFeaturePrecursorAssignments(assignments);
            w.finish();
        }
        const auto count = [&](const std::string& where) { return scalar(file, "SELECT COUNT(*) FROM " + where); };
        const auto all = std::to_string(2 * n);
        // Row ids are expected without gaps and in the order of writing, analysis A first. For n =
        // 300, cluster 1000 of B has row id 301, and 301 - 1 - 300 = 0 matches its offset.
        EXPECT_EQ(count("LcTimsMsCluster WHERE ClusterId - 1000 = Id - 1 - (AnalysisId - 1) * " + std::to_string(n)),
                  all);
        EXPECT_EQ(count("LcTimsMsFeature WHERE FeatureId = Id - 1 - (AnalysisId - 1) * " + std::to_string(features)),
                  std::to_string(2 * features));
        // Each full group of three clusters brings 0 + 1 + 2 = 3 peaks, and a remainder of two
        // clusters brings one more. For n = 65 that is 63 + 1 = 64 per analysis, 128 in all.
        // Mobility was set to 1.0 for A and 2.0 for B, the same as their analysis row ids, so the
        // last condition catches links into the other analysis.
        EXPECT_EQ(count("RawPeaks r JOIN LcTimsMsCluster c ON c.Id = r.ClusterID "
                        "WHERE CAST(r.MZ AS INTEGER) = c.ClusterId - 1000 AND r.Mobility = c.AnalysisId"),
                  std::to_string(2 * (n / 3 * 3 + (n % 3 == 2 ? 1 : 0))));
        // The join drops peaks whose parent does not exist, so equal counts mean that no raw peak
        // is orphaned or attached to another cluster.
        EXPECT_EQ(count("RawPeaks"), count("RawPeaks r JOIN LcTimsMsCluster c ON c.Id = r.ClusterID "
                                           "WHERE CAST(r.MZ AS INTEGER) = c.ClusterId - 1000"));
        // The intensity of each member was set to its feature number, so the row itself tells
        // which feature it belongs to. The parentheses are needed because AND binds more tightly
        // than OR: without them the second alternative would skip the join conditions on analysis
        // and feature. Comparing with the full table count proves that no row fails.
        EXPECT_EQ(count("FeatureClusterMapping m JOIN LcTimsMsFeature f ON f.Id = m.FeatureId "
                        "JOIN LcTimsMsCluster c ON c.Id = m.ClusterId WHERE f.AnalysisId = c.AnalysisId "
                        "AND m.Intensity = f.FeatureId AND (c.ClusterId - 1000 = (2 * f.FeatureId) % " +
                        std::to_string(n) + " AND m.Monoisotopic = 1 OR c.ClusterId - 1000 = (2 * f.FeatureId + 1) % " +
                        std::to_string(n) + " AND m.Monoisotopic = 0)"),
                  count("FeatureClusterMapping"));
        EXPECT_EQ(count("FeatureClusterMapping"), scalar(file, "SELECT SUM(ClusterCount) FROM LcTimsMsFeature"));
        EXPECT_EQ(
            count("Precursor WHERE PrecursorId - 50000 = Id - 1 - (AnalysisId - 1) * " + std::to_string(precursors)),
            std::to_string(2 * precursors));
        // The division is on integers, so frames 120 and 121 both give precursor 12. Only even
        // precursors have frames: for n = 300 there are 76 precursors, 38 of them even, which
        // makes 2 * 2 * 38 = 152 rows.
        EXPECT_EQ(count("MsmsFrame m JOIN Precursor p ON p.Id = m.PrecursorId "
                        "WHERE m.FrameId / 10 = p.PrecursorId - 50000"),
                  std::to_string(2 * 2 * ((precursors + 1) / 2)));
        // There are never more precursors than features here, so precursor k is assigned to
        // feature k. Comparing the analysis of both ends catches a link that is right by number
        // but reaches into the other analysis.
        EXPECT_EQ(count("FeaturePrecursorMapping m JOIN LcTimsMsFeature f ON f.Id = m.FeatureId "
                        "JOIN Precursor p ON p.Id = m.PrecursorId WHERE f.AnalysisId = p.AnalysisId "
                        "AND f.FeatureId = (p.PrecursorId - 50000) % " +
                        std::to_string(features)),
                  std::to_string(2 * precursors));
        EXPECT_TRUE(rows(file, "PRAGMA foreign_key_check").empty());
        EXPECT_EQ(scalar(file, "PRAGMA journal_mode"), "wal");
    }
}

TEST(FeatureFile, MsmsPeaklistOfALaterWriterLinksToStoredPrecursors) {
    vexo::testing::ScratchDirectory dir("feature-file");
    const auto file = dir.file("S.d.features");
    // The first writer is finished and gone before the next one opens the file. Precursor 5 can
    // then be found only from the stored rows, through the maps reloaded when the analysis is
    // selected.
    writeFeatures(file, "/data/S.d");
    {
        auto w = makeTimsFeatureWriter(file, "/data/S.d");
        MsmsPeakRows peaks;
        // The arguments are intensity, m/z and peak index. The index is a program number that the
        // charge states below refer to; it is not stored as the row id.
        peaks.append(100.0, 200.1, 7);
        peaks.append(50.0, 200.6, 8);
        peaks.append(20.0, 300.0, 8);  // a repeated index: the later row is the one linked
        ChargeStateRows states;
        // The fourth argument is the index of the main peak and the list holds the indices of all
        // its peaks. Index 7 is row 1 and index 8 resolves to row 3, so this state gives the links
        // 1|1 and 1|3.
        states.append(200.1, 150.0, 2, 7, {7, 8});
        // Without a main peak the link is stored as NULL, while the list can still name peaks.
        states.append(300.0, 20.0, 0, std::nullopt, {8});
        w->writeMsmsPeaklist(states, peaks, {5});
        w->writeProcessingParameters({{"global", "1"}}, false);
        w->finish();
    }
    // Opening with a known identifier reuses its row instead of adding a second one.
    EXPECT_EQ(rows(file, "SELECT Id, AnalysisIdentifier FROM Analysis"), (std::vector<std::string>{"1|/data/S.d"}));
    EXPECT_EQ(rows(file, "SELECT Id, MsmsPeaklistId, MZ FROM MsmsPeak"),
              (std::vector<std::string>{"1|1|200.1", "2|1|200.6", "3|1|300.0"}));
    EXPECT_EQ(rows(file, "SELECT Id, Charge, MsmsPeaklistId, MonoisotopicMsmsPeakId FROM DeisotopedChargeState"),
              (std::vector<std::string>{"1|2|1|1", "2|0|1|NULL"}));
    // Peak row 2 has no link: its index 8 was taken over by row 3, though the peak itself is still
    // stored.
    EXPECT_EQ(rows(file, "SELECT * FROM DeisotopedChargeStateToMsmsPeak ORDER BY 1, 2"),
              (std::vector<std::string>{"1|1", "1|3", "2|3"}));
    EXPECT_EQ(rows(file, "SELECT * FROM MsmsPeaklistToPrecursor"), (std::vector<std::string>{"1|1"}));
    EXPECT_EQ(scalar(file, "SELECT AnalysisId FROM ProcessingParameter WHERE Name='global'"), "NULL");
    EXPECT_TRUE(rows(file, "PRAGMA foreign_key_check").empty());

    // Another identifier is another analysis: its precursors are not those of the first.
    auto other = TimsFeatureWriter::create(file, "/data/T.d");
    // Number 5 does exist in the file, but under the first analysis. Lookups are limited to the
    // current analysis, so it counts as unknown here.
    EXPECT_EQ(messageOf<InvalidId>([&] { other.writeMsmsPeaklist({}, {}, {5}); }),
              "Invalid precursorId [5] for analysis [/data/T.d]");
    other.finish();
    // The row of the second analysis is there although its writer failed: selecting an analysis is
    // not undone with the rows of the writer.
    EXPECT_EQ(rows(file, "SELECT Id, AnalysisIdentifier FROM Analysis"),
              (std::vector<std::string>{"1|/data/S.d", "2|/data/T.d"}));
}

TEST(FeatureFile, EmptyPeaklistWithoutPrecursorsWritesNoPeaklistRow) {
    vexo::testing::ScratchDirectory dir("feature-file");
    const auto file = dir.file("S.d.features");
    auto w = TimsFeatureWriter::create(file, "a");
    ChargeStateRows states;
    // A charge state may stand without peaks. With neither peaks nor precursors there is no
    // peaklist for it to point to, so its row is stored with both links NULL.
    states.append(200.0, 10.0, 1, std::nullopt, {});
    w.writeMsmsPeaklist(states, {}, {});
    w.finish();
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM MsmsPeaklist"), "0");
    EXPECT_EQ(rows(file, "SELECT MsmsPeaklistId, MonoisotopicMsmsPeakId FROM DeisotopedChargeState"),
              (std::vector<std::string>{"NULL|NULL"}));
}

TEST(FeatureFile, UnknownNumbersRaiseInvalidIdAndDiscardTheWritersRows) {
    struct Case {
        const char* name;
        std::function<void(TimsFeatureWriter&)> write;
        const char* message;
    };
    // The messages are compared as exact text, including the spelling in the main peak case. The
    // last case passes 2 to the power 63, one more than a signed 64-bit integer can hold, and the
    // message must show it unsigned rather than as a negative number.
    const std::vector<Case> cases = {
        {"cluster",
         [](auto& w) {
             w.writeFeatures({feature(3, {{false, 1.0, 999}})});
         },
         "Invalid clusterId [999] for analysis [a]"},
        {"feature",
         [](auto& w) {
             // Precursor 5 is unknown here too, yet the expected message names feature 7, so the
             // feature number has to be the one reported.
             w.writeFeaturePrecursorAssignments({{5, {7}}});
         },
         "Invalid featureId [7] for analysis [a]"},
        {"precursor", [](auto& w) { w.writeMsmsPeaklist({}, {}, {42}); }, "Invalid precursorId [42] for analysis [a]"},
        {"main peak",
         [](auto& w) {
             ChargeStateRows s;
             // The m/z appears in the message with six decimals, so 1234.5678901 is shown as
             // 1234.567890.
             s.append(1234.5678901, 1.0, 1, 3, {});
             w.writeMsmsPeaklist(s, {}, {});
         },
         "Invalid monositopic peakId [3] for charge state with mz [1234.567890] in analysis [a]"},
        {"peak",
         [](auto& w) {
             MsmsPeakRows p;
             p.append(1.0, 200.0, 1);
             ChargeStateRows s;
             // Index 1 is valid both as main peak and as member, so the failure can come only from
             // index 4, after part of the state has already been resolved.
             s.append(200.0, 1.0, 1, 1, {1, 4});
             w.writeMsmsPeaklist(s, p, {});
         },
         "Invalid peakId [4] for charge state with mz [200.000000] in analysis [a]"},
        {"64-bit precursor", [](auto& w) { w.writePrecursorInfos({precursor(1ull << 63, false)}); },
         "Invalid precursorId [9223372036854775808] for analysis [a]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("feature-file");
        const auto file = dir.file("x.features");
        {
            auto w = TimsFeatureWriter::create(file, "a");
            // These rows are valid and written before the failing call. They are there to show
            // that an error discards the earlier rows of the writer too, not just those of the
            // call that failed.
            w.writeClusters(twoClusters(), true);
            EXPECT_EQ(messageOf<InvalidId>([&] { c.write(w); }), c.message);
            EXPECT_TRUE(w.failed());
            // Finishing after a failure must not throw and must not commit. The counts below would
            // be nonzero if it did.
            w.finish();
        }
        EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM LcTimsMsCluster"), "0");
        EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM RawPeaks"), "0");
        // The analysis row outlives the discarded rows, so it is not part of what the failed
        // writer takes back.
        EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM Analysis"), "1");
    }
}

TEST(FeatureFile, NonFiniteValuesAreRefusedAndDiscardTheWritersRows) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(TimsFeatureWriter&)> write;
        const char* message;  // after "Refusing to write "
    };
    // SQLite stores a NaN as NULL. In a nullable column such as Precursor.Mobility_upper it would
    // pass without an error and look like a missing value, so values are checked before they are
    // sent. The messages name table, column, value and the program number of the record.
    const std::vector<Case> cases = {
        {"precursor time",
         [&](auto& w) {
             auto p = precursor(5, true);
             p.retentionTime = -inf;
             w.writePrecursorInfos({p});
         },
         "Precursor.RT -inf of precursor 5"},
        {"isolation index",
         [&](auto& w) {
             auto p = precursor(6, false);
             p.isolationIndex = inf;
             w.writePrecursorInfos({p});
         },
         "Precursor.IsolationIndex inf of precursor 6"},
        {"precursor mobility",
         [&](auto& w) {
             auto p = precursor(7, true);
             p.dorixInfo->mobilityWindow.second = nan;
             w.writePrecursorInfos({p});
         },
         "Precursor.Mobility_upper nan of precursor 7"},
        {"cluster",
         [&](auto& w) {
             auto b = twoClusters();
             // Entry 1 is cluster 200, so the first cluster of the batch is valid and the error
             // must name the second.
             b.mobilityLower[1] = -inf;
             w.writeClusters(b, false);
         },
         "LcTimsMsCluster.Mobility_lower -inf of cluster 200"},
        {"raw peak",
         [&](auto& w) {
             auto b = twoClusters();
             // A raw peak has no number of its own, so the message names the cluster it belongs
             // to.
             b.rawPeaks[0].rt[1] = inf;
             w.writeClusters(b, true);
         },
         "RawPeaks.RT inf of a raw peak of cluster 100"},
        {"feature",
         [&](auto& w) {
             // The member list is empty so that no cluster lookup can fail before the check of the
             // values.
             auto f = feature(3, {});
             f.mz = nan;
             w.writeFeatures({f});
         },
         "LcTimsMsFeature.MZ nan of feature 3"},
        {"MS/MS peak",
         [&](auto& w) {
             MsmsPeakRows p;
             p.append(200.0, inf, 1);
             w.writeMsmsPeaklist({}, p, {});
         },
         "MsmsPeak.MZ inf of MS/MS peak 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("feature-file");
        const auto file = dir.file("x.features");
        {
            auto w = TimsFeatureWriter::create(file, "a");
            w.writeClusters(twoClusters(), true);
            EXPECT_EQ(messageOf<NonFiniteValue>([&] { c.write(w); }),
                      std::string("Refusing to write ") + c.message + " to '" + file + "': not a finite number.");
            EXPECT_TRUE(w.failed());
            w.finish();
        }
        // The clusters written before the failing call must be gone as well, so the tables are
        // expected to be empty whichever one held the bad value.
        for (const char* table : {"LcTimsMsCluster", "RawPeaks", "LcTimsMsFeature", "Precursor", "MsmsPeak"})
            EXPECT_EQ(scalar(file, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    }
}

TEST(FeatureFile, ExistingFilesOfAnotherKindAreRefused) {
    struct Case {
        const char* name;
        const char* setup;
        const char* record;
    };
    // The second case differs from the expected version in the minor number alone, and that is
    // enough to refuse the file. The third has tables but no metadata, so it must not be treated
    // as a new file to fill.
    const std::vector<Case> cases = {
        {"type",
         "CREATE TABLE GlobalMetadata (Key TEXT PRIMARY KEY, Value TEXT);"
         "INSERT INTO GlobalMetadata VALUES ('SchemaType','CALIBRATION_SQLITE'),"
         "('SchemaVersionMajor','2'),('SchemaVersionMinor','0');",
         "Invalid SchemaType [CALIBRATION_SQLITE] expected [TIMS-FEATURE]"},
        {"version",
         "CREATE TABLE GlobalMetadata (Key TEXT PRIMARY KEY, Value TEXT);"
         "INSERT INTO GlobalMetadata VALUES ('SchemaType','TIMS-FEATURE'),"
         "('SchemaVersionMajor','2'),('SchemaVersionMinor','1');",
         "Invalid SchemaVersion [2.1] expected [2.0]"},
        {"no metadata", "CREATE TABLE Other (x);", "Invalid format for writing tims features detected in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("feature-file");
        const auto file = dir.file("x.features");
        {
            // The inner scope closes this connection before the writer opens the same file.
            CppSQLite3DB db;
            db.open(file);
            db.execDML(c.setup);
        }
        vexo::testing::LogCapture log;
        // The exception names just the file; the reason goes to the log at ERROR. The capture has
        // to exist before the call, and both texts are checked.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { TimsFeatureWriter::create(file, "a"); }),
                  "Invalid sqlite format in " + file);
        EXPECT_TRUE(log.has("ERROR", c.record)) << log.text();
    }
}

TEST(FeatureFile, EmptyIdentifierIsRefused) {
    vexo::testing::ScratchDirectory dir("feature-file");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { TimsFeatureWriter::create(dir.file("x.features"), ""); }),
              "Invalid empty analysis identifier");
}

TEST(FeatureFile, WriteFailureUnderAFileSizeLimitIsReported) {
    // A child with a small file-size limit: the pages cannot be written, and the writer says so.
    vexo::testing::ScratchDirectory dir("feature-file");
    const auto file = dir.file("x.features");
    vexo::testing::ChildLimits limits;
    // The limit is 65,536 bytes. The 20,000 raw peaks below cannot fit: even 4 bytes a row would
    // take 80,000.
    limits.fileSize = 64 * 1024;
    const auto child = vexo::testing::runInChild(
        [&file](std::string& text) {
            try {
                auto w = TimsFeatureWriter::create(file, "a");
                ClusterBatch b;
                RawPeakColumns peaks;
                for (int i = 0; i < 20000; ++i) {
                    peaks.mz.push_back(i);
                    peaks.rt.push_back(i);
                    peaks.mobility.push_back(i);
                    peaks.intensity.push_back(i);
                }
                b.append(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 20000, peaks);
                // The error may come from this call or from `finish`, depending on when the pages
                // reach the file. Both are inside the try block, so either one passes.
                w.writeClusters(b, true);
                w.finish();
                text = "the failure went unnoticed";
                return 1;
            } catch (const std::exception& e) {
                text = e.what();
                return 0;
            }
        },
        limits);
    ASSERT_TRUE(child.finished);
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. A normal
    // exit therefore has to be checked before the exit status means anything.
    ASSERT_TRUE(WIFEXITED(child.status)) << child.text;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.text;
}

}  // namespace

namespace {

TEST(FeatureFile, RecordsNameTheShownPathAndTheFeaturesRowIds) {
    // A run writes into a temporary that it later puts in place: its records name the final path.
    // The member records name the feature's row id, also for features sent in later chunks.
    vexo::testing::ScratchDirectory dir("feature-file");
    const auto temporary = dir.file("S.d.features.new-1");
    const auto shown = dir.file("S.d.features");
    vexo::testing::LogCapture log;
    {
        // An earlier analysis in the file, so that the row ids do not start at 1.
        auto w = TimsFeatureWriter::create(temporary, "/data/A.d", shown);
        // This analysis takes feature row id 1, so the features of the next one start at row id 2.
        w.writeClusters(twoClusters(), false);
        w.writeFeatures({feature(0, {{true, 300.0, 100}})});
        w.finish();
    }
    auto w = TimsFeatureWriter::create(temporary, "/data/S.d", shown);
    w.writeClusters(twoClusters(), false);
    std::vector<FeatureRow> features;
    // Feature n has number 3n and row id n + 2: for n = 2 that is number 6 and row id 4. The
    // clusters alternate, so a member record paired with the wrong feature does not match either.
    for (std::int64_t n = 0; n < 150; ++n) features.push_back(feature(n * 3, {{true, 300.0, n % 2 ? 200 : 100}}));
    w.writeFeatures(features);
    w.finish();

    EXPECT_EQ(log.count("Trying to open tims feature file " + shown), 2u) << log.text();
    // The shown path is the beginning of the temporary one, so the count above would also match
    // records naming the temporary. This check rules that out.
    EXPECT_EQ(log.count(temporary), 0u);
    // The expected records are built from what is stored, in row id order, which is also the order
    // in which the features were written.
    const auto ids = rows(temporary,
                          "SELECT f.FeatureId, f.Id, c.ClusterId FROM LcTimsMsFeature f JOIN Analysis a ON "
                          "a.Id = f.AnalysisId JOIN FeatureClusterMapping m ON m.FeatureId = f.Id JOIN "
                          "LcTimsMsCluster c ON c.Id = m.ClusterId WHERE a.AnalysisIdentifier = '/data/S.d' "
                          "ORDER BY f.Id");
    ASSERT_EQ(ids.size(), features.size());
    std::vector<std::string> expected;
    for (const auto& row : ids) {
        // A row such as "6|4|100" holds the feature number, the feature's row id and the cluster
        // number. The bars are at 1 and 3, so the three parts are cut out as 6, 4 and 100.
        const auto bar = row.find('|'), second = row.find('|', bar + 1);
        expected.push_back("Writing feature id " + row.substr(0, bar));
        expected.push_back("Writing feature cluster, cluster id " + row.substr(second + 1) + ", internalFeatureId " +
                           row.substr(bar + 1, second - bar - 1));
    }
    std::vector<std::string> traced;
    for (const auto& line : log.lines()) {
        if (line.find("[TRACE]") == std::string::npos || line.find("Writing feature") == std::string::npos) continue;
        // The text is taken from behind the first ": " after the level, which drops the start of
        // the line and leaves the bare message.
        traced.push_back(line.substr(line.find(": ", line.find("[TRACE]")) + 2));
    }
    // The first analysis's two records come first.
    ASSERT_EQ(traced.size(), expected.size() + 2);
    // The comparison covers order as well as content: each feature's own record must come directly
    // before that of its member, across chunk borders too.
    EXPECT_EQ(std::vector<std::string>(traced.begin() + 2, traced.end()), expected);
}

}  // namespace
