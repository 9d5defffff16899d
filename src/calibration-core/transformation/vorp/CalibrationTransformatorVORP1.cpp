/*
 * Converts between mass, raw value and index for a calibration whose mass-over-time polynomial is
 * rescaled to the current parent mass. The base class builds the vector and index conversions from
 * two point functions, massToRawPoint and rawToMassPoint, and leaves the step between raw value
 * and index to inner_. SetPolynomial has a clone of the polynomial compute its working
 * coefficients, and InitData then builds function_ from them. That function yields mass from time,
 * so mass to raw value is a numerical inversion inside a time window, held in two atomics that
 * const calls may widen.
 */
#include <vexo/calibration/transformation/vorp/CalibrationTransformatorVORP.hpp>

#include <vexo/calibration/serialization/CalibrationBlocks.hpp>
#include <vexo/calibration/transformation/Transformator.hpp>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>
#include <vexo/calibration/utilities/TransformationFunctors.hpp>
#include <vexo/calibration/utilities/VectorSerialization.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/pointer_cast.hpp>
#include <boost/throw_exception.hpp>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace vexo::calibration {

namespace Transformation {

// ---------------------------------------------------------------- FragmentTransformatorBase

FragmentTransformatorBase::FragmentTransformatorBase(const FragmentTransformatorBase& other)
    : ICloneable(other),
      ICalibrationTransformator(other),
      ICalibrationTransformatorVORP(other),
      ICalibrationSerializationTransformators(other),
      inner_(cloneShared(other.inner_)),
      calibrationMode_(other.calibrationMode_) {}

void FragmentTransformatorBase::MassToRaw(std::vector<double>& values) const {
    Functors::BatchTransformation([this](double m) { return massToRawPoint(m); }, values);
}
void FragmentTransformatorBase::MassToRaw(const std::vector<double>& masses, std::vector<double>& raws) const {
    // When both arguments are the same vector, the in-place overload takes over, so the two-vector
    // call below never reads and writes one object. The other const overloads that take two
    // vectors of double follow the same rule.
    if (&masses == &raws) return MassToRaw(raws);
    Functors::BatchTransformation([this](double m) { return massToRawPoint(m); }, masses, raws);
}
void FragmentTransformatorBase::RawToMass(std::vector<double>& values) const {
    Functors::BatchTransformation([this](double t) { return rawToMassPoint(t); }, values);
}
void FragmentTransformatorBase::RawToMass(const std::vector<double>& raws, std::vector<double>& masses) const {
    if (&raws == &masses) return RawToMass(masses);
    Functors::BatchTransformation([this](double t) { return rawToMassPoint(t); }, raws, masses);
}
// Goes through a temporary because the raw values are doubles while the output holds ints.
// Rounding to whole indexes is left to inner_ here, whereas the single-value overload rounds a
// fractional index itself with roundIndex.
void FragmentTransformatorBase::MassToIndex(const std::vector<double>& masses, std::vector<int>& indexes) const {
    std::vector<double> raws;
    MassToRaw(masses, raws);
    inner_->RawToIndex(raws, indexes);
}
int FragmentTransformatorBase::MassToIndex(double mass) const {
    return calibration::detail::roundIndex(MassToDIndex(mass));
}
void FragmentTransformatorBase::MassToDIndex(std::vector<double>& values) const {
    // The same vector holds masses, then raw values, then fractional indexes, so the two steps
    // cannot be swapped. DIndexToMass runs the reverse chain.
    MassToRaw(values);
    inner_->RawToDIndex(values);
}
void FragmentTransformatorBase::MassToDIndex(const std::vector<double>& masses, std::vector<double>& dindexes) const {
    if (&masses == &dindexes) return MassToDIndex(dindexes);
    std::vector<double> raws;
    MassToRaw(masses, raws);
    inner_->RawToDIndex(raws, dindexes);
}
void FragmentTransformatorBase::DIndexToMass(std::vector<double>& values) const {
    inner_->DIndexToRaw(values);
    RawToMass(values);
}
void FragmentTransformatorBase::DIndexToMass(const std::vector<double>& dindexes, std::vector<double>& masses) const {
    if (&dindexes == &masses) return DIndexToMass(masses);
    std::vector<double> raws;
    inner_->DIndexToRaw(dindexes, raws);
    RawToMass(raws, masses);
}
void FragmentTransformatorBase::IndexRangeToMassRange(int first, int last, std::vector<double>& masses) const {
    Functors::RangeTransformation([this](int i) { return IndexToMass(i); }, first, last, masses);
}
void FragmentTransformatorBase::IndexToMass(const std::vector<int>& indexes, std::vector<double>& masses) const {
    std::vector<double> raws;
    inner_->IndexToRaw(indexes, raws);
    RawToMass(raws, masses);
}
double FragmentTransformatorBase::IndexToMass(int index) const {
    // For a non-negative index the added half is cut off again by trunc, so the argument is the
    // index itself: 7 becomes 7.5 and then 7.0.
    return DIndexToMass(std::trunc(static_cast<double>(index) + 0.5));
}
double FragmentTransformatorBase::DIndexWidthToMassWidth(double mass, double width) const {
    return detail::dindexWidthToMassWidth(*this, mass, width);
}
double FragmentTransformatorBase::MassWidthToIndexWidth(double mass, double width) const {
    return detail::massWidthToIndexWidth(*this, mass, width);
}
void FragmentTransformatorBase::SerializeToText(std::string& out) const { SerializeTransformatorTemplate(*this, out); }

// ---------------------------------------------------------------- CalibrationPolynomialVORP1

CalibrationPolynomialVORP1::CalibrationPolynomialVORP1(const CalibrationPolynomialVORP1& other)
    : ICloneable(other),
      ICalibrationPolynomial(other),
      ICalibrationPolynomialSimple(other),
      ICalibrationPolynomialVORP(other),
      ICalibrationPolynomialVORP1(other),
      ICalibrationSerializationConstants(other),
      ICalibrationDeserializationConstants(other),
      vorpCoefficients_(other.vorpCoefficients_),
      calibrationParentMass_(other.calibrationParentMass_),
      calibTimeMin_(other.calibTimeMin_),
      calibTimeMax_(other.calibTimeMax_),
      firstIndex_(other.firstIndex_),
      lastIndex_(other.lastIndex_),
      ignoreIndexBounds_(other.ignoreIndexBounds_),
      correctionTime_(other.correctionTime_),
      vorpTime_(other.vorpTime_),
      parentMass_(other.parentMass_) {}

// Coefficient i becomes vorpCoefficients_[i] * (m/mc) * (mc/m)^(i/4), with the power built up by
// one multiplication per step. For mc = 100 and m = 1600, c is 0.5 and d starts at 16, so the
// factors run 16, 8, 4, 2, 1. With equal masses the coefficients are taken over unchanged. Call it
// again after changing either mass or the VORP coefficients, since coefficients_ is not updated by
// itself.
void CalibrationPolynomialVORP1::ComputePolynomialCoefficients() {
    const double m = parentMass_;
    const double mc = calibrationParentMass_;
    // Written as a negated test so that NaN masses return here too. In that case coefficients_
    // keeps whatever it held before, and the division and roots below never see a zero or negative
    // mass.
    if (!(m > 1e-12 && mc > 1e-12)) return;
    const double c = std::sqrt(std::sqrt(std::fabs(mc / m)));
    double d = std::fabs(m / mc);
    coefficients_.resize(vorpCoefficients_.size());
    for (std::size_t i = 0; i < vorpCoefficients_.size(); ++i) {
        coefficients_[i] = d * vorpCoefficients_[i];
        d = d * c;
    }
}

// The VORP coefficients and the index bounds must match exactly, while masses, times and argument
// limits are compared within a tolerance. The derived coefficients_ are not compared directly; the
// inputs they are computed from are. A null pointer or another polynomial kind fails the cast and
// gives false.
bool CalibrationPolynomialVORP1::IsEqual(ICalibrationPolynomialPtr other) const {
    using calibration::detail::equalWithinTolerance;
    auto o = boost::dynamic_pointer_cast<ICalibrationPolynomialVORP1>(other);
    if (!o) return false;
    return vorpCoefficients_ == o->GetVorpCoefficients() &&
           equalWithinTolerance(calibrationParentMass_, o->GetCalibrationParentMass()) &&
           equalWithinTolerance(correctionTime_, o->GetCorrectionTime()) &&
           equalWithinTolerance(vorpTime_, o->GetVorpTime()) && firstIndex_ == o->GetFirstIndex() &&
           lastIndex_ == o->GetLastIndex() && equalWithinTolerance(calibTimeMin_, o->GetCalibTimeMin()) &&
           equalWithinTolerance(calibTimeMax_, o->GetCalibTimeMax()) &&
           ignoreIndexBounds_ == o->GetIgnoreIndexBounds() && equalWithinTolerance(parentMass_, o->GetParentMass()) &&
           equalWithinTolerance(GetMinArg(), o->GetMinArg()) && equalWithinTolerance(GetMaxArg(), o->GetMaxArg());
}

// Uses the default stream precision of six significant digits, so the text suits reading and logs
// but cannot restore the exact values. SerializeToString serves that purpose.
std::string CalibrationPolynomialVORP1::Print() const {
    std::ostringstream os;
    os << "CalibrationPolynomialVORP1[ " << std::endl;
    os << "\t\tPolynomial coefficients[";
    for (double c : coefficients_) os << c << ",";
    os << "]" << std::endl;
    os << "\t\tVORP coefficients[";
    for (double c : vorpCoefficients_) os << c << ",";
    os << "] " << std::endl;
    os << "\t\tCalibration parent mass = " << calibrationParentMass_ << ", calib time range = [" << calibTimeMin_ << ","
       << calibTimeMax_ << "]" << std::endl;
    os << "\t\tidx range = [" << firstIndex_ << "," << lastIndex_ << "] ignore? " << (ignoreIndexBounds_ ? "yes" : "no")
       << std::endl;
    os << "\t\tparent mass = " << parentMass_ << ", correction time  = " << correctionTime_
       << ", vorp time = " << vorpTime_ << std::endl;
    os << "\t]" << std::endl;
    return os.str();
}

// Appends to text and leaves its existing content in place. Fields carry no names, only spaces
// between them, so their order is the format and must stay in step with whatever reads it.
void CalibrationPolynomialVORP1::SerializeToString(std::string& text) const {
    std::ostringstream os;
    // 17 significant digits are enough to restore an IEEE double exactly, so 18 loses nothing.
    os.precision(18);
    os << 0 << ' ' << firstIndex_ << ' ' << lastIndex_ << ' ' << (ignoreIndexBounds_ ? 1 : 0) << ' ' << calibTimeMin_
       << ' ' << calibTimeMax_ << ' ' << vorpTime_ << ' ' << correctionTime_ << ' ' << calibrationParentMass_ << ' '
       << parentMass_ << ' ';
    SerializeVector(vorpCoefficients_, os);
    // The empty vector and the two zeros after it are constants that fill fixed positions in the
    // record; no member feeds them.
    SerializeVector({}, os);
    os << 0 << ' ' << 0 << ' ';
    text += os.str();
}

// ---------------------------------------------------------------- CalibrationTransformatorVORP1

CalibrationTransformatorVORP1::CalibrationTransformatorVORP1(ICalibrationPolynomialVORP1Ptr polynomial,
                                                             ICalibrationTransformatorPtr inner) {
    // inner_ has to be set first: SetPolynomial ends in InitData, which returns without building
    // anything while inner_ is null.
    inner_ = cloneShared(inner);
    SetPolynomial(polynomial);
}

// The polynomial is cloned so that the copy can be changed apart from its source. Atomics cannot
// be copied, so the window bounds are loaded one by one; the copy thereby inherits any widening
// done so far and needs no InitData.
CalibrationTransformatorVORP1::CalibrationTransformatorVORP1(const CalibrationTransformatorVORP1& other)
    : ICloneable(other),
      ICalibrationTransformator(other),
      ICalibrationTransformatorVORP(other),
      ICalibrationSerializationTransformators(other),
      FragmentTransformatorBase(other),
      polynomial_(cloneShared(other.polynomial_)),
      function_(other.function_),
      correctionTime_(other.correctionTime_),
      tLo_(other.tLo_.load()),
      tHi_(other.tHi_.load()) {}

std::unique_ptr<ICloneable> CalibrationTransformatorVORP1::Clone() const {
    return std::make_unique<CalibrationTransformatorVORP1>(*this);
}

void CalibrationTransformatorVORP1::SetPolynomial(const ICalibrationPolynomialVORPPtr& polynomial) {
    auto typed = boost::dynamic_pointer_cast<ICalibrationPolynomialVORP1>(polynomial);
    // The coefficients are computed on a clone, so the caller's polynomial is not modified and
    // later changes to it do not reach this object.
    ICalibrationPolynomialVORP1Ptr copy = cloneShared(typed);
    // Checked before polynomial_ is assigned, so a reversed time range throws and the previous
    // polynomial stays in use. Equal limits pass.
    if (copy->GetCalibTimeMin() > copy->GetCalibTimeMax()) {
        VEXO_THROW(std::invalid_argument("Vorp1 InitData(): calib time range [" +
                                         std::to_string(copy->GetCalibTimeMin()) + ", " +
                                         std::to_string(copy->GetCalibTimeMax()) + "] has min > max"));
    }
    copy->ComputePolynomialCoefficients();
    polynomial_ = copy;
    InitData();
}

// Must run after each change of polynomial_ or inner_, because function_, correctionTime_ and the
// window are all derived from them. It also discards any widening from earlier inversions.
void CalibrationTransformatorVORP1::InitData() {
    if (!polynomial_ || !inner_) return;
    // Built in a local first, so a failed Init, reported by any result other than 1, throws while
    // function_ still holds its old state.
    math::CFunction f;
    if (f.Init(6, {polynomial_->GetCalibTimeMin(), polynomial_->GetCalibTimeMax()}, polynomial_->GetCoefficients(),
               {0, 1, 1, 2}) != 1) {
        VEXO_THROW(std::runtime_error("Vorp1 InitData(): unexpected error."));
    }
    function_ = std::move(f);
    correctionTime_ = polynomial_->GetCorrectionTime();
    // The window is kept in corrected time, the argument of function_, with a margin of one on
    // each side. If the first and last index map to raw values 1000 and 5000 and the correction
    // time is 200, the window is 799 to 4801.
    tLo_.store(inner_->IndexToRaw(polynomial_->GetFirstIndex()) - correctionTime_ - 1);
    tHi_.store(inner_->IndexToRaw(polynomial_->GetLastIndex()) - correctionTime_ + 1);
}

// Lowers the bound without a lock, as several threads may invert at once. A failed exchange
// reloads current and the condition is tested again, so a wider bound from another thread is never
// narrowed. With current 50 and candidate 25, if another thread stores 10 first, the retry sees 25
// < 10 fail and stops.
void CalibrationTransformatorVORP1::widenLow(double candidate) const {
    double current = tLo_.load();
    while (candidate < current && !tLo_.compare_exchange_weak(current, candidate)) {
    }
}

void CalibrationTransformatorVORP1::widenHigh(double candidate) const {
    double current = tHi_.load();
    while (candidate > current && !tHi_.compare_exchange_weak(current, candidate)) {
    }
}

double CalibrationTransformatorVORP1::rawToMassPoint(double raw) const {
    return function_(raw - polynomial_->GetCorrectionTime());
}

// Finds the time at which function_ reaches m and adds the correction time. If the index bounds
// may be ignored, the window is first stretched until it encloses m, and the stretched window is
// kept for later calls. Otherwise only the window set by InitData is searched. When Inverse finds
// no root the result is plain 0.0, without the correction time.
double CalibrationTransformatorVORP1::massToRawPoint(double m) const {
    if (polynomial_->GetIgnoreIndexBounds()) {
        double b = tHi_.load();
        double d = function_(b);
        while (m > d && b < 1e20) {
            // Doubling covers a large range in few steps, for example 4801, 9602, 19204. At or
            // below 1 doubling would barely move or go the wrong way for negative values, so 1000
            // is added instead.
            b = b > 1 ? b + b : b + 1000;
            const double e = function_(b);
            // Stop once the function no longer rises, which also catches NaN. The step is dropped
            // before widenHigh, so the stored window does not grow past the last point that still
            // increased.
            if (!(e > d)) break;
            widenHigh(b);
            d = e;
        }
        double e = tLo_.load();
        double h = function_(e);
        while (h > m && e > 0) {
            // Halving approaches zero, and from 1 downwards the bound jumps straight to 0, which
            // ends the loop: 3, 1.5, 0.75, 0. A bound that is already zero or negative is not
            // lowered further.
            e = e > 1 ? e / 2 : 0;
            const double g = function_(e);
            if (!(h > g)) break;
            widenLow(e);
            h = g;
        }
    }
    // Read again from the atomics, so the search also benefits from widening done by other threads
    // in the meantime.
    const double lo = tLo_.load();
    const double hi = tHi_.load();
    bool found = false;
    double residual = 0.0;
    const double t = function_.Inverse(m, lo, hi, found, residual);
    return found ? polynomial_->GetCorrectionTime() + t : 0.0;
}

void CalibrationTransformatorVORP1::SetMeasurementModeInfo(const IMeasurementModeInfoPtr&) {
    VEXO_THROW(std::runtime_error(
        "CalibrationTransformatorVORP::SetMeasurementModeInfo: VORP transformator does not have measurement modes."));
}

// Needs physical constants on both sides; if either is missing the result is false, even for two
// otherwise equal objects. The cast accepts any VORP transformator, and the polynomial comparison
// then rejects a different polynomial kind. The stretched window takes no part.
bool CalibrationTransformatorVORP1::IsEqual(ICalibrationTransformatorPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationTransformatorVORP>(other);
    if (!o) return false;
    auto mine = inner_->GetPhysicalConstants();
    auto theirs = o->GetPhysicalConstants();
    if (!mine || !theirs || !mine->IsEqual(theirs)) return false;
    return polynomial_->IsEqual(o->GetPolynomial());
}

std::string CalibrationTransformatorVORP1::Print() const {
    std::ostringstream os;
    os << "CalibrationTransformatorVORP1[ " << GetConstantsTag() << std::endl;
    if (inner_) os << "\t" << inner_->Print();
    if (polynomial_) os << "\t" << polynomial_->Print();
    os << "] " << std::endl;
    return os.str();
}

// Function, file and line attached; no stack trace.
#define VEXO_VORP1_NOT_IMPLEMENTED BOOST_THROW_EXCEPTION(std::runtime_error("Not implemented yet."))

void CalibrationTransformatorVORP1::setCurrentParentMass(double, double) { VEXO_VORP1_NOT_IMPLEMENTED; }
double CalibrationTransformatorVORP1::getCurrentParentMass() const { VEXO_VORP1_NOT_IMPLEMENTED; }
double CalibrationTransformatorVORP1::getCurrentReferenceTime() const { VEXO_VORP1_NOT_IMPLEMENTED; }
void CalibrationTransformatorVORP1::setInterpolationMode(int) { VEXO_VORP1_NOT_IMPLEMENTED; }
int CalibrationTransformatorVORP1::getInterpolationMode() const { VEXO_VORP1_NOT_IMPLEMENTED; }

void CalibrationTransformatorVORP1::SerializeToBlob(std::vector<unsigned char>& blob) const {
    CCOConversionUtil::appendVorp1Block(*this, blob);
}

void CalibrationTransformatorVORP1::SerializeDataToString(std::string& out) const {
    std::ostringstream os;
    os << GetConstantsTag() << ' ';
    SerializePraefixAndConstants(inner_, os);
    // The polynomial's SerializeToString appends, so it continues directly after the tag and the
    // constants of inner_. The calibration mode closes the record, with a trailing space to
    // separate what follows.
    std::string text = os.str();
    auto serializable = boost::dynamic_pointer_cast<ICalibrationSerializationConstants>(polynomial_);
    if (serializable) serializable->SerializeToString(text);
    out += text + std::to_string(calibrationMode_) + " ";
}

}  // namespace Transformation

ICalibrationPolynomialVORP1Ptr makeCalibrationPolynomialVORP1() {
    return ICalibrationPolynomialVORP1Ptr(new Transformation::CalibrationPolynomialVORP1());
}

// Takes the base transformator first, while the constructor and makeTransformatorVORP2 take the
// polynomial first. Both arguments are cloned by the constructor.
ICalibrationTransformatorPtr makeTransformatorVORP1(const ICalibrationTransformatorPtr& base,
                                                    const ICalibrationPolynomialVORP1Ptr& polynomial) {
    return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorVORP1(polynomial, base));
}

}  // namespace vexo::calibration
