#pragma once
// From found calibrants to a new calibration: the calibrant summaries of both searches, the
// primary calibration (model choice and fits), the temperature-compensated calibrant
// transformators of the segment-free search, new transformators for a map, and the per-group
// deviations. Stateless; safe on any thread for distinct data.

#include "vexo/algorithm/lcms-calibration/calibrant_search.hpp"
#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"
#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"

#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

namespace vexo::algorithm::lcms_calibration {

/// Whether `model` occurs in `models`.
bool isModelAllowed(const std::vector<CalibrationModel>& models, CalibrationModel model);

/// (any HPC model allowed, smallest allowed HPC order or 1000, largest allowed HPC order or 0).
std::tuple<bool, std::uint64_t, std::uint64_t> findHpcOrders(const std::vector<CalibrationModel>& models);

/// One summary row per entry: intensity-weighted mean m/z and index, largest intensity, standard
/// error of the mean m/z (NaN below two occurrences); all NaN for an entry without rows.
void makeCalibrantSummary(const SelectedCalibrants& selected, CalibrantPeakTable& summary);

/// Row `position` of the segment-free summary (the summary must have that row): the calibrant's
/// mean m/z moved to the reference calibration through its first calibrant transformator; NaN
/// without occurrences or transformators. Writes the mean RT to meanRts[position] otherwise.
void computeCalibrantStatistics(const CalibrantPeakTable& occurrences,
                                const std::vector<calibration::ICalibrationTransformatorPtr>& calibrantTransformators,
                                const TrafoPtr& reference, CalibrantPeakTable& summary, std::vector<double>& meanRts,
                                std::size_t position);

/// Fits the new calibration for the summary against `transformator` (the first spectrum's).
/// False on failure; `notEnoughCalibrants` tells a too small count from a numerical failure.
/// Throws std::runtime_error for a model outside the table.
bool primaryCalibration(const logging::Logger& logger, const std::vector<double>& refMZ,
                        const CalibrantPeakTable& summary, const std::vector<CalibrationModel>& models,
                        const TrafoPtr& transformator, calibration::ICalibrationTransformatorPtr& newTransformator,
                        calibration::ICalibrationTransformatorPtr& linearTransformator, std::uint64_t& degreesOfFreedom,
                        CalibrationModel& model, bool& notEnoughCalibrants);

/// The reference transformator compensated to the average temperatures of the given spectra:
/// one transformator, or none when that is not possible (logged at INFO).
std::vector<calibration::ICalibrationTransformatorPtr> makeCalibrantTransformators(
    const logging::Logger& logger, const LCMSMap& map, const TrafoPtr& reference,
    const std::vector<std::size_t>& spectrumIndices);

/// Appends every row of `in` to `out` with transformator i and its peak m/z recomputed from the
/// peak indices. `transformators` must hold one per row.
void applyTransformators(const LCMSMap& in, const std::vector<TrafoPtr>& transformators, LCMSMap& out);

/// One row with a new transformator and its peak m/z recomputed from the peak indices.
LCMSMap::row_type recalibrateRow(LCMSMap::row_type row, const TrafoPtr& transformator);

/// Fills the three group lists of the characteristics from its found calibrants; `groupIds` is
/// parallel to its referenceListMz.
void computeGroupDeviations(const std::vector<std::int32_t>& groupIds, CalibrationCharacteristicsLCMS& characteristics);

}  // namespace vexo::algorithm::lcms_calibration
