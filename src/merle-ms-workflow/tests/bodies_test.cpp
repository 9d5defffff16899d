// The node bodies of the ion-mobility feature finder: result gathering, feature-table conversion,
// MS/MS extraction decision, precursor assignment, chunk splitting and peak-list information.

#include "vexo/zarn/merle-ms-workflow/gather_merle_result.hpp"
#include "vexo/zarn/merle-ms-workflow/mini_features_converter.hpp"
#include "vexo/zarn/merle-ms-workflow/msms_chunk_bodies.hpp"
#include "vexo/zarn/merle-ms-workflow/msms_extraction.hpp"
#include "vexo/zarn/results/trigger_precursor_assignment.hpp"

#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::zarn::merle {
namespace {

using algorithm::ClosedInterval;
using algorithm::ClusterRows4d;
using algorithm::PrecursorInfo;
using io::calibration::CalibrationStateSelector;
using nupf_calibration::CalibrationResult;
using Selector = boost::optional<CalibrationStateSelector>;

// Only ID and m/z vary. The fixed charge 2 and retention time range 55 to 65 reappear in the trace
// message checked further down, so changing them here breaks that test.
ZarnFeatureTable4d::row_type featureRow(std::uint64_t id, double mz) {
    FeatureMoreInfo info;
    info.isotopes.push_back(mz, 100.0f, true);
    info.monoisotopicPeaks = ElutionProfile();
    return ZarnFeatureTable4d::row_type(id, mz, 60.0f, 0.9f, 100.0f, std::nullopt, 2, RtInfo{55.0f, 65.0f, 3.0f},
                                        MobilityInfo{0.88f, 0.92f}, info);
}

// IDs 0, 1 and 2 lie at m/z 500, 501 and 502, so a row can be recognised by either value.
ZarnFeatureTable4d threeFeatures() {
    ZarnFeatureTable4d table;
    for (std::uint64_t id = 0; id < 3; ++id) table.push_back(featureRow(id, 500.0 + static_cast<double>(id)));
    return table;
}

// --- GatherMerleResult ---

struct SelectorCase {
    const char* name;
    Selector input;
    Selector calibration;
    // True when process must throw instead of filling the result.
    bool ambiguous;
};

// The two selectors agree only when both are absent or both are equal. One present and one absent
// counts as a conflict, in either direction, and so does a uuid against "last".
TEST(GatherMerleResult, SelectorAgreement) {
    const auto a = CalibrationStateSelector::byUuid("aaaa-1");
    const auto b = CalibrationStateSelector::byUuid("bbbb-2");
    const auto last = CalibrationStateSelector::last(boost::none);
    const SelectorCase cases[] = {
        {"neither", boost::none, boost::none, false},
        {"same uuid", a, a, false},
        {"other uuid", a, b, true},
        {"uuid against last", a, last, true},
        {"last against uuid", last, a, false},
        {"input only", a, boost::none, true},
        {"calibration only", boost::none, a, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::MsInputInfo info;
        info.calibrationStateSelector = c.input;
        CalibrationResult calibration;
        calibration.calibrationState = c.calibration;
        MerleMsResult result;
        const auto features = threeFeatures();
        if (c.ambiguous) {
            // A try block is used because the message is compared too. FAIL reports the case where
            // nothing is thrown, and an exception of another type is not caught here.
            try {
                GatherMerleResult().process(features, {{7, {1}}}, info, calibration, result);
                FAIL() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Calibration state selector is ambiguous!");
            }
            // After the error the result is still empty, so the check has to run before any output
            // is written.
            EXPECT_EQ(result.features.size(), 0u);
            EXPECT_TRUE(result.assignments.empty());
        } else {
            GatherMerleResult().process(features, {{7, {1}}}, info, calibration, result);
            EXPECT_EQ(result.features.size(), 3u);
            // Precursor 7 was assigned feature 1, and the entry must arrive unchanged.
            EXPECT_EQ(result.assignments.at(7), std::vector<std::uint64_t>{1});
            EXPECT_EQ(result.calibrationResult.calibrationStateUuid(), calibration.calibrationStateUuid());
        }
    }
}

TEST(GatherMerleResult, SummaryAndDiagnostics) {
    testing::LogCapture log;
    CalibrationResult calibration;
    // Mobility characteristics are present although no recalibration took place, so the message
    // count below shows that their presence alone does not trigger the diagnostics.
    calibration.mobilityCharacteristics = algorithm::CalibrationCharacteristicsMobility();
    MerleMsResult result;
    GatherMerleResult().process(threeFeatures(), {{7, {1}}}, io::MsInputInfo(), calibration, result);
    EXPECT_TRUE(log.has("DEBUG", "Gathering merle results: 3 features, 1 assignments.  CalibrationStateSelector: N/A"));
    EXPECT_TRUE(log.has("DEBUG", "Gathering merle results done."));
    // Diagnostics are written only after a recalibration.
    EXPECT_EQ(log.count("vexo.merle.GatherMerleResult"), 2u);

    // Empty tables and maps are valid input: the summary reports zeros and nothing is thrown.
    MerleMsResult empty;
    log.clear();
    GatherMerleResult().process({}, {}, io::MsInputInfo(), CalibrationResult(), empty);
    EXPECT_TRUE(log.has("DEBUG", "Gathering merle results: 0 features, 0 assignments."));
    EXPECT_EQ(empty.features.size(), 0u);
}

// --- MiniFeaturesConverter ---

using Converter = MiniFeaturesConverter<FeatureFinder4d, algorithm::TimsClusterTable>;
using ClusterMap = Converter::ClusterMap;

// Row i has m/z 400 + i, so the m/z found in a converted isotope tells which row its handle
// pointed to.
std::shared_ptr<ClusterRows4d> clusterRows(int n) {
    auto rows = std::make_shared<ClusterRows4d>();
    for (int i = 0; i < n; ++i) {
        rows->push_back(ClusterRows4d::row_type(i, 400.0 + i, 60.0f, 0.9f, 10.0f, ClosedInterval<double>{},
                                                ClosedInterval<float>{}, ClosedInterval<float>{}));
    }
    return rows;
}

// Needs at least one member, since front() is read for the m/z and the monoisotopic handle.
// Members {3, 4} give m/z 403 with row 3 as the monoisotopic cluster.
ClusterMap::Record record(const std::shared_ptr<ClusterRows4d>& rows, std::vector<std::uint64_t> members) {
    ClusterMap::Record r;
    r.charge = 2;
    r.mzMono = 400.0 + static_cast<double>(members.front());
    r.rt = 61.0f;
    r.rtInterval = {58.0f, 64.0f};
    r.rtFwhm = 2.5f;
    r.intensity = 1000.0f;
    // Handles and intensities grow together, so a fresh record is consistent and the tests
    // unbalance it on purpose. Member 0 gets intensity 100, member 1 gets 50.
    for (auto m : members) {
        r.clusters.push_back(algorithm::TableRowHandle<ClusterRows4d>(rows, m));
        r.clusterIntensities.push_back(100.0f / static_cast<float>(m + 1));
    }
    r.monoisotopicCluster = algorithm::TableRowHandle<ClusterRows4d>(rows, members.front());
    return r;
}

// Three records cover the range from all optional parts present, through a mobility without an
// interval, to no mobility and no intensities.
TEST(MiniFeaturesConverter, RowsFromRecords) {
    auto rows = clusterRows(6);
    // Same content as rows but a separate table, needed to show that a handle is identified by its
    // table as well as its index.
    auto otherRows = clusterRows(6);
    ClusterMap map;
    map.clusterRows = rows;
    auto full = record(rows, {0, 1, 2});
    full.mobility = 0.91f;
    full.mobilityInterval = ClosedInterval<float>{0.89f, 0.93f};
    full.areaIntensity = 1234.0f;
    full.enforced = true;
    full.monoisotopicPeaks.push_back(60.0f, 5.0f);
    full.fineStructure.push_back(400.5, 7.0f);
    map.isotopeClusters.push_back(full);
    auto bare = record(rows, {3, 4});
    bare.mobility = 0.8f;                                                               // no interval
    bare.monoisotopicCluster = algorithm::TableRowHandle<ClusterRows4d>(otherRows, 3);  // same index, other table
    bare.clusterIntensities.pop_back();  // one handle more than intensities: not read
    map.isotopeClusters.push_back(bare);
    auto noMobility = record(rows, {5});
    noMobility.monoisotopicCluster.reset();
    // One handle remains but no intensity, so the converted row must have no isotopes at all.
    noMobility.clusterIntensities.clear();
    map.isotopeClusters.push_back(noMobility);
    map.precursorAssignments = {{11, {2, 0}}};

    ZarnFeatureTable4d table;
    // The entry for precursor 99 is left over on purpose: it has to vanish, because assignments
    // are replaced and not merged.
    FeatureClusterAssignments assignments{{99, {9}}};
    Converter().process(map, table, assignments);
    // An ASSERT, because the rows are indexed right after it and a shorter table would be read out
    // of bounds.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(assignments, map.precursorAssignments);

    const auto& r0 = table[0];
    EXPECT_EQ(r0.get<algorithm::tags::ID>(), 0u);
    EXPECT_DOUBLE_EQ(r0.get<algorithm::tags::MZ>(), 400.0);
    EXPECT_FLOAT_EQ(r0.get<algorithm::tags::Mobility>(), 0.91f);
    EXPECT_EQ(r0.get<MobilityInfoTag>(), (MobilityInfo{0.89f, 0.93f}));
    EXPECT_EQ(r0.get<RtInfoTag>(), (RtInfo{58.0f, 64.0f, 2.5f}));
    EXPECT_EQ(r0.get<algorithm::tags::Area>(), std::optional<float>(1234.0f));
    const auto& info0 = r0.get<FeatureInfoTag>();
    // The enforced flag of the record comes out as one failed acceptance test.
    EXPECT_EQ(info0.failedAcceptanceTests, 1);
    ASSERT_EQ(info0.clusterCount(), 3u);
    EXPECT_EQ(info0.isotopes.getColumn<MonoisotopicFlag>(), (std::vector<bool>{true, false, false}));
    // The third isotope comes from row 2, hence 400 + 2.
    EXPECT_DOUBLE_EQ(info0.isotopes.value<algorithm::tags::MZ>(2), 402.0);
    ASSERT_TRUE(info0.monoisotopicPeaks);
    EXPECT_EQ(info0.monoisotopicPeaks->size(), 1u);
    ASSERT_TRUE(info0.fineStructure);

    const auto& r1 = table[1];
    EXPECT_EQ(r1.get<algorithm::tags::ID>(), 1u);
    EXPECT_FLOAT_EQ(r1.get<algorithm::tags::Mobility>(), 0.8f);
    // Without an interval both bounds are zero even though the mobility itself is 0.8.
    EXPECT_EQ(r1.get<MobilityInfoTag>(), (MobilityInfo{0.0f, 0.0f}));
    EXPECT_FALSE(r1.get<algorithm::tags::Area>());
    const auto& info1 = r1.get<FeatureInfoTag>();
    // Two handles but one intensity give one isotope.
    EXPECT_EQ(info1.clusterCount(), 1u);
    // The flag is false because the monoisotopic handle has index 3 in the other table.
    EXPECT_EQ(info1.isotopes.getColumn<MonoisotopicFlag>(), std::vector<bool>{false});
    // The elution profile is present but empty, while the fine structure is absent; a reader of
    // the table can tell these two states apart.
    ASSERT_TRUE(info1.monoisotopicPeaks);
    EXPECT_EQ(info1.monoisotopicPeaks->size(), 0u);
    EXPECT_FALSE(info1.fineStructure);

    const auto& r2 = table[2];
    EXPECT_FLOAT_EQ(r2.get<algorithm::tags::Mobility>(), 0.0f);
    EXPECT_EQ(r2.get<FeatureInfoTag>().clusterCount(), 0u);
}

// An empty map yields no rows and still clears old assignments. The second half covers the
// opposite mismatch to the one above, with fewer handles than intensities.
TEST(MiniFeaturesConverter, EmptyMapAndTooFewHandles) {
    ZarnFeatureTable4d table;
    FeatureClusterAssignments assignments{{1, {1}}};
    Converter().process(ClusterMap(), table, assignments);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(assignments.empty());

    auto rows = clusterRows(2);
    ClusterMap map;
    auto broken = record(rows, {0, 1});
    // Now three intensities face two handles, so reading the handle at position 2 must throw.
    broken.clusterIntensities.push_back(1.0f);
    map.isotopeClusters.push_back(broken);
    try {
        Converter().process(map, table, assignments);
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "RowwiseHandleTable<T>::getRow: i >= rows->size()");
    }
}

// --- PrepareMsmsExtraction, DecideMsms ---

TEST(MsmsExtraction, PrepareCopiesDescriptionWithTheResultsSelector) {
    testing::LogCapture log;
    io::MsInputInfo input;
    input.analysisName = "run-7.d";
    input.numberPrecursors = 12;
    input.polarity = "negative";
    // The result below has no selector, so this one must not survive in the output; a plain copy
    // of the input would leave it there.
    input.calibrationStateSelector = CalibrationStateSelector::byUuid("old");
    MerleMsResult result;  // no selector, no assignments
    io::MsInputInfo output;
    io::nupf::DorixReaderConfig config;
    PrepareMsmsExtraction().process(input, result, output, config);
    EXPECT_TRUE(log.has("INFO", "Assigned 0 precursor IDs from MS1 result of run-7.d"));
    EXPECT_TRUE(log.has("DEBUG", "No CalibrationStateSelector for DORIX data of 'run-7.d'"));
    EXPECT_EQ(config.readAllPrecursors, 1);
    // No IDs are listed, because the flag for reading all precursors already covers them.
    EXPECT_TRUE(config.requestedPrecursorIds.empty());
    EXPECT_TRUE(config.mobilityRanges.empty());
    EXPECT_FALSE(output.calibrationStateSelector);
    EXPECT_EQ(output.numberPrecursors, 12u);
    EXPECT_EQ(output.polarity, "negative");

    result.calibrationResult.calibrationState = CalibrationStateSelector::byUuid("new");
    result.assignments = {{1, {0}}, {2, {1}}};
    // The same output is used again, so the selector has to change from absent to "new" on the
    // second call.
    PrepareMsmsExtraction().process(input, result, output, config);
    ASSERT_TRUE(output.calibrationStateSelector);
    EXPECT_EQ(*output.calibrationStateSelector->getSelection().uuid, "new");
    EXPECT_TRUE(log.has("INFO", "Assigned 2 precursor IDs from MS1 result of run-7.d"));
    // Only the fixed beginning of the message is given, which leaves the wording of describe()
    // free to change.
    EXPECT_TRUE(log.has("DEBUG", "CalibrationStateSelector for DORIX data of 'run-7.d': "));
}

// Tests both sides of the limit: 0 precursors take output 1, and a single one is enough for output
// 0.
TEST(MsmsExtraction, DecideByPrecursorCount) {
    testing::LogCapture log;
    io::MsInputInfo input;
    input.analysisName = "a.d";
    io::nupf::DorixReaderConfig config;
    // The flag is set although there are no precursors yet, to show that the count alone decides.
    config.readAllPrecursors = 1;
    EXPECT_EQ(DecideMsms().route(input, config), 1u);
    EXPECT_TRUE(log.has("DEBUG", "No MSMS precursors to be retrieved for 'a.d'"));
    input.numberPrecursors = 1;
    EXPECT_EQ(DecideMsms().route(input, config), 0u);
    EXPECT_TRUE(
        log.has("DEBUG", "There are MSMS precursors to be retrieved for 'a.d'. Sending item on to MSMS workflow."));
}

// --- TriggerPrecursorAssignment ---

using Assignment = TriggerPrecursorAssignment<FeatureFinder4d>;

// The plain walk over every feature row: the reference the indexed lookup must reproduce.
std::vector<ZarnFeatureTable4d::row_type> walkAssignments(const PrecursorInfo& precursor,
                                                          const ZarnFeatureTable4d& rows,
                                                          const FeatureClusterAssignments& assignments) {
    // Rows are walked in the outer loop, so the result follows table order and an ID listed twice
    // adds nothing. Rows with IDs 0, 1, 1 and the list {1, 1, 0} give three rows.
    std::vector<ZarnFeatureTable4d::row_type> out;
    const auto it = assignments.find(precursor.precursorId);
    if (it == assignments.end()) return out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& ids = it->second;
        if (std::find(ids.begin(), ids.end(), rows[i].get<algorithm::tags::ID>()) != ids.end()) out.push_back(rows[i]);
    }
    return out;
}

