// The LC-MS clustering body inside the framework's algorithm node.
#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"
#include "vexo/algorithm/lcms-clustering/testkit/frames.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace vexo::nupf;
using vexo::algorithm::LcmsClusterTable;
using vexo::algorithm::LCMSMap;
using Body = vexo::algorithm::ClusteringWithSplitting<LCMSMap, vexo::algorithm::clustering::EmptyAttributeTag>;
namespace flow = vexo::nupf::testkit;

namespace {

/// A map of many spectra, so that a cancellation arrives while it is being clustered.
LCMSMap longMap() {
    vexo::algorithm::testkit::FrameGrid grid;
    grid.frames = 60000;
    std::vector<vexo::algorithm::testkit::GaussianCompound> compounds;
    // Compound k has its apex at frame 300 * k, so the last one, at 59700, still lies inside the
    // 60000 frames. With a sigma of 5 frames the elutions do not overlap, and clusters keep
    // opening and finishing along the whole map.
    for (int k = 0; k < 200; ++k) compounds.push_back({400.0 + k, 300.0 * k, 5.0, 1.0, 0.01, 1000});
    return vexo::algorithm::testkit::makeLcmsMap(grid, compounds);
}

}  // namespace

// A second thread cancels the run while the body is working through the map. The run has to end
// without an exception or an event, having logged the cancellation once.
TEST(LcmsClusteringNode, CancelledMidMapEndsAsAnAbort) {
    auto map = std::make_shared<LCMSMap>(longMap());
    using In = TypeList<LCMSMap>;
    vexo::testing::TestTopLevel top;
    auto& source = top.addChild(std::make_unique<flow::ItemListSource<In>>(
        top, "Map", std::vector{flow::makeItem<typelist::item_t<In>>({}, map)}));
    auto& node =
        top.addChild(std::make_unique<AlgorithmNode<Body, vexo::nupf::detail::NoCacheMaker, 1>>(top, "Clustering"));
    auto& sink = top.addChild(std::make_unique<flow::ItemCollector<TypeList<LcmsClusterTable>>>(top, "Out"));
    makeEdge<0, 0>(&source, &node);
    makeEdge<0, 0>(&node, &sink);
    EXPECT_TRUE(node.hasEvent("InvalidParameters"));
    vexo::testing::LogCapture log;
    // Shared by the two threads, hence atomic. It tells the canceller that the run is over.
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        // Cancels once the body reports its progress through the map.
        while (!done && log.count("Current clustering progress: ") < 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!done) top.cancel();
    });
    // Exceptions are turned into test failures here because one that escaped would skip the join
    // below, and destroying a joinable std::thread terminates the program.
    try {
        top.configureAndRun([](ParameterSet& set) {
            set.setParameterValue("Clustering.mzTolerance", 0.01);
            set.setParameterValue("Clustering.mzToleranceUnit", std::string("Da"));
            set.setParameterValue("Clustering.maxNumMissingSpectra", 1);
            set.setParameterValue("Clustering.minClusterSize", 5);
            set.setParameterValue("Clustering.minMaxSplitFactor", 1.3);
        });
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the run ended with " << e.what();
    } catch (...) {
        ADD_FAILURE() << "the run ended with an unknown exception";
    }
    // Has to be set before the join: if the run ended early, the canceller would otherwise wait
    // for messages that no longer come.
    done = true;
    canceller.join();
    EXPECT_EQ(log.count("Clustering cancelled."), 1u);
    // The map has 60000 spectra, so a smaller number of progress messages shows that the body
    // stopped before the end.
    EXPECT_LT(log.count("Current clustering progress: "), 60000u);
    // The one call is the canceller's own; the body's abort must not lead to a second.
    EXPECT_EQ(top.cancelCalls, 1);
    for (const auto& event : top.drainEvents()) ADD_FAILURE() << "event " << event;
}
