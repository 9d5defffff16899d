/*
 * Starts a flow from a TBB input node that calls the body again and again until it has no more
 * items. Each call makes fresh payloads, places them in a new item, and lets the body fill both
 * the payloads and the item's metadata. The base class holds this production step, while
 * SourceNode adds the label and the output port and starts the run. Activation drops the old body
 * first, so a run does not go on with the state of the one before.
 */
#pragma once
// The node that starts the dataflow: asks its body for items when activated.

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/internal/event_policy.hpp"
#include "vexo/nupf/nodes/internal/parameterized_body_handler.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/scope_tracer.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

namespace vexo::nupf {

namespace detail {

/// Body contract: `output_typelist`, default constructor, optional static
/// declareParameters/declareEvents, member setParameters, optional `callback`
/// member, and bool produce(T&..., IMetaData&).
template <class Body>
class SourceNodeBase : public Node,
                       public Outputs<typename Body::output_typelist>,
                       public SerialParameterizedBodyHandler<Body>,
                       public GenericNodeBase {
public:
    using Item = typename Outputs<typename Body::output_typelist>::template OutputItem<0>;
    using Payloads = typelist::payload_tuple_t<typename Body::output_typelist>;
    using LabelFunction = std::function<std::string(const Item&)>;

    // The label function is stored, not called, during construction; it may therefore use the
    // derived object, which is not complete yet.
    SourceNodeBase(ITopLevelWorkflow& topLevel, const std::string& name, LabelFunction label)
        : Node(topLevel, name), GenericNodeBase(topLevel, *this), label_(std::move(label)) {
        internal::declareEventsOf<Body>(eventList());
        // Created inactive: nothing flows before the top-level workflow activates the node.
        input_ = std::make_unique<tbb::flow::input_node<Item>>(topLevel.graph(), [this](tbb::flow_control& fc) {
            Item out;
            if (!produceItem(out)) {
                // Ends the flow; the empty Item returned next is not sent on.
                fc.stop();
                return Item();
            }
            return out;
        });
    }
    // Ends the input node while label_, which its body uses through produceItem, still exists. By
    // member order alone label_ would go first.
    ~SourceNodeBase() override { input_.reset(); }

    /// True when `out` holds a new item.
    bool produceItem(Item& out) {
        const std::int64_t start = currentTicks();
        // New payload objects for every call: items already sent still point to theirs, and
        // filling those again would change data that successors may be reading.
        Payloads payloads = makePayloads(std::make_index_sequence<std::tuple_size_v<Payloads>>());
        out = Item();
        // The item gets its payload pointers before the body runs, so what produce() writes
        // through them shows up in the item without another copy.
        out.setData(payloads);
        ScopeTracer trace(getTopLevelWorkflow().logger(), logging::Level::TRACE, [&] { return label_(out); });
        auto handle = this->getBody();
        Body& body = *handle->body;
        auto callback = createCallback(out);
        internal::setCallbackOf(body, callback.get());
        bool produced = false;
        try {
            RunningBody running(this->getTopLevelWorkflow());
            produced = std::apply([&](const auto&... p) { return body.produce(*p..., static_cast<IMetaData&>(out)); },
                                  payloads);
        } catch (const ProcessingEvent& event) {
            // Dropping returns false, and the input node's body answers that with stop(). Any
            // other action sends the item on with whatever the body had written before the event.
            if (internal::applyEventPolicy(*this, event) == internal::EventAction::Drop) return false;
            produced = true;
        } catch (const std::bad_alloc&) {
            internal::throwOutOfMemory(*this);
        }
        // The final call, which finds no more items, is neither reported as done nor counted in
        // the processing time.
        if (produced) {
            reportItemDone(out);
            addProcessingTime(std::chrono::duration<double>(static_cast<double>(currentTicks() - start) / 1e7));
        }
        return produced;
    }

protected:
    std::unique_ptr<tbb::flow::input_node<Item>> input_;

private:
    // Makes one default-constructed object per payload type, so each type needs a default
    // constructor.
    template <std::size_t... I>
    static Payloads makePayloads(std::index_sequence<I...>) {
        return Payloads(std::make_shared<typename std::tuple_element_t<I, Payloads>::element_type>()...);
    }

    LabelFunction label_;
};

}  // namespace detail

template <class Body>
class SourceNode : public detail::SourceNodeBase<Body> {
    using Base = detail::SourceNodeBase<Body>;

public:
    using Item = typename Base::Item;

    SourceNode(ITopLevelWorkflow& topLevel, const std::string& name)
        : Base(topLevel, name, [this](const Item& item) { return label(item); }) {
        this->template outputPort<0>() = this->input_.get();
    }

    std::string label(const Item& item) const {
        return "Node '" + this->getName() + "', Item " + item.getId().toString();
    }

    /// A fresh body for every run, then the flow starts.
    void activate() override {
        // Has to come before activate(), which may call produceItem on another thread at once.
        this->discardBody();
        this->input_->activate();
    }
};

}  // namespace vexo::nupf
