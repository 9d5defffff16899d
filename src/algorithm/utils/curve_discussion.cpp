/*
 * Fits a parabola a*x^2 + b*x + c through three neighbouring samples and returns its vertex as the
 * refined apex of an extremum.
 */
#include "vexo/algorithm/utils/curve_discussion.hpp"

#include "vexo/math/signal-processing/filters/interpolation.hpp"

#include <cmath>

namespace vexo::algorithm::utils {

std::pair<double, double> interpolateApex(const std::vector<double>& xs, const std::vector<double>& ys, std::size_t i,
                                          bool isMinimum) {
    const double x0 = xs[i - 1], x1 = xs[i], x2 = xs[i + 1];
    const double y0 = ys[i - 1], y1 = ys[i], y2 = ys[i + 1];
    // The three positions must differ from each other, otherwise this divides by zero.
    const double f = 1.0 / ((x0 - x2) * (x0 - x1) * (x1 - x2));
    const double a = (x2 * (y1 - y0) + x1 * (y0 - y2) + x0 * (y2 - y1)) * f;
    const double b = (x2 * x2 * (y0 - y1) + x1 * x1 * (y2 - y0) + x0 * x0 * (y1 - y2)) * f;
    const double c = (x1 * x2 * (x1 - x2) * y0 + x2 * x0 * (x2 - x0) * y1 + x0 * x1 * (x0 - x1) * y2) * f;

    if ((!isMinimum && a > 0) || (isMinimum && a < 0)) return {x1, y1};
    if (a == 0) {
        const double t = (std::abs(y0) * x0 + std::abs(y1) * x1) / (std::abs(y0) + std::abs(y1));
        return {t, math::utils::linearInterpolation(x0, y0, x1, y1, t)};
    }
    // Samples (0, 1), (1, 3), (2, 2) give a = -1.5, b = 3.5, c = 1 and so the apex (7/6, 73/24).
    return {b * (-0.5) / a, (b * b - 4.0 * a * c) * (-0.25) / a};
}

}  // namespace vexo::algorithm::utils
