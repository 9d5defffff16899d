/*
 * Implements TOF calibrations in which time is a polynomial of degree one, two or three in
 * sqrt(mass + shift), and finds the mass range in which they can be used. The linear and quadratic
 * classes share most members through a macro and derive their range from the monotonic part of the
 * polynomial. The cubic class intersects its range with that of a quadratic approximation, first
 * in mass and then in time, maps the times back to masses by root finding, and finally narrows the
 * range until converting a mass to time and back stays within a given error.
 */
#include <vexo/calibration/transformation/tof2/CalibrationTransformatorTOF2.hpp>

#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>
#include <vexo/calibration/transformation/monotonic_range.hpp>

#include <algorithm>
#include <complex>
#include <iomanip>
#include <limits>
#include <sstream>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>

namespace vexo::calibration::Transformation {

namespace {

// c1 is held as stored; the code that evaluates the polynomial turns it into the linear
// coefficient sqrt(1e12 / c1).
struct Tof2Values {
    double c0, c1, c2, c3, shift;
};

// Throws for constants of another type, with the operation name leading the message to show which
// call failed. Callers can therefore use the returned values without a check of their own.
Tof2Values storedTof2(const ICalibrationTransformator& t, const char* operation) {
    auto tof2 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(t.GetFunctionalConstants());
    if (!tof2) {
        VEXO_THROW(std::invalid_argument(
            std::string(operation) + ": the functional constants are not of type ICalibrationConstantsFunctionalTOF2"));
    }
    return {tof2->GetC0(), tof2->GetC1(), tof2->GetC2(), tof2->GetC3(), tof2->GetShift()};
}

// The polynomial variable is sqrt(mass + shift), not the mass, which is why the shift is passed on
// separately. Coefficients above the requested order are left out; this is how the cubic class
// gets both its quadratic approximation (order 2) and its full range (order 3) from the same
// constants.
std::pair<double, double> tof2Range(const ICalibrationTransformator& t, double massInside, int order) {
    const Tof2Values v = storedTof2(t, "monotonicMassRange");
    vigra::Polynomial<double> p(static_cast<unsigned int>(order), 1e-14);
    p[0] = v.c0;
    // c1 enters inversely and under the root: c1 = 1e6 gives sqrt(1e12 / 1e6) = 1000. It has to be
    // positive to yield a finite coefficient.
    p[1] = std::sqrt(1e12 / v.c1);
    if (order >= 2) p[2] = v.c2;
    if (order >= 3) p[3] = v.c3;
    return monotonicPolyShiftedSqrtRange(p, massInside, v.shift);
}

std::string pairText(std::pair<double, double> p) {
    std::ostringstream os;
    os << "[ " << p.first << " / " << p.second << " ]";
    return os.str();
}

const char* const kTof2TempCompTag = "V1.0CTOF2TemperatureCompensatedCalibrationConstants";

}  // namespace

// Starts from 9 and adds 1 for temperature compensation and 2 for measurement mode info, so the
// four combinations map to distinct values from 9 to 12. Compensated constants without mode info
// give 10, with it 12.
std::uint16_t tof2BlobType(const ICalibrationTransformator& transformator) {
    const bool compensated =
        static_cast<bool>(boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
            transformator.GetFunctionalConstants()));
    const bool mode = static_cast<bool>(transformator.GetMeasurementModeInfo());
    return static_cast<std::uint16_t>(9 + (compensated ? 1 : 0) + (mode ? 2 : 0));
}

namespace detail {
// The compensation tag is only a prefix; the ordinary constants tag and the data follow it in
// either case.
void appendTof2Data(std::string& out, const ICalibrationConstantsPhysicalPtr& physical,
                    const ICalibrationConstantsFunctionalPtr& functional) {
    if (dynamic_cast<const ICalibrationConstantsFunctionalTemperatureCompensation*>(functional.get()) != nullptr) {
        out += kTof2TempCompTag;
        out += ' ';
    }
    appendTwice(out, "V1.0CTOF2CalibrationConstants", physical, functional);
}
}  // namespace detail

