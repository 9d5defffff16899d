/*
 * Parses and prints tolerance units and turns a mass tolerance into m/z windows. The list overload
 * gets its half widths from the single-mass overload, so both share one formula and one error.
 */
#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <stdexcept>

namespace vexo::algorithm {

ToleranceUnit ToleranceUnit::fromString(const std::string& text) {
    if (text == "Da") return Da;
    if (text == "ppm") return ppm;
    if (text == "points") return points;
    VEXO_THROW(std::runtime_error("ToleranceUnit::fromString: There is no tolerance unit " + text));
}

std::string ToleranceUnit::toString(ToleranceUnit unit) {
    switch (unit) {
        case ppm: return "ppm";
        case Da: return "Da";
        case points: return "points";
    }
    return "??";
}

double absoluteToleranceForMass(double mass, const MassTolerance& tolerance) {
    switch (tolerance.unit) {
        // Evaluated left to right, tolerance times mass first. Reordering can change the last bit
        // of the result.
        case ToleranceUnit::ppm: return tolerance.value * mass * 1e-6;
        case ToleranceUnit::Da: return tolerance.value;
        // Leaves the switch to reach the throw below, as do values without an enumerator.
        case ToleranceUnit::points: break;
    }
    VEXO_THROW(std::runtime_error(
        "absoluteToleranceForMass: tolerance unit doesn't allow transformation to absolute Tolerance. Unit: " +
        ToleranceUnit::toString(tolerance.unit)));
}

void absoluteToleranceForMass(const std::vector<double>& masses, const MassTolerance& tolerance,
                              std::vector<ToleranceWindow>& windows) {
    // A unit that cannot be converted throws at the first mass, before anything is appended, so
    // the existing windows stay unchanged.
    windows.reserve(windows.size() + masses.size());
    for (double mass : masses) {
        const double halfWidth = absoluteToleranceForMass(mass, tolerance);
        windows.emplace_back(mass - halfWidth, mass + halfWidth);
    }
}

}  // namespace vexo::algorithm
