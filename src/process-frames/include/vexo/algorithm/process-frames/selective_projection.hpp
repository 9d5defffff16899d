#pragma once
// Line spectra of ion-mobility frames restricted to m/z windows around expected
// calibrant masses.

#include "vexo/algorithm/process-frames/projection_calibration.hpp"
#include "vexo/algorithm/process-frames/sum_peak_finder.hpp"
#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <utility>
#include <vector>

namespace vexo::algorithm {

/// Unit of the m/z tolerance around a calibrant mass.
enum MzRangeUnit { ppm = 0, Da = 1, points = 2 };

/// m/z windows [c - d, c + d] around every calibrant mass c (d = tolerance * 5e-7 * c
/// for ppm, the tolerance being the full width; tolerance / 2 for Da), ascending,
/// overlapping windows merged. Throws std::runtime_error
/// "points not supported for mzRangeUnit".
std::vector<std::pair<double, double>> makeMzWindows(MzRangeUnit unit, double tolerance,
                                                     const std::vector<std::vector<double>>& calibrants);

template <class FrameT>
class SelectiveProjection;

template <>
class SelectiveProjection<DataFrame<int, int>> {
public:
    /// Takes the calibration's time parameters (throws for non-TOF calibrations).
    SelectiveProjection(const IProjectionCalibration& calibration, double resolution);

    /// Index windows of the m/z windows: bounds converted by the calibration,
    /// clamped to [0, largestIndex] and truncated; bounds that are NaN skip the
    /// window, and so does a window lying wholly above largestIndex. Touching or
    /// overlapping index windows are merged.
    static std::vector<std::pair<int, int>> indexWindows(const IProjectionCalibration& calibration,
                                                         const std::vector<std::pair<double, double>>& mzWindows,
                                                         int largestIndex);

    /// Sums all scans of the frame within each index window and appends the
    /// peaks found there (fractional index, box sum) to the two outputs.
    template <class PositionOut, class IntensityOut>
    void selectiveProjection(const DataFrame<int, int>& frame, const IProjectionCalibration& calibration,
                             MzRangeUnit unit, double tolerance, const std::vector<std::vector<double>>& calibrants,
                             PositionOut positions, IntensityOut intensities) {
        const auto windows = makeMzWindows(unit, tolerance, calibrants);
        for (const auto& [lo, hi] : indexWindows(calibration, windows, largestIndex(frame))) {
            project(frame, lo, hi, profile_);
            finder_.findPeaks(profile_, static_cast<std::size_t>(lo), positions, intensities);
        }
    }

    SumPeakFinder& finder() { return finder_; }

private:
    static int largestIndex(const DataFrame<int, int>& frame);
    static void project(const DataFrame<int, int>& frame, int lo, int hi, std::vector<int>& profile);

    SumPeakFinder finder_;
    std::vector<int> profile_;
};

/// Projects one frame within the calibrant windows and appends one row to the
/// map: the retention time, IndexRT 0, SpectrumId 0, the peak list (m/z from the
/// calibration, fractional index, intensity) and the transformator. The scratch
/// vectors are reused across calls.
void buildPeaklistTable(const DataFrame<int, int>& frame, const IProjectionCalibration& calibration,
                        const TrafoPtr& trafo, float retentionTime, MzRangeUnit unit, double tolerance,
                        const std::vector<std::vector<double>>& calibrants, double resolution,
                        std::vector<double>& positions, std::vector<double>& mzs, std::vector<float>& intensities,
                        LCMSMap& map);

}  // namespace vexo::algorithm
