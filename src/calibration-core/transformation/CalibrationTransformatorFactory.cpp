/*
 * Turns pairs of functional and physical calibration constants into concrete transformators.
 * createTransformator picks a family from the runtime type of the functional constants, and the
 * family methods then pick a class from coefficient values or from the FTMS mode. Methods that
 * take plain numbers build the constants first, and the PSD and VORP ones also wrap a TOF
 * transformator together with a polynomial. The free make functions at the end skip the choice by
 * value: the caller names the class, and only the types of the constants are checked. Unsuitable
 * types and modes are reported by exceptions, not by null results.
 */
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>

#include <vexo/calibration/constants/CalibrationConstantsDravik.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorLinear.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorTOF.hpp>
#include <vexo/calibration/transformation/ftms/CalibrationTransformatorFTMS.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/psd/CalibrationTransformatorPSD.hpp>
#include <vexo/calibration/transformation/tof2/CalibrationTransformatorTOF2.hpp>
#include <vexo/calibration/transformation/vorp/CalibrationTransformatorVORP.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/make_shared.hpp>

#include <cmath>

namespace vexo::calibration {

namespace {

// Shared by physicalAs and createTransformatorIcr, so a wrong physical kind and a functional type
// that does not fit its FTMS mode give the same message.
const char* const kTypesDiffer =
    "CalibrationTransformatorFactory::createTransformator: invalid calibration constants: types differ";

// Returns a null pointer both for a null argument and for constants of another kind, so callers
// test one condition for the two cases. On success the result shares ownership with the argument.
template <class I>
boost::shared_ptr<I> as(const ICalibrationConstantsFunctionalPtr& f) {
    return boost::dynamic_pointer_cast<I>(f);
}
template <class I>
boost::shared_ptr<I> as(const ICalibrationConstantsPhysicalPtr& p) {
    return boost::dynamic_pointer_cast<I>(p);
}

/// The physical constants as the kind a transformator needs; another kind is the "types differ" failure.
template <class I>
boost::shared_ptr<I> physicalAs(const ICalibrationConstantsPhysicalPtr& p) {
    auto typed = as<I>(p);
    if (!typed) VEXO_THROW(std::invalid_argument(kTypesDiffer));
    return typed;
}

// Common body of the free make functions: T is the class to build, F and P are the constant
// interfaces its constructor takes. The functional constants are checked first, so if both are
// wrong, the error names the functional type. The three strings serve only the error text and must
// be kept in step with the template arguments by hand.
template <class T, class F, class P>
ICalibrationTransformatorPtr make(const char* maker, const char* functionalName, const char* physicalName,
                                  const ICalibrationConstantsFunctionalPtr& functional,
                                  const ICalibrationConstantsPhysicalPtr& physical) {
    auto f = as<F>(functional);
    if (!f) {
        VEXO_THROW(
            std::invalid_argument(std::string(maker) + ": functional constants are not of type " + functionalName));
    }
    auto p = as<P>(physical);
    if (!p) {
        VEXO_THROW(std::invalid_argument(std::string(maker) + ": physical constants are not of type " + physicalName));
    }
    return ICalibrationTransformatorPtr(new T(f, p));
}

}  // namespace

namespace Transformation {

// The base is built completely before the polynomial is looked at, so unsuitable constants are
// reported ahead of an unsuitable polynomial.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorWithPolynomial(
    ICalibrationConstantsFunctionalPtr functional, ICalibrationConstantsPhysicalPtr physical,
    ICalibrationPolynomialPtr polynomial) const {
    return createDecoratedTransformator(createTransformator(functional, physical), polynomial);
}

// Tries the functional interfaces one after another, and the first match decides the family. The
// order therefore matters for constants that implement more than one of them: TOF2 is tried before
// TOF1, and Linear comes last. A null functional pointer matches none and ends in the "type
// unknown" exception.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformator(
    ICalibrationConstantsFunctionalPtr functional, ICalibrationConstantsPhysicalPtr physical) const {
    if (as<ICalibrationConstantsFunctionalTOF2>(functional)) {
        // The result is dropped on purpose: the call is there to throw the "types differ" error
        // before the family method starts. The family method casts again, because it can also be
        // called directly.
        physicalAs<ICalibrationConstantsPhysicalTOF>(physical);
        return createTransformatorTof2(functional, physical);
    }
    if (as<ICalibrationConstantsFunctionalTOF1>(functional)) {
        physicalAs<ICalibrationConstantsPhysicalTOF>(physical);
        return createTransformatorTof(functional, physical);
    }
    if (as<ICalibrationConstantsFunctionalFTMS>(functional)) {
        // Checking here puts a wrong physical kind ahead of the mode errors;
        // createTransformatorIcr by itself looks at the mode first.
        physicalAs<ICalibrationConstantsPhysicalFTMS>(physical);
        return createTransformatorIcr(functional, physical);
    }
    if (as<ICalibrationConstantsFunctionalDravik>(functional)) {
        physicalAs<ICalibrationConstantsPhysicalDravik>(physical);
        return createTransformatorTrap(functional, physical);
    }
    if (auto linear = as<ICalibrationConstantsFunctionalLinear>(functional)) {
        // This family has a single class, so it is built right here without a further choice by
        // coefficients.
        return ICalibrationTransformatorPtr(
            new CalibrationTransformatorLinear(linear, physicalAs<ICalibrationConstantsPhysicalLinear>(physical)));
    }
    VEXO_THROW(std::invalid_argument(
        "CalibrationTransformatorFactory::createTransformator: invalid transformator: type unknown"));
}

