// The own parameters of "ZarnWorkflow": the keys the program sets, where they go inside the
// workflow, and the child values the 3d mode fixes.
#include "vexo/zarn/zarn3d-workflow/zarn_workflow.hpp"

#include "vexo/nupf/calibration-workflows/recalibration_keys.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/forwarding.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vexo::zarn {

namespace {

using nupf::ForwardedParameter;

boost::any proteomicsOf(boost::any substanceClass) {
    return boost::any(boost::any_cast<std::string>(substanceClass) != "small molecules");
}

boost::any msmsChargeMaxOf(boost::any chargeMax) {
    return boost::any(ZarnWorkflow::msmsChargeMax(boost::any_cast<int>(chargeMax)));
}

/// The MS/MS count, the substance class and the charges, for the MS and the MS/MS de-isotoping.
std::vector<ForwardedParameter> chemistryKeys() {
    const auto classes = std::make_shared<nupf::ValuesConstraint<std::string>>(
        std::vector<std::string>{"peptides", "glycans", "small molecules", "oligonucleotides"});
    return {
        // The source compares the spectra it finds with the spectra the run is set up for.
        {"numberMsmsSpectra",
         "number of MSMS spectra for progress estimation",
         boost::any(0),
         {"MsmsSource.expectedSpectra"},
         true},
        {"substanceClass",
         "type of substance expected in sample (peptides, glycans, small molecules, oligonucleotides "
         "[experimental!])",
         boost::any(std::string("peptides")),
         {"Ms.ClusterDeisotoping.substanceClass", {"MSMSDeisotoping.proteomics", proteomicsOf}},
         true,
         classes},
        {"chargeMin",
         "minimum charge",
         boost::any(1),
         {"Ms.ClusterDeisotoping.chargeMin", "MSMSDeisotoping.chargeMin"},
         true},
        // The workflow's default is 5 while the de-isotoping and MS/MS keys it feeds default to 3: a
        // run of the workflow tries charges up to 5, a node used by itself up to 3.
        {"chargeMax",
         "maximum charge",
         boost::any(5),
         {"Ms.ClusterDeisotoping.chargeMax", {"MSMSDeisotoping.chargeMax", msmsChargeMaxOf}},
         true},
    };
}

/// The tolerances and sizes of clustering and de-isotoping.
std::vector<ForwardedParameter> clusteringKeys() {
    return {
        {"massToleranceUnit",
         "unit for mass tolerance (Da or ppm)",
         boost::any(std::string("Da")),
         {"Ms.Clustering.mzToleranceUnit", "Ms.ClusterDeisotoping.massToleranceUnit"}},
        {"massToleranceClustering", "mass tolerance for clustering", boost::any(0.009), {"Ms.Clustering.mzTolerance"}},
        {"massToleranceDeisotoping",
         "mass tolerance for clustering",
         boost::any(0.007),
         {"Ms.ClusterDeisotoping.massTolerance"}},
        {"minClusterSize",
         "minimum size of clusters",
         boost::any(2),
         {"Ms.Clustering.minClusterSize", "Ms.ClusterDeisotoping.minClusterSize"}},
        {"clusteringSplitFactor",
         "factor between peak and valley for a split",
         boost::any(1.3),
         {"Ms.Clustering.minMaxSplitFactor", "Ms.ClusterDeisotoping.clusteringSplitFactor"}},
    };
}

}  // namespace

void ZarnWorkflow::addOwnParameters(nupf::ParameterSet& set) {
    nupf::declareAndForward(set, chemistryKeys());
    // No calibrant reader in the LC-MS graph.
    nupf::declareAndForward(set, nupf_calibration::recalibrationKeys(
                                     {.lockMass = 1221.990637, .lockMassSwitchRequired = true, .calibrants = ""}));
    nupf_calibration::fixLockMassSettings(set);
    nupf::declareAndForward(set, clusteringKeys());
    set.setParameterValueAndHide("Ms.Clustering.maxNumMissingSpectra", boost::any(1));
    set.setParameterValueAndHide("Ms.Clustering.doMzCleanup", boost::any(true));
    set.setParameterValueAndHide("Ms.Clustering.doSplitting", boost::any(false));
    set.propagateOptionalDefaultValues();
}

}  // namespace vexo::zarn
