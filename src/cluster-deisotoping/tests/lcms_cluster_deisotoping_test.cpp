// The de-isotoping process as a node body: entry, records, cancellation, settings.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::deisotoping_testkit;
using ::testing::DoubleNear;
using ::testing::Pointwise;
using vexo::nupf::testkit::RecordingCallback;
using Body3d = LcmsClusterDeisotoping<LcmsClusterTable>;
using Body4d = LcmsClusterDeisotoping<TimsClusterTable>;

// Runs the de-isotoping body on very small tables and judges it by what it leaves outside: log
// records, reported progress, thrown events and the result map. Most tests configure a body from
// the default parameters, build a table from flat traces, attach a recording callback where
// progress or cancellation matters, and then call process or processInPlace. The message helper
// strips the logger prefix so that the records of a run can be compared by position. The log
// capture is created before the run, as it has to be in place when the records are written.
std::vector<Peak3> plateau(double mz, float intensity) {
    std::vector<Peak3> p;
    // Eleven peaks of equal intensity at RT 0 to 10. With no distinct maximum, the row built from
    // them takes the RT of the first peak, 0.
    for (int i = 0; i <= 10; ++i) p.push_back({static_cast<float>(i), mz, intensity});
    return p;
}

/// The messages of the body's records, in order.
std::vector<std::string> messages(const vexo::testing::LogCapture& log) {
    std::vector<std::string> out;
    const std::string marker = "vexo.algorithm.LcmsClusterDeisotoping: ";
    for (const auto& line : log.lines()) {
        // Lines without the logger's marker are dropped; from the others everything up to the end
        // of the marker goes, so level and time stamps cannot disturb a comparison.
        const auto at = line.find(marker);
        if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
}

TEST(Deisotoping, AnEmptyTableGivesOneWarningAndLeavesTheMapAlone) {
    Body3d body = configured<Body3d>();
    Body3d::Map map;
    // Filled beforehand so that the size of 1 at the end shows that an empty input returns without
    // clearing earlier results. A cancelled run, in contrast, does clear them.
    map.precursorAssignments[7] = {0};
    map.clusterRows = std::make_shared<ClusterRows3d>();
    vexo::testing::LogCapture log;
    body.process(LcmsClusterTable(), {}, map);
    EXPECT_EQ(messages(log), (std::vector<std::string>{"LcmsClusterDeisotoping::process (not InPlace) start",
                                                       "Input cluster list for lcms cluster deisotoping is empty."}));
    EXPECT_TRUE(log.has("WARN", "Input cluster list for lcms cluster deisotoping is empty."));
    EXPECT_EQ(map.precursorAssignments.size(), 1u);
}

TEST(Deisotoping, RecordsOfARunInOrder) {
    Body3d body = configured<Body3d>();
    const LcmsClusterTable table = lcmsClusters({plateau(500, 30), plateau(510, 50)});
    RecordingCallback callback;
    // The body holds a plain pointer, so the callback must live until process has returned.
    body.callback = &callback;
    Body3d::Map map;
    vexo::testing::LogCapture log;
    body.process(table, {precursor(1, 5.0, 499.5, 500.5)}, map);
    const auto m = messages(log);
    // An ASSERT, because the indexed reads up to m[11] would run past the end of a shorter list.
    ASSERT_EQ(m.size(), 12u);
    EXPECT_EQ(m[0], "LcmsClusterDeisotoping::process (not InPlace) start");
    EXPECT_EQ(m[1], "2 input clusters (before splitting).");
    // rfind with position 0 matches at the start alone, so this pins the beginning of the record
    // and leaves the remaining parameters free to change.
    EXPECT_EQ(m[2].rfind("deisotoping cluster processing parameters: { timsRasterClusters: 1", 0), 0u);
    EXPECT_EQ(m[3].rfind("deisotoping parameters: { substance class: peptides, chargeRange: [1,3]", 0), 0u);
    EXPECT_EQ(m[4], "2 clusters after splitting (if active).");
    EXPECT_EQ(m[5], " min/max apex intensity: 30/50");
    EXPECT_EQ(m[6], "correlation threshold: 250");  // 5 x the apex intensity at quantile 0.5 (50)
    EXPECT_EQ(m[7], "Progress: 0% (1/2)");
    EXPECT_EQ(m[8], "Progress: 100% (2/2)");
    EXPECT_EQ(m[9], "cluster deisotoping done. Found 0 isotope clusters.");
    // The hash and the run time are not fixed values here, so their form is checked and not their
    // number.
    EXPECT_TRUE(std::regex_match(m[10], std::regex("deisotoping result hash: [0-9]+")));
    EXPECT_TRUE(std::regex_match(m[11], std::regex("time for deisotoping: [0-9.]+ ms")));
    EXPECT_THAT(callback.progress(), Pointwise(DoubleNear(1e-12), std::vector<double>{0.65, 1.0}));
    // process takes the table as const: its two rows are still there afterwards, and the map has
    // rows of its own. processInPlace empties the table instead.
    EXPECT_EQ(table.size(), 2u);
    ASSERT_TRUE(map.clusterRows);
    EXPECT_EQ(map.clusterRows->size(), 2u);
    EXPECT_FALSE(map.flatClusters);
    EXPECT_TRUE(map.isotopeClusters.empty());
}

TEST(Deisotoping, WithoutCallbackTheRunWarnsAndCompletes) {
    Body3d body = configured<Body3d>();
    Body3d::Map map;
    vexo::testing::LogCapture log;
    LcmsClusterTable table = lcmsClusters({plateau(500, 30)});
    // Dereferencing the temporary pointer gives an lvalue of an empty precursor list, which lives
    // until the end of this full expression and so through the whole call.
    body.processInPlace(table, *std::make_unique<std::vector<PrecursorInfo>>(), map);
    EXPECT_TRUE(log.has("WARN", "AlgorithmCallback not set."));
    EXPECT_TRUE(log.has("INFO", "LcmsClusterDeisotoping::processInPlace start"));
    EXPECT_TRUE(log.has("INFO", "cluster deisotoping done. Found 0 isotope clusters."));
    // The in-place run takes the rows out of the caller's table, peak lists included; the one row
    // is now found in the map.
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.getColumn<tags::Peaklist>().empty());
    EXPECT_EQ(map.clusterRows->size(), 1u);
}

