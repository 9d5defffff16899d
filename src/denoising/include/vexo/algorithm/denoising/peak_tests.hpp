#pragma once
// Per-spectrum tests of the online denoising: neighbour choice, nearest partner
// search in a sorted m/z list, the random-peak test and the isolation test.
// Every m/z list handed to these functions is sorted ascending.

#include "vexo/algorithm/denoising/noise_statistics.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexo::algorithm {

/// The 2n positions around `index` among `size` positions: the window of 2n+1
/// consecutive positions containing `index`, centred where possible and shifted
/// inwards at the ends, without `index`, ascending.
/// Throws std::invalid_argument "data.size() must be at least 2*nNeighbors+1".
void indicesForNeighbors(std::size_t index, std::size_t size, std::size_t nNeighbors,
                         std::vector<std::uint64_t>& positions);

/// Nearest element of a sorted, non-empty range to `value`. `cursor` only moves
/// forward, so one cursor serves the ascending values of a spectrum. On a tie the
/// lower element wins.
template <class Range>
void minDistancePartner(const Range& values, std::size_t& cursor, double value, double& distance,
                        std::size_t& partner) {
    const std::size_t size = values.size();
    while (cursor + 1 < size && value >= values[cursor + 1]) ++cursor;
    partner = cursor;
    distance = std::abs(value - values[cursor]);
    if (cursor + 1 < size && values[cursor + 1] - value < distance) {
        partner = cursor + 1;
        distance = values[cursor + 1] - value;
    }
}

/// Median of the values below DBL_MAX (mean of the two middle ones for an even
/// count); DBL_MAX when there is none. Reorders `values`.
double medianOfDistances(std::vector<double>& values);

/// Appends to `nonRandom` the ascending row indices of the peaks of one spectrum
/// that are not random with respect to its neighbours, and samples every 10th
/// random peak's intensity into `noise`. An empty neighbour makes every peak
/// non-random (and samples nothing).
template <class IntensityRange>
void identifyNonRandomPeaks(std::span<const double> mz, const IntensityRange& intensity,
                            const std::vector<std::span<const double>>& neighbours, double minDistanceRatio,
                            double intensityFactor, NoiseIntensityStatistics& noise,
                            std::vector<std::uint64_t>& nonRandom) {
    const std::size_t n = mz.size();
    for (const auto& nb : neighbours) {
        if (nb.empty()) {
            for (std::size_t i = 0; i < n; ++i) nonRandom.push_back(i);
            return;
        }
    }
    const double q95 = noise.quantile95();
    const bool intensityRule = q95 > 0;
    std::vector<std::size_t> cursors(neighbours.size(), 0);
    std::vector<double> d1(neighbours.size()), d2(neighbours.size());
    std::uint64_t randomCount = 0;

    for (std::size_t i = 0; i < n; ++i) {
        const double e = mz[i];
        for (std::size_t j = 0; j < neighbours.size(); ++j) {
            const auto& values = neighbours[j];
            std::size_t k = 0;
            minDistancePartner(values, cursors[j], e, d1[j], k);
            double second = DBL_MAX;
            if (k > 0) second = e - values[k - 1];
            if (k + 1 < values.size()) second = std::min(second, values[k + 1] - e);
            d2[j] = second;
        }
        const double D1 = medianOfDistances(d1);
        const double D2 = medianOfDistances(d2);
        if (D2 > minDistanceRatio * D1) {
            nonRandom.push_back(i);
            continue;
        }
        const double I = static_cast<double>(intensity[i]);
        ++randomCount;
        if (randomCount % 10 == 0) noise.addSample(I);
        if (intensityRule && I > q95 * intensityFactor) nonRandom.push_back(i);
    }
}

/// Splits the positions of the selected m/z values into those with a value of
/// some neighbour list within `tolerance` (kept) and the others (isolated).
template <class SelectedRange, class NeighbourRange>
void separateIsolatedPeaks(const SelectedRange& selected, const std::vector<NeighbourRange>& neighbours,
                           double tolerance, std::vector<std::uint64_t>& kept, std::vector<std::uint64_t>& isolated) {
    std::vector<std::size_t> cursors(neighbours.size(), 0);
    for (std::size_t j = 0; j < selected.size(); ++j) {
        const double e = selected[j];
        double a = neighbours.empty() ? 2.0 * tolerance : DBL_MAX;
        for (std::size_t l = 0; l < neighbours.size(); ++l) {
            if (neighbours[l].size() == 0) continue;
            double d = 0;
            std::size_t partner = 0;
            minDistancePartner(neighbours[l], cursors[l], e, d, partner);
            a = std::min(a, d);
        }
        if (a > tolerance) {
            isolated.push_back(j);
        } else {
            kept.push_back(j);
        }
    }
}

}  // namespace vexo::algorithm
