/*
 * Creates the functional and physical calibration constants objects and returns each one as a
 * pointer to its interface, so a caller needs neither the concrete class nor its header. Every
 * maker works alone and keeps no state: it allocates one object, passes its arguments in unchanged
 * order to the matching constructor, and wraps the result at once in the returned pointer type.
 * Nothing is range-checked on the way, so the caller answers for values that later act as
 * divisors. Makers with "Default" in the name take no arguments and leave the values to the
 * class's own initial state.
 */
#include <vexo/calibration/constants/makers.hpp>

#include <vexo/calibration/constants/CalibrationConstantsDravik.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalLinear.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOF.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOFTemperatureCompensation.hpp>
#include <vexo/calibration/constants/CalibrationConstantsPhysical.hpp>
#include <vexo/calibration/constants/ftms/CalibrationConstantsFunctionalFTMS.hpp>
#include <vexo/calibration/constants/ftms/CalibrationConstantsPhysicalFTMS.hpp>

namespace vexo::calibration {

using namespace Constants;

// The calibration mode stays at the class's initial -1 here. c1 is stored as given but later used
// as a divisor: c1 = 2e12 shows up as a1 = 1e12 / 2e12 = 0.5, while c1 = 0 is accepted and makes
// a1 infinite.
ICalibrationConstantsFunctionalTOF1Ptr makeConstantsFunctionalTOF1(double c0, double c1, double c2) {
    return ICalibrationConstantsFunctionalTOF1Ptr(new CalibrationConstantsFunctionalTOF1(c0, c1, c2));
}
// Chosen over the three-argument form purely by the fourth argument. A floating-point fourth
// argument also compiles and is cut to an int.
ICalibrationConstantsFunctionalTOF1Ptr makeConstantsFunctionalTOF1(double c0, double c1, double c2, int calibMode) {
    return ICalibrationConstantsFunctionalTOF1Ptr(new CalibrationConstantsFunctionalTOF1(c0, c1, c2, calibMode));
}
// Starts from c0 = 0, c1 = 1e12, c2 = 0, which the coefficient view shows as a0 = 0, a1 = 1, a2 =
// 0.
ICalibrationConstantsFunctionalTOF1Ptr makeDefaultConstantsFunctionalTOF1() {
    return ICalibrationConstantsFunctionalTOF1Ptr(new CalibrationConstantsFunctionalTOF1());
}

// c4 is not one more polynomial coefficient: the object hands it out through GetShift, while c3 is
// readable as both GetC3 and GetA3. The calibration mode stays at -1.
ICalibrationConstantsFunctionalTOF2Ptr makeConstantsFunctionalTOF2(double c0, double c1, double c2, double c3,
                                                                   double c4) {
    return ICalibrationConstantsFunctionalTOF2Ptr(new CalibrationConstantsFunctionalTOF2(c0, c1, c2, c3, c4));
}
// The sixth argument alone separates this from the form above, so leaving it out still compiles
// and silently gives mode -1.
ICalibrationConstantsFunctionalTOF2Ptr makeConstantsFunctionalTOF2(double c0, double c1, double c2, double c3,
                                                                   double c4, int calibMode) {
    return ICalibrationConstantsFunctionalTOF2Ptr(
        new CalibrationConstantsFunctionalTOF2(c0, c1, c2, c3, c4, calibMode));
}
// All coefficients and the shift start at 0 except c1, which starts at 1e12 so that a1 = 1e12 / c1
// is 1 and not a division by zero.
ICalibrationConstantsFunctionalTOF2Ptr makeDefaultConstantsFunctionalTOF2() {
    return ICalibrationConstantsFunctionalTOF2Ptr(new CalibrationConstantsFunctionalTOF2());
}

// The object stores its lists in vectors of its own, so the caller may change or destroy the
// arguments afterwards. The lengths of the two lists are not compared here.
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures,
    const std::vector<double>& correctionFactors, int mode) {
    return ICalibrationConstantsFunctionalTemperatureCompensationPtr(
        new CalibrationConstantsFunctionalTOF1TemperatureCompensation(c0, c1, c2, temperatures, correctionFactors,
                                                                      mode));
}
// The TOF1 compensation class has no default constructor, so this is the smallest set of arguments
// from which one can be made.
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures) {
    return ICalibrationConstantsFunctionalTemperatureCompensationPtr(
        new CalibrationConstantsFunctionalTOF1TemperatureCompensation(c0, c1, c2, temperatures));
}
// Here the fifth argument is the int mode, whereas in the six-argument form it is the list of
// correction factors. The number of arguments decides which one is called.
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures, int mode) {
    return ICalibrationConstantsFunctionalTemperatureCompensationPtr(
        new CalibrationConstantsFunctionalTOF1TemperatureCompensation(c0, c1, c2, temperatures, mode));
}

