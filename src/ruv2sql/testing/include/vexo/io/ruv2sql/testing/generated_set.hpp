#pragma once
// Generated older-format acquisitions in scratch directories, for the tests of the
// cache generator and of the readers built on it (target ruv2sql-testing).
//
//   auto scenario = vexo::io::ruv2sql::testing::smallScenario();
//   scenario.msmsTopN = 0;
//   const vexo::io::ruv2sql::testing::GeneratedSet set(scenario);   // set.dir is ".../x.d"
//   Ruv2Sql reader(set.dir, {}, {});
//   EXPECT_TRUE(boost::filesystem::exists(set.cache()));

#include "vexo/testing/scratch_directory.hpp"

#include <ruv_synth/ruv_synth.hpp>

#include <boost/filesystem.hpp>

#include <filesystem>
#include <string>

namespace vexo::io::ruv2sql::testing {

/// A generated data set "x.d" in its own scratch directory "ruv-test-…", removed
/// with it.
struct GeneratedSet {
    vexo::testing::ScratchDirectory tmp{"ruv-test"};
    boost::filesystem::path dir;
    ruvsynth::Manifest manifest;

    explicit GeneratedSet(const ruvsynth::Scenario& scenario) : dir(tmp / "x.d") {
        boost::filesystem::create_directories(dir);
        manifest = ruvsynth::generate(scenario, std::filesystem::path(dir.string()));
    }
    /// Where the cache generator puts the SQLite cache.
    boost::filesystem::path cache() const { return dir / "analysis.sqlite"; }
};

/// Twelve MS1 spectra, three drawn compounds, two MS/MS spectra after each MS1.
inline ruvsynth::Scenario smallScenario() {
    ruvsynth::Scenario s;
    s.ms1Spectra = 12;
    s.drawnCompounds = 3;
    s.msmsTopN = 2;
    return s;
}

/// How often `what` occurs in `text`.
inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace vexo::io::ruv2sql::testing