TEST(TriggerPrecursorAssignment, IndexedLookupEqualsTheWalk) {
    // The fixed seed makes a failing round repeatable, since the standard defines this generator's
    // sequence.
    std::mt19937_64 random(20261218);
    for (int round = 0; round < 40; ++round) {
        MerleMsResult result;
        // Gives 0 to 59 rows, so an empty table can occur as well.
        const int rows = static_cast<int>(random() % 60);
        for (int i = 0; i < rows; ++i) {
            // Some IDs appear twice in the table.
            const std::uint64_t id = random() % 5 == 0 && i > 0 ? static_cast<std::uint64_t>(i - 1) : i;
            result.features.push_back(featureRow(id, 300.0 + i));
        }
        for (std::uint64_t p = 0; p < 8; ++p) {
            std::vector<std::uint64_t> ids;
            const int n = static_cast<int>(random() % 6);
            // The IDs reach up to five beyond the row numbers, so some match nothing; the added 5
            // also keeps the divisor above zero when the table is empty.
            for (int k = 0; k < n; ++k)
                ids.push_back(random() % (static_cast<std::uint64_t>(rows) + 5));  // unknown too
            if (!ids.empty() && random() % 2 == 0) ids.push_back(ids.front());     // duplicated
            if (random() % 2 == 0) std::reverse(ids.begin(), ids.end());
            // Roughly a quarter of the precursors get no entry, which is a different case from an
            // entry with an empty list.
            if (random() % 4 != 0) result.assignments[p] = ids;
        }
        // One body serves a whole round, so its lookups after the first go through whatever it has
        // kept from the result. A new round has new data and starts with a new body.
        Assignment body;
        // Goes one further than the assignments do, so precursor 8 is unknown in each round.
        for (std::uint64_t p = 0; p < 9; ++p) {
            PrecursorInfo precursor;
            precursor.precursorId = p;
            algorithm::MsDeconvolutionCompoundList compounds;
            ZarnCompound compound;
            body.processInPlace(result, compounds, precursor, compound);
            // The reference uses the precursor stored in the compound, so it does not depend on
            // what the in-place call leaves in its own argument.
            EXPECT_EQ(compound.assignedFeatures4d,
                      walkAssignments(compound.precursorInfo, result.features, result.assignments))
                << "round " << round << ", precursor " << p;
            EXPECT_TRUE(compound.assignedFeatures3d.empty());
            EXPECT_EQ(compound.precursorInfo.precursorId, p);
        }
    }
}