// Members that the linear and quadratic classes have in common. Clone relies on the copy
// constructors written out below, so a new data member must be handled there too.
#define VEXO_CALIB_TOF2_DEFINE(ClassName, Degree, Order)                                                     \
    ClassName::ClassName(ICalibrationConstantsFunctionalTOF2Ptr functional,                                  \
                         ICalibrationConstantsPhysicalTOFPtr physical)                                       \
        : Transformator(functional, physical), TransformatorFunctionalDegree(Degree) {}                      \
    std::unique_ptr<ICloneable> ClassName::Clone() const { return std::make_unique<ClassName>(*this); }      \
    std::string ClassName::Print() const {                                                                   \
        return printFrame<ICalibrationConstantsFunctionalTOF2, ICalibrationConstantsPhysicalTOF>(#ClassName, \
                                                                                                 "\n\t]\n"); \
    }                                                                                                        \
    void ClassName::SerializeToBlob(std::vector<unsigned char>& blob) const {                                \
        CCOConversionUtil::appendTof2Block(*this, blob);                                                     \
    }                                                                                                        \
    void ClassName::SerializeToText(std::string& out) const { SerializeTransformatorTemplate(*this, out); }

VEXO_CALIB_TOF2_DEFINE(CalibrationTransformatorTOF2Linear, 1, 1)
VEXO_CALIB_TOF2_DEFINE(CalibrationTransformatorTOF2Quadratic, 2, 2)
#undef VEXO_CALIB_TOF2_DEFINE

CalibrationTransformatorTOF2Linear::CalibrationTransformatorTOF2Linear(const CalibrationTransformatorTOF2Linear& other)
    : ICloneable(other),
      Transformator(other.GetFunctionalConstants(), other.GetPhysicalConstants(), other.GetIndexOffset(),
                    other.GetMeasurementModeInfo()),
      TransformatorFunctionalDegree(1) {}

// Order 1 leaves stored c2 and c3 out of the calculation.
std::pair<double, double> CalibrationTransformatorTOF2Linear::monotonicMassRange(double massInside) const {
    return tof2Range(*this, massInside, 1);
}
// The acceptable error is ignored: this degree makes no round-trip check.
std::pair<double, double> CalibrationTransformatorTOF2Linear::usableMassRange(double massInside, double) const {
    return monotonicMassRange(massInside);
}

// Clone goes through here, so the index offset and measurement mode info have to be handed over
// besides the constants or clones would lose them.
CalibrationTransformatorTOF2Quadratic::CalibrationTransformatorTOF2Quadratic(
    const CalibrationTransformatorTOF2Quadratic& other)
    : ICloneable(other),
      Transformator(other.GetFunctionalConstants(), other.GetPhysicalConstants(), other.GetIndexOffset(),
                    other.GetMeasurementModeInfo()),
      TransformatorFunctionalDegree(2) {}

std::pair<double, double> CalibrationTransformatorTOF2Quadratic::monotonicMassRange(double massInside) const {
    return restrictToConvertibleRange(*this, tof2Range(*this, massInside, 2));
}
std::pair<double, double> CalibrationTransformatorTOF2Quadratic::usableMassRange(double massInside, double) const {
    return monotonicMassRange(massInside);
}

// ---------------------------------------------------------------- cubic

CalibrationTransformatorTOF2Cubic::CalibrationTransformatorTOF2Cubic(ICalibrationConstantsFunctionalTOF2Ptr functional,
                                                                     ICalibrationConstantsPhysicalTOFPtr physical)
    : Transformator(functional, physical),
      TransformatorFunctionalDegree(3),
      logger_(logging::Logger::getLogger("vexo.calibration_core.CalibrationTransformatorTOF2Cubic")) {}

CalibrationTransformatorTOF2Cubic::CalibrationTransformatorTOF2Cubic(const CalibrationTransformatorTOF2Cubic& other)
    : ICloneable(other),
      Transformator(other.GetFunctionalConstants(), other.GetPhysicalConstants(), other.GetIndexOffset(),
                    other.GetMeasurementModeInfo()),
      TransformatorFunctionalDegree(3),
      logger_(logging::Logger::getLogger("vexo.calibration_core.CalibrationTransformatorTOF2Cubic")) {}

std::unique_ptr<ICloneable> CalibrationTransformatorTOF2Cubic::Clone() const {
    return std::make_unique<CalibrationTransformatorTOF2Cubic>(*this);
}

std::string CalibrationTransformatorTOF2Cubic::Print() const {
    return printFrame<ICalibrationConstantsFunctionalTOF2, ICalibrationConstantsPhysicalTOF>(
        "CalibrationTransformatorTOF2Cubic", "\n\t]\n");
}

void CalibrationTransformatorTOF2Cubic::SerializeToBlob(std::vector<unsigned char>& blob) const {
    CCOConversionUtil::appendTof2Block(*this, blob);
}
void CalibrationTransformatorTOF2Cubic::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

