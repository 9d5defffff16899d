#pragma once
// Pearson correlation of two sampled signals on their common x range,
// optionally over a range of shifts of the second signal.

#include <cstdint>
#include <span>

namespace vexo::algorithm::utils {

/// Correlates (x1, y1) with (x2, y2) resampled onto x1 by linear interpolation.
/// Shifts i * |shiftStep| for i in [-D, D] are tried, D = min(span, |maxShift|) / |shiftStep|
/// (only shift 0 when the step is 0). A shift is used when the overlap covers at
/// least `minOverlap` of the union and both parts have at least `minPoints` samples.
/// Results not produced stay NaN (all three when either signal is empty).
/// Throws std::invalid_argument "sizes of x and y don't match." for unequal lengths.
void correlateSignals(std::span<const float> x1, std::span<const float> y1, std::span<const float> x2,
                      std::span<const float> y2, double shiftStep, double maxShift, double minOverlap,
                      std::uint64_t minPoints, double& correlationAtZeroShift, double& bestCorrelation,
                      double& bestShift);

/// Pearson coefficient of two equally long sequences, sums in single precision;
/// 0 when either variance is below 1e-12.
double correlationCoefficient(std::span<const float> a, std::span<const float> b);

namespace details {
/// The samples of x (and the same positions of y) covering [low, high]: each end
/// goes to its nearest sample, an end exactly halfway takes the inner one.
void findRange(std::span<const float> x, std::span<const float> y, double low, double high,
               std::span<const float>& xPart, std::span<const float>& yPart);
}  // namespace details

}  // namespace vexo::algorithm::utils