// Only the physical values come from the caller; the functional constants are fixed to 0.0 and
// 1.0. Going through createTransformatorTrap keeps the choice between the linear and the quadratic
// class in one place.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorTrapFromPhysical(
    double beginRawMass, double measurementsPerRawMass) const {
    ICalibrationConstantsFunctionalPtr f(new Constants::CalibrationConstantsFunctionalDravik(0.0, 1.0));
    return createTransformatorTrap(f, makeConstantsPhysicalDravik(beginRawMass, measurementsPerRawMass));
}

// Pairs the two coefficients with default physical constants and builds the class directly, since
// both makers already return matching types.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorLinearFromCoefficients(
    double c0, double c1) const {
    return ICalibrationTransformatorPtr(new CalibrationTransformatorLinear(makeConstantsFunctionalLinear(c0, c1),
                                                                           makeDefaultConstantsPhysicalLinear()));
}

// Splits the values over the two constant objects: alpha, beta, freqHigh and the quadratic flag go
// to the functional side, freqLow, freqWidth and size to the physical side. calibMode and
// ftmsRawMode are written to both, so the two objects agree on them.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorIcrFromValues(
    int size, int calibMode, int ftmsRawMode, bool quadraticFlag, double freqLow, double freqWidth, double alpha,
    double beta, double freqHigh) const {
    // Runs first, so a mode outside 0..6 or mode 2 throws before any physical constants are made.
    // Modes 3 and 6 pass this step and are rejected by createTransformatorIcr at the end.
    auto f = createConstantsFunctionalIcr(size, calibMode, ftmsRawMode, quadraticFlag, alpha, beta, freqHigh);
    auto p = makeDefaultConstantsPhysicalFTMS();
    p->SetFreqLow(freqLow);
    p->SetFreqWidth(freqWidth);
    p->SetSize(size);
    p->SetCalibMode(calibMode);
    p->SetFtmsRawMode(ftmsRawMode);
    return createTransformatorIcr(f, p);
}

// Chooses between the linear and the quadratic TOF class by the value of C2, after checking the
// functional and then the physical type.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorTof(
    ICalibrationConstantsFunctionalPtr functional, ICalibrationConstantsPhysicalPtr physical) const {
    auto f = as<ICalibrationConstantsFunctionalTOF1>(functional);
    if (!f) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Transformation::CalibrationTransformatorFactory::createTransformatorTof: funcConsts is "
            "not of type ICalibrationConstantsFunctionalTOF1"));
    }
    auto p = physicalAs<ICalibrationConstantsPhysicalTOF>(physical);
    // An exact comparison without tolerance: 0.0 and -0.0 select the linear class, while even a C2
    // of 1e-12 selects the quadratic one.
    if (f->GetC2() == 0.0) {
        return ICalibrationTransformatorPtr(new CalibrationTransformatorTOFLinear(f, p));
    }
    return boost::make_shared<CalibrationTransformatorTOFQuadratic>(f, p);
}