TEST(TriggerPrecursorAssignment, MessagesAndSwitchToAnotherResult) {
    testing::LogCapture log;
    MerleMsResult first;
    first.features = threeFeatures();
    // Precursor 5 lists its features in reverse table order, and precursor 6 lists only an ID that
    // no row has.
    first.assignments = {{5, {2, 0}}, {6, {42}}};
    Assignment body;
    ZarnCompound compound;
    PrecursorInfo precursor;
    precursor.precursorId = 5;
    body.process(first, {}, precursor, compound);
    ASSERT_EQ(compound.assignedFeatures4d.size(), 2u);  // table order, not list order
    EXPECT_EQ(compound.assignedFeatures4d[0].get<algorithm::tags::ID>(), 0u);
    EXPECT_EQ(compound.assignedFeatures4d[1].get<algorithm::tags::ID>(), 2u);
    // The copy is reported once for a new result. The next call passes the same result, and the
    // count of 0 there shows that the copy was reused.
    EXPECT_EQ(log.count("Set local copy for deisotoped cluster map with 3 isotope clusters."), 1u);
    EXPECT_TRUE(log.has("TRACE", "<-> Cluster (ID #2) at 502: [55,65]s, z=2"));
    EXPECT_TRUE(log.has("TRACE", "components:"));

    log.clear();
    precursor.precursorId = 6;  // listed ids match no row
    // A fresh compound keeps the features found for precursor 5 out of the check that follows.
    compound = ZarnCompound();
    body.process(first, {}, precursor, compound);
    EXPECT_TRUE(compound.assignedFeatures4d.empty());
    // Precursor 6 is in the map, so only the message about missing clusters may appear. Precursor
    // 9 is not in the map and causes both messages.
    EXPECT_EQ(log.count("Not found in assignment map!"), 0u);
    EXPECT_EQ(log.count("No clusters were found for precursor #6 by unsupervised deisotoping algorithm."), 1u);
    EXPECT_EQ(log.count("Set local copy"), 0u);

    log.clear();
    precursor.precursorId = 9;  // unknown precursor
    body.process(first, {}, precursor, compound);
    EXPECT_EQ(log.count(": Not found in assignment map!"), 1u);
    EXPECT_EQ(log.count("No clusters were found for precursor #9"), 1u);

    // A second acquisition's result is matched against its own rows, not the first one's.
    MerleMsResult second;
    // ID 2 exists in both results but lies at m/z 502 in the first and 777 here, so the m/z
    // reveals which table was searched.
    second.features.push_back(featureRow(2, 777.0));
    second.assignments = {{5, {2}}};
    precursor.precursorId = 5;
    compound = ZarnCompound();
    body.process(second, {}, precursor, compound);
    ASSERT_EQ(compound.assignedFeatures4d.size(), 1u);
    EXPECT_DOUBLE_EQ(compound.assignedFeatures4d[0].get<algorithm::tags::MZ>(), 777.0);
    // Switching to another result causes exactly one new copy, this time with a single row.
    EXPECT_EQ(log.count("Set local copy for deisotoped cluster map with 1 isotope clusters."), 1u);
}

