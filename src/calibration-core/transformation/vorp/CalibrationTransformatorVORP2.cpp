/*
 * Implements the variant whose polynomial yields time from the square root of mass, so mass to raw
 * value is a direct evaluation and raw value to mass is the numerical inversion. A mass first
 * passes through a global polynomial, the square root of that result enters the main polynomial,
 * and the correction time is added last. SetPolynomial, setCurrentParentMass and
 * setInterpolationMode each recompute the coefficients and then call InitData, which rebuilds both
 * functions and the tolerance for inverting the global one. Each inversion starts from the last
 * root its thread found.
 */
#include <vexo/calibration/transformation/vorp/CalibrationTransformatorVORP.hpp>

#include <vexo/calibration/transformation/monotonic_range.hpp>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>
#include <vexo/calibration/utilities/VectorSerialization.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/pointer_cast.hpp>

#include <tbb/enumerable_thread_specific.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace vexo::calibration {

namespace {
/// w of mass 2000, where a thread's first inversion starts.
const double kFirstRoot = std::sqrt(2000.0);
}  // namespace

namespace Transformation {

/// The last root found by RawToMass, one per thread and object.
struct CalibrationTransformatorVORP2::LastRoots {
    // A thread's first call to local() creates its own entry as a copy of kFirstRoot, so threads
    // share no root and need no lock.
    tbb::enumerable_thread_specific<double> roots{kFirstRoot};
};

CalibrationTransformatorVORP2::CalibrationTransformatorVORP2(ICalibrationPolynomialVORP2Ptr polynomial,
                                                             ICalibrationTransformatorPtr inner)
    : logger_(logging::Logger::getLogger("vexo.calibration_core.Vorp2Transformator")),
      lastRoots_(std::make_unique<LastRoots>()) {
    // inner_ comes first because InitData, reached through SetPolynomial, does nothing while it is
    // null.
    inner_ = cloneShared(inner);
    SetPolynomial(polynomial);
}

CalibrationTransformatorVORP2::CalibrationTransformatorVORP2(const CalibrationTransformatorVORP2& other)
    : ICloneable(other),
      ICalibrationTransformator(other),
      ICalibrationTransformatorVORP(other),
      ICalibrationSerializationTransformators(other),
      FragmentTransformatorBase(other),
      logger_(logging::Logger::getLogger("vexo.calibration_core.Vorp2Transformator")),
      polynomial_(cloneShared(other.polynomial_)),
      lastRoots_(std::make_unique<LastRoots>()) {
    // The functions and the tolerance are rebuilt from the cloned polynomial instead of being
    // copied. The copy also has its own LastRoots, so its first inversion in each thread starts at
    // kFirstRoot again.
    InitData();
}

// Defined here because destroying the owned LastRoots needs the complete type, which only this
// source file has.
CalibrationTransformatorVORP2::~CalibrationTransformatorVORP2() = default;

std::unique_ptr<ICloneable> CalibrationTransformatorVORP2::Clone() const {
    return std::make_unique<CalibrationTransformatorVORP2>(*this);
}

void CalibrationTransformatorVORP2::SetPolynomial(const ICalibrationPolynomialVORPPtr& polynomial) {
    auto typed = boost::dynamic_pointer_cast<ICalibrationPolynomialVORP2>(polynomial);
    ICalibrationPolynomialVORP2Ptr copy = cloneShared(typed);
    copy->ComputePolynomialCoefficients();
    polynomial_ = copy;
    InitData();
}

// Changes the object's own polynomial in place, using the one time as both VORP time and
// correction time. The setters must come before ComputePolynomialCoefficients, and that before
// InitData, or the functions would be built from old coefficients. No lock is taken, so do not
// call it while other threads convert with the same object.
void CalibrationTransformatorVORP2::setCurrentParentMass(double parentMass, double time) {
    polynomial_->SetVorpTime(time);
    polynomial_->SetCorrectionTime(time);
    polynomial_->SetParentMass(parentMass);
    polynomial_->SetMeasuredParentMass(parentMass);
    polynomial_->ComputePolynomialCoefficients();
    InitData();
}

void CalibrationTransformatorVORP2::setInterpolationMode(int mode) {
    polynomial_->SetInterpolationMode(mode);
    polynomial_->ComputePolynomialCoefficients();
    InitData();
}

// False only for the exact identity 0 + 1*x with all higher coefficients zero: {0, 1, 0} gives
// false and {0, 1.001} gives true. The negated comparisons make a NaN coefficient count as
// enabled.
bool CalibrationTransformatorVORP2::globalPolynomialEnabled() const {
    const std::vector<double> c = polynomial_->GetGlobalPolynomial()->GetCoefficients();
    if (c.size() < 2) VEXO_THROW(std::runtime_error("Bad global-poly coefficients."));
    if (!(c[0] == 0.0) || !(c[1] == 1.0)) return true;
    for (std::size_t i = 2; i < c.size(); ++i) {
        if (!(c[i] == 0.0)) return true;
    }
    return false;
}

void CalibrationTransformatorVORP2::InitData() {
    if (!polynomial_ || !inner_) return;
    correctionTime_ = polynomial_->GetCorrectionTime();
    if (!polynomial_->GetIgnoreIndexBounds()) {
        VEXO_LOG_WARN(logger_)
            << "InitData(): case 'IgnoreIndexBounds == false'. Should not occur in actual data. This "
               "case was never handled well.";
    }
    const ICalibrationPolynomialSimplePtr r = polynomial_->GetVorp2Polynomial();
    const std::vector<double> rc = r->GetCoefficients();
    // Has to precede the order computed below, since rc.size() - 1 would wrap around to a huge
    // unsigned value for an empty vector.
    if (rc.empty()) {
        VEXO_THROW(std::invalid_argument("Vorp2 InitData(): VORP2 polynomial has no coefficients"));
    }
    // The polynomial's argument is a square root of mass, while the range search works on the
    // squared scale. Limits of 10 and 50 give a middle of 30 and a starting point of 900, and the
    // square roots of the returned limits are compared with 10 and 50. An interval that does not
    // strictly enclose them causes a warning only; setup continues.
    const double middle = (r->GetMaxArg() + r->GetMinArg()) / 2;
    const std::pair<double, double> range = monotonicPolyShiftedSqrtRange(
        vigra::Polynomial<double>(rc.begin(), rc.size() - 1, 1e-14), middle * middle, 0.0);
    if (std::sqrt(range.first) >= r->GetMinArg() || r->GetMaxArg() >= std::sqrt(range.second)) {
        VEXO_LOG_WARN(logger_) << "Polynomial has local extrema inside boundaries.";
    }
    math::CFunction p;
    if (p.Init(6, {r->GetMinArg(), r->GetMaxArg()}, rc) != 1) {
        VEXO_THROW(std::runtime_error("Vorp2 InitData(): unexpected error."));
    }
    const ICalibrationPolynomialSimplePtr g = polynomial_->GetMeasuredGlobalPolynomial();
    math::CFunction gf;
    if (gf.Init(6, {g->GetMinArg(), g->GetMaxArg()}, g->GetCoefficients()) != 1) {
        VEXO_THROW(std::runtime_error("Vorp2 InitData(): unexpected error."));
    }
    // Estimates how far the global polynomial moves a mass: the largest deviation from x, sampled
    // every 10 units below the smaller of its upper limit and 10000, times four as a margin. A
    // largest deviation of 0.05 gives a tolerance of 0.2. It stays 0 when the global polynomial is
    // the identity.
    double tolerance = 0.0;
    if (globalPolynomialEnabled()) {
        const double upper = std::min(g->GetMaxArg(), 10000.0);
        for (double x = 0; x < upper; x += 10) tolerance = std::max(tolerance, std::fabs(gf(x) - x));
        tolerance *= 4;
    }
    // Assigned only after both Init calls have succeeded, so a throw above leaves these three
    // members as they were.
    polynomialFunction_ = std::move(p);
    global_ = std::move(gf);
    globalTolerance_ = tolerance;
}

double CalibrationTransformatorVORP2::massToRawPoint(double m) const {
    // fabs keeps the square root defined if the global polynomial dips below zero. With an
    // identity global polynomial, mass 2500 enters the main polynomial as 50.
    return polynomialFunction_(std::sqrt(std::fabs(global_(m)))) + correctionTime_;
}

double CalibrationTransformatorVORP2::rawToMassPoint(double t) const {
    const double y = t - correctionTime_;
    double& last = lastRoots_->roots.local();
    double start = last;
    constexpr double kMax = std::numeric_limits<double>::max();
    // Falls back to the default start if the stored root lies outside the search range of 0 to
    // kMax. NaN needs its own test because both comparisons are false for it.
    if (start < 0 || start > kMax || std::isnan(start)) start = kFirstRoot;
    bool found = false;
    double residual = 0.0;
    const double w = polynomialFunction_.Inverse(y, start, 0.0, kMax, found, residual);
    if (!found) VEXO_THROW(std::runtime_error("Vorp2 RawToMass: unable to invert polynomial."));
    // Stored only after success, so a failed inversion does not spoil the next start. Neighbouring
    // values in a batch have close roots, which makes the previous one a good first guess.
    last = w;
    const double w2 = w * w;
    // Mode 0 returns the squared root and does not invert the global polynomial. Other modes look
    // for the mass near it: w = 50 with a tolerance of 0.2 searches 2499.8 to 2500.2.
    if (calibrationMode_ == 0) return w2;
    bool ignored = false;
    return global_.Inverse(w2, w2 - globalTolerance_, w2 + globalTolerance_, ignored, residual);
}

ICalibrationConstantsFunctionalPtr CalibrationTransformatorVORP2::GetFunctionalConstants() const {
    VEXO_LOG_WARN(logger_)
        << "GetFunctionalConstants(): the Vorp2 transformator has no dedicated functional-constants object.";
    return inner_->GetFunctionalConstants();
}

void CalibrationTransformatorVORP2::SetFunctionalConstants(const ICalibrationConstantsFunctionalPtr&) {
    VEXO_THROW(std::runtime_error("The Vorp2 transformator has no dedicated functional-constants object."));
}

void CalibrationTransformatorVORP2::SetMeasurementModeInfo(const IMeasurementModeInfoPtr&) {
    VEXO_THROW(std::runtime_error("Vorp2 transformator does not have measurement modes."));
}

// Nonzero modes are accepted after the warning. No InitData is needed, because rawToMassPoint
// reads the mode on each call.
void CalibrationTransformatorVORP2::SetCalibrationMode(const int& mode) {
    if (mode != 0) {
        VEXO_LOG_WARN(logger_)
            << "Vorp2 CalibMode != 0 encountered. Entering possibly inconsistent and untested code paths.";
    }
    calibrationMode_ = mode;
}

bool CalibrationTransformatorVORP2::IsEqual(ICalibrationTransformatorPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationTransformatorVORP>(other);
    if (!o) return false;
    auto mine = inner_->GetPhysicalConstants();
    auto theirs = o->GetPhysicalConstants();
    if (!mine || !theirs || !mine->IsEqual(theirs)) return false;
    return polynomial_->IsEqual(o->GetPolynomial());
}

// With an identity global polynomial the result is the whole range from 0 to infinity, whatever m0
// is; m0 is only checked for being negative. usableMassRange returns the same and ignores its
// second argument.
std::pair<double, double> CalibrationTransformatorVORP2::monotonicMassRange(double m0) const {
    if (globalPolynomialEnabled()) {
        VEXO_THROW(std::runtime_error("Vorp2: monotonicMassRange() available only for disabled global polynomial."));
    }
    if (m0 < 0) VEXO_THROW(std::runtime_error("m0 argument out of expected range."));
    return {0.0, std::numeric_limits<double>::infinity()};
}

std::pair<double, double> CalibrationTransformatorVORP2::usableMassRange(double m0, double) const {
    return monotonicMassRange(m0);
}

std::string CalibrationTransformatorVORP2::Print() const {
    std::ostringstream os;
    os << "CalibrationTransformatorVORP2[ " << GetConstantsTag() << std::endl;
    if (inner_) os << "\t" << inner_->Print() << std::endl;
    if (polynomial_) os << polynomial_->Print();
    os << "]" << std::endl;
    return os.str();
}

void CalibrationTransformatorVORP2::SerializeToBlob(std::vector<unsigned char>& blob) const {
    CCOConversionUtil::appendVorp2Block(*this, blob);
}

void CalibrationTransformatorVORP2::DumpData(std::ostringstream& os) const {
    // Tested before anything is written, so os stays untouched when inner_ cannot be serialized.
    if (!boost::dynamic_pointer_cast<ICalibrationSerializationTransformators>(inner_)) {
        VEXO_THROW(
            std::invalid_argument("CalibrationTransformatorVORP2::DumpData: the transformator is not serializable"));
    }
    os << GetConstantsTag() << ' ';
    SerializePraefixAndConstants(inner_, os);
    os.precision(18);
    // The count goes first so that a reader knows how many parent polynomials follow. All later
    // fields are identified by position alone.
    const auto& parents = polynomial_->GetParentPolynomials();
    os << parents.size() << ' ';
    for (const auto& p : parents) SerializePolynomialSimple(p, os);
    SerializePolynomialSimple(polynomial_->GetGlobalPolynomial(), os);
    SerializeVector(polynomial_->GetVC0Coefficients(), os);
    os << polynomial_->GetInterpolationMode() << ' ' << calibrationMode_ << ' ' << polynomial_->GetVorpTime() << ' '
       << polynomial_->GetCorrectionTime() << ' ' << polynomial_->GetMeasuredParentMass() << ' ';
    SerializePolynomialSimple(polynomial_->GetVorp2Polynomial(), os);
    SerializePolynomialSimple(polynomial_->GetMeasuredGlobalPolynomial(), os);
    os << polynomial_->GetFirstIndex() << ' ' << polynomial_->GetLastIndex() << ' '
       << (polynomial_->GetIgnoreIndexBounds() ? 1 : 0) << ' ' << 1 << ' ' << 1 << ' ' << calibrationMode_ << ' ';
}

// Appends the same record twice in a row. Both go to a local stream first, so out is unchanged if
// DumpData throws.
void CalibrationTransformatorVORP2::SerializeDataToString(std::string& out) const {
    std::ostringstream os;
    DumpData(os);
    DumpData(os);
    out += os.str();
}

}  // namespace Transformation

ICalibrationTransformatorVORPPtr makeTransformatorVORP2(const ICalibrationPolynomialVORP2Ptr& polynomial,
                                                        const ICalibrationTransformatorPtr& inner) {
    return ICalibrationTransformatorVORPPtr(new Transformation::CalibrationTransformatorVORP2(polynomial, inner));
}

}  // namespace vexo::calibration
