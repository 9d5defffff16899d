/*
 * A serial trigger function gives each trigger item an origin number and its own pipeline, wires
 * the pipeline's input node to the one limiter and activates it. The input node then calls
 * produceChunk repeatedly; each call runs the body at most once and yields one chunk, until the
 * body is exhausted or an event drops a chunk. The trigger function returns as soon as production
 * has started, so chunks of several triggers can interleave; their ChunkInformation tag tells them
 * apart. Parameters must be set on the node before the first trigger, because each pipeline takes
 * them from there.
 */
#pragma once
// Turns each trigger item into a throttled stream of chunk items: one pipeline
// (own body, own source node) per trigger, all feeding the node's limiter.

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/internal/event_policy.hpp"
#include "vexo/nupf/nodes/internal/parameterized_body_handler.hpp"
#include "vexo/nupf/nodes/limiter_nodes.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/scope_tracer.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace vexo::nupf {

namespace detail {

/// Body contract: `input_typelist` (trigger payloads), `output_typelist` (chunk
/// payloads), default constructor, optional static declareParameters/declareEvents,
/// member setParameters, process(const In&..., Out&...), isExhausted(), reset()
/// and an optional `callback` member.
template <class Algo>
class ChunkProducerPipeline : public Node,
                              public Outputs<typename Algo::output_typelist>,
                              public SerialParameterizedBodyHandler<Algo>,
                              public GenericNodeBase {
public:
    using TriggerItem = typelist::item_t<typename Algo::input_typelist>;
    using ChunkItem = typelist::item_t<typename Algo::output_typelist>;
    using ChunkPayloads = typelist::payload_tuple_t<typename Algo::output_typelist>;
    using TimeRecorder = std::function<void(std::chrono::duration<double>)>;

    ChunkProducerPipeline(ITopLevelWorkflow& topLevel, const std::string& tagKey, std::uint64_t originId,
                          const TriggerItem& trigger)
        : Node(topLevel, "ChunkProducerPipeline"),
          GenericNodeBase(topLevel, *this),
          originId_(originId),
          trigger_(trigger),
          tagKey_(tagKey) {
        internal::declareEventsOf<Algo>(eventList());
        // The input node stays idle until activate(). Its body captures this, so a pipeline must
        // keep its address.
        source_ = std::make_unique<tbb::flow::input_node<ChunkItem>>(topLevel.graph(), [this](tbb::flow_control& fc) {
            ChunkItem chunk;
            if (!produceChunk(chunk)) {
                // After stop() TBB discards the returned item, so the empty one never reaches the
                // limiter.
                fc.stop();
                return ChunkItem();
            }
            return chunk;
        });
        this->template outputPort<0>() = source_.get();
    }
    // source_ is declared first and would otherwise be destroyed last, after the trigger, recorder
    // and counters that its body uses.
    ~ChunkProducerPipeline() override { source_.reset(); }

    /// A fresh body, then production starts.
    void activate() override {
        // ended_ is left as it is: a pipeline whose production has ended yields nothing when
        // activated again.
        this->discardBody();
        source_->activate();
    }

    // Must be called before activation: produceChunk calls the recorder unchecked, and an empty
    // std::function throws std::bad_function_call.
    void setTimeRecorder(TimeRecorder recorder) { timeRecorder_ = std::move(recorder); }
    tbb::flow::input_node<ChunkItem>& source() { return *source_; }
    std::uint64_t originId() const { return originId_; }
    std::uint64_t chunksProduced() const { return chunkNumber_.load(); }
    /// True after the first call that produced nothing (end of data, or a dropped chunk).
    bool productionEnded() const { return ended_.load(); }

    /// True when `chunk` holds a new chunk. Once production has ended it stays ended: the input
    /// node calls again whenever a successor pulls (a limiter's decrement), and the body, reset at
    /// its end, would produce its data a second time.
    bool produceChunk(ChunkItem& chunk) {
        if (ended_.load()) return false;
        const logging::Logger& logger = getTopLevelWorkflow().logger();
        auto handle = this->getBody();
        Algo& body = *handle->body;
        // Exhaustion is tested before processing, so the end takes one extra call. A body with
        // three chunks yields numbers 0, 1 and 2 on the first three calls, the last with its
        // exhausted flag set; the fourth call resets the body and ends production.
        if (body.isExhausted()) {
            if (logger.isEnabled(logging::Level::TRACE)) {
                std::ostringstream os;
                os << "Last call for '" << getName() << "#" << static_cast<const void*>(this) << "'";
                logger.write(logging::Level::TRACE, os.str());
            }
            body.reset();
            ended_ = true;
            return false;
        }
        const std::int64_t start = currentTicks();
        ChunkPayloads payloads = makePayloads(std::make_index_sequence<std::tuple_size_v<ChunkPayloads>>());
        chunk = ChunkItem();
        // The chunk gets the payload pointers before process() runs; the body then fills the
        // objects they point to.
        chunk.setData(payloads);
        chunk.inheritTags(trigger_);
        auto callback = createCallback(chunk);
        // The callback belongs to this call, so the body may use the pointer only while this chunk
        // is processed.
        internal::setCallbackOf(body, callback.get());
        ScopeTracer trace(logger, logging::Level::TRACE, [&] {
            std::ostringstream os;
            os << "Node '" << getName() << "', Input Item " << trigger_.getId().toString() << ", Output Item "
               << chunk.getId().toString() << ", tag number '" << tagKey_ << "', Chunk no. " << chunkNumber_.load()
               << " of chunkOriginId " << originId_ << ", algo addr = " << static_cast<const void*>(&body);
            return os.str();
        });
        const auto& input = trigger_.getData();
        try {
            // The guard covers process() alone: unwinding destroys it before a catch block below
            // runs.
            RunningBody running(getTopLevelWorkflow());
            callProcess(body, input, payloads,
                        std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(input)>>>(),
                        std::make_index_sequence<std::tuple_size_v<ChunkPayloads>>());
        } catch (const ProcessingEvent& event) {
            // Drop ends production for the whole trigger, not just this chunk, and the chunk
            // number does not advance. With Proceed, control falls through and the chunk goes out
            // with whatever the body had written.
            if (internal::applyEventPolicy(*this, event) == internal::EventAction::Drop) {
                ended_ = true;
                return false;
            }
        } catch (const std::bad_alloc&) {
            internal::throwOutOfMemory(*this);
        }
        // Asked after process(), isExhausted() tells receivers whether this is the trigger's last
        // chunk. The number is read before the increment, so chunks count from 0.
        chunk.setTagAny(tagKey_, boost::any(ChunkInformation{originId_, chunkNumber_.load(), body.isExhausted()}));
        ++chunkNumber_;
        reportItemDone(chunk);
        // Ten million ticks make a second: a difference of 25,000,000 is recorded as 2.5 s.
        timeRecorder_(std::chrono::duration<double>(static_cast<double>(currentTicks() - start) / 1e7));
        return true;
    }

private:
    template <class In, std::size_t... I, std::size_t... O>
    static void callProcess(Algo& body, const In& input, ChunkPayloads& outputs, std::index_sequence<I...>,
                            std::index_sequence<O...>) {
        // Expands both index packs into one call, inputs first: two inputs and one output become
        // process(*in0, *in1, *out0). The pointers are dereferenced unchecked, so a trigger
        // payload must not be null.
        body.process(static_cast<const typename std::tuple_element_t<I, In>::element_type&>(*std::get<I>(input))...,
                     *std::get<O>(outputs)...);
    }

    template <std::size_t... I>
    static ChunkPayloads makePayloads(std::index_sequence<I...>) {
        // Each chunk gets new objects, so chunks still waiting downstream are not overwritten.
        // Payload types need a default constructor.
        return ChunkPayloads(std::make_shared<typename std::tuple_element_t<I, ChunkPayloads>::element_type>()...);
    }

    std::unique_ptr<tbb::flow::input_node<ChunkItem>> source_;
    TimeRecorder timeRecorder_;
    // Both the next chunk's number and the count so far: after chunks 0, 1 and 2 it is 3.
    std::atomic<std::uint64_t> chunkNumber_{0};
    std::atomic<bool> ended_{false};
    std::uint64_t originId_;
    TriggerItem trigger_;
    std::string tagKey_;
};

}  // namespace detail

