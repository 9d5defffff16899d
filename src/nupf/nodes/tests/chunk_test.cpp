/*
 * Drives the chunk producer node in a small flow graph and checks the chunks, tags, events and log
 * lines that come out. A trigger item carries the number of chunks to make, CountingChunks counts
 * up to it, and a collector or sink at the far end shows what got past the limit. Rig builds the
 * shared part; a test adds its own edges before configureAndRun, which runs the graph. Where a
 * sink's continue port is linked to the limiter input, production goes on past the limit; without
 * that link the limit is final.
 */
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/chunk_producer_algorithm_node.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include <gtest/gtest.h>

using namespace vexo::nupf;
using namespace vexo::nupf::testkit;

// The "TraceTop" loggers write into the log capture.
const bool logsCaptured = captureLogs();

namespace {

/// Emits the chunks 0 .. trigger-1; "eventAt" throws ChunkEvent on that chunk.
struct CountingChunks {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<int>;
    static void declareParameters(ParameterSet& set) {
        set.addParameter("eventAt", "chunk that raises", boost::any(-1), false);
    }
    static void declareEvents(std::set<std::string>& events) { events.insert("ChunkEvent"); }
    void setParameters(const IParameterSet& set) { eventAt = set.getParameterValue<int>("eventAt"); }
    // The end is marked by the call that makes the last chunk: with total 3 the third call yields
    // 2 and sets exhausted. The check follows the increment, so a call sets a chunk whatever the
    // total is.
    void process(const int& total, int& chunk) {
        chunk = produced++;
        if (produced >= total) exhausted = true;
        // Thrown after chunk, counter and flag are set, so the state is complete whichever policy
        // handles the event. The default -1 matches no chunk, as counting starts at 0.
        if (chunk == eventAt) throw ProcessingEvent("ChunkEvent", "chunk " + std::to_string(chunk));
    }
    bool isExhausted() const { return exhausted; }
    // Makes the instance ready for another trigger; eventAt stays, since it is a parameter and not
    // production state.
    void reset() {
        produced = 0;
        exhausted = false;
        ++resets;
    }
    int produced = 0;
    bool exhausted = false;
    int eventAt = -1;
    IAlgorithmCallback* callback = nullptr;
    // Shared by all instances and not set back between tests, so a test has to compare with a
    // value read before its run.
    static std::atomic<int> resets;
};
std::atomic<int> CountingChunks::resets{0};

using IntList = TypeList<int>;
using IntItem = typelist::item_t<IntList>;
using Producer = ChunkProducerAlgorithmNode<CountingChunks>;

// The payload is the chunk count; the tag t = 9 lets a test see that the trigger's tags reach the
// chunks.
IntItem trigger(int chunks) { return makeItem<IntItem>({{"t", 9}}, std::make_shared<int>(chunks)); }

// The raw pointers do not own: the nodes were handed over as unique_ptr and must not be used after
// top is gone. The producer's output is left open for the test to connect.
struct Rig {
    Rig(std::uint64_t limit, std::vector<IntItem> triggers, const std::string& topName = "Top") : top(topName) {
        w = &top.addChild(std::make_unique<RecordingWorkflow>(top, "W"));
        producer = &w->addChild(std::make_unique<Producer>(top, limit, "MsmsSource"));
        source = &w->addChild(std::make_unique<ItemListSource<IntList>>(top, "Triggers", std::move(triggers)));
        out = &w->addChild(std::make_unique<ItemCollector<IntList>>(top, "Out"));
        makeEdge<0, 0>(source, producer);
    }
    TestTopLevel top;
    RecordingWorkflow* w;
    Producer* producer;
    ItemListSource<IntList>* source;
    ItemCollector<IntList>* out;
};

}  // namespace

