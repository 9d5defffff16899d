#pragma once
// The search for calibrants (peaks of known reference m/z) in the MS1 spectra of an LC-MS map:
// the calibration-segment search (one retention-time window, several alternative reference
// lists, a four-step retry ladder) and the segment-free search (one window per reference m/z).
// Everything here is stateless and may run on any thread.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace vexo::nupf {
class IAlgorithmCallback;
}

namespace vexo::algorithm {

namespace tags {
/// Fourth column of a calibrant table: the spectrum's retention time (s) in the search tables,
/// the standard error of the mean m/z (Da) in the calibrant summary.
struct RtOrStdError {};
}  // namespace tags

/// Calibrant peaks: m/z, raw index position, intensity and the fourth column above.
using CalibrantPeakTable = TableC<Attribute<tags::MZ, double>, Attribute<tags::Index, double>,
                                  Attribute<tags::Intensity, float>, Attribute<tags::RtOrStdError, double>>;

/// One table of accepted occurrences per reference m/z of the list in use, in list order.
using SelectedCalibrants = std::vector<CalibrantPeakTable>;

/// One calibrant peak of one spectrum.
struct CalibrantPeak {
    double mz = 0.0;
    double index = 0.0;
    float intensity = 0.0f;
    double rt = 0.0;
};

/// The calibrants of one spectrum by reference position.
using SpectrumCalibrants = std::map<std::size_t, CalibrantPeak>;

/// A closed spectrum index range [first, last] of the map.
using SpectrumRange = std::pair<std::size_t, std::size_t>;

struct CalibrantSearchSettings {
    double intensityThreshold = 0.0;
    double saturationIntensity = 0.0;
    std::size_t minimalNumberOfCalibrants = 1000;
    std::uint32_t minimalFrequencyOfCalibrants = 0;
    std::int32_t minimalNumberOfMatchingSpectra = 0;
    double segmentFreePeakIntensityCutoff = 0.0;
    double segmentFreeMedianFilterMultiplicator = 0.0;
};

namespace lcms_calibration {

/// Maps the RT window [window.first, window.second] (s) to the closed spectrum range of the
/// spectra inside it; false (with an ERROR record, none for an empty column) when there is none.
bool findCalibrantSpectraRange(const logging::Logger& logger, std::span<const float> rtColumn,
                               std::pair<double, double> window, SpectrumRange& range);

/// The retry ladder over all reference lists. Returns the position of the chosen list, or the
/// number of lists when none qualified; `step` is the last ladder step taken (0..3). Throws
/// std::runtime_error for a tolerance unit without m/z equivalent.
std::size_t checkRefMZListsForPrimaryCalibration(const logging::Logger& logger, const LCMSMap& map,
                                                 const SpectrumRange& range,
                                                 const std::vector<std::vector<double>>& refMZLists,
                                                 SelectedCalibrants& selected, std::vector<std::size_t>& indices,
                                                 const CalibrantSearchSettings& settings,
                                                 const MassTolerance& tolerance, int& step);

/// One ladder step: the first list with the most calibrants, if it has enough.
std::size_t selectBestReferenceList(const logging::Logger& logger, const LCMSMap& map, const SpectrumRange& range,
                                    const std::vector<std::vector<double>>& refMZLists, SelectedCalibrants& selected,
                                    std::vector<std::size_t>& indices, const CalibrantSearchSettings& settings,
                                    const MassTolerance& tolerance, bool baseConstraint);

/// The search for one reference list.
void findCalibrantsForList(const logging::Logger& logger, const LCMSMap& map, const SpectrumRange& range,
                           const std::vector<double>& refMZ, SelectedCalibrants& selected,
                           std::vector<std::size_t>& indices, const CalibrantSearchSettings& settings,
                           const MassTolerance& tolerance, bool baseConstraint);

/// Appends one row per window: its chosen peak (fourth column 0), or a zero row for an empty
/// window when `emptyRowForMiss`.
void matchToleranceWindows(const PeakList& peaks, const std::vector<ToleranceWindow>& windows, CalibrantPeakTable& out,
                           double factor, bool emptyRowForMiss);

/// Adds the calibrant of the reference just below the lowest one found in the spectrum when it
/// is close enough to the others' deviations.
bool addLowerReferenceCalibrant(const logging::Logger& logger, const PeakList& peaks, const std::vector<double>& refMZ,
                                const MassTolerance& tolerance, double rt, SpectrumCalibrants& calibrants,
                                double intensityThreshold, double saturationIntensity);

/// Selects the block of consecutive spectra around the spectrum with the strongest calibrant.
void SelectCalibrantsFromDominantRange(const logging::Logger& logger, const std::vector<double>& basePeakIntensities,
                                       const std::vector<std::size_t>& spectrumIndices,
                                       std::vector<std::size_t>& selectedIndices,
                                       const std::vector<SpectrumCalibrants>& spectrumCalibrants,
                                       const CalibrantSearchSettings& settings, SelectedCalibrants& selected);

/// The fallback: the first run of consecutive calibration spectra that yields enough calibrants.
void selectCalibrantsFromConnectedRanges(const logging::Logger& logger, const std::vector<double>& basePeakIntensities,
                                         const std::vector<std::size_t>& spectrumIndices,
                                         const CalibrantSearchSettings& settings, const std::vector<double>& refMZ,
                                         std::vector<std::size_t>& selectedIndices,
                                         const std::vector<SpectrumCalibrants>& spectrumCalibrants,
                                         SelectedCalibrants& selected);

/// Clears calibrants whose weighted mean m/z has a standard error above 5 ppm.
void checkOfSC(const logging::Logger& logger, SelectedCalibrants& selected, const std::vector<double>& refMZ);

/// Clears calibrants seen in fewer spectra than max(minimal frequency, largest frequency / 2).
void freqCheckOfSC(const logging::Logger& logger, SelectedCalibrants& selected,
                   std::uint32_t minimalFrequencyOfCalibrants);

/// Number of entries with at least one row.
std::size_t countCalibrants(const SelectedCalibrants& selected);

/// Variance of the weighted mean of x (Cochran's ratio estimate). Throws std::logic_error for
/// fewer than two values or a weight count that differs.
double weightedVarianceOfMean(const std::vector<double>& x, const std::vector<float>& w);

/// One (m/z, intensity, RT) table per entry.
std::vector<CalibrantTrace> toCalibrantTraces(const SelectedCalibrants& selected);

// ---- segment-free search

/// Per boundary list, per reference position, the spectrum range of its RT window; empty on a
/// window outside the data or a cancellation (asked of `callback` when given).
std::vector<std::vector<SpectrumRange>> findCalibrantSpectraRanges(
    const logging::Logger& logger, std::span<const float> rtColumn,
    const std::vector<std::vector<float>>& lowerBoundaries, const std::vector<std::vector<float>>& upperBoundaries,
    const nupf::IAlgorithmCallback* callback);

/// Collects every reference's occurrences in blocks of consecutive spectra of its range.
/// References without a range get no calibrant.
void findCalibrantsPerReference(const logging::Logger& logger, const LCMSMap& map,
                                const std::vector<SpectrumRange>& ranges, const std::vector<double>& refMZ,
                                SelectedCalibrants& selected, std::vector<std::vector<std::size_t>>& spectrumIndices,
                                const CalibrantSearchSettings& settings, const MassTolerance& tolerance);

/// The strongest peak of low <= m/z < high if its intensity lies strictly between threshold and
/// saturation: (found, position).
std::pair<bool, std::size_t> pickWindowPeak(const logging::Logger& logger, const std::vector<double>& mz,
                                            const std::vector<float>& intensity, const ToleranceWindow& window,
                                            const CalibrantSearchSettings& settings);

/// The rows (parallel to `spectrumIndices`) of the runs of consecutive indices of at least
/// `minimumLength` spectra.
CalibrantPeakTable selectConsecutiveBlocks(const logging::Logger& logger,
                                           const std::vector<std::size_t>& spectrumIndices,
                                           const CalibrantPeakTable& rows, std::size_t minimumLength);

/// Keeps per entry the rows with intensity >= cutoff x (its largest intensity truncated toward 0).
SelectedCalibrants applyPeakIntensityCutoff(const SelectedCalibrants& selected, double cutoff);

}  // namespace lcms_calibration
}  // namespace vexo::algorithm
