#pragma once
// Small generated acquisitions for the top-level tests: ion-mobility sets (with or without DORIX
// MS/MS) and older-format sets (with or without MS/MS), each in a scratch directory of its own.

#include "ruv_synth/ruv_synth.hpp"
#include "timsgen/generator.hpp"

#include "vexo/testing/scratch_directory.hpp"

#include <memory>
#include <string>

namespace vexo::zarn::testing {

struct GeneratedAcquisition {
    std::unique_ptr<vexo::testing::ScratchDirectory> root =
        std::make_unique<vexo::testing::ScratchDirectory>("toplevel");
    std::string directory;  ///< "<root>/Sample_A.d"
    timsgen::Dataset tims;
};

inline GeneratedAcquisition timsAcquisition(bool dorix) {
    GeneratedAcquisition a;
    timsgen::Options o;
    o.outBase = (a.root->path() / "Sample_A").string();
    o.compounds = 6;
    o.minutes = 0.2;
    o.numScans = 40;
    o.msms = dorix ? timsgen::MsMsKind::Dorix : timsgen::MsMsKind::None;
    a.tims = timsgen::generate(o);
    a.directory = a.tims.directory;
    return a;
}

inline GeneratedAcquisition ruvAcquisition(int msmsTopN) {
    GeneratedAcquisition a;
    ruvsynth::Scenario s;
    s.ms1Spectra = 12;
    s.drawnCompounds = 3;
    s.msmsTopN = msmsTopN;
    a.directory = (a.root->path() / "Sample_A.d").string();
    ruvsynth::generate(s, a.directory);
    return a;
}

}  // namespace vexo::zarn::testing