// Solves time = c0 + sqrt(1e12 / c1) e + c2 e^2 + c3 e^3 for e = sqrt(mass + shift). With c0 = 0,
// c1 = 1e12, c2 = 1, c3 = 0, shift = 0 and time 6 this is e^2 + e - 6 = 0 with roots -3 and 2; -3
// is dropped and 2 gives mass 4. If no root yields a mass in [massLow, massHigh], one of the two
// bounds is returned instead.
double CalibrationTransformatorTOF2Cubic::exactRawToMass(double time, double massLow, double massHigh) const {
    const Tof2Values v = storedTof2(*this, "exactRawToMass");
    vigra::Polynomial<double> p(3u, 1e-14);
    p[0] = v.c0 - time;
    p[1] = std::sqrt(1e12 / v.c1);
    p[2] = v.c2;
    p[3] = v.c3;
    // Leading coefficients that are exactly zero are removed so that the root finder gets the true
    // degree. At least a quadratic must remain: with c2 and c3 both zero the method throws.
    unsigned int order = 3;
    while (order > 0 && std::fabs(p[order]) <= 0) --order;
    if (order < 2) {
        VEXO_THROW(std::runtime_error("Failed to determine roots of polynomial: order < 2."));
    }
    vigra::Polynomial<double> reduced(order, 1e-14);
    for (unsigned int i = 0; i <= order; ++i) reduced[i] = p[i];
    std::vector<std::complex<double>> roots;
    if (!vigra::polynomialRoots(reduced, roots, true)) {
        VEXO_THROW(std::runtime_error("Failed to determine roots of polynomial. Vigra returned error."));
    }
    // Increasing real part; real parts equal within the polynomial's epsilon by increasing imaginary part.
    std::stable_sort(roots.begin(), roots.end(), [](const std::complex<double>& a, const std::complex<double>& b) {
        const double scale = std::max(std::fabs(a.real()), std::fabs(b.real()));
        if (std::fabs(a.real() - b.real()) <= 1e-14 * scale) return a.imag() < b.imag();
        return a.real() < b.real();
    });
    std::vector<double> real;
    for (const auto& r : roots) {
        // Only an imaginary part of exactly zero counts as real. A nearly real pair is dropped,
        // and the boundary handling decides if no other root fits.
        if (r.imag() == 0.0) real.push_back(r.real());
    }
    // Negative roots are skipped because e is a square root. The roots ascend, so the smallest one
    // that fits wins when several lie in the interval.
    for (double r : real) {
        if (r < 0) continue;
        const double mass = r * r - v.shift;
        if (massLow <= mass && mass <= massHigh) return mass;
    }
    if (logger_.isEnabled(logging::Level::TRACE)) {
        std::ostringstream os;
        os << std::setprecision(16);
        for (double r : real) os << r << ' ';
        VEXO_LOG_TRACE(logger_) << "Round-off handling; roots = " << os.str();
    }
    // Rounding can push the mass just outside the interval, so the bound on the same side of the
    // midpoint time is taken. With tLow = 10 and tHigh = 20, a time of 9.9999 gives massLow, and
    // 15 or more gives massHigh. This relies on time growing with mass between the bounds.
    const double tLow = MassToRaw(massLow);
    const double tHigh = MassToRaw(massHigh);
    VEXO_LOG_TRACE(logger_) << "- time = " << std::setprecision(20) << time << ", " << tLow << ", " << tHigh;
    if (time < (tLow + tHigh) / 2) {
        VEXO_LOG_TRACE(logger_) << "- choosing "
                                << "lower"
                                << " boundary.";
        return massLow;
    }
    VEXO_LOG_TRACE(logger_) << "- choosing "
                            << "upper"
                            << " boundary.";
    return massHigh;
}

std::pair<double, double> CalibrationTransformatorTOF2Cubic::monotonicMassRange(double massInside) const {
    return tof2Range(*this, massInside, 3);
}

// Drops the c3 term and evaluates the rest in Horner form: c0 = 0, c1 = 1e12, c2 = 1, shift = 0
// and mass 4 give e = 2 and (2 * 1 + 1) * 2 = 6. A negative mass + shift yields NaN.
double CalibrationTransformatorTOF2Cubic::approximateTime(double mass) const {
    const Tof2Values v = storedTof2(*this, "approximateTime");
    const double e = std::sqrt(mass + v.shift);
    return (e * v.c2 + std::sqrt(1e12 / v.c1)) * e + v.c0;
}

