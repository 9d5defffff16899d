#pragma once
// Support for tests over generated acquisitions: log capture and generated data sets
// in temporary directories.

#include "fixture_util.hpp"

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

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

/// A generated data set x.d in its own temporary directory.
struct GeneratedSet {
    TempDir tmp;
    fs::path dir;
    ruvsynth::Manifest manifest;
    explicit GeneratedSet(const ruvsynth::Scenario& s) : dir(tmp.path() / "x.d") {
        fs::create_directories(dir);
        manifest = ruvsynth::generate(s, std::filesystem::path(dir.string()));
    }
    fs::path cache() const { return dir / "analysis.sqlite"; }
};

inline ruvsynth::Scenario smallScenario() {
    ruvsynth::Scenario s;
    s.ms1Spectra = 12;
    s.drawnCompounds = 3;
    s.msmsTopN = 2;
    return s;
}

inline std::string scalarText(CppSQLite3DB& db, const std::string& sql) {
    auto q = db.execQuery(sql);
    if (q.eof()) return "<no row>";
    if (q.fieldIsNull(0)) return "<NULL>";
    return q.getStringField(0);
}

}  // namespace ruvtest
