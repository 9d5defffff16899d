#pragma once
// The calibration model names that the host suite receives.

#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"

#include <string>

namespace vexo::zarn {

/// "linearMinimalPeaks", "linear", "quadraticMinimalPeaks", "quadratic",
/// "enhancedQuadraticMinimalPeaks", "enhanced quadratic", "enhanced cubic", "hpc6" to "hpc10"
/// for the models 0 to 11; the empty text for any other value. Thread-safe; never throws
/// (apart from allocation).
std::wstring calibrationModelName(algorithm::CalibrationModel model);

}  // namespace vexo::zarn
