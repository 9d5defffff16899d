// The own parameters of "ZarnWorkflow": the keys the program sets, where they go inside the
// workflow, and the child values the 3d mode fixes.
#include "vexo/zarn/zarn3d-workflow/zarn_workflow.hpp"

#include "vexo/nupf/parameters/constraints.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vexo::zarn {

namespace {

using nupf::ParameterSet;

const char* const kCalibration = "Ms.Calibration.MassRecalibration.Calibration.";
const char* const kLockMass = "Ms.Calibration.MassRecalibration.LockMassCalibration.";

boost::any proteomicsOf(boost::any substanceClass) {
    return boost::any(boost::any_cast<std::string>(substanceClass) != "small molecules");
}

boost::any msmsChargeMaxOf(boost::any chargeMax) {
    return boost::any(ZarnWorkflow::msmsChargeMax(boost::any_cast<int>(chargeMax)));
}

void addChemistry(ParameterSet& set) {
    const std::vector<std::string> classes{"peptides", "glycans", "small molecules", "oligonucleotides"};
    set.addParameter("substanceClass",
                     "type of substance expected in sample (peptides, glycans, small molecules, oligonucleotides "
                     "[experimental!])",
                     boost::any(std::string("peptides")), true,
                     std::make_shared<nupf::ValuesConstraint<std::string>>(classes));
    set.mapParameter("substanceClass", "Ms.ClusterDeisotoping.substanceClass");
    set.mapParameter("substanceClass", "MSMSDeisotoping.proteomics", proteomicsOf);
    set.addParameter("chargeMin", "minimum charge", boost::any(1), true);
    set.mapParameter("chargeMin", "Ms.ClusterDeisotoping.chargeMin");
    set.mapParameter("chargeMin", "MSMSDeisotoping.chargeMin");
    set.addParameter("chargeMax", "maximum charge", boost::any(5), true);
    set.mapParameter("chargeMax", "Ms.ClusterDeisotoping.chargeMax");
    set.mapParameter("chargeMax", "MSMSDeisotoping.chargeMax", msmsChargeMaxOf);
}

void addCalibration(ParameterSet& set) {
    const std::string calibration = kCalibration;
    const std::string lockMass = kLockMass;
    set.addParameter("rawMassTolerance", "absolute mz tolerance before calibration", boost::any(0.05), false);
    set.mapParameter("rawMassTolerance", calibration + "rawMassTolerance");
    set.addParameter("rawMassToleranceUnit", "unit for rawMassTolerance (Da or ppm)", boost::any(std::string("Da")),
                     false);
    set.mapParameter("rawMassToleranceUnit", calibration + "rawMassToleranceUnit");
    set.addParameter("referenceMassLists", "reference mass lists that are tried automatically",
                     boost::any(std::vector<std::vector<double>>()), false);
    set.mapParameter("referenceMassLists", calibration + "refMZ");
    set.addParameter("calibrantIntensityThreshold", "intensity threshold for matching calibrant peaks", boost::any(0.0),
                     false);
    set.mapParameter("calibrantIntensityThreshold", calibration + "intensityThreshold");
    set.addParameter("enableLockMass", "set to enable lock mass calibration", boost::any(false), true);
    set.mapParameter("enableLockMass", "Ms.Calibration.MassRecalibration.LockMassSwitch.enable");
    set.addParameter("lockMass", "mz value for lock mass calibration", boost::any(1221.990637), false);
    set.mapParameter("lockMass", lockMass + "mz");
    set.setParameterValueAndHide(lockMass + "minIntensity", boost::any(0));
    set.setParameterValueAndHide(lockMass + "massTolerance", boost::any(0.05));
    set.setParameterValueAndHide(lockMass + "massToleranceUnit", boost::any(std::string("Da")));
}

void addClustering(ParameterSet& set) {
    set.addParameter("massToleranceUnit", "unit for mass tolerance (Da or ppm)", boost::any(std::string("Da")), false);
    set.mapParameter("massToleranceUnit", "Ms.Clustering.mzToleranceUnit");
    set.mapParameter("massToleranceUnit", "Ms.ClusterDeisotoping.massToleranceUnit");
    set.addParameter("massToleranceClustering", "mass tolerance for clustering", boost::any(0.009), false);
    set.mapParameter("massToleranceClustering", "Ms.Clustering.mzTolerance");
    set.addParameter("massToleranceDeisotoping", "mass tolerance for clustering", boost::any(0.007), false);
    set.mapParameter("massToleranceDeisotoping", "Ms.ClusterDeisotoping.massTolerance");
    set.addParameter("minClusterSize", "minimum size of clusters", boost::any(2), false);
    set.mapParameter("minClusterSize", "Ms.Clustering.minClusterSize");
    set.mapParameter("minClusterSize", "Ms.ClusterDeisotoping.minClusterSize");
    set.addParameter("clusteringSplitFactor", "factor between peak and valley for a split", boost::any(1.3), false);
    set.mapParameter("clusteringSplitFactor", "Ms.Clustering.minMaxSplitFactor");
    set.mapParameter("clusteringSplitFactor", "Ms.ClusterDeisotoping.clusteringSplitFactor");
    set.setParameterValueAndHide("Ms.Clustering.maxNumMissingSpectra", boost::any(1));
    set.setParameterValueAndHide("Ms.Clustering.doMzCleanup", boost::any(true));
    set.setParameterValueAndHide("Ms.Clustering.doSplitting", boost::any(false));
}

}  // namespace

void ZarnWorkflow::addOwnParameters(ParameterSet& set) {
    set.addParameter("numberMsmsSpectra", "number of MSMS spectra for progress estimation", boost::any(0), true);
    // The source compares the spectra it finds with the spectra the run is set up for.
    set.mapParameter("numberMsmsSpectra", "MsmsSource.expectedSpectra");
    addChemistry(set);
    addCalibration(set);
    addClustering(set);
    set.propagateOptionalDefaultValues();
}

}  // namespace vexo::zarn
