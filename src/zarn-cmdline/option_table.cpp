#include "option_table.hpp"

#include <limits>

namespace vexo::zarn {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
using Kind = OptionKind;
using Limit = OptionLimit;

}  // namespace

// No commas: the usage text may break a line before one, which would then open the next line.
const char* const kWelcomeMessage =
    "zarn finds the molecular features of one acquisition: monoisotopic mass and charge with retention time and "
    "intensity (and mobility with '--ff 4d' on ion-mobility data; '--ff 3d' reads LC-MS data). -f writes them into "
    "a .features file and -o the MS/MS spectra into an MGF file. '--write' stores every option in 'zarn.config' and "
    "'--readconfig FILE' reads them back; options on the command line win.";

const std::vector<OptionRow>& optionTable() {
    // clang-format off
    static const std::vector<OptionRow> table{
    {1, "write", "", Kind::Switch, 0, "", false, Limit::None, "", "if this is set, exe writes parameters to config file 'zarn.config'.", true},
    {2, "readconfig", "", Kind::String, 0, "zarn.config", false, Limit::None, "string", "read parameters from config file given by this parameter", true},
    {3, "ff", "", Kind::String, 0, "4d", true, Limit::C3, "", "Which feature finder? 3d or 4d", true},
    {4, "input", "i", Kind::String, 0, "", true, Limit::None, "string", "location for the input (ruv / wmx) file", true},
    {5, "noFeatureFinding", "", Kind::Switch, 0, "", false, Limit::None, "", "if this is set, do not read/process any MS1 data", true},
    {6, "MgfOutput.enable", "o", Kind::Switch, 0, "", false, Limit::None, "", "enable writing of mgf file", true},
    {7, "FeatureWriter.enable", "f", Kind::Switch, 0, "", false, Limit::None, "", "switch to enable output of features (without msms assignments)", true},
    {8, "FeatureWriter.writeRawPeaks", "", Kind::Switch, 0, "", false, Limit::None, "", "switch to enable output of raw peaks into features file", true},
    {9, "FeatureWriter.enableMsms", "", Kind::Switch, 0, "", false, Limit::None, "", "enable writing of msms charge states/peaks to .features file. Will enable writing of features as well, overriding FeatureWriter.enable if necessary.", true},
    {10, "FeatureWriter.writeAllMsmsPeaks", "", Kind::Switch, 0, "", false, Limit::None, "", "If enableMsms is true, controls which raw msms peaks are written. true: write ALL msms peaks (may be huge...), false: write only msms peaks that belong to deisotoped charge states, and additional single peaks controlled by fillStrategy and nonDeconvolutedArg.", true},
    {11, "timsDenoisingMode", "", Kind::String, 0, "original", false, Limit::None, "string", "tims denoising mode [off, original, external, niceClustering, sensitive]", true},
    {12, "Mgf.mgfMode", "", Kind::String, 0, "kestrel", false, Limit::None, "string", "how to write the mgf [pelorin, tolvane, kestrel]", true},
    {13, "Mgf.enableMultiPeptideEntries", "", Kind::Switch, 0, "", false, Limit::None, "", "write multiple PEPMASS entries per TITLE if enabled (for pelorin or tamber mode)", true},
    {14, "Mgf.fillNonDeconvolutedValue", "", Kind::Double, 150.0, "", false, Limit::C2, "", "which non-deconvoluted peaks are kept in msms peaklist (in addition to deconvoluted peaks) for Mgf and output in .features file. Sets N if fillStrategy is 'topN', threshold if it is 'threshold'. The threshold is relative unless 'doNotWriteDeisotopedPeaks' is enabled (Mgf only).", true},
    {15, "Mgf.fillStrategy", "", Kind::String, 0, "topN", false, Limit::C4, "", "strategy to fill up msms peaklists with non-deisotoped peaks (for Mgf and output in .features file)", true},
    {16, "Mgf.cutTooHighMasses", "", Kind::Switch, 0, "", false, Limit::None, "", "switch to enable removal of neutral masses in msms spectra that are above the precursor's neutral mass", true},
    {17, "Mgf.doNotConvertSingleCharges", "", Kind::Switch, 0, "", false, Limit::None, "", "switch to disable converting MSMS isotope pattern m/z to singly charged values", true},
    {18, "Mgf.useOriginalMsmsPeaklist", "", Kind::Switch, 0, "", false, Limit::None, "", "switch to disable deisotoped peaks in the msms peaklist. If set, each single msms peak is output. In case 'Mgf.fillStrategy=threshold' is set, the value from 'Mgf.fillNonDeconvolutedValue' is applied as an absolute threshold. ('topN' not implemented)", true},
    {19, "Workflow.massToleranceUnit", "u", Kind::String, 0, "Da", false, Limit::C5, "", "base mass tolerance unit (Da or ppm)", true},
    {20, "Workflow.calibrationMode", "", Kind::String, 0, "doRecalibration", false, Limit::None, "string", "calibration mode (tims data only) [doRecalibration, off, uuid, first, last]: doRecalibration = workflow recalibrates (must set reference masses/mobilities etc), off = use instrument calibration, uuid = use state with uuid from calibrationParameter, first/last = use first or last calibration state (optionally, set a source in calibrationParameter)", true},
    {21, "Workflow.calibrationModeParameter", "", Kind::String, 0, "n/a", false, Limit::None, "string", "Some calibration modes need an additional parameter: uuid for mode 'uuid', optional: source for 'first' or 'last' mode (see calibrationMode' parameter", true},
    {22, "Workflow.rawMassTolerance", "R", Kind::Double, 0.05, "", false, Limit::None, "double", "mass tolerance for raw masses (calibration, lock mass calibration)", true},
    {23, "Workflow.rawMassToleranceUnit", "U", Kind::String, 0, "Da", false, Limit::C5, "", "raw mass tolerance (calibration, lock mass calibration) unit (default: Da)", true},
    {24, "Workflow.referenceMassLists", "r", Kind::DoubleLists, 0, "", false, Limit::None, "list of list of doubles", "list of reference mass lists for mass recalibration", true},
    {25, "Workflow.calibrantIntensityThreshold", "", Kind::Double, 0.0, "", false, Limit::None, "double", "intensity threshold for calibrant peak matching", true},
    {26, "Workflow.calibrantRegionLowerInSeconds", "", Kind::Double, 0.0, "", false, Limit::None, "double", "lower limit [s] of calibrant region", true},
    {27, "Workflow.calibrantRegionUpperInSeconds", "", Kind::Double, kLargest, "", false, Limit::None, "double", "upper limit [s] of calibrant region", true},
    {28, "Workflow.enableLockMass", "L", Kind::Switch, 0, "", false, Limit::None, "", "switch to enable lock mass recalibration", true},
    {29, "Workflow.lockMass", "l", Kind::Double, 1221.990637, "", false, Limit::C2, "", "m/z value for lock mass", true},
    {30, "LcmsClustering.massTolerance", "m", Kind::Double, 0.009, "", false, Limit::None, "double", "mass tolerance in Da (used for clustering)", true},
    {31, "MsDeisotoping.massTolerance", "d", Kind::Double, 0.007, "", false, Limit::None, "double", "mass tolerance in Da (used for cluster deisotoping)", true},
    {32, "Workflow.enableMobilityRecalibration", "M", Kind::Switch, 0, "", false, Limit::None, "", "switch to enable mobility recalibration", false},
    {33, "Workflow.mobilityReferenceMassList", "", Kind::DoubleList, 0, "", false, Limit::None, "list of doubles", "mass list for mobility recalibration", false},
    {34, "Workflow.mobilityReferenceCCSList", "", Kind::DoubleList, 0, "", false, Limit::None, "list of doubles", "reference CCS list for mobility recalibration", false},
    {35, "Workflow.mobilityReferenceChargeList", "", Kind::IntList, 0, "", false, Limit::None, "list of integers", "Charge list for mobility recalibration", false},
    {36, "Workflow.substanceClass", "s", Kind::String, 0, "peptides", false, Limit::None, "{'peptides','glycans','small molecules', 'oligonucleotides'}", "Set isotope pattern rules according to substance class, used for MSMS Deconvolution and LCMS deisotoping.", true},
    {37, "MsDeisotoping.upperCharge", "c", Kind::Int, 5, "", true, Limit::C1, "", "charge range upper number for MS cluster-deisotoping", true},
    {38, "MsmsDeisotoping.upperCharge", "", Kind::Int, 4, "", true, Limit::C1, "", "msms charge range upper number for deisotoping (ms-deconvolution)", true},
    {39, "MsmsDeisotoping.relativeAbundanceThreshold", "t", Kind::Double, 0.001, "", false, Limit::None, "double", "MSMS Deisotoping: relative abundance threshold for msms deisotoping (lcms)", true},
    {40, "MsmsDeisotoping.absAbundanceThreshold", "", Kind::Double, 20.0, "", false, Limit::None, "double", "MSMS Deisotoping: abundance threshold for msms deisotoping (tims), relative if below 1", true},
    {41, "MsmsDeisotoping.reporterIons", "I", Kind::String, 0, "None", false, Limit::None, "reporter ion description string", "(lcms) reporter ion mass list", true},
    {42, "MsmsDeisotoping.maxIsotopePatternError", "", Kind::Double, 0.2, "", false, Limit::None, "double", "MSMS Deisotoping (tims): maximum error of isotope pattern vs theoretical pattern for msms deisotoping", true},
    {43, "MsDeisotoping.storeMonoisotopicPeaks", "", Kind::Switch, 0, "", false, Limit::None, "", "", true},
    {44, "MsDeisotoping.elementsLower", "", Kind::String, 0, "", false, Limit::None, "string", "additional elements for substance class peptides or oligonucleotides", true},
    {45, "MsDeisotoping.elementsUpper", "", Kind::String, 0, "", false, Limit::None, "string", "additional elements for substance class peptides or oligonucleotides", true},
    {46, "Workflow.clusterAreaMzMin", "", Kind::Double, 0.0, "", false, Limit::None, "double", "Define lower mz to constrain LCMS cluster area.", true},
    {47, "Workflow.clusterAreaMzMax", "", Kind::Double, kLargest, "", false, Limit::None, "double", "Define upper mz to constrain LCMS cluster area.", true},
    {48, "Workflow.clusterAreaRtMin", "", Kind::Double, 0.0, "", false, Limit::None, "double", "Define lower rt to constrain LCMS cluster area.", true},
    {49, "Workflow.clusterAreaRtMax", "", Kind::Double, kLargest, "", false, Limit::None, "double", "Define upper rt to constrain LCMS cluster area.", true},
    {50, "Clustering.minClusterLength", "", Kind::Int, 2, "", false, Limit::None, "positive integer", "minimum length of clusters in Rt direction", true},
    {51, "Clustering.splitFactor", "", Kind::Double, 1.3, "", false, Limit::None, "positive real", "min-max split factor for cluster splitting", true},
    {52, "TimsClustering.clustering3d", "", Kind::Switch, 0, "", false, Limit::None, "", "activates new clustering algorithm (3D-clustering)", true},
    {53, "TimsClustering.minClusterSize", "", Kind::Int, 50, "", true, Limit::None, "positive integer", "minimum number of points in cluster tims clustering", true},
    {54, "TimsClustering.clusteringHeuristic", "", Kind::Int, 10, "", false, Limit::None, "positive integer [0,11]", "internal heuristic for tims clustering", true},
    {55, "TimsClustering.mzTolerance", "", Kind::Double, 0.4, "", true, Limit::None, "double", "mass tolerance for tims clustering", true},
    {56, "TimsClustering.mobilityDistance", "", Kind::Double, 0.05, "", true, Limit::None, "double", "mobility distance for tims clustering", true},
    {57, "TimsClustering.mzDistance", "", Kind::Double, 0.03, "", false, Limit::None, "double", "mz distance for tims clustering", true},
    {58, "TimsClustering.rtDistanceInFrames", "", Kind::Double, 5.0, "", true, Limit::None, "double", "rt distance for tims clustering", true},
    {59, "TimsClustering.writeClusters", "", Kind::Switch, 0, "", false, Limit::None, "", "in case raw data peaks should be stored in a separated file", true},
    {60, "TimsClustering.doSplitting", "", Kind::Switch, 0, "", false, Limit::None, "", "enable/disable tims rt cluster  splitting", true},
    {61, "TimsClustering.calculateSplitDelta", "", Kind::Switch, 0, "", false, Limit::None, "", "calculate the split delta factor for tims rt cluster  splitting", true},
    {62, "TimsClustering.minMaxSplitDeltaFactor", "", Kind::Double, 2.0, "", false, Limit::None, "positive real", "min-max split delta factor for cluster splitting", true},
    {63, "TimsClustering.minMaxSplitDelta", "", Kind::Double, 3.0, "", false, Limit::None, "positive real", "min-max split delta for cluster splitting", true},
    {64, "MsDeisotoping.minCorrelation", "", Kind::Double, 0.8, "", false, Limit::None, "double", "minimum correlation between isotope clusters in a feature", true},
    {65, "MsDeisotoping.minPointsInCommon", "", Kind::Int, 3, "", false, Limit::None, "integer", "", true},
    {66, "MsDeisotoping.absoluteAbundanceThreshold", "", Kind::Double, 0.0, "", false, Limit::None, "double", "absolute intensity threshold for feature 'seeds' (a feature must have at least one cluster above that threshold)", true},
    {67, "MsDeisotoping.minNumRawPeaks", "", Kind::Int, 0, "", false, Limit::None, "int", "For tims data only: A feature must have at least on cluster above this minimum number of raw peaks.", true},
    {68, "MsDeisotoping.minNumClusters", "", Kind::Int, 3, "", false, Limit::None, "positive integer", "minimum number of isotope clusters in a feature", true},
    {69, "MsDeisotoping.mobilityTolerance_", "", Kind::Double, 0.0, "", false, Limit::None, "double", "mobility tolerance (only used when timsRasterClusters false)", true},
    {70, "MsDeisotoping.maxIsotopePatternError", "", Kind::Double, 0.2, "", false, Limit::None, "double", "maximum error of isotope pattern vs theoretical pattern (correlation-like measure)", true},
    {71, "MsDeisotoping.dontUseIsotopePatternCoverage", "", Kind::Switch, 0, "", false, Limit::None, "", "If this is set, detect expected isotope pattern coverage instead of using the paramter", true},
    {72, "MsDeisotoping.minCorrelatedFraction", "", Kind::Double, 0.75, "", false, Limit::None, "double", "minimum fraction of isotope clusters of a feature that must have a correlation of at least minCorrelation", true},
    {73, "MsDeisotoping.minExistFraction", "", Kind::Double, 0.75, "", false, Limit::None, "double", "", true},
    {74, "MsDeisotoping.maxClusterOverlap", "", Kind::Double, 0.5, "", false, Limit::None, "double", "", true},
    {75, "MsDeisotoping.noMultiAssignment", "", Kind::Switch, 0, "", false, Limit::None, "", "turn off multiplexing for msms<->features if this is enabled", true},
    {76, "MsDeisotoping.precursorAssignmentThreshold", "", Kind::Double, 0.6, "", false, Limit::None, "double", "clusters with this fraction of max. intensity at precursor are enforced to be incorporated into features", true},
    {77, "MsDeisotoping.assignment_minFraction", "", Kind::Double, 0.6, "", false, Limit::None, "double", "msms assignment: features with this fraction of max. feature intensity at precursor are assigned", true},
    {78, "MsDeisotoping.noEnforcePrecursor", "", Kind::Switch, 0, "", false, Limit::None, "", "Force msms precursors to be assigned to a feature, generating one with lower quality if necessary.", true},
    {79, "MsDeisotoping.minNumClusters_enforce", "", Kind::Int, 2, "", false, Limit::None, "integer", "", true},
    {80, "MsDeisotoping.doNotAssignConflicting", "", Kind::Switch, 0, "", false, Limit::None, "", "Do not create enforced features that are in conflict to others. Default: create enforced features for all flagged clusters.", true},
    {81, "MsDeisotoping.scaleToDetectThresh", "", Kind::Double, 2.0, "", false, Limit::None, "double", "scale median apex intensity to detection threshold (if useIsotopePatternCoverage false and detectionThreshold <= 0)", true},
    {82, "MsDeisotoping.splitDeltaFactor", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {83, "MsDeisotoping.areaIntensity", "", Kind::Switch, 0, "", false, Limit::None, "", "Use area instead of intensity for feature intensity when enabled", true},
    {84, "MsDeisotoping.smoothTraceSigma", "", Kind::Double, 0.0, "", false, Limit::None, "double", "sigma (in s) of Gaussian filter to smooth cluster traces along RT for feature intensity calculation (0.0 turns it off)", true},
    {85, "MsDeisotoping.smoothTraceSigmaMz", "", Kind::Double, 0.0, "", false, Limit::None, "double", "sigma (in s) of Gaussian filter to smooth cluster traces along RT for MZ calculation (0.0 turns it off)", true},
    {86, "MsDeisotoping.featureIntervalMethod", "", Kind::String, 0, "BoundingBox", false, Limit::None, "{'BoundingBox','FWHM'}", "", true},
    {87, "MsDeisotoping.featureIntervalFwhmScale", "", Kind::Double, 2.0, "", false, Limit::None, "double", "scale feature fwhm interval to feature interval", true},
    {88, "MsDeisotoping.areaCalculationIntervalFactor", "", Kind::Double, 0.5, "", false, Limit::None, "double", "multiply max. intensity with this value to derive threshold for interval computation. Scale interval with 'areaCalculationScale'.", true},
    {89, "MsDeisotoping.areaCalculationScale", "", Kind::Double, 1.0, "", false, Limit::None, "double", "", true},
    {90, "MsDeisotoping.areaCalculationNormalization", "", Kind::Switch, 0, "", false, Limit::None, "", "divide area (volume in tims case) by interval length (area in tims case)?", true},
    {91, "MsDeisotoping.debugTraceRequested", "", Kind::Switch, 0, "", false, Limit::None, "", "", true},
    {92, "MsDeisotoping.debugTraceCharge", "", Kind::Int, 1, "", false, Limit::None, "positive integer", "", true},
    {93, "MsDeisotoping.debugTraceMz", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {94, "MsDeisotoping.debugTraceRt", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {95, "MsDeisotoping.debugTraceMzTol", "", Kind::Double, 0.01, "", false, Limit::None, "double", "", true},
    {96, "MsDeisotoping.plotClusters", "", Kind::Switch, 0, "", false, Limit::None, "", "", true},
    {97, "MsDeisotoping.deltaPlotting", "", Kind::Switch, 0, "", false, Limit::None, "", "", true},
    {98, "MsDeisotoping.plotRegionRtLower", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {99, "MsDeisotoping.plotRegionRtUpper", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {100, "MsDeisotoping.plotRegionMzLower", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {101, "MsDeisotoping.plotRegionMzUpper", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {102, "MsDeisotoping.timsRasterClusters", "", Kind::Switch, 0, "", false, Limit::None, "", "", true},
    {103, "MsDeisotoping.timsSplittingDisabled", "", Kind::Switch, 0, "", false, Limit::None, "", "", true},
    {104, "MsDeisotoping.timsSplitDeltaFactor", "", Kind::Double, 9.0, "", false, Limit::None, "double", "", true},
    {105, "MsDeisotoping.timsStringNoCentroid", "", Kind::Switch, 0, "", false, Limit::None, "", "", true},
    {106, "MsDeisotoping.timsFilterSzRt", "", Kind::Int, 3, "", false, Limit::None, "positive integer", "", true},
    {107, "MsDeisotoping.timsFilterSzMob", "", Kind::Int, 3, "", false, Limit::None, "positive integer", "", true},
    {108, "MsDeisotoping.timsFilterSzMz", "", Kind::Int, 2, "", false, Limit::None, "positive integer", "", true},
    {109, "MsDeisotoping.timsCutoffFraction", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {110, "MsDeisotoping.timsSplitFactor", "", Kind::Double, 1.38, "", false, Limit::None, "double", "", true},
    {111, "MsDeisotoping.timsSplitSigmaMob_", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {112, "MsDeisotoping.timsSplitSigmaRt_", "", Kind::Double, 0.0, "", false, Limit::None, "double", "", true},
    {113, "MsDeisotoping.timsMinClusterSizeRt", "", Kind::Int, 0, "", false, Limit::None, "integer", "", true},
    {114, "MsDeisotoping.timsMinClusterSizeMob", "", Kind::Int, 0, "", false, Limit::None, "integer", "", true},
    {115, "Dorix.sumPeakFinderResolution", "", Kind::Double, 15000.0, "", false, Limit::None, "positive double", "resolution for dorix sum peak finder", true},
    };
    // clang-format on
    return table;
}

}  // namespace vexo::zarn
