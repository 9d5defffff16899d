#pragma once
// Small generated acquisitions for the top-level tests: ion-mobility sets (with or without DORIX
// MS/MS) and older-format sets (with or without MS/MS), each in a scratch directory of its own.

#include "ruv_synth/ruv_synth.hpp"
#include "timsgen/generator.hpp"

#include "vexo/nupf/parameters/parameterset.hpp"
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
    o.compounds = 20;
    o.minutes = 0.5;
    o.numScans = 100;
    o.noisePerScan = 0.0;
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

/// Gives every required key that has no value its default, as the command line sets every key.
inline void setRequiredDefaults(vexo::nupf::ParameterSet& set, const vexo::nupf::ParameterSet& level,
                                const std::string& prefix = "") {
    for (const auto& [name, parameter] : level.parameters()) {
        if (parameter.isRequired() && !parameter.isSet() && !parameter.getValue().empty()) {
            set.setParameterValue(prefix + name, parameter.getValue());
        }
    }
    for (const auto& [name, child] : level.childSets()) setRequiredDefaults(set, *child, prefix + name + ".");
}

/// The keys the command line always sets for the ion-mobility feature finder, as a small
/// noise-free set needs them.
inline void ionMobilitySettings(vexo::nupf::ParameterSet& set) {
    setRequiredDefaults(set, vexo::nupf::ParameterSet(set));
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.chargeMax", 4);
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", false);
    set.setParameterValue("MerleWorkflow.Ms.ReadTimsData.enableDenoising", false);
}

/// The keys the command line always sets for the LC-MS feature finder.
inline void lcmsSettings(vexo::nupf::ParameterSet& set) {
    setRequiredDefaults(set, vexo::nupf::ParameterSet(set));
    set.setParameterValue("ZarnWorkflow.substanceClass", std::string("peptides"));
    set.setParameterValue("ZarnWorkflow.chargeMin", 1);
    set.setParameterValue("ZarnWorkflow.chargeMax", 3);
}

}  // namespace vexo::zarn::testing
