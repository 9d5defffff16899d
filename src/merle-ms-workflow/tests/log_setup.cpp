// The loggers the tests of this module read back.
#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"MerleTop"}});
}  // namespace
