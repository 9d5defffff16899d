/*
 * Puts a polynomial mass correction on top of another transformator. CalibrationPolynomialHPC
 * holds the coefficients and mass range and converts them to and from text; SetPolynomial turns
 * them into the function kept in correction_. From mass to raw or index the correction runs first
 * and the inner transformator second; on the way back the inner one runs first and the correction
 * is inverted afterwards. Batches may run on an OpenMP team, with failures gathered and thrown
 * after the loop.
 */
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>

#include <vexo/calibration/transformation/CalibrationTransformatorLinear.hpp>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/utilities/TransformationFunctors.hpp>
#include <vexo/calibration/utilities/VectorSerialization.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/make_shared.hpp>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <vexo/calibration/transformation/serialization/blob.hpp>

namespace vexo::calibration {

namespace Transformation {

// ---------------------------------------------------------------- polynomial

CalibrationPolynomialHPC::CalibrationPolynomialHPC(const CalibrationPolynomialHPC& other)
    : ICloneable(other),
      ICalibrationPolynomial(other),
      ICalibrationPolynomialHPC(other),
      ICalibrationSerializationConstants(other),
      ICalibrationDeserializationConstants(other),
      coefficients_(other.coefficients_),
      parentMass_(other.parentMass_),
      minArg_(other.minArg_),
      maxArg_(other.maxArg_),
      c0_(other.c0_),
      c2_(other.c2_),
      minMass_(other.minMass_),
      maxMass_(other.maxMass_) {}

// Null or a polynomial without the HPC interface gives false. The scalars are compared within a
// tolerance but the coefficients exactly, so a rounding difference in one coefficient makes two
// polynomials unequal.
bool CalibrationPolynomialHPC::IsEqual(ICalibrationPolynomialPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationPolynomialHPC>(other);
    if (!o) return false;
    using calibration::detail::equalWithinTolerance;
    if (!equalWithinTolerance(c0_, o->GetC0()) || !equalWithinTolerance(c2_, o->GetC2()) ||
        !equalWithinTolerance(minMass_, o->GetMinMass()) || !equalWithinTolerance(maxMass_, o->GetMaxMass()) ||
        !equalWithinTolerance(parentMass_, o->GetParentMass()) || !equalWithinTolerance(minArg_, o->GetMinArg()) ||
        !equalWithinTolerance(maxArg_, o->GetMaxArg())) {
        return false;
    }
    return GetOrder() == o->GetOrder() && coefficients_ == o->GetCoefficients();
}

std::string CalibrationPolynomialHPC::Print() const {
    std::ostringstream os;
    os << "\tCalibrationPolynomialHPC[ " << std::endl
       << "\t\tc0 = " << c0_ << ", c2 = " << c2_ << ", global mass range = [" << minMass_ << "," << maxMass_ << "]"
       << std::endl
       << "\t\tparent mass = " << parentMass_ << ", arg range = [" << minArg_ << "," << maxArg_ << "]" << std::endl
       << "\t\torder = " << GetOrder() << ", coefficients = (";
    for (std::size_t i = 0; i < coefficients_.size(); ++i) {
        if (i != 0) os << ",";
        os << coefficients_[i];
    }
    os << ")" << std::endl << "\t] " << std::endl;
    return os.str();
}

void CalibrationPolynomialHPC::SerializeToString(std::string& text) const {
    std::ostringstream os;
    writeHpcBlock(os, *this, false);
    text += os.str();
}

// Reads one block from the front of text, takes over its values and returns the rest of the
// current line, where the caller can go on parsing; getline stops at the first line break. The use
// flag read with the block is not stored in the polynomial.
std::string CalibrationPolynomialHPC::DeserializeFromString(std::string text) {
    std::istringstream is(text);
    bool use = false;
    ICalibrationPolynomialHPCPtr read = deserializeFromStringHPC(is, use);
    // Order 0: a polynomial without coefficients, all values 0.
    coefficients_ = read ? read->GetCoefficients() : std::vector<double>();
    c0_ = read ? read->GetC0() : 0.0;
    c2_ = read ? read->GetC2() : 0.0;
    minMass_ = read ? read->GetMinMass() : 0.0;
    maxMass_ = read ? read->GetMaxMass() : 0.0;
    // Not taken over from the block; reset so that values from an earlier state do not mix with
    // the new coefficients.
    parentMass_ = 0.0;
    minArg_ = 0.0;
    maxArg_ = 0.0;
    std::string rest;
    std::getline(is, rest);
    return rest;
}

// ---------------------------------------------------------------- transformator

CalibrationTransformatorHPC::CalibrationTransformatorHPC(const ICalibrationPolynomialHPCPtr& polynomial)
    : TransformatorDecorator(ICalibrationTransformatorPtr(new CalibrationTransformatorLinear())) {
    SetPolynomial(polynomial);
}

CalibrationTransformatorHPC::CalibrationTransformatorHPC(const ICalibrationTransformatorPtr& transformator,
                                                         const ICalibrationPolynomialHPCPtr& polynomial)
    : TransformatorDecorator(cloneShared(transformator)) {
    SetPolynomial(polynomial);
}

// Inner transformator and polynomial are cloned, while correction_ is shared: it points to a const
// object, and SetPolynomial replaces the pointer rather than changing the object.
CalibrationTransformatorHPC::CalibrationTransformatorHPC(const CalibrationTransformatorHPC& other)
    : ICloneable(other),
      TransformatorDecorator(cloneShared(other.inner())),
      minMass_(other.minMass_),
      maxMass_(other.maxMass_),
      correction_(other.correction_),
      polynomial_(cloneShared(other.polynomial_)),
      useHpc_(other.useHpc_),
      inversionHalfWidth_(other.inversionHalfWidth_) {}

std::unique_ptr<ICloneable> CalibrationTransformatorHPC::Clone() const {
    return std::make_unique<CalibrationTransformatorHPC>(*this);
}

// Returns a clone, since changing the stored polynomial directly would leave correction_ built
// from the old coefficients. Changes have to go through SetPolynomial.
ICalibrationPolynomialHPCPtr CalibrationTransformatorHPC::GetPolynomial() const {
    return polynomial_ ? cloneShared(polynomial_) : polynomial_;
}

// Stores a clone of the polynomial and builds the correction function from it. The function is
// built before a member is assigned, so an exception on the way leaves the old polynomial and
// correction in place together.
void CalibrationTransformatorHPC::SetPolynomial(const ICalibrationPolynomialHPCPtr& polynomial) {
    ICalibrationPolynomialHPCPtr copy = cloneShared(polynomial);
    std::vector<double> a = copy->GetCoefficients();
    if (a.empty()) {
        // No coefficients, no correction: stored and applied polynomial stay in step.
        polynomial_ = copy;
        correction_.reset();
        return;
    }
    const double minMass = copy->GetMinMass();
    const double maxMass = copy->GetMaxMass();
    // The coefficients describe the shift relative to the mass; adding 1 to the linear term makes
    // the function return mass plus shift. [0.5] becomes [0.5, 1], and [0.1, 0.002] becomes [0.1,
    // 1.002].
    if (a.size() == 1) {
        a.push_back(1.0);
    } else {
        a[1] += 1.0;
    }
    // A trial function with factor 1 measures the shift at both ends of the mass range. With
    // useHpc_ off both shifts count as 0.
    const HpcCorrectionFunction first(a, minMass, maxMass, 1.0);
    const double dLow = useHpc_ ? first(minMass) - minMass : 0.0;
    const double dHigh = useHpc_ ? first(maxMass) - maxMass : 0.0;
    const double d = dHigh > dLow ? dHigh : dLow;
    // k falls below 1 once d exceeds about 0.82: d = 2 gives 0.6796 / 4 = 0.17, while d = 0.5
    // gives 2.72 and is cut to 1. d = 0 gives infinity, also cut to 1, and the negated test
    // catches NaN as well.
    double k = 0.6795704571147613 / (d * d);
    if (!(k < 1.0)) k = 1.0;
    correction_ = boost::make_shared<const HpcCorrectionFunction>(a, minMass, maxMass, k);
    polynomial_ = copy;
    minMass_ = minMass;
    maxMass_ = maxMass;
}

double CalibrationTransformatorHPC::MassToPreciseMassImpl(double y) const {
    if (!useHpc_ || !correction_) return y;
    const HpcCorrectionFunction& f = *correction_;
    const double g = 2 * y - f(y);
    if (std::fabs(y - f(g)) < 1e-5) return g;
    // The half width becomes the largest of inversionHalfWidth_ and twice the shift at either end
    // of the mass range. A setting of 0.1 with shifts of 0.2 and 0.05 gives 0.4.
    double w = inversionHalfWidth_;
    const double wHigh = 2 * (f(maxMass_) - maxMass_);
    if (!(w > wHigh)) w = wHigh;
    const double wLow = 2 * (f(minMass_) - minMass_);
    if (!(w > wLow)) w = wLow;
    bool found = false;
    double residual = 0.0;
    const double x = f.Inverse(y, y - w, y + w, found, residual);
    if (!found) {
        VEXO_THROW(std::logic_error("hpc polynomial could not be inverted in a unique way"));
    }
    return x;
}

namespace {

// Converts src[i] into dst[i] for i in [0, n), on a team when the batch is large enough; returns
// whether any conversion failed. A failure does not stop the others.
template <class Convert>
bool convertEach(const double* src, double* dst, std::int32_t n, Convert& convert) {
    bool failed = false;
    // The exception is caught inside the loop body because it must not leave an OpenMP parallel
    // region. A failed element keeps what dst[i] held before, as convert throws ahead of the
    // assignment.
    const auto fails = [&](std::int32_t i) {
        try {
            dst[i] = convert(src[i]);
            return false;
        } catch (const std::exception&) {
            return true;
        }
    };
    if (Functors::startsTeam(n)) {
#pragma omp parallel for schedule(static) reduction(|| : failed)
        // fails(i) stands on the left so that || does not skip the conversion after an earlier
        // failure.
        for (std::int32_t i = 0; i < n; ++i) failed = fails(i) || failed;
    } else {
        for (std::int32_t i = 0; i < n; ++i) failed = fails(i) || failed;
    }
    return failed;
}

}  // namespace

template <class Convert>
void CalibrationTransformatorHPC::convertAll(std::vector<double>& values, Convert convert) const {
    // Inside a parallel region a plain loop avoids a nested team. An exception then leaves at the
    // first bad value, with those before it already converted; outside, the whole batch is tried
    // and one general error follows.
    if (omp_in_parallel()) {
        for (double& v : values) v = convert(v);
        return;
    }
    const std::int32_t n = static_cast<std::int32_t>(values.size());
    if (n < 1) return;
    if (convertEach(values.data(), values.data(), n, convert)) {
        VEXO_THROW(std::logic_error("a transformation failed, most likely due to bad calibration constants"));
    }
}

template <class Convert>
void CalibrationTransformatorHPC::convertAll(const std::vector<double>& in, std::vector<double>& out, Convert convert,
                                             const char* summary) const {
    // The clear() further down would wipe the input if both were the same vector.
    if (&in == &out) {
        convertAll(out, convert);
        return;
    }
    if (omp_in_parallel()) {
        out.clear();
        out.reserve(in.size());
        for (double v : in) out.push_back(convert(v));
        return;
    }
    // Clearing first makes resize set the slots to 0, so a failed element reads 0 and not a
    // leftover from an earlier call.
    out.clear();
    out.resize(in.size());
    const std::int32_t n = static_cast<std::int32_t>(in.size());
    if (n < 1) return;
    if (convertEach(in.data(), out.data(), n, convert)) VEXO_THROW(std::logic_error(summary));
}

void CalibrationTransformatorHPC::PreciseMassesToMasses(const std::vector<double>& in, std::vector<double>& out) const {
    convertAll(
        in, out, [this](double m) { return PreciseMassToMass(m); },
        "HPC transformation failed, most likely due to bad calibration constants");
}
// Has no shortcut for an absent correction, unlike the in-place version: out must still be filled,
// and MassToPreciseMassImpl returns the values unchanged.
void CalibrationTransformatorHPC::MassesToPreciseMasses(const std::vector<double>& in, std::vector<double>& out) const {
    convertAll(
        in, out, [this](double m) { return MassToPreciseMassImpl(m); },
        "a transformation failed, most likely due to bad calibration constants");
}
void CalibrationTransformatorHPC::PreciseMassesToMasses(std::vector<double>& values) const {
    if (!useHpc_ || !correction_) return;
    convertAll(values, [this](double m) { return PreciseMassToMass(m); });
}
void CalibrationTransformatorHPC::MassesToPreciseMasses(std::vector<double>& values) const {
    if (!useHpc_ || !correction_) return;
    convertAll(values, [this](double m) { return MassToPreciseMassImpl(m); });
}

// Compares the inner transformators first, then the polynomials; useHpc_ takes no part. otherInner
// uses the aliasing constructor of the shared pointer: it points at the inner object but shares
// ownership of other, so the inner object is not deleted twice.
bool CalibrationTransformatorHPC::IsEqual(ICalibrationTransformatorPtr other) const {
    auto decorator = boost::dynamic_pointer_cast<ICalibrationTransformatorDecorator>(other);
    if (!decorator) return false;
    ICalibrationTransformatorPtr otherInner(other, decorator->GetDecoratedTransformator());
    if (!inner()->IsEqual(otherInner)) return false;
    auto hpc = boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(other);
    if (!hpc) return false;
    return polynomial_->IsEqual(hpc->GetPolynomial());
}

std::string CalibrationTransformatorHPC::Print() const {
    std::ostringstream os;
    os << "CalibrationTransformatorHPC[ " << GetConstantsTag() << ", useHpc = " << (useHpc_ ? 1 : 0) << std::endl;
    if (decorated_) os << decorated_->Print();
    if (polynomial_) os << polynomial_->Print();
    os << "] " << std::endl;
    return os.str();
}

// The inner transformator knows nothing of the correction, so precise masses are turned into its
// own masses first.
void CalibrationTransformatorHPC::MassToRaw(std::vector<double>& v) const {
    PreciseMassesToMasses(v);
    inner()->MassToRaw(v);
}
void CalibrationTransformatorHPC::MassToRaw(const std::vector<double>& in, std::vector<double>& out) const {
    PreciseMassesToMasses(in, out);
    inner()->MassToRaw(out);
}
void CalibrationTransformatorHPC::MassToDIndex(std::vector<double>& v) const {
    PreciseMassesToMasses(v);
    inner()->MassToDIndex(v);
}
void CalibrationTransformatorHPC::MassToDIndex(const std::vector<double>& in, std::vector<double>& out) const {
    PreciseMassesToMasses(in, out);
    inner()->MassToDIndex(out);
}
void CalibrationTransformatorHPC::MassToIndex(const std::vector<double>& in, std::vector<int>& out) const {
    std::vector<double> t;
    PreciseMassesToMasses(in, t);
    inner()->MassToIndex(t, out);
}
// Reverse order of MassToRaw: the inner transformator yields its own masses, and these are then
// turned into precise ones.
void CalibrationTransformatorHPC::RawToMass(std::vector<double>& v) const {
    inner()->RawToMass(v);
    MassesToPreciseMasses(v);
}
void CalibrationTransformatorHPC::RawToMass(const std::vector<double>& in, std::vector<double>& out) const {
    // Goes to the in-place version so that the inner call does not get one vector as both input
    // and output.
    if (&in == &out) return RawToMass(out);
    inner()->RawToMass(in, out);
    MassesToPreciseMasses(out);
}
void CalibrationTransformatorHPC::DIndexToMass(std::vector<double>& v) const {
    inner()->DIndexToMass(v);
    MassesToPreciseMasses(v);
}
void CalibrationTransformatorHPC::DIndexToMass(const std::vector<double>& in, std::vector<double>& out) const {
    if (&in == &out) return DIndexToMass(out);
    inner()->DIndexToMass(in, out);
    MassesToPreciseMasses(out);
}
void CalibrationTransformatorHPC::IndexRangeToMassRange(int first, int last, std::vector<double>& out) const {
    inner()->IndexRangeToMassRange(first, last, out);
    MassesToPreciseMasses(out);
}
void CalibrationTransformatorHPC::IndexToMass(const std::vector<int>& in, std::vector<double>& out) const {
    inner()->IndexToMass(in, out);
    MassesToPreciseMasses(out);
}

// The inner block comes first and the HPC block behind it. innerSerialization() throws before blob
// is changed if the inner transformator offers no serialization.
void CalibrationTransformatorHPC::SerializeToBlob(std::vector<unsigned char>& blob) const {
    innerSerialization().SerializeToBlob(blob);
    CCOConversionUtil::appendHpcBlock(*this, blob);
}
void CalibrationTransformatorHPC::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

}  // namespace Transformation

ICalibrationPolynomialHPCPtr makeCalibrationPolynomialHPC(const std::vector<double>& coefficients, double c0, double c2,
                                                          double minMass, double maxMass) {
    return ICalibrationPolynomialHPCPtr(
        new Transformation::CalibrationPolynomialHPC(coefficients, c0, c2, minMass, maxMass));
}
ICalibrationPolynomialHPCPtr makeDefaultCalibrationPolynomialHPC() {
    return ICalibrationPolynomialHPCPtr(new Transformation::CalibrationPolynomialHPC());
}
// The constructor wraps a clone of base, so the result does not follow later changes to the
// caller's object.
ICalibrationTransformatorPtr makeTransformatorHPC(const ICalibrationTransformatorPtr& base,
                                                  const ICalibrationPolynomialHPCPtr& polynomial) {
    return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorHPC(base, polynomial));
}
// Without a base the correction sits on a default CalibrationTransformatorLinear.
ICalibrationTransformatorPtr makeTransformatorHPCFromPolynomial(const ICalibrationPolynomialHPCPtr& polynomial) {
    return ICalibrationTransformatorPtr(new Transformation::CalibrationTransformatorHPC(polynomial));
}

}  // namespace vexo::calibration
