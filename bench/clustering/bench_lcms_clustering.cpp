// Spectra/s and peaks/s of the LC-MS clustering body (3d workflow values), on one thread and on
// all, and of the zor-style tracing alone, on generated older-format sets with noise lines read
// once into an LC-MS map without denoising: 3,000 MS1 spectra with 1,500 drawn compounds, and
// the 60-minute set of the 3d run (3,600 spectra, 10,000 compounds).
#include "ruv_synth/ruv_synth.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <filesystem>
#include <memory>

namespace {

using namespace vexo::algorithm;
using Body = ClusteringWithSplitting<LCMSMap, clustering::EmptyAttributeTag>;

// Initialised at namespace scope, so the capture is in place before main starts a benchmark.
const bool quiet = vexo::testing::captureLoggers({{"vexo", vexo::logging::Level::WARN}});

// Keeps the scratch directory alive as long as the map read from it; both go when the program
// ends.
struct Set {
    vexo::testing::ScratchDirectory dir{"lcms-clustering-bench"};
    LCMSMap map;
    std::uint64_t peaks = 0;
};

/// Set 0: 3,000 spectra, 1,500 compounds; set 1: 3,600 spectra, 10,000 compounds.
const Set& set(int which = 0) {
    // Each slot is filled at the first request, so a filtered run generates only the sets it uses.
    // `which` indexes this array directly and must be 0 or 1.
    static std::unique_ptr<Set> sets[2];
    auto& s = sets[which];
    if (!s) {
        s = std::make_unique<Set>();
        ruvsynth::Scenario sc;
        sc.ms1Spectra = which == 0 ? 3000 : 3600;
        sc.drawnCompounds = which == 0 ? 1500 : 10000;
        sc.seed = which == 0 ? 11 : 1;
        const std::filesystem::path d = (s->dir.path() / "large.d").string();
        std::filesystem::create_directories(d);
        ruvsynth::generate(sc, d);
        s->map = vexo::clusterdump::readLcmsMap(d.string());
        for (const auto& p : s->map.getColumn<tags::Peaklist>()) s->peaks += p.size();
    }
    return *s;
}

void report(benchmark::State& state, std::size_t rows, const Set& data) {
    // Each iteration works through the whole set once, so totals are set size times iterations,
    // and kIsRate divides them by the measured time: 3,000 spectra over 10 iterations in 2 s give
    // 15,000 spectra/s.
    const double n = static_cast<double>(state.iterations());
    state.counters["spectra/s"] =
        benchmark::Counter(static_cast<double>(data.map.size()) * n, benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(static_cast<double>(data.peaks) * n, benchmark::Counter::kIsRate);
    state.counters["spectra"] = static_cast<double>(data.map.size());
    state.counters["peaks"] = static_cast<double>(data.peaks);
    state.counters["rows"] = static_cast<double>(rows);
}

/// Args: the set, the threads (0: all of the default arena).
void clusteringWithSplitting(benchmark::State& state) {
    const Set& data = set(static_cast<int>(state.range(0)));
    // An argument of 0 becomes the arena's automatic size; a positive one is taken as the thread
    // count.
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : tbb::task_arena::automatic;
    tbb::task_arena arena(threads);
    Body body;
    vexo::nupf::ParameterSet p("");
    Body::declareParameters(p);
    p.setParameterValue("mzTolerance", 0.009);
    p.setParameterValue("mzToleranceUnit", std::string("Da"));
    p.setParameterValue("minClusterSize", 2);
    p.setParameterValue("maxNumMissingSpectra", 1);
    p.setParameterValue("minMaxSplitFactor", 1.3);
    p.setParameterValue("doSplitting", false);
    body.setParameters(p);
    std::size_t rows = 0;
    for (auto _ : state) {
        LcmsClusterTable out;
        // Parallel work started inside execute stays in this arena, which is how the thread
        // argument limits the body.
        arena.execute([&] { body.process(data.map, out); });
        rows = out.size();
        benchmark::DoNotOptimize(out);
    }
    report(state, rows, data);
}

void tracingAlone(benchmark::State& state) {
    const Set& data = set(static_cast<int>(state.range(0)));
    using Tracing = clustering::ZorStyleClustering<clustering::EmptyAttributeType>;
    std::size_t clusters = 0;
    for (auto _ : state) {
        // Restarts for every iteration; otherwise the source below would report its end at once
        // from the second iteration on.
        std::size_t row = 0;
        clusters = 0;
        Tracing tracing;
        // The tolerance is 0.009 whatever the argument; 0.009, 2 and 1 repeat numbers set as
        // parameters in clusteringWithSplitting.
        tracing.run([](double) { return 0.009; }, 2, 1,
                    [&]() -> std::unique_ptr<Tracing::Spectrum> {
                        // A null pointer marks the end of the spectra.
                        if (row == data.map.size()) return nullptr;
                        const auto& peaks = data.map.value<tags::Peaklist>(row++);
                        auto s = std::make_unique<Tracing::Spectrum>();
                        // The map is const and serves all iterations, so the columns are copied,
                        // and the copying counts in the measured time.
                        s->mz = peaks.getColumn<tags::MZ>();
                        s->intensity = peaks.getColumn<tags::Intensity>();
                        // One attribute per peak, keeping the three columns equally long.
                        s->attribute.resize(peaks.size());
                        return s;
                    },
                    [&](Tracing::Batch&& b) { clusters += b.size(); });
    }
    report(state, clusters, data);
}

}  // namespace

// Four runs: both sets, each with one thread and with all. Wall time is needed because the default
// clock, the main thread's CPU time, would miss work done on worker threads and inflate the rates.
BENCHMARK(clusteringWithSplitting)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"set", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Without UseRealTime the rates here rest on the main thread's CPU time, unlike those above.
BENCHMARK(tracingAlone)->Arg(0)->Arg(1)->ArgName("set")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
