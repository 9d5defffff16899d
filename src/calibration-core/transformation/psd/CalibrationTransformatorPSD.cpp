/*
 * Converts between the apparent masses of a wrapped transformator and corrected masses, using a
 * polynomial in the square root of the apparent mass. Towards mass, the inner transformator runs
 * first and the polynomial second; in the other direction the polynomial is inverted numerically
 * before the inner transformator is called. SetPolynomial prepares the coefficients, the usable
 * range and the edge slopes that the conversions share, so it has to run before them. The
 * polynomial class derives its coefficients from the SPC and OCP lists, the voltages and the
 * masses. Both classes also offer comparison, printing and text output.
 */
#include <limits>
#include <vexo/calibration/transformation/psd/CalibrationTransformatorPSD.hpp>

#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>
#include <vexo/calibration/utilities/TransformationFunctors.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/pointer_cast.hpp>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace vexo::calibration {

namespace {

/// Apparent masses and parent masses beyond this bound are not meaningful; refusing them keeps the
/// unit-step monotonicity scan bounded.
constexpr double kMaxApparentMass = 1e6;

void writeVector16(std::ostream& os, const std::vector<double>& values) {
    os << "V1.0VectorDouble " << values.size() << ' ';
    // The precision stays at 16 on the caller's stream, so numbers written after this vector are
    // affected as well.
    os.precision(16);
    for (double v : values) os << v << ' ';
}

}  // namespace

namespace Transformation {

// ---------------------------------------------------------------- polynomial

CalibrationPolynomialPSDZELB::CalibrationPolynomialPSDZELB(const std::vector<double>& spc,
                                                           const std::vector<double>& ocp, double uRefFull,
                                                           double uSegment, double parentMass, double calibrationMass,
                                                           double minArg, double maxArg)
    : parentMass_(parentMass),
      minArg_(minArg),
      maxArg_(maxArg),
      spc_(spc),
      ocp_(ocp),
      calibrationMass_(calibrationMass),
      uRefFull_(uRefFull),
      uSegment_(uSegment) {
    // Filling the coefficients here lets Print, IsEqual and SerializeToString read the member
    // directly without computing it first.
    ComputePolynomialCoefficients();
}

// Rebuilds the coefficient cache from the inputs, although the method is const. Both lists must
// have the same length because one loop bound serves them both. GetCoefficients calls this every
// time, so even a read writes to the cache.
void CalibrationPolynomialPSDZELB::ComputePolynomialCoefficients() const {
    const std::size_t n = spc_.size();
    if (ocp_.size() != n) {
        VEXO_THROW(std::invalid_argument(
            "CalibrationPolynomialPSDZELB::ComputePolynomialCoefficients: Number of SPC and OCP coefficients differ"));
    }
    const double u = uSegment_;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += ocp_[j] * std::pow(1000.0 * u, static_cast<double>(j) / 2.0);
    // The OCP terms are summed in powers of sqrt(1000 * u) and then scaled by 0.001. For u = 2 and
    // ocp = {100, 0, 1} the sum is 100 + 2000 = 2100, which gives k = 2 + 2.1 = 4.1.
    const double k = u + 0.001 * s;
    coefficients_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        // The mass ratio enters with an exponent that falls by one half per term. A ratio of 4
        // scales the terms for i = 0, 1, 2, 3 by 4, 2, 1 and 0.5.
        coefficients_.push_back(std::pow(parentMass_ / calibrationMass_, 1.0 - static_cast<double>(i) / 2.0) * k *
                                spc_[i]);
    }
}

std::vector<double> CalibrationPolynomialPSDZELB::GetCoefficients() const {
    ComputePolynomialCoefficients();
    return coefficients_;
}

