// Time per call of the mobility transformator's range conversion and of the
// 'TCA' blob round trip.

#include <vexo/calibration/tims/blob.hpp>
#include <vexo/calibration/tims/transformator.hpp>

#include <benchmark/benchmark.h>

using namespace vexo::calibration::tims;

namespace {

// Gives both benchmarks the same transformator. They build it before their loops, so its
// construction is not timed.
std::unique_ptr<ILinearVoltageRampBasedTransformator> frameTrafo() {
    return makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(10, 980, 250.0, 30.0), 1.5, 0.05, 160.0, 20.0,
                                                   400.0);
}

void BM_ScanNumbersToOneOverK0(benchmark::State& state) {
    const auto trafo = frameTrafo();
    // Kept across iterations, so its storage can be reused and the conversion dominates the time.
    std::vector<double> out;
    for (auto _ : state) {
        trafo->scanNumbersToOneOverK0(out, 0, 1000);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ScanNumbersToOneOverK0);

void BM_BlobRoundTrip(benchmark::State& state) {
    const auto trafo = frameTrafo();
    for (auto _ : state) {
        // The restored object is owned by this iteration, so its destruction is part of the
        // measured round trip.
        auto back = deserializeFromBlob(serializeToBlob(*trafo));
        benchmark::DoNotOptimize(back.get());
    }
}
BENCHMARK(BM_BlobRoundTrip);

}  // namespace
BENCHMARK_MAIN();
