// Peaks/s and peak heap memory of the ion-mobility clustering body (node defaults; the
// program's 4d values; those with DBSCAN and splitting) on the default generated set
// (200 compounds, 2 minutes, no noise) and on the first frames of the large set (20,000
// compounds, 60 minutes) that fit the memory budget, and MB/s of the structured cluster
// records. The sets are generated and read once; the large one only when its benchmarks
// are selected. Compare with bench_read_tims_data and bench_tims_data_access (reading).
#include "timsgen/generator.hpp"
#include "vexo/algorithm/lcms-clustering/structured_cluster_writer.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <memory>
#include <new>
#include <vector>

// Heap use of the whole program: current and the high-water mark since the last reset.
namespace {
std::atomic<std::int64_t> heapNow{0};
std::atomic<std::int64_t> heapPeak{0};

void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const auto now = heapNow.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void release(void* p) noexcept {
    if (p == nullptr) return;
    heapNow.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using namespace vexo::algorithm;
using Body = timsclustering::TimsClustering<TimsFrameTable>;

// The program's log records would flood the figures: only warnings and errors, and those
// are dropped.
const bool quiet = vexo::testing::captureLoggers({{"vexo", vexo::logging::Level::WARN}});

/// Frames of the large set that are clustered: as many as fit about 400 MB of frame table and clusters.
constexpr double kLargeSeconds = 300.0;

struct Set {
    vexo::testing::ScratchDirectory dir{"ims-clustering-bench"};
    TimsFrameTable frames;
    std::uint64_t peaks = 0;
};

const Set& set(bool large) {
    static std::map<bool, std::unique_ptr<Set>> sets;
    auto& slot = sets[large];
    if (!slot) {
        slot = std::make_unique<Set>();
        timsgen::Options o;
        o.outBase = slot->dir.file(large ? "large" : "default");
        o.noisePerScan = 0.0;
        o.keepPairs = false;
        if (large) {
            o.compounds = 20000;
            o.minutes = 60.0;
        }
        const auto d = timsgen::generate(o);
        slot->frames = vexo::clusterdump::readMs1Frames(d.directory);
        if (large) {
            std::size_t keep = 0;
            const auto& rt = slot->frames.getColumn<tags::RT>();
            while (keep < rt.size() && rt[keep] - rt[0] < kLargeSeconds) ++keep;
            slot->frames.resize(keep);
        }
        for (const auto& frame : slot->frames.getColumn<tags::Frame>()) {
            for (const auto& scan : frame.getColumn<tags::Peaklist>()) slot->peaks += scan.size();
        }
    }
    return *slot;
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

void clustering(benchmark::State& state, bool large, Settings s) {
    const Set& data = set(large);
    Body body;
    body.setParameters(parameters(s));
    std::size_t clusters = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t before = heapNow.load();
        heapPeak.store(before);
        TimsClusterTable out;
        body.process(data.frames, out);
        clusters = out.size();
        peak = std::max(peak, heapPeak.load() - before);
        benchmark::DoNotOptimize(out);
    }
    state.counters["peaks/s"] =
        benchmark::Counter(static_cast<double>(data.peaks) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(data.frames.size());
    state.counters["peaks"] = static_cast<double>(data.peaks);
    state.counters["clusters"] = static_cast<double>(clusters);
    state.counters["peakMB"] = static_cast<double>(peak) / 1e6;
}

void structuredRecords(benchmark::State& state) {
    const Set& data = set(false);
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

BENCHMARK_CAPTURE(clustering, default_nodeDefaults, false, Settings::NodeDefaults)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clustering, default_programValues, false, Settings::ProgramValues)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clustering, default_dbscanAndSplitting, false, Settings::DbscanAndSplitting)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(clustering, large_nodeDefaults, true, Settings::NodeDefaults)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(clustering, large_programValues, true, Settings::ProgramValues)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(clustering, large_dbscanAndSplitting, true, Settings::DbscanAndSplitting)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(structuredRecords)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
