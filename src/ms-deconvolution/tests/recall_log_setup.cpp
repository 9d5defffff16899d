// Bulk runs: only warnings and errors of the deconvolution are captured (and dropped).
#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo.algorithm", vexo::logging::Level::WARN}});
}  // namespace
