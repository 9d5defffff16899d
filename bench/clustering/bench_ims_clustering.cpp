// Peaks/s, CPU time and peak heap memory of the ion-mobility clustering body (node defaults;
// the program's 4d values; those with DBSCAN and splitting) on the default generated set
// (200 compounds, 2 minutes, no noise), on the first frames of the large set (20,000
// compounds, 60 minutes) and of the profile-like set (2,000 compounds, 10 minutes, peaks
// sampled like a real detector's) that fit the memory budget, with the threads of the
// default arena and with one; and MB/s of the structured cluster records. The sets are
// generated and read once; the larger ones only when their benchmarks are selected. Compare
// with bench_read_tims_data and bench_tims_data_access (reading).
#include "generated_sets.hpp"
#include "heap_counter.hpp"

#include "vexo/algorithm/lcms-clustering/structured_cluster_writer.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/datastructures/hash.hpp"
#include "vexo/testing/log_capture.hpp"

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace vexo::algorithm;
using Body = timsclustering::TimsClustering<TimsFrameTable>;

// The program's log records would flood the figures: only warnings and errors, and those
// are dropped.
const bool quiet = vexo::testing::captureLoggers({{"vexo", vexo::logging::Level::WARN}});

using clusteringbench::GeneratedSet;
using clusteringbench::generatedSet;
using clusteringbench::SetKind;

/// CPU seconds of the whole process (all threads).
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

enum class Settings { NodeDefaults, ProgramValues, DbscanAndSplitting };

vexo::nupf::ParameterSet parameters(Settings s) {
    vexo::nupf::ParameterSet set("");
    Body::declareParameters(set);
    std::vector<std::pair<std::string, boost::any>> values;
    for (const auto& [key, p] : set.parameters()) {
        if (p.isRequired()) values.emplace_back(key, p.getValue());
    }
    if (s != Settings::NodeDefaults) {
        values.insert(values.end(), {{"minClusterSize", 50},
                                     {"minClusterLength", 2},
                                     {"clusteringHeuristic", 10},
                                     {"mzTolerance", 0.4},
                                     {"mobilityDistance", 0.05},
                                     {"mzDistance", 0.03},
                                     {"rtDistanceInFrames", 5.0},
                                     {"minMaxSplitFactor", 1.3},
                                     {"minMaxSplitDelta", 3.0},
                                     {"minMaxSplitDeltaFactor", 2.0}});
    }
    if (s == Settings::DbscanAndSplitting) {
        values.insert(values.end(), {{"dbscanSegmentation", true}, {"doSplitting", true}});
    }
    for (const auto& [key, value] : values) set.setParameterValue(key, value);
    return set;
}

/// The two digests as the label prints them: exact, so that two builds can be compared by eye.
std::string hexDigests(std::uint64_t output, std::uint64_t ids) {
    char text[64];
    std::snprintf(text, sizeof text, "digest %012llx ids %012llx", static_cast<unsigned long long>(output),
                  static_cast<unsigned long long>(ids));
    return text;
}

/// A digest of everything the body hands on: each row with its peaks, and with ids counted
/// from the smallest id of the table when `withIds` is set. Rows are summed, so that it does not
/// depend on their order (clusters closing at one frame come in no particular order; neither
/// then do the ids of the pieces DBSCAN and splitting cut them into). Two builds that cluster
/// alike print the same digest.
std::uint64_t digest(const TimsClusterTable& out, bool withIds) {
    std::uint64_t firstId = ~std::uint64_t{0};
    for (const std::int64_t id : out.getColumn<tags::ID>()) firstId = std::min(firstId, static_cast<std::uint64_t>(id));
    const auto relative = [&](std::int64_t id) {
        const auto u = static_cast<std::uint64_t>(id);
        return u == ~std::uint64_t{0} ? u : u - firstId;  // "no parent" (all bits set) stays as it is
    };
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t seed = 0;
        if (withIds) {
            hashCombine(seed, relative(out.value<tags::ID>(i)));
            hashCombine(seed, relative(out.value<tags::QualityFactor>(i)));
        }
        hashCombine(seed, hashValue(out.value<tags::MZ>(i)));
        hashCombine(seed, hashValue(out.value<tags::RT>(i)));
        hashCombine(seed, hashValue(out.value<tags::Mobility>(i)));
        hashCombine(seed, hashValue(out.value<tags::Intensity>(i)));
        const auto& p = out.value<tags::Peaklist>(i);
        for (std::size_t k = 0; k < p.size(); ++k) {
            hashCombine(seed, hashValue(p.value<tags::MZ>(k)));
            hashCombine(seed, hashValue(p.value<tags::Mobility>(k)));
            hashCombine(seed, hashValue(p.value<tags::RT>(k)));
            hashCombine(seed, hashValue(p.value<tags::Intensity>(k)));
        }
        sum += seed;
    }
    return sum >> 16;
}