bool CalibrationPolynomialPSDZELB::IsEqual(ICalibrationPolynomialPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationPolynomialPSDZELB>(other);
    if (!o) return false;
    if (!(parentMass_ == o->GetParentMass() && minArg_ == o->GetMinArg() && maxArg_ == o->GetMaxArg() &&
          uRefFull_ == o->GetURefFull() && uSegment_ == o->GetUSegment() && GetPSDMode() == o->GetPSDMode())) {
        return false;
    }
    // The comparison is exact, without a tolerance. The calibration mass is not compared by itself
    // and counts only through the coefficients it scales.
    return coefficients_ == o->GetCoefficients() && spc_ == o->GetSPCCoefficients() && ocp_ == o->GetOCPCoefficients();
}

std::string CalibrationPolynomialPSDZELB::Print() const {
    std::ostringstream os;
    os << "CalibrationPolynomialPSDZELB[ " << std::endl;
    os << "\t\tPolynomial coefficients[";
    for (double c : coefficients_) os << c << ",";
    os << "]" << std::endl;
    os << "\t\tSPC coefficients[";
    for (double c : spc_) os << c << ",";
    os << "] " << std::endl;
    os << "\t\tOCP coefficients[";
    for (double c : ocp_) os << c << ",";
    os << "] " << std::endl;
    os << "\t\tCalibration mass = " << calibrationMass_ << ", parent mass = " << parentMass_ << std::endl;
    os << "\t\tURefFull = " << uRefFull_ << ", USegment = " << uSegment_ << std::endl;
    os << "\t\tminArg = " << minArg_ << ", maxArg = " << maxArg_ << std::endl;
    os << "\t]" << std::endl;
    return os.str();
}

// Appends to text and keeps what is already there. The fields carry no names, so their order is
// the format: six scalars with 18 digits, then four vectors.
void CalibrationPolynomialPSDZELB::SerializeToString(std::string& text) const {
    std::ostringstream os;
    os.precision(18);
    os << uRefFull_ << ' ' << uSegment_ << ' ' << parentMass_ << ' ' << calibrationMass_ << ' ' << minArg_ << ' '
       << maxArg_ << ' ';
    writeVector16(os, coefficients_);
    // An empty vector takes up the place between the polynomial coefficients and the SPC
    // coefficients, which keeps the later vectors in position.
    os << "V1.0VectorDouble " << 0 << ' ';
    writeVector16(os, spc_);
    writeVector16(os, ocp_);
    text += os.str();
}

// ---------------------------------------------------------------- transformator

CalibrationTransformatorPSD::CalibrationTransformatorPSD(ICalibrationTransformatorPtr decorated,
                                                         ICalibrationPolynomialPSDPtr polynomial)
    : TransformatorDecorator(std::move(decorated)) {
    // The decorated transformator must already be in place in the base class, because
    // SetPolynomial uses it to turn the index limits into apparent masses.
    SetPolynomial(polynomial);
}

CalibrationTransformatorPSD::CalibrationTransformatorPSD(const CalibrationTransformatorPSD& other)
    : ICloneable(other),
      ICalibrationTransformator(other),
      ICalibrationTransformatorDecorator(other),
      ICalibrationTransformatorPSD(other),
      ICalibrationSerializationTransformators(other),
      TransformatorDecorator(other),
      minIndex_(other.minIndex_),
      maxIndex_(other.maxIndex_),
      minAppMass_(other.minAppMass_),
      maxAppMass_(other.maxAppMass_),
      minAppMassValue_(other.minAppMassValue_),
      maxAppMassValue_(other.maxAppMassValue_),
      dLowDeriv_(other.dLowDeriv_),
      dHighDeriv_(other.dHighDeriv_),
      coefficients_(other.coefficients_),
      calibrationMode_(other.calibrationMode_) {
    // The polynomial and the wrapped transformator are cloned, so changing them through the copy
    // does not alter the original. The range and slopes are copied as they are, which avoids
    // repeating the search in SetPolynomial.
    if (other.polynomial_) {
        polynomial_ = ICalibrationPolynomialPSDPtr(cloneAs<ICalibrationPolynomialPSD>(*other.polynomial_).release());
    }
    if (other.decorated_) {
        decorated_ = ICalibrationTransformatorPtr(cloneAs<ICalibrationTransformator>(*other.decorated_).release());
    }
}

std::unique_ptr<ICloneable> CalibrationTransformatorPSD::Clone() const {
    return std::make_unique<CalibrationTransformatorPSD>(*this);
}

