/*
 * Each incoming item passes through apply(), which runs the stored function, checks that the
 * result has an identity and hands it to the successors. The TBB node runs without a concurrency
 * limit, so the function must tolerate simultaneous calls, and outputs may leave in a different
 * order from the inputs. Exceptions are not caught here; they leave through the TBB node.
 */
#pragma once
// Applies a function to every item (item in, item out).

#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/scope_tracer.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <functional>
#include <memory>
#include <string>

namespace vexo::nupf {

template <class VIn, class VOut>
class FunctionNode : public Node, public Inputs<VIn>, public Outputs<VOut> {
public:
    using InItem = typelist::item_t<VIn>;
    using OutItem = typelist::item_t<VOut>;
    using Function = std::function<OutItem(const InItem&)>;

    template <class F>
    FunctionNode(ITopLevelWorkflow& topLevel, F function, const std::string& name)
        : Node(topLevel, name), logger_(topLevel.logger()), function_(std::move(function)) {
        node_ = std::make_unique<tbb::flow::function_node<InItem, OutItem, tbb::flow::queueing>>(
            topLevel.graph(), tbb::flow::unlimited, [this](const InItem& item) { return apply(item); });
        this->template inputPort<0>() = node_.get();
        this->template outputPort<0>() = node_.get();
    }
    ~FunctionNode() override { node_.reset(); }

    OutItem apply(const InItem& item) const {
        ScopeTracer trace(logger_, logging::Level::TRACE,
                          [&] { return "Node '" + getName() + "', Input Item " + item.getId().toString(); });
        // The immediately called lambda ends the RunningBody guard as soon as the function returns
        // or throws, so the identity check and logging run outside it.
        OutItem output = [&] {
            RunningBody running(getTopLevelWorkflow());
            return function_(item);
        }();
        // Fetched even when tracing is off, so the check does not depend on the log level.
        const WorkflowItemId& outputId = output.getId();  // an output without identity is refused
        if (logger_.isEnabled(logging::Level::TRACE)) {
            logger_.write(logging::Level::TRACE, "       Node " + getName() + ", Output Item = " + outputId.toString());
        }
        return output;
    }

private:
    logging::Logger logger_;
    Function function_;
    std::unique_ptr<tbb::flow::function_node<InItem, OutItem, tbb::flow::queueing>> node_;
};

}  // namespace vexo::nupf
