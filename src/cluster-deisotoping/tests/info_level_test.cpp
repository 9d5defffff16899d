// With the de-isotoping logger above DEBUG the result hash is neither computed nor logged.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

// Runs the de-isotoping over one planted envelope with the vexo loggers held at INFO and looks at
// which records appear. The level is set while this constant is initialized, before the test body
// runs, so the run already sees it.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo", vexo::logging::Level::INFO}});

using namespace vexo::algorithm;
using namespace vexo::algorithm::deisotoping_testkit;

TEST(DeisotopingAtInfo, NoResultHashRecord) {
    std::vector<std::vector<Peak3>> lists = averagineEnvelope(650.33, 2, 120, 5e4f);
    const LcmsClusterTable table = lcmsClusters(lists);
    LcmsClusterDeisotoping<LcmsClusterTable> body;
    body.setParameters(defaultParameters(false));
    LcmsClusterDeisotoping<LcmsClusterTable>::Map map;
    vexo::testing::LogCapture log;
    body.process(table, {}, map);
    EXPECT_EQ(map.isotopeClusters.size(), 1u);
    EXPECT_TRUE(log.has("INFO", "cluster deisotoping done. Found 1 isotope clusters."));
    // The INFO record found above shows that capturing works, so a count of zero means that no
    // hash was logged.
    EXPECT_EQ(log.count("deisotoping result hash: "), 0u);
}

}  // namespace
