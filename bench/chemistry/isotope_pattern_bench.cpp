// Patterns per second for averagine peptides through the simulation entry
// (charge 1, threshold 0.0001, resolution 15000), as the de-isotoping asks for them.
#include "vexo/chemicaltools/simulate_isotope_pattern.hpp"

#include <benchmark/benchmark.h>

using namespace vexo::algorithm;

namespace {

// Times the isotope pattern simulation of one averagine composition with a selectable method. The
// benchmark argument is the mass; the composition and the simulation object are built from it
// before the loop, and the thin wrappers below only choose the method. The two output vectors are
// reused across iterations, and their final size is reported as the peak count.
void simulateAveragine(benchmark::State& state, int method) {
    const double mass = static_cast<double>(state.range(0));
    const AtomComposition_t composition = averagineComposition(mass, 0, *PerioTab::instance());
    const SimulateIsotopePatternPeaks simulation(composition);
    std::vector<double> masses, intensities;
    for (auto _ : state) {
        simulation.calculatePattern(masses, intensities, 1, 0.0001, 15000, method);
        benchmark::DoNotOptimize(masses.data());
        benchmark::DoNotOptimize(intensities.data());
    }
    state.counters["patterns/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peaks"] = static_cast<double>(masses.size());
}

void BM_Emass(benchmark::State& state) { simulateAveragine(state, Emass); }
void BM_Rockwood2003(benchmark::State& state) { simulateAveragine(state, Rockwood2003); }
void BM_Rockwood2003Mu(benchmark::State& state) { simulateAveragine(state, Rockwood2003Mu); }
void BM_ClusterTreeLimited(benchmark::State& state) { simulateAveragine(state, ClusterTreeLimited); }

}  // namespace

// Only this method runs at three masses. The others run at 3000 alone, so that is the mass at
// which all four can be compared.
BENCHMARK(BM_Emass)->Arg(1000)->Arg(3000)->Arg(10000);
BENCHMARK(BM_Rockwood2003)->Arg(3000);
BENCHMARK(BM_Rockwood2003Mu)->Arg(3000);
BENCHMARK(BM_ClusterTreeLimited)->Arg(3000);

BENCHMARK_MAIN();
