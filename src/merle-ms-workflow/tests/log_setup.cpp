// The loggers the tests of this module read back; the algorithms' own TRACE records stay out,
// which keeps the workflow runs quick.
#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured =
    vexo::testing::captureLoggers({{"vexo.merle"}, {"vexo.zarn"}, {"MerleTop", vexo::logging::Level::DEBUG}});
}  // namespace
