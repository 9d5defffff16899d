// Conversions per second of the transformators on 10^6 points, at 1 and 4 OpenMP threads.
// Items/s is conversions per second; the per-point time is printed as "ns_per_point".

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/testing/fixtures.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cstddef>
#include <vector>

using namespace vexo::calibration;

namespace {

constexpr int kPoints = 1000000;
namespace fixtures = vexo::calibration::testing;

enum Kind { Tof1Quadratic, Tof1QuadraticHpc, Tof1QuadraticHpcTemperature, Tof2Cubic };

ICalibrationTransformatorPtr make(Kind kind) {
    const fixtures::RealisticTof1Calibration c;
    switch (kind) {
        case Tof1Quadratic: return fixtures::makeTof1Quadratic(c);
        case Tof1QuadraticHpc: return fixtures::makeTof1QuadraticHpc(c);
        case Tof1QuadraticHpcTemperature: return fixtures::makeCompensatedFrameTransformator(c);
        case Tof2Cubic:
            return makeTransformatorTOF2Cubic(makeConstantsFunctionalTOF2(c.c0, c.c1, c.c2, 1e-9, 0.5),
                                              makeConstantsPhysicalTOF(c.timeDelay, c.timeBase));
    }
    return {};
}

/// Indexes of a frame: spread over the mass range of the correction (about 100 to 1700 Da).
std::vector<int> frameIndexes() {
    std::vector<int> idx(kPoints);
    for (int i = 0; i < kPoints; ++i) idx[i] = 110000 + static_cast<int>(static_cast<long long>(i) * 390000 / kPoints);
    return idx;
}

void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kPoints);
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPoints,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void IndexToMass(benchmark::State& state) {
    omp_set_num_threads(static_cast<int>(state.range(1)));
    auto t = make(static_cast<Kind>(state.range(0)));
    const std::vector<int> idx = frameIndexes();
    std::vector<double> masses;
    for (auto _ : state) {
        t->IndexToMass(idx, masses);
        benchmark::DoNotOptimize(masses.data());
    }
    report(state);
}

void MassToIndex(benchmark::State& state) {
    omp_set_num_threads(static_cast<int>(state.range(1)));
    auto t = make(static_cast<Kind>(state.range(0)));
    std::vector<double> masses;
    t->IndexToMass(frameIndexes(), masses);
    std::vector<int> idx;
    for (auto _ : state) {
        t->MassToIndex(masses, idx);
        benchmark::DoNotOptimize(idx.data());
    }
    report(state);
}

/// The per-frame set-up of the ion-mobility road: adapt the stored calibration to the frame's temperatures.
void PerformTemperatureCompensation(benchmark::State& state) {
    const fixtures::RealisticTof1Calibration c;
    const ICalibrationTransformatorPtr stored =
        addTemperatureCompensationInfo(fixtures::makeTof1QuadraticHpc(c), fixtures::temperatureInfo(c));
    for (auto _ : state) {
        ICalibrationTransformatorPtr frame = stored;
        performTemperatureCompensation(frame, c.measuredTemperatures);
        benchmark::DoNotOptimize(frame.get());
    }
}

/// One batch conversion of n points (a calibrant list of a few dozen up to a whole frame): masses to
/// fractional indexes and back through the HPC-corrected transformator. Small batches show the cost
/// of starting (or not starting) the OpenMP team; large ones its gain.
void BatchOfN(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    omp_set_num_threads(static_cast<int>(state.range(1)));
    auto t = make(Tof1QuadraticHpc);
    std::vector<double> dindexes(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) dindexes[i] = 110000.0 + 390000.0 * i / n;
    std::vector<double> masses;
    std::vector<double> back;
    for (auto _ : state) {
        t->DIndexToMass(dindexes, masses);
        t->MassToDIndex(masses, back);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(state.iterations() * n * 2);
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations()) * n * 2,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void batchSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"points", "threads"});
    for (int n : {30, 256, 1024, 4096, 16384, 1000000}) {
        for (int threads : {1, 4}) b->Args({n, threads});
    }
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void kinds(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "threads"});
    for (int kind : {Tof1Quadratic, Tof1QuadraticHpc, Tof1QuadraticHpcTemperature, Tof2Cubic}) {
        for (int threads : {1, 4}) b->Args({kind, threads});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(IndexToMass)->Apply(kinds);
BENCHMARK(MassToIndex)->Apply(kinds);
BENCHMARK(BatchOfN)->Apply(batchSizes);
BENCHMARK(PerformTemperatureCompensation)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
