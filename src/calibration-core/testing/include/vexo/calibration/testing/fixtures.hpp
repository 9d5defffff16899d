#pragma once
// Shared test fixtures: a realistic TOF1 quadratic calibration with high-precision correction and
// temperature compensation, as the ion-mobility readers build it for every frame.
// Linked only by tests, benchmarks and test-data generators.

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/calibration/transformation/temperature_compensation.hpp>

#include <vector>

namespace vexo::calibration::testing {

/// Numbers of a plausible TOF instrument: flight times in ns, 1.6 M samples in each spectrum.
struct RealisticTof1Calibration {
    double timeDelay = 2000.0;                                      ///< ns at sample 0
    double timeBase = 0.1;                                          ///< ns per sample
    double c0 = 12.5;                                               ///< ns
    double c1 = 625000.0;                                           ///< stored c1 (a1 = 1e12 / c1 = 1.6e6 ns^2 / Da)
    double c2 = 1.0e-4;                                             ///< ns / Da
    std::vector<double> hpcCoefficients{1.0e-3, 2.0e-6, -1.0e-10};  ///< correction in Da, p(m)
    double hpcMinMass = 100.0;
    double hpcMaxMass = 1700.0;
    std::vector<double> referenceTemperatures{25.0, 30.0};
    std::vector<double> correctionFactors{1.5, -0.8};  ///< ppm per degree
    std::vector<double> measuredTemperatures{25.8, 29.6};
    int compensationMode = 3;
};

/// TOF1 quadratic transformator of the fixture.
ICalibrationTransformatorPtr makeTof1Quadratic(const RealisticTof1Calibration& c = {});
/// The same wrapped in its high-precision correction.
ICalibrationTransformatorPtr makeTof1QuadraticHpc(const RealisticTof1Calibration& c = {});
/// The fixture's compensation information (reference temperatures, factors, mode).
TemperatureCompensationInfo temperatureInfo(const RealisticTof1Calibration& c = {});
/// TOF1 quadratic + HPC with compensation information, adapted to the measured temperatures.
ICalibrationTransformatorPtr makeCompensatedFrameTransformator(const RealisticTof1Calibration& c = {});

}  // namespace vexo::calibration::testing
