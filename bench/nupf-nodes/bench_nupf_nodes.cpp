// Throughput of source -> algorithm -> sink chains with trivial bodies (tracing off).
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/chunk_producer_algorithm_node.hpp"
#include "vexo/nupf/nodes/limiter_nodes.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/source_node.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"

#include <benchmark/benchmark.h>

using namespace vexo::nupf;

namespace {

// Measures what the node framework costs per item, using bodies that do next to nothing. Three
// graphs are built: a plain chain from source to sink, a chunk producer held back by a limiter,
// and a split whose branches are joined again by number. Each benchmark adds its nodes, connects
// them, sets the item count through the parameters of the top workflow, and then times starting
// the graph and waiting for it to finish. The structs are the bodies that the node templates call,
// with type lists naming what goes in and out.
struct CountSource {
    using output_typelist = TypeList<int>;
    static void declareParameters(ParameterSet& set) { set.addParameter("count", "items", boost::any(0), false); }
    void setParameters(const IParameterSet& set) { count = set.getParameterValue<int>("count"); }
    // The end is reported by an extra call that leaves value untouched: a count of 3 gives 0, 1, 2
    // and then false.
    bool produce(int& value, IMetaData&) {
        if (next >= count) return false;
        value = next++;
        return true;
    }
    int count = 0;
    int next = 0;
};

struct Identity {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<int>;
    void process(const int& in, int& out) { out = in; }
};

struct Discard {
    using input_typelist = TypeList<int>;
    // DoNotOptimize keeps the compiler from dropping the value as unused.
    void consume(const int& value, const IMetaData&) { benchmark::DoNotOptimize(value); }
};

class Top : public TopLevelWorkflow {
public:
    Top() : TopLevelWorkflow("BenchTop") {}
};

// N goes to both the algorithm node and the sink node, so the two registered variants differ in
// that number alone.
template <int N>
void BM_SourceAlgorithmSink(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    Top top;
    auto& source = top.addChild(std::make_unique<SourceNode<CountSource>>(top, "Src"));
    auto& algorithm = top.addChild(std::make_unique<AlgorithmNode<Identity, detail::NoCacheMaker, N>>(top, "Algo"));
    auto& sink = top.addChild(std::make_unique<SinkNode<Discard, N>>(top, "Sink"));
    makeEdge<0, 0>(&source, &algorithm);
    makeEdge<0, 0>(&algorithm, &sink);
    // This is a local copy, so the change takes effect through setParameters below. The name is
    // the child's name, a dot and the body's parameter, hence the nodes must be added first.
    // Without it the count would stay at its default of 0.
    ParameterSet set = top.getParameters();
    set.setParameterValue("Src.count", boost::any(items));
    top.setParameters(set);
    for (auto _ : state) {
        top.startExecution();
        top.joinAndMaybeRethrow();
    }
    state.SetItemsProcessed(state.iterations() * items);
    // A rate turned upside down gives seconds per item: 10000 items in 20 ms show as 2
    // microseconds.
    state.counters["per_item_s"] = benchmark::Counter(static_cast<double>(state.iterations() * items),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time is used because the graph can run on TBB worker threads, whose work the main thread's
// CPU time leaves out.
BENCHMARK_TEMPLATE(BM_SourceAlgorithmSink, 0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SourceAlgorithmSink, 1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Chunks {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<int>;
    // The call that writes the last chunk also sets exhausted, with no extra call as in
    // CountSource: a total of 3 gives 0, 1, 2 and is exhausted on return from the third call. A
    // chunk is written before the total is compared, so even a total of 0 yields chunk 0.
    void process(const int& total, int& chunk) {
        chunk = produced++;
        exhausted = produced >= total;
    }
    bool isExhausted() const { return exhausted; }
    // Both fields go back together. With produced left at the old total, the next run would write
    // one chunk and be exhausted at once.
    void reset() {
        produced = 0;
        exhausted = false;
    }
    int produced = 0;
    bool exhausted = false;
};

/// Emits one trigger item holding the chunk count.
struct Trigger {
    using output_typelist = TypeList<int>;
    static void declareParameters(ParameterSet& set) {
        set.addParameter("chunks", "chunk count", boost::any(0), false);
    }
    void setParameters(const IParameterSet& set) { chunks = set.getParameterValue<int>("chunks"); }
    // The item carries the number of chunks as its value; the producer body receives it as total.
    bool produce(int& value, IMetaData&) {
        if (done) return false;
        value = chunks;
        done = true;
        return true;
    }
    int chunks = 0;
    bool done = false;
};

/// Chunks through a limit of 50, released by a MultiLimiter<3> over three trivial sinks.
void BM_ChunksThroughMultiLimiter(benchmark::State& state) {
    const int chunks = static_cast<int>(state.range(0));
    Top top;
    auto& trigger = top.addChild(std::make_unique<SourceNode<Trigger>>(top, "Trigger"));
    auto& producer = top.addChild(std::make_unique<ChunkProducerAlgorithmNode<Chunks>>(top, 50, "MsmsSource"));
    auto& limiter = top.addChild(std::make_unique<MultiLimiter<3>>(top));
    makeEdge<0, 0>(&trigger, &producer);
    // Plain pointers, since the top workflow owns the sinks; they are kept for connecting the
    // limiter below.
    SinkNode<Discard, 1>* sinks[3];
    for (int i = 0; i < 3; ++i) {
        sinks[i] = &top.addChild(std::make_unique<SinkNode<Discard, 1>>(top, "Sink" + std::to_string(i)));
        makeEdge<0, 0>(&producer, sinks[i]);
    }
    // The index is a template argument and must be a compile-time constant, so these calls cannot
    // move into the loop above.
    limiter.connectSink<0>(*sinks[0]);
    limiter.connectSink<1>(*sinks[1]);
    limiter.connectSink<2>(*sinks[2]);
    // Closes the loop back to the producer. With 5000 chunks against a limit of 50, the run
    // depends on this edge to release further chunks.
    tbb::flow::make_edge(limiter.output<0>(), producer.getLimiterInput());
    ParameterSet set = top.getParameters();
    set.setParameterValue("Trigger.chunks", boost::any(chunks));
    top.setParameters(set);
    for (auto _ : state) {
        top.startExecution();
        top.joinAndMaybeRethrow();
    }
    // Counts chunks, not deliveries: 5000 chunks mean 15000 items taken by the three sinks.
    state.SetItemsProcessed(state.iterations() * chunks);
}
BENCHMARK(BM_ChunksThroughMultiLimiter)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Half {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<double>;
    // Dividing by 2.0 keeps the fraction, so 7 becomes 3.5.
    void process(const int& in, double& out) { out = in / 2.0; }
};

struct DiscardPair {
    using input_typelist = TypeList<int, double>;
    void consume(const int&, const double&, const IMetaData&) {}
};

/// Numbered items split into two branches and joined again by number.
void BM_KeyMatchingJoin(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    Top top;
    auto& source = top.addChild(std::make_unique<SourceNode<CountSource>>(top, "Src"));
    auto& numbering = top.addChild(std::make_unique<NumberingNode<TypeList<int>>>(top));
    auto& half = top.addChild(std::make_unique<AlgorithmNode<Half, detail::NoCacheMaker, 0>>(top, "Half"));
    // Takes the numbering node because items are paired by their number, not by arrival; the
    // branch through Half can deliver later than the direct one. The order of the type lists sets
    // the ports and has to match the int, double input of DiscardPair.
    auto& join = top.addChild(std::make_unique<JoinNode<keyMatching, TypeList<int>, TypeList<double>>>(top, numbering));
    auto& sink = top.addChild(std::make_unique<SinkNode<DiscardPair, 0>>(top, "Sink"));
    makeEdge<0, 0>(&source, &numbering);
    makeEdge<0, 0>(&numbering, &half);
    // The same numbered output feeds both branches: the int goes straight to port 0 of the join,
    // and its half arrives at port 1.
    makeEdge<0, 0>(&numbering, &join);
    makeEdge<0, 1>(&half, &join);
    makeEdge<0, 0>(&join, &sink);
    ParameterSet set = top.getParameters();
    set.setParameterValue("Src.count", boost::any(items));
    top.setParameters(set);
    for (auto _ : state) {
        top.startExecution();
        top.joinAndMaybeRethrow();
    }
    state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_KeyMatchingJoin)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
