#pragma once
// The statistics of a new calibration: every found calibrant recomputed with it, its standard
// deviations, the comparison of its curve with the preliminary linear calibration, and a debug
// report of the deviations.

#include "vexo/algorithm/lcms-calibration/calibrant_search.hpp"
#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/logging/logger.hpp"

#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstdint>
#include <vector>

namespace vexo::algorithm::lcms_calibration {

/// Fills the per-calibrant lists, traces, reference list, standard deviations, curve comparison
/// and model of the characteristics; with `groupIds` also the group deviations. Conversion
/// errors of the transformators propagate.
void reportCalibrationStatistics(const logging::Logger& logger, const std::vector<double>& refMZ,
                                 const std::vector<std::int32_t>* groupIds, const SelectedCalibrants& traces,
                                 const CalibrantPeakTable& summary,
                                 const calibration::ICalibrationTransformatorPtr& newTransformator,
                                 const calibration::ICalibrationTransformatorPtr& linearTransformator,
                                 std::uint64_t degreesOfFreedom, CalibrationModel model,
                                 CalibrationCharacteristicsLCMS& characteristics);

/// 200 grid masses over the calibrant range (widened by half the outer spacings, at least m/z 50
/// at the low end) and the deviation of each from its mass through new-to-raw, raw-to-linear.
void compareTransformatorCurves(const calibration::ICalibrationTransformatorPtr& newTransformator,
                                const calibration::ICalibrationTransformatorPtr& linearTransformator,
                                const std::vector<double>& refMz, std::vector<double>& masses,
                                std::vector<double>& deviations);

/// DEBUG lines on the calibrant deviations; nothing is computed when DEBUG is off.
void logCalibrationDeviations(const logging::Logger& logger, const std::vector<double>& newMz,
                              const std::vector<double>& oldMz, const std::vector<double>& refMz,
                              const std::vector<double>& stdErrors);

}  // namespace vexo::algorithm::lcms_calibration