// Installs the polynomial and derives the apparent-mass range in which it can be inverted. The
// pointer and coefficients are stored first because the monotonicity checks below evaluate through
// these members. A null pointer clears the derived values, after which the mass conversions pass
// values through unchanged.
void CalibrationTransformatorPSD::SetPolynomial(const ICalibrationPolynomialPSDPtr& p) {
    polynomial_ = p;
    if (!p) {
        minIndex_ = maxIndex_ = minAppMass_ = maxAppMass_ = minAppMassValue_ = maxAppMassValue_ = 0.0;
        dLowDeriv_ = dHighDeriv_ = 0.0;
        coefficients_.clear();
        return;
    }
    minIndex_ = p->GetMinArg();
    maxIndex_ = p->GetMaxArg();
    coefficients_ = p->GetCoefficients();
    // The range is widened by 0.001 at each end so that a mass rounded slightly past the first or
    // last index still counts as inside.
    minAppMass_ = inner()->DIndexToMass(minIndex_) - 0.001;
    maxAppMass_ = inner()->DIndexToMass(maxIndex_) + 0.001;
    // With a URefFull at or below this limit no search is made, and the range from the index
    // limits stands.
    if (p->GetURefFull() > 1e-12) {
        const double c = p->GetParentMass();
        // The conditions are written as negated comparisons so that NaN is refused along with
        // values that are too large.
        if (!(maxAppMass_ <= kMaxApparentMass) || !(c <= kMaxApparentMass)) {
            VEXO_THROW(std::invalid_argument("CalibrationTransformatorPSD: apparent-mass range too large"));
        }
        const bool monotone = isMonotonicBetween(c, minAppMass_, maxAppMass_);
        const double slopeC = evaluateWithDerivative(c).second;
        double low = 0.0;
        // The full range is kept if it is monotonic, and also if the curve does not rise at the
        // parent mass, since there is then no rising stretch around it to search for.
        if (monotone || !(slopeC > 0)) {
            low = minAppMass_ + 1e-6;
        } else {
            const double step = 0.05 * c;
            double f = 0.8 * c;
            double j = c;
            // Lowers the bottom limit in steps of 5 percent of the parent mass while the stretch
            // up to the parent stays monotonic. For c = 1000 it starts at 800 and can reach 600
            // after four steps; a step that breaks the rule is taken back.
            for (int i = 0; i < 4 && isMonotonicBetween(c, f, c); ++i) {
                f -= step;
                if (!isMonotonicBetween(c, f, c)) {
                    f += step;
                    break;
                }
            }
            // The top limit grows only if the lower stretch holds. Each trial checks the whole
            // span from f to j, so for c = 1000 the top can reach 1200. If even 800 to 1000 fails,
            // the range remains exactly that.
            if (isMonotonicBetween(c, f, c)) {
                for (int i = 0; i < 4; ++i) {
                    j += step;
                    if (!isMonotonicBetween(c, f, j)) {
                        j -= step;
                        break;
                    }
                }
            }
            // The narrowed range has to be stored before the slopes are taken, because
            // evaluateWithDerivative decides by these members whether a point lies inside.
            minAppMass_ = f;
            maxAppMass_ = j;
            low = f + 1e-6;
        }
        // The slopes are taken 1e-6 inside the limits, so they come from the polynomial and not
        // from the linear continuation that they are about to define.
        const double lowSlope = evaluateWithDerivative(low).second;
        const double highSlope = evaluateWithDerivative(maxAppMass_ - 1e-6).second;
        dLowDeriv_ = lowSlope;
        dHighDeriv_ = highSlope;
    }
    // invert uses these absolute values as its bracket. If the first index maps to 0, the widened
    // limit is -0.001 and the bracket starts at 0.001, where the square root exists.
    minAppMassValue_ = std::fabs(minAppMass_);
    maxAppMassValue_ = std::fabs(maxAppMass_);
}

std::int32_t CalibrationTransformatorPSD::GetPSDMode() const {
    if (polynomial_) return polynomial_->GetPSDMode();
    return decorated_ ? 3 : 0;
}