// Same order as the TOF1 form, with c3 and the shift c4 placed before the temperatures.
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF2TemperatureCompensation(
    double c0, double c1, double c2, double c3, double c4, const std::vector<double>& temperatures,
    const std::vector<double>& correctionFactors, int mode) {
    return ICalibrationConstantsFunctionalTemperatureCompensationPtr(
        new CalibrationConstantsFunctionalTOF2TemperatureCompensation(c0, c1, c2, c3, c4, temperatures,
                                                                      correctionFactors, mode));
}
// Unlike TOF1, there is no form that takes temperatures without a mode, so the caller has to
// choose one.
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF2TemperatureCompensation(
    double c0, double c1, double c2, double c3, double c4, const std::vector<double>& temperatures, int mode) {
    return ICalibrationConstantsFunctionalTemperatureCompensationPtr(
        new CalibrationConstantsFunctionalTOF2TemperatureCompensation(c0, c1, c2, c3, c4, temperatures, mode));
}
// Gives the plain TOF2 starting values, two empty lists and the mode
// TEMPERATURE_COMPENSATION_NOT_ADAPTED.
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeDefaultConstantsFunctionalTOF2TemperatureCompensation() {
    return ICalibrationConstantsFunctionalTemperatureCompensationPtr(
        new CalibrationConstantsFunctionalTOF2TemperatureCompensation());
}

ICalibrationConstantsFunctionalFTMS04Ptr makeConstantsFunctionalFTMS04(double beta, double freqHigh) {
    return ICalibrationConstantsFunctionalFTMS04Ptr(new CalibrationConstantsFunctionalFTMS04(beta, freqHigh));
}
// With three arguments the last one is an int, so a third floating-point value would be truncated
// into calibMode without an error.
ICalibrationConstantsFunctionalFTMS04Ptr makeConstantsFunctionalFTMS04(double beta, double freqHigh, int calibMode) {
    return ICalibrationConstantsFunctionalFTMS04Ptr(
        new CalibrationConstantsFunctionalFTMS04(beta, freqHigh, calibMode));
}
// calibMode and ftmsRawMode are neighbouring ints, so the compiler does not notice when they are
// swapped.
ICalibrationConstantsFunctionalFTMS04Ptr makeConstantsFunctionalFTMS04(double beta, double freqHigh, int calibMode,
                                                                       int ftmsRawMode) {
    return ICalibrationConstantsFunctionalFTMS04Ptr(
        new CalibrationConstantsFunctionalFTMS04(beta, freqHigh, calibMode, ftmsRawMode));
}
ICalibrationConstantsFunctionalFTMS04Ptr makeDefaultConstantsFunctionalFTMS04() {
    return ICalibrationConstantsFunctionalFTMS04Ptr(new CalibrationConstantsFunctionalFTMS04());
}