// --- SplitDorixData, MakePeaklistInfo ---

TEST(MsmsChunkBodies, SplitKeepsPeaksAndMobilityPart) {
    testing::LogCapture log;
    io::nupf::TimsDorixInputAlgo::DorixData chunk;
    chunk.precursorInfo.precursorId = 17;
    chunk.precursorInfo.dorixInfo = algorithm::DorixInfo(3, 0.9, {0.85, 0.95});
    chunk.mobilityRange = std::make_pair(0.8, 1.0);
    algorithm::MsmsPeaklist peaks;
    algorithm::PrecursorInfo precursor;
    SplitDorixData().process(chunk, peaks, precursor);
    // A chunk without peaks is valid, and its precursor, including the mobility part, is still
    // handed on.
    EXPECT_EQ(peaks.size(), 0u);
    EXPECT_TRUE(log.has("TRACE", "Separating peaklist (0 values) and PrecusorInfo {"));
    ASSERT_TRUE(precursor.dorixInfo);
    EXPECT_EQ(precursor.dorixInfo->parentFrameId, 3u);
    EXPECT_EQ(precursor.precursorId, 17u);

    chunk.peaklist.push_back(250.0, 9.0f, 0.01);
    chunk.peaklist.push_back(251.0, 3.0f, 0.01);
    SplitDorixData().process(chunk, peaks, precursor);
    // The same chunk, now with two peaks, is split into the variables used before, and the list
    // must match its new content.
    EXPECT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks.value<algorithm::tags::MZ>(1), 251.0);
}

