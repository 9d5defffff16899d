// The program's options, one row each: how the parser reads it, what its value must be, and which
// top-level parameter keys it feeds; with the checks that hold the rows together, run by the
// compiler.

#include "option_table.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace vexo::zarn {

// No commas: the usage text may break a line before one, which would then open the next line.
const char* const kWelcomeMessage =
    "zarn finds the molecular features of one acquisition: monoisotopic mass and charge with retention time and "
    "intensity (and mobility with '--ff 4d' on ion-mobility data; '--ff 3d' reads LC-MS data). -f writes them into "
    "a .features file and -o the MS/MS spectra into an MGF file. '--write' stores every option in 'zarn.config' and "
    "'--readconfig FILE' reads them back; options on the command line win. One acquisition per run: a batch is "
    "a loop of runs.\n"
    "A minimal run takes the eight required options (here the values of scripts/run-example; one shell line "
    "each):\n"
    "R='-c 5 --MsmsDeisotoping.upperCharge 4'\n"
    "R=\"$R --TimsClustering.minClusterSize 50\"\n"
    "R=\"$R --TimsClustering.mzTolerance 0.4\"\n"
    "R=\"$R --TimsClustering.mobilityDistance 0.05\"\n"
    "R=\"$R --TimsClustering.rtDistanceInFrames 5\"\n"
    "zarn --ff 4d -i x.d $R -f --MsDeisotoping.timsRasterClusters\n"
    "zarn --ff 3d -i y.d $R -f\n"
    "The first reads an ion-mobility acquisition (4d) and the second an LC-MS one (3d: the four "
    "'--TimsClustering' options are required there too and not used). README.md in the source tree explains "
    "the options and the outputs; its sections \"Batch runs\" and \"Tuning for your data\" cover many "
    "acquisitions and real data. 'zarn --write' alone stores every option with its default in 'zarn.config' (this "
    "text shows no defaults).";