// alpha comes first and moves beta and freqHigh one place along compared with the FTMS04 makers.
// Four arguments in FTMS04 order would still compile here, with each landing in the wrong
// parameter. calibMode is required, as no three-argument form exists.
ICalibrationConstantsFunctionalFTMS1356Ptr makeConstantsFunctionalFTMS1356(double alpha, double beta, double freqHigh,
                                                                           int calibMode) {
    return ICalibrationConstantsFunctionalFTMS1356Ptr(
        new CalibrationConstantsFunctionalFTMS1356(alpha, beta, freqHigh, calibMode));
}
ICalibrationConstantsFunctionalFTMS1356Ptr makeConstantsFunctionalFTMS1356(double alpha, double beta, double freqHigh,
                                                                           int calibMode, int ftmsRawMode) {
    return ICalibrationConstantsFunctionalFTMS1356Ptr(
        new CalibrationConstantsFunctionalFTMS1356(alpha, beta, freqHigh, calibMode, ftmsRawMode));
}
ICalibrationConstantsFunctionalFTMS1356Ptr makeDefaultConstantsFunctionalFTMS1356() {
    return ICalibrationConstantsFunctionalFTMS1356Ptr(new CalibrationConstantsFunctionalFTMS1356());
}

ICalibrationConstantsFunctionalLinearPtr makeConstantsFunctionalLinear(double c0, double c1) {
    return ICalibrationConstantsFunctionalLinearPtr(new CalibrationConstantsFunctionalLinear(c0, c1));
}
// Starts as the identity, c0 = 0 and c1 = 1, so mass equals raw until coefficients are set.
ICalibrationConstantsFunctionalLinearPtr makeDefaultConstantsFunctionalLinear() {
    return ICalibrationConstantsFunctionalLinearPtr(new CalibrationConstantsFunctionalLinear());
}

// All three coefficients are required here, so a purely linear relation is made by passing 0.0 for
// c2, which stores the same values as the class's two-coefficient constructor.
ICalibrationConstantsFunctionalDravikPtr makeConstantsFunctionalDravik(double c0, double c1, double c2) {
    return ICalibrationConstantsFunctionalDravikPtr(new CalibrationConstantsFunctionalDravik(c0, c1, c2));
}
ICalibrationConstantsFunctionalDravikPtr makeDefaultConstantsFunctionalDravik() {
    return ICalibrationConstantsFunctionalDravikPtr(new CalibrationConstantsFunctionalDravik());
}

// Both parameters are doubles, so only their order tells the delay from the base.
ICalibrationConstantsPhysicalTOFPtr makeConstantsPhysicalTOF(double timeDelay, double timeBase) {
    return ICalibrationConstantsPhysicalTOFPtr(new CalibrationConstantsPhysicalTOF(timeDelay, timeBase));
}
ICalibrationConstantsPhysicalTOFPtr makeDefaultConstantsPhysicalTOF() {
    return ICalibrationConstantsPhysicalTOFPtr(new CalibrationConstantsPhysicalTOF());
}

// This type has no maker that takes values; the object begins with its class's defaults.
ICalibrationConstantsPhysicalLinearPtr makeDefaultConstantsPhysicalLinear() {
    return ICalibrationConstantsPhysicalLinearPtr(new CalibrationConstantsPhysicalLinear());
}

// size is an int after two doubles, so a fractional size loses its fraction before it reaches the
// constructor.
ICalibrationConstantsPhysicalFTMSPtr makeConstantsPhysicalFTMS(double freqLow, double freqWidth, int size) {
    return ICalibrationConstantsPhysicalFTMSPtr(new CalibrationConstantsPhysicalFTMS(freqLow, freqWidth, size));
}
ICalibrationConstantsPhysicalFTMSPtr makeDefaultConstantsPhysicalFTMS() {
    return ICalibrationConstantsPhysicalFTMSPtr(new CalibrationConstantsPhysicalFTMS());
}

// The second value becomes a divisor: raw mass of index i is (beginRawMass + i) /
// measurementsPerRawMass. A zero is not refused here.
ICalibrationConstantsPhysicalDravikPtr makeConstantsPhysicalDravik(double beginRawMass, double measurementsPerRawMass) {
    return ICalibrationConstantsPhysicalDravikPtr(
        new CalibrationConstantsPhysicalDravik(beginRawMass, measurementsPerRawMass));
}
// Starts with begin 0 and 1 measurement per raw mass, so the raw mass of an index is the index
// itself.
ICalibrationConstantsPhysicalDravikPtr makeDefaultConstantsPhysicalDravik() {
    return ICalibrationConstantsPhysicalDravikPtr(new CalibrationConstantsPhysicalDravik());
}

}  // namespace vexo::calibration
