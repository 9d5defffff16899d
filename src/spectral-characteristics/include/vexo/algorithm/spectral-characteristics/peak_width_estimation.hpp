#pragma once
// Expected peak width (full width at half maximum) as a function of m/z.

#include <cstdint>
#include <string>

namespace vexo::algorithm {

struct PeakWidthBehavior {
    enum type : std::int32_t { constantResolution = 1, constantWidth = 2, ftmw = 3 };

    /// "constantResolution", "constantWidth" or "ftmw"; any other value throws
    /// std::runtime_error "Unexpected PeakWidthBehavior.".
    static std::string toString(type behavior);
};

/// A small value type: one of three width models and its parameter.
///  - constantResolution: parameter is the resolving power R, width = m/z / R
///  - constantWidth:      parameter is the width in m/z units
///  - ftmw:               parameter is k, width = k * (m/z)^2
struct PeakWidthEstimator {
    PeakWidthBehavior::type behavior = PeakWidthBehavior::constantResolution;
    double parameter = 50000.0;

    /// Width at one m/z. An undefined behaviour logs a WARN and returns a quiet NaN.
    double getPeakWidth(double mz) const;

    /// Width representative of the m/z range [low, high].
    double getPeakWidthForRange(double low, double high) const;
};

/// Constant-resolution estimator chosen by instrument family and revision.
PeakWidthEstimator makePeakWidthEstimation(std::int32_t instrumentFamily, std::int32_t instrumentRevision);

namespace detail {
/// The resolving power of a family/revision and the DEBUG note to log for it
/// (empty when the combination is a known one).
struct ResolutionChoice {
    double resolution;
    std::string note;
};
ResolutionChoice resolutionForInstrument(std::int32_t instrumentFamily, std::int32_t instrumentRevision);
}  // namespace detail

}  // namespace vexo::algorithm
