// Option values into the parameters of the top-level workflow: which option feeds which
// dotted key, negated switches, fixed and derived values.

#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace vexo::zarn {
namespace {

enum class Conversion {
    Copy,
    Negate,             // the option says the opposite of the parameter
    StoreMonoisotopic,  // feature output needs the monoisotopic peaks stored
    CalibrationModels,  // the fixed list of mass-calibration models
    One,                // the fixed minimum charge 1
    True,               // fixed true
    EnableDenoising,    // denoising on unless the mode is "off"
    DenoisingMode,      // the mode text, set only when it is not "off"
    AtLeastOne,         // a maximum charge of at least 1
    RecalibParameter,   // the option's placeholder "n/a" stands for no parameter
};

struct Row {
    std::string_view key;  // a suffix (".Ms....") after the feature finder's prefix, or complete
    std::string_view option;
    Conversion conversion;
};

// Top-level and sink parameters, both feature finders.
const Row kTopLevelRows[] = {
    {"analysisDirectory", "input", Conversion::Copy},                                             // 1 string
    {"MGFOutput.enable", "MgfOutput.enable", Conversion::Copy},                                   // 2 bool
    {"MGFOutput.mgfMode", "Mgf.mgfMode", Conversion::Copy},                                       // 3 string
    {"MGFOutput.enableMultiPeptideEntries", "Mgf.enableMultiPeptideEntries", Conversion::Copy},   // 4 bool
    {"MGFOutput.cutTooHighMasses", "Mgf.cutTooHighMasses", Conversion::Copy},                     // 5 bool
    {"MGFOutput.convertToSingleCharge", "Mgf.doNotConvertSingleCharges", Conversion::Negate},     // 6 bool
    {"MGFOutput.deisotopedPeaklist", "Mgf.useOriginalMsmsPeaklist", Conversion::Negate},          // 7 bool
    {"MsmsSqliteOutput.enable", "FeatureWriter.enableMsms", Conversion::Copy},                    // 8 bool
    {"MsmsSqliteOutput.writeAllRawPeaks", "FeatureWriter.writeAllMsmsPeaks", Conversion::Copy},   // 9 bool
    {"fillNonDeconvolutedValue", "Mgf.fillNonDeconvolutedValue", Conversion::Copy},               // 10 double
    {"fillStrategy", "Mgf.fillStrategy", Conversion::Copy},                                       // 11 string
    {"recalibMode", "Workflow.calibrationMode", Conversion::Copy},                                // 12 string
    {"recalibModeParameter", "Workflow.calibrationModeParameter", Conversion::RecalibParameter},  // 13 string
};

// The LC-MS feature finder's own charge range and substance class, which its MS/MS
// de-isotoping and its de-isotoping of clusters follow.
const Row kLcmsLeadRows[] = {
    {".substanceClass", "Workflow.substanceClass", Conversion::Copy},
    {".chargeMin", "", Conversion::One},
    {".chargeMax", "MsDeisotoping.upperCharge", Conversion::Copy},
};

// The feature-finder sub-workflow, both feature finders (key = prefix + suffix).
const Row kFeatureFinderRows[] = {
    {".Ms.IsotopeClustersOutput.enable", "FeatureWriter.enable", Conversion::Copy},       // 14 bool
    {".Ms.featureWriterWriteRawPeaks", "FeatureWriter.writeRawPeaks", Conversion::Copy},  // 15 bool
    {".Ms.ClusterDeisotoping.storeMonoisotopicPeaks", "FeatureWriter.enable",
     Conversion::StoreMonoisotopic},                                               // 16 bool
    {".referenceMassLists", "Workflow.referenceMassLists", Conversion::Copy},      // 17 list of list of double
    {".rawMassTolerance", "Workflow.rawMassTolerance", Conversion::Copy},          // 18 double
    {".rawMassToleranceUnit", "Workflow.rawMassToleranceUnit", Conversion::Copy},  // 19 string
    {".calibrantIntensityThreshold", "Workflow.calibrantIntensityThreshold", Conversion::Copy},  // 20 double
    {".Ms.Calibration.MassRecalibration.Calibration.calibrationModels", "",
     Conversion::CalibrationModels},  // 21 list of string
    {".Ms.Calibration.MassRecalibration.Calibration.retentionTimeInSecondsStart",
     "Workflow.calibrantRegionLowerInSeconds", Conversion::Copy},  // 22 double
    {".Ms.Calibration.MassRecalibration.Calibration.retentionTimeInSecondsEnd",
     "Workflow.calibrantRegionUpperInSeconds", Conversion::Copy},                                       // 23 double
    {".enableLockMass", "Workflow.enableLockMass", Conversion::Copy},                                   // 24 bool
    {".lockMass", "Workflow.lockMass", Conversion::Copy},                                               // 25 double
    {".massToleranceUnit", "Workflow.massToleranceUnit", Conversion::Copy},                             // 26 string
    {".Ms.ClusterDeisotoping.substanceClass", "Workflow.substanceClass", Conversion::Copy},             // 27 string
    {".Ms.ClusterDeisotoping.elementsLower", "MsDeisotoping.elementsLower", Conversion::Copy},          // 28 string
    {".Ms.ClusterDeisotoping.elementsUpper", "MsDeisotoping.elementsUpper", Conversion::Copy},          // 29 string
    {".Ms.ClusterDeisotoping.chargeMin", "", Conversion::One},                                          // 30 int
    {".Ms.ClusterDeisotoping.chargeMax", "MsDeisotoping.upperCharge", Conversion::Copy},                // 31 int
    {".Ms.ClusterDeisotoping.massTolerance", "MsDeisotoping.massTolerance", Conversion::Copy},          // 32 double
    {".Ms.ClusterDeisotoping.minCorrelation", "MsDeisotoping.minCorrelation", Conversion::Copy},        // 33 double
    {".Ms.ClusterDeisotoping.minPointsInCommon", "MsDeisotoping.minPointsInCommon", Conversion::Copy},  // 34 int
    {".Ms.ClusterDeisotoping.minNumClusters", "MsDeisotoping.minNumClusters", Conversion::Copy},        // 35 int
    {".Ms.ClusterDeisotoping.absoluteAbundanceThreshold", "MsDeisotoping.absoluteAbundanceThreshold",
     Conversion::Copy},  // 36 double
    {".Ms.ClusterDeisotoping.maxIsotopePatternError", "MsDeisotoping.maxIsotopePatternError",
     Conversion::Copy},  // 37 double
    {".Ms.ClusterDeisotoping.minCorrelatedFraction", "MsDeisotoping.minCorrelatedFraction",
     Conversion::Copy},                                                                               // 38 double
    {".Ms.ClusterDeisotoping.minExistFraction", "MsDeisotoping.minExistFraction", Conversion::Copy},  // 39 double
    {".Ms.ClusterDeisotoping.useIsotopePatternCoverage", "MsDeisotoping.dontUseIsotopePatternCoverage",
     Conversion::Negate},                                                                                   // 40 bool
    {".Ms.ClusterDeisotoping.scaleToDetectThresh", "MsDeisotoping.scaleToDetectThresh", Conversion::Copy},  // 41 double
    {".Ms.ClusterDeisotoping.splitDeltaFactor", "MsDeisotoping.splitDeltaFactor", Conversion::Copy},        // 42 double
    {".Ms.ClusterDeisotoping.multiAssignment", "MsDeisotoping.noMultiAssignment", Conversion::Negate},      // 43 bool
    {".Ms.ClusterDeisotoping.precursorAssignmentThreshold", "MsDeisotoping.precursorAssignmentThreshold",
     Conversion::Copy},  // 44 double
    {".Ms.ClusterDeisotoping.assignment_minFraction", "MsDeisotoping.assignment_minFraction",
     Conversion::Copy},                                                                                   // 45 double
    {".Ms.ClusterDeisotoping.enforcePrecursor", "MsDeisotoping.noEnforcePrecursor", Conversion::Negate},  // 46 bool
    {".Ms.ClusterDeisotoping.minNumClusters_enforce", "MsDeisotoping.minNumClusters_enforce",
     Conversion::Copy},  // 47 int
    {".Ms.ClusterDeisotoping.assignConflicting", "MsDeisotoping.doNotAssignConflicting",
     Conversion::Negate},                                                                                 // 48 bool
    {".Ms.ClusterDeisotoping.maxClusterOverlap", "MsDeisotoping.maxClusterOverlap", Conversion::Copy},    // 49 double
    {".Ms.ClusterDeisotoping.smoothTraceSigma", "MsDeisotoping.smoothTraceSigma", Conversion::Copy},      // 50 double
    {".Ms.ClusterDeisotoping.smoothTraceSigmaMz", "MsDeisotoping.smoothTraceSigmaMz", Conversion::Copy},  // 51 double
    {".Ms.ClusterDeisotoping.areaIntensity", "MsDeisotoping.areaIntensity", Conversion::Copy},            // 52 bool
    {".Ms.ClusterDeisotoping.featureIntervalMethod", "MsDeisotoping.featureIntervalMethod",
     Conversion::Copy},  // 53 string
    {".Ms.ClusterDeisotoping.featureIntervalFwhmScale", "MsDeisotoping.featureIntervalFwhmScale",
     Conversion::Copy},  // 54 double
    {".Ms.ClusterDeisotoping.areaCalculationIntervalFactor", "MsDeisotoping.areaCalculationIntervalFactor",
     Conversion::Copy},  // 55 double
    {".Ms.ClusterDeisotoping.areaCalculationScale", "MsDeisotoping.areaCalculationScale",
     Conversion::Copy},  // 56 double
    {".Ms.ClusterDeisotoping.areaCalculationNormalization", "MsDeisotoping.areaCalculationNormalization",
     Conversion::Copy},                                                                                     // 57 bool
    {".Ms.ClusterDeisotoping.debugTraceRequested", "MsDeisotoping.debugTraceRequested", Conversion::Copy},  // 58 bool
    {".Ms.ClusterDeisotoping.debugTraceCharge", "MsDeisotoping.debugTraceCharge", Conversion::Copy},        // 59 int
    {".Ms.ClusterDeisotoping.debugTraceMz", "MsDeisotoping.debugTraceMz", Conversion::Copy},                // 60 double
    {".Ms.ClusterDeisotoping.debugTraceRt", "MsDeisotoping.debugTraceRt", Conversion::Copy},                // 61 double
    {".Ms.ClusterDeisotoping.debugTraceMzTol", "MsDeisotoping.debugTraceMzTol", Conversion::Copy},          // 62 double
};

// The LC-MS (3d) feature finder only.
const Row kLcmsRows[] = {
    {"ZarnWorkflow.Ms.MakeSubsetRanges.rtLower", "Workflow.clusterAreaRtMin", Conversion::Copy},  // 63 double
    {"ZarnWorkflow.Ms.MakeSubsetRanges.rtUpper", "Workflow.clusterAreaRtMax", Conversion::Copy},  // 64 double
    {"ZarnWorkflow.Ms.MakeSubsetRanges.mzLower", "Workflow.clusterAreaMzMin", Conversion::Copy},  // 65 double
    {"ZarnWorkflow.Ms.MakeSubsetRanges.mzUpper", "Workflow.clusterAreaMzMax", Conversion::Copy},  // 66 double
    {"ZarnWorkflow.minClusterSize", "Clustering.minClusterLength", Conversion::Copy},             // 67 int
    {"ZarnWorkflow.clusteringSplitFactor", "Clustering.splitFactor", Conversion::Copy},           // 68 double
    {"ZarnWorkflow.massToleranceClustering", "LcmsClustering.massTolerance", Conversion::Copy},   // 69 double
    {"ZarnWorkflow.massToleranceDeisotoping", "MsDeisotoping.massTolerance", Conversion::Copy},   // 70 double
    {"ZarnWorkflow.MSMSDeisotoping.chargeMin", "", Conversion::One},                              // 71 int
    {"ZarnWorkflow.MSMSDeisotoping.chargeMax", "MsmsDeisotoping.upperCharge", Conversion::Copy},  // 72 int
    {"ZarnWorkflow.MSMSDeisotoping.relativeAbundanceThreshold", "MsmsDeisotoping.relativeAbundanceThreshold",
     Conversion::Copy},  // 73 double
    {"ZarnWorkflow.MSMSDeisotoping.absoluteIntensityFilter", "MsmsDeisotoping.absAbundanceThreshold",
     Conversion::Copy},                                                                                     // 74 double
    {"ZarnWorkflow.MSMSDeisotoping.reporterIons", "MsmsDeisotoping.reporterIons", Conversion::Copy},        // 75 string
    {"ZarnWorkflow.Ms.ClusterDeisotoping.plotClusters", "MsDeisotoping.plotClusters", Conversion::Copy},    // 76 bool
    {"ZarnWorkflow.Ms.ClusterDeisotoping.deltaPlotting", "MsDeisotoping.deltaPlotting", Conversion::Copy},  // 77 bool
    {"ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionRtLower", "MsDeisotoping.plotRegionRtLower",
     Conversion::Copy},  // 78 double
    {"ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionRtUpper", "MsDeisotoping.plotRegionRtUpper",
     Conversion::Copy},  // 79 double
    {"ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionMzLower", "MsDeisotoping.plotRegionMzLower",
     Conversion::Copy},  // 80 double
    {"ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionMzUpper", "MsDeisotoping.plotRegionMzUpper",
     Conversion::Copy},  // 81 double
};

// The ion-mobility (4d) feature finder only.
const Row kTimsRows[] = {
    {"MerleWorkflow.Ms.ReadTimsData.enableDenoising", "timsDenoisingMode", Conversion::EnableDenoising},    // 82 bool
    {"MerleWorkflow.Ms.ReadTimsData.denoisingMode", "timsDenoisingMode", Conversion::DenoisingMode},        // 83 string
    {"MerleWorkflow.enableMobilityCalibration", "Workflow.enableMobilityRecalibration", Conversion::Copy},  // 84 bool
    {"MerleWorkflow.referenceMobilityMassList", "Workflow.mobilityReferenceMassList",
     Conversion::Copy},  // 85 list of double
    {"MerleWorkflow.referenceMobilityCCSList", "Workflow.mobilityReferenceCCSList",
     Conversion::Copy},  // 86 list of double
    {"MerleWorkflow.referenceMobilityChargeList", "Workflow.mobilityReferenceChargeList",
     Conversion::Copy},                                                                        // 87 list of int
    {"MerleWorkflow.rtMinInSeconds", "Workflow.clusterAreaRtMin", Conversion::Copy},           // 88 double
    {"MerleWorkflow.rtMaxInSeconds", "Workflow.clusterAreaRtMax", Conversion::Copy},           // 89 double
    {"MerleWorkflow.Ms.ReadTimsData.mzLower", "Workflow.clusterAreaMzMin", Conversion::Copy},  // 90 double
    {"MerleWorkflow.Ms.ReadTimsData.mzUpper", "Workflow.clusterAreaMzMax", Conversion::Copy},  // 91 double
    {"noFeatureFinding", "noFeatureFinding", Conversion::Copy},                                // 92 bool
    {"MerleWorkflow.Ms.Clustering.mobilityDistance", "TimsClustering.mobilityDistance", Conversion::Copy},  // 93 double
    {"MerleWorkflow.Ms.Clustering.mzDistance", "TimsClustering.mzDistance", Conversion::Copy},              // 94 double
    {"MerleWorkflow.Ms.Clustering.minClusterSize", "TimsClustering.minClusterSize", Conversion::Copy},      // 95 int
    {"MerleWorkflow.Ms.Clustering.mzTolerance", "TimsClustering.mzTolerance", Conversion::Copy},            // 96 double
    {"MerleWorkflow.Ms.Clustering.mzToleranceUnit", "Workflow.massToleranceUnit", Conversion::Copy},        // 97 string
    {"MerleWorkflow.Ms.Clustering.rtDistanceInFrames", "TimsClustering.rtDistanceInFrames",
     Conversion::Copy},                                                                                 // 98 double
    {"MerleWorkflow.Ms.Clustering.minClusterLength", "Clustering.minClusterLength", Conversion::Copy},  // 99 int
    {"MerleWorkflow.Ms.Clustering.clusteringHeuristic", "TimsClustering.clusteringHeuristic",
     Conversion::Copy},                                                                               // 100 int
    {"MerleWorkflow.Ms.Clustering.clustering3d", "TimsClustering.clustering3d", Conversion::Copy},    // 101 bool
    {"MerleWorkflow.Ms.Clustering.writeClusters", "TimsClustering.writeClusters", Conversion::Copy},  // 102 bool
    {"MerleWorkflow.Ms.Clustering.doSplitting", "TimsClustering.doSplitting", Conversion::Copy},      // 103 bool
    {"MerleWorkflow.Ms.Clustering.calculateSplitDelta", "TimsClustering.calculateSplitDelta",
     Conversion::Copy},  // 104 bool
    {"MerleWorkflow.Ms.Clustering.minMaxSplitDeltaFactor", "TimsClustering.minMaxSplitDeltaFactor",
     Conversion::Copy},  // 105 double
    {"MerleWorkflow.Ms.Clustering.minMaxSplitDelta", "TimsClustering.minMaxSplitDelta",
     Conversion::Copy},                                                                             // 106 double
    {"MerleWorkflow.Ms.Clustering.minMaxSplitFactor", "Clustering.splitFactor", Conversion::Copy},  // 107 double
    {"MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", "MsDeisotoping.mobilityTolerance_",
     Conversion::Copy},  // 108 double
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsSplitDeltaFactor", "MsDeisotoping.timsSplitDeltaFactor",
     Conversion::Copy},  // 109 double
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", "MsDeisotoping.timsRasterClusters",
     Conversion::Copy},  // 110 bool
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsSplittingEnabled", "MsDeisotoping.timsSplittingDisabled",
     Conversion::Negate},  // 111 bool
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsStringCentroid", "MsDeisotoping.timsStringNoCentroid",
     Conversion::Negate},  // 112 bool
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzRt", "MsDeisotoping.timsFilterSzRt",
     Conversion::Copy},  // 113 int
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzMob", "MsDeisotoping.timsFilterSzMob",
     Conversion::Copy},  // 114 int
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzMz", "MsDeisotoping.timsFilterSzMz",
     Conversion::Copy},  // 115 int
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsCutoffFraction", "MsDeisotoping.timsCutoffFraction",
     Conversion::Copy},  // 116 double
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsSplitFactor", "MsDeisotoping.timsSplitFactor",
     Conversion::Copy},  // 117 double
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsSplitSigmaMob_", "MsDeisotoping.timsSplitSigmaMob_",
     Conversion::Copy},  // 118 double
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsSplitSigmaRt_", "MsDeisotoping.timsSplitSigmaRt_",
     Conversion::Copy},  // 119 double
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsMinClusterSizeRt", "MsDeisotoping.timsMinClusterSizeRt",
     Conversion::Copy},  // 120 int
    {"MerleWorkflow.Ms.ClusterDeisotoping.timsMinClusterSizeMob", "MsDeisotoping.timsMinClusterSizeMob",
     Conversion::Copy},  // 121 int
    {"MerleWorkflow.Ms.ClusterDeisotoping.minNumRawPeaks", "MsDeisotoping.minNumRawPeaks",
     Conversion::Copy},  // 122 int
    {"MerleWorkflow.Msms.MsmsSource.sumPeakFinderResolution", "Dorix.sumPeakFinderResolution",
     Conversion::Copy},  // 123 double
    {"MerleWorkflow.Msms.MSMSDeisotoping.chargeMax", "MsmsDeisotoping.upperCharge", Conversion::AtLeastOne},  // 124 int
    {"MerleWorkflow.Msms.MSMSDeisotoping.relativeAbundanceThreshold", "MsmsDeisotoping.relativeAbundanceThreshold",
     Conversion::Copy},                                                       // 125 double
    {"MerleWorkflow.Msms.MSMSDeisotoping.proteomics", "", Conversion::True},  // 126 bool
    {"MerleWorkflow.Msms.MSMSDeisotoping.absoluteIntensityFilter", "MsmsDeisotoping.absAbundanceThreshold",
     Conversion::Copy},  // 127 double
    {"MerleWorkflow.Msms.MSMSDeisotoping.reporterIons", "MsmsDeisotoping.reporterIons",
     Conversion::Copy},  // 128 string
};

