/*
 * Wraps an algorithm class as a node of a flow graph. The graph passes each queued item to
 * processItem, which prepares empty output payloads, obtains an algorithm body from the handler,
 * runs it, and sends the output item followed by a completion message. What the algorithm offers
 * is tested at compile time and decides whether skipping and in-place work are available. A
 * processing event thrown by the body goes to the node's event policy, which can drop the output.
 */
#pragma once
// Runs one processing step per item: input payloads in, one new output item out.

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/internal/event_policy.hpp"
#include "vexo/nupf/nodes/internal/parameterized_body_handler.hpp"
#include "vexo/nupf/nodes/internal/skip_helpers.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/scope_tracer.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vexo::nupf {

namespace detail {

/// A result cache that never holds a result.
template <class OutItem>
struct NoCacheImpl {};

/// The only cache policy: every item is computed.
struct NoCacheMaker {
    template <class OutItem>
    static std::shared_ptr<NoCacheImpl<OutItem>> make() {
        return std::make_shared<NoCacheImpl<OutItem>>();
    }
};

template <class Algo, class InPack, class OutPack, class = void>
struct has_process_in_place : std::false_type {};
// Chosen when processInPlace can be called with modifiable inputs followed by the outputs. If that
// call does not compile, the primary template answers false without an error, so a method with
// unsuitable parameters is ignored and process() is used.
template <class Algo, class... In, class... Out>
struct has_process_in_place<
    Algo, TypeList<In...>, TypeList<Out...>,
    std::void_t<decltype(std::declval<Algo&>().processInPlace(std::declval<In&>()..., std::declval<Out&>()...))>>
    : std::true_type {};

}  // namespace detail

