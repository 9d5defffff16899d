// The loggers the sink tests read: everything under "vexo", into the capture.

#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});
}