// Chunks are made by the pipelines' bodies; the node's own body handler only tries out the
// parameters and keeps them for the pipelines.
template <class Algo>
class ChunkProducerAlgorithmNode : public Node,
                                   public Inputs<typename Algo::input_typelist>,
                                   public Outputs<typename Algo::output_typelist>,
                                   public SerialParameterizedBodyHandler<Algo>,
                                   public GenericNodeBase,
                                   public ItemNumberer,
                                   public ILimiterNode {
public:
    using Pipeline = detail::ChunkProducerPipeline<Algo>;
    using TriggerItem = typename Pipeline::TriggerItem;
    using ChunkItem = typename Pipeline::ChunkItem;

    ChunkProducerAlgorithmNode(ITopLevelWorkflow& topLevel, std::uint64_t limit, const std::string& name)
        : Node(topLevel, name), GenericNodeBase(topLevel, *this), limit_(limit) {
        internal::declareEventsOf<Algo>(eventList());
        // Serial execution lets sniffItem change pipelines_ and startedThisRun_ without a lock;
        // triggers arriving meanwhile are queued.
        trigger_ =
            std::make_unique<tbb::flow::function_node<TriggerItem, tbb::flow::continue_msg, tbb::flow::queueing>>(
                topLevel.graph(), tbb::flow::serial, [this](const TriggerItem& item) { return sniffItem(item); });
        // The limit applies to all pipelines together: with a limit of 4, two triggers share four
        // unreleased chunks.
        limiter_ =
            std::make_unique<tbb::flow::limiter_node<ChunkItem>>(topLevel.graph(), static_cast<std::size_t>(limit));
        this->template inputPort<0>() = trigger_.get();
        this->template outputPort<0>() = limiter_.get();
    }

    ~ChunkProducerAlgorithmNode() override {
        // Edges made during a run are removed before their pipelines die.
        for (auto& [id, pipeline] : pipelines_) tbb::flow::remove_edge(pipeline->source(), *limiter_);
        // Pipelines refer to this node as time recorder, progress receiver and event delegate, so
        // they must not outlive it.
        pipelines_.clear();
        limiter_.reset();
        trigger_.reset();
    }

    tbb::flow::receiver<tbb::flow::continue_msg>& getLimiterInput() override { return limiter_->decrementer(); }

    tbb::flow::continue_msg sniffItem(const TriggerItem& trigger) {
        const std::uint64_t originId = getNextFreeNumber();
        auto pipeline = std::make_unique<Pipeline>(getTopLevelWorkflow(), getTagName(), originId, trigger);
        // Makes a trial build, so a body is constructed and configured here and again for the
        // first chunk. Throws when the node has no parameters yet.
        pipeline->setParameters(this->parameterSet());
        pipeline->setTimeRecorder([this](std::chrono::duration<double> seconds) { addProcessingTime(seconds); });
        pipeline->setProgressReceiver(this);
        pipeline->setEventDelegate(this);
        // Connected before activation, so the first chunk already finds the limiter as successor.
        tbb::flow::make_edge(pipeline->source(), *limiter_);
        VEXO_LOG_TRACE(getTopLevelWorkflow().logger())
            << "sniffItem: Triggering tbb_source_node for chunkOriginId '" << originId << "'.";
        pipeline->activate();
        startedThisRun_.insert(originId);
        // Only the pointer moves; the running pipeline keeps the address its source and edge
        // depend on.
        pipelines_.emplace(originId, std::move(pipeline));
        return tbb::flow::continue_msg();
    }

    void reset() override {
        Node::reset();
        // Only the ids for the report are forgotten; earlier pipelines stay connected until the
        // destructor.
        startedThisRun_.clear();
    }

    /// Pipelines of this run that stopped at the limit with data left.
    std::vector<std::string> unfinishedItems() const override {
        std::vector<std::string> findings;
        for (std::uint64_t id : startedThisRun_) {
            const auto& pipeline = *pipelines_.at(id);
            if (pipeline.productionEnded()) continue;
            // The count can exceed the limit, because the input node holds the chunk that the
            // limiter refused. With a limit of 2, one trigger and no releases, the third chunk is
            // already produced, so the text says 3 chunks.
            findings.push_back("chunkOriginId " + std::to_string(id) + ": production stopped after " +
                               std::to_string(pipeline.chunksProduced()) + " chunks at the limit of " +
                               std::to_string(limit_) + "; the limited sinks did not consume the rest");
        }
        return findings;
    }

    const std::map<std::uint64_t, std::unique_ptr<Pipeline>>& pipelines() const { return pipelines_; }

private:
    std::uint64_t limit_;
    std::unique_ptr<tbb::flow::function_node<TriggerItem, tbb::flow::continue_msg, tbb::flow::queueing>> trigger_;
    std::unique_ptr<tbb::flow::limiter_node<ChunkItem>> limiter_;
    std::map<std::uint64_t, std::unique_ptr<Pipeline>> pipelines_;
    std::set<std::uint64_t> startedThisRun_;
};

}  // namespace vexo::nupf