// The result is signed: positive where the error is too large, negative where it is acceptable.
// findZeroInRange can thus locate the mass at which the limit is just reached.
double CalibrationTransformatorTOF2Cubic::roundTripError(double mass, double acceptableError) const {
    return std::fabs(RawToMass(MassToRaw(mass)) - mass) - acceptableError;
}

// Intersects the monotonic ranges of the quadratic approximation and the full cubic. Ranges of 100
// to 500 and 600 to 900 don't meet; upper is then raised to lower, and usableMassRange recognises
// the result, 600 to 600, by its equal ends.
std::pair<double, double> CalibrationTransformatorTOF2Cubic::getUsableMonotonicMassRange(double massInside) const {
    VEXO_LOG_TRACE(logger_) << "getUsableMonotonicMassRange(" << massInside << ")";
    const auto approx = tof2Range(*this, massInside, 2);
    VEXO_LOG_TRACE(logger_) << "monotonic range approx = " << pairText(approx);
    const auto exact = monotonicMassRange(massInside);
    double lower = exact.first > approx.first ? exact.first : approx.first;
    double upper = approx.second > exact.second ? exact.second : approx.second;
    VEXO_LOG_TRACE(logger_) << "       monotonic range = " << pairText({lower, upper});
    if (lower > upper) upper = lower;
    return {lower, upper};
}

// Takes the later start and the earlier end of the approximate and exact times. Ranges that don't
// overlap come back with first above second; the caller has to test for that.
std::pair<double, double> CalibrationTransformatorTOF2Cubic::getUsableMonotonicTimeRange(
    std::pair<double, double> massRange) const {
    VEXO_LOG_TRACE(logger_) << "getUsableMonotonicTimeRange(" << massRange.first << ", " << massRange.second << ")";
    const std::pair<double, double> approx{approximateTime(massRange.first), approximateTime(massRange.second)};
    VEXO_LOG_TRACE(logger_) << "     time range approx = " << pairText(approx);
    const std::pair<double, double> exact{MassToRaw(massRange.first), MassToRaw(massRange.second)};
    VEXO_LOG_TRACE(logger_) << "      time range exact = " << pairText(exact);
    const double lower = exact.first > approx.first ? exact.first : approx.first;
    const double upper = approx.second > exact.second ? exact.second : approx.second;
    VEXO_LOG_TRACE(logger_) << "     usable time range = " << pairText({lower, upper});
    return {lower, upper};
}

// An acceptableError of 0 switches off the round-trip stage. A result of {0, 0} reports that the
// approximate and exact time ranges have no overlap.
std::pair<double, double> CalibrationTransformatorTOF2Cubic::usableMassRange(double massInside,
                                                                             double acceptableError) const {
    if (logger_.isEnabled(logging::Level::TRACE)) {
        const Tof2Values v = storedTof2(*this, "usableMassRange");
        std::ostringstream os;
        os << std::setprecision(20) << v.c0 << ' ' << v.c1 << ' ' << v.c2 << ' ' << v.c3 << ' ' << v.shift;
        VEXO_LOG_TRACE(logger_) << "usableMassRange() for " << os.str() << ", mass_inside = " << massInside
                                << ", acceptable_error = " << acceptableError;
    }
    const auto masses = getUsableMonotonicMassRange(massInside);
    // A collapsed mass range has to leave here, since its equal end times would trigger the
    // warning about a bad approximation below.
    if (masses.first == masses.second) return masses;
    const auto times = getUsableMonotonicTimeRange(masses);
    if (times.first >= times.second) {
        VEXO_LOG_WARN(logger_) << "Usable time ranges don't overlap. Bad quadratic approximation.";
        return {0.0, 0.0};
    }
    const double lowMass = exactRawToMass(times.first, masses.first, masses.second);
    // An infinite end time cannot be inverted by root finding, so the largest double serves as the
    // upper mass.
    const double highMass = std::isinf(times.second) ? std::numeric_limits<double>::max()
                                                     : exactRawToMass(times.second, masses.first, masses.second);
    VEXO_LOG_TRACE(logger_) << pairText({lowMass, highMass});
    // Moves both ends inwards by 1. If nothing is left, the middle is used: masses 500 and 501.5
    // give lo = 501 and hi = 500.5, so both become 500.75 and the round-trip stage is skipped.
    double lo = lowMass + 1;
    double hi = highMass - 1;
    if (lo >= hi) lo = hi = (lowMass + highMass) / 2;
    if (lo != hi && acceptableError != 0) {
        auto e = [this, acceptableError](double m) { return roundTripError(m, acceptableError); };
        // The searches below need an acceptable error at one end of their bracket and an excessive
        // one at the other. massInside supplies the acceptable end for both, so it is tested
        // first.
        if (e(massInside) > 0) {
            VEXO_THROW(std::runtime_error(
                "usableMassRange(): round-trip error at specified mass inside range already too large"));
        }
        if (e(lo) > 0) {
            VEXO_LOG_TRACE(logger_) << "need to restrict left-hand end of allowed range";
            // findZeroInRange throws unless its first bound is below the second, so massInside
            // must lie above lo here and below hi in the search on the other side.
            lo = findZeroInRange(lo, massInside, e, 0.0, 1000);
        }
        if (e(hi) > 0) {
            VEXO_LOG_TRACE(logger_) << "need to restrict right-hand end of allowed range";
            hi = findZeroInRange(massInside, hi, e, 0.0, 1000);
        }
        VEXO_LOG_TRACE(logger_) << "Restricted round-trip error => " << pairText({lo, hi});
    }
    return {lo, hi};
}

