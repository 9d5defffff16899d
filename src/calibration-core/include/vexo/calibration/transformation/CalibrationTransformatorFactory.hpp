/*
 * Declares the entry points through which transformators are built: a factory class behind an
 * abstract interface, and a set of free maker functions. Callers get the factory from
 * makeCalibrationTransformatorFactory and ask it for a transformator, either from ready functional
 * and physical constants or from plain numbers. Each free maker is tied to one model and one
 * degree, whereas the factory methods that take constants name no degree. Results come back as
 * pointers to the common transformator interface, so callers need not include the concrete
 * classes. The factory declares no fields and its methods are const.
 */
#pragma once
// The transformator factory and the makers of transformators.

#include <vexo/calibration/interfaces/factory.hpp>

namespace vexo::calibration {

namespace Transformation {

// The virtual base keeps a single interface subobject if a class reaches
// ICalibrationTransformatorFactory by more than one path.
class CalibrationTransformatorFactory : public virtual ICalibrationTransformatorFactory {
public:
    ICalibrationTransformatorPtr createTransformatorWithPolynomial(ICalibrationConstantsFunctionalPtr functional,
                                                                   ICalibrationConstantsPhysicalPtr physical,
                                                                   ICalibrationPolynomialPtr polynomial) const override;
    ICalibrationTransformatorPtr createTransformator(ICalibrationConstantsFunctionalPtr functional,
                                                     ICalibrationConstantsPhysicalPtr physical) const override;
    // Both arguments are doubles, so a swapped call still compiles; the start comes first and the
    // density second.
    ICalibrationTransformatorPtr createTransformatorTrapFromPhysical(double beginRawMass,
                                                                     double measurementsPerRawMass) const override;
    ICalibrationTransformatorPtr createTransformatorLinearFromCoefficients(double c0, double c1) const override;
    // Keep an eye on the order: freqHigh comes last, after alpha and beta, and not beside freqLow
    // and freqWidth. Since int, bool and double convert into one another silently, a misplaced
    // argument still compiles.
    ICalibrationTransformatorPtr createTransformatorIcrFromValues(int size, int calibMode, int ftmsRawMode,
                                                                  bool quadraticFlag, double freqLow, double freqWidth,
                                                                  double alpha, double beta,
                                                                  double freqHigh) const override;
    // Takes the same argument types as createTransformatorTof2, so the compiler cannot tell if the
    // wrong generation is asked for.
    ICalibrationTransformatorPtr createTransformatorTof(ICalibrationConstantsFunctionalPtr functional,
                                                        ICalibrationConstantsPhysicalPtr physical) const override;
    ICalibrationTransformatorPtr createTransformatorTofFromValues(double timeDelay, double timeBase, double c0,
                                                                  double c1, double c2) const override;
    ICalibrationTransformatorPtr createTransformatorTof2(ICalibrationConstantsFunctionalPtr functional,
                                                         ICalibrationConstantsPhysicalPtr physical) const override;
    // The integer limits come before the vectors here. The two vectors have the same type and
    // stand side by side, spc before ocp, so swapping them goes unnoticed by the compiler.
    ICalibrationTransformatorPtr createTransformatorPsd(double d1, double d2, double d3, double d4, double d5,
                                                        double d6, double d7, double d8, double d9, int minArg,
                                                        int maxArg, const std::vector<double>& spcCoefficients,
                                                        const std::vector<double>& ocpCoefficients) const override;
    // Unlike in createTransformatorPsd, the vector stands in the middle, between d7 and d8, and
    // the integer limits come last, low before high.
    ICalibrationTransformatorPtr createTransformatorVorp(double d1, double d2, double d3, double d4, double d5,
                                                         double d6, double d7,
                                                         const std::vector<double>& vorpCoefficients, double d8,
                                                         double d9, double d10, int idxRangeLow,
                                                         int idxRangeHigh) const override;

    // This method and the three after it are not marked override, so code that works through the
    // factory interface should rely on the marked ones above.
    ICalibrationTransformatorPtr createTransformatorIcr(ICalibrationConstantsFunctionalPtr functional,
                                                        ICalibrationConstantsPhysicalPtr physical) const;
    ICalibrationTransformatorPtr createTransformatorTrap(ICalibrationConstantsFunctionalPtr functional,
                                                         ICalibrationConstantsPhysicalPtr physical) const;
    // Needs a finished base, so the order is fixed: build the plain transformator from its
    // constants first, then wrap it with the polynomial.
    ICalibrationTransformatorPtr createDecoratedTransformator(ICalibrationTransformatorPtr base,
                                                              ICalibrationPolynomialPtr polynomial) const;
    // Takes the arguments of createTransformatorIcrFromValues without freqLow and freqWidth, so
    // those two are no part of the functional constants built here.
    ICalibrationConstantsFunctionalPtr createConstantsFunctionalIcr(int size, int calibMode, int ftmsRawMode, bool flag,
                                                                    double alpha, double beta, double freqHigh) const;
};

}  // namespace Transformation

// Returns the factory by its interface, which leaves the concrete class free to change without
// touching callers.
ICalibrationTransformatorFactoryPtr makeCalibrationTransformatorFactory();

// Makers of the transformator classes from (functional, physical); constants of the wrong kind are refused.
ICalibrationTransformatorPtr makeTransformatorTOFLinear(ICalibrationConstantsFunctionalPtr functional,
                                                        ICalibrationConstantsPhysicalPtr physical);
// Every maker takes the general constants pointers, so a mismatch between constants and model
// compiles and can only show at run time.
ICalibrationTransformatorPtr makeTransformatorTOFQuadratic(ICalibrationConstantsFunctionalPtr functional,
                                                           ICalibrationConstantsPhysicalPtr physical);
ICalibrationTransformatorPtr makeTransformatorTOF2Linear(ICalibrationConstantsFunctionalPtr functional,
                                                         ICalibrationConstantsPhysicalPtr physical);
ICalibrationTransformatorPtr makeTransformatorTOF2Quadratic(ICalibrationConstantsFunctionalPtr functional,
                                                            ICalibrationConstantsPhysicalPtr physical);
ICalibrationTransformatorPtr makeTransformatorTOF2Cubic(ICalibrationConstantsFunctionalPtr functional,
                                                        ICalibrationConstantsPhysicalPtr physical);
ICalibrationTransformatorPtr makeTransformatorLinear(ICalibrationConstantsFunctionalPtr functional,
                                                     ICalibrationConstantsPhysicalPtr physical);
// The Dravik classes are constructed from Dravik pointers, so the general pointers must be
// narrowed before the object can be built.
ICalibrationTransformatorPtr makeTransformatorDravikLinear(ICalibrationConstantsFunctionalPtr functional,
                                                           ICalibrationConstantsPhysicalPtr physical);
ICalibrationTransformatorPtr makeTransformatorDravikQuadratic(ICalibrationConstantsFunctionalPtr functional,
                                                              ICalibrationConstantsPhysicalPtr physical);
ICalibrationTransformatorPtr makeTransformatorFTMS04(ICalibrationConstantsFunctionalPtr functional,
                                                     ICalibrationConstantsPhysicalPtr physical);
ICalibrationTransformatorPtr makeTransformatorFTMS15(ICalibrationConstantsFunctionalPtr functional,
                                                     ICalibrationConstantsPhysicalPtr physical);

}  // namespace vexo::calibration