/// `threads` 0: the default arena's threads; 1: an arena of one thread.
void clustering(benchmark::State& state, SetKind kind, Settings s, int threads) {
    const GeneratedSet& data = generatedSet(kind);
    Body body;
    body.setParameters(parameters(s));
    std::size_t clusters = 0;
    std::int64_t peak = 0;
    std::uint64_t outputDigest = 0, idDigest = 0;
    double cpu = 0;
    tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
    for (auto _ : state) {
        const std::int64_t before = heapcount::reset();
        TimsClusterTable out;
        const double cpuBefore = processCpuSeconds();
        arena.execute([&] { body.process(data.frames, out); });
        cpu += processCpuSeconds() - cpuBefore;
        clusters = out.size();
        state.PauseTiming();
        outputDigest = digest(out, false);
        idDigest = digest(out, true);
        state.ResumeTiming();
        peak = std::max(peak, heapcount::peak.load() - before);
        benchmark::DoNotOptimize(out);
    }
    const double peaks = static_cast<double>(data.peaks) * static_cast<double>(state.iterations());
    state.counters["peaks/s"] = benchmark::Counter(peaks, benchmark::Counter::kIsRate);
    state.counters["cpu_ns/peak"] = 1e9 * cpu / std::max(peaks, 1.0);
    state.counters["threads"] = static_cast<double>(arena.max_concurrency());
    state.counters["frames"] = static_cast<double>(data.frames.size());
    state.counters["peaks"] = static_cast<double>(data.peaks);
    state.counters["clusters"] = static_cast<double>(clusters);
    state.counters["peakMB"] = static_cast<double>(peak) / 1e6;
    state.counters["heapB/peak"] =
        static_cast<double>(peak) / static_cast<double>(std::max<std::uint64_t>(data.peaks, 1));
    state.SetLabel(hexDigests(outputDigest, idDigest));
}

void structuredRecords(benchmark::State& state) {
    const GeneratedSet& data = generatedSet(SetKind::Default);
    Body body;
    body.setParameters(parameters(Settings::NodeDefaults));
    TimsClusterTable out;
    body.process(data.frames, out);
    // Each cluster's peaks ordered as the de-isotoping hands them over: RT up, mobility down.
    std::vector<Peaks4d> tables;
    std::size_t reserve = 0;
    for (const auto& p : out.getColumn<tags::Peaklist>()) {
        std::vector<std::size_t> order(p.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const float ra = p.value<tags::RT>(a), rb = p.value<tags::RT>(b);
            if (ra != rb) return ra < rb;
            return p.value<tags::Mobility>(a) > p.value<tags::Mobility>(b);
        });
        Peaks4d sorted;
        for (std::size_t i : order) {
            sorted.push_back(p.value<tags::MZ>(i), p.value<tags::Mobility>(i), p.value<tags::RT>(i),
                             p.value<tags::Intensity>(i));
        }
        reserve += lcms_cluster_deisotoping::StructuredClusterWriter<Peaks4d>(sorted, 0.001f, 0.00001f).size();
        tables.push_back(std::move(sorted));
    }
    std::vector<unsigned char> pool(reserve);
    std::size_t written = 0;
    for (auto _ : state) {
        std::size_t at = 0;
        for (const auto& t : tables) {
            at +=
                lcms_cluster_deisotoping::StructuredClusterWriter<Peaks4d>(t, 0.001f, 0.00001f).write(pool.data() + at);
        }
        written = at;
        benchmark::DoNotOptimize(pool.data());
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(written) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["records"] = static_cast<double>(tables.size());
    state.counters["bytes"] = static_cast<double>(written);
}

}  // namespace

BENCHMARK_CAPTURE(clustering, default_nodeDefaults, SetKind::Default, Settings::NodeDefaults, 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clustering, default_programValues, SetKind::Default, Settings::ProgramValues, 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clustering, default_programValues_oneThread, SetKind::Default, Settings::ProgramValues, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clustering, default_dbscanAndSplitting, SetKind::Default, Settings::DbscanAndSplitting, 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clustering, large_nodeDefaults, SetKind::Large, Settings::NodeDefaults, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(clustering, large_programValues, SetKind::Large, Settings::ProgramValues, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(clustering, large_programValues_oneThread, SetKind::Large, Settings::ProgramValues, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(clustering, large_dbscanAndSplitting, SetKind::Large, Settings::DbscanAndSplitting, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(clustering, profile_programValues, SetKind::Profile, Settings::ProgramValues, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(clustering, profile_programValues_oneThread, SetKind::Profile, Settings::ProgramValues, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(structuredRecords)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
