/*
 * Supplies the small nodes that tests wire into a flow graph. Items leave a TestSource, cross an
 * edge made by the test and enter a TestAction, whose process() creates the callback, runs the
 * test's function and acts on the event policy. Both take their graph from the top-level workflow,
 * which has to outlive them. Members are public so that tests can set hooks and read counters
 * directly.
 */
#pragma once
// Small test nodes around oneTBB flow nodes; the test top-level workflow.

#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/datatypes/workflow_item.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexo::nupf::test {

using IntItem = WorkflowItem<std::tuple<std::shared_ptr<int>>>;

using vexo::testing::TestTopLevel;

/// Emits the payloads 0 .. count-1 when activated.
class TestSource : public Node, public GenericNodeBase {
public:
    TestSource(ITopLevelWorkflow& top, const std::string& name, int count)
        : Node(top, name), GenericNodeBase(top, *this), input(top.graph(), [this, count](tbb::flow_control& fc) {
              // With count 3 the calls give 0, 1 and 2, and the fourth stops. The item returned
              // after fc.stop() is not sent; the body just has to return something.
              if (next >= count) {
                  fc.stop();
                  return IntItem();
              }
              return IntItem(std::make_tuple(std::make_shared<int>(next++)));
          }) {}
    void activate() override {
        // Must come before the activation, as the body may then run at once on another thread. It
        // makes each run count from 0 again.
        next = 0;
        input.activate();
    }

    int next = 0;
    tbb::flow::input_node<IntItem> input;
};

/// Runs `action` per item with a callback, acting on the event policy as processing nodes do.
class TestAction : public Node, public GenericNodeBase, public IParameterized {
public:
    using Action = std::function<void(const IntItem&, IAlgorithmCallback&)>;

    TestAction(ITopLevelWorkflow& top, const std::string& name, Action action,
               std::size_t concurrency = tbb::flow::serial)
        : Node(top, name),
          GenericNodeBase(top, *this),
          action(std::move(action)),
          body(top.graph(), concurrency, [this](const IntItem& item) { process(item); }) {}

    ParameterSet getParameters() override { return declare ? declare() : ParameterSet(""); }
    void setParameters(const std::shared_ptr<const ParameterSet>& parameters) override {
        // The hook goes first: if it throws, `configured` still holds the former set.
        if (configure) configure(*parameters);
        configured = parameters;
    }

    void process(const IntItem& item) {
        const auto start = std::chrono::steady_clock::now();
        auto callback = createCallback(item);
        try {
            this->action(item, *callback);
        } catch (const ProcessingEvent& event) {
            // Only Continue reaches the bookkeeping below, as if the action had succeeded. The
            // other two return early, so the item is neither reported as done nor timed nor
            // counted. Exceptions of other types leave the body and end the run.
            switch (handleProcessingEvent(event)) {
                case EventPolicy::AbortWorkflow: topLevelWorkflow().cancel(); return;
                case EventPolicy::SuppressOutput: return;
                case EventPolicy::Continue: break;
                default: throw std::logic_error("Unsupported policy.");
            }
        }
        reportItemDone(item);
        addProcessingTime(std::chrono::steady_clock::now() - start);
        ++processed;
    }

    std::vector<std::string> unfinishedItems() const override { return findings; }

    Action action;
    std::function<ParameterSet()> declare;
    std::function<void(const ParameterSet&)> configure;
    std::shared_ptr<const ParameterSet> configured;
    // Texts for unfinishedItems(); a test fills them in to play a node that lost items.
    std::vector<std::string> findings;
    // Adds up over runs, unlike numProcessedItems(), so tests set it back themselves.
    std::atomic<int> processed{0};
    tbb::flow::function_node<IntItem, tbb::flow::continue_msg> body;
};

/// A plain node that records wall times directly.
class TimedNode : public Node {
public:
    using Node::Node;
};

/// A sub-workflow with a node inside (for dotted names).
class TestWorkflow : public Workflow {
public:
    using Workflow::Workflow;
};

}  // namespace vexo::nupf::test
