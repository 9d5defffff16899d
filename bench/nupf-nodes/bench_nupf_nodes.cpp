// Throughput of source -> algorithm -> sink chains with trivial bodies (tracing off).
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/source_node.hpp"

#include <benchmark/benchmark.h>

using namespace vexo::nupf;

namespace {

struct CountSource {
    using output_typelist = TypeList<int>;
    static void declareParameters(ParameterSet& set) { set.addParameter("count", "items", boost::any(0), false); }
    void setParameters(const IParameterSet& set) { count = set.getParameterValue<int>("count"); }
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
    void consume(const int& value, const IMetaData&) { benchmark::DoNotOptimize(value); }
};

class Top : public TopLevelWorkflow {
public:
    Top() : TopLevelWorkflow("BenchTop") {}
};

template <int N>
void BM_SourceAlgorithmSink(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    Top top;
    auto& source = top.addChild(std::make_unique<SourceNode<CountSource>>(top, "Src"));
    auto& algorithm = top.addChild(std::make_unique<AlgorithmNode<Identity, detail::NoCacheMaker, N>>(top, "Algo"));
    auto& sink = top.addChild(std::make_unique<SinkNode<Discard, N>>(top, "Sink"));
    makeEdge<0, 0>(&source, &algorithm);
    makeEdge<0, 0>(&algorithm, &sink);
    ParameterSet set = top.getParameters();
    set.setParameterValue("Src.count", boost::any(items));
    top.setParameters(set);
    for (auto _ : state) {
        top.startExecution();
        top.joinAndMaybeRethrow();
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["per_item_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * items),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(BM_SourceAlgorithmSink, 0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SourceAlgorithmSink, 1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
