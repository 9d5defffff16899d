#pragma once
// Characteristic points of a sampled curve: border samples, local maxima and
// minima (placed between the samples by a parabola through three points).

#include "vexo/diag/stack_trace.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vexo::algorithm {

namespace utils {

/// Kind of a characteristic point (the table layouts declare it as an opaque
/// enumeration with the same underlying type).
enum kindOfCharacteristicPoint : int {
    maximum = 0,
    minimum = 1,
    zeroCrossingUp = 2,    ///< the curve rises through zero (only without extremaOnly)
    zeroCrossingDown = 3,  ///< the curve falls through zero (only without extremaOnly)
    border = 4             ///< the first or the last sample
};

struct CharacteristicPoint {
    kindOfCharacteristicPoint kind;
    double x;
    double y;
    std::uint64_t index;  ///< sample index in the input
};

/// Condenses every maximal run of equal consecutive values (compared with the
/// run's first value; NaN equals nothing) into one point: the middle of the run's
/// first and last positions, the run's value, and the index (s + e) / 2 rounded
/// down. Appends to the three outputs, never clears them. Values must be at least
/// as long as the positions.
template <class YRange>
void mergePlateaus(const std::vector<double>& positions, const YRange& values, std::vector<double>& condensedPositions,
                   std::vector<double>& condensedValues, std::vector<std::uint64_t>& sourceIndices) {
    const std::size_t n = positions.size();
    if (n == 0) return;
    auto it = std::begin(values);
    auto close = [&](std::size_t s, std::size_t e, double value) {
        if (s == e) {
            condensedPositions.push_back(positions[s]);
            sourceIndices.push_back(s);
        } else {
            condensedPositions.push_back((positions[e] + positions[s]) * 0.5);
            sourceIndices.push_back((s + e) >> 1);
        }
        condensedValues.push_back(value);
    };
    auto runValue = *it;
    std::size_t s = 0;
    for (std::size_t i = 1; i < n; ++i) {
        ++it;
        const auto v = *it;
        if (v == runValue) continue;
        close(s, i - 1, static_cast<double>(runValue));
        s = i;
        runValue = v;
    }
    close(s, n - 1, static_cast<double>(runValue));
}

/// Apex (position, height) of the interior extremum i (0 < i < m-1) of the curve
/// (xs, ys): the vertex of the parabola through points i-1, i, i+1; the sample
/// itself when the parabola opens the wrong way; the two-point apex of i-1 and i
/// when the parabola degenerates to a line.
std::pair<double, double> interpolateApex(const std::vector<double>& xs, const std::vector<double>& ys, std::size_t i,
                                          bool isMinimum);

/// Appends the characteristic points of (x, y) to `out`: with `withBorders` the
/// first sample, then the extrema in ascending order, then the last sample.
/// Runs of equal values count as one point. Without `extremaOnly` the places
/// where the condensed curve changes sign are reported as well.
/// Throws std::invalid_argument "size of x and y vector don't match".
template <class YRange, class OutIt>
void curveDiscussion(const std::vector<double>& x, const YRange& y, OutIt out, bool extremaOnly, bool withBorders) {
    const auto n = static_cast<std::size_t>(std::distance(std::begin(y), std::end(y)));
    if (x.size() != n) VEXO_THROW(std::invalid_argument("size of x and y vector don't match"));
    if (n == 0) return;

    std::vector<double> xs, ys;
    std::vector<std::uint64_t> idx;
    mergePlateaus(x, y, xs, ys, idx);
    const std::size_t m = xs.size();

    if (withBorders) *out++ = CharacteristicPoint{border, x[0], static_cast<double>(*std::begin(y)), 0};
    for (std::size_t i = 1; i < m; ++i) {
        if (!extremaOnly) {
            const bool up = ys[i - 1] < 0 && ys[i] > 0;
            const bool down = ys[i - 1] > 0 && ys[i] < 0;
            if (up || down) {
                const double x0 = xs[i - 1] + (xs[i] - xs[i - 1]) * (ys[i - 1] / (ys[i - 1] - ys[i]));
                *out++ = CharacteristicPoint{up ? zeroCrossingUp : zeroCrossingDown, x0, 0.0, idx[i]};
            }
        }
        if (i + 1 >= m) break;
        if (ys[i] > ys[i - 1] && ys[i] > ys[i + 1]) {
            const auto apex = interpolateApex(xs, ys, i, false);
            *out++ = CharacteristicPoint{maximum, apex.first, apex.second, idx[i]};
        } else if (ys[i] < ys[i - 1] && ys[i] < ys[i + 1]) {
            const auto apex = interpolateApex(xs, ys, i, true);
            *out++ = CharacteristicPoint{minimum, apex.first, apex.second, idx[i]};
        }
    }
    if (withBorders) {
        auto last = std::begin(y);
        std::advance(last, static_cast<std::ptrdiff_t>(n - 1));
        *out++ = CharacteristicPoint{border, x[n - 1], static_cast<double>(*last), n - 1};
    }
}

}  // namespace utils
}  // namespace vexo::algorithm