double CalibrationTransformatorPSD::ApparentMassToMass(double a) const {
    if (!polynomial_) return a;
    // A range that is empty or not a number (a damaged blob) has no inside to continue
    // from; the extension below would call itself for ever.
    if (!(minAppMass_ <= maxAppMass_)) return std::numeric_limits<double>::quiet_NaN();
    // Outside the range the curve continues as a straight line with the edge slope. If the limit
    // 100 maps to 90 with slope 0.9, then 98 maps to 90 - 2 * 0.9 = 88.2. The inner call receives
    // the limit itself, which is not outside, so the recursion is one level deep.
    if (a < minAppMass_) return ApparentMassToMass(minAppMass_) + (a - minAppMass_) * dLowDeriv_;
    if (a > maxAppMass_) return ApparentMassToMass(maxAppMass_) + (a - maxAppMass_) * dHighDeriv_;
    // The widened lower limit can be slightly negative, so a negative value can get here and must
    // not reach the square root.
    if (a < 0 || coefficients_.empty()) return 0.0;
    const double s = std::sqrt(a);
    double r = 0.0;
    // Horner's scheme starts at the highest coefficient. For {1, 2, 3} and a = 4, s is 2 and r
    // runs through 3, 8 and 17.
    for (std::size_t i = coefficients_.size(); i-- > 0;) r = r * s + coefficients_[i];
    return r;
}

std::pair<double, double> CalibrationTransformatorPSD::evaluateWithDerivative(double a) const {
    if (a < minAppMass_) return {ApparentMassToMass(a), dLowDeriv_};
    if (a > maxAppMass_) return {ApparentMassToMass(a), dHighDeriv_};
    // The slope contains s to the power -1 for the linear term, which would grow without bound
    // near zero, so tiny arguments return zero for both results.
    if (a <= 1e-32 || coefficients_.empty()) return {0.0, 0.0};
    const double s = std::sqrt(a);
    double value = 0.0;
    for (std::size_t i = coefficients_.size(); i-- > 0;) value = value * s + coefficients_[i];
    double slope = 0.0;
    for (std::size_t i = 1; i < coefficients_.size(); ++i) {
        // This is the derivative with respect to a, not to s, hence the factor i / 2 and the
        // exponent i - 2. For {1, 2, 3} and a = 4 the terms are 0.5 and 3, so the slope is 3.5.
        slope += (static_cast<double>(i) / 2.0) * coefficients_[i] * std::pow(s, static_cast<double>(i) - 2.0);
    }
    return {value, slope};
}

// Tests for a rising curve by sampling: the top must lie above the bottom, neighbouring whole
// masses must not fall, and the slopes at the parent and both ends must not be negative. A dip
// between two whole masses is not seen. The cost grows with the width of the range, which is why
// SetPolynomial limits the masses first.
bool CalibrationTransformatorPSD::isMonotonicBetween(double parent, double lo, double hi) const {
    if (!(ApparentMassToMass(hi) > ApparentMassToMass(lo))) return false;
    const auto k0 = static_cast<std::uint32_t>(calibration::detail::truncateInt32(lo + 1));
    std::int32_t eSigned = calibration::detail::truncateInt32(hi);
    // Zero is left alone because subtracting 1 would become a huge unsigned limit for the scan.
    if (eSigned != 0) eSigned -= 1;
    const auto e = static_cast<std::uint32_t>(eSigned);
    // A narrow range has no neighbours to compare and is accepted on its end values alone, without
    // looking at slopes. For lo = 10 and hi = 12 both k0 and e are 11.
    if (k0 >= e) return true;
    for (std::uint32_t k = k0; k + 1 < e; ++k) {
        if (ApparentMassToMass(k) > ApparentMassToMass(k + 1.0)) return false;
    }
    const double s1 = evaluateWithDerivative(parent).second;
    const double s2 = evaluateWithDerivative(lo).second;
    const double s3 = evaluateWithDerivative(hi).second;
    return !(s1 < 0) && !(s2 < 0) && !(s3 < 0);
}

