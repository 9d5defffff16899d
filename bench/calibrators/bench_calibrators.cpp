// Time per call of a TOF2 shift calibration (mode 16, 20 calibrants) and of a one-spot HPC calibration.
#include <vexo/calibration/calibration/Calibrators.hpp>
#include <vexo/calibration/constants/makers.hpp>

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>

namespace vc = vexo::calibration;

namespace {

// Times two calibrators on synthetic calibrants whose raw values are computed from the reference
// masses. This helper spreads n masses evenly from 150 to 1950, both ends included, and needs n of
// at least 2 because it divides by n - 1. Each benchmark fills its data object, calibrator and
// mode once before the loop, so only Calibrate is timed.
std::vector<double> masses(int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(150.0 + 1800.0 * i / (n - 1));
    return out;
}

// Raw value as a cubic in the square root of the shifted mass. For m = 99.7 the root x is 10,
// giving 200 + 10000 + 50 + 0.1 = 10250.1.
double raw(double m) {
    const double x = std::sqrt(m + 0.3);
    return 200.0 + 1000.0 * x + 0.5 * x * x + 1e-4 * x * x * x;
}

void BM_Tof2Mode16(benchmark::State& state) {
    const auto m = masses(20);
    std::vector<double> t;
    for (double v : m) t.push_back(raw(v));
    auto data = vc::makeCalibrationDataTOF();
    data->SetReferenceMasses(m);
    data->SetRawValues(t);
    data->SetFunctionalConstants(vc::makeConstantsFunctionalTOF2(0.0, 4e6, 0.0, 0.0, 0.0));
    data->SetPhysicalConstants(vc::makeConstantsPhysicalTOF(0.0, 1.0));
    const auto calibrator = vc::makeCalibratorTOF2();
    const auto mode = vc::makeCalibrationMode(16);
    for (auto _ : state) benchmark::DoNotOptimize(calibrator->Calibrate(data, mode));
}
BENCHMARK(BM_Tof2Mode16)->Unit(benchmark::kMicrosecond);

void BM_HpcOneSpot(benchmark::State& state) {
    const auto m = masses(25);
    std::vector<double> t;
    // The sine bends the mass scale by up to 4 ppm: near v = 628 it is about 1, which shifts the
    // mass by roughly 0.0025. The linear term adds a small drift on top.
    for (double v : m) t.push_back(200.0 + 1000.0 * std::sqrt(v * (1.0 + 4e-6 * std::sin(v / 400.0))) + 1e-4 * v);
    auto data = vc::makeCalibrationDataHPC();
    data->SetReferenceMasses(m);
    data->SetRawValues(t);
    data->SetPhysicalConstants(vc::makeConstantsPhysicalTOF(0.0, 1.0));
    const auto calibrator = vc::makeCalibratorHPC();
    const auto mode = vc::makeCalibrationMode(0);
    for (auto _ : state) benchmark::DoNotOptimize(calibrator->Calibrate(data, mode));
}
BENCHMARK(BM_HpcOneSpot)->Unit(benchmark::kMillisecond);

}  // namespace

// The program limits OpenMP to one thread; the transformators' batch loops run the same way here.
int main(int argc, char** argv) {
    omp_set_num_threads(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
