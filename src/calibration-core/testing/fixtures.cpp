/*
 * Turns one set of calibration values into transformators of growing complexity for tests. The
 * plain quadratic TOF1 form is wrapped by the HPC polynomial, and that in turn receives the
 * temperature compensation. Each call builds a new chain from the values given.
 */
#include <vexo/calibration/testing/fixtures.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>

namespace vexo::calibration::testing {

ICalibrationTransformatorPtr makeTof1Quadratic(const RealisticTof1Calibration& c) {
    return makeTransformatorTOFQuadratic(makeConstantsFunctionalTOF1(c.c0, c.c1, c.c2),
                                         makeConstantsPhysicalTOF(c.timeDelay, c.timeBase));
}

ICalibrationTransformatorPtr makeTof1QuadraticHpc(const RealisticTof1Calibration& c) {
    return makeTransformatorHPC(makeTof1Quadratic(c),
                                makeCalibrationPolynomialHPC(c.hpcCoefficients, 0.0, 0.0, c.hpcMinMass, c.hpcMaxMass));
}

TemperatureCompensationInfo temperatureInfo(const RealisticTof1Calibration& c) {
    TemperatureCompensationInfo info;
    info.temperatures = c.referenceTemperatures;
    info.correctionFactors = c.correctionFactors;
    // The fixture holds the mode as a plain integer, so it is converted to the interface's own
    // mode type here.
    info.compensationMode =
        ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt(c.compensationMode);
    return info;
}

ICalibrationTransformatorPtr makeCompensatedFrameTransformator(const RealisticTof1Calibration& c) {
    ICalibrationTransformatorPtr t = addTemperatureCompensationInfo(makeTof1QuadraticHpc(c), temperatureInfo(c));
    // Runs after the reference temperatures and factors were attached, since the measured
    // temperatures are applied to the transformator that carries them.
    performTemperatureCompensation(t, c.measuredTemperatures);
    return t;
}

}  // namespace vexo::calibration::testing
