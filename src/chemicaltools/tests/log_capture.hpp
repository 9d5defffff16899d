#pragma once
// The chemistry tests' log records: every logger's records from INFO on (what the
// default configuration would print) go into the log capture.

#include "vexo/testing/log_capture.hpp"

inline const bool logsCaptured = vexo::testing::captureLoggers({{"", vexo::logging::Level::INFO}});

using vexo::testing::LogCapture;