TEST(ChunkProducer, ChunkTagsLastCallAndReset) {
    LogCapture capture;
    Rig rig(50, {trigger(3)}, traceTopName);
    makeEdge<0, 0>(rig.producer, rig.out);
    const int resets = CountingChunks::resets;
    rig.top.configureAndRun();
    const auto chunks = rig.out->items();
    ASSERT_EQ(chunks.size(), 3u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& info = getTag<ChunkInformation>(chunks[i], rig.producer->getTagName());
        EXPECT_EQ(info.chunkOriginId, 0u);
        EXPECT_EQ(info.chunkNumber, i);
        EXPECT_EQ(info.isLastChunk, i == 2);
        EXPECT_EQ(getTag<std::uint64_t>(chunks[i], "t"), 9u);
        EXPECT_EQ(*std::get<0>(chunks[i].getData()), int(i));
    }
    EXPECT_NE(chunks[0].getId(), chunks[1].getId());
    EXPECT_EQ(CountingChunks::resets - resets, 1);
    EXPECT_EQ(capture.count("Last call for 'ChunkProducerPipeline#0x"), 1u);
    EXPECT_EQ(capture.count("sniffItem: Triggering tbb_source_node for chunkOriginId '0'."), 1u);
    EXPECT_EQ(capture.count("begin: Node 'ChunkProducerPipeline', Input Item "), 3u);
    EXPECT_EQ(rig.producer->numProcessedItems(), 3u);
    // Adds 1 for a report that is from the producer and has reached exactly 1.0; other nodes and
    // fractions add 0.
    std::size_t done = 0;
    for (const auto& [name, fraction] : rig.w->reports()) done += name == "MsmsSource" && fraction == 1.0;
    EXPECT_EQ(done, 3u);
    EXPECT_TRUE(rig.top.drainEvents().empty());
}

TEST(ChunkProducer, StopsAtTheLimitAndReportsTheRest) {
    Rig rig(50, {trigger(60)});
    makeEdge<0, 0>(rig.producer, rig.out);
    rig.top.configureAndRun();
    EXPECT_EQ(rig.out->items().size(), 50u);
    // One more than the collector got: chunk 51 was already made when the limiter, full at 50,
    // held it back, and no decrement edge frees a slot.
    EXPECT_EQ(rig.producer->pipelines().at(0)->chunksProduced(), 51u);
    const auto events = rig.top.drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "W.MsmsSource.UnfinishedItems");
    EXPECT_EQ(events[0].detail,
              "chunkOriginId 0: production stopped after 51 chunks at the limit of 50; the limited sinks did not "
              "consume the rest");
    EXPECT_TRUE(events[0].abortFlag);
}

namespace {
struct PassOn {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<int>;
    static void declareEvents(std::set<std::string>& events) { events.insert("Skip"); }
    // The output is written before the throw, so a missing chunk 4 at the sink is the work of the
    // policy and not of an unset value.
    void process(const int& in, int& out) {
        out = in;
        if (in == 4) throw ProcessingEvent("Skip", "");
    }
};
struct Nothing {
    using input_typelist = TypeList<int>;
    void consume(const int&, const IMetaData&) {}
};
}  // namespace

TEST(ChunkProducer, DecrementsReleaseChunksAndSuppressedItemsKeepTheirSlot) {
    Rig rig(2, {trigger(10)});
    auto& pass = rig.w->addChild(std::make_unique<AlgorithmNode<PassOn, detail::NoCacheMaker, 1>>(rig.top, "Pass"));
    auto& sink = rig.w->addChild(std::make_unique<SinkNode<Nothing, 1>>(rig.top, "Sink"));
    pass.setEventPolicy("Skip", EventPolicy::SuppressOutput);
    makeEdge<0, 0>(rig.producer, &pass);
    makeEdge<0, 0>(&pass, &sink);
    // Each item the sink finishes gives one slot back, so a limit of 2 can pass 10 chunks. Chunk 4
    // is suppressed in Pass and never reaches the sink, so its slot stays taken; the other slot
    // carries chunks 5 to 9. A second suppressed chunk would stop production.
    tbb::flow::make_edge(sink.getContinuePort(), rig.producer->getLimiterInput());
    rig.top.configureAndRun();
    EXPECT_EQ(rig.producer->pipelines().at(0)->chunksProduced(), 10u);
    EXPECT_EQ(sink.numProcessedItems(), 9u);
    const auto events = rig.top.drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "W.Pass.Skip");
}

