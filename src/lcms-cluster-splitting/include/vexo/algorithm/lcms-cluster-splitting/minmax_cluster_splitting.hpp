#pragma once
// Where an intensity trace (a cluster's points in retention-time order) is cut:
// at valleys deep enough against the highest maximum on each side that leave
// enough points on both sides.

#include "vexo/algorithm/utils/curve_discussion.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vexo::algorithm {

namespace details {

/// For the points [indexP1, indexP2]: rightMaxima[j] the highest maximum in [j, indexP2],
/// leftMaxima[j] the highest in [indexP1, j] (outside the first/last maximum of the range,
/// that maximum's value; 0 without any maximum). Both vectors are resized to the number
/// of points. Throws std::invalid_argument "indexP1 and indexP2 don't match the size of points".
void cumulativeMaxima(const std::vector<utils::CharacteristicPoint>& points, std::uint64_t indexP1,
                      std::uint64_t indexP2, std::vector<double>& rightMaxima, std::vector<double>& leftMaxima);

}  // namespace details

/// The min/max splitting of traces. Stateless; all functions are thread safe.
class MinMaxClusterSplitting {
public:
    /// Empties `positions`, then fills it with the ascending trace positions at which the
    /// trace is cut (a position p starts the next piece). A trace with fewer than
    /// `minClusterSize` points is never cut. `intensity(point)` gives a point's intensity.
    template <class Trace, class Intensity>
    static void findSplitPositions(const Trace& trace, Intensity intensity, double minMaxSplitFactor,
                                   double minMaxSplitDelta, std::uint64_t minClusterSize,
                                   std::vector<std::uint64_t>& positions) {
        positions.clear();
        std::vector<double> y;
        for (const auto& point : trace) y.push_back(static_cast<double>(intensity(point)));
        const std::uint64_t n = y.size();
        if (n < minClusterSize || n == 0) return;
        std::vector<double> x(n);
        for (std::uint64_t k = 0; k < n; ++k) x[k] = static_cast<double>(k);
        std::vector<utils::CharacteristicPoint> points;
        utils::curveDiscussion(x, y, std::back_inserter(points), true, true);
        // A sharp valley's interpolated height can fall below zero.
        const double smallest = *std::min_element(y.begin(), y.end());
        for (auto& p : points) {
            if (p.y < 0) p.y = smallest;
        }
        splitRecursively(points, 0, points.size() - 1, minMaxSplitFactor, minMaxSplitDelta, minClusterSize, positions);
        adjustSplitPositions(y, positions);
    }

    /// Appends the split positions found among the points [first, last], ascending.
    static void splitRecursively(const std::vector<utils::CharacteristicPoint>& points, std::uint64_t first,
                                 std::uint64_t last, double minMaxSplitFactor, double minMaxSplitDelta,
                                 std::uint64_t minClusterSize, std::vector<std::uint64_t>& positions);

    /// Moves a position p to p + 1 when its right neighbour is higher than its left one,
    /// so the valley point ends the left piece.
    static void adjustSplitPositions(const std::vector<double>& intensities, std::vector<std::uint64_t>& positions);
};

}  // namespace vexo::algorithm
