/*
 * Turns retention-time windows into spectrum ranges and collects, for each reference m/z, the
 * matching peaks within its range. findCalibrantsPerReference takes one list of ranges, asks
 * pickWindowPeak for at most one peak per spectrum and passes the hits to selectConsecutiveBlocks,
 * which drops runs that are too short. applyPeakIntensityCutoff thins such tables relative to
 * their own strongest peak. Position k means the same reference in the ranges, tolerance windows,
 * index lists and tables, so none of them may be reordered alone.
 */
#include "vexo/algorithm/lcms-calibration/calibrant_search.hpp"

#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <algorithm>
#include <cmath>

namespace vexo::algorithm::lcms_calibration {

// Works all or nothing: a cancellation or a single window that is not found discards the ranges
// gathered so far and returns an empty vector. Empty lowerBoundaries give the same empty result
// without a log line.
std::vector<std::vector<SpectrumRange>> findCalibrantSpectraRanges(
    const logging::Logger& logger, std::span<const float> rtColumn,
    const std::vector<std::vector<float>>& lowerBoundaries, const std::vector<std::vector<float>>& upperBoundaries,
    const nupf::IAlgorithmCallback* callback) {
    std::vector<std::vector<SpectrumRange>> ranges;
    for (std::size_t list = 0; list < lowerBoundaries.size(); ++list) {
        const auto& lower = lowerBoundaries[list];
        // Lists of unequal length are refused when the parameters are read; guard all the same.
        const std::size_t count =
            list < upperBoundaries.size() ? std::min(lower.size(), upperBoundaries[list].size()) : 0;
        std::vector<SpectrumRange> listRanges(count);
        for (std::size_t k = 0; k < count; ++k) {
            const bool found =
                findCalibrantSpectraRange(logger, rtColumn, {lower[k], upperBoundaries[list][k]}, listRanges[k]);
            // Tested before the search result, so that a cancelled run is not reported as an RT
            // window outside the data.
            if (nupf::cancelled(callback)) {
                VEXO_LOG_DEBUG(logger) << "lcms-calibration cancelled.";
                return {};
            }
            if (!found) {
                VEXO_LOG_INFO(logger)
                    << "no calibration possible because RT window for calibrants is outside the RT range of the data";
                return {};
            }
        }
        ranges.push_back(std::move(listRanges));
    }
    return ranges;
}

void findCalibrantsPerReference(const logging::Logger& logger, const LCMSMap& map,
                                const std::vector<SpectrumRange>& ranges, const std::vector<double>& refMZ,
                                SelectedCalibrants& selected, std::vector<std::vector<std::size_t>>& spectrumIndices,
                                const CalibrantSearchSettings& settings, const MassTolerance& tolerance) {
    std::vector<ToleranceWindow> windows;
    absoluteToleranceForMass(refMZ, tolerance, windows);
    selected.assign(refMZ.size(), CalibrantPeakTable());
    spectrumIndices.assign(refMZ.size(), {});
    const auto& peakLists = map.getColumn<tags::Peaklist>();
    const auto& rts = map.getColumn<tags::RT>();
    // References beyond the last range keep the empty table and index list assigned above, so both
    // outputs still have one entry per reference.
    const std::size_t searched = std::min(refMZ.size(), ranges.size());
    for (std::size_t k = 0; k < searched; ++k) {
        const auto [first, last] = ranges[k];
        CalibrantPeakTable rows;
        std::vector<std::size_t>& found = spectrumIndices[k];
        for (std::size_t j = first; j <= last && j < map.size(); ++j) {
            const PeakList& peaks = peakLists[j];
            const auto [hit, position] = pickWindowPeak(logger, peaks.getColumn<tags::MZ>(),
                                                        peaks.getColumn<tags::Intensity>(), windows[k], settings);
            if (!hit) {
                VEXO_LOG_DEBUG(logger) << "No mz selection matched for given tolerance, for reference = " << k;
                continue;
            }
            rows.push_back(peaks.value<tags::MZ>(position), peaks.value<tags::Index>(position),
                           peaks.value<tags::Intensity>(position), static_cast<double>(rts[j]));
            found.push_back(j);
        }
        // The inclusive range holds last - first + 1 spectra, and the required length is capped at
        // one less. With first = 10, last = 12 and a setting of 5, a block of 2 is enough.
        const auto minimalLength = static_cast<std::size_t>(
            std::min<std::int64_t>(settings.minimalNumberOfMatchingSpectra, static_cast<std::int64_t>(last - first)));
        // found keeps each hit, also those from blocks dropped here, so spectrumIndices[k] can be
        // longer than selected[k] and the two cannot be paired row by row.
        selected[k] = selectConsecutiveBlocks(logger, found, rows, minimalLength);
        VEXO_LOG_DEBUG(logger) << "Added " << selected[k].size() << " spectra indices for reference " << k;
    }
}

// The binary searches need mz in ascending order, with intensity parallel to it. They give the
// half-open slice [a, b): a peak exactly at low counts, one exactly at high does not. For mz {100,
// 200, 300} and the window 150 to 300, a = 1 and b = 2, which leaves the peak at 200.
std::pair<bool, std::size_t> pickWindowPeak(const logging::Logger& logger, const std::vector<double>& mz,
                                            const std::vector<float>& intensity, const ToleranceWindow& window,
                                            const CalibrantSearchSettings& settings) {
    const auto [low, high] = window;
    const auto a = static_cast<std::size_t>(std::lower_bound(mz.begin(), mz.end(), low) - mz.begin());
    if (a == mz.size()) return {false, 0};
    const auto b = static_cast<std::size_t>(std::lower_bound(mz.begin(), mz.end(), high) - mz.begin());
    if (b < a) {
        VEXO_LOG_WARN(logger) << "Mz tolerance window too narrow.";
        return {false, 0};
    }
    VEXO_LOG_DEBUG(logger) << "slice indices=[" << a << ", " << b << "]; size of value vector= " << mz.size();
    if (a == b) return {false, 0};
    const auto strongest =
        static_cast<std::size_t>(std::max_element(intensity.begin() + static_cast<std::ptrdiff_t>(a),
                                                  intensity.begin() + static_cast<std::ptrdiff_t>(b)) -
                                 intensity.begin());
    const float value = intensity[strongest];
    // Both limits are exclusive and judge the strongest peak alone: if it is saturated, the
    // spectrum has no hit even when a weaker peak in the window would qualify. The position is
    // returned either way, so the flag has to be read first.
    const bool inside = static_cast<float>(settings.intensityThreshold) < value &&
                        value < static_cast<float>(settings.saturationIntensity);
    return {inside, strongest};
}

CalibrantPeakTable selectConsecutiveBlocks(const logging::Logger& logger,
                                           const std::vector<std::size_t>& spectrumIndices,
                                           const CalibrantPeakTable& rows, std::size_t minimumLength) {
    CalibrantPeakTable result;
    std::size_t blocks = 0;
    const std::size_t n = std::min(spectrumIndices.size(), rows.size());
    for (std::size_t begin = 0; begin < n;) {
        // A block grows while the indices rise by exactly one. Indices {3, 4, 5, 9} with
        // minimumLength 2 form a block of three rows, which is kept, and one of a single row,
        // which is dropped.
        std::size_t end = begin + 1;
        while (end < n && spectrumIndices[end] == spectrumIndices[end - 1] + 1) ++end;
        if (end - begin >= minimumLength) {
            ++blocks;
            for (std::size_t i = begin; i < end; ++i) result.push_back(rows.rowValues(i));
        }
        begin = end;
    }
    VEXO_LOG_DEBUG(logger) << "Number of consecutive blocks = " << blocks;
    return result;
}

SelectedCalibrants applyPeakIntensityCutoff(const SelectedCalibrants& selected, double cutoff) {
    SelectedCalibrants result(selected.size());
    for (std::size_t k = 0; k < selected.size(); ++k) {
        const auto& intensity = selected[k].getColumn<tags::Intensity>();
        // max_element on an empty column would return end, which must not be dereferenced. The
        // result keeps an empty table at this position.
        if (intensity.empty()) continue;
        // The limit stays in double: no intensity passes through a 32-bit integer.
        const double limit =
            std::trunc(static_cast<double>(*std::max_element(intensity.begin(), intensity.end()))) * cutoff;
        // With a strongest intensity of 1000.7 and a cutoff of 0.5 the limit is 1000 * 0.5 = 500,
        // and a peak of exactly 500 stays.
        for (std::size_t i = 0; i < intensity.size(); ++i) {
            if (intensity[i] >= limit) result[k].push_back(selected[k].rowValues(i));
        }
    }
    return result;
}

}  // namespace vexo::algorithm::lcms_calibration