// The parameters start with the physical values, while createTransformatorTof takes the functional
// constants first, so the two groups change places here. A c2 of 0.0 leads to the linear class.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorTofFromValues(double timeDelay,
                                                                                               double timeBase,
                                                                                               double c0, double c1,
                                                                                               double c2) const {
    return createTransformatorTof(makeConstantsFunctionalTOF1(c0, c1, c2),
                                  makeConstantsPhysicalTOF(timeDelay, timeBase));
}

// Picks the simplest of three classes that covers the nonzero coefficients. The cubic test has to
// come first, because C2 alone does not tell whether C3 or the shift is in use.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorTof2(
    ICalibrationConstantsFunctionalPtr functional, ICalibrationConstantsPhysicalPtr physical) const {
    auto f = as<ICalibrationConstantsFunctionalTOF2>(functional);
    if (!f) {
        VEXO_THROW(
            std::invalid_argument("vexo::calibration::Transformation::CalibrationTransformatorFactory::"
                                  "createTransformatorTof2: funcConsts is "
                                  "not of type ICalibrationConstantsFunctionalTOF2"));
    }
    auto p = physicalAs<ICalibrationConstantsPhysicalTOF>(physical);
    // A nonzero shift is enough for the cubic class, even if C3 is 0. With shift 0 and C3 0, a C2
    // of 0 gives the linear class and a C2 of 0.5 the quadratic one. The negated form also sends
    // NaN to the cubic class.
    if (!(f->GetShift() == 0.0) || !(f->GetC3() == 0.0)) {
        return ICalibrationTransformatorPtr(new CalibrationTransformatorTOF2Cubic(f, p));
    }
    if (f->GetC2() == 0.0) return ICalibrationTransformatorPtr(new CalibrationTransformatorTOF2Linear(f, p));
    return ICalibrationTransformatorPtr(new CalibrationTransformatorTOF2Quadratic(f, p));
}

// The first five numbers become the TOF base in the order timeDelay, timeBase, c0, c1, c2; the
// rest, with the two coefficient lists, goes into the polynomial. The base can be linear or
// quadratic, depending on the fifth number.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorPsd(
    double d1, double d2, double d3, double d4, double d5, double d6, double d7, double d8, double d9, int minArg,
    int maxArg, const std::vector<double>& spcCoefficients, const std::vector<double>& ocpCoefficients) const {
    const ICalibrationTransformatorFactory& self = *this;
    ICalibrationTransformatorPtr base = self.createTransformatorTofFromValues(d1, d2, d3, d4, d5);
    // The polynomial takes the argument limits as doubles, hence the casts from int. The
    // constructor expects four numbers ahead of them, so the order of this list must not change.
    ICalibrationPolynomialPSDPtr polynomial(new CalibrationPolynomialPSDZELB(
        spcCoefficients, ocpCoefficients, d6, d7, d8, d9, static_cast<double>(minArg), static_cast<double>(maxArg)));
    return ICalibrationTransformatorPtr(new CalibrationTransformatorPSD(base, polynomial));
}

// Builds the TOF base from the first five numbers, just like createTransformatorPsd, and fills the
// polynomial through setters. Several inputs serve two settings, so a change to one setter of such
// a pair makes the two values drift apart.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorVorp(
    double d1, double d2, double d3, double d4, double d5, double d6, double d7,
    const std::vector<double>& vorpCoefficients, double d8, double d9, double d10, int idxRangeLow,
    int idxRangeHigh) const {
    const ICalibrationTransformatorFactory& self = *this;
    ICalibrationTransformatorPtr base = self.createTransformatorTofFromValues(d1, d2, d3, d4, d5);
    auto polynomial = boost::make_shared<CalibrationPolynomialVORP1>();
    polynomial->SetVorpCoefficients(vorpCoefficients);
    // One number sets both the lower argument limit and the lower calibration time; the upper pair
    // below works the same way.
    polynomial->SetMinArg(d9);
    polynomial->SetCalibTimeMin(d9);
    polynomial->SetMaxArg(d10);
    polynomial->SetCalibTimeMax(d10);
    // The calibration parent mass comes from the eighth number and the parent mass from the sixth;
    // both are doubles, so the compiler would not notice a swap.
    polynomial->SetCalibrationParentMass(d8);
    polynomial->SetParentMass(d6);
    // VorpTime and CorrectionTime start out with the same value.
    polynomial->SetVorpTime(d7);
    polynomial->SetCorrectionTime(d7);
    polynomial->SetFirstIndex(idxRangeLow);
    polynomial->SetLastIndex(idxRangeHigh);
    // Set explicitly so that the index range given just above is not ignored.
    polynomial->SetIgnoreIndexBounds(false);
    return ICalibrationTransformatorPtr(new CalibrationTransformatorVORP1(polynomial, base));
}