namespace {

using enum OptionKind;
using enum OptionLimit;
using enum Finder;
using enum Conversion;
using namespace rules;

// Default of the options that bound an area or region from above (clusterAreaMzMax,
// clusterAreaRtMax, calibrantRegionUpperInSeconds), so that leaving them out bounds nothing. It is
// the same number as rules::kRealMax, and the rules include their highest value, so these defaults
// pass their own range checks; an infinity here would lie above the highest value of those rules.
constexpr double kLargest = std::numeric_limits<double>::max();

// The soft limits of -m and -d come from bench/quality/run-tolerance-grid over seeds 1 to 5: the
// clean and realistic-noise example sets of both modes, and 3d sets of 150 compounds at m/z
// 300-550 (charge 1) and 700-800 (charge 2) with 4, 6 and 15 ppm m/z scatter (15: older
// instruments). A limit is the last grid value on each side of the default (in ppm, of the best
// value) at which the worst seed of the worst set still keeps 0.9 of its recall at the defaults;
// what that worst set kept there and at the next value out (in ppm with the other tolerance at
// its advice, 30 ppm):
//   3d -d Da   1.000 at 0.007, 0.821 at 0.006; 0.938 at 0.1, 0.897 at 0.15
//   3d -d ppm  0.986 at 20, 0.814 at 15; 0.938 at 100, 0.883 at 200
//   3d -m Da   1.000 at 0.009, 0.786 at 0.008; 0.964 at 0.01, 0.884 at 0.015
//              with -d as wide (-d x -m x): 0.917 at 0.05, 0.814 at 0.1
//   3d -m ppm  0.993 at 20, 0.860 at 15; 0.972 at 50, 0.897 at 100
//   4d -d Da   0.919 at 0.005, 0.791 at 0.004; 1.000 at 0.2, 0.774 at 0.3
//   4d -d ppm  0.914 at 6, 0.865 at 5; 1.000 at 200, 0.645 at 500
// Each advised value lies at least one grid step inside the narrow limit and keeps every set and
// seed at least at the defaults' recall less 0.02; the worst fraction and loss of each:
//   3d -d 0.008 Da 1.000, 0; -m 0.01 Da 0.964, 0.014; -u ppm -d 30 -m 30 0.993, 0.007
//   4d -d 0.007 Da 1.000, 0; -u ppm -d 20 1.000, 0
// In 3d -m keeps 0.9 with -d at its default only from 0.009 to 0.01 Da (wider, one set of 15 ppm
// scatter loses a tenth), so its advice, one step inside the narrow limit, is the wide limit; with
// -d at least as wide it keeps 0.9 up to 0.05 Da. (-d 0.02 keeps it up to -m 0.05 too, 0.924; a -m
// wider than -d is still judged by 0.01 Da.) In ppm the advice holds where its width in Da stays
// within the wide Da limits: -u ppm -d 30 -m 30 is 0.05 Da at m/z 1666, so above that the advice is
// the Da value, or an area below m/z 1666.
constexpr ToleranceAdvice kClusteringAdvice{.stage = "clustering",
                                            .da = {.lowest = 0.009, .highest = 0.01, .advised = 0.01},
                                            .ppm = {.lowest = 20, .highest = 50, .advised = 30},
                                            .mergesTraces = true,
                                            .widenedWith = "MsDeisotoping.massTolerance",
                                            .widenedHighest = 0.05};
// -d feeds a key of both modes, so this advice has limits for ion-mobility runs as well, while the
// clustering advice leaves them at 0 because -m feeds an LC-MS key only. The LC-MS default of -d,
// 0.007 Da, is the narrow limit itself; the advised value therefore has to differ from it (0.008),
// whereas for ion mobility the narrow limit is 0.005 and 0.007 can be advised.
constexpr ToleranceAdvice kDeisotopingAdvice{.stage = "de-isotoping",
                                             .da = {.lowest = 0.007, .highest = 0.1, .advised = 0.008},
                                             .ppm = {.lowest = 20, .highest = 100, .advised = 30},
                                             .ionMobilityDa = {.lowest = 0.005, .highest = 0.2, .advised = 0.007},
                                             .ionMobilityPpm = {.lowest = 6, .highest = 200, .advised = 20}};

// An option's default is the default of the keys it feeds, except where the program chooses
// another value for its runs than a key gives a run without the command line: -o (off, the MGF
// sink's key on), Mgf.mgfMode ("kestrel", key "pelorin"), -c (5, the de-isotoping key 3; the LC-MS
// workflow's own key 5), MsmsDeisotoping.upperCharge (4, key 3), -t (0.001, key 0.01),
// MsmsDeisotoping.absAbundanceThreshold (20, key 10), and in the ion-mobility runs -l (1221.990637,
// key 0), Workflow.clusterAreaMzMax and Workflow.clusterAreaRtMax (the largest double, keys 1e11),
// Clustering.minClusterLength (2, key 1), the TimsClustering options minClusterSize (50, key 20),
// clusteringHeuristic (10, key 0), mzTolerance (0.4, key 0.03), mobilityDistance (0.05, key 2),
// mzDistance (0.03, key 0.006), rtDistanceInFrames (5, key 2) and minMaxSplitDelta (3, key 0), and
// MsDeisotoping.timsRasterClusters (off, key on) and timsSplitDeltaFactor (9, key 0). The test
// OptionDefaultsAreTheirKeysDefaults holds this list.

// clang-format off
constexpr std::array<OptionRow, 115> kOptions{{
    {.number = 1, .name = "write", .kind = Switch,
     .help = "if this is set, exe writes parameters to config file 'zarn.config'."},
    {.number = 2, .name = "readconfig", .kind = String, .textDefault = "zarn.config", .typeText = "string",
     .help = "read parameters from config file given by this parameter"},
    {.number = 3, .name = "ff", .kind = String, .textDefault = "4d", .required = true, .limit = C3,
     .help = "Which feature finder? 3d or 4d"},
    {.number = 4, .name = "input", .flag = "i", .kind = String, .required = true, .typeText = "string",
     .help = "location for the input (ruv / wmx) file", .keys = {{{.order = 1, .key = "analysisDirectory"}}}},
    {.number = 5, .name = "noFeatureFinding", .kind = Switch,
     .help = "if this is set, do not read/process any MS1 data",
     .keys = {{{.order = 95, .key = "noFeatureFinding", .finder = Tims}}}},
    {.number = 6, .name = "MgfOutput.enable", .flag = "o", .kind = Switch, .help = "enable writing of mgf file",
     .keys = {{{.order = 2, .key = "MGFOutput.enable"}}}},
    {.number = 7, .name = "FeatureWriter.enable", .flag = "f", .kind = Switch,
     .help = "switch to enable output of features (without msms assignments)",
     .keys = {{{.order = 17, .key = ".Ms.IsotopeClustersOutput.enable"},
               {.order = 19, .key = ".Ms.ClusterDeisotoping.storeMonoisotopicPeaks",
                .conversion = OrStoreMonoisotopic}}}},
    {.number = 8, .name = "FeatureWriter.writeRawPeaks", .kind = Switch,
     .help = "switch to enable output of raw peaks into features file",
     .keys = {{{.order = 18, .key = ".Ms.featureWriterWriteRawPeaks"}}}},
    {.number = 9, .name = "FeatureWriter.enableMsms", .kind = Switch,
     .help = "enable writing of msms charge states/peaks to .features file. Will enable writing of features as well, "
             "overriding FeatureWriter.enable if necessary.",
     .keys = {{{.order = 8, .key = "MsmsSqliteOutput.enable"}}}},
    {.number = 10, .name = "FeatureWriter.writeAllMsmsPeaks", .kind = Switch,
     .help = "If enableMsms is true, controls which raw msms peaks are written. true: write ALL msms peaks (may be "
             "huge...), false: write only msms peaks that belong to deisotoped charge states, and additional single "
             "peaks controlled by fillStrategy and nonDeconvolutedArg.",
     .keys = {{{.order = 9, .key = "MsmsSqliteOutput.writeAllRawPeaks"}}}},
    {.number = 11, .name = "timsDenoisingMode", .kind = String, .textDefault = "original", .typeText = "string",
     .help = "tims denoising mode [off, original, external, niceClustering, sensitive]",
     .keys = {{{.order = 85, .key = "MerleWorkflow.Ms.ReadTimsData.enableDenoising",
                .finder = Tims, .conversion = EnableDenoising},
               {.order = 86, .key = "MerleWorkflow.Ms.ReadTimsData.denoisingMode",
                .finder = Tims, .conversion = DenoisingMode}}}},
    {.number = 12, .name = "Mgf.mgfMode", .kind = String, .textDefault = "kestrel", .typeText = "string",
     .help = "how to write the mgf [pelorin, tolvane, kestrel]", .keys = {{{.order = 3, .key = "MGFOutput.mgfMode"}}}},
    {.number = 13, .name = "Mgf.enableMultiPeptideEntries", .kind = Switch,
     .help = "write multiple PEPMASS entries per TITLE if enabled (for pelorin or tamber mode)",
     .keys = {{{.order = 4, .key = "MGFOutput.enableMultiPeptideEntries"}}}},
    {.number = 14, .name = "Mgf.fillNonDeconvolutedValue", .kind = Double, .numberDefault = 150.0, .limit = C2,
     .help = "which non-deconvoluted peaks are kept in msms peaklist (in addition to deconvoluted peaks) for Mgf and "
             "output in .features file. Sets N if fillStrategy is 'topN', threshold if it is 'threshold'. The "
             "threshold is relative unless 'doNotWriteDeisotopedPeaks' is enabled (Mgf only).",
     .keys = {{{.order = 10, .key = "fillNonDeconvolutedValue"}}}},
    {.number = 15, .name = "Mgf.fillStrategy", .kind = String, .textDefault = "topN", .limit = C4,
     .help = "strategy to fill up msms peaklists with non-deisotoped peaks (for Mgf and output in .features file)",
     .keys = {{{.order = 11, .key = "fillStrategy"}}}},
    {.number = 16, .name = "Mgf.cutTooHighMasses", .kind = Switch,
     .help = "switch to enable removal of neutral masses in msms spectra that are above the precursor's neutral mass",
     .keys = {{{.order = 5, .key = "MGFOutput.cutTooHighMasses"}}}},
    {.number = 17, .name = "Mgf.doNotConvertSingleCharges", .kind = Switch,
     .help = "switch to disable converting MSMS isotope pattern m/z to singly charged values",
     .keys = {{{.order = 6, .key = "MGFOutput.convertToSingleCharge", .conversion = Negate}}}},
    {.number = 18, .name = "Mgf.useOriginalMsmsPeaklist", .kind = Switch,
     .help = "switch to disable deisotoped peaks in the msms peaklist. If set, each single msms peak is output. In "
             "case 'Mgf.fillStrategy=threshold' is set, the value from 'Mgf.fillNonDeconvolutedValue' is applied as "
             "an absolute threshold. ('topN' not implemented)",
     .keys = {{{.order = 7, .key = "MGFOutput.deisotopedPeaklist", .conversion = Negate}}}},
    {.number = 19, .name = "Workflow.massToleranceUnit", .flag = "u", .kind = String, .textDefault = "Da", .limit = C5,
     .help = "base mass tolerance unit (Da or ppm)",
     .keys = {{{.order = 29, .key = ".massToleranceUnit"},
               {.order = 100, .key = "MerleWorkflow.Ms.Clustering.mzToleranceUnit", .finder = Tims}}}},
    {.number = 20, .name = "Workflow.calibrationMode", .kind = String, .textDefault = "doRecalibration",
     .typeText = "string",
     .help = "calibration mode (tims data only) [doRecalibration, off, uuid, first, last]: doRecalibration = "
             "workflow recalibrates (must set reference masses/mobilities etc), off = use instrument calibration, "
             "uuid = use state with uuid from calibrationParameter, first/last = use first or last calibration state "
             "(optionally, set a source in calibrationParameter)", .keys = {{{.order = 12, .key = "recalibMode"}}}},
    {.number = 21, .name = "Workflow.calibrationModeParameter", .kind = String, .textDefault = "n/a",
     .typeText = "string",
     .help = "Some calibration modes need an additional parameter: uuid for mode 'uuid', optional: source for "
             "'first' or 'last' mode (see calibrationMode' parameter",
     .keys = {{{.order = 13, .key = "recalibModeParameter", .conversion = RecalibParameter}}}},
    {.number = 22, .name = "Workflow.rawMassTolerance", .flag = "R", .kind = Double, .numberDefault = 0.05,
     .typeText = "double", .help = "mass tolerance for raw masses (calibration, lock mass calibration)",
     .rule = kRawMassToleranceDa, .ppmRule = kRawMassTolerancePpm, .unitOption = "Workflow.rawMassToleranceUnit", .keys = {{{.order = 21, .key = ".rawMassTolerance"}}}},
    {.number = 23, .name = "Workflow.rawMassToleranceUnit", .flag = "U", .kind = String, .textDefault = "Da",
     .limit = C5, .help = "raw mass tolerance (calibration, lock mass calibration) unit (default: Da)",
     .keys = {{{.order = 22, .key = ".rawMassToleranceUnit"}}}},
    {.number = 24, .name = "Workflow.referenceMassLists", .flag = "r", .kind = DoubleLists,
     .typeText = "list of list of doubles", .help = "list of reference mass lists for mass recalibration",
     .rule = kMassLists, .keys = {{{.order = 20, .key = ".referenceMassLists"}}}},
    {.number = 25, .name = "Workflow.calibrantIntensityThreshold", .kind = Double, .numberDefault = 0.0,
     .typeText = "double", .help = "intensity threshold for calibrant peak matching",
     .rule = kNonNegativeReal, .keys = {{{.order = 23, .key = ".calibrantIntensityThreshold"}}}},
    {.number = 26, .name = "Workflow.calibrantRegionLowerInSeconds", .kind = Double, .numberDefault = 0.0,
     .typeText = "double", .help = "lower limit [s] of calibrant region", .rule = kAnyFiniteTime,
     .keys = {{{.order = 25, .key = ".Ms.Calibration.MassRecalibration.Calibration.retentionTimeInSecondsStart"}}}},
    {.number = 27, .name = "Workflow.calibrantRegionUpperInSeconds", .kind = Double, .numberDefault = kLargest,
     .typeText = "double", .help = "upper limit [s] of calibrant region", .rule = kAnyFiniteTime,
     .keys = {{{.order = 26, .key = ".Ms.Calibration.MassRecalibration.Calibration.retentionTimeInSecondsEnd"}}}},
    {.number = 28, .name = "Workflow.enableLockMass", .flag = "L", .kind = Switch,
     .help = "switch to enable lock mass recalibration", .keys = {{{.order = 27, .key = ".enableLockMass"}}}},
    {.number = 29, .name = "Workflow.lockMass", .flag = "l", .kind = Double, .numberDefault = 1221.990637, .limit = C2,
     .help = "m/z value for lock mass", .rule = kAnyMz, .keys = {{{.order = 28, .key = ".lockMass"}}}},
    {.number = 30, .name = "LcmsClustering.massTolerance", .flag = "m", .kind = Double, .numberDefault = 0.009,
     .typeText = "double", .help = "mass tolerance in Da (used for clustering)", .rule = kMassToleranceDa,
     .ppmRule = kMzTolerancePpm, .advice = kClusteringAdvice, .shapesClusters = {.lcms = 2},
     .keys = {{{.order = 72, .key = "ZarnWorkflow.massToleranceClustering", .finder = Lcms}}}},
    {.number = 31, .name = "MsDeisotoping.massTolerance", .flag = "d", .kind = Double, .numberDefault = 0.007,
     .typeText = "double", .help = "mass tolerance in Da (used for cluster deisotoping)", .rule = kMassToleranceDa,
     .ppmRule = kMzTolerancePpm, .advice = kDeisotopingAdvice,
     .keys = {{{.order = 35, .key = ".Ms.ClusterDeisotoping.massTolerance"},
               {.order = 73, .key = "ZarnWorkflow.massToleranceDeisotoping", .finder = Lcms}}}},
    {.number = 32, .name = "Workflow.enableMobilityRecalibration", .flag = "M", .kind = Switch,
     .help = "switch to enable mobility recalibration", .registered = false,
     .keys = {{{.order = 87, .key = "MerleWorkflow.enableMobilityCalibration", .finder = Tims}}}},
    {.number = 33, .name = "Workflow.mobilityReferenceMassList", .kind = DoubleList, .typeText = "list of doubles",
     .help = "mass list for mobility recalibration", .registered = false,
     .keys = {{{.order = 88, .key = "MerleWorkflow.referenceMobilityMassList", .finder = Tims}}}},
    {.number = 34, .name = "Workflow.mobilityReferenceCCSList", .kind = DoubleList, .typeText = "list of doubles",
     .help = "reference CCS list for mobility recalibration", .registered = false,
     .keys = {{{.order = 89, .key = "MerleWorkflow.referenceMobilityCCSList", .finder = Tims}}}},
    {.number = 35, .name = "Workflow.mobilityReferenceChargeList", .kind = IntList, .typeText = "list of integers",
     .help = "Charge list for mobility recalibration", .registered = false,
     .keys = {{{.order = 90, .key = "MerleWorkflow.referenceMobilityChargeList", .finder = Tims}}}},
    {.number = 36, .name = "Workflow.substanceClass", .flag = "s", .kind = String, .textDefault = "peptides",
     .typeText = "{'peptides','glycans','small molecules', 'oligonucleotides'}",
     .help = "Set isotope pattern rules according to substance class, used for MSMS Deconvolution and LCMS "
             "deisotoping.",
     .keys = {{{.order = 14, .key = ".substanceClass", .finder = Lcms},
               {.order = 30, .key = ".Ms.ClusterDeisotoping.substanceClass"}}}},
    {.number = 37, .name = "MsDeisotoping.upperCharge", .flag = "c", .kind = Int, .numberDefault = 5, .required = true,
     .limit = C1, .help = "charge range upper number for MS cluster-deisotoping", .rule = kChargeMax,
     .keys = {{{.order = 16, .key = ".chargeMax", .finder = Lcms},
               {.order = 34, .key = ".Ms.ClusterDeisotoping.chargeMax"}}}},
    {.number = 38, .name = "MsmsDeisotoping.upperCharge", .kind = Int, .numberDefault = 4, .required = true,
     .limit = C1, .help = "msms charge range upper number for deisotoping (ms-deconvolution)",
     .rule = kMsmsChargeMaxLcms, .ionMobilityRule = kMsmsChargeMaxIonMobility,
     .keys = {{{.order = 75, .key = "ZarnWorkflow.MSMSDeisotoping.chargeMax", .finder = Lcms},
               {.order = 127, .key = "MerleWorkflow.Msms.MSMSDeisotoping.chargeMax",
                .finder = Tims, .conversion = AtLeastOne}}}},
    {.number = 39, .name = "MsmsDeisotoping.relativeAbundanceThreshold", .flag = "t", .kind = Double,
     .numberDefault = 0.001, .typeText = "double",
     .help = "MSMS Deisotoping: relative abundance threshold for msms deisotoping (lcms)",
     .keys = {{{.order = 76, .key = "ZarnWorkflow.MSMSDeisotoping.relativeAbundanceThreshold", .finder = Lcms},
               {.order = 128, .key = "MerleWorkflow.Msms.MSMSDeisotoping.relativeAbundanceThreshold",
                .finder = Tims}}}},
    {.number = 40, .name = "MsmsDeisotoping.absAbundanceThreshold", .kind = Double, .numberDefault = 20.0,
     .typeText = "double",
     .help = "MSMS Deisotoping: abundance threshold for msms deisotoping (tims), relative if below 1",
     .keys = {{{.order = 77, .key = "ZarnWorkflow.MSMSDeisotoping.absoluteIntensityFilter", .finder = Lcms},
               {.order = 130, .key = "MerleWorkflow.Msms.MSMSDeisotoping.absoluteIntensityFilter", .finder = Tims}}}},
    {.number = 41, .name = "MsmsDeisotoping.reporterIons", .flag = "I", .kind = String, .textDefault = "None",
     .typeText = "reporter ion description string", .help = "(lcms) reporter ion mass list",
     .keys = {{{.order = 78, .key = "ZarnWorkflow.MSMSDeisotoping.reporterIons", .finder = Lcms},
               {.order = 131, .key = "MerleWorkflow.Msms.MSMSDeisotoping.reporterIons", .finder = Tims}}}},
    {.number = 42, .name = "MsmsDeisotoping.maxIsotopePatternError", .kind = Double, .numberDefault = 0.2,
     .typeText = "double",
     .help = "MSMS Deisotoping (tims): maximum error of isotope pattern vs theoretical pattern for msms deisotoping"},
    {.number = 43, .name = "MsDeisotoping.storeMonoisotopicPeaks", .kind = Switch},
    {.number = 44, .name = "MsDeisotoping.elementsLower", .kind = String, .typeText = "string",
     .help = "additional elements for substance class peptides or oligonucleotides", .rule = kElements,
     .keys = {{{.order = 31, .key = ".Ms.ClusterDeisotoping.elementsLower"}}}},
    {.number = 45, .name = "MsDeisotoping.elementsUpper", .kind = String, .typeText = "string",
     .help = "additional elements for substance class peptides or oligonucleotides", .rule = kElements,
     .keys = {{{.order = 32, .key = ".Ms.ClusterDeisotoping.elementsUpper"}}}},
    {.number = 46, .name = "Workflow.clusterAreaMzMin", .kind = Double, .numberDefault = 0.0, .typeText = "double",
     .help = "Define lower mz to constrain LCMS cluster area.", .rule = kAnyMz,
     .shapesClusters = {.lcms = 4, .ionMobility = 7, .onlyWhenGiven = true},
     .keys = {{{.order = 68, .key = "ZarnWorkflow.Ms.MakeSubsetRanges.mzLower", .finder = Lcms},
               {.order = 93, .key = "MerleWorkflow.Ms.ReadTimsData.mzLower", .finder = Tims}}}},
    {.number = 47, .name = "Workflow.clusterAreaMzMax", .kind = Double, .numberDefault = kLargest, .typeText = "double",
     .help = "Define upper mz to constrain LCMS cluster area.", .rule = kAnyMz,
     .shapesClusters = {.lcms = 5, .ionMobility = 8, .onlyWhenGiven = true},
     .keys = {{{.order = 69, .key = "ZarnWorkflow.Ms.MakeSubsetRanges.mzUpper", .finder = Lcms},
               {.order = 94, .key = "MerleWorkflow.Ms.ReadTimsData.mzUpper", .finder = Tims}}}},
    {.number = 48, .name = "Workflow.clusterAreaRtMin", .kind = Double, .numberDefault = 0.0, .typeText = "double",
     .help = "Define lower rt to constrain LCMS cluster area.", .rule = kAnyRetentionTime,
     .shapesClusters = {.lcms = 6, .ionMobility = 9, .onlyWhenGiven = true},
     .keys = {{{.order = 66, .key = "ZarnWorkflow.Ms.MakeSubsetRanges.rtLower", .finder = Lcms},
               {.order = 91, .key = "MerleWorkflow.rtMinInSeconds", .finder = Tims}}}},
    {.number = 49, .name = "Workflow.clusterAreaRtMax", .kind = Double, .numberDefault = kLargest, .typeText = "double",
     .help = "Define upper rt to constrain LCMS cluster area.", .rule = kAnyRetentionTime,
     .ionMobilityRule = kUpperRetentionTime,
     .shapesClusters = {.lcms = 7, .ionMobility = 10, .onlyWhenGiven = true},
     .keys = {{{.order = 67, .key = "ZarnWorkflow.Ms.MakeSubsetRanges.rtUpper", .finder = Lcms},
               {.order = 92, .key = "MerleWorkflow.rtMaxInSeconds", .finder = Tims}}}},
    {.number = 50, .name = "Clustering.minClusterLength", .kind = Int, .numberDefault = 2,
     .typeText = "positive integer", .help = "minimum length of clusters in Rt direction", .rule = kPositiveInteger,
     .shapesClusters = {.lcms = 1, .ionMobility = 2},
     .keys = {{{.order = 70, .key = "ZarnWorkflow.minClusterSize", .finder = Lcms},
               {.order = 102, .key = "MerleWorkflow.Ms.Clustering.minClusterLength", .finder = Tims}}}},
    {.number = 51, .name = "Clustering.splitFactor", .kind = Double, .numberDefault = 1.3, .typeText = "positive real",
     .help = "min-max split factor for cluster splitting", .rule = kPositiveReal,
     .shapesClusters = {.lcms = 3},
     .keys = {{{.order = 71, .key = "ZarnWorkflow.clusteringSplitFactor", .finder = Lcms},
               {.order = 110, .key = "MerleWorkflow.Ms.Clustering.minMaxSplitFactor", .finder = Tims}}}},
    {.number = 52, .name = "TimsClustering.clustering3d", .kind = Switch,
     .help = "activates new clustering algorithm (3D-clustering)",
     .keys = {{{.order = 104, .key = "MerleWorkflow.Ms.Clustering.clustering3d", .finder = Tims}}}},
    {.number = 53, .name = "TimsClustering.minClusterSize", .kind = Int, .numberDefault = 50, .required = true,
     .typeText = "positive integer", .help = "minimum number of points in cluster tims clustering",
     .rule = kPositiveInteger,
     .shapesClusters = {.ionMobility = 1},
     .keys = {{{.order = 98, .key = "MerleWorkflow.Ms.Clustering.minClusterSize", .finder = Tims}}}},
    {.number = 54, .name = "TimsClustering.clusteringHeuristic", .kind = Int, .numberDefault = 10,
     .typeText = "positive integer [0,11]", .help = "internal heuristic for tims clustering", .rule = kHeuristic,
     .keys = {{{.order = 103, .key = "MerleWorkflow.Ms.Clustering.clusteringHeuristic", .finder = Tims}}}},
    {.number = 55, .name = "TimsClustering.mzTolerance", .kind = Double, .numberDefault = 0.4, .required = true,
     .typeText = "double", .help = "mass tolerance for tims clustering", .rule = kMzToleranceDa,
     .shapesClusters = {.ionMobility = 4},
     .keys = {{{.order = 99, .key = "MerleWorkflow.Ms.Clustering.mzTolerance", .finder = Tims}}}},
    {.number = 56, .name = "TimsClustering.mobilityDistance", .kind = Double, .numberDefault = 0.05, .required = true,
     .typeText = "double", .help = "mobility distance for tims clustering", .rule = kMobilityDistance,
     .shapesClusters = {.ionMobility = 5},
     .keys = {{{.order = 96, .key = "MerleWorkflow.Ms.Clustering.mobilityDistance", .finder = Tims}}}},
    {.number = 57, .name = "TimsClustering.mzDistance", .kind = Double, .numberDefault = 0.03, .typeText = "double",
     .help = "mz distance for tims clustering", .rule = kMzToleranceDa,
     .shapesClusters = {.ionMobility = 6},
     .keys = {{{.order = 97, .key = "MerleWorkflow.Ms.Clustering.mzDistance", .finder = Tims}}}},
    {.number = 58, .name = "TimsClustering.rtDistanceInFrames", .kind = Double, .numberDefault = 5.0, .required = true,
     .typeText = "double", .help = "rt distance for tims clustering", .rule = kFrameDistance,
     .shapesClusters = {.ionMobility = 3},
     .keys = {{{.order = 101, .key = "MerleWorkflow.Ms.Clustering.rtDistanceInFrames", .finder = Tims}}}},
    {.number = 59, .name = "TimsClustering.writeClusters", .kind = Switch,
     .help = "in case raw data peaks should be stored in a separated file",
     .keys = {{{.order = 105, .key = "MerleWorkflow.Ms.Clustering.writeClusters", .finder = Tims}}}},
    {.number = 60, .name = "TimsClustering.doSplitting", .kind = Switch,
     .help = "enable/disable tims rt cluster  splitting",
     .keys = {{{.order = 106, .key = "MerleWorkflow.Ms.Clustering.doSplitting", .finder = Tims}}}},
    {.number = 61, .name = "TimsClustering.calculateSplitDelta", .kind = Switch,
     .help = "calculate the split delta factor for tims rt cluster  splitting",
     .keys = {{{.order = 107, .key = "MerleWorkflow.Ms.Clustering.calculateSplitDelta", .finder = Tims}}}},
    {.number = 62, .name = "TimsClustering.minMaxSplitDeltaFactor", .kind = Double, .numberDefault = 2.0,
     .typeText = "positive real", .help = "min-max split delta factor for cluster splitting", .rule = kPositiveReal,
     .keys = {{{.order = 108, .key = "MerleWorkflow.Ms.Clustering.minMaxSplitDeltaFactor", .finder = Tims}}}},
    {.number = 63, .name = "TimsClustering.minMaxSplitDelta", .kind = Double, .numberDefault = 3.0,
     .typeText = "positive real", .help = "min-max split delta for cluster splitting", .rule = kNonNegativeReal,
     .keys = {{{.order = 109, .key = "MerleWorkflow.Ms.Clustering.minMaxSplitDelta", .finder = Tims}}}},
    {.number = 64, .name = "MsDeisotoping.minCorrelation", .kind = Double, .numberDefault = 0.8, .typeText = "double",
     .help = "minimum correlation between isotope clusters in a feature",
     .keys = {{{.order = 36, .key = ".Ms.ClusterDeisotoping.minCorrelation"}}}},
    {.number = 65, .name = "MsDeisotoping.minPointsInCommon", .kind = Int, .numberDefault = 3, .typeText = "integer",
     .rule = kPositiveInteger, .keys = {{{.order = 37, .key = ".Ms.ClusterDeisotoping.minPointsInCommon"}}}},
    {.number = 66, .name = "MsDeisotoping.absoluteAbundanceThreshold", .kind = Double, .numberDefault = 0.0,
     .typeText = "double",
     .help = "absolute intensity threshold for feature 'seeds' (a feature must have at least one cluster above that "
             "threshold)", .keys = {{{.order = 39, .key = ".Ms.ClusterDeisotoping.absoluteAbundanceThreshold"}}}},
    {.number = 67, .name = "MsDeisotoping.minNumRawPeaks", .kind = Int, .numberDefault = 0, .typeText = "int",
     .help = "For tims data only: A feature must have at least on cluster above this minimum number of raw peaks.",
     .rule = kNonNegativeInteger,
     .keys = {{{.order = 125, .key = "MerleWorkflow.Ms.ClusterDeisotoping.minNumRawPeaks", .finder = Tims}}}},
    {.number = 68, .name = "MsDeisotoping.minNumClusters", .kind = Int, .numberDefault = 3,
     .typeText = "positive integer", .help = "minimum number of isotope clusters in a feature",
     .rule = kPositiveInteger, .keys = {{{.order = 38, .key = ".Ms.ClusterDeisotoping.minNumClusters"}}}},
    {.number = 69, .name = "MsDeisotoping.mobilityTolerance_", .kind = Double, .numberDefault = 0.0,
     .typeText = "double", .help = "mobility tolerance (only used when timsRasterClusters false)",
     .rule = kNonNegativeSingle,
     .keys = {{{.order = 111, .key = "MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", .finder = Tims}}}},
    {.number = 70, .name = "MsDeisotoping.maxIsotopePatternError", .kind = Double, .numberDefault = 0.2,
     .typeText = "double", .help = "maximum error of isotope pattern vs theoretical pattern (correlation-like measure)",
     .rule = kNonNegativeReal, .keys = {{{.order = 40, .key = ".Ms.ClusterDeisotoping.maxIsotopePatternError"}}}},
    {.number = 71, .name = "MsDeisotoping.dontUseIsotopePatternCoverage", .kind = Switch,
     .help = "If this is set, detect expected isotope pattern coverage instead of using the paramter",
     .keys = {{{.order = 43, .key = ".Ms.ClusterDeisotoping.useIsotopePatternCoverage", .conversion = Negate}}}},
    {.number = 72, .name = "MsDeisotoping.minCorrelatedFraction", .kind = Double, .numberDefault = 0.75,
     .typeText = "double",
     .help = "minimum fraction of isotope clusters of a feature that must have a correlation of at least "
             "minCorrelation", .rule = kFraction, .keys = {{{.order = 41, .key = ".Ms.ClusterDeisotoping.minCorrelatedFraction"}}}},
    {.number = 73, .name = "MsDeisotoping.minExistFraction", .kind = Double, .numberDefault = 0.75,
     .typeText = "double", .rule = kFraction,
     .keys = {{{.order = 42, .key = ".Ms.ClusterDeisotoping.minExistFraction"}}}},
    {.number = 74, .name = "MsDeisotoping.maxClusterOverlap", .kind = Double, .numberDefault = 0.5,
     .typeText = "double", .rule = kFraction,
     .keys = {{{.order = 52, .key = ".Ms.ClusterDeisotoping.maxClusterOverlap"}}}},
    {.number = 75, .name = "MsDeisotoping.noMultiAssignment", .kind = Switch,
     .help = "turn off multiplexing for msms<->features if this is enabled",
     .keys = {{{.order = 46, .key = ".Ms.ClusterDeisotoping.multiAssignment", .conversion = Negate}}}},
    {.number = 76, .name = "MsDeisotoping.precursorAssignmentThreshold", .kind = Double, .numberDefault = 0.6,
     .typeText = "double",
     .help = "clusters with this fraction of max. intensity at precursor are enforced to be incorporated into "
             "features", .rule = kNonNegativeReal, .keys = {{{.order = 47, .key = ".Ms.ClusterDeisotoping.precursorAssignmentThreshold"}}}},
    {.number = 77, .name = "MsDeisotoping.assignment_minFraction", .kind = Double, .numberDefault = 0.6,
     .typeText = "double",
     .help = "msms assignment: features with this fraction of max. feature intensity at precursor are assigned",
     .rule = kFraction,
     .keys = {{{.order = 48, .key = ".Ms.ClusterDeisotoping.assignment_minFraction"}}}},
    {.number = 78, .name = "MsDeisotoping.noEnforcePrecursor", .kind = Switch,
     .help = "Force msms precursors to be assigned to a feature, generating one with lower quality if necessary.",
     .keys = {{{.order = 49, .key = ".Ms.ClusterDeisotoping.enforcePrecursor", .conversion = Negate}}}},
    {.number = 79, .name = "MsDeisotoping.minNumClusters_enforce", .kind = Int, .numberDefault = 2,
     .typeText = "integer", .rule = kPositiveInteger,
     .keys = {{{.order = 50, .key = ".Ms.ClusterDeisotoping.minNumClusters_enforce"}}}},
    {.number = 80, .name = "MsDeisotoping.doNotAssignConflicting", .kind = Switch,
     .help = "Do not create enforced features that are in conflict to others. Default: create enforced features for "
             "all flagged clusters.",
     .keys = {{{.order = 51, .key = ".Ms.ClusterDeisotoping.assignConflicting", .conversion = Negate}}}},
    {.number = 81, .name = "MsDeisotoping.scaleToDetectThresh", .kind = Double, .numberDefault = 2.0,
     .typeText = "double",
     .help = "scale median apex intensity to detection threshold (if useIsotopePatternCoverage false and "
             "detectionThreshold <= 0)", .rule = kNonNegativeSingle,
     .keys = {{{.order = 44, .key = ".Ms.ClusterDeisotoping.scaleToDetectThresh"}}}},
    {.number = 82, .name = "MsDeisotoping.splitDeltaFactor", .kind = Double, .numberDefault = 0.0, .typeText = "double",
     .rule = kNonNegativeReal, .keys = {{{.order = 45, .key = ".Ms.ClusterDeisotoping.splitDeltaFactor"}}}},
    {.number = 83, .name = "MsDeisotoping.areaIntensity", .kind = Switch,
     .help = "Use area instead of intensity for feature intensity when enabled",
     .keys = {{{.order = 55, .key = ".Ms.ClusterDeisotoping.areaIntensity"}}}},
    {.number = 84, .name = "MsDeisotoping.smoothTraceSigma", .kind = Double, .numberDefault = 0.0, .typeText = "double",
     .help = "sigma (in s) of Gaussian filter to smooth cluster traces along RT for feature intensity calculation "
             "(0.0 turns it off)", .rule = kNonNegativeSingle,
     .keys = {{{.order = 53, .key = ".Ms.ClusterDeisotoping.smoothTraceSigma"}}}},
    {.number = 85, .name = "MsDeisotoping.smoothTraceSigmaMz", .kind = Double, .numberDefault = 0.0,
     .typeText = "double",
     .help = "sigma (in s) of Gaussian filter to smooth cluster traces along RT for MZ calculation (0.0 turns it off)",
     .rule = kNonNegativeSingle, .keys = {{{.order = 54, .key = ".Ms.ClusterDeisotoping.smoothTraceSigmaMz"}}}},
    {.number = 86, .name = "MsDeisotoping.featureIntervalMethod", .kind = String, .textDefault = "BoundingBox",
     .typeText = "{'BoundingBox','FWHM'}",
     .keys = {{{.order = 56, .key = ".Ms.ClusterDeisotoping.featureIntervalMethod"}}}},
    {.number = 87, .name = "MsDeisotoping.featureIntervalFwhmScale", .kind = Double, .numberDefault = 2.0,
     .typeText = "double", .help = "scale feature fwhm interval to feature interval", .rule = kPositiveSingle,
     .keys = {{{.order = 57, .key = ".Ms.ClusterDeisotoping.featureIntervalFwhmScale"}}}},
    {.number = 88, .name = "MsDeisotoping.areaCalculationIntervalFactor", .kind = Double, .numberDefault = 0.5,
     .typeText = "double",
     .help = "multiply max. intensity with this value to derive threshold for interval computation. Scale interval "
             "with 'areaCalculationScale'.", .rule = kFraction,
     .keys = {{{.order = 58, .key = ".Ms.ClusterDeisotoping.areaCalculationIntervalFactor"}}}},
    {.number = 89, .name = "MsDeisotoping.areaCalculationScale", .kind = Double, .numberDefault = 1.0,
     .typeText = "double", .rule = kPositiveSingle,
     .keys = {{{.order = 59, .key = ".Ms.ClusterDeisotoping.areaCalculationScale"}}}},
    {.number = 90, .name = "MsDeisotoping.areaCalculationNormalization", .kind = Switch,
     .help = "divide area (volume in tims case) by interval length (area in tims case)?",
     .keys = {{{.order = 60, .key = ".Ms.ClusterDeisotoping.areaCalculationNormalization"}}}},
    {.number = 91, .name = "MsDeisotoping.debugTraceRequested", .kind = Switch,
     .keys = {{{.order = 61, .key = ".Ms.ClusterDeisotoping.debugTraceRequested"}}}},
    {.number = 92, .name = "MsDeisotoping.debugTraceCharge", .kind = Int, .numberDefault = 1,
     .typeText = "positive integer", .rule = kNonNegativeInteger,
     .keys = {{{.order = 62, .key = ".Ms.ClusterDeisotoping.debugTraceCharge"}}}},
    {.number = 93, .name = "MsDeisotoping.debugTraceMz", .kind = Double, .numberDefault = 0.0, .typeText = "double",
     .keys = {{{.order = 63, .key = ".Ms.ClusterDeisotoping.debugTraceMz"}}}},
    {.number = 94, .name = "MsDeisotoping.debugTraceRt", .kind = Double, .numberDefault = 0.0, .typeText = "double",
     .keys = {{{.order = 64, .key = ".Ms.ClusterDeisotoping.debugTraceRt"}}}},
    {.number = 95, .name = "MsDeisotoping.debugTraceMzTol", .kind = Double, .numberDefault = 0.01, .typeText = "double",
     .rule = kPositiveReal, .keys = {{{.order = 65, .key = ".Ms.ClusterDeisotoping.debugTraceMzTol"}}}},
    {.number = 96, .name = "MsDeisotoping.plotClusters", .kind = Switch,
     .keys = {{{.order = 79, .key = "ZarnWorkflow.Ms.ClusterDeisotoping.plotClusters", .finder = Lcms}}}},
    {.number = 97, .name = "MsDeisotoping.deltaPlotting", .kind = Switch,
     .keys = {{{.order = 80, .key = "ZarnWorkflow.Ms.ClusterDeisotoping.deltaPlotting", .finder = Lcms}}}},
    {.number = 98, .name = "MsDeisotoping.plotRegionRtLower", .kind = Double, .numberDefault = 0.0,
     .typeText = "double",
     .keys = {{{.order = 81, .key = "ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionRtLower", .finder = Lcms}}}},
    {.number = 99, .name = "MsDeisotoping.plotRegionRtUpper", .kind = Double, .numberDefault = 0.0,
     .typeText = "double",
     .keys = {{{.order = 82, .key = "ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionRtUpper", .finder = Lcms}}}},
    {.number = 100, .name = "MsDeisotoping.plotRegionMzLower", .kind = Double, .numberDefault = 0.0,
     .typeText = "double",
     .keys = {{{.order = 83, .key = "ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionMzLower", .finder = Lcms}}}},
    {.number = 101, .name = "MsDeisotoping.plotRegionMzUpper", .kind = Double, .numberDefault = 0.0,
     .typeText = "double",
     .keys = {{{.order = 84, .key = "ZarnWorkflow.Ms.ClusterDeisotoping.plotRegionMzUpper", .finder = Lcms}}}},
    {.number = 102, .name = "MsDeisotoping.timsRasterClusters", .kind = Switch,
     .keys = {{{.order = 113, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", .finder = Tims}}}},
    {.number = 103, .name = "MsDeisotoping.timsSplittingDisabled", .kind = Switch,
     .keys = {{{.order = 114, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsSplittingEnabled", .finder = Tims,
                .conversion = Negate}}}},
    {.number = 104, .name = "MsDeisotoping.timsSplitDeltaFactor", .kind = Double, .numberDefault = 9.0,
     .typeText = "double", .rule = kNonNegativeSingle,
     .keys = {{{.order = 112, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsSplitDeltaFactor", .finder = Tims}}}},
    {.number = 105, .name = "MsDeisotoping.timsStringNoCentroid", .kind = Switch,
     .keys = {{{.order = 115, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsStringCentroid", .finder = Tims,
                .conversion = Negate}}}},
    {.number = 106, .name = "MsDeisotoping.timsFilterSzRt", .kind = Int, .numberDefault = 3,
     .typeText = "positive integer", .rule = kPositiveInteger,
     .keys = {{{.order = 116, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzRt", .finder = Tims}}}},
    {.number = 107, .name = "MsDeisotoping.timsFilterSzMob", .kind = Int, .numberDefault = 3,
     .typeText = "positive integer", .rule = kPositiveInteger,
     .keys = {{{.order = 117, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzMob", .finder = Tims}}}},
    {.number = 108, .name = "MsDeisotoping.timsFilterSzMz", .kind = Int, .numberDefault = 2,
     .typeText = "positive integer", .rule = kPositiveInteger,
     .keys = {{{.order = 118, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsFilterSzMz", .finder = Tims}}}},
    {.number = 109, .name = "MsDeisotoping.timsCutoffFraction", .kind = Double, .numberDefault = 0.0,
     .typeText = "double", .rule = kFraction,
     .keys = {{{.order = 119, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsCutoffFraction", .finder = Tims}}}},
    {.number = 110, .name = "MsDeisotoping.timsSplitFactor", .kind = Double, .numberDefault = 1.38,
     .typeText = "double", .rule = kPositiveSingle,
     .keys = {{{.order = 120, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsSplitFactor", .finder = Tims}}}},
    {.number = 111, .name = "MsDeisotoping.timsSplitSigmaMob_", .kind = Double, .numberDefault = 0.0,
     .typeText = "double", .rule = kSplitSigma,
     .keys = {{{.order = 121, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsSplitSigmaMob_", .finder = Tims}}}},
    {.number = 112, .name = "MsDeisotoping.timsSplitSigmaRt_", .kind = Double, .numberDefault = 0.0,
     .typeText = "double", .rule = kSplitSigma,
     .keys = {{{.order = 122, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsSplitSigmaRt_", .finder = Tims}}}},
    {.number = 113, .name = "MsDeisotoping.timsMinClusterSizeRt", .kind = Int, .numberDefault = 0,
     .typeText = "integer", .rule = kNonNegativeInteger,
     .keys = {{{.order = 123, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsMinClusterSizeRt", .finder = Tims}}}},
    {.number = 114, .name = "MsDeisotoping.timsMinClusterSizeMob", .kind = Int, .numberDefault = 0,
     .typeText = "integer", .rule = kNonNegativeInteger,
     .keys = {{{.order = 124, .key = "MerleWorkflow.Ms.ClusterDeisotoping.timsMinClusterSizeMob", .finder = Tims}}}},
    {.number = 115, .name = "Dorix.sumPeakFinderResolution", .kind = Double, .numberDefault = 15000.0,
     .typeText = "positive double", .help = "resolution for dorix sum peak finder", .rule = kResolution,
     .keys = {{{.order = 126, .key = "MerleWorkflow.Msms.MsmsSource.sumPeakFinderResolution", .finder = Tims}}}},
}};

// Keys that get a constant and not the value of an option. They take part in the same numbering as
// the keys in the option rows and fill the places that those leave free: 15 lies between
// .substanceClass (14) and .chargeMax (16), for instance. Whoever moves or adds a key has to
// renumber across both tables.
constexpr std::array<TargetKey, 5> kFixedKeys{{
    {.order = 15, .key = ".chargeMin", .finder = Lcms, .conversion = FixedOne},
    {.order = 24, .key = ".Ms.Calibration.MassRecalibration.Calibration.calibrationModels",
     .conversion = FixedCalibrationModels},
    {.order = 33, .key = ".Ms.ClusterDeisotoping.chargeMin", .conversion = FixedOne},
    {.order = 74, .key = "ZarnWorkflow.MSMSDeisotoping.chargeMin", .finder = Lcms, .conversion = FixedOne},
    {.order = 129, .key = "MerleWorkflow.Msms.MSMSDeisotoping.proteomics", .finder = Tims, .conversion = FixedTrue},
}};
// clang-format on

// The checks below fail the build when a row contradicts itself or another row.

constexpr std::size_t indexOf(std::string_view name) {
    // A plain scan from the front, so the first row of a given name wins. The uniqueness check
    // below depends on this, and being constexpr the function serves both the static_asserts and
    // the lookups at run time.
    for (std::size_t i = 0; i < kOptions.size(); ++i) {
        // The match is exact and case-sensitive, on the long name without dashes. One-letter flags
        // are not looked at: "MsDeisotoping.massTolerance" is found, "d" is not.
        if (kOptions[i].name == name) return i;
    }
    // An unknown name yields the table's size, 115, one past the last valid index. Callers have to
    // compare with kOptions.size() before they index the table with the result.
    return kOptions.size();
}

// Ties each row's number to its position and keeps long names and one-letter flags unambiguous. A
// row inserted in the middle needs every later row renumbered, otherwise the static_assert on this
// function stops the build.
constexpr bool numberedInOrderWithUniqueNamesAndFlags() {
    // The index is compared with the row's own number below, so the loop runs over positions and
    // not over the rows themselves.
    for (std::size_t i = 0; i < kOptions.size(); ++i) {
        const OptionRow& row = kOptions[i];
        // Numbers count from 1 and positions from 0, so row 0 must have number 1 and row 114
        // number 115. Since indexOf returns the first match, a repeated name shows up at its
        // second use: if row 49 were also called "write", indexOf would give 0 and not 49. The
        // empty name is refused too, which catches a row that was left without one.
        if (row.number != static_cast<int>(i) + 1 || row.name.empty() || indexOf(row.name) != i) return false;
        // Looking back at the earlier rows only is enough, because each pair of rows is then
        // compared once, when the later of the two is reached.
        for (std::size_t j = 0; j < i; ++j) {
            // Many rows have no flag, so empty flags must not count as equal to each other. Case
            // matters: -u and -U, -l and -L, -m and -M, -r and -R are different flags and stand
            // side by side in the table.
            if (!row.flag.empty() && row.flag == kOptions[j].flag) return false;
        }
    }
    // Reached only when no row failed one of the tests, so an early return above always means a
    // contradiction in the table.
    return true;
}

// Checks the fields that describe an option to the parser: its default, its limit, its label and
// whether it is required. The value rules are checked apart from this, in rulesFitTheKind.
constexpr bool parserFieldsFitTheKind(const OptionRow& row) {
    // Only these two kinds have a numeric default; switches, texts and all list kinds do not.
    const bool number = row.kind == Int || row.kind == Double;
    // A default of 0 cannot be told from a default that was not given, so a stray 0 on a text
    // option passes, while 0.5 on a switch fails the build.
    if (!number && row.numberDefault != 0) return false;
    // Text defaults belong to String options only. For the list options this and the test before
    // it mean that they can have no default at all in the table.
    if (row.kind != String && !row.textDefault.empty()) return false;
    // An option with a parser constraint is labelled by it.
    if (row.limit != None && !row.typeText.empty()) return false;
    // An option that is not registered must not be required as well. Rows 32 to 35, the mobility
    // recalibration, are unregistered and therefore have to stay optional.
    if (!row.registered && row.required) return false;
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a new limit is added to the enum; until it has a case, the return after the switch
    // refuses the rows that use it.
    switch (row.limit) {
        // This None is OptionLimit's, made visible by the using enum declarations near the top.
        // RuleKind has a None of its own, which is why its enumerators are written with their full
        // name in the functions below and RuleKind is not opened in the same way: the two names
        // would collide.
        case None: return true;
        // Used by the two upper charge options, MsDeisotoping.upperCharge and
        // MsmsDeisotoping.upperCharge, both whole numbers.
        case C1: return row.kind == Int;
        // Used by Mgf.fillNonDeconvolutedValue and Workflow.lockMass. The lock mass also has a
        // value rule, kAnyMz, so a parser limit and a rule can stand in one row.
        case C2: return row.kind == Double;
        case C3:
        case C4:
        // The three text limits share one answer here, but they are not interchangeable: C5 is the
        // one that marks a unit option, and rulesFitTheKind looks for exactly that value.
        case C5: return row.kind == String;
    }
    // Reached when the limit is none of the values handled above. Returning false turns such a
    // value into a failed build and not into a row that goes unchecked.
    return false;
}

// Compares one rule with the kind of its option. It takes the rule as a parameter because a row
// can have two that need this test, its general rule and the one for ion-mobility runs.
constexpr bool ruleFitsTheKind(const OptionRow& row, const ValueRule& rule) {
    // Each kind of rule reads the option's value as one particular type, so every case names the
    // single option kind that holds that type.
    switch (rule.kind) {
        // A row without a rule holds a default ValueRule, whose kind is None, and fits any option.
        // The same goes for the second rule of the many rows that have no separate one for
        // ion-mobility runs.
        case RuleKind::None: return true;
        // The kinds have to match exactly, with no widening from int to double: kPositiveReal on
        // an Int option fails the build, although its limits could be compared with an int.
        case RuleKind::Integer: return row.kind == Int;
        // The reverse of the case above: a rule such as kPositiveInteger cannot stand on a Double
        // option, where it would promise a whole number that the parser does not insist on.
        case RuleKind::Real: return row.kind == Double;
        // Only a list of lists fits, as Workflow.referenceMassLists has it. The flat list kinds,
        // DoubleList and IntList, have no rule kind of their own, so rows of those kinds can only
        // go without a rule.
        case RuleKind::MassLists: return row.kind == DoubleLists;
        // The element lists arrive as plain text, so any String option would fit here; the table
        // uses the rule for elementsLower and elementsUpper.
        case RuleKind::ElementList: return row.kind == String;
    }
    // As in the other switches, an unhandled value counts as a misfit, which keeps a newly added
    // rule kind from passing unnoticed.
    return false;
}

/// A ppm rule belongs to a tolerance in Da; a unit option is a value of "Da" or "ppm".
constexpr bool rulesFitTheKind(const OptionRow& row) {
    // The ppm rule applies only while the unit is ppm, so a row with a ppm rule needs a Real rule
    // for the other unit as well. The option's kind needs no separate test against the ppm rule:
    // the general rule has to be Real here, and the last line of this function admits Real on
    // Double options only.
    if (row.ppmRule.kind != RuleKind::None && (row.rule.kind != RuleKind::Real || row.ppmRule.kind != RuleKind::Real)) {
        return false;
    }
    // An empty unitOption is the normal case and means Workflow.massToleranceUnit (-u), as
    // unitOptionIndex resolves it. Only a row with another unit names it:
    // Workflow.rawMassTolerance has Workflow.rawMassToleranceUnit (-U).
    if (!row.unitOption.empty()) {
        // The unit option is named by its text, so a typing error or a later renaming of that
        // option shows up here as an index equal to the table's size.
        const std::size_t unit = indexOf(row.unitOption);
        // The order of the tests matters: kOptions[unit] may be read only after the comparison
        // with the size has excluded a name that was not found. A unit option without a ppm rule
        // is refused as well, since the unit would then change nothing in the choice of the rule.
        if (row.ppmRule.kind == RuleKind::None || unit == kOptions.size() || kOptions[unit].limit != C5) return false;
    }
    // Both rules have to fit, also where the two differ in their range:
    // MsmsDeisotoping.upperCharge takes 1 to 100 in LC-MS runs and 0 to 100 in ion-mobility runs,
    // and both of these are Integer rules on an Int option.
    return ruleFitsTheKind(row, row.rule) && ruleFitsTheKind(row, row.ionMobilityRule);
}

// Says whether a conversion can work on the value of an option of this kind. It is asked for every
// used key of a row, so one option may feed several keys through different conversions, as
// FeatureWriter.enable does.
constexpr bool conversionFitsTheKind(Conversion conversion, OptionKind kind) {
    switch (conversion) {
        // Copy makes no demand on the kind, so list options pass too. It is also what a key gets
        // when its row names no conversion: the keys of Double and list options name none, and no
        // other conversion would be accepted for them.
        case Copy: return true;
        case Negate:
        // Both work on a yes or no. Negate serves options that switch something off while their
        // key switches it on: MsDeisotoping.noMultiAssignment feeds
        // .Ms.ClusterDeisotoping.multiAssignment, so giving the option sets the key to false, and
        // leaving it out sets it to true.
        case OrStoreMonoisotopic: return kind == Switch;
        case EnableDenoising:
        case DenoisingMode:
        // These three interpret a text. EnableDenoising and DenoisingMode stand together in the
        // row of timsDenoisingMode, where the one text feeds both a key that enables the denoising
        // and a key that names its mode.
        case RecalibParameter: return kind == String;
        // Goes with the rule kMsmsChargeMaxIonMobility, which admits 0 and says that it reads as
        // 1: a charge of 0 becomes 1 and a charge of 4 stays 4. The LC-MS key of the same option
        // needs no such step, because its rule starts at 1.
        case AtLeastOne: return kind == Int;
        case FixedOne:
        case FixedTrue:
        // The fixed conversions ignore any option value, so an option row that used one would
        // accept a value and then drop it. They are allowed in kFixedKeys only, where isFixed asks
        // for them.
        case FixedCalibrationModels: return false;
    }
    // An enumerator without a case ends here and is refused for every kind of option.
    return false;
}

// The counterpart of conversionFitsTheKind: it names the same three conversions that are refused
// there. A new constant conversion has to be added in both places, otherwise a row of kFixedKeys
// that uses it fails the build.
constexpr bool isFixed(Conversion conversion) {
    return conversion == FixedOne || conversion == FixedTrue || conversion == FixedCalibrationModels;
}

/// A complete key under one feature finder's prefix is set by that feature finder only.
constexpr bool finderFitsTheKey(const TargetKey& target) {
    // Called for used entries only, and a used entry without a key would have nothing to set.
    // Unused slots of a row never get this far, since rowsFitTheirKinds skips them.
    if (target.key.empty()) return false;
    // The dot is part of the prefix, so only keys below ZarnWorkflow are meant.
    // ZarnWorkflow.minClusterSize, for example, has to be marked Lcms; the mark cannot be left
    // out, because a key without one would not be limited to the LC-MS runs.
    if (target.key.starts_with("ZarnWorkflow.")) return target.finder == Lcms;
    // The same demand for the ion-mobility side. An option that feeds both modes therefore needs
    // two entries: Clustering.minClusterLength has one under ZarnWorkflow marked Lcms and one
    // under MerleWorkflow marked Tims.
    if (target.key.starts_with("MerleWorkflow.")) return target.finder == Tims;
    // Keys without either prefix may serve both feature finders or just one, so nothing can be
    // concluded from their text: .rawMassTolerance names no finder, .chargeMax is marked Lcms and
    // noFeatureFinding is marked Tims.
    return true;
}

// Runs the checks of single rows and single keys over both tables. What has to hold between rows,
// such as the numbering and the places of the keys, is left to the other checks.
constexpr bool rowsFitTheirKinds() {
    // The loop needs no position, because each test in it looks at one row; only rulesFitTheKind
    // reaches into another row, by name, to find a unit option.
    for (const OptionRow& row : kOptions) {
        // The parser's fields and the rules are tested first, and the keys after them. A
        // contradiction in any of them ends the evaluation, and the static_assert then reports the
        // whole group without naming the row.
        if (!parserFieldsFitTheKind(row) || !rulesFitTheKind(row)) return false;
        // Every row has the same fixed number of key slots, whether it uses them or not. Options
        // that only steer the command line itself, such as write and readconfig, use none.
        for (const TargetKey& target : row.keys) {
            // An order of 0 marks an unused slot, because the places for setting keys count from
            // 1.
            if (target.order == 0) {
                // A key that stands in a slot without an order is most likely an entry whose order
                // was forgotten. Without this test it would pass for an unused slot and the key
                // would never be set.
                if (!target.key.empty()) return false;
                continue;
            }
            // Only used slots are tested here. An unused one has an empty key, which
            // finderFitsTheKey would refuse, so the continue above has to come before this line.
            if (!conversionFitsTheKind(target.conversion, row.kind) || !finderFitsTheKey(target)) return false;
        }
    }
    // The fixed keys belong to no option, so there is no kind to compare their conversion with and
    // isFixed takes the place of conversionFitsTheKind.
    for (const TargetKey& target : kFixedKeys) {
        // Any other conversion would need the value of an option, which these entries do not have.
        // The test of the finder is the same as for the option rows.
        if (!isFixed(target.conversion) || !finderFitsTheKey(target)) return false;
    }
    return true;
}

/// Every key is set at one place of the order, and the places run from 1 without a gap.
constexpr bool keysOrderedWithoutGapOrTwin() {
    // Counts how often each place is used, with the place itself as the index. The array is one
    // longer than the number of keys so that the last place, kTargetKeyCount, is a valid index;
    // slot 0 gathers the unused slots of the rows and is left out at the end.
    std::array<int, kTargetKeyCount + 1> seen{};
    // Captures the array by reference, so that the calls from both loops add to the same counts.
    // It returns false for an order that has no slot.
    const auto count = [&seen](const TargetKey& target) {
        // Has to come before the array is used as it guards the index. An order above
        // kTargetKeyCount usually means that a key was added without raising that constant.
        if (target.order < 0 || target.order > kTargetKeyCount) return false;
        ++seen[target.order];
        return true;
    };
    // Goes through the slots of all rows, including the unused ones, because count accepts their
    // order of 0.
    for (const OptionRow& row : kOptions) {
        for (const TargetKey& target : row.keys) {
            // Stops at the first order that is out of range. Places used twice or not at all can
            // be seen only when both tables have been counted, so they are judged at the end.
            if (!count(target)) return false;
        }
    }
    // The fixed keys are counted into the same array as the options' keys; without them the places
    // 15, 24, 33, 74 and 129 would look like gaps.
    for (const TargetKey& target : kFixedKeys) {
        // In this table an order of 0 cannot mean an unused slot, since every entry is there to be
        // set, so it is refused here and not counted into slot 0.
        if (target.order == 0 || !count(target)) return false;
    }
    // A count of 0 is a gap and a count of 2 or more a twin. If .chargeMin were moved from 15 to
    // 14, for example, place 14 would count 2 and place 15 would count 0, and either one fails the
    // test. As the highest order in the tables is 131, this also holds kTargetKeyCount to exactly
    // 131.
    return std::all_of(seen.begin() + 1, seen.end(), [](int n) { return n == 1; });
}

/// An advised value lies above the narrow limit, never on it, and within the wide one; limits not
/// judged are all 0.
constexpr bool advisedInsideTheLimits(const ToleranceLimits& limits) {
    // A highest limit of 0 stands for limits that are not judged. The other two values must then
    // be 0 as well, so that a half-filled set of limits does not pass for an empty one. Rows
    // without any advice pass through here.
    if (limits.highest == 0) return limits.lowest == 0 && limits.advised == 0;
    // The lower comparison is strict and the upper one is not. The Da limits of the clustering
    // advice make use of this: 0.009 < 0.01 and 0.01 <= 0.01 hold, so the wide limit itself may be
    // advised, while advising 0.009 would fail.
    return limits.lowest < limits.advised && limits.advised <= limits.highest;
}

/// The advice belongs to a mass tolerance with a unit option; an option shaping the clusters is a
/// number, and the places of each mode's shaping options run from 1 without a gap or twin.
constexpr bool adviceAndShapingFitTheRows() {
    // Counts the places of the shaping options in LC-MS runs; slot 0 gathers the options that
    // shape only the other mode. The size is the number of options plus one, since even if every
    // option shaped the clusters the places could not run past 115.
    std::array<int, kOptions.size() + 1> lcms{};
    // The same for ion-mobility runs. The two modes are numbered apart from each other:
    // Clustering.minClusterLength is at place 1 in one and at place 2 in the other.
    std::array<int, kOptions.size() + 1> ionMobility{};
    // One pass serves two checks on each row, first the advice on its tolerance and then its place
    // among the shaping options.
    for (const OptionRow& row : kOptions) {
        // A non-empty stage is what marks a row as having advice, and a ppm rule is what marks it
        // as a mass tolerance whose unit can be chosen. Advice given in both Da and ppm makes
        // sense on such a row only.
        if (!row.advice.stage.empty() && row.ppmRule.kind == RuleKind::None) return false;
        const ToleranceAdvice& advice = row.advice;
        // All four sets are tested for each row, since sets that are not judged pass as all zeros.
        // The clustering advice fills the first two, the de-isotoping advice all four.
        if (!advisedInsideTheLimits(advice.da) || !advisedInsideTheLimits(advice.ppm) ||
            !advisedInsideTheLimits(advice.ionMobilityDa) || !advisedInsideTheLimits(advice.ionMobilityPpm)) {
            return false;
        }
        // Widened with a mass tolerance of the same unit option, to a wider limit than alone.
        if (advice.widenedWith.empty() != (advice.widenedHighest == 0)) return false;
        // Only the clustering advice is widened: -m may go up to 0.05 Da, and not just 0.01, when
        // MsDeisotoping.massTolerance is at least as wide. Both rows leave unitOption empty, so
        // both follow -u and their widths can be compared directly.
        if (!advice.widenedWith.empty()) {
            // The partner is named by its text like a unit option, so a renamed option is noticed
            // here at compile time.
            const std::size_t partner = indexOf(advice.widenedWith);
            // The comparison with the size comes first and protects the two reads of
            // kOptions[partner] after it. The partner needs the same unit option, because
            // otherwise one width could be in Da and the other in ppm. The widened limit is held
            // against the Da limit and has to exceed it: 0.05 against 0.01 in the present table.
            if (partner == kOptions.size() || kOptions[partner].ppmRule.kind == RuleKind::None ||
                kOptions[partner].unitOption != row.unitOption || advice.widenedHighest <= advice.da.highest) {
                return false;
            }
        }
        // Holds one place for each mode, where 0 means that the option does not shape the clusters
        // in that mode.
        const ClusterShaping& shaping = row.shapesClusters;
        // Negative places are refused before they are used as an index below; converted to the
        // array's unsigned index type they would become huge.
        if (shaping.lcms < 0 || shaping.ionMobility < 0) return false;
        // Leaves the rows that shape nothing in either mode. They may be of any kind, so this has
        // to come before the test for a number.
        if (shaping.lcms == 0 && shaping.ionMobility == 0) continue;
        // Switches, texts and lists cannot take a place among the shaping options, whichever mode
        // they would belong to.
        if (row.kind != Int && row.kind != Double) return false;
        // No upper bound is tested here: a place past the end of the array is not a constant
        // expression, so the compiler rejects the static_assert that evaluates this function.
        ++lcms[shaping.lcms];
        // An option that shapes one mode only adds to slot 0 of the other, as
        // Clustering.splitFactor does here with its LC-MS place of 3. That slot is never judged,
        // so any number of such options is fine.
        ++ionMobility[shaping.ionMobility];
    }
    // Tests one array of counts. Unlike for the keys, no constant says how many places there
    // should be, so the end of the run is found from the counts themselves.
    const auto placedOnceFromOne = [](const auto& seen) {
        // Starts at 1 to leave out slot 0 and walks on while each place is taken exactly once.
        // With the present rows it stops at 8 for LC-MS (places 1 to 7) and at 11 for ion mobility
        // (places 1 to 10).
        std::size_t end = 1;
        while (end < seen.size() && seen[end] == 1) ++end;
        // Behind the run nothing may be counted any more. Counts of 1, 0, 1 stop the walk at the
        // gap, and the last 1 then fails the test; a twin stops the walk at its own count of 2 and
        // fails at once. If the run reaches the end of the array, the range is empty and the test
        // holds.
        return std::all_of(seen.begin() + end, seen.end(), [](int n) { return n == 0; });
    };
    // Both modes have to pass, each by its own numbering, so changing an option's place in one
    // mode does not call for a change in the other.
    return placedOnceFromOne(lcms) && placedOnceFromOne(ionMobility);
}

// With this, a row's number less one is its index in the table. The later checks look options up
// by name and rely on each name meaning one row.
static_assert(numberedInOrderWithUniqueNamesAndFlags(), "option rows: numbers in order, names and flags unique");
// Covers every row and every fixed key, but the message cannot say which one failed; after a
// change to the table, the rows just touched are the place to look.
static_assert(rowsFitTheirKinds(), "option rows: defaults, constraints, rules and conversions fit the option's kind");
// A new key needs an order, a shift of all later orders in both tables if it goes in the middle,
// and a kTargetKeyCount raised by one. Leaving out any of these steps fails here.
static_assert(keysOrderedWithoutGapOrTwin(), "option rows: each key has one place in the order of setting");
// Fails after a change to the limits as well as after a change to the places. A narrow limit
// raised to the advised value, for example, needs a new advised value along with it.
static_assert(adviceAndShapingFitTheRows(),
              "option rows: advice on mass tolerances inside their limits, shaping places without gaps");
// These options are also reached through constants that hold their index, without a lookup by
// name. A row inserted before one of them shifts it: Workflow.massToleranceUnit has number 19 and
// so index 18, and a new row ahead of it calls for 19 in the constant. The constants have to be
// changed together with the rows.
static_assert(indexOf("write") == option::kWrite && indexOf("readconfig") == option::kReadconfig &&
              indexOf("ff") == option::kFeatureFinder &&
              indexOf("MsDeisotoping.storeMonoisotopicPeaks") == option::kStoreMonoisotopicPeaks &&
              indexOf("Workflow.massToleranceUnit") == option::kMassToleranceUnit);

}  // namespace

// The span refers to the constant table itself, which lives as long as the program, so callers may
// keep it. Its positions are the indices that optionIndex returns and unitOptionIndex takes and
// returns.
std::span<const OptionRow> optionTable() { return kOptions; }

// Lookup by long name for callers outside the table, with an exception in place of the
// out-of-range index that indexOf gives. It scans the rows on each call, so code that needs an
// index often does better to keep it.
std::size_t optionIndex(std::string_view name) {
    const std::size_t index = indexOf(name);
    // An unknown name is a mistake in the program and not in the user's input, hence a
    // logic_error. The name is copied into a std::string so that it can be joined to the text of
    // the message.
    if (index == kOptions.size()) throw std::logic_error("no option " + std::string(name));
    return index;
}

// Finds which option gives the unit of a mass tolerance, as an index into the same table. The
// caller passes the index of the tolerance, not its number, and may ask only for options that have
// a ppm rule.
std::size_t unitOptionIndex(std::size_t index) {
    // at() checks the range, so an index of 115 or more throws std::out_of_range; that includes
    // the size that indexOf uses for a name it did not find.
    const OptionRow& row = kOptions.at(index);
    // Options without a ppm rule have no selectable unit, even if they are widths in m/z:
    // TimsClustering.mzTolerance is in Da whatever -u says, and asking for its unit here throws.
    if (row.ppmRule.kind == RuleKind::None) throw std::logic_error("no mass tolerance " + std::string(row.name));
    // For -d and -m the result is the index of Workflow.massToleranceUnit, 18; for -R it is that
    // of Workflow.rawMassToleranceUnit, 22. The lookup by name cannot throw for a row of this
    // table, because rulesFitTheKind has already found every named unit option at compile time.
    return row.unitOption.empty() ? option::kMassToleranceUnit : optionIndex(row.unitOption);
}

// Like optionTable, a view of a constant table that stays valid for the whole run. The orders of
// these entries lie between those of the option rows, so code that sets the keys in their order
// has to bring both tables together first.
std::span<const TargetKey> fixedKeys() { return kFixedKeys; }

}  // namespace vexo::zarn
