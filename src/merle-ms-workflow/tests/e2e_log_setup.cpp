// The end-to-end runs capture only the test top level's records; every other logger writes
// INFO and above to the console.
#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured = vexo::testing::captureLoggers({{"MerleTop", vexo::logging::Level::INFO}});
}  // namespace
