/*
 * Measures how well a calibration maps raw values to reference masses, and manages the bounds
 * checkers and HPC part inside a chain of transformator decorators. Deviations convert all raw
 * values in one batch, turn the masses into errors and reduce those to one number, with -1 as the
 * failure value. The bounds methods walk the chain from the outermost decorator inwards and act on
 * the first checker of the wanted interface. Changing or unlinking an inner checker edits the
 * chain in place, so other holders of the same transformators see it too.
 */
#include <vexo/calibration/utilities/CalibrationUtilities.hpp>

#include <vexo/calibration/transformation/CalibrationTransformatorBoundsChecker.hpp>
#include <vexo/calibration/utilities/TransformationFunctors.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>
#include <cmath>

namespace vexo::calibration::Utilities {

namespace {

// Names the calling operation in the message. The deviation methods do not use this check; they
// report an empty transformator as -1.
void requireTransformator(const ICalibrationTransformatorPtr& t, const char* operation) {
    if (!t) {
        VEXO_THROW(
            std::invalid_argument(std::string("CalibrationUtilities::") + operation + ": the transformator is empty"));
    }
}

/// Errors of the masses of all raw values (one batch call) against their references, paired up to the
/// shorter list; false when the conversion failed.
template <class Error>
bool massErrors(const ICalibrationTransformatorPtr& t, const std::vector<double>& raws, const std::vector<double>& refs,
                Error error, std::vector<double>& errors) {
    // False becomes -1 in the callers. A deviation is a square root and cannot be negative, so -1
    // stays distinguishable from a result.
    if (!t) return false;
    std::vector<double> masses;
    try {
        t->RawToMass(raws, masses);
    } catch (const std::exception&) {
        return false;
    }
    // All raw values are converted, but only pairs count: 5 raws with 3 references give 3 errors.
    // The conversion must deliver a mass for each of these n raw values, because masses is indexed
    // without a check.
    const std::size_t n = std::min(raws.size(), refs.size());
    errors.resize(n);
    for (std::size_t i = 0; i < n; ++i) errors[i] = error(refs[i], masses[i]);
    return true;
}

// The sign is reference minus mass, the opposite of computeErrorPpm; squaring in the deviations
// makes it irrelevant there. A reference that is not positive gives 0 instead of a division by
// zero.
double ppmError(double ref, double mass) { return ref > 0 ? (ref - mass) / ref * 1e6 : 0.0; }
double daError(double ref, double mass) { return ref - mass; }
// Unlike daError, a reference of zero or below contributes 0 rather than the full mass. The entry
// still counts towards n.
double daErrorOfKnown(double ref, double mass) { return ref > 0 ? ref - mass : 0.0; }

/// sqrt((n - 1) / 2) Gamma((n - 1) / 2) / Gamma(n / 2); -1 when a Gamma value cannot be evaluated.
double smallSampleFactor(std::size_t n) {
    // For n = 2 the factor is sqrt(0.5) * Gamma(0.5) / Gamma(1), about 1.2533; for n = 3 it is 1 /
    // Gamma(1.5), about 1.1284. It approaches 1 as n grows. For n = 1 the numerator asks for
    // Gamma(0), a pole, which Boost reports by throwing under its default policy.
    try {
        const double nd = static_cast<double>(n);
        const double numerator = boost::math::tgamma((nd - 1) / 2);
        const double denominator = boost::math::tgamma(nd / 2);
        if (denominator == 0) return -1;
        return std::sqrt((nd - 1) / 2) * numerator / denominator;
    } catch (const std::exception&) {
        return -1;
    }
}

// The spread is taken about zero, not about the mean, so a constant offset counts as deviation.
// Errors 3 and 4 give sqrt(25 / 1) = 5. Fewer than two errors give 0, which also keeps the divisor
// n - 1 above zero.
double plainDeviation(const std::vector<double>& errors) {
    const std::size_t n = errors.size();
    if (n < 2) return 0.0;
    double sum = 0.0;
    for (double e : errors) sum += e * e;
    return std::sqrt(sum / static_cast<double>(n - 1));
}

// Here k is the number of fitted parameters, taken off the degrees of freedom. Errors 1, 1, 1 with
// k = 1 give sqrt(3 / 2), about 1.2247, times the factor 1.1284 for n = 3, about 1.382.
double correctedDeviation(const std::vector<double>& errors, unsigned k) {
    const std::size_t n = errors.size();
    // Must precede the division: n - k is unsigned and would be zero or wrap around. An empty list
    // therefore gives -1 here, while plainDeviation gives 0 for it.
    if (k >= n) return -1;
    double sum = 0.0;
    for (double e : errors) sum += e * e;
    const double s = std::sqrt(sum / static_cast<double>(n - k));
    const double factor = smallSampleFactor(n);
    if (factor < 0) return -1;
    return s * factor;
}

// Tests the outermost transformator first, then follows the decorators inwards, so with several
// matching checkers the outermost wins. The walk ends without a result at the first transformator
// that is not a decorator, or at a decorator that holds nothing.
template <class I>
boost::shared_ptr<I> findChecker(const ICalibrationTransformatorPtr& t) {
    if (auto checker = boost::dynamic_pointer_cast<I>(t)) return checker;
    ICalibrationTransformator* current = t.get();
    while (auto* decorator = dynamic_cast<ICalibrationTransformatorDecorator*>(current)) {
        current = decorator->GetDecoratedTransformator();
        if (current == nullptr) return {};
        // This aliasing shared_ptr points to the inner checker but shares ownership with t, so
        // holding the checker keeps the head of the chain alive.
        if (auto* checker = dynamic_cast<I*>(current)) return boost::shared_ptr<I>(t, checker);
    }
    return {};
}

/// An owning pointer to a transformator held inside a decorator chain.
ICalibrationTransformatorPtr owning(ICalibrationTransformator* t) {
    // shared_from_this needs an object that a shared_ptr already owns, so chain members must not
    // be stack objects or held by raw pointer alone.
    return t != nullptr ? t->shared_from_this() : ICalibrationTransformatorPtr();
}

// Removes only the outermost match. With the checker at the head, the result is what it decorates,
// possibly empty; otherwise the chain is relinked and the head t is returned, as it is when
// nothing matches. The caller must go on with the returned pointer.
template <class I>
ICalibrationTransformatorPtr removeChecker(const ICalibrationTransformatorPtr& t) {
    if (auto checker = boost::dynamic_pointer_cast<I>(t)) return owning(checker->GetDecoratedTransformator());
    ICalibrationTransformator* current = t.get();
    while (auto* decorator = dynamic_cast<ICalibrationTransformatorDecorator*>(current)) {
        ICalibrationTransformator* inner = decorator->GetDecoratedTransformator();
        if (inner == nullptr) break;
        if (auto* checker = dynamic_cast<I*>(inner)) {
            // The argument is evaluated before the setter runs, so the inner part already has its
            // own owner should the setter release the checker that held it.
            decorator->SetDecoratedTransformator(owning(checker->GetDecoratedTransformator()));
            return t;
        }
        current = inner;
    }
    return t;
}

}  // namespace

// Works on the shorter of the two lists and converts value by value. Unlike the deviation methods
// it lets conversion errors through, and out then keeps the errors computed so far.
void CalibrationUtilities::computeErrorsPpm(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                            const std::vector<double>& refs, std::vector<double>& out) const {
    requireTransformator(t, "computeErrorsPpm");
    out.clear();
    const std::size_t n = std::min(raws.size(), refs.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(computeErrorPpm(t, raws[i], refs[i]));
}

double CalibrationUtilities::computeErrorPpm(ICalibrationTransformatorPtr t, double raw, double ref) const {
    requireTransformator(t, "computeErrorPpm");
    // Written as a negation so that a NaN reference also yields 0. Otherwise the sign is mass
    // minus reference: 500.001 against 500 is +2 ppm.
    if (!(ref > 0)) return 0.0;
    return (t->RawToMass(raw) - ref) / ref * 1e6;
}

// With a parameter count the small-sample correction applies and references that are not positive
// give zero error; the overload without it uses neither.
double CalibrationUtilities::computeStandardDeviationDa(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                                        const std::vector<double>& refs, unsigned numParameters) const {
    std::vector<double> errors;
    if (!massErrors(t, raws, refs, daErrorOfKnown, errors)) return -1;
    return correctedDeviation(errors, numParameters);
}

double CalibrationUtilities::computeStandardDeviationDa(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                                        const std::vector<double>& refs) const {
    std::vector<double> errors;
    if (!massErrors(t, raws, refs, daError, errors)) return -1;
    return plainDeviation(errors);
}

double CalibrationUtilities::computeStandardDeviationPpm(ICalibrationTransformatorPtr t,
                                                         const std::vector<double>& raws,
                                                         const std::vector<double>& refs,
                                                         unsigned numParameters) const {
    std::vector<double> errors;
    if (!massErrors(t, raws, refs, ppmError, errors)) return -1;
    return correctedDeviation(errors, numParameters);
}

double CalibrationUtilities::computeStandardDeviationPpm(ICalibrationTransformatorPtr t,
                                                         const std::vector<double>& raws,
                                                         const std::vector<double>& refs) const {
    std::vector<double> errors;
    if (!massErrors(t, raws, refs, ppmError, errors)) return -1;
    return plainDeviation(errors);
}

ICalibrationTransformatorPtr CalibrationUtilities::setRawBounds(ICalibrationTransformatorPtr t, double low,
                                                                double high) const {
    requireTransformator(t, "setRawBounds");
    // An existing checker, even one deep in the chain, is updated rather than wrapped again, so
    // repeated calls do not stack checkers. The order of low and high is not tested here.
    if (auto checker = findChecker<ICalibrationTransformatorRawBoundsChecker>(t)) {
        checker->SetLowerBound(low);
        checker->SetUpperBound(high);
        return boost::dynamic_pointer_cast<ICalibrationTransformator>(checker);
    }
    return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorRawBoundsChecker(t, low, high));
}

ICalibrationTransformatorPtr CalibrationUtilities::removeRawBounds(ICalibrationTransformatorPtr t) const {
    requireTransformator(t, "removeRawBounds");
    return removeChecker<ICalibrationTransformatorRawBoundsChecker>(t);
}

// Low and high are written only when a checker exists; on false they keep the caller's values.
bool CalibrationUtilities::getRawBounds(ICalibrationTransformatorPtr t, double& low, double& high) const {
    requireTransformator(t, "getRawBounds");
    auto checker = findChecker<ICalibrationTransformatorRawBoundsChecker>(t);
    if (!checker) return false;
    low = checker->GetLowerBound();
    high = checker->GetUpperBound();
    return true;
}

bool CalibrationUtilities::hasRawBounds(ICalibrationTransformatorPtr t) const {
    requireTransformator(t, "hasRawBounds");
    return static_cast<bool>(findChecker<ICalibrationTransformatorRawBoundsChecker>(t));
}

ICalibrationTransformatorRawBoundsCheckerPtr CalibrationUtilities::getRawBoundsChecker(
    ICalibrationTransformatorPtr t) const {
    requireTransformator(t, "getRawBoundsChecker");
    return findChecker<ICalibrationTransformatorRawBoundsChecker>(t);
}

ICalibrationTransformatorPtr CalibrationUtilities::setIndexBounds(ICalibrationTransformatorPtr t, int low,
                                                                  int high) const {
    return setIndexBounds(t, static_cast<double>(low), static_cast<double>(high));
}

ICalibrationTransformatorPtr CalibrationUtilities::setIndexBounds(ICalibrationTransformatorPtr t, double low,
                                                                  double high) const {
    requireTransformator(t, "setIndexBounds");
    if (auto checker = findChecker<ICalibrationTransformatorIndexBoundsChecker>(t)) {
        checker->SetLowerBound(low);
        checker->SetUpperBound(high);
        return boost::dynamic_pointer_cast<ICalibrationTransformator>(checker);
    }
    return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorIndexBoundsChecker(t, low, high));
}

