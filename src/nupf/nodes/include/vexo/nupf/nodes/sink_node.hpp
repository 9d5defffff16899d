#pragma once
// Nodes that end a branch: hand each item's payloads to a sink body and signal
// every consumed item with a continue message.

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

/// Nodes that signal each finished item on a continue port.
class IContinueNotifier {
public:
    virtual tbb::flow::sender<tbb::flow::continue_msg>& getContinuePort() = 0;

protected:
    ~IContinueNotifier() = default;
};

/// Body contract: `input_typelist`, default constructor, optional static
/// declareParameters/declareEvents, member setParameters, optional `callback` member,
/// and consume(const T&..., const IMetaData&).
template <class Body, int N>
class SinkNode : public IContinueNotifier,
                 public Node,
                 public Inputs<typename Body::input_typelist>,
                 public internal::body_handler_t<Body, N>,
                 public GenericNodeBase {
    static_assert(N == 0 || N == 1, "a sink runs serially (1) or concurrently (0)");

public:
    using Item = typename Inputs<typename Body::input_typelist>::template InputItem<0>;
    using ItemRecorder = std::function<void(const Item&)>;

    SinkNode(ITopLevelWorkflow& topLevel, const std::string& name)
        : Node(topLevel, name), GenericNodeBase(topLevel, *this) {
        internal::declareEventsOf<Body>(eventList());
        node_ = std::make_unique<FunctionNode>(topLevel.graph(), internal::concurrency_v<N>, [this](const Item& item) {
            consumeItem(item);
            return tbb::flow::continue_msg();
        });
        this->template inputPort<0>() = node_.get();
    }
    ~SinkNode() override { node_.reset(); }

    tbb::flow::sender<tbb::flow::continue_msg>& getContinuePort() override { return *node_; }

    /// Lets a serial body complete its output once the run has ended (bodies with a member
    /// finish(), e.g. closing a file whose last write may still fail). Nothing happens when no
    /// item built the body. Throws what finish() throws; call it from the thread that awaited
    /// the run, never while items flow.
    void finishBody() {
        if constexpr (N == 1 && internal::has_finish<Body>::value) {
            if (this->hasBody()) this->getBody()->body->finish();
        }
    }

    /// Test hook: called with every item that the body consumed (also after Continue).
    void setItemRecorder(ItemRecorder recorder) { recorder_ = std::move(recorder); }

    void consumeItem(const Item& item) {
        const std::int64_t start = currentTicks();
        ScopeTracer trace(getTopLevelWorkflow().logger(), logging::Level::TRACE,
                          [&] { return "Node '" + getName() + "', Item " + item.getId().toString(); });
        const auto& payloads = item.getData();
        auto handle = this->getBody();
        Body& body = *handle->body;
        auto callback = createCallback(item);
        internal::setCallbackOf(body, callback.get());
        try {
            RunningBody running(getTopLevelWorkflow());
            std::apply([&](const auto&... p) { body.consume(*p..., static_cast<const IMetaData&>(item)); }, payloads);
        } catch (const ProcessingEvent& event) {
            if (internal::applyEventPolicy(*this, event) == internal::EventAction::Drop) return;
        } catch (const std::bad_alloc&) {
            internal::throwOutOfMemory(*this);
        }
        if (recorder_) recorder_(item);
        reportItemDone(item);
        addProcessingTime(std::chrono::duration<double>(static_cast<double>(currentTicks() - start) / 1e7));
    }

private:
    using FunctionNode = tbb::flow::function_node<Item, tbb::flow::continue_msg, tbb::flow::queueing>;

    ItemRecorder recorder_;
    std::unique_ptr<FunctionNode> node_;
};

}  // namespace vexo::nupf