TEST(MsmsChunkBodies, PeaklistInfo) {
    // Only the exact text "positive" gives 1. Different case, a trailing blank, a longer word and
    // an empty text all count as negative.
    const std::pair<const char*, int> polarities[] = {{"positive", 1},  {"negative", -1},  {"", -1},
                                                      {"Positive", -1}, {"positive ", -1}, {"positives", -1}};
    for (const auto& [text, expected] : polarities) {
        SCOPED_TRACE(text);
        io::MsInputInfo input;
        input.polarity = text;
        input.peakWidthEstimation.parameter = 5000.0;  // never used
        algorithm::PrecursorInfo precursor;
        // The number exceeds 32 bits: 2^32 + 5 keeps only its low half, so the spectrum number
        // expected below is 5.
        precursor.precursorId = (std::uint64_t{1} << 32) + 5;
        precursor.isolationMz = 612.3;
        algorithm::PeaklistInfo info;
        MakePeaklistInfo().process(input, precursor, info);
        EXPECT_EQ(info.polarity, expected);
        EXPECT_EQ(info.peakWidth.behavior, algorithm::PeakWidthBehavior::constantResolution);
        // The value comes from the body's own constant, not from the 5000 set in the input.
        EXPECT_EQ(info.peakWidth.parameter, 20000.0);
        EXPECT_EQ(info.isolationMz, 612.3);
        EXPECT_EQ(info.spectrumNumber, 5);
    }
}

}  // namespace
}  // namespace vexo::zarn::merle