constexpr std::string_view kNoParameterText = "n/a";

std::vector<std::string> calibrationModelNames() {
    std::vector<std::string> names;
    for (auto model : {algorithm::CalibrationModel::EnhancedQuadratic, algorithm::CalibrationModel::Quadratic,
                       algorithm::CalibrationModel::Linear, algorithm::CalibrationModel::LinearMinimalPeaks}) {
        names.push_back(algorithm::CalibrationModel::toString(model));
    }
    return names;
}

/// The value of one row; empty when the row sets nothing.
boost::any rowValue(const ZarnCmdLine& cmdLine, const Row& row, const std::vector<std::string>& models) {
    const std::string option(row.option);
    switch (row.conversion) {
        case Conversion::Copy: {
            // A switch has no value object of its own.
            const auto arg = cmdLine.option(option);
            return std::dynamic_pointer_cast<TCLAPS::SwitchArg>(arg) ? boost::any(cmdLine.isOn(option))
                                                                     : arg->getValueAsAny();
        }
        case Conversion::Negate: return !cmdLine.isOn(option);
        case Conversion::StoreMonoisotopic:
            return cmdLine.isOn("FeatureWriter.enable") || cmdLine.isOn("MsDeisotoping.storeMonoisotopicPeaks");
        case Conversion::CalibrationModels: return models;
        case Conversion::One: return 1;
        case Conversion::True: return true;
        case Conversion::EnableDenoising: return cmdLine.value<std::string>(option) != "off";
        case Conversion::DenoisingMode: {
            const std::string& mode = cmdLine.value<std::string>(option);
            return mode == "off" ? boost::any() : boost::any(mode);
        }
        case Conversion::AtLeastOne: return std::max(cmdLine.value<int>(option), 1);
        case Conversion::RecalibParameter: {
            const std::string& text = cmdLine.value<std::string>(option);
            return text == kNoParameterText ? std::string() : text;
        }
    }
    throw std::logic_error("unknown conversion");
}