// Finds the apparent mass whose corrected mass is m, within the stored bracket. With newtonFirst
// it tries plain Newton steps from start, which is fast if start is close. If that fails, or is
// not wanted, it narrows a bracket around the solution with Newton steps and halving. The value of
// start matters only for the first stage.
double CalibrationTransformatorPSD::invert(double m, double start, bool newtonFirst) const {
    double lo = minAppMassValue_;
    double hi = maxAppMassValue_;
    if (!(start >= lo && start <= hi)) start = (lo + hi) / 2;
    double gLo = evaluateWithDerivative(lo).first - m;
    double gHi = evaluateWithDerivative(hi).first - m;
    // The tolerance is relative to the mass: 1e-7 for m = 1000.
    const double tol = m * 1e-10;
    double x = start;
    if (newtonFirst) {
        int steps = 0;
        while (true) {
            ++steps;
            const auto [value, slope] = evaluateWithDerivative(x);
            if (std::fabs(value - m) <= tol) return x;
            if (std::fabs(slope) > 1e-18) {
                x = x - (value - m) / slope;
            } else {
                break;
            }
            // Leaving the bracket or taking too many steps ends the attempt. Its x is then
            // discarded, and the bracketed search starts afresh from the middle.
            if (x <= lo || x >= hi || steps > 100) break;
        }
    }
    // Equal signs at both ends mean that m is not enclosed, so the end with the smaller error is
    // returned. Errors of 5 at lo and 90 at hi give lo. Masses beyond the range are thus clamped,
    // while the forward direction continues linearly.
    if (gLo * gHi > 0) return std::fabs(gHi) > std::fabs(gLo) ? lo : hi;
    if (!newtonFirst) {
        const double mid = (lo + hi) / 2;
        const double g = ApparentMassToMass(mid) - m;
        if ((g < 0 && gLo < 0) || (g > 0 && gLo > 0)) {
            lo = mid;
            gLo = g;
        } else {
            hi = mid;
            gHi = g;
        }
    }
    x = (lo + hi) / 2;
    auto [value, slope] = evaluateWithDerivative(x);
    double g = value - m;
    for (int step = 0; step < 100 && std::fabs(g) > tol; ++step) {
        if (std::fabs(slope) > 1e-18) x = x - g / slope;
        std::tie(value, slope) = evaluateWithDerivative(x);
        g = value - m;
        // A Newton step that reaches or passes an end of the bracket is replaced by the midpoint,
        // which keeps the search inside and still shrinks the interval.
        if (x <= lo || x >= hi) {
            x = (lo + hi) / 2;
            std::tie(value, slope) = evaluateWithDerivative(x);
            g = value - m;
        }
        // The search relies on opposite signs at the two ends. If that no longer holds, also
        // because of NaN, the end with the smaller error is taken and the loop stops.
        if (!(gLo * gHi <= 0)) {
            x = std::fabs(gLo) > std::fabs(gHi) ? hi : lo;
            g = 0;
            break;
        }
        // The new point replaces the end whose error has the same sign, so the solution stays
        // enclosed.
        if ((g < 0 && gLo < 0) || (g > 0 && gLo > 0)) {
            lo = x;
            gLo = g;
        } else {
            hi = x;
            gHi = g;
        }
    }
    return x;
}

double CalibrationTransformatorPSD::MassToApparentMass(double m) const {
    if (!polynomial_) return m;
    return invert(m, (minAppMass_ + maxAppMass_) / 2, false);
}

void CalibrationTransformatorPSD::ApparentMassToMass(const std::vector<double>& in, std::vector<double>& out) const {
    if (&in == &out) {
        Functors::BatchTransformation([this](double a) { return ApparentMassToMass(a); }, out);
        return;
    }
    Functors::BatchTransformation([this](double a) { return ApparentMassToMass(a); }, in, out);
}

