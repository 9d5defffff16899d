/*
 * Wraps a transformator in a decorator that forces values into a range, with one class for raw
 * values and one for indices. The raw checker clamps raw input before the inner conversion and raw
 * output after it, while the index checker clamps the indices that the inner conversion produces.
 * A checker built from a transformator holds its own clone of it. Equality and printing include
 * the bounds, whereas blob output is left to the inner serialization.
 */
#include <vexo/calibration/transformation/CalibrationTransformatorBoundsChecker.hpp>

#include <vexo/calibration/transformation/Transformator.hpp>
#include <vexo/calibration/utilities/TransformationFunctors.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <sstream>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>

namespace vexo::calibration::Transformation {

namespace {
// Guards the member initialisers of both checkers: a null transformator throws here, before the
// decorator base is built, instead of yielding a checker with nothing to forward to.
ICalibrationTransformatorPtr requiredClone(const ICalibrationTransformatorPtr& t) {
    if (!t) {
        VEXO_THROW(std::invalid_argument("clone(boost::shared_ptr<T>) expects a non-null pointer"));
    }
    return cloneShared(t);
}

// A template, because it needs just the constants tag and the two bound getters, which both
// checkers offer. A missing inner transformator is left out of the text. With the raw label and
// bounds 0 and 100, the range is printed as raw bounds: [0,100].
template <class Checker>
std::string printChecker(const char* className, const char* what, const Checker& checker,
                         const ICalibrationTransformatorPtr& decorated) {
    std::ostringstream os;
    os << className << "[ " << checker.GetConstantsTag() << std::endl;
    if (decorated) os << decorated->Print();
    os << what << checker.GetLowerBound() << "," << checker.GetUpperBound() << "]" << std::endl << "] " << std::endl;
    return os.str();
}
}  // namespace

// ---------------------------------------------------------------- raw bounds

CalibrationTransformatorRawBoundsChecker::CalibrationTransformatorRawBoundsChecker(
    const ICalibrationTransformatorPtr& transformator, double lower, double upper)
    : TransformatorDecorator(requiredClone(transformator)), lower_(lower), upper_(upper) {}

// Clones the inner transformator again, so that the copy does not share it with the original.
// Clone() relies on this.
CalibrationTransformatorRawBoundsChecker::CalibrationTransformatorRawBoundsChecker(
    const CalibrationTransformatorRawBoundsChecker& other)
    : ICloneable(other),
      TransformatorDecorator(requiredClone(other.inner())),
      lower_(other.lower_),
      upper_(other.upper_) {}

std::unique_ptr<ICloneable> CalibrationTransformatorRawBoundsChecker::Clone() const {
    return std::make_unique<CalibrationTransformatorRawBoundsChecker>(*this);
}

// Equal means the same kind of checker, equal inner transformators and exactly equal bounds, with
// no tolerance.
bool CalibrationTransformatorRawBoundsChecker::IsEqual(ICalibrationTransformatorPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationTransformatorRawBoundsChecker>(other);
    if (!o) return false;
    // Aliasing constructor: the pointer refers to the inner transformator but shares ownership
    // with other, so the inner object is not deleted through a second owner.
    ICalibrationTransformatorPtr otherInner(other, o->GetDecoratedTransformator());
    if (!inner()->IsEqual(otherInner)) return false;
    return o->GetLowerBound() == lower_ && o->GetUpperBound() == upper_;
}

std::string CalibrationTransformatorRawBoundsChecker::Print() const {
    return printChecker("CalibrationTransformatorRawBoundsChecker", "raw bounds: [", *this, decorated_);
}

// Raw values are the output here, so the clamp has to follow the conversion.
void CalibrationTransformatorRawBoundsChecker::MassToRaw(std::vector<double>& v) const {
    inner()->MassToRaw(v);
    clampAll(v);
}
void CalibrationTransformatorRawBoundsChecker::MassToRaw(const std::vector<double>& in,
                                                         std::vector<double>& out) const {
    inner()->MassToRaw(in, out);
    clampAll(out);
}
// Raw values are the input here, so the clamp has to come first; afterwards v holds masses, to
// which the raw bounds do not apply.
void CalibrationTransformatorRawBoundsChecker::RawToMass(std::vector<double>& v) const {
    clampAll(v);
    inner()->RawToMass(v);
}
void CalibrationTransformatorRawBoundsChecker::RawToMass(const std::vector<double>& in,
                                                         std::vector<double>& out) const {
    // If both arguments are the same vector, the in-place overload does the work without an extra
    // copy.
    if (&in == &out) return RawToMass(out);
    // The input is const, so a copy is clamped and the caller's values stay as they are.
    std::vector<double> clamped(in);
    clampAll(clamped);
    inner()->RawToMass(clamped, out);
}
void CalibrationTransformatorRawBoundsChecker::IndexToRaw(const std::vector<int>& in, std::vector<double>& out) const {
    inner()->IndexToRaw(in, out);
    clampAll(out);
}
void CalibrationTransformatorRawBoundsChecker::DIndexToRaw(std::vector<double>& v) const {
    inner()->DIndexToRaw(v);
    clampAll(v);
}
void CalibrationTransformatorRawBoundsChecker::DIndexToRaw(const std::vector<double>& in,
                                                           std::vector<double>& out) const {
    // Keeps the inner two-argument call from getting one vector as both input and output.
    if (&in == &out) return DIndexToRaw(out);
    inner()->DIndexToRaw(in, out);
    clampAll(out);
}
void CalibrationTransformatorRawBoundsChecker::RawToIndex(const std::vector<double>& in, std::vector<int>& out) const {
    // An outlying value gets the index of the nearest allowed raw value: with raw bounds 10 and
    // 20, a raw value of 25 is converted as 20.
    std::vector<double> clamped(in);
    clampAll(clamped);
    inner()->RawToIndex(clamped, out);
}
void CalibrationTransformatorRawBoundsChecker::RawToDIndex(std::vector<double>& v) const {
    clampAll(v);
    inner()->RawToDIndex(v);
}
void CalibrationTransformatorRawBoundsChecker::RawToDIndex(const std::vector<double>& in,
                                                           std::vector<double>& out) const {
    if (&in == &out) return RawToDIndex(out);
    std::vector<double> clamped(in);
    clampAll(clamped);
    inner()->RawToDIndex(clamped, out);
}

// The inner serialization writes the blob; this method adds no bounds to it.
void CalibrationTransformatorRawBoundsChecker::SerializeToBlob(std::vector<unsigned char>& blob) const {
    innerSerialization().SerializeToBlob(blob);
}
void CalibrationTransformatorRawBoundsChecker::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

// Collects the inner transformator's text in a separate string and then appends it, so text
// already in out is kept whatever the template does with its target.
void CalibrationTransformatorRawBoundsChecker::SerializeDataToString(std::string& out) const {
    std::string text;
    SerializeTransformatorTemplate(*inner(), text);
    out += text;
}

// ---------------------------------------------------------------- index bounds

CalibrationTransformatorIndexBoundsChecker::CalibrationTransformatorIndexBoundsChecker() = default;

CalibrationTransformatorIndexBoundsChecker::CalibrationTransformatorIndexBoundsChecker(
    const ICalibrationTransformatorPtr& transformator, double lower, double upper)
    : TransformatorDecorator(requiredClone(transformator)), lower_(lower), upper_(upper) {}

CalibrationTransformatorIndexBoundsChecker::CalibrationTransformatorIndexBoundsChecker(
    const CalibrationTransformatorIndexBoundsChecker& other)
    : ICloneable(other),
      TransformatorDecorator(requiredClone(other.inner())),
      lower_(other.lower_),
      upper_(other.upper_) {}

std::unique_ptr<ICloneable> CalibrationTransformatorIndexBoundsChecker::Clone() const {
    return std::make_unique<CalibrationTransformatorIndexBoundsChecker>(*this);
}

// The bounds go through truncateIndex before the comparison. With bounds 10 and 99, 5 becomes 10,
// 120 becomes 99 and 50 stays. The upper test runs last, so the upper bound wins if the two are
// reversed.
int CalibrationTransformatorIndexBoundsChecker::clampIndex(int i) const {
    const int lo = calibration::detail::truncateIndex(lower_);
    const int hi = calibration::detail::truncateIndex(upper_);
    if (i < lo) i = lo;
    if (i > hi) i = hi;
    return i;
}

bool CalibrationTransformatorIndexBoundsChecker::IsEqual(ICalibrationTransformatorPtr other) const {
    auto o = boost::dynamic_pointer_cast<ICalibrationTransformatorIndexBoundsChecker>(other);
    if (!o) return false;
    ICalibrationTransformatorPtr otherInner(other, o->GetDecoratedTransformator());
    if (!inner()->IsEqual(otherInner)) return false;
    return o->GetLowerBound() == lower_ && o->GetUpperBound() == upper_;
}

std::string CalibrationTransformatorIndexBoundsChecker::Print() const {
    return printChecker("CalibrationTransformatorIndexBoundsChecker", "index bounds: [", *this, decorated_);
}

// Clamps the fractional index and then rounds it, whereas the vector overload lets the inner
// transformator produce integers and clamps those.
int CalibrationTransformatorIndexBoundsChecker::MassToIndex(double m) const {
    return calibration::detail::roundIndex(clamp(inner()->MassToDIndex(m)));
}
void CalibrationTransformatorIndexBoundsChecker::MassToIndex(const std::vector<double>& in,
                                                             std::vector<int>& out) const {
    inner()->MassToIndex(in, out);
    clampAll(out);
}
void CalibrationTransformatorIndexBoundsChecker::MassToDIndex(std::vector<double>& v) const {
    inner()->MassToDIndex(v);
    clampAll(v);
}
void CalibrationTransformatorIndexBoundsChecker::MassToDIndex(const std::vector<double>& in,
                                                              std::vector<double>& out) const {
    inner()->MassToDIndex(in, out);
    clampAll(out);
}
void CalibrationTransformatorIndexBoundsChecker::RawToIndex(const std::vector<double>& in,
                                                            std::vector<int>& out) const {
    inner()->RawToIndex(in, out);
    clampAll(out);
}
void CalibrationTransformatorIndexBoundsChecker::RawToDIndex(std::vector<double>& v) const {
    inner()->RawToDIndex(v);
    clampAll(v);
}
void CalibrationTransformatorIndexBoundsChecker::RawToDIndex(const std::vector<double>& in,
                                                             std::vector<double>& out) const {
    inner()->RawToDIndex(in, out);
    clampAll(out);
}

// Converts a mass window of width w centred on m into a width in index units. A window that
// crosses one end of the allowed mass range is shifted inside it with its width kept, because the
// index scale is only used between the bounds.
double CalibrationTransformatorIndexBoundsChecker::MassWidthToIndexWidth(double m, double w) const {
    const double h = w / 2;
    const double e1 = IndexToMass(calibration::detail::truncateIndex(lower_));
    const double e2 = IndexToMass(calibration::detail::truncateIndex(upper_));
    // The masses at the two index bounds are sorted, since mass may fall as the index rises.
    const double g = e1 < e2 ? e1 : e2;
    const double G = e1 < e2 ? e2 : e1;
    double result;
    if (g <= m - h && m + h <= G) {
        // The window lies fully inside. If indices 0 to 1000 map linearly to masses 100 to 200, m
        // = 150 and w = 2 give masses 149 and 151, indices 490 and 510, and so a width of 20.
        result = std::fabs(MassToDIndex(m + h) - MassToDIndex(m - h));
    } else if (g + w > G) {
        // The window is wider than the whole mass range, so the average number of indices per mass
        // unit is scaled by w. With the same mapping, w = 200 gives 999 * 200 / 100 = 1998.
        result = (upper_ - lower_ - 1) * w / std::fabs(G - g);
    } else if (g > m - h) {
        // The low end sticks out, so the window is moved to start at g: m = 100.5 and w = 2
        // measure masses 100 to 102.
        result = std::fabs(MassToDIndex(g + w) - MassToDIndex(g));
    } else {
        // The high end sticks out, so the window is moved to end at G: m = 200 and w = 2 measure
        // masses 198 to 200.
        result = std::fabs(MassToDIndex(G) - MassToDIndex(G - w));
    }
    // A zero width, as for w = 0 inside the range, is replaced by 1.0, so callers do not get zero
    // back.
    return result == 0 ? 1.0 : result;
}

void CalibrationTransformatorIndexBoundsChecker::SerializeToBlob(std::vector<unsigned char>& blob) const {
    innerSerialization().SerializeToBlob(blob);
}
void CalibrationTransformatorIndexBoundsChecker::SerializeToText(std::string& out) const {
    SerializeTransformatorTemplate(*this, out);
}

}  // namespace vexo::calibration::Transformation