TEST(ChunkProducer, OneOriginIdPerTriggerAndEventsUnderTheNodesPolicy) {
    Rig rig(50, {trigger(2), trigger(3)});
    makeEdge<0, 0>(rig.producer, rig.out);
    rig.producer->setEventPolicy("ChunkEvent", EventPolicy::SuppressOutput);
    rig.top.configureAndRun([](ParameterSet& set) { set.setParameterValue("W.MsmsSource.eventAt", boost::any(1)); });
    // Grouped by origin id, because the chunks of the two pipelines may reach the collector
    // interleaved.
    std::map<std::uint64_t, std::vector<std::uint64_t>> numbers;
    for (const auto& chunk : rig.out->items()) {
        const auto& info = getTag<ChunkInformation>(chunk, rig.producer->getTagName());
        numbers[info.chunkOriginId].push_back(info.chunkNumber);
    }
    // Chunk 1 raised the event in both pipelines: production stopped after chunk 0.
    EXPECT_EQ(numbers, (std::map<std::uint64_t, std::vector<std::uint64_t>>{{0, {0}}, {1, {0}}}));
    const auto events = rig.top.drainEvents();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        EXPECT_EQ(event.name, "W.MsmsSource.ChunkEvent");
        EXPECT_FALSE(event.abortFlag);
    }
    // A suppressed event is reported without the abort flag and leaves the run going, unlike the
    // UnfinishedItems event at the limit.
    EXPECT_EQ(rig.top.cancelCalls.load(), 0);
}

TEST(ChunkProducer, ManyPipelinesCreatedDuringTheRun) {
    std::vector<IntItem> triggers;
    for (int i = 0; i < 16; ++i) triggers.push_back(trigger(30));
    Rig rig(8, triggers);
    auto& sink = rig.w->addChild(std::make_unique<SinkNode<Nothing, 0>>(rig.top, "Sink"));
    auto& collect = rig.w->addChild(std::make_unique<ItemCollector<IntList>>(rig.top, "Collect"));
    makeEdge<0, 0>(rig.producer, &sink);
    makeEdge<0, 0>(rig.producer, &collect);
    // The sink alone gives slots back; the collector just records. All 16 * 30 = 480 chunks have
    // to pass through 8 slots, so a slot lost anywhere would show as a short list or an
    // UnfinishedItems event.
    tbb::flow::make_edge(sink.getContinuePort(), rig.producer->getLimiterInput());
    rig.top.configureAndRun();
    std::map<std::uint64_t, std::vector<std::uint64_t>> numbers;
    for (const auto& chunk : collect.items()) {
        const auto& info = getTag<ChunkInformation>(chunk, rig.producer->getTagName());
        numbers[info.chunkOriginId].push_back(info.chunkNumber);
    }
    ASSERT_EQ(numbers.size(), 16u);
    for (const auto& [id, list] : numbers) {
        ASSERT_EQ(list.size(), 30u) << id;
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], i);  // each pipeline in order
    }
    EXPECT_TRUE(rig.top.drainEvents().empty());
    // A pull after the end (a limiter's decrement asks its predecessors again) produces nothing.
    for (const auto& [id, pipeline] : rig.producer->pipelines()) {
        ASSERT_TRUE(pipeline->productionEnded()) << id;
        // Dereferencing yields a reference, so decay_t strips it before the nested type can be
        // named.
        std::decay_t<decltype(*pipeline)>::ChunkItem chunk;
        EXPECT_FALSE(pipeline->produceChunk(chunk)) << id;
    }
}