TEST(Deisotoping, BothTablesAreRefused) {
    Body3d body = configured<Body3d>();
    LcmsClusterTable a = lcmsClusters({plateau(500, 30)});
    LcmsClusterTable b = lcmsClusters({plateau(500, 30)});
    Body3d::Map map;
    // Two non-null tables are a mistake of the caller and come out as a logic_error, while bad
    // settings come out as a ProcessingEvent.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { body.processTables(&a, &b, {}, map); }),
              "inputConst as well as inputNonConst valid");
}

TEST(Deisotoping, ACancelBetweenStagesClearsTheMap) {
    Body3d body = configured<Body3d>();
    const LcmsClusterTable table = lcmsClusters({plateau(500, 30), plateau(510, 50)});
    // Conversion: one poll before and after, one per cluster; index: one per cluster.
    RecordingCallback callback;
    // For two clusters this is 1 + 2 + 1 polls in the conversion and 2 in the index, 6 together,
    // which puts the cancel at the stage boundary. The number has to follow the table size and the
    // places that poll.
    callback.cancelAfterPolls(6);
    body.callback = &callback;
    Body3d::Map map;
    vexo::testing::LogCapture log;
    body.process(table, {}, map);
    EXPECT_TRUE(log.has("INFO", "Deisotoping workflow execution canceled."));
    EXPECT_EQ(log.count("cluster deisotoping done"), 0u);
    EXPECT_EQ(log.count("time for deisotoping"), 0u);
    // Cleared means an existing row table with no rows, not a null pointer.
    ASSERT_TRUE(map.clusterRows);
    EXPECT_EQ(map.clusterRows->size(), 0u);
    EXPECT_TRUE(callback.progress().empty());
}

