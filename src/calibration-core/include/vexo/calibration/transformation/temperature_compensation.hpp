#pragma once
// Temperature-compensation information of TOF transformators: adding it, reading it, and adapting a
// transformator to the temperatures measured with one spectrum or frame.

#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>
#include <vexo/calibration/interfaces/transformator.hpp>

#include <vector>

namespace vexo::calibration {

struct TemperatureCompensationInfo {
    std::vector<double> temperatures;  ///< reference temperatures
    std::vector<double> correctionFactors;
    ICalibrationConstantsFunctionalTemperatureCompensation::ENUM_TEMPERATURE_COMPENSATION_MODE compensationMode =
        ICalibrationConstantsFunctionalTemperatureCompensation::TEMPERATURE_COMPENSATION_NONE;
};

/// A new TOF1 or TOF2 transformator whose functional constants carry `info` (an HPC decorator around a
/// TOF1 transformator stays a decorator); the argument is not changed.
ICalibrationTransformatorPtr addTemperatureCompensationInfo(
    const boost::shared_ptr<const ICalibrationTransformator>& transformator, const TemperatureCompensationInfo& info);

/// The compensation information of the transformator's functional constants; empty when there is none.
TemperatureCompensationInfo getTemperatureCompensationInfo(const ICalibrationTransformator& transformator);

/// Replaces `transformator` by its adaptation to the measured `temperatures`; the object passed in is not changed.
void performTemperatureCompensation(ICalibrationTransformatorPtr& transformator,
                                    const std::vector<double>& temperatures);

}  // namespace vexo::calibration