// The mode stored in the functional constants decides the class: 0 and 4 give
// CalibrationTransformatorFTMS04, 1 and 5 give CalibrationTransformatorFTMS15, and 2, 3 and 6 are
// refused. The mode in the physical constants is not consulted here.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorIcr(
    ICalibrationConstantsFunctionalPtr functional, ICalibrationConstantsPhysicalPtr physical) const {
    auto f = as<ICalibrationConstantsFunctionalFTMS>(functional);
    if (!f) {
        VEXO_THROW(std::invalid_argument(
            "vexo::calibration::Transformation::CalibrationTransformatorFactory::createTransformatorIcr: expected "
            "ICalibrationConstantsFunctionalFTMS"));
    }
    const int mode = f->GetCalibMode();
    // A mode outside 0..6 throws std::runtime_error, while a known but unsupported one throws
    // std::invalid_argument. Callers that catch only one of these types will miss the other.
    if (mode < 0 || mode > 6) {
        VEXO_THROW(
            std::runtime_error("CalibrationTransformatorFactory::createTransformatorIcr: unknown ftms mode. Expected "
                               "0..6, but CalibMode = " +
                               std::to_string(mode)));
    }
    if (mode == 2) {
        VEXO_THROW(
            std::invalid_argument("CalibrationTransformatorFactory::createTransformatorIcr: mode 2 not supported"));
    }
    if (mode == 3 || mode == 6) {
        VEXO_THROW(std::invalid_argument(
            "CalibrationTransformatorFactory::createTransformatorIcr: mode 3 and 6 not supported"));
    }
    auto p = physicalAs<ICalibrationConstantsPhysicalFTMS>(physical);
    if (mode == 0 || mode == 4) {
        // The mode is just a number in the constants, so the object behind it may still be of the
        // other FTMS kind; this cast makes sure that mode and type fit together.
        auto f04 = as<ICalibrationConstantsFunctionalFTMS04>(functional);
        if (!f04) VEXO_THROW(std::invalid_argument(kTypesDiffer));
        return ICalibrationTransformatorPtr(new CalibrationTransformatorFTMS04(f04, p));
    }
    // Only modes 1 and 5 can get this far, because the checks above have thrown or returned for
    // the other values.
    auto f15 = as<ICalibrationConstantsFunctionalFTMS1356>(functional);
    if (!f15) VEXO_THROW(std::invalid_argument(kTypesDiffer));
    return ICalibrationTransformatorPtr(new CalibrationTransformatorFTMS15(f15, p));
}

// Chooses between the linear and the quadratic Dravik class by comparing C2 with C1, not with zero
// as the TOF methods do.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createTransformatorTrap(
    ICalibrationConstantsFunctionalPtr functional, ICalibrationConstantsPhysicalPtr physical) const {
    auto f = as<ICalibrationConstantsFunctionalDravik>(functional);
    if (!f) {
        VEXO_THROW(
            std::invalid_argument("vexo::calibration::Transformation::CalibrationTransformatorFactory::"
                                  "createTransformatorTrap: funcConsts is "
                                  "not of type ICalibrationConstantsFunctionalDravik"));
    }
    auto p = physicalAs<ICalibrationConstantsPhysicalDravik>(physical);
    // C2 counts as negligible when its size is at most one billionth of C1. With C1 = 2.0 the
    // limit is 2e-9, so C2 = 1e-9 gives the linear class and C2 = 5e-9 the quadratic one. If both
    // are 0, the comparison holds and the linear class is used.
    if (f->GetC1() * 1e-9 >= std::fabs(f->GetC2())) {
        return ICalibrationTransformatorPtr(new CalibrationTransformatorDravikLinear(f, p));
    }
    return ICalibrationTransformatorPtr(new CalibrationTransformatorDravikQuadratic(f, p));
}

