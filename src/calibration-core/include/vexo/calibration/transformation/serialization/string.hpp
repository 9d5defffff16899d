#pragma once
// Reading the text form of a transformator.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <sstream>
#include <string>

namespace vexo::calibration {

/// The transformator of a whole text form (index-bounds checker, HPC decorator and base as written).
ICalibrationTransformatorPtr deserializeFromString(const std::string& text);
/// 1, 2 or 3 for "V1.0CCalibrator", "V2.0CCalibrator", "V3.0CCalibrator".
int getStringVersionNumberOfStringPrefix(const std::string& praefix);
/// One strategy block of the given strategy id, read from the current position.
ICalibrationTransformatorPtr DeserializeFromString(std::istringstream& stream, int strategyId);
/// The second-generation fragment-mode block (strategy 10) at the current position.
ICalibrationTransformatorPtr DeserializeFromStringVORP2(std::istringstream& stream);

}  // namespace vexo::calibration
