// The feature writer node's body on hand-made de-isotoping results: what the file holds in
// both modes, the placeholders, batching, replacement of an old file and its failures.

#include "vexo/zarn/feature-writer/feature_writer.hpp"

#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/sqlite_rows.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

namespace {

// Feeds small hand-built cluster maps to the feature writer and reads the SQLite file it leaves
// back with SQL, for maps with ion mobility (4d) and without (3d). An Acquisition supplies a
// scratch directory and the expected file name, configured returns a writer with its parameters
// set, and consume does the writing. The failure tests also compare the old file's bytes and the
// directory listing, since a run must end with either a whole new file or the old one. Events
// arrive through a RecordingCallback, which a test sets on the writer before consume. The
// constant's initialiser sets up log capturing at start-up, before a test body runs.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});

namespace alg = vexo::algorithm;
namespace tags = vexo::algorithm::tags;
using vexo::nupf::ParameterSet;
using vexo::nupf::testkit::RecordingCallback;
using vexo::testing::rows;
using vexo::testing::ScratchDirectory;
using Writer4d = vexo::zarn::FeatureWriter<alg::TimsClusterTable>;
using Writer3d = vexo::zarn::FeatureWriter<alg::LcmsClusterTable>;
using Map4d = Writer4d::Map;
using Map3d = Writer3d::Map;

/// Names in the directory, sorted.
std::vector<std::string> listing(const boost::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : boost::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory iterator gives entries in no specified order, so without the sort the
    // comparisons with literal lists would depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

/// An acquisition directory "S.d" with its input description.
struct Acquisition {
    ScratchDirectory root{"feature-writer"};
    vexo::io::MsInputInfo info;
    std::string file;
    Acquisition() {
        boost::filesystem::create_directory(root / "S.d");
        // The input file is named but not created, so a listing of "S.d" shows just what the
        // writer left there.
        info.fileName = (root / "S.d" / "analysis.wmx").string();
        info.analysisName = "S.d";
        file = (root / "S.d" / "S.d.features").string();
    }
};

// Builds a feature over the clusters at the row numbers in members. The map's clusterRows must be
// set before the call, because the handles are made from it.
template <class Map>
typename Map::Record record(const Map& map, std::vector<std::size_t> members, std::optional<std::size_t> mono,
                            double mz) {
    typename Map::Record r;
    r.charge = 2;
    r.mzMono = mz;
    r.mzInterval = {mz - 0.01, mz + 0.01};
    r.rt = 100.0f;
    r.rtInterval = {95.0f, 105.0f};
    r.intensity = 1000.0f;
    for (const auto m : members) {
        r.clusters.push_back({map.clusterRows, m});
        // The intensity encodes the row number, so row 2 gives 102.0 and a mapping row read back
        // from the file shows which cluster it came from.
        r.clusterIntensities.push_back(100.0f + static_cast<float>(m));
    }
    // The test is on whether the optional holds a value, not on the number, so row 0 counts as a
    // monoisotopic cluster.
    if (mono) r.monoisotopicCluster = alg::TableRowHandle<typename Map::RowTable>(map.clusterRows, *mono);
    return r;
}

/// Clusters 0, 1, 2 (with raw peaks); feature 0 over 0 (mono) and 1, feature 1 over 1 and 2;
/// cluster 3 belongs to no feature. Precursor 5 is assigned both features.
Map4d map4d(bool withRawPeaks) {
    Map4d map;
    map.clusterRows = std::make_shared<alg::ClusterRows4d>();
    for (std::uint64_t id = 0; id < 4; ++id) {
        const double mz = 500.0 + 0.5 * static_cast<double>(id);
        map.clusterRows->push_back(id, mz, 100.0f, 0.9f, 500.0f, alg::ClosedInterval<double>{mz - 0.01, mz + 0.01},
                                   alg::ClosedInterval<float>{95.0f, 105.0f}, alg::ClosedInterval<float>{0.85f, 0.95f});
    }
    if (withRawPeaks) {
        map.flatClusters = std::make_shared<alg::lcms_cluster_deisotoping::FlatClusterContainer>();
        for (std::uint64_t id = 0; id < 4; ++id) {
            alg::Peaks4dRtMobilityMz peaks;
            // Cluster id gets id + 1 peaks, so the four clusters hold 1, 2, 3 and 4 peaks, 10 in
            // all, and the peak count alone identifies a cluster in the file.
            for (std::uint64_t p = 0; p <= id; ++p) peaks.push_back(99.0f + p, 0.9f, 500.0 + 0.5 * id, 10.0f);
            // Tables are matched to clusters by the order of adding, so this loop must run over
            // the same ids in the same order as the one above.
            map.flatClusters->addTable(peaks);
        }
    }
    map.isotopeClusters.push_back(record(map, {0, 1}, 0, 500.0));
    map.isotopeClusters.back().mobility = 0.9f;
    map.isotopeClusters.back().mobilityInterval = alg::ClosedInterval<float>{0.85f, 0.95f};
    // This feature gets neither a monoisotopic cluster nor a mobility, so the file must show a
    // zero flag and the mobility placeholders for it.
    map.isotopeClusters.push_back(record(map, {1, 2}, std::nullopt, 500.5));
    // Differs from the 1000 that record sets, so a test can tell which of the two intensities
    // reaches the file.
    map.isotopeClusters.back().areaIntensity = 4321.0f;
    // The key must equal the precursor id in precursors(); the values are positions in
    // isotopeClusters.
    map.precursorAssignments[5] = {0, 1};
    return map;
}

std::vector<alg::PrecursorInfo> precursors() {
    return {alg::PrecursorInfo(5, 100.0, 35.0, 2, 500.0, 500.0, 0.0, {499.0, 501.0}, 1)};
}

// Parameters are declared on the set before values are given to them, and the writer takes them
// over last. The entries of all are what the ProcessingParameter table should hold.
template <class Writer>
Writer configured(bool enable, bool rawPeaks, std::map<std::string, std::string> all = {}) {
    ParameterSet set("");
    Writer::declareParameters(set);
    set.setParameterValue("enable", boost::any(enable));
    set.setParameterValue("writeRawPeaks", boost::any(rawPeaks));
    set.setParameterValue("allParameters", boost::any(all));
    Writer writer;
    writer.setParameters(set);
    return writer;
}

TEST(FeatureWriter, WritesClustersInOrderOfUseFeaturesPrecursorsAndParameters) {
    Acquisition a;
    // The keys are given out of order, but std::map sorts them, which is why "a.key" comes first
    // in the table.
    auto writer = configured<Writer4d>(true, true, {{"b.key", "2"}, {"a.key", "1"}});
    RecordingCallback callback;
    writer.callback = &callback;
    writer.consume(a.info, map4d(true), precursors(), vexo::nupf::DummyMetaData());

    EXPECT_TRUE(callback.events().empty());
    EXPECT_EQ(listing(a.root / "S.d"), std::vector<std::string>{"S.d.features"});
    EXPECT_TRUE(vexo::zarn::feature_file_record::isCompleted(a.file));
    EXPECT_EQ(rows(a.file, "SELECT AnalysisIdentifier FROM Analysis"),
              std::vector<std::string>{(a.root / "S.d").string()});
    // Clusters used by features first, each once; then the unassigned one.
    EXPECT_EQ(rows(a.file, "SELECT Id, ClusterId, RawPeakCount, Mobility FROM LcTimsMsCluster"),
              (std::vector<std::string>{"1|0|1|0.899999976158142", "2|1|2|0.899999976158142", "3|2|3|0.899999976158142",
                                        "4|3|4|0.899999976158142"}));
    // 1 + 2 + 3 + 4 peaks: the unassigned cluster's peaks are written as well, and those of
    // cluster 1 once although two features use it.
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM RawPeaks"), std::vector<std::string>{"10"});
    // Both id columns hold row ids counted from 1, so feature 0 appears as 1 and cluster 1 as 2.
    // Cluster 1 belongs to both features and therefore has two rows with 101.0.
    EXPECT_EQ(rows(a.file,
                   "SELECT FeatureId, ClusterId, Monoisotopic, Intensity FROM FeatureClusterMapping "
                   "ORDER BY FeatureId, ClusterId"),
              (std::vector<std::string>{"1|1|1|100.0", "1|2|0|101.0", "2|2|0|101.0", "2|3|0|102.0"}));
    // Here FeatureId is the feature's own number, counted from 0. Feature 1 shows its area
    // intensity 4321 in place of 1000, and 0.0 as the lower mobility it was not given.
    EXPECT_EQ(rows(a.file, "SELECT FeatureId, Intensity, Mobility_lower, ClusterCount FROM LcTimsMsFeature"),
              (std::vector<std::string>{"0|1000.0|0.850000023841858|2", "1|4321.0|0.0|2"}));
    // The placeholder 0.1 passes through a float, and widened to double it reads
    // 0.100000001490116.
    EXPECT_EQ(rows(a.file, "SELECT Mobility_upper FROM LcTimsMsFeature WHERE FeatureId=1"),
              std::vector<std::string>{"0.100000001490116"});
    // The mapping refers to the precursor's row, 1, and not to its id, 5.
    EXPECT_EQ(rows(a.file, "SELECT FeatureId, PrecursorId FROM FeaturePrecursorMapping ORDER BY 1"),
              (std::vector<std::string>{"1|1", "2|1"}));
    EXPECT_EQ(rows(a.file, "SELECT Name, ParameterValue, AnalysisId FROM ProcessingParameter"),
              (std::vector<std::string>{"a.key|1|1", "b.key|2|1"}));
    // SQLite returns one row per dangling reference here, so no rows means that the mappings point
    // at existing rows.
    EXPECT_EQ(rows(a.file, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST(FeatureWriter, LcmsClustersAndFeaturesCarryTheMobilityPlaceholders) {
    Acquisition a;
    Map3d map;
    map.clusterRows = std::make_shared<alg::ClusterRows3d>();
    // Id 7 stands at row 0, so the query below shows that the id is written and not the row
    // number. The empty peak list gives a count of 0 even with raw peaks switched on.
    map.clusterRows->push_back(std::uint64_t{7}, 400.0, 50.0f, 300.0f, alg::ClosedInterval<double>{399.99, 400.01},
                               alg::ClosedInterval<float>{45.0f, 55.0f}, alg::Peaks3dRtMz());
    map.isotopeClusters.push_back(record(map, {0}, 0, 400.0));
    auto writer = configured<Writer3d>(true, true);
    writer.consume(a.info, map, {}, vexo::nupf::DummyMetaData());
    EXPECT_EQ(
        rows(a.file, "SELECT ClusterId, Mobility, Mobility_lower, Mobility_upper, RawPeakCount FROM LcTimsMsCluster"),
        std::vector<std::string>{"7|0.05|0.0|0.1|0"});
    EXPECT_EQ(rows(a.file, "SELECT Mobility, Mobility_lower, Mobility_upper FROM LcTimsMsFeature"),
              std::vector<std::string>{"0.05|0.0|0.100000001490116"});
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM RawPeaks"), std::vector<std::string>{"0"});
}

TEST(FeatureWriter, DisabledWriterTouchesNothing) {
    Acquisition a;
    vexo::testing::LogCapture log;
    auto writer = configured<Writer4d>(false, false);
    writer.consume(a.info, map4d(false), precursors(), vexo::nupf::DummyMetaData());
    EXPECT_TRUE(listing(a.root / "S.d").empty());
    EXPECT_TRUE(log.has("DEBUG", "Not writing zarn/merle features output."));
}

TEST(FeatureWriter, RawPeaksSwitchReachesTheWriterAndTheDeisotoping) {
    ParameterSet ms("Ms");
    auto output = std::make_unique<ParameterSet>("IsotopeClustersOutput");
    Writer4d::declareParameters(*output);
    ms.addChildParameterSet(std::move(output));
    auto deisotoping = std::make_unique<ParameterSet>("ClusterDeisotoping");
    // The child's own default is true, so the false expected below can come only from the switch.
    deisotoping->addParameter("timsOutputRawData", "", boost::any(true), false);
    ms.addChildParameterSet(std::move(deisotoping));
    // The switch refers to parameters of both child sets, so they are added first.
    vexo::zarn::declareRawPeaksSwitch(ms);
    ms.propagateOptionalDefaultValues();
    for (const char* key : {"IsotopeClustersOutput.writeRawPeaks", "ClusterDeisotoping.timsOutputRawData"}) {
        EXPECT_FALSE(ms.getParameterValue<bool>(key)) << key << ": the switch's default is off";
        EXPECT_TRUE(ms.findParameter(key)->isHidden()) << key;
    }
    ms.setParameterValue("featureWriterWriteRawPeaks", boost::any(true));
    for (const char* key : {"IsotopeClustersOutput.writeRawPeaks", "ClusterDeisotoping.timsOutputRawData"}) {
        EXPECT_TRUE(ms.getParameterValue<bool>(key)) << key;
    }
    EXPECT_FALSE(ms.findParameter("featureWriterWriteRawPeaks")->isRequired());
}

TEST(FeatureWriter, EmptyResultStillWritesPrecursorsAndParameters) {
    Acquisition a;
    auto writer = configured<Writer4d>(true, true, {{"k", "v"}});
    writer.consume(a.info, Map4d(), precursors(), vexo::nupf::DummyMetaData());
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM LcTimsMsCluster"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows(a.file, "SELECT PrecursorId FROM Precursor"), std::vector<std::string>{"5"});
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM ProcessingParameter"), std::vector<std::string>{"1"});
}

TEST(FeatureWriter, OldFileIsReplacedWholeAfterTheWarning) {
    Acquisition a;
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // consume looks at the file.
    std::ofstream(a.file) << "an old file";
    // SQLite looks for a "-wal" file beside a database, so a stale one must not stay next to the
    // new file; the listing at the end checks that it went.
    std::ofstream(a.file + "-wal") << "stale journal";
    vexo::testing::LogCapture log;
    auto writer = configured<Writer4d>(true, false);
    writer.consume(a.info, map4d(false), precursors(), vexo::nupf::DummyMetaData());
    EXPECT_TRUE(log.has("WARN", "Features file exists already, overwriting..." + a.file));
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*) FROM LcTimsMsFeature"), std::vector<std::string>{"2"});
    EXPECT_EQ(listing(a.root / "S.d"), std::vector<std::string>{"S.d.features"});
}

TEST(FeatureWriter, FailuresLeaveTheOldFileAsItWasAndNoNewFile) {
    // A key violation (SQLite) becomes the event; an unknown feature number leaves consume.
    struct Case {
        const char* name;
        std::function<void(Map4d&)> spoil;
        // Exactly one of event and thrown is set in a case: a failure is either reported through
        // the callback or leaves consume as an exception.
        std::string event;
        std::string thrown;
    };
    const std::vector<Case> cases = {
        {"cluster named twice",
         [](Map4d& m) {
             // Naming row 0 twice yields the same feature and cluster pair twice in the mapping
             // table, which its unique key refuses.
             m.isotopeClusters[0] = record(m, {0, 0}, 0, 500.0);
         },
         "FeatureWriterError", ""},
        {"unknown feature",
         [](Map4d& m) {
             // The map holds features 0 and 1, so 9 names none.
             m.precursorAssignments[5] = {0, 9};
         },
         "", "Invalid featureId [9] for analysis ["},
        {"raw peaks of an unknown cluster",
         [](Map4d& m) {
             // A fifth cluster row without a fifth peak table, so looking up its raw peaks runs
             // past the end of the container.
             m.clusterRows->push_back(std::uint64_t{40}, 1.0, 1.0f, 1.0f, 1.0f, alg::ClosedInterval<double>{},
                                      alg::ClosedInterval<float>{}, alg::ClosedInterval<float>{});
         },
         "", "in FlatClusterContainer: bad index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Acquisition a;
        std::ofstream(a.file) << "the previous run's file";
        auto map = map4d(true);
        c.spoil(map);
        auto writer = configured<Writer4d>(true, true);
        RecordingCallback callback;
        writer.callback = &callback;
        vexo::testing::LogCapture log;
        std::string thrown;
        try {
            writer.consume(a.info, map, precursors(), vexo::nupf::DummyMetaData());
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        EXPECT_EQ(vexo::testing::readFile(a.file), "the previous run's file");
        EXPECT_EQ(listing(a.root / "S.d"), std::vector<std::string>{"S.d.features"});
        // A file does stand at the path, but it is the old one; a run that failed must not have it
        // recorded as completed.
        EXPECT_FALSE(vexo::zarn::feature_file_record::isCompleted(a.file));
        if (!c.event.empty()) {
            // Asserted rather than expected, because the lines after it index the first event.
            ASSERT_EQ(callback.eventNames(), std::vector<std::string>{c.event});
            EXPECT_NE(callback.events()[0].detail.find("UNIQUE constraint failed"), std::string::npos);
            // The last size + 2 characters are the path and its two brackets.
            EXPECT_EQ(callback.events()[0].detail.substr(callback.events()[0].detail.size() - a.file.size() - 2),
                      "[" + a.file + "]");
            EXPECT_TRUE(log.has("ERROR", "Error while writing results: "));
            EXPECT_TRUE(log.has("INFO", "Feature writer done."));
            EXPECT_EQ(thrown, "");
        } else {
            EXPECT_TRUE(callback.events().empty());
            EXPECT_NE(thrown.find(c.thrown), std::string::npos) << thrown;
        }
    }
}

TEST(FeatureWriter, InputWithoutDirectoryIsRefusedBeforeAnyFile) {
    Acquisition a;
    a.info.fileName = "analysis.wmx";
    auto writer = configured<Writer4d>(true, false);
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>(
                  [&] { writer.consume(a.info, map4d(false), precursors(), vexo::nupf::DummyMetaData()); }),
              "Cannot name the output file: the input file path 'analysis.wmx' names no directory");
    EXPECT_TRUE(listing(a.root / "S.d").empty());
}

TEST(FeatureWriter, FeaturesAreHandedOnAfterEvery10001) {
    Acquisition a;
    Map4d map;
    map.clusterRows = std::make_shared<alg::ClusterRows4d>();
    // Exactly one full batch, so the hand-over happens inside the loop and the final one has
    // nothing left, which gives the two log lines checked below.
    const std::size_t n = 10001;
    for (std::uint64_t id = 0; id < n; ++id) {
        map.clusterRows->push_back(id, 500.0, 1.0f, 1.0f, 1.0f, alg::ClosedInterval<double>{},
                                   alg::ClosedInterval<float>{}, alg::ClosedInterval<float>{});
    }
    // Feature i uses cluster i alone, so the batch has as many clusters as features and none stays
    // unassigned.
    for (std::size_t i = 0; i < n; ++i) map.isotopeClusters.push_back(record(map, {i}, i, 500.0));
    vexo::testing::LogCapture log;
    auto writer = configured<Writer4d>(true, false);
    writer.consume(a.info, map, {}, vexo::nupf::DummyMetaData());
    EXPECT_EQ(log.count("Appending 10001 clusters of 10001 features to "), 1u);
    EXPECT_EQ(log.count("Appending 0 clusters of 0 features to "), 1u);
    EXPECT_EQ(rows(a.file, "SELECT COUNT(*), MAX(FeatureId) FROM LcTimsMsFeature"),
              std::vector<std::string>{"10001|10000"});
}

TEST(FeatureWriter, CommitFailureIsReportedAndTheOldFileSurvives) {
    Acquisition a;
    std::ofstream(a.file) << "the previous run's file";
    vexo::testing::ChildLimits limits;
    // 32768 bytes, too little for 3000 cluster rows, so writing the database fails partway. The
    // limit is set for a child process so that it does not hold for the rest of the tests.
    limits.fileSize = 32 * 1024;
    const auto child = vexo::testing::runInChild(
        [&a](std::string& text) {
            Map4d map;
            map.clusterRows = std::make_shared<alg::ClusterRows4d>();
            for (std::uint64_t id = 0; id < 3000; ++id) {
                map.clusterRows->push_back(id, 500.0, 1.0f, 1.0f, 1.0f, alg::ClosedInterval<double>{},
                                           alg::ClosedInterval<float>{}, alg::ClosedInterval<float>{});
            }
            auto writer = configured<Writer4d>(true, false);
            RecordingCallback callback;
            writer.callback = &callback;
            try {
                writer.consume(a.info, map, {}, vexo::nupf::DummyMetaData());
            } catch (const std::exception& e) {
                text = e.what();
                return 2;
            }
            for (const auto& name : callback.eventNames()) text += name + " ";
            // Exit status 0 means exactly one FeatureWriterError event, 1 other events or none,
            // and 2 an exception; text carries the details to the parent's messages.
            return callback.eventNames() == std::vector<std::string>{"FeatureWriterError"} ? 0 : 1;
        },
        limits);
    // The exit status means something only once the child has ended, so this is asserted first.
    ASSERT_TRUE(child.finished);
    ASSERT_TRUE(WIFEXITED(child.status)) << child.text;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.text;
    EXPECT_EQ(vexo::testing::readFile(a.file), "the previous run's file");
    EXPECT_EQ(listing(a.root / "S.d"), std::vector<std::string>{"S.d.features"});
}

}  // namespace
