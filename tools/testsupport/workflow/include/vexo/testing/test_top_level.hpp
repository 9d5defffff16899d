#pragma once
// A top-level workflow for tests of the dataflow framework and of node graphs.
//
//   #include "vexo/testing/test_top_level.hpp"          // target: testsupport-workflow
//
//   vexo::testing::TestTopLevel top("Top");             // "TraceTop" etc. pick a logger
//   auto& source = top.addChild(std::make_unique<MySource>(top, "Source"));  // nodes, then edges
//   top.derive = [](nupf::ParameterSet& set) { ... };    // dependent values before the check
//   top.configureAndRun([](nupf::ParameterSet& set) { set.setParameterValue("Source.count", 3); });
//   for (const auto& event : top.drainEvents()) ...
//
// `configureAndRun` configures the tree with its default parameters (changed by
// `adjust`), runs it and joins, rethrowing what ended the run. `beforeActivate`
// runs on the run's thread before the graph starts; `cancelCalls` counts the
// cancellations (from any thread). The workflow's logger is named after it, so a
// test that captures a name (vexo/testing/log_capture.hpp) sees its records.

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vexo::testing {

class TestTopLevel : public nupf::TopLevelWorkflow {
public:
    explicit TestTopLevel(const std::string& name = "Top");
    ~TestTopLevel() override;

    void determineDependentParameters(nupf::ParameterSet& parameters) override;
    void activate() override;
    void cancel() override;

    /// Configures the tree with its default parameters (after `adjust`), runs it and joins.
    void configureAndRun(const std::function<void(nupf::ParameterSet&)>& adjust = {});
    /// Starts the run and joins it, rethrowing what ended it.
    void run();
    /// The queued events, oldest first; the queue is empty afterwards.
    std::vector<nupf::CoreEvent> drainEvents();

    std::function<void(nupf::ParameterSet&)> derive;
    std::function<void()> beforeActivate;
    std::atomic<int> cancelCalls{0};
};

}  // namespace vexo::testing
