#pragma once
// What the reader tests use: generated older-format acquisitions and the log capture.

#include "vexo/io/ruv2sql/testing/generated_set.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <vexo/sqlite/cppsqlite3.hpp>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <string>

namespace peaklist_test {

namespace fs = boost::filesystem;

// The reading libraries' records from DEBUG on, and every other record from WARN
// on, go into the log capture.
inline const bool logsCaptured =
    vexo::testing::captureLoggers({{"", vexo::logging::Level::WARN}, {"vexo.io", vexo::logging::Level::DEBUG}});

using vexo::testing::LogCapture;
using vexo::testing::messageOf;

using vexo::io::ruv2sql::testing::countOf;
using vexo::io::ruv2sql::testing::GeneratedSet;
using vexo::io::ruv2sql::testing::smallScenario;

}  // namespace peaklist_test
