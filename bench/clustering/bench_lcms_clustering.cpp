// Spectra/s and peaks/s of the LC-MS clustering body (3d workflow values) and of the
// zor-style tracing alone, on a large generated older-format set (3,000 MS1 spectra,
// 1,500 drawn compounds, with noise lines), read once into an LC-MS map without denoising.
#include "ruv_synth/ruv_synth.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

namespace {

using namespace vexo::algorithm;
using Body = ClusteringWithSplitting<LCMSMap, clustering::EmptyAttributeTag>;

const bool quiet = vexo::testing::captureLoggers({{"vexo", vexo::logging::Level::WARN}});

struct Set {
    vexo::testing::ScratchDirectory dir{"lcms-clustering-bench"};
    LCMSMap map;
    std::uint64_t peaks = 0;
};

const Set& set() {
    static const std::unique_ptr<Set> s = [] {
        auto r = std::make_unique<Set>();
        ruvsynth::Scenario sc;
        sc.ms1Spectra = 3000;
        sc.drawnCompounds = 1500;
        sc.seed = 11;
        const std::filesystem::path d = (r->dir.path() / "large.d").string();
        std::filesystem::create_directories(d);
        ruvsynth::generate(sc, d);
        r->map = vexo::clusterdump::readLcmsMap(d.string());
        for (const auto& p : r->map.getColumn<tags::Peaklist>()) r->peaks += p.size();
        return r;
    }();
    return *s;
}

void report(benchmark::State& state, std::size_t rows) {
    const Set& data = set();
    const double n = static_cast<double>(state.iterations());
    state.counters["spectra/s"] =
        benchmark::Counter(static_cast<double>(data.map.size()) * n, benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(static_cast<double>(data.peaks) * n, benchmark::Counter::kIsRate);
    state.counters["spectra"] = static_cast<double>(data.map.size());
    state.counters["peaks"] = static_cast<double>(data.peaks);
    state.counters["rows"] = static_cast<double>(rows);
}

void clusteringWithSplitting(benchmark::State& state) {
    const Set& data = set();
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
        body.process(data.map, out);
        rows = out.size();
        benchmark::DoNotOptimize(out);
    }
    report(state, rows);
}

void tracingAlone(benchmark::State& state) {
    const Set& data = set();
    using Tracing = clustering::ZorStyleClustering<clustering::EmptyAttributeType>;
    std::size_t clusters = 0;
    for (auto _ : state) {
        std::size_t row = 0;
        clusters = 0;
        Tracing tracing;
        tracing.run([](double) { return 0.009; }, 2, 1,
                    [&]() -> std::unique_ptr<Tracing::Spectrum> {
                        if (row == data.map.size()) return nullptr;
                        const auto& peaks = data.map.value<tags::Peaklist>(row++);
                        auto s = std::make_unique<Tracing::Spectrum>();
                        s->mz = peaks.getColumn<tags::MZ>();
                        s->intensity = peaks.getColumn<tags::Intensity>();
                        s->attribute.resize(peaks.size());
                        return s;
                    },
                    [&](Tracing::Batch&& b) { clusters += b.size(); });
    }
    report(state, clusters);
}

}  // namespace

BENCHMARK(clusteringWithSplitting)->Unit(benchmark::kMillisecond);
BENCHMARK(tracingAlone)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
