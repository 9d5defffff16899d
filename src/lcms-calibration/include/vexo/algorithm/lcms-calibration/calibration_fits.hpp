#pragma once
// The calibration fits of the mass recalibration, one routine per model family, the choice of
// the high-precision polynomial order by information criteria, and the monotonicity test.
// Every fit catches its calibrator's exceptions, logs them at ERROR with a text naming the fit
// and returns false. Stateless; safe on any thread for distinct data.

#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"
#include "vexo/logging/logger.hpp"

#include <vexo/calibration/calibration/CalibrationData.hpp>
#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexo::algorithm::lcms_calibration {

using CalibrationDataPtr = boost::shared_ptr<calibration::ICalibrationDataHPC>;
using TransformatorHolder = calibration::ICalibrationTransformatorPtr;

/// The preliminary linear (TOF, mode 11) calibration.
bool calibrateLinearTransformer(const logging::Logger& logger, CalibrationDataPtr data, TransformatorHolder& linear);

/// TOF2 fits of n calibrants: linear (mode 3), quadratic (19), enhanced quadratic (15) and
/// enhanced cubic (16). On success they set the model (the "Minimal Peaks" variant when
/// `minimalPeaks`), the degrees of freedom n - p and the TOF2 flag.
bool calibrateTof2Linear(const logging::Logger& logger, std::size_t n, CalibrationDataPtr data, bool minimalPeaks,
                         CalibrationModel& model, TransformatorHolder& holder, std::uint64_t& degreesOfFreedom,
                         bool& tof2);
bool calibrateTof2Quadratic(const logging::Logger& logger, std::size_t n, CalibrationDataPtr data, bool minimalPeaks,
                            CalibrationModel& model, TransformatorHolder& holder, std::uint64_t& degreesOfFreedom,
                            bool& tof2);
bool calibrateTof2EnhancedQuadratic(const logging::Logger& logger, std::size_t n, CalibrationDataPtr data,
                                    bool minimalPeaks, CalibrationModel& model, TransformatorHolder& holder,
                                    std::uint64_t& degreesOfFreedom, bool& tof2);
bool calibrateTof2EnhancedCubic(const logging::Logger& logger, std::size_t n, CalibrationDataPtr data,
                                CalibrationModel& model, TransformatorHolder& holder, std::uint64_t& degreesOfFreedom,
                                bool& tof2);

/// The high-precision polynomial fit over the orders the calibrant count allows within
/// [smallestOrder, largestOrder]; `sigma` is each calibrant's standard error of its mean m/z.
/// The holder may hold an empty transformator after a failure.
bool calibrateHpc(const logging::Logger& logger, std::uint64_t smallestOrder, std::uint64_t largestOrder, std::size_t n,
                  const std::vector<double>& sigma, CalibrationDataPtr data, CalibrationModel& model,
                  TransformatorHolder& holder, std::uint64_t& degreesOfFreedom);

/// The orders the HPC fit tries for n calibrants: [max(6, smallest), up to min(largest, 10, n - 4)],
/// at least the lowest; `highest` may come out below `lowest` for a largest order below 6.
std::pair<std::uint64_t, std::uint64_t> hpcOrderRange(std::uint64_t smallestOrder, std::uint64_t largestOrder,
                                                      std::size_t n);

/// Position of the first smallest value; a NaN value never wins over an earlier one.
std::size_t firstSmallest(const std::vector<double>& values);

/// Fits every order lowest..highest (highest lowered to n - 1) and returns the transformator of
/// the order with the smallest AIC (the lower order on ties), or an empty pointer (best order 0).
TransformatorHolder selectBestHpcOrder(const logging::Logger& logger, std::uint64_t& lowest, std::uint64_t& highest,
                                       CalibrationDataPtr data, std::vector<double> sigma, std::uint64_t& bestOrder,
                                       std::uint64_t& degreesOfFreedom);

/// Whether the mass does not decrease (and stays >= 0) in steps of 100 index positions from 0
/// until it reaches 5000 or the index reaches 4,000,000. An empty holder is not monotonic.
/// Conversion errors of the transformator propagate.
bool isMonotonicTransformator(const TransformatorHolder& holder);

}  // namespace vexo::algorithm::lcms_calibration