void CalibrationTransformatorPSD::toApparentMassesInPlace(std::vector<double>& values) const {
    if (!polynomial_ || values.empty()) return;
    values[0] = MassToApparentMass(values[0]);
    // The entry before has already been converted, so it is an apparent mass and a close first
    // guess if neighbouring masses are similar. The loop must therefore run upwards. Unsorted
    // input still works, as invert falls back to its bracket.
    for (std::size_t i = 1; i < values.size(); ++i) values[i] = invert(values[i], values[i - 1], true);
}

void CalibrationTransformatorPSD::MassToApparentMass(const std::vector<double>& in, std::vector<double>& out) const {
    // Assigning a vector from its own iterators is not allowed, so a shared input and output must
    // take this path.
    if (&in == &out) return toApparentMassesInPlace(out);
    out.assign(in.begin(), in.end());
    toApparentMassesInPlace(out);
}

void CalibrationTransformatorPSD::SetMeasurementModeInfo(const IMeasurementModeInfoPtr&) {
    VEXO_THROW(std::runtime_error(
        "CalibrationTransformatorPSD::SetMeasurementModeInfo: PSD transformator does not have measurement modes."));
}

bool CalibrationTransformatorPSD::IsEqual(ICalibrationTransformatorPtr other) const {
    auto decorator = boost::dynamic_pointer_cast<ICalibrationTransformatorDecorator>(other);
    if (!decorator) return false;
    ICalibrationTransformator* theirs = decorator->GetDecoratedTransformator();
    if (!decorated_ || theirs == nullptr) return false;
    // The pointer built here shares ownership with other but points to its inner transformator, so
    // the raw pointer is not deleted a second time.
    if (!decorated_->IsEqual(ICalibrationTransformatorPtr(other, theirs))) return false;
    auto psd = boost::dynamic_pointer_cast<ICalibrationTransformatorPSD>(other);
    if (!psd) return false;
    // A polynomial missing on either side counts as unequal, even if both sides lack one; the same
    // goes for a missing inner transformator.
    if (!polynomial_ || !psd->GetPolynomial()) return false;
    return polynomial_->IsEqual(psd->GetPolynomial());
}

std::string CalibrationTransformatorPSD::Print() const {
    std::ostringstream os;
    os << "CalibrationTransformatorPSD[ " << GetConstantsTag() << std::endl;
    if (decorated_) {
        os << "\t" << decorated_->Print();
        if (polynomial_) os << "\t" << polynomial_->Print();
    }
    os << "\tPolynomial coefficients[";
    for (double c : coefficients_) os << c << ",";
    os << "\t] " << std::endl;
    os << "\t calibMode = " << calibrationMode_ << std::endl;
    os << "\t minIndex = " << minIndex_ << ", maxIndex = " << maxIndex_ << std::endl;
    os << "\t minAppMass = " << minAppMass_ << ", maxAppMass = " << maxAppMass_ << std::endl;
    os << "\t minAppMassValue = " << minAppMassValue_ << ", maxAppMassValue = " << maxAppMassValue_ << std::endl;
    os << "\t dLowDeriv = " << dLowDeriv_ << ", dHighDeriv = " << dHighDeriv_ << std::endl;
    os << "] " << std::endl;
    return os.str();
}

