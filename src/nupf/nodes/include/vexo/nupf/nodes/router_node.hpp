/*
 * Routes items through a TBB multifunction node whose output ports all carry the input's item
 * type. For each item the node fetches the decider, gives it a callback, asks it for a port
 * number, and puts a new item over the same payloads on that port. Processing events thrown by the
 * decider go to the event policy, which either drops the item or lets it continue. Since the TBB
 * node has unlimited concurrency, route() can run for several items at once, and items may leave
 * in another order than they came.
 */
#pragma once
// Sends every item to the one output its decider names.

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/internal/event_policy.hpp"
#include "vexo/nupf/nodes/internal/parameterized_body_handler.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/scope_tracer.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace vexo::nupf {

namespace detail {
// Declared for use in decltype and never called. The condition I >= 0 holds for every index; it
// ties List to the pack so that it is repeated once per index. Three indices give Outputs<List,
// List, List>.
template <class List, std::size_t... I>
auto repeatedOutputs(std::index_sequence<I...>) -> Outputs<std::enable_if_t<(I >= 0), List>...>;
}  // namespace detail

/// Decider contract: `input_typelist`, default constructor, optional static
/// declareParameters/declareEvents, member setParameters, optional `callback`
/// member, and std::size_t route(const T&...). NPorts outputs of the input's type.
template <class Decider, std::size_t NPorts = 2>
class RouterNode
    : public Node,
      public Inputs<typename Decider::input_typelist>,
      public decltype(detail::repeatedOutputs<typename Decider::input_typelist>(std::make_index_sequence<NPorts>())),
      public ConcurrentParameterizedBodyHandler<Decider>,
      public GenericNodeBase {
public:
    using Item = typelist::item_t<typename Decider::input_typelist>;
    using OutputTuple = typelist::repeat_tuple_t<Item, NPorts>;
    using MultiNode = tbb::flow::multifunction_node<Item, OutputTuple, tbb::flow::queueing>;

    // Wires the numbered ports to those of the TBB node, so node_ must exist before setOutputs
    // takes their addresses.
    RouterNode(ITopLevelWorkflow& topLevel, const std::string& name)
        : Node(topLevel, name), GenericNodeBase(topLevel, *this) {
        internal::declareEventsOf<Decider>(eventList());
        node_ = std::make_unique<MultiNode>(
            topLevel.graph(), tbb::flow::unlimited,
            [this](const Item& item, typename MultiNode::output_ports_type& ports) { route(item, ports); });
        this->template inputPort<0>() = node_.get();
        setOutputs(std::make_index_sequence<NPorts>());
    }
    ~RouterNode() override { node_.reset(); }

    // Handles one item from decision to output. Each payload pointer is dereferenced for the
    // decider, so none may be null.
    void route(const Item& item, typename MultiNode::output_ports_type& ports) {
        const auto& payloads = item.getData();
        auto handle = this->getBody();
        Decider& decider = *handle->body;
        auto callback = createCallback(item);
        // The callback belongs to this one call, so it has to be set again for every item before
        // the decider runs.
        internal::setCallbackOf(decider, callback.get());
        std::size_t port = 0;
        try {
            RunningBody running(getTopLevelWorkflow());
            port = std::apply([&](const auto&... p) { return decider.route(*p...); }, payloads);
        } catch (const ProcessingEvent& event) {
            // Continue goes on with port 0, the port a decider that named none leaves.
            if (internal::applyEventPolicy(*this, event) == internal::EventAction::Drop) return;
        }
        // Copies the payload pointers, not the payloads, so the routed item shares its data with
        // the input item.
        Item output(payloads, item);
        ScopeTracer trace(getTopLevelWorkflow().logger(), logging::Level::TRACE, [&] {
            return "RouterNode '" + getName() + "', Input Item " + item.getId().toString() + ", Output Item " +
                   output.getId().toString() + " routing to port " + std::to_string(port);
        });
        putOn(port, output, ports, std::make_index_sequence<NPorts>());
    }

private:
    template <std::size_t... K>
    void setOutputs(std::index_sequence<K...>) {
        ((this->template outputPort<K>() = &std::get<K>(node_->output_ports())), ...);
    }

    // Turns the runtime port number into a compile-time index by testing each K in turn. With two
    // ports, port 1 fails at K = 0 and is put at K = 1, while port 2 matches none and throws. The
    // comma expression yields true whatever try_put returns, so a refused item does not count as
    // an unknown port.
    template <std::size_t... K>
    static void putOn(std::size_t port, const Item& item, typename MultiNode::output_ports_type& ports,
                      std::index_sequence<K...>) {
        // An item on a port without successor is dropped.
        const bool known = ((port == K ? (std::get<K>(ports).try_put(item), true) : false) || ...);
        if (!known) VEXO_THROW(std::out_of_range("Index out of range."));
    }

    std::unique_ptr<MultiNode> node_;
};

}  // namespace vexo::nupf