template <std::size_t N>
void setRows(const ZarnCmdLine& cmdLine, nupf::ParameterSet& parameters, const std::string& prefix,
             const Row (&rows)[N], const std::vector<std::string>& models) {
    for (const Row& row : rows) {
        if (!row.option.empty() && !cmdLine.option(std::string(row.option))) {
            throw std::logic_error("no option '" + std::string(row.option) + "'");
        }
        const boost::any value = rowValue(cmdLine, row, models);
        if (value.empty()) continue;
        const std::string key = row.key.front() == '.' ? prefix + std::string(row.key) : std::string(row.key);
        try {
            parameters.setParameterValue(key, value);
        } catch (const nupf::ParameterException& e) {
            // The parameter's own text is a dump of its internals: name the option instead.
            if (row.option.empty()) throw;
            VEXO_THROW(std::runtime_error(cmdLine.option(std::string(row.option))->toString() + ": " + e.message()));
        }
    }
}

}  // namespace

void ZarnCmdLine::fillParameterSet(nupf::ParameterSet& parameters) const {
    const bool lcms = getFeatureFinderType() == "3d";
    const std::string prefix = lcms ? "ZarnWorkflow" : "MerleWorkflow";

    setRows(*this, parameters, prefix, kTopLevelRows, {});
    const std::vector<std::string> models = calibrationModelNames();
    if (lcms) setRows(*this, parameters, prefix, kLcmsLeadRows, models);
    setRows(*this, parameters, prefix, kFeatureFinderRows, models);
    if (lcms) {
        setRows(*this, parameters, prefix, kLcmsRows, models);
    } else {
        setRows(*this, parameters, prefix, kTimsRows, models);
    }
}

}  // namespace vexo::zarn