bool CalibrationUtilities::getIndexBounds(ICalibrationTransformatorPtr t, int& low, int& high) const {
    // The locals must be double: their type selects the double overload below, which does the
    // search and the empty check. Truncation happens only after success, so the int outputs stay
    // untouched on false.
    double l = 0, h = 0;
    if (!getIndexBounds(t, l, h)) return false;
    low = detail::truncateIndex(l);
    high = detail::truncateIndex(h);
    return true;
}

bool CalibrationUtilities::getIndexBounds(ICalibrationTransformatorPtr t, double& low, double& high) const {
    requireTransformator(t, "getIndexBounds");
    auto checker = findChecker<ICalibrationTransformatorIndexBoundsChecker>(t);
    if (!checker) return false;
    low = checker->GetLowerBound();
    high = checker->GetUpperBound();
    return true;
}

ICalibrationTransformatorPtr CalibrationUtilities::removeIndexBounds(ICalibrationTransformatorPtr t) const {
    requireTransformator(t, "removeIndexBounds");
    return removeChecker<ICalibrationTransformatorIndexBoundsChecker>(t);
}

bool CalibrationUtilities::hasIndexBounds(ICalibrationTransformatorPtr t) const {
    requireTransformator(t, "hasIndexBounds");
    return static_cast<bool>(findChecker<ICalibrationTransformatorIndexBoundsChecker>(t));
}

