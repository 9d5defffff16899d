#pragma once
// Support for tests over generated acquisitions: log capture and generated data sets
// in temporary directories.

#include "fixture_util.hpp"

#include "vexo/io/ruv2sql/testing/generated_set.hpp"
#include "vexo/testing/log_capture.hpp"

#include <vexo/sqlite/cppsqlite3.hpp>

#include <ruv_synth/ruv_synth.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ruvtest {

// The library's records from DEBUG on, and every other record from WARN on, go
// into the log capture.
inline const bool logsCaptured =
    vexo::testing::captureLoggers({{"", vexo::logging::Level::WARN}, {"vexo.io", vexo::logging::Level::DEBUG}});

using vexo::testing::LogCapture;

using vexo::io::ruv2sql::testing::countOf;
using vexo::io::ruv2sql::testing::GeneratedSet;
using vexo::io::ruv2sql::testing::smallScenario;

inline std::string scalarText(CppSQLite3DB& db, const std::string& sql) {
    auto q = db.execQuery(sql);
    if (q.eof()) return "<no row>";
    if (q.fieldIsNull(0)) return "<NULL>";
    return q.getStringField(0);
}

}  // namespace ruvtest