// Brent's method: b is the current estimate, a the previous one, and c the point whose value has
// the opposite sign to f(b), so the zero lies between b and c. The caller must supply bounds
// between which f changes sign, or one where it is zero; this is not tested. When maxIterations is
// used up, the last estimate is returned without an error, and only the iteration count hints at
// it.
double CalibrationTransformatorTOF2Cubic::findZeroInRange(double a, double b, const std::function<double(double)>& f,
                                                          double tol, int maxIterations, int* iterationsOut) {
    int internal = 0;
    int& count = iterationsOut != nullptr ? *iterationsOut : internal;
    count = 0;
    if (tol < 0) throw std::runtime_error("findZeroInRange(): tol < 0.");
    if (a >= b) throw std::runtime_error("findZeroInRange(): b <= a.");
    double fa = f(a);
    double fb = f(b);
    double c = a;
    double fc = fa;
    while (count < maxIterations) {
        // Length of the last step, which must be taken before the swap below changes a and b.
        const double e = b - a;
        // Makes b the end with the smaller absolute value. Afterwards a equals c, which selects
        // the secant formula in this round.
        if (std::fabs(fb) > std::fabs(fc)) {
            a = b;
            fa = fb;
            b = c;
            fb = fc;
            c = a;
            fc = fa;
        }
        // With tol = 0, as usableMassRange passes, the limit is purely relative: about 4.4e-13 for
        // b = 1000.
        const double tol1 = 4.440892098500626e-16 * std::fabs(b) + tol / 2;
        const double xm = (c - b) / 2;
        if (std::fabs(xm) <= tol1 || fb == 0) return b;
        double step = xm;
        // Interpolation is tried only if the last step was not tiny and lowered the absolute
        // function value; otherwise the bisection step stays.
        if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
            const double s = fb / fa;
            double p, q;
            if (a == c) {
                // Secant step. With a = c = 0, b = 1, fa = -2 and fb = 1, s is -0.5, p is 0.5 and
                // q is 1.5; after the sign change the step is -1/3, and b moves to 2/3, where the
                // connecting line is zero.
                p = s * (c - b);
                q = 1 - s;
            } else {
                // Three distinct points allow inverse quadratic interpolation.
                const double u = fa / fc;
                const double r = fb / fc;
                p = s * ((u - r) * u * (c - b) - (b - a) * (r - 1));
                q = (u - 1) * (r - 1) * (s - 1);
            }
            // Makes p non-negative and carries the sign in q, as the acceptance test below
            // expects.
            if (p > 0) {
                q = -q;
            } else {
                p = -p;
            }
            // Accepts the interpolated step only if it stays within about three quarters of the
            // way to c and is shorter than half the last step. Otherwise bisection keeps the
            // bracket shrinking.
            if (p < 0.75 * (c - b) * q - std::fabs(tol1 * q) / 2 && p < std::fabs(e * q / 2)) step = p / q;
        }
        // A shorter step might not change b at all in floating point, and the loop would stall.
        if (std::fabs(step) < tol1) step = step > 0 ? tol1 : -tol1;
        a = b;
        fa = fb;
        b = b + step;
        fb = f(b);
        // With equal signs at b and c the zero lies between the new and the previous estimate, so
        // c moves to the previous one to keep the bracket valid.
        if ((fb > 0 && fc > 0) || (fb < 0 && fc < 0)) {
            c = a;
            fc = fa;
        }
        ++count;
    }
    return b;
}

}  // namespace vexo::calibration::Transformation
