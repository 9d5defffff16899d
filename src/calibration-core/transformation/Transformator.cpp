/*
 * Holds what transformators share: throwing defaults for the mass range queries, conversion of
 * widths between mass and index, text helpers, and the narrowing of a mass range to where
 * conversion works. The width and range functions go through the conversions of the transformator
 * they are given, so they serve decorated ones as well.
 */
#include <vexo/calibration/transformation/Transformator.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <limits>

namespace vexo::calibration {

std::pair<double, double> ICalibrationTransformator::monotonicMassRange(double) const {
    VEXO_THROW(std::runtime_error("monotonicMassRange() not yet implemented for this particular transformator."));
}

std::pair<double, double> ICalibrationTransformator::usableMassRange(double, double) const {
    VEXO_THROW(std::runtime_error("usableMassRange() not yet implemented for this particular transformator."));
}

namespace Transformation {
namespace detail {

void throwMissingConstants(const char* operation, const char* which) {
    VEXO_THROW(std::runtime_error(std::string("Transformator::") + operation + ": the transformator holds no " + which +
                                  " calibration constants"));
}

// Centres the window on the index of mass. A window starting below 0 is shifted up with its width
// kept: centre 2 and width 10 give -3 to 7, then 0 to 10. hi must be moved before lo is set to 0.
// fabs covers calibrations where mass falls as the index rises.
double dindexWidthToMassWidth(const ICalibrationTransformator& t, double mass, double width) {
    const double c = t.MassToDIndex(mass);
    double lo = c - width * 0.5;
    double hi = width * 0.5 + c;
    if (lo < 0) {
        hi = hi - lo;
        lo = 0;
    }
    return std::fabs(t.DIndexToMass(hi) - t.DIndexToMass(lo));
}

// The same shift in mass, with the mass at index 0 as lower limit: mass 101, width 4 and limit 100
// give 99 to 103, then 100 to 104.
double massWidthToIndexWidth(const ICalibrationTransformator& t, double mass, double width) {
    double lo = mass - width * 0.5;
    double hi = width * 0.5 + mass;
    const double m0 = t.IndexToMass(0);
    if (m0 >= lo) {
        lo = m0;
        hi = m0 + width;
    }
    return std::fabs(t.MassToDIndex(hi) - t.MassToDIndex(lo));
}

namespace {
void appendText(std::string& out, const ICloneable* object) {
    const auto* text = dynamic_cast<const ICalibrationSerializationConstants*>(object);
    if (text != nullptr) text->SerializeToString(out);
}
}  // namespace

// Puts physical text before functional text; appendText silently skips an object without a text
// form.
void appendTwice(std::string& out, const std::string& tag, const ICalibrationConstantsPhysicalPtr& physical,
                 const ICalibrationConstantsFunctionalPtr& functional) {
    for (int copy = 0; copy < 2; ++copy) {
        out += tag;
        out += ' ';
        appendText(out, physical.get());
        appendText(out, functional.get());
    }
    out += ' ';
}

}  // namespace detail

namespace {
bool fails(const ICalibrationTransformator& t, double mass) {
    try {
        t.RawToMass(t.MassToRaw(mass));
        return false;
    } catch (...) {
        return true;
    }
}
// Stepping away from infinity would stay at infinity, so the search starts at the largest finite
// double.
double finite(double x) {
    if (std::isinf(x)) return x > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    return x;
}
}  // namespace

// Moves an end inwards while the round trip throws there. The step is 1e-5 of the value but at
// least 0.1, so 50000 moves by 0.5 and 2000 by 0.1. If the lower end finds no convertible mass, it
// stops at hi and the range has no width.
std::pair<double, double> restrictToConvertibleRange(const ICalibrationTransformator& transformator,
                                                     std::pair<double, double> range) {
    double lo = range.first;
    double hi = range.second;
    if (lo == hi) return range;
    if (fails(transformator, lo)) {
        lo = finite(lo);
        while (lo != hi) {
            lo = lo + std::max(std::fabs(lo) * 1e-5, 0.1);
            if (lo > hi) lo = hi;
            if (lo == hi || !fails(transformator, lo)) break;
        }
    }
    if (fails(transformator, hi)) {
        hi = finite(hi);
        while (hi != lo) {
            hi = hi - std::max(std::fabs(hi) * 1e-5, 0.1);
            if (!(hi > lo)) hi = lo;
            if (hi == lo || !fails(transformator, hi)) break;
        }
    }
    return {lo, hi};
}

}  // namespace Transformation
}  // namespace vexo::calibration
