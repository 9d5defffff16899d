// The body inside the "ClusterDeisotoping" algorithm node.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::deisotoping_testkit;
using namespace vexo::nupf;
using namespace vexo::nupf::testkit;

using Body = LcmsClusterDeisotoping<LcmsClusterTable>;
using In = TypeList<LcmsClusterTable, std::vector<PrecursorInfo>>;
using Out = TypeList<Body::Map>;

// The source feeds one item into the node and the collector keeps what comes out. The edges are
// made before configureAndRun, so a single run carries the item through the whole chain, and the
// result is read only after that.
TEST(DeisotopingNode, RunsTheBodyInPlaceWhenItIsTheOnlyConsumer) {
    vexo::testing::TestTopLevel top;
    auto& node = top.addChild(std::make_unique<AlgorithmNode<Body>>(top, "ClusterDeisotoping"));
    // The test keeps its own shared pointer to the table, so it can look at the same object again
    // after the run.
    auto table = std::make_shared<LcmsClusterTable>(lcmsClusters(
        {gaussianTrace(500.0, 60.0f, 2.0f, 0.5f, 21, 1000.0f), gaussianTrace(700.0, 90.0f, 2.0f, 0.5f, 21, 400.0f)}));
    // The item type pairs the table with a precursor list, so an empty list is passed along.
    auto precursors = std::make_shared<std::vector<PrecursorInfo>>();
    auto& source = top.addChild(std::make_unique<ItemListSource<In>>(
        top, "Clusters", std::vector{makeItem<typelist::item_t<In>>({}, table, precursors)}));
    auto& out = top.addChild(std::make_unique<ItemCollector<Out>>(top, "Out"));
    makeEdge<0, 0>(&source, &node);
    makeEdge<0, 0>(&node, &out);
    // Both events are looked up before the run, so they have to be known from the node's
    // construction on.
    EXPECT_TRUE(node.hasEvent("InvalidParameters"));
    EXPECT_TRUE(node.hasEvent("smallMobilityDelta"));
    top.configureAndRun([](ParameterSet& set) {
        // The required keys, as the command line gives them.
        const ParameterSet given = defaultParameters(false);
        // In the top-level set each key carries the node's name as prefix. These three are texts
        // and can share one typed loop.
        for (const char* key : {"substanceClass", "polarity", "massToleranceUnit"}) {
            set.setParameterValue(std::string("ClusterDeisotoping.") + key, given.getParameterValue<std::string>(key));
        }
        set.setParameterValue("ClusterDeisotoping.chargeMin", 1);
        set.setParameterValue("ClusterDeisotoping.chargeMax", 2);
        set.setParameterValue("ClusterDeisotoping.massTolerance", 0.01);
    });
    const auto items = out.items();
    ASSERT_EQ(items.size(), 1u);
    const auto& map = *std::get<0>(items[0].getData());
    ASSERT_TRUE(map.clusterRows);
    EXPECT_EQ(map.clusterRows->size(), 2u);
    EXPECT_EQ(table->size(), 0u);  // consumed in place
}

}  // namespace
