/*
 * Offers two ways to a transformator: from a pair of functional and physical constants, or from
 * bare numbers for one particular kind. The first way takes the common base pointers, so the
 * concrete family is known only at run time and the implementation has to determine it. The second
 * way takes long lists of like-typed arguments, where the order is the only thing that tells them
 * apart. Every creating method is const and returns a shared pointer to the common transformator
 * interface.
 */
#pragma once
// Chooses and builds the transformator for a pair of calibration constants.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <vector>

namespace vexo::calibration {

class ICalibrationTransformatorFactory {
public:
    // The factory does not derive from ICloneable, so it needs its own virtual destructor for
    // deletion through this interface.
    virtual ~ICalibrationTransformatorFactory() = default;

    // Same pair as in createTransformator below, with a polynomial supplied in addition.
    virtual ICalibrationTransformatorPtr createTransformatorWithPolynomial(
        ICalibrationConstantsFunctionalPtr functional, ICalibrationConstantsPhysicalPtr physical,
        ICalibrationPolynomialPtr polynomial) const = 0;
    virtual ICalibrationTransformatorPtr createTransformator(ICalibrationConstantsFunctionalPtr functional,
                                                             ICalibrationConstantsPhysicalPtr physical) const = 0;
    // Takes the same two values, in the same order, as makeConstantsPhysicalDravik; no functional
    // coefficients are passed.
    virtual ICalibrationTransformatorPtr createTransformatorTrapFromPhysical(double beginRawMass,
                                                                             double measurementsPerRawMass) const = 0;
    // Only the two coefficients are given, with no physical constants for the raw axis.
    virtual ICalibrationTransformatorPtr createTransformatorLinearFromCoefficients(double c0, double c1) const = 0;
    // Joins the physical values (size, freqLow, freqWidth) and the functional ones (alpha, beta,
    // freqHigh) in one call. Size leads here, whereas makeConstantsPhysicalFTMS has it last. The
    // flag is passed separately from calibMode, so the caller has to keep the two consistent.
    virtual ICalibrationTransformatorPtr createTransformatorIcrFromValues(int size, int calibMode, int ftmsRawMode,
                                                                          bool quadraticFlag, double freqLow,
                                                                          double freqWidth, double alpha, double beta,
                                                                          double freqHigh) const = 0;
    // The signature accepts constants of any family; that both belong to TOF is not checked at
    // compile time.
    virtual ICalibrationTransformatorPtr createTransformatorTof(ICalibrationConstantsFunctionalPtr functional,
                                                                ICalibrationConstantsPhysicalPtr physical) const = 0;
    // The delay and base come first, then c0 to c2, each group in the order the makers use.
    virtual ICalibrationTransformatorPtr createTransformatorTofFromValues(double timeDelay, double timeBase, double c0,
                                                                          double c1, double c2) const = 0;
    virtual ICalibrationTransformatorPtr createTransformatorTof2(ICalibrationConstantsFunctionalPtr functional,
                                                                 ICalibrationConstantsPhysicalPtr physical) const = 0;
    // The two coefficient vectors are neighbours of the same type, so swapping them compiles
    // without a warning.
    virtual ICalibrationTransformatorPtr createTransformatorPsd(double d1, double d2, double d3, double d4, double d5,
                                                                double d6, double d7, double d8, double d9, int minArg,
                                                                int maxArg, const std::vector<double>& spcCoefficients,
                                                                const std::vector<double>& ocpCoefficients) const = 0;
    // The vector sits between d7 and d8, and the index range closes the list with the low end
    // first.
    virtual ICalibrationTransformatorPtr createTransformatorVorp(double d1, double d2, double d3, double d4, double d5,
                                                                 double d6, double d7,
                                                                 const std::vector<double>& vorpCoefficients, double d8,
                                                                 double d9, double d10, int idxRangeLow,
                                                                 int idxRangeHigh) const = 0;
};
using ICalibrationTransformatorFactoryPtr = boost::shared_ptr<ICalibrationTransformatorFactory>;

}  // namespace vexo::calibration
