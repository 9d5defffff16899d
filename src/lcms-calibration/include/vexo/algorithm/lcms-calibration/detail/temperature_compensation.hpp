#pragma once
// Keeping temperature compensation alive through a recalibration: the per-spectrum temperatures
// of an LC-MS map, their average over the calibrant spectra, and per-spectrum compensated copies
// of a new transformator. Stateless; safe on any thread for distinct data.

#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"

#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstdint>
#include <vector>

namespace vexo::algorithm {

/// Temperatures (one per instrument sensor) and their compensation factors.
struct TemperatureCompensationValues {
    std::vector<double> temperatures;
    std::vector<double> coefficients;
};

namespace lcms_calibration {

/// Appends one value for each spectrum (temperatures of the spectrum, factors of the reference); false
/// (with an INFO or TRACE record) when compensation is not possible: no reference, a reference
/// without compensation constants, compensation mode 0, or a temperature/factor count mismatch.
/// Throws std::runtime_error for a compensation mode outside 0..3.
bool collectTemperatureCompensationValues(const LCMSMap& map, const TrafoPtr& reference,
                                          std::vector<TemperatureCompensationValues>& values,
                                          const logging::Logger& logger);

/// The element-wise mean temperatures over the listed spectra, with the factors of values[0].
/// Leaves `averaged` untouched for empty input. Throws std::runtime_error for an index outside
/// `values` or a spectrum whose temperature count differs from the first one's (or from its
/// factor count).
void getAveragedTemperatures(const std::vector<TemperatureCompensationValues>& values,
                             std::vector<std::uint64_t> indices, TemperatureCompensationValues& averaged);

/// One compensated copy of `transformator` per value, moved from the reference temperatures to
/// the value's temperatures; false (INFO record) on a count mismatch, keeping what was made.
bool compensateTransformators(const logging::Logger& logger,
                              const calibration::ICalibrationTransformatorPtr& transformator,
                              const TemperatureCompensationValues& reference,
                              const std::vector<TemperatureCompensationValues>& values,
                              std::vector<calibration::ICalibrationTransformatorPtr>& compensated);

/// Whether the transformator is a Fourier-transform (FT-ICR) transformator.
bool isFtmsTransformator(const boost::shared_ptr<const calibration::ICalibrationTransformator>& transformator);

/// Replaces a TOF2 transformator by one with the same constants in their temperature-compensation
/// form; false (ERROR record, transformator kept) when that fails.
bool defineTof2TemperatureCompensation(const logging::Logger& logger,
                                       calibration::ICalibrationTransformatorPtr& transformator);

/// The reference temperatures and factors of the transformator's compensation constants (empty
/// when it has none).
TemperatureCompensationValues temperatureCompensationValuesOf(
    const calibration::ICalibrationTransformator& transformator);

}  // namespace lcms_calibration
}  // namespace vexo::algorithm
