// The test program's logging: the feature-finder loggers and the "TraceTop" workflows go into the capture.
#include "vexo/nupf/testkit/testkit.hpp"

namespace {
const bool logsCaptured = vexo::nupf::testkit::captureLogs({"vexo"});
}
