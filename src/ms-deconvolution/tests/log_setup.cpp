// The deconvolution's loggers write every level into the test capture.
#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo.algorithm"}, {"algorithm.MsDeconvolutionComponent"}});
}  // namespace