// The type of the polynomial selects the wrapper, with HPC tried before PSD. A null polynomial
// fails both casts and ends in the exception; the base is passed on without a check of its own.
ICalibrationTransformatorPtr CalibrationTransformatorFactory::createDecoratedTransformator(
    ICalibrationTransformatorPtr base, ICalibrationPolynomialPtr polynomial) const {
    if (auto hpc = boost::dynamic_pointer_cast<ICalibrationPolynomialHPC>(polynomial)) {
        return makeTransformatorHPC(base, hpc);
    }
    if (auto psd = boost::dynamic_pointer_cast<ICalibrationPolynomialPSD>(polynomial)) {
        return ICalibrationTransformatorPtr(new CalibrationTransformatorPSD(base, psd));
    }
    VEXO_THROW(std::invalid_argument(
        "CalibrationTransformatorFactory::createDecoratedTransformator: invalid transformator: type unknown"));
}

// The first parameter is unnamed because the size plays no part in the functional constants. This
// method accepts more modes than createTransformatorIcr does: 3 and 6 yield constants here but no
// transformator there.
ICalibrationConstantsFunctionalPtr CalibrationTransformatorFactory::createConstantsFunctionalIcr(
    int, int calibMode, int ftmsRawMode, bool flag, double alpha, double beta, double freqHigh) const {
    if (calibMode < 0 || calibMode > 6) {
        VEXO_THROW(std::runtime_error("unknown icr mode in serialization"));
    }
    if (calibMode == 2) {
        VEXO_THROW(std::invalid_argument(
            "CalibrationTransformatorFactory::createConstantsFunctionalIcr: mode 2 not supported"));
    }
    boost::shared_ptr<ICalibrationConstantsFunctionalFTMS> constants;
    if (calibMode == 0 || calibMode == 4) {
        // alpha and the quadratic flag have no place in this kind of constants, so both are
        // dropped without notice for modes 0 and 4.
        constants = makeConstantsFunctionalFTMS04(beta, freqHigh, calibMode);
    } else {
        auto quadratic = makeConstantsFunctionalFTMS1356(alpha, beta, freqHigh, calibMode);
        quadratic->SetQuadraticFlag(flag);
        constants = quadratic;
    }
    // Applied to both kinds after the branch. createTransformatorIcr later reads this mode back to
    // choose the class, so it has to match the type created above.
    constants->SetCalibMode(calibMode);
    constants->SetFtmsRawMode(ftmsRawMode);
    return constants;
}

}  // namespace Transformation

// Each call creates a new factory, owned by the returned pointer.
ICalibrationTransformatorFactoryPtr makeCalibrationTransformatorFactory() {
    return ICalibrationTransformatorFactoryPtr(new Transformation::CalibrationTransformatorFactory());
}

using namespace Transformation;

