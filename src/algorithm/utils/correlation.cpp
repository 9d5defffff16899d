/*
 * Computes the Pearson coefficient of two sampled signals on their shared x range and searches for
 * the shift of the second signal that fits best. For each candidate shift, correlateSignals moves
 * x2, lets findRange cut both signals to the overlap, resamples the second at the x positions of
 * the first and hands the values to correlationCoefficient. Both x sequences must ascend, because
 * their first and last elements serve as range ends and findRange uses binary search.
 */
#include "vexo/algorithm/utils/correlation.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/math/signal-processing/filters/interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vexo::algorithm::utils {

namespace {
constexpr float kInterpolationEpsilon = 1.1920929e-7f;

void checkSizes(std::span<const float> x, std::span<const float> y) {
    if (x.size() != y.size()) VEXO_THROW(std::invalid_argument("sizes of x and y don't match."));
}
}  // namespace

namespace details {

// The parts are views into x and y, so they are valid only as long as the caller's data. For x {1,
// 2, 3} and [1.4, 2.6] the first search lands on index 1 and steps back to 0, as 1.4 is below the
// midpoint 1.5; the second lands on 2 and moves on to 3, giving all three samples.
void findRange(std::span<const float> x, std::span<const float> y, double low, double high,
               std::span<const float>& xPart, std::span<const float>& yPart) {
    checkSizes(x, y);
    if (low > high) low = high = (low + high) / 2.0;
    const std::size_t n = x.size();

    std::size_t p = static_cast<std::size_t>(
        std::lower_bound(x.begin(), x.end(), low, [](float v, double b) { return v < b; }) - x.begin());
    if (p > 0 && (p == n || low < (static_cast<double>(x[p - 1]) + x[p]) / 2.0)) --p;

    // Searching from p onwards keeps q from falling below p, so q - p cannot wrap around.
    std::size_t q = static_cast<std::size_t>(std::lower_bound(x.begin() + static_cast<std::ptrdiff_t>(p), x.end(), high,
                                                              [](float v, double b) { return v < b; }) -
                                             x.begin());
    if (q < n && (q == 0 || high > (static_cast<double>(x[q - 1]) + x[q]) / 2.0)) ++q;

    xPart = x.subspan(p, q - p);
    yPart = y.subspan(p, q - p);
}

}  // namespace details

// The length of a drives the loop, so b must be at least as long. vb and va are sums of squared
// deviations, not divided by n, which cancels in the quotient: {1, 2, 3} and {2, 4, 6} give 4 /
// sqrt(2 * 8) = 1.
double correlationCoefficient(std::span<const float> a, std::span<const float> b) {
    const float n = static_cast<float>(a.size());
    float sa = 0, saa = 0, sb = 0, sbb = 0, sab = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sa += a[i];
        saa += a[i] * a[i];
        sb += b[i];
        sbb += b[i] * b[i];
        sab += a[i] * b[i];
    }
    const float mb = sb / n, ma = sa / n;
    const float vb = sbb - mb * mb * n;
    if (vb < 1e-12f) return 0.0;
    const float va = saa - ma * ma * n;
    if (va < 1e-12f) return 0.0;
    return (sab - ma * mb * n) / std::sqrt(va * vb);
}

void correlateSignals(std::span<const float> x1, std::span<const float> y1, std::span<const float> x2,
                      std::span<const float> y2, double shiftStep, double maxShift, double minOverlap,
                      std::uint64_t minPoints, double& correlationAtZeroShift, double& bestCorrelation,
                      double& bestShift) {
    checkSizes(x1, y1);
    checkSizes(x2, y2);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    correlationAtZeroShift = nan;
    bestShift = nan;
    if (x1.empty() || x2.empty()) {
        bestCorrelation = nan;
        return;
    }

    const double step = std::abs(shiftStep);
    long long d = 0;
    if (step > 0) {
        const float span = std::max(x1.back(), x2.back()) - std::min(x1.front(), x2.front());
        // Truncation keeps the outermost shift within the limit: maxShift 5 and step 2 give d = 2,
        // so shifts from -4 to 4.
        const double q = std::min(static_cast<double>(span), std::abs(maxShift)) / step;
        d = q > 0 ? static_cast<long long>(q) : 0;
    }

    bestCorrelation = -std::numeric_limits<double>::max();
    bool found = false;
    std::vector<float> x2s(x2.size());
    std::vector<float> interpolated;
    for (long long i = -d; i <= d; ++i) {
        const float s = static_cast<float>(static_cast<double>(i) * step);
        const float overlapLo = std::max(x1.front(), x2.front() + s);
        const float overlapHi = std::min(x1.back(), x2.back() + s);
        const float unionLo = std::min(x1.front(), x2.front() + s);
        const float unionHi = std::max(x1.back(), x2.back() + s);
        const float unionLength = unionHi - unionLo;
        // Disjoint ranges give a negative overlap and fail even a minOverlap of 0. The zero-length
        // test admits two single points at the same x without dividing 0 by 0.
        if (!(unionLength == 0.0f ||
              static_cast<double>(overlapHi - overlapLo) / static_cast<double>(unionLength) >= minOverlap)) {
            continue;
        }
        std::transform(x2.begin(), x2.end(), x2s.begin(), [s](float v) { return v + s; });

        std::span<const float> x1Part, y1Part, x2Part, y2Part;
        details::findRange(x1, y1, overlapLo, overlapHi, x1Part, y1Part);
        details::findRange(x2s, y2, overlapLo, overlapHi, x2Part, y2Part);
        if (x1Part.size() < minPoints || x2Part.size() < minPoints) continue;
        // A range that collapses onto a midpoint holds no sample: nothing to correlate.
        if (x1Part.empty() || x2Part.empty()) continue;

        interpolated.clear();
        math::interpolation_details::interpolate_LC_worker(
            x2Part.begin(), x2Part.end(), y2Part.begin(), y2Part.end(), x1Part.begin(), x1Part.end(),
            std::back_inserter(interpolated),
            math::interpolation_details::LinearInterpolate<float>{kInterpolationEpsilon});
        const double r = correlationCoefficient(interpolated, y1Part);

        if (i == 0) correlationAtZeroShift = r;
        // The strict comparison keeps the lowest shift among equal coefficients.
        if (r > bestCorrelation) {
            bestCorrelation = r;
            bestShift = s;
        }
        found = true;
    }
    if (!found) {
        bestCorrelation = nan;
        bestShift = nan;
    }
}

}  // namespace vexo::algorithm::utils
