#pragma once
// Linear interpolation of sampled curves.

#include "vexo/diag/stack_trace.hpp"

#include <cstddef>
#include <iterator>
#include <stdexcept>

namespace vexo::math {

namespace utils {
/// The straight line through (x0, y0) and (x1, y1), evaluated at x.
template <class T>
T linearInterpolation(T x0, T y0, T x1, T y1, T x) {
    return (y1 - y0) / (x1 - x0) * (x - x0) + y0;
}
}  // namespace utils

namespace interpolation_details {

/// Linear interpolation between two samples; a fraction within `epsilon` of
/// either end takes that sample's value unchanged.
template <class T>
struct LinearInterpolate {
    T epsilon;

    T operator()(T x0, T y0, T x1, T y1, T a) const {
        const T t = (a - x0) / (x1 - x0);
        if (t < epsilon) return y0;
        if (T(1) - t < epsilon) return y1;
        return (T(1) - t) * y0 + t * y1;
    }
};

/// For every position of [xiFirst, xiLast) (ascending) writes the value of the
/// sampled curve (x, y) there; positions outside the samples take the first or
/// the last value.
template <class XIt, class YIt, class XiIt, class OutIt, class Rule>
void interpolate_LC_worker(XIt xFirst, XIt xLast, YIt yFirst, YIt yLast, XiIt xiFirst, XiIt xiLast, OutIt out,
                           const Rule& rule) {
    const auto n = std::distance(xFirst, xLast);
    if (std::distance(yFirst, yLast) != n) VEXO_THROW(std::invalid_argument("x size not equal y size"));
    if (n == 0) VEXO_THROW(std::invalid_argument("x must not be empty"));

    using T = typename std::iterator_traits<YIt>::value_type;
    const auto xBack = xFirst[n - 1];
    std::ptrdiff_t j = 0;
    for (; xiFirst != xiLast; ++xiFirst, ++out) {
        const auto a = *xiFirst;
        if (a <= xFirst[0]) {
            *out = yFirst[0];
        } else if (a >= xBack) {
            *out = yFirst[n - 1];
        } else {
            while (j + 2 < n && !(a < xFirst[j + 1])) ++j;
            *out = rule(static_cast<T>(xFirst[j]), static_cast<T>(yFirst[j]), static_cast<T>(xFirst[j + 1]),
                        static_cast<T>(yFirst[j + 1]), static_cast<T>(a));
        }
    }
}

}  // namespace interpolation_details
}  // namespace vexo::math
