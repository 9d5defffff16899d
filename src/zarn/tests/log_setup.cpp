// The loggers the top-level tests read: everything under "vexo" and the construction logger.

#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"TopLevelZarnWorkflow"}});
}
