// Replaying a centroided peak list into an older-format data set, as `ruv-synth --peaks`
// does: reading the list and writing the three files. The figure asked for is the time
// for 10 million peaks (10,000 spectra of 1,000 peaks).
#include <ruv_synth/ruv_synth.hpp>

#include <vexo/testing/scratch_directory.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const vexo::testing::ScratchDirectory& directory() {
    static const vexo::testing::ScratchDirectory d("bench-peak-replay");
    return d;
}

/// A peak list of `spectra` x `peaks` lines, written once per size.
std::string peakList(int spectra, int peaks) {
    const std::string file =
        directory().file("peaks-" + std::to_string(spectra) + "x" + std::to_string(peaks) + ".tsv");
    std::ifstream existing(file);
    if (existing) return file;
    std::ofstream out(file);
    out << "rt\tmz\tintensity\n";
    char line[96];
    for (int s = 0; s < spectra; ++s) {
        const double rt = 10.0 + 0.5 * s;
        for (int p = 0; p < peaks; ++p) {
            const double mz = 100.0 + 1800.0 * (p + 0.37 * (s % 7) / 7.0) / peaks;
            const int n = std::snprintf(line, sizeof line, "%.4f\t%.6f\t%d\n", rt, mz, 100 + (p * 7919 + s) % 50000);
            out.write(line, n);
        }
    }
    return file;
}

void replay(benchmark::State& state) {
    const int spectra = static_cast<int>(state.range(0)), peaks = static_cast<int>(state.range(1));
    const std::string file = peakList(spectra, peaks);
    for (auto _ : state) {
        ruvsynth::Scenario sc;
        sc.replay = ruvsynth::readPeakList(file);
        sc.ms1Spectra = static_cast<int>(sc.replay.size());
        sc.lineKind = 3;
        const auto manifest = ruvsynth::generate(sc, std::filesystem::path(directory().file("replay.d")));
        benchmark::DoNotOptimize(manifest.spectra.size());
    }
    const double n = static_cast<double>(spectra) * peaks;
    state.counters["peaks"] = n;
    state.counters["peaks_per_s"] = benchmark::Counter(n * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(replay)->Args({100, 1000})->Args({10000, 1000})->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
