/*
 * Cuts an intensity trace at its valleys, working on the list of its maxima, minima and borders.
 * Within a range of that list, running maxima from both sides give each valley the peak heights it
 * is measured against. The best-scoring valley that passes all thresholds becomes a cut, and both
 * sides are searched again as narrower ranges. Cuts are trace indices, which a final pass moves by
 * at most one, using the raw intensities.
 */
#include "vexo/algorithm/lcms-cluster-splitting/minmax_cluster_splitting.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <cstdint>
#include <stdexcept>

namespace vexo::algorithm {

using utils::CharacteristicPoint;

namespace details {

void cumulativeMaxima(const std::vector<CharacteristicPoint>& points, std::uint64_t indexP1, std::uint64_t indexP2,
                      std::vector<double>& rightMaxima, std::vector<double>& leftMaxima) {
    const std::uint64_t n = points.size();
    if (indexP1 >= n || indexP2 >= n) {
        VEXO_THROW(std::invalid_argument("indexP1 and indexP2 don't match the size of points"));
    }
    rightMaxima.resize(n);
    leftMaxima.resize(n);
    std::uint64_t firstMax = n, lastMax = n;
    for (std::uint64_t j = indexP1; j <= indexP2; ++j) {
        if (points[j].kind != utils::maximum) continue;
        if (firstMax == n) firstMax = j;
        lastMax = j;
    }
    // A valley outside the outermost maxima has no maximum on one side, so it borrows the nearest
    // one: a trace falling 80, 40, 20, 10 and then rising to 100 measures its valley against 100
    // on both sides.
    if (firstMax != n) {
        for (std::uint64_t j = indexP1; j <= firstMax; ++j) leftMaxima[j] = points[firstMax].y;
        for (std::uint64_t j = lastMax; j <= indexP2; ++j) rightMaxima[j] = points[lastMax].y;
    }
    double c = leftMaxima[indexP1];
    for (std::uint64_t j = indexP1; j <= indexP2; ++j) {
        if (points[j].kind == utils::maximum) c = std::max(points[j].y, c);
        leftMaxima[j] = c;
    }
    c = rightMaxima[indexP2];
    for (std::uint64_t j = indexP2 + 1; j-- > indexP1;) {
        if (points[j].kind == utils::maximum) c = std::max(points[j].y, c);
        rightMaxima[j] = c;
    }
}

}  // namespace details

namespace {

struct Distances {
    std::uint64_t left;
    std::uint64_t right;
};

// A range bounded by a maximum measures from the valley beyond it, so that the piece
// a recursion leaves on that side counts all its points.
Distances distancesOf(const std::vector<CharacteristicPoint>& points, std::uint64_t first, std::uint64_t last,
                      std::uint64_t i) {
    std::uint64_t leftFrom = points[first].index;
    // After a cut at index 6, a right range that starts with the maximum at 10 measures a valley
    // at 14 as 14 - 6 = 8 points, not 4.
    if (first > 0 && points[first].kind == utils::maximum) leftFrom = points[first - 1].index;
    std::uint64_t rightTo = points[last].index;
    if (last + 1 < points.size() && points[last].kind == utils::maximum) rightTo = points[last + 1].index;
    return {points[i].index - leftFrom, rightTo - points[i].index};
}

}  // namespace

void MinMaxClusterSplitting::splitRecursively(const std::vector<CharacteristicPoint>& points, std::uint64_t first,
                                              std::uint64_t last, double factor, double delta,
                                              std::uint64_t minClusterSize, std::vector<std::uint64_t>& positions) {
    if (last < first || last - first + 1 < 3 || last >= points.size()) return;
    std::vector<double> rightMaxima, leftMaxima;
    details::cumulativeMaxima(points, first, last, rightMaxima, leftMaxima);

    double bestScore = 0.0;
    double bestValley = 0.0;
    std::int32_t best = -1;
    for (std::uint64_t i = first; i <= last; ++i) {
        if (points[i].kind != utils::minimum) continue;
        const double v = points[i].y;
        const double l = leftMaxima[i];
        const double r = rightMaxima[i];
        const Distances d = distancesOf(points, first, last, i);
        // Ratios and differences must exceed their limits, while distances may equal theirs. With
        // maxima 100 and 80 around a valley of 40 the ratios are 2.5 and 2, but a delta of 50
        // rejects it because 80 - 40 = 40.
        const bool qualifies = l / v > factor && r / v > factor && l - v > delta && r - v > delta &&
                               d.left >= minClusterSize && d.right >= minClusterSize;
        if (!qualifies) continue;
        const double score = (l / v) * (r / v);
        // Equal scores prefer the lower valley, and a full tie keeps the earlier one.
        if (score > bestScore || (score == bestScore && v < bestValley)) {
            bestScore = score;
            bestValley = v;
            best = static_cast<std::int32_t>(i);
        }
    }
    if (best < 0) return;
    const auto d = static_cast<std::uint64_t>(best);
    const Distances dist = distancesOf(points, first, last, d);
    if (dist.left >= minClusterSize) splitRecursively(points, first, d - 1, factor, delta, minClusterSize, positions);
    // Pushing between the two recursive calls keeps the positions ascending.
    if (dist.left >= minClusterSize && dist.right >= minClusterSize) positions.push_back(points[d].index);
    if (dist.right >= minClusterSize) splitRecursively(points, d + 1, last, factor, delta, minClusterSize, positions);
}

void MinMaxClusterSplitting::adjustSplitPositions(const std::vector<double>& intensities,
                                                  std::vector<std::uint64_t>& positions) {
    for (auto& p : positions) {
        if (p == 0 || p + 1 >= intensities.size()) continue;
        // Only the neighbours decide, as the subtracted value is common to both sides: 50, 10, 70
        // moves the cut past the 10, while equal neighbours leave it.
        if (intensities[p + 1] - intensities[p] > intensities[p - 1] - intensities[p]) ++p;
    }
}

}  // namespace vexo::algorithm
