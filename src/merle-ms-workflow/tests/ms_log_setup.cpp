// The MS workflow tests read the order of the calibration and de-isotoping records.
#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured =
    vexo::testing::captureLoggers({{"vexo.zarn.MakeCalibrationResultNoRecalibration", vexo::logging::Level::INFO},
                                   {"vexo.algorithm.LcmsClusterDeisotoping", vexo::logging::Level::INFO}});
}  // namespace
