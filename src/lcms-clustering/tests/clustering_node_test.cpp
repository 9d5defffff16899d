// The clustering body inside the framework's algorithm node.
#include "vexo/algorithm/lcms-clustering/testkit/frames.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vexo::nupf;
using vexo::algorithm::TimsClusterTable;
using vexo::algorithm::TimsFrameTable;
using Body = vexo::algorithm::timsclustering::TimsClustering<TimsFrameTable>;
namespace flow = vexo::nupf::testkit;

TEST(ClusteringNode, FramesInClustersOutAlsoForAnEmptyTable) {
    vexo::algorithm::testkit::FrameGrid grid;
    auto frames = std::make_shared<TimsFrameTable>(vexo::algorithm::testkit::makeFrameTable(
        grid, {{500.0, 8, 2.0, 1.1, 0.01, 1000}, {650.3, 12, 2.0, 1.05, 0.01, 500}}));
    using In = TypeList<TimsFrameTable>;
    vexo::testing::TestTopLevel top;
    auto& source = top.addChild(std::make_unique<flow::ItemListSource<In>>(
        top, "Frames",
        std::vector{flow::makeItem<typelist::item_t<In>>({}, frames),
                    flow::makeItem<typelist::item_t<In>>({}, std::make_shared<TimsFrameTable>())}));
    auto& node =
        top.addChild(std::make_unique<AlgorithmNode<Body, vexo::nupf::detail::NoCacheMaker, 1>>(top, "Clustering"));
    auto& sink = top.addChild(std::make_unique<flow::ItemCollector<TypeList<TimsClusterTable>>>(top, "Out"));
    makeEdge<0, 0>(&source, &node);
    makeEdge<0, 0>(&node, &sink);
    EXPECT_TRUE(node.hasEvent("InvalidParameters"));
    // Keys carry the name the node was built with, "Clustering", as a prefix, so renaming the node
    // means renaming these keys too.
    top.configureAndRun([](ParameterSet& set) {
        set.setParameterValue("Clustering.mzToleranceUnit", std::string("Da"));
        set.setParameterValue("Clustering.minClusterSize", 3);
        set.setParameterValue("Clustering.mzTolerance", 0.03);
        set.setParameterValue("Clustering.mobilityDistance", 2.0);
        set.setParameterValue("Clustering.rtDistanceInFrames", 2.0);
    });
    // A run that raised an event for the empty table would leave it here, so this holds the empty
    // input to being ordinary input.
    EXPECT_TRUE(top.drainEvents().empty());
    ASSERT_EQ(sink.items().size(), 2u);
    std::vector<std::size_t> rows;
    for (const auto& item : sink.items()) rows.push_back(std::get<0>(item.getData())->size());
    // Sorting the row counts makes the comparison independent of the order in which the two tables
    // reach the sink.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::size_t>{0, 2}));
}
