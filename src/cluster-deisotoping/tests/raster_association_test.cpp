// Whole 4d runs on raster clusters with precursors: mobility-profile association,
// placeholder precursors, and the intensity association on string clusters.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::deisotoping_testkit;
using Body4d = LcmsClusterDeisotoping<TimsClusterTable>;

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
    for (auto& l : averagineEnvelope4d(650.33, 2, 100, 1e5f, 0.8f, 0.0f)) lists.push_back(std::move(l));
    for (auto& l : averagineEnvelope4d(650.33, 2, 100, 1e4f, 1.1f, 0.0f)) lists.push_back(std::move(l));
    return timsClusters(lists);
}

TEST(RasterAssociation, PrecursorsWithoutMobilityWindowGoByMobilityProfileAndPlaceholdersFindNothing) {
    Body4d body = configured(true);
    Body4d::Map map;
    std::vector<PrecursorInfo> precursors{precursor(1, 100, 649.8, 651.8), placeholderPrecursor(2)};
    vexo::testing::LogCapture log;
    body.process(twoMobilities(), precursors, map);
    ASSERT_EQ(map.isotopeClusters.size(), 2u);
    ASSERT_EQ(map.precursorAssignments.count(1), 1u);
    // The weak envelope at the other mobility has its own profile: both are assigned
    // (two candidates with disjoint mobility ranges).
    EXPECT_EQ(map.precursorAssignments.at(1).size(), 2u);
    EXPECT_EQ(map.precursorAssignments.count(2), 0u);
    EXPECT_FALSE(log.has("DEBUG", "associated by intensity on string clusters"));
}

TEST(RasterAssociation, StringClustersFallBackToTheIntensity) {
    Body4d body = configured(false);
    Body4d::Map map;
    vexo::testing::LogCapture log;
    body.process(twoMobilities(), {precursor(1, 100, 649.8, 651.8)}, map);
    ASSERT_EQ(map.precursorAssignments.count(1), 1u);
    EXPECT_EQ(log.count("associated by intensity on string clusters"), 1u);
}

}  // namespace