ICalibrationTransformatorIndexBoundsCheckerPtr CalibrationUtilities::getIndexBoundsChecker(
    ICalibrationTransformatorPtr t) const {
    requireTransformator(t, "getIndexBoundsChecker");
    return findChecker<ICalibrationTransformatorIndexBoundsChecker>(t);
}

bool CalibrationUtilities::hasHPC(const ICalibrationTransformator* t) const { return getHPC(t) != nullptr; }

// The transformator itself is tested before its decorated one, and null is a valid input that
// gives null, so hasHPC needs no check of its own.
const ICalibrationTransformatorHPC* CalibrationUtilities::getHPC(const ICalibrationTransformator* t) const {
    while (t != nullptr) {
        if (const auto* hpc = dynamic_cast<const ICalibrationTransformatorHPC*>(t)) return hpc;
        const auto* decorator = dynamic_cast<const ICalibrationTransformatorDecorator*>(t);
        if (decorator == nullptr) return nullptr;
        t = decorator->GetDecoratedTransformator();
    }
    return nullptr;
}

ICalibrationTransformatorHPC* CalibrationUtilities::getHPC(ICalibrationTransformator* t) const {
    // The cast to const selects the other overload; without it this method would call itself
    // endlessly. Casting const away again is permissible because the caller handed in a non-const
    // chain.
    return const_cast<ICalibrationTransformatorHPC*>(getHPC(static_cast<const ICalibrationTransformator*>(t)));
}

}  // namespace vexo::calibration::Utilities