/// Algorithm contract: `input_typelist`, `output_typelist`, default constructor,
/// optional static declareParameters/declareEvents, member setParameters,
/// process(const In&..., Out&...), optional processInPlace(In&..., Out&...) and an
/// optional `callback` member.
template <class Algo, class CacheMaker = detail::NoCacheMaker, int N = 0>
class AlgorithmNode : public Node,
                      public Inputs<typename Algo::input_typelist>,
                      public Outputs<typename Algo::output_typelist>,
                      public internal::body_handler_t<Algo, N>,
                      public GenericNodeBase {
    static_assert(N == 0 || N == 1, "an algorithm node runs concurrently (0) or serially (1)");
    using Handler = internal::body_handler_t<Algo, N>;
    using InPack = typelist::pack_t<typename Algo::input_typelist>;
    using OutPack = typelist::pack_t<typename Algo::output_typelist>;
    static constexpr bool skippable = skippable_algorithm<Algo>::value;

public:
    using InItem = typename Inputs<typename Algo::input_typelist>::template InputItem<0>;
    using OutItem = typename Outputs<typename Algo::output_typelist>::template OutputItem<0>;
    using OutPayloads = typelist::payload_tuple_t<typename Algo::output_typelist>;
    using MultiNode =
        tbb::flow::multifunction_node<InItem, std::tuple<OutItem, tbb::flow::continue_msg>, tbb::flow::queueing>;

    AlgorithmNode(ITopLevelWorkflow& topLevel, const std::string& name)
        : Node(topLevel, name), GenericNodeBase(topLevel, *this), cache_(CacheMaker::template make<OutItem>()) {
        internal::declareEventsOf<Algo>(eventList());
        // The callback captures this, so the graph node must not outlive the object.
        node_ = std::make_unique<MultiNode>(
            topLevel.graph(), internal::concurrency_v<N>,
            [this](const InItem& item, typename MultiNode::output_ports_type& ports) { processItem(item, ports); });
        // Both ports point at parts of node_ and are valid only as long as it exists.
        this->template inputPort<0>() = node_.get();
        this->template outputPort<0>() = &std::get<0>(node_->output_ports());
    }
    // Destroys the graph node first, while the members and bases its callback uses are still
    // intact.
    ~AlgorithmNode() override { node_.reset(); }

    /// One continue message per item that produced output.
    tbb::flow::sender<tbb::flow::continue_msg>& getCompletionPort() { return std::get<1>(node_->output_ports()); }

    ParameterSet getParameters() override {
        ParameterSet set = Handler::getParameters();
        if constexpr (skippable) {
            set.addParameter("skip_computation", "Skip computation in this node and just copy input to output",
                             boost::any(false), false, nullptr);
        }
        return set;
    }

    void setParameters(const std::shared_ptr<const ParameterSet>& parameters) override {
        Handler::setParameters(parameters);
        // Reads the value under the name that getParameters() adds, so the set passed in has to
        // contain that entry.
        if constexpr (skippable) skip_ = parameters->template getParameterValue<bool>("skip_computation");
    }

    void processItem(const InItem& item, typename MultiNode::output_ports_type& ports) {
        const std::int64_t start = currentTicks();
        const logging::Logger& logger = getTopLevelWorkflow().logger();
        const auto& input = item.getData();
        // The payload objects exist before the algorithm runs; it fills them through references
        // and does not create them.
        OutPayloads outputs = makeOutputs(std::make_index_sequence<std::tuple_size_v<OutPayloads>>());
        OutItem output;
        output.setData(outputs);
        output.inheritTags(item);
        // body refers into the handle, so the handle has to stay alive until the work on this item
        // is finished.
        auto handle = this->getBody();
        Algo& body = *handle->body;
        ScopeTracer trace(logger, logging::Level::TRACE, [&] {
            std::ostringstream os;
            os << "Node '" << getName() << "', Input Item " << item.getId().toString()
               << ", Item addr=" << static_cast<const void*>(&item) << ", Output Item " << output.getId().toString()
               << ", Algorithm addr=" << static_cast<const void*>(&body);
            return os.str();
        });
        auto callback = createCallback(item);
        // The callback is made from this item and therefore set again on each call. The body
        // receives a plain pointer, while ownership stays in this function.
        internal::setCallbackOf(body, callback.get());
        try {
            // Lives for the try block only, so it has ended by the time one of the handlers below
            // runs.
            RunningBody running(getTopLevelWorkflow());
            if (skipRequested()) {
                test_input_output_adapter<Algo>::_skipInternal(&body, input, outputs);
                // The helper receives the payload tuple itself and can change it, so the item is
                // given the tuple again.
                output.setData(outputs);
            } else {
                callBody(body, input, outputs);
            }
        } catch (const ProcessingEvent& event) {
            // Dropping returns before both sends, so neither an output nor a completion message
            // leaves the node and the item is not reported as done. Otherwise control falls
            // through, and the output goes out with whatever the algorithm had written so far.
            if (internal::applyEventPolicy(*this, event) == internal::EventAction::Drop) return;
        } catch (const std::bad_alloc&) {
            // Replaces the bare allocation error with one naming the node. Exceptions of other
            // types pass through unchanged.
            internal::throwOutOfMemory(*this);
        }
        reportItemDone(item);
        // Ticks count ten million to the second, so 25,000,000 of them give 2.5 s. The start was
        // taken on entry, so time spent obtaining a body is included.
        addProcessingTime(std::chrono::duration<double>(static_cast<double>(currentTicks() - start) / 1e7));
        std::get<0>(ports).try_put(output);
        std::get<1>(ports).try_put(tbb::flow::continue_msg());
    }

    /// Whether the body may work on the input payloads: this node is the only
    /// consumer of the output port that feeds it.
    bool inPlaceAllowed() {
        const auto& record = this->template inputPortRecord<0>();
        // With a second consumer, changing the payload would alter what the other node reads. An
        // unconnected port or an absent counter gives false, which leads to the call with constant
        // inputs.
        return record.connected && record.upstreamEdgeCount != nullptr && *record.upstreamEdgeCount == 1;
    }

private:
    bool skipRequested() const {
        if constexpr (skippable) {
            return skip_;
        } else {
            return false;
        }
    }

    template <class InPayloads>
    void callBody(Algo& algo, const InPayloads& input, OutPayloads& outputs) {
        constexpr auto inSize = std::tuple_size_v<InPayloads>;
        constexpr auto outSize = std::tuple_size_v<OutPayloads>;
        // Decided at compile time, so an algorithm without processInPlace still compiles; whether
        // the inputs may be changed is checked anew for each item.
        if constexpr (detail::has_process_in_place<Algo, InPack, OutPack>::value) {
            if (inPlaceAllowed()) {
                callInPlace(algo, input, outputs, std::make_index_sequence<inSize>(),
                            std::make_index_sequence<outSize>());
                return;
            }
        }
        callProcess(algo, input, outputs, std::make_index_sequence<inSize>(), std::make_index_sequence<outSize>());
    }

    template <class InPayloads, std::size_t... I, std::size_t... O>
    static void callProcess(Algo& algo, const InPayloads& input, OutPayloads& outputs, std::index_sequence<I...>,
                            std::index_sequence<O...>) {
        // The cast to const selects the read-only overload of process() and keeps the algorithm
        // from changing inputs that other nodes may share.
        algo.process(
            static_cast<const typename std::tuple_element_t<I, InPayloads>::element_type&>(*std::get<I>(input))...,
            *std::get<O>(outputs)...);
    }

    template <class InPayloads, std::size_t... I, std::size_t... O>
    static void callInPlace(Algo& algo, const InPayloads& input, OutPayloads& outputs, std::index_sequence<I...>,
                            std::index_sequence<O...>) {
        // Here the inputs are passed as modifiable, so the algorithm may overwrite them; callBody
        // comes here only after inPlaceAllowed() has agreed.
        algo.processInPlace(*std::get<I>(input)..., *std::get<O>(outputs)...);
    }

    template <std::size_t... I>
    static OutPayloads makeOutputs(std::index_sequence<I...>) {
        // Makes one new payload for each output type, which therefore needs a default constructor.
        return OutPayloads(std::make_shared<typename std::tuple_element_t<I, OutPayloads>::element_type>()...);
    }

    decltype(CacheMaker::template make<OutItem>()) cache_;
    std::unique_ptr<MultiNode> node_;
    bool skip_ = false;
};

}  // namespace vexo::nupf
