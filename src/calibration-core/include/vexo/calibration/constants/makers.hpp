/*
 * Declares the functions through which callers obtain constants without naming the concrete
 * classes. For each family there is a maker with default values, and for nearly all of them also
 * makers that take the coefficients. The results are shared and mutable: a setter called through
 * one pointer is seen by every holder, so take a cloneShared copy before changing constants that
 * are in use elsewhere. Functional and physical constants are made separately and are paired
 * later, when a transformator is created.
 */
#pragma once
// Makers of constants objects, handed out as shared pointers to their family interfaces.

#include <vexo/calibration/interfaces/constants.hpp>
#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>

#include <vector>

namespace vexo::calibration {

ICalibrationConstantsFunctionalTOF1Ptr makeConstantsFunctionalTOF1(double c0, double c1, double c2);
// A fourth double would be converted to int and taken as the mode, so do not pass a further
// coefficient here.
ICalibrationConstantsFunctionalTOF1Ptr makeConstantsFunctionalTOF1(double c0, double c1, double c2, int calibMode);
ICalibrationConstantsFunctionalTOF1Ptr makeDefaultConstantsFunctionalTOF1();

ICalibrationConstantsFunctionalTOF2Ptr makeConstantsFunctionalTOF2(double c0, double c1, double c2, double c3,
                                                                   double c4);
ICalibrationConstantsFunctionalTOF2Ptr makeConstantsFunctionalTOF2(double c0, double c1, double c2, double c3,
                                                                   double c4, int calibMode);
ICalibrationConstantsFunctionalTOF2Ptr makeDefaultConstantsFunctionalTOF2();

// The returned interface gives access to temperatures, factors and mode but has no accessors for
// c0 to c2; reaching those takes a cast to another interface of the object.
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures,
    const std::vector<double>& correctionFactors, int mode);
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures);
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF1TemperatureCompensation(
    double c0, double c1, double c2, const std::vector<double>& temperatures, int mode);

ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF2TemperatureCompensation(
    double c0, double c1, double c2, double c3, double c4, const std::vector<double>& temperatures,
    const std::vector<double>& correctionFactors, int mode);
// Unlike for TOF1, there is no overload without a mode.
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeConstantsFunctionalTOF2TemperatureCompensation(
    double c0, double c1, double c2, double c3, double c4, const std::vector<double>& temperatures, int mode);
ICalibrationConstantsFunctionalTemperatureCompensationPtr makeDefaultConstantsFunctionalTOF2TemperatureCompensation();

// Beta is passed with its natural sign; the class for modes 0 and 4 does the negation when it
// stores the value.
ICalibrationConstantsFunctionalFTMS04Ptr makeConstantsFunctionalFTMS04(double beta, double freqHigh);
// Modes 0 and 4 belong to this family. Three doubles meant as alpha, beta and freqHigh would also
// compile here, with the last one cut to an int mode.
ICalibrationConstantsFunctionalFTMS04Ptr makeConstantsFunctionalFTMS04(double beta, double freqHigh, int calibMode);
ICalibrationConstantsFunctionalFTMS04Ptr makeConstantsFunctionalFTMS04(double beta, double freqHigh, int calibMode,
                                                                       int ftmsRawMode);
ICalibrationConstantsFunctionalFTMS04Ptr makeDefaultConstantsFunctionalFTMS04();

// The mode has no overload that omits it, since this family spans modes 1, 3, 5 and 6 and the
// quadratic flag depends on which one is chosen.
ICalibrationConstantsFunctionalFTMS1356Ptr makeConstantsFunctionalFTMS1356(double alpha, double beta, double freqHigh,
                                                                           int calibMode);
ICalibrationConstantsFunctionalFTMS1356Ptr makeConstantsFunctionalFTMS1356(double alpha, double beta, double freqHigh,
                                                                           int calibMode, int ftmsRawMode);
ICalibrationConstantsFunctionalFTMS1356Ptr makeDefaultConstantsFunctionalFTMS1356();

// The returned interface offers c0 and c1 only; the a0 and a1 view is not part of it.
ICalibrationConstantsFunctionalLinearPtr makeConstantsFunctionalLinear(double c0, double c1);
ICalibrationConstantsFunctionalLinearPtr makeDefaultConstantsFunctionalLinear();

ICalibrationConstantsFunctionalDravikPtr makeConstantsFunctionalDravik(double c0, double c1, double c2);
ICalibrationConstantsFunctionalDravikPtr makeDefaultConstantsFunctionalDravik();

// Delay first, then base, the same order as in the constructor of the TOF class.
ICalibrationConstantsPhysicalTOFPtr makeConstantsPhysicalTOF(double timeDelay, double timeBase);
ICalibrationConstantsPhysicalTOFPtr makeDefaultConstantsPhysicalTOF();

// No maker takes values for this family, and its interface has no coefficient setters; the start
// is changed through SetRawStart or AssimilateIndexOffset.
ICalibrationConstantsPhysicalLinearPtr makeDefaultConstantsPhysicalLinear();

// Neither the calibration mode nor the raw mode is an argument. Set them on the result through
// SetCalibMode and SetFtmsRawMode where the axis needs values other than the defaults.
ICalibrationConstantsPhysicalFTMSPtr makeConstantsPhysicalFTMS(double freqLow, double freqWidth, int size);
ICalibrationConstantsPhysicalFTMSPtr makeDefaultConstantsPhysicalFTMS();

ICalibrationConstantsPhysicalDravikPtr makeConstantsPhysicalDravik(double beginRawMass, double measurementsPerRawMass);
ICalibrationConstantsPhysicalDravikPtr makeDefaultConstantsPhysicalDravik();

}  // namespace vexo::calibration
