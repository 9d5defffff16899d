// Peaks/s of each step of the traced 3D clustering (bucketing, search, merge, assignment)
// with one thread and with all threads, the peak heap of a whole run and its bytes per
// input peak, on the default generated set (200 compounds, 2 minutes, no noise) and on the
// first frames of the large set (20,000 compounds, 60 minutes) that fit the memory budget.
// The sets are generated and read once; the large one only when its benchmarks are selected.
// Compare with bench_ims_clustering (frame-by-frame clustering of the same sets).
#include "generated_sets.hpp"
#include "heap_counter.hpp"

#include "vexo/algorithm/lcms-clustering/clustering3d.hpp"
#include "vexo/algorithm/lcms-clustering/detail/clustering3d.hpp"
#include "vexo/testing/log_capture.hpp"

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <chrono>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::timsclustering;
using Clock = std::chrono::steady_clock;

const bool quiet = vexo::testing::captureLoggers({{"vexo", vexo::logging::Level::WARN}});

using clusteringbench::GeneratedSet;
using clusteringbench::generatedSet;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

/// One run step by step, each step timed; `threads` 0 means all.
void steps(benchmark::State& state, bool large, int threads) {
    const GeneratedSet& data = generatedSet(large);
    const int n = threads == 0 ? tbb::info::default_concurrency() : threads;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
    const auto logger = vexo::logging::Logger::getLogger("vexo.algorithm.clustering.tims");
    Clustering3DParam p;
    double tBucket = 0, tSearch = 0, tMerge = 0, tAssign = 0;
    std::size_t rows = 0, traced = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t before = heapcount::reset();
        const GaussTable table(p.scaleSd, p.scaleSdWide);
        auto t = Clock::now();
        auto grid = Clustering3DBuckets::make(computeExtents(data.frames), p.buckSizeRt, p.buckSizeMob, p.buckSizeMz,
                                              "bucket grid");
        fillBuckets(data.frames, nullptr, grid, {});
        tBucket += secondsSince(t);
        t = Clock::now();
        auto clusters = traceClusters(grid, table, p, {}, logger);
        tSearch += secondsSince(t);
        t = Clock::now();
        const auto aggregates = mergeTracedClusters(clusters, grid, table, p, {}, logger);
        tMerge += secondsSince(t);
        t = Clock::now();
        TimsClusterTable out;
        assignPeaks(clusters, grid, table, aggregates, out, 20, p, {}, logger);
        tAssign += secondsSince(t);
        rows = out.size();
        traced = clusters.size();
        peak = std::max(peak, heapcount::peak.load() - before);
        benchmark::DoNotOptimize(out);
    }
    const double peaks = static_cast<double>(data.peaks) * static_cast<double>(state.iterations());
    state.counters["bucketing peaks/s"] = peaks / tBucket;
    state.counters["search peaks/s"] = peaks / tSearch;
    state.counters["merge peaks/s"] = peaks / tMerge;
    state.counters["assignment peaks/s"] = peaks / tAssign;
    state.counters["threads"] = n;
    state.counters["frames"] = static_cast<double>(data.frames.size());
    state.counters["peaks"] = static_cast<double>(data.peaks);
    state.counters["traced"] = static_cast<double>(traced);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["peakMB"] = static_cast<double>(peak) / 1e6;
    state.counters["bytes/peak"] = static_cast<double>(peak) / static_cast<double>(data.peaks);
}

}  // namespace

BENCHMARK_CAPTURE(steps, default_1thread, false, 1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(steps, default_allThreads, false, 0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(steps, large_1thread, true, 1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(steps, large_allThreads, true, 0)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
