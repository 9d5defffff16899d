// Whole 4d runs on raster clusters with precursors: mobility-profile association,
// placeholder precursors, and the intensity association on string clusters.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::deisotoping_testkit;
using Body4d = LcmsClusterDeisotoping<TimsClusterTable>;

// Builds a body from the 4d defaults, switched between raster and string clusters. The tolerance
// is set on the string path only, so raster runs keep what the defaults give.
Body4d configured(bool raster) {
    auto set = defaultParameters(true);
    set.setParameterValue("timsRasterClusters", raster);
    if (!raster) set.setParameterValue("mobilityTolerance_", 0.01);
    Body4d body;
    body.setParameters(set);
    return body;
}

/// Two envelopes of equal m/z separated in mobility (0.8 and 1.1), one ten times stronger.
TimsClusterTable twoMobilities() {
    std::vector<std::vector<Peak4>> lists;
    // The range-for keeps the returned temporary alive for the whole loop, so its lists can be
    // moved out rather than copied.
    for (auto& l : averagineEnvelope4d(650.33, 2, 100, 1e5f, 0.8f, 0.0f)) lists.push_back(std::move(l));
    for (auto& l : averagineEnvelope4d(650.33, 2, 100, 1e4f, 1.1f, 0.0f)) lists.push_back(std::move(l));
    return timsClusters(lists);
}

TEST(RasterAssociation, PrecursorsWithoutMobilityWindowGoByMobilityProfileAndPlaceholdersFindNothing) {
    Body4d body = configured(true);
    Body4d::Map map;
    // At charge 2 the isotopes lie about 0.5 apart, so 650.33, 650.83 and 651.33 fall within 649.8
    // to 651.8 for both envelopes. Only mobility can tell the two apart.
    std::vector<PrecursorInfo> precursors{precursor(1, 100, 649.8, 651.8), placeholderPrecursor(2)};
    vexo::testing::LogCapture log;
    body.process(twoMobilities(), precursors, map);
    ASSERT_EQ(map.isotopeClusters.size(), 2u);
    ASSERT_EQ(map.precursorAssignments.count(1), 1u);
    // The weak envelope at the other mobility has its own profile: both are assigned
    // (two candidates with disjoint mobility ranges).
    EXPECT_EQ(map.precursorAssignments.at(1).size(), 2u);
    // A precursor that matches nothing gets no key at all, not a key with an empty list.
    EXPECT_EQ(map.precursorAssignments.count(2), 0u);
    EXPECT_FALSE(log.has("DEBUG", "associated by intensity on string clusters"));
}

TEST(RasterAssociation, StringClustersFallBackToTheIntensity) {
    Body4d body = configured(false);
    Body4d::Map map;
    vexo::testing::LogCapture log;
    body.process(twoMobilities(), {precursor(1, 100, 649.8, 651.8)}, map);
    ASSERT_EQ(map.precursorAssignments.count(1), 1u);
    // One precursor is passed, and the message must appear exactly once.
    EXPECT_EQ(log.count("associated by intensity on string clusters"), 1u);
}

TEST(RasterAssociation, ThreadsDoNotChangeTheResult) {
    std::vector<std::vector<Peak4>> lists;
    // The envelopes elute at 60, 90, 120, 150 and 180 and lie at least 70 m/z apart, so none
    // should merge and five isotope clusters are expected.
    float rt = 60;
    for (double mono : {500.25, 650.33, 720.41, 800.40, 900.50}) {
        for (auto& l : averagineEnvelope4d(mono, 2, rt, 5e4f, 0.9f, 0.0f)) lists.push_back(std::move(l));
        rt += 30;
    }
    // One table serves all four runs, so a differing hash can come only from the settings.
    const TimsClusterTable table = timsClusters(lists);
    for (bool raster : {true, false}) {
        std::vector<std::string> hashes;
        // Serial runs first: hashes[0] is the serial result and hashes[1] the parallel one.
        for (bool parallel : {false, true}) {
            auto set = defaultParameters(true);
            set.setParameterValue("timsRasterClusters", raster);
            set.setParameterValue("parallelClusterProcessing", parallel);
            Body4d body;
            body.setParameters(set);
            Body4d::Map map;
            vexo::testing::LogCapture log;
            body.process(table, {}, map);
            EXPECT_EQ(map.isotopeClusters.size(), 5u) << raster;
            for (const auto& line : log.lines()) {
                const auto at = line.find("deisotoping result hash: ");
                // Cutting at the message drops whatever the log puts before it, which could differ
                // between runs.
                if (at != std::string::npos) hashes.push_back(line.substr(at));
            }
        }
        // Stops the test before the indexing below if the two runs did not leave two hashes.
        ASSERT_EQ(hashes.size(), 2u) << raster;
        EXPECT_EQ(hashes[0], hashes[1]) << raster;
    }
}

/// 20,000 one-peak clusters, 0.01 m/z apart: progress of the rasterization at 10,000 and 20,000.
TimsClusterTable manySmallClusters() {
    std::vector<std::vector<Peak4>> lists;
    // The m/z values run from 300.00 to 499.99.
    for (int i = 0; i < 20'000; ++i) lists.push_back({{10.0f, 1.0f, 300.0 + 0.01 * i, 100.0f}});
    return timsClusters(lists);
}

TEST(RasterAssociation, RasterizationReportsEveryTenThousandClustersAndACancelClearsTheMap) {
    auto set = defaultParameters(true);
    set.setParameterValue("timsDeghosting", false);
    set.setParameterValue("timsSplittingEnabled", false);
    Body4d body;
    body.setParameters(set);
    vexo::nupf::testkit::RecordingCallback callback;
    // The body is given a plain pointer, so the callback has to outlive the call to process.
    body.callback = &callback;
    Body4d::Map map;
    body.process(manySmallClusters(), {}, map);
    const auto progress = callback.progress();
    const auto reports = [&progress](double fraction) {
        // The fractions are floating-point results, so they are matched within a tolerance instead
        // of exactly.
        return std::count_if(progress.begin(), progress.end(),
                             [fraction](double p) { return std::abs(p - fraction) < 1e-12; });
    };
    // Halfway through, this is 0.11 + 0.185 = 0.295; the end of the step is 0.48.
    EXPECT_EQ(reports(0.11 + 0.37 * 10'000 / 20'000.0), 1);
    EXPECT_EQ(reports(0.11 + 0.37), 1);

    // Cancelled inside the rasterization: the map is cleared without the workflow's record.
    vexo::nupf::testkit::RecordingCallback cancelling;
    // The first 20,005 polls go on and the next one cancels. The number depends on how often the
    // run polls, so adding or removing polls up to this step can move the cancellation out of it.
    cancelling.cancelAfterPolls(20'005);
    body.callback = &cancelling;
    Body4d::Map cancelled;
    vexo::testing::LogCapture log;
    body.process(manySmallClusters(), {}, cancelled);
    EXPECT_FALSE(cancelled.clusterRows);
    EXPECT_TRUE(cancelled.isotopeClusters.empty());
    EXPECT_EQ(log.count("Deisotoping workflow execution canceled."), 0u);
    // Reports such as 0.295 may have been made, but the closing one at 0.48 must not, which shows
    // that the step was cut short.
    for (double p : cancelling.progress()) EXPECT_LT(p, 0.11 + 0.37);
}

}  // namespace