TEST(Deisotoping, ACancelInsideTheConversionClearsTheMapWithoutARecord) {
    Body3d body = configured<Body3d>();
    const LcmsClusterTable table = lcmsClusters({plateau(500, 30), plateau(510, 50)});
    RecordingCallback callback;
    // The conversion polls four times for two clusters, so a cancel after one poll takes effect
    // inside it. That path leaves neither the cancel record nor the splitting record, unlike a
    // cancel between stages.
    callback.cancelAfterPolls(1);
    body.callback = &callback;
    Body3d::Map map;
    map.precursorAssignments[3] = {1};
    vexo::testing::LogCapture log;
    body.process(table, {}, map);
    EXPECT_TRUE(map.precursorAssignments.empty());
    EXPECT_EQ(log.count("canceled"), 0u);
    EXPECT_EQ(log.count("clusters after splitting"), 0u);
}

TEST(Deisotoping, FourDimensionalRasterRunKeepsOneRasterClusterWithItsPeaks) {
    Body4d body = configured<Body4d>([](auto& set) { set.setParameterValue("timsOutputRawData", true); });
    std::vector<Peak4> peaks;
    // Gives the flat 3d trace one constant mobility, so the cluster is a single line of 11 peaks
    // in RT.
    for (const auto& p : plateau(500, 30)) peaks.push_back({p.rt, 1.0f, p.mz, p.intensity});
    TimsClusterTable table = timsClusters({peaks});
    Body4d::Map map;
    RecordingCallback callback;
    body.callback = &callback;
    vexo::testing::LogCapture log;
    body.processInPlace(table, *std::make_unique<std::vector<PrecursorInfo>>(), map);
    EXPECT_TRUE(log.has("INFO", "1 clusters after splitting (if active)."));
    EXPECT_EQ(table.size(), 0u);
    ASSERT_TRUE(map.clusterRows);
    ASSERT_TRUE(map.flatClusters);
    ASSERT_EQ(map.flatClusters->size(), 1u);
    // With timsOutputRawData set, the flat cluster keeps all 11 input peaks.
    EXPECT_EQ(map.flatClusters->getCluster(0).rt.size(), peaks.size());
    // This run reports progress from 0.0 on, whereas the 3d run above has 0.65 as its first value.
    EXPECT_EQ(callback.progress().front(), 0.0);
    EXPECT_EQ(callback.progress().back(), 1.0);
}

TEST(Deisotoping, SettingsEventsAndDeclaredEvents) {
    std::set<std::string> events;
    Body4d::declareEvents(events);
    // An exact count: adding or removing a declared event means changing this number as well.
    EXPECT_EQ(events.size(), 16u);
    for (const char* name : {"outOfMemory", "smallRtDelta", "elmentLowerBiggerThanElementUpper", "emptyPatternTree",
                             "InvalidParameters"}) {
        EXPECT_TRUE(events.count(name)) << name;
    }
    std::string name;
    try {
        // 5 lies above the default chargeMax of 3, so the charge range is empty and configured
        // itself throws. Had nothing been thrown, name would stay empty and the comparison below
        // would fail.
        configured<Body3d>([](auto& set) { set.setParameterValue("chargeMin", 5); });
    } catch (const vexo::nupf::ProcessingEvent& e) {
        name = e.name;
    }
    EXPECT_EQ(name, "InvalidParameters");
    // The key is written with its trailing underscore. The value goes in as a double and is read
    // back as a float, hence the float comparison.
    const Body4d body = configured<Body4d>([](auto& set) { set.setParameterValue("mobilityTolerance_", 0.02); });
    EXPECT_FLOAT_EQ(body.parameters().mobilityTolerance_, 0.02f);
    EXPECT_TRUE(body.preparationParameters().timsRasterClusters);
}

TEST(Deisotoping, InvalidElementSettingsLeaveTheRunAsAnEvent) {
    // Configuring the body stands outside the try block and has to succeed: this setting is
    // rejected when the run starts to use it, not when it is set.
    Body3d body = configured<Body3d>([](auto& set) { set.setParameterValue("elementsUpper", std::string("S1")); });
    const LcmsClusterTable table = lcmsClusters({plateau(500, 30)});
    Body3d::Map map;
    std::string name;
    try {
        body.process(table, {}, map);
    } catch (const vexo::nupf::ProcessingEvent& e) {
        name = e.name;
    }
    EXPECT_EQ(name, "invalidAdditionalElement");
}

}  // namespace
