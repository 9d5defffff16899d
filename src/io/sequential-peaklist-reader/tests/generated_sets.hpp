#pragma once
// Generated older-format acquisitions in scratch directories, and the log capture
// of the reader tests.

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <vexo/sqlite/cppsqlite3.hpp>

#include <ruv_synth/ruv_synth.hpp>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace peaklist_test {

namespace fs = boost::filesystem;

// The reading libraries' records from DEBUG on, and every other record from WARN
// on, go into the log capture.
inline const bool logsCaptured =
    vexo::testing::captureLoggers({{"", vexo::logging::Level::WARN}, {"vexo.io", vexo::logging::Level::DEBUG}});

using vexo::testing::LogCapture;
using vexo::testing::messageOf;

/// How often `what` occurs in `text`.
inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

/// A generated data set x.d in its own scratch directory.
struct GeneratedSet {
    vexo::testing::ScratchDirectory scratch{"peaklist-test"};
    fs::path dir;
    ruvsynth::Manifest manifest;
    explicit GeneratedSet(const ruvsynth::Scenario& s) : dir(scratch / "x.d") {
        fs::create_directories(dir);
        manifest = ruvsynth::generate(s, std::filesystem::path(dir.string()));
    }
    fs::path cache() const { return dir / "analysis.sqlite"; }
};

/// A few MS1 spectra with three compounds and two MS/MS spectra after each.
inline ruvsynth::Scenario smallScenario() {
    ruvsynth::Scenario s;
    s.ms1Spectra = 12;
    s.drawnCompounds = 3;
    s.msmsTopN = 2;
    return s;
}

}  // namespace peaklist_test