// The inner transformator knows only apparent masses, so the correction has to be undone before it
// is called. The overloads with a separate output use a temporary vector because their input is
// const.
void CalibrationTransformatorPSD::MassToRaw(std::vector<double>& v) const {
    toApparentMassesInPlace(v);
    inner()->MassToRaw(v);
}
void CalibrationTransformatorPSD::MassToRaw(const std::vector<double>& in, std::vector<double>& out) const {
    std::vector<double> apparent;
    MassToApparentMass(in, apparent);
    inner()->MassToRaw(apparent, out);
}
void CalibrationTransformatorPSD::MassToDIndex(std::vector<double>& v) const {
    toApparentMassesInPlace(v);
    inner()->MassToDIndex(v);
}
void CalibrationTransformatorPSD::MassToDIndex(const std::vector<double>& in, std::vector<double>& out) const {
    std::vector<double> apparent;
    MassToApparentMass(in, apparent);
    inner()->MassToDIndex(apparent, out);
}
void CalibrationTransformatorPSD::MassToIndex(const std::vector<double>& in, std::vector<int>& out) const {
    std::vector<double> apparent;
    MassToApparentMass(in, apparent);
    inner()->MassToIndex(apparent, out);
}
// Here the order is reversed: the inner transformator delivers apparent masses and the polynomial
// corrects them afterwards. Swapping the two calls would apply the polynomial to raw values.
void CalibrationTransformatorPSD::RawToMass(std::vector<double>& v) const {
    inner()->RawToMass(v);
    ApparentMassToMass(v, v);
}
void CalibrationTransformatorPSD::RawToMass(const std::vector<double>& in, std::vector<double>& out) const {
    std::vector<double> apparent;
    inner()->RawToMass(in, apparent);
    ApparentMassToMass(apparent, out);
}
void CalibrationTransformatorPSD::DIndexToMass(std::vector<double>& v) const {
    inner()->DIndexToMass(v);
    ApparentMassToMass(v, v);
}
void CalibrationTransformatorPSD::DIndexToMass(const std::vector<double>& in, std::vector<double>& out) const {
    std::vector<double> apparent;
    inner()->DIndexToMass(in, apparent);
    ApparentMassToMass(apparent, out);
}
void CalibrationTransformatorPSD::IndexRangeToMassRange(int first, int last, std::vector<double>& out) const {
    std::vector<double> apparent;
    inner()->IndexRangeToMassRange(first, last, apparent);
    ApparentMassToMass(apparent, out);
}
void CalibrationTransformatorPSD::IndexToMass(const std::vector<int>& in, std::vector<double>& out) const {
    std::vector<double> apparent;
    inner()->IndexToMass(in, apparent);
    ApparentMassToMass(apparent, out);
}

void CalibrationTransformatorPSD::SerializeToBlob(std::vector<unsigned char>& blob) const {
    CCOConversionUtil::appendPsdBlock(*this, blob);
}

void CalibrationTransformatorPSD::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

// Appends the constants tag, the inner transformator's tag and constants, a polynomial marker, the
// polynomial's text and the calibration mode.
void CalibrationTransformatorPSD::SerializeDataToString(std::string& out) const {
    std::ostringstream a;
    a << GetConstantsTag() << ' ';
    SerializePraefixAndConstants(inner(), a);
    auto zelb = boost::dynamic_pointer_cast<ICalibrationPolynomialPSDZELB>(polynomial_);
    // The marker tells whether polynomial text follows: 2 for a ZELB polynomial, 0 for none or for
    // another type, whose data is then left out.
    a << (zelb ? 2 : 0) << ' ';
    std::string p;
    if (zelb) {
        auto serializable = boost::dynamic_pointer_cast<ICalibrationSerializationConstants>(zelb);
        if (!serializable) {
            VEXO_THROW(
                std::invalid_argument("CalibrationTransformatorPSD::SerializeDataToString: fastPolynomial is not of "
                                      "type ICalibrationSerializationConstantsPtr"));
        }
        serializable->SerializeToString(p);
    }
    const std::string b = std::to_string(calibrationMode_) + " ";
    const std::string block = a.str() + p + b;
    // The format holds the same block twice in a row, and text already in out is kept.
    out += block + block;
}

}  // namespace Transformation

ICalibrationPolynomialPSDZELBPtr makeCalibrationPolynomialPSDZELB(const std::vector<double>& spc,
                                                                  const std::vector<double>& ocp, double uRefFull,
                                                                  double uSegment, double parentMass,
                                                                  double calibrationMass, double minArg,
                                                                  double maxArg) {
    return ICalibrationPolynomialPSDZELBPtr(new Transformation::CalibrationPolynomialPSDZELB(
        spc, ocp, uRefFull, uSegment, parentMass, calibrationMass, minArg, maxArg));
}

ICalibrationTransformatorPtr makeTransformatorPSD(const ICalibrationTransformatorPtr& base,
                                                  const ICalibrationPolynomialPSDPtr& polynomial) {
    return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorPSD(base, polynomial));
}

}  // namespace vexo::calibration
