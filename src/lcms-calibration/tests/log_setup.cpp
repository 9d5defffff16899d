// The test program's logging: every "vexo" logger and the test workflow "Top" go into the capture, from TRACE on.

#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"Top"}});
}  // namespace
