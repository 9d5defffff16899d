// Throughput of the de-isotoping input conversion (3d strings, 4d strings, 4d
// structured blocks), of the cluster query at a position, and of building the
// averagine pattern source.

#include "vexo/algorithm/cluster-deisotoping/averagine_pattern_source.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;
using namespace vexo::algorithm::deisotoping_testkit;

constexpr int kClusters = 100'000;

const vexo::logging::Logger& logger() {
    static const auto l = vexo::logging::Logger::getLogger("vexo.algorithm.LcmsClusterDeisotoping");
    return l;
}

/// Clusters spread over 60 min and 300-1800 m/z, each eluting over 12 spectra.
const LcmsClusterTable& clusters3d() {
    static const LcmsClusterTable table = [] {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> rt(0, 3600);
        std::uniform_real_distribution<double> mz(300, 1800);
        std::vector<std::vector<Peak3>> lists;
        for (int i = 0; i < kClusters; ++i) lists.push_back(gaussianTrace(mz(random), rt(random), 1.5f, 0.5f, 12, 1000));
        return lcmsClusters(lists);
    }();
    return table;
}

/// The same elutions over frames with three mobility scans each.
const TimsClusterTable& clusters4d() {
    static const TimsClusterTable table = [] {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> rt(0, 3600);
        std::uniform_real_distribution<double> mz(300, 1800);
        std::uniform_real_distribution<float> mob(0.7f, 1.3f);
        std::vector<std::vector<Peak4>> lists;
        for (int i = 0; i < kClusters; ++i) {
            const float m = mob(random);
            lists.push_back(gaussianFrames(mz(random), rt(random), 1.5f, 0.5f, 12, 1000,
                                           {{m + 0.002f, 0.5f}, {m, 1.0f}, {m - 0.002f, 0.5f}}));
        }
        return timsClusters(lists);
    }();
    return table;
}

void conversion3d(benchmark::State& state) {
    const auto& table = clusters3d();
    for (auto _ : state) {
        InputData<Cluster3D> input(&table, nullptr, {}, false, nullptr, logger());
        benchmark::DoNotOptimize(input.size());
    }
    state.counters["clusters/s"] = benchmark::Counter(kClusters, benchmark::Counter::kIsIterationInvariantRate);
}

void conversion4d(benchmark::State& state) {
    const auto& table = clusters4d();
    ClusterPreparationParameters prep;
    prep.timsRasterClusters = state.range(0) != 0;
    for (auto _ : state) {
        InputData<Cluster4D> input(&table, nullptr, prep, false, nullptr, logger());
        benchmark::DoNotOptimize(input.size());
    }
    state.SetLabel(prep.timsRasterClusters ? "structured blocks" : "strings");
    state.counters["clusters/s"] = benchmark::Counter(kClusters, benchmark::Counter::kIsIterationInvariantRate);
}

void intersecting(benchmark::State& state) {
    static InputData<Cluster3D> input(&clusters3d(), nullptr, {}, false, nullptr, logger());
    static const bool indexed = (input.buildBoxIndex(nullptr), true);
    benchmark::DoNotOptimize(indexed);
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pick(0, input.size() - 1);
    std::size_t hits = 0;
    for (auto _ : state) {
        const PeakCluster& c = *input.clusters[pick(random)];
        const double mz = c.getMz();
        hits += input.getIntersecting(c.getApexPosition(), 0, {mz - 2.0, mz + 2.0}).size();
    }
    benchmark::DoNotOptimize(hits);
    state.counters["queries/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void averagineBuild(benchmark::State& state) {
    DeisotopingParameters params;
    params.chargeRange = {1, static_cast<std::int32_t>(state.range(0))};
    for (auto _ : state) {
        AveraginePatternSource2 source(params);
        benchmark::DoNotOptimize(source.bucketCount());
    }
    state.SetLabel("chargeMax " + std::to_string(state.range(0)));
}

BENCHMARK(conversion3d)->Unit(benchmark::kMillisecond);
BENCHMARK(conversion4d)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(intersecting);
BENCHMARK(averagineBuild)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
