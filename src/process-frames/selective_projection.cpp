/*
 * Turns calibrant masses into index windows and sums a frame's scans inside a window. Mass windows
 * are built and merged first, then converted to integer indices, limited to the largest index the
 * frame holds, and merged again. The peaks found are converted back to m/z and appended to the map
 * as one peak list.
 */
#include "vexo/algorithm/process-frames/selective_projection.hpp"

#include "vexo/algorithm/process-frames/frame_merging.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace vexo::algorithm {

std::vector<std::pair<double, double>> makeMzWindows(MzRangeUnit unit, double tolerance,
                                                     const std::vector<std::vector<double>>& calibrants) {
    if (unit == points) VEXO_THROW(std::runtime_error("points not supported for mzRangeUnit"));
    std::vector<double> masses;
    for (const auto& list : calibrants) masses.insert(masses.end(), list.begin(), list.end());
    std::sort(masses.begin(), masses.end());

    std::vector<std::pair<double, double>> windows;
    for (const double c : masses) {
        // The tolerance is the full window width, so d is half of it: 10 ppm at mass 1000 gives d
        // = 0.005.
        const double d = unit == ppm ? tolerance * 5e-7 * c : tolerance * 0.5;
        // With the masses ascending, a new window needs comparing with the last one only. At an
        // absolute tolerance of 0.5, masses 100 and 100.3 give 99.75 to 100.25 and 100.05 to
        // 100.55, which become 99.75 to 100.55.
        if (!windows.empty() && windows.back().second >= c - d) {
            windows.back().second = c + d;
        } else {
            windows.emplace_back(c - d, c + d);
        }
    }
    return windows;
}

SelectiveProjection<DataFrame<int, int>>::SelectiveProjection(const IProjectionCalibration& calibration,
                                                              double resolution)
    : finder_([&] {
          const auto t = calibration.tofTimeParameters();
          return SumPeakFinder(t.timeOffset, t.timeDelay, t.timeBase, resolution);
      }()) {}

std::vector<std::pair<int, int>> SelectiveProjection<DataFrame<int, int>>::indexWindows(
    const IProjectionCalibration& calibration, const std::vector<std::pair<double, double>>& mzWindows,
    int largestIndex) {
    std::vector<std::pair<int, int>> windows;
    if (largestIndex < 0) return windows;
    const double top = static_cast<double>(largestIndex);
    for (const auto& [mzLo, mzHi] : mzWindows) {
        const double lo = calibration.mzToIndex(mzLo);
        const double hi = calibration.mzToIndex(mzHi);
        if (std::isnan(lo) || std::isnan(hi)) continue;
        if (lo > top) continue;  // no entry of the frame can lie there
        // Clamped while still a double, because converting a value outside the int range to int is
        // undefined.
        const int start = static_cast<int>(std::clamp(lo, 0.0, top));
        const int end = static_cast<int>(std::clamp(hi, 0.0, top));
        // Windows apart in m/z can share an index once the fraction is dropped: 10.7 to 20.1 and
        // 20.6 to 30.5 become 10 to 20 and 20 to 30, merged to 10 to 30 so that index 20 is not
        // covered twice.
        if (windows.empty() || windows.back().second < start) {
            windows.emplace_back(start, end);
        } else {
            windows.back().second = end;
        }
    }
    return windows;
}

// Returns -1 for a frame without entries, which indexWindows answers with no windows.
int SelectiveProjection<DataFrame<int, int>>::largestIndex(const DataFrame<int, int>& frame) {
    int largest = -1;
    for (std::size_t s = 0; s < frame.numScans(); ++s) {
        const auto idx = frame.scan(s).first;
        if (!idx.empty()) largest = std::max(largest, *std::max_element(idx.begin(), idx.end()));
    }
    return largest;
}

void SelectiveProjection<DataFrame<int, int>>::project(const DataFrame<int, int>& frame, int lo, int hi,
                                                       std::vector<int>& profile) {
    const std::size_t size = hi >= lo ? static_cast<std::size_t>(hi - lo) + 1 : 0;
    profile.assign(size, 0);
    for (std::size_t s = 0; s < frame.numScans(); ++s) {
        const auto [idx, val] = frame.scan(s);
        // The binary searches need the scan's indices in ascending order. An inverted window gives
        // an empty range here, so nothing is written to the empty profile.
        const auto first = std::lower_bound(idx.begin(), idx.end(), lo);
        const auto last = std::upper_bound(first, idx.end(), hi);
        for (auto it = first; it != last; ++it) {
            const auto i = static_cast<std::size_t>(it - idx.begin());
            int& cell = profile[static_cast<std::size_t>(*it - lo)];
            cell = saturateToInt(static_cast<std::int64_t>(cell) + val[i]);
        }
    }
}

void buildPeaklistTable(const DataFrame<int, int>& frame, const IProjectionCalibration& calibration,
                        const TrafoPtr& trafo, float retentionTime, MzRangeUnit unit, double tolerance,
                        const std::vector<std::vector<double>>& calibrants, double resolution,
                        std::vector<double>& positions, std::vector<double>& mzs, std::vector<float>& intensities,
                        LCMSMap& map) {
    SelectiveProjection<DataFrame<int, int>> projection(calibration, resolution);
    // The back inserters below append, so the results of an earlier call have to go first.
    positions.clear();
    intensities.clear();
    projection.selectiveProjection(frame, calibration, unit, tolerance, calibrants, std::back_inserter(positions),
                                   std::back_inserter(intensities));

    PeakList peaks;
    peaks.resize(positions.size());
    peaks.setColumnRange<tags::Index>(positions);
    peaks.setColumnRange<tags::Intensity>(intensities);
    calibration.indicesToMz(positions, mzs);
    peaks.setColumnRange<tags::MZ>(mzs);
    // Reached for an empty result too, so a frame without peaks still adds a list to the map.
    map.push_back(retentionTime, 0, 0, std::move(peaks), trafo);
}

}  // namespace vexo::algorithm