// Builds the linear class even if C2 is not zero; callers who want the choice made from the
// coefficients use createTransformatorTof.
ICalibrationTransformatorPtr makeTransformatorTOFLinear(ICalibrationConstantsFunctionalPtr f,
                                                        ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorTOFLinear, ICalibrationConstantsFunctionalTOF1,
                ICalibrationConstantsPhysicalTOF>("makeTransformatorTOFLinear", "ICalibrationConstantsFunctionalTOF1",
                                                  "ICalibrationConstantsPhysicalTOF", f, p);
}
ICalibrationTransformatorPtr makeTransformatorTOFQuadratic(ICalibrationConstantsFunctionalPtr f,
                                                           ICalibrationConstantsPhysicalPtr p) {
    auto tf = as<ICalibrationConstantsFunctionalTOF1>(f);
    auto tp = as<ICalibrationConstantsPhysicalTOF>(p);
    // With at least one cast failed, make is certain to throw; it is called just for its error
    // text, which names the constants at fault.
    if (!tf || !tp) {
        return make<CalibrationTransformatorTOFQuadratic, ICalibrationConstantsFunctionalTOF1,
                    ICalibrationConstantsPhysicalTOF>("makeTransformatorTOFQuadratic",
                                                      "ICalibrationConstantsFunctionalTOF1",
                                                      "ICalibrationConstantsPhysicalTOF", f, p);
    }
    // make_shared puts the object and its reference count into one allocation, unlike the new used
    // inside make.
    return boost::make_shared<CalibrationTransformatorTOFQuadratic>(tf, tp);
}
// C2, C3 and the shift are not looked at, so the caller has to know that the linear form fits.
ICalibrationTransformatorPtr makeTransformatorTOF2Linear(ICalibrationConstantsFunctionalPtr f,
                                                         ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorTOF2Linear, ICalibrationConstantsFunctionalTOF2,
                ICalibrationConstantsPhysicalTOF>("makeTransformatorTOF2Linear", "ICalibrationConstantsFunctionalTOF2",
                                                  "ICalibrationConstantsPhysicalTOF", f, p);
}
// Accepts constants with a nonzero C3 or shift, for which createTransformatorTof2 would have taken
// the cubic class.
ICalibrationTransformatorPtr makeTransformatorTOF2Quadratic(ICalibrationConstantsFunctionalPtr f,
                                                            ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorTOF2Quadratic, ICalibrationConstantsFunctionalTOF2,
                ICalibrationConstantsPhysicalTOF>("makeTransformatorTOF2Quadratic",
                                                  "ICalibrationConstantsFunctionalTOF2",
                                                  "ICalibrationConstantsPhysicalTOF", f, p);
}
// Also takes constants whose C3 and shift are both 0, so the cubic class can be requested where
// the factory would pick a simpler one.
ICalibrationTransformatorPtr makeTransformatorTOF2Cubic(ICalibrationConstantsFunctionalPtr f,
                                                        ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorTOF2Cubic, ICalibrationConstantsFunctionalTOF2,
                ICalibrationConstantsPhysicalTOF>("makeTransformatorTOF2Cubic", "ICalibrationConstantsFunctionalTOF2",
                                                  "ICalibrationConstantsPhysicalTOF", f, p);
}
// Differs from createTransformatorLinearFromCoefficients in that the caller brings the physical
// constants instead of getting default ones.
ICalibrationTransformatorPtr makeTransformatorLinear(ICalibrationConstantsFunctionalPtr f,
                                                     ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorLinear, ICalibrationConstantsFunctionalLinear,
                ICalibrationConstantsPhysicalLinear>("makeTransformatorLinear", "ICalibrationConstantsFunctionalLinear",
                                                     "ICalibrationConstantsPhysicalLinear", f, p);
}
// The comparison of C2 with C1 made in createTransformatorTrap does not take place here.
ICalibrationTransformatorPtr makeTransformatorDravikLinear(ICalibrationConstantsFunctionalPtr f,
                                                           ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorDravikLinear, ICalibrationConstantsFunctionalDravik,
                ICalibrationConstantsPhysicalDravik>("makeTransformatorDravikLinear",
                                                     "ICalibrationConstantsFunctionalDravik",
                                                     "ICalibrationConstantsPhysicalDravik", f, p);
}
// Gives the quadratic class even for a C2 that createTransformatorTrap would treat as negligible.
ICalibrationTransformatorPtr makeTransformatorDravikQuadratic(ICalibrationConstantsFunctionalPtr f,
                                                              ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorDravikQuadratic, ICalibrationConstantsFunctionalDravik,
                ICalibrationConstantsPhysicalDravik>("makeTransformatorDravikQuadratic",
                                                     "ICalibrationConstantsFunctionalDravik",
                                                     "ICalibrationConstantsPhysicalDravik", f, p);
}
// Checks the type of the constants but not their CalibMode, so none of the mode errors of
// createTransformatorIcr can come from this function.
ICalibrationTransformatorPtr makeTransformatorFTMS04(ICalibrationConstantsFunctionalPtr f,
                                                     ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorFTMS04, ICalibrationConstantsFunctionalFTMS04,
                ICalibrationConstantsPhysicalFTMS>("makeTransformatorFTMS04", "ICalibrationConstantsFunctionalFTMS04",
                                                   "ICalibrationConstantsPhysicalFTMS", f, p);
}
// The functional interface covers more modes than the class name suggests. createTransformatorIcr
// refuses 3 and 6 before it reaches this class, but here the mode is not read, so the caller has
// to see to it.
ICalibrationTransformatorPtr makeTransformatorFTMS15(ICalibrationConstantsFunctionalPtr f,
                                                     ICalibrationConstantsPhysicalPtr p) {
    return make<CalibrationTransformatorFTMS15, ICalibrationConstantsFunctionalFTMS1356,
                ICalibrationConstantsPhysicalFTMS>("makeTransformatorFTMS15", "ICalibrationConstantsFunctionalFTMS1356",
                                                   "ICalibrationConstantsPhysicalFTMS", f, p);
}

}  // namespace vexo::calibration
