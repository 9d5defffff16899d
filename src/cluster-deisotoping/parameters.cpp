// Declaration, filling and text form of the de-isotoping and preparation settings.

#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoping_events.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/parameter_table.hpp"

#include <boost/any.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vexo::algorithm {

namespace {

using lcms_cluster_deisotoping::throwLogic;
using lcms_cluster_deisotoping::throwProcessingEvent;
namespace events = deisotoping_events;

// The position of a name is the numeric value of its SubstanceClass: substanceClassToString
// indexes this list and substanceClassFromString casts the index back. Reordering the names would
// silently change which class a text selects. patternRows also uses the list as the permitted
// values of the key substanceClass, so a new name is accepted there at once.
const std::vector<std::string>& substanceNames() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<std::string> names{"peptides", "glycans", "small molecules", "oligonucleotides"};
    return names;
}

// Builds one message form for all checks and throws it as kInvalidParameters. Key minNumClusters
// with the rule "at least 1" and the value 0 gives "minNumClusters must be at least 1
// (minNumClusters = 0)". T can be any type that has an output operator.
template <class T>
[[noreturn]] void invalid(const std::string& key, const std::string& rule, const T& value) {
    std::ostringstream os;
    os << key << " must be " << rule << " (" << key << " = " << value << ")";
    // This call must not return, because the function is declared noreturn and the callers have no
    // path after it.
    throwProcessingEvent(events::kInvalidParameters, os.str());
}

// Refuses NaN and both infinities besides zero and negative numbers. Infinity needs the isfinite
// test, as it would pass the comparison with 0.
void requirePositive(const std::string& key, float v) {
    if (!std::isfinite(v) || !(v > 0)) invalid(key, "finite and positive", v);
}
// Checks nothing but finiteness, so zero and negative values pass. The parameter is a double,
// which also takes float settings without changing their value.
void requireFinite(const std::string& key, double v) {
    if (!std::isfinite(v)) invalid(key, "finite", v);
}
// For counts and sizes in whole units: 0 and negative numbers are refused, 1 is the smallest value
// accepted.
void requireAtLeastOne(const std::string& key, std::int32_t v) {
    if (v < 1) invalid(key, "at least 1", v);
}

// Turns a list of permitted texts into a constraint that a row can share. The rows that use it
// hold text in the parameter set and an enum or number in the record.
std::shared_ptr<nupf::IConstraint> values(std::vector<std::string> texts) {
    return std::make_shared<nupf::ValuesConstraint<std::string>>(texts);
}

using P = DeisotopingParameters;
using Q = ClusterPreparationParameters;
using nupf::convertedRow;
using nupf::row;

// Only the exact text "positive" gives 1, and any other text gives -1. The row of the key polarity
// permits just the two names, so the fallback stands for "negative" there.
std::int32_t polarityFromText(const std::string& text) { return text == "positive" ? 1 : -1; }
// The reverse of polarityFromText for 1 and -1. It goes by the sign, so 0 would be shown as
// negative.
std::string polarityText(std::int32_t polarity) { return polarity > 0 ? "positive" : "negative"; }

// Prints both ends as one entry, for example [1,5]. The row of chargeMin uses it under the name
// chargeRange, which is why the row of chargeMax is marked as unprinted.
void printChargeRange(std::ostream& os, const P& p) {
    os << "[" << p.chargeRange.chargeMin << "," << p.chargeRange.chargeMax << "]";
}
// Prints the value together with its unit, for example 10 ppm, since the number means little
// alone. The row of massToleranceUnit is therefore left out of the text form.
void printMassTolerance(std::ostream& os, const P& p) {
    os << p.massTolerance << " " << ToleranceUnit::toString(p.massToleranceUnit);
}

/// The keys of the isotope pattern model (the pattern settings).
std::vector<nupf::ParameterRow<P>> patternRows() {
    // One constraint object serves both ends of the charge range. It limits each end for itself to
    // 1 to 10; that the lower end does not exceed the upper one is tested in
    // DeisotopingParameters::fromParameterSet, once both are read.
    const auto charges = std::make_shared<nupf::RangeConstraint<int>>(1, 10);
    // A row made with convertedRow holds text in the parameter set but another type in the record,
    // so it carries two functions, one for each direction. The two must be inverse to each other
    // for the permitted texts, or a setting would be printed differently from how it was entered.
    return {
        convertedRow<std::string, P>(
            "substanceClass", &P::substanceClass,
            "Substance in sample: 'peptides', 'glycans', 'small molecules' or 'oligonucleotides'",
            substanceClassFromString, substanceClassToString)
            .require()
            .constrain(values(substanceNames()))
            .named("substance class"),
        row<P>("chargeMin", &P::chargeRange, &ChargeRange::chargeMin,
               "minimum charge allowed for deconvolution results.")
            .require()
            .constrain(charges)
            .named("chargeRange")
            .printedAs(printChargeRange),
        // The key's default is 3 while the record's is 5: stored settings and the documented key
        // default rely on the 3, and a record made without a parameter set keeps its 5.
        row<P>("chargeMax", &P::chargeRange, &ChargeRange::chargeMax, 3,
               "maximum charge allowed for deconvolution results. 0 = determine automatically ")
            .require()
            .constrain(charges)
            .unprinted(),
        convertedRow<std::string, P>("polarity", &P::polarity, "polarity, polarity: positive or negative",
                                     polarityFromText, polarityText)
            .require()
            .constrain(values({"positive", "negative"})),
        row<P>("maxIsotopePatternError", &P::maxIsotopePatternError, "maximum error in isotope pattern fitting"),
        row<P>("isotopePatternsFile", &P::isotopePatternsFile,
               "small molecules: path to file with table: 6 x M/Z and 6 isotope intensities"),
        row<P>("mzRangesStart", &P::mzRangesStart,
               "isotope pattern model starts here (small molecules as well as averagine model)"),
        row<P>("mzRangesEnd", &P::mzRangesEnd, "isotope pattern model ends here (only averagine model)"),
        row<P>(
            "mzRangesWindowSize", &P::mzRangesWindowSize,
            "small molecules: isotope patterns are computed for overlapping ranges of this size (a pattern search is "
            "done over one range)"),
        row<P>("mzRangesTreeStep", &P::mzRangesTreeStep,
               "small molecules: MZ step from one isotope pattern range to the next"),
        row<P>("mzRangesIntervalsStep", &P::mzRangesIntervalsStep,
               "small molecules: for calculating MZ isotope search intervals. step from one MZ range to the next"),
        row<P>("patternMzStep", &P::patternMzStep, "MZ step for averagine patterns"),
        row<P>("elementsLower", &P::elementsLower, "additional elements for isotope pattern computation: min. number"),
        row<P>("elementsUpper", &P::elementsUpper, "additional elements for isotope pattern computation: max. number"),
    };
}

/// Seeds, correlation, matching and the choice of essential isotopes.
std::vector<nupf::ParameterRow<P>> matchingRows() {
    // The permitted range of maxIsotopes, with both 2 and 100 named as limits.
    const auto isotopes = std::make_shared<nupf::RangeConstraint<int>>(2, 100);
    // In effect a lower limit only, as the upper end is the largest finite double. The rows of
    // absoluteAbundanceThreshold and precursorAssignmentThreshold share it.
    const auto nonNegative = std::make_shared<nupf::RangeConstraint<double>>(0.0, std::numeric_limits<double>::max());
    // The rows of minNumClusters and minNumClusters_enforce carry no constraint here. Their lower
    // limit and their relation to each other are handled in
    // DeisotopingParameters::fromParameterSet, because the second depends on the value read for
    // the first.
    return {
        row<P>("minCorrelation", &P::minCorrelation,
               "clusters must have at least this correlation to be part of the same isotope group."),
        row<P>("minPointsInCommon", &P::minPointsInCommon,
               "minimum number of RT points that clusters must have in common for calculation of correlation"),
        row<P>("smallMoleculesAllowedGaps", &P::smallMoleculesAllowedGaps,
               "maximum number of gaps when substanceClass is SmallMolecules"),
        row<P>("minNumClusters", &P::minNumClusters, "minimum number of clusters in an isotope cluster"),
        row<P>("maxIsotopes", &P::maxIsotopes, "look for at most so many isotopes").constrain(isotopes),
        row<P>("massTolerance", &P::massTolerance,
               "massTolerance to find isotopes (applied to mean MZ of input clusters)")
            .require()
            .printedAs(printMassTolerance),
        row<P>("fineStructureMassTolerance", &P::fineStructureMassTolerance,
               "within this tolerance range around isotope positions peaks are reported"),
        row<P>(
            "reportFineStructure", &P::reportFineStructure,
            "if true, all peaks for positions [-1, maxIsotopes-1] (with pos. 0 first isotope of feature) are reported"),
        convertedRow<std::string, P>("massToleranceUnit", &P::massToleranceUnit, "unit for mass tolerance",
                                     ToleranceUnit::fromString, ToleranceUnit::toString)
            .require()
            .constrain(values({"Da", "ppm"}))
            .unprinted(),
        row<P>(
            "absoluteAbundanceThreshold", &P::absoluteAbundanceThreshold,
            "Ions must have at least this absolute abundance to be used as seed cluster for a component. Default 0.0")
            .constrain(nonNegative),
        row<P>("precursorAssignmentThreshold", &P::precursorAssignmentThreshold,
               "for components with higher intensity in mz-window of trigger (relative to max. intensity) "
               "isotope-clusters "
               "are enforced")
            .constrain(nonNegative),
        row<P>("isotopePatternCoverage", &P::isotopePatternCoverage,
               "fraction of isotope pattern which must be covered (starting from the largest peaks)"),
        row<P>("maxClusterOverlap", &P::maxClusterOverlap,
               "maximum overlap between isotope clusters (calculated as number of overlapping essential components "
               "divided "
               "by the minimum size of both clusters)"),
        row<P>("multiAssignment", &P::multiAssignment,
               "is assignment of multiple isotope-clusters to a trigger possible?"),
        row<P>("assignment_minFraction", &P::assignment_minFraction,
               "in assignment: required fraction of max. intensity-sum. Clusters with bigger value are candidates for "
               "assignment."),
        row<P>("corOverErrThreshold", &P::corOverErrThreshold,
               "in 'firstBetterThanSecond': used for decision whether matching-error or sum of correlations is used to "
               "determine better cluster"),
        row<P>(
            "minCorrelatedFraction", &P::minCorrelatedFraction,
            "if correlationCriterion is COR_ESSENTIAL_FRACTION: fraction of essential isotopes which must correlate"),
        row<P>("enforcePrecursor", &P::enforcePrecursor, "enforce features for clusters close to MSMS triggers?"),
        row<P>("minExistFraction", &P::minExistFraction, "fraction of essential isotopes which must exist"),
        row<P>("minNumErrorIsotopes", &P::minNumErrorIsotopes,
               "compute isotope pattern error over at least so many isotope positions"),
        row<P>("includeAllZeros", &P::includeAllZeros,
               "if true, all empty positions are included in error computation"),
        row<P>("maxNumEssential", &P::maxNumEssential,
               "max. number of \"essential\" isotopes, currently only used when 'useIsotopePatternCoverage' false"),
        row<P>("minNumClusters_enforce", &P::minNumClusters_enforce, ""),
        row<P>("storeMonoisotopicPeaks", &P::storeMonoisotopicPeaks,
               "store peaks of monoisotopic cluster in LcmsIsotopeCluster-objects?"),
        row<P>(
            "useIsotopePatternCoverage", &P::useIsotopePatternCoverage,
            "If true, the fraction 'isotopePatternCoverage' of the isotope pattern defines the \"essential\" isotopes. "
            "Otherwise 'detectionThreshold' or 'scaleToDetectThresh' is used."),
    };
}

/// Thresholds, correlation criterion and the feature intervals and areas.
std::vector<nupf::ParameterRow<P>> selectionRows() {
    // The permitted texts come from the same functions that the rows use for conversion, so a
    // renamed value changes in both places together.
    std::vector<std::string> criteria, methods;
    // Relies on the enumerators being numbered 0 to 3 without gaps. A further criterion needs a
    // higher bound here and in stringToCorCrit, or its name would be neither permitted nor
    // recognized.
    for (std::int32_t i = 0; i < 4; ++i) criteria.push_back(P::corCritToString(static_cast<CorrelationCriterion>(i)));
    // The same scheme for the two interval methods, numbered 0 and 1. stringToMethod compares with
    // literal texts instead of looping, so a new method needs a branch there as well.
    for (std::int32_t i = 0; i < 2; ++i) methods.push_back(P::methodToString(static_cast<FeatureIntervalMethod>(i)));
    return {
        row<P>("scaleToDetectThresh", &P::scaleToDetectThresh,
               "only if detectionThreshold <= 0: intensity threshold is computed as 'scaleToDetectThresh' times the "
               "median "
               "intensity of the cluster apexes"),
        row<P>("scaleToCorThresh", &P::scaleToCorThresh,
               "if correlationCriterion != COR_ESSENTIAL_FRACTION: correlation threshold is scaleToCorThresh x median "
               "cluster apex intensity. Higher intensities are expected to correlate (but not more than maxNumCor)"),
        convertedRow<std::string, P>(
            "correlationCriterion", &P::correlationCriterion,
            "CorEssentialFraction: 'minCorrelatedFraction' of essential peaks, COR_THRESH_*: compare expected and/or "
            "measured peaks with threshold (see scaleToCorThresh)",
            P::stringToCorCrit, P::corCritToString)
            .constrain(values(criteria)),
        row<P>("maxNumCor", &P::maxNumCor,
               "when correlationCriterion != COR_ESSENTIAL_FRACTION: at most 'maxNumCor' isotopes are expected to "
               "correlate"),
        row<P>("detectionThreshold", &P::detectionThreshold,
               "If 'useIsotopePatternCoverage' is false, the threshold is used to decide whether an isotope is "
               "\"essential\" (if 0, scaleToDetectThresh is used instead)."),
        row<P>("minSeedClusterLength", &P::minSeedClusterLength, "minimum size of seed cluster"),
        row<P>(
            "compareScaleI", &P::compareScaleI,
            "used as intensity weight in computation of quality measure for isotope clusters (in cluster comparison)"),
        row<P>("saturationFraction", &P::saturationFraction,
               "this fraction of the maximum intensity is considered as not saturated (for bigger intensities we don't "
               "know)"),
        row<P>("areaIntensity", &P::areaIntensity,
               "if true, the area under the chromatographic peak is taken as compound intensity"),
        convertedRow<std::string, P>(
            "featureIntervalMethod", &P::featureIntervalMethod,
            "method for computation of rt and mobility intervals for isotope clusters (BoundingBox, FWHM)",
            P::stringToMethod, P::methodToString)
            .constrain(values(methods)),
        row<P>("featureIntervalFwhmScale", &P::featureIntervalFwhmScale,
               "scale FWHM interval by this factor to get feature interval"),
        row<P>("areaCalculationScale", &P::areaCalculationScale,
               "scale threshold interval (see areaCalculationIntervalFactor) by this factor for area calculation"),
        row<P>(
            "areaCalculationIntervalFactor", &P::areaCalculationIntervalFactor,
            "for area calculation: scale max. intensity with this factor to derive threshold for interval computation"),
        row<P>("areaCalculationNormalization", &P::areaCalculationNormalization,
               "when 'areaIntensity' true: divide area (volume in tims case) by interval length (area in tims case)?"),
    };
}

/// Tracing, plotting, association preconditions and output; the three mobility keys last.
std::vector<nupf::ParameterRow<P>> diagnosticRows() {
    // A row with after() names the key behind which it is printed, which leaves its place in the
    // declaration order alone. showPlots, for instance, is declared before the plot borders but
    // printed after plotBorderMz. The mobility keys use it to appear next to related settings. The
    // argument is a plain text, so renaming a key means changing it in these calls too.
    return {
        row<P>("debugTraceRequested", &P::debugTraceRequested, "trace detection of expected feature?"),
        row<P>("debugTraceCharge", &P::debugTraceCharge, "expected charge"),
        row<P>("debugTraceMz", &P::debugTraceMz, "expected M/Z"),
        row<P>("debugTraceRt", &P::debugTraceRt, "expected retention time"),
        row<P>("debugTraceMzTol", &P::debugTraceMzTol, "M/Z tolerance"),
        row<P>("debugTraceRtTol", &P::debugTraceRtTol, "retention time tolerance"),
        row<P>("plotClusters", &P::plotClusters,
               "plot all detected isotope clusters? (PYTHON_ENABLED must be defined in python_plotting)"),
        row<P>("plotAssignedClusters", &P::plotAssignedClusters,
               "plot isotope clusters which are assigned to triggers?"),
        row<P>("showPlots", &P::showPlots,
               "if true, plots are displayed interactively, otherwise they are saved as image")
            .after("plotBorderMz"),
        row<P>("plotBorderRt", &P::plotBorderRt, "RT border in plots"),
        row<P>("plotBorderMz", &P::plotBorderMz, "MZ border in plots"),
        row<P>("plotRegionRtLower", &P::plotRegionRtLower, ""),
        row<P>("plotRegionRtUpper", &P::plotRegionRtUpper, ""),
        row<P>("plotRegionMobLower", &P::plotRegionMobLower, ""),
        row<P>("plotRegionMobUpper", &P::plotRegionMobUpper, ""),
        row<P>("plotRegionMzLower", &P::plotRegionMzLower, ""),
        row<P>("plotRegionMzUpper", &P::plotRegionMzUpper, ""),
        row<P>("deltaPlotting", &P::deltaPlotting, ""),
        row<P>("hashMask", &P::hashMask, "for debugging: used to mask out contributions in result hash computation"),
        row<P>("isotopeThreshold", &P::isotopeThreshold,
               "relative threshold for incorporation of non-essential isotopes into feature. if <= 0, not used (abs. "
               "threshold maxIsotopePatternError used)."),
        row<P>("assignConflicting", &P::assignConflicting,
               "if true, features which are assigned to precursors may be conflicting "),
        row<P>(
            "assignmentFwhm", &P::assignmentFwhm,
            "assignment precondition: if true, the FWHM of a feature (rt+mobility) must overlap with isolation window"),
        row<P>("isolationCenterInFwhm", &P::isolationCenterInFwhm,
               "assignment precondition: if true, the center of the isolation window must lie within the feature FWHM "
               "(rt+mobility)"),
        row<P>("isolationMzInFeatureInterval", &P::isolationMzInFeatureInterval,
               "assignment precondition: if true, the M/Z center of the isolation window must lie within the feature "
               "interval"),
        row<P>("timsOutputRawData", &P::timsOutputRawData,
               "only if true, raw data points are written to result data structure"),
        row<P>("dbgFName", &P::dbgFName, ""),
        row<P>("dbgTargetType", &P::dbgTargetType, ""),
        row<P>("mobilityTolerance_", &P::mobilityTolerance_,
               "maximum difference of mobility centroids between isotopes. Set only for string type clusters!")
            .only(nupf::kGroup4d)
            .after("reportFineStructure"),
        row<P>("debugTraceMob", &P::debugTraceMob, "expected mobility").only(nupf::kGroup4d).after("debugTraceRt"),
        row<P>("minNumRawPeaks", &P::minNumRawPeaks, "minimum number of raw data points in seed cluster")
            .only(nupf::kGroup4d)
            .after("minSeedClusterLength"),
    };
}

/// Every de-isotoping key in the order the node declares them; the text form's order differs
/// where a row says after which one it is printed.
const nupf::ParameterTable<P>& deisotopingTable() {
    // Built by the lambda on the first call and shared by declare, read and write from then on, so
    // the three cannot disagree about keys or their order.
    static const nupf::ParameterTable<P> table = [] {
        std::vector<nupf::ParameterRow<P>> rows;
        // The order of the four calls sets the order of declaration, so moving a part moves all
        // its keys. A braced list gives read-only elements, so the rows are copied here rather
        // than moved; this happens once per program run.
        for (auto part : {patternRows(), matchingRows(), selectionRows(), diagnosticRows()}) {
            rows.insert(rows.end(), part.begin(), part.end());
        }
        // The finished list is handed over by move, as it is not needed after this.
        return nupf::ParameterTable<P>(std::move(rows));
    }();
    return table;
}

/// The raster and string settings, declared only for ion-mobility data.
std::vector<nupf::ParameterRow<Q>> timsPreparationRows() {
    // The rows carry no group mark of their own; preparationTable marks each of them for the 4d
    // group. A key added to this list thus becomes an ion-mobility key without further work. The
    // voxel and filter sizes have no constraint here and get their lower limit of 1 in
    // ClusterPreparationParameters::fromParameterSet.
    return {
        row<Q>("timsRasterClusters", &Q::timsRasterClusters,
               "internal representation of clusters: as strings or as rasterized \"patches\""),
        row<Q>("timsStringCentroid", &Q::timsStringCentroid,
               "for TIMS data (string clusters): take intensity and m/z at max. intensity or intensity weighted "
               "centroid?"),
        row<Q>("timsVoxelSzRt", &Q::timsVoxelSzRt, "so many positions of underlying RT raster form one raster cell"),
        row<Q>("timsVoxelSzMob", &Q::timsVoxelSzMob,
               "so many positions of underlying mobility raster form one raster cell"),
        row<Q>("timsVoxelSzMz", &Q::timsVoxelSzMz, "so many positions of underlying MZ raster form one raster cell"),
        row<Q>("timsFilterSzRt", &Q::timsFilterSzRt,
               "convolution (simple sum) over so many raster cells on retention time axis"),
        row<Q>("timsFilterSzMob", &Q::timsFilterSzMob, "analog to 'timsFilterSzRt' for mobility"),
        row<Q>("timsFilterSzMz", &Q::timsFilterSzMz, "analog to 'timsFilterSzRt' for m/z"),
        row<Q>("timsCutoffFraction", &Q::timsCutoffFraction,
               "fuzzy border areas of tims clusters are cut off (so that areas where all intensities are below "
               "'timsCutoffFraction' x apex intensity are excluded "),
        row<Q>("timsKSizeMz", &Q::timsKSizeMz, "kernel size for m/z filtering (in 2D)"),
        row<Q>("timsDeghosting", &Q::timsDeghosting,
               "if true, artifacts from abundant clusters (smaller duplicates at higher and lower MZs) are eliminated"),
        row<Q>("timsDeghostingMultiplier", &Q::timsDeghostingMultiplier,
               "multiply intensity thresholds in deghosting with this factor for sensitivity control"),
        row<Q>("timsSplitDeltaFactor", &Q::timsSplitDeltaFactor,
               "multiply with median of mean cluster intensities to derive delta for splitting"),
        row<Q>("timsSplitFactor", &Q::timsSplitFactor,
               "split factor (analog to clusteringSplitFactor) for splitting of tims clusters"),
        row<Q>("timsSplitSigmaMob_", &Q::timsSplitSigmaMob_, "gaussian sigma for mobility smoothing in splitting"),
        row<Q>("timsSplitSigmaRt_", &Q::timsSplitSigmaRt_, "gaussian sigma for RT smoothing in splitting"),
        row<Q>("timsMinClusterSizeRt", &Q::timsMinClusterSizeRt,
               "minimum cluster size after splitting (measured in raw data point deltas) on RT axis"),
        row<Q>("timsMinClusterSizeMob", &Q::timsMinClusterSizeMob,
               "see 'timsMinClusterSizeRt', same thing for mobility"),
        row<Q>("timsSplittingEnabled", &Q::timsSplittingEnabled, "split tims clusters?"),
        row<Q>("rasterDbgTraceRequested", &Q::rasterDbgTraceRequested, ""),
        row<Q>("rasterDbgTraceMz", &Q::rasterDbgTraceMz, ""),
        row<Q>("rasterDbgTraceRt", &Q::rasterDbgTraceRt, ""),
        row<Q>("rasterDbgTraceMob", &Q::rasterDbgTraceMob, ""),
    };
}

/// The preparation keys of both modes.
std::vector<nupf::ParameterRow<Q>> commonPreparationRows() {
    // These rows get no group mark, neither here nor in preparationTable, so they apply with and
    // without ion mobility. A key meant for one mode only does not belong in this list.
    return {
        row<Q>("clusteringSplitFactor", &Q::clusteringSplitFactor, "needed for cluster splitting"),
        row<Q>(
            "splitDeltaFactor", &Q::splitDeltaFactor,
            "multiply double of standard deviation (at highest intensity where minMaxSplitDelta is needed to prevent "
            "wrong splits) with this factor to get minMaxSplitDelta for cluster splitting"),
        row<Q>("minClusterSize", &Q::minClusterSize, "minimum cluster size (needed for splitting)"),
        row<Q>("smoothTraceSigma", &Q::smoothTraceSigma, "smooth intensities (gaussian sigma), 0 means no smoothing"),
        row<Q>("smoothTraceSigmaMz", &Q::smoothTraceSigmaMz, "same as 'smoothTraceSigma' but for m/z values"),
        row<Q>("parallelClusterProcessing", &Q::parallelClusterProcessing, "enable parallel processing"),
    };
}

/// The preparation keys: the raster and string settings of 4d first, then the common ones.
const nupf::ParameterTable<Q>& preparationTable() {
    // Built on the first call and then shared by declaring, reading and printing, in the same way
    // as the de-isotoping table.
    static const nupf::ParameterTable<Q> table = [] {
        std::vector<nupf::ParameterRow<Q>> rows;
        // The loop walks over a temporary vector that lives until the loop ends, so its rows can
        // be moved out. The group mark is set before the move.
        for (auto& r : timsPreparationRows()) rows.push_back(std::move(r.only(nupf::kGroup4d)));
        // Appended after the 4d rows, which makes the common keys the last ones declared in the 4d
        // mode.
        for (auto& r : commonPreparationRows()) rows.push_back(std::move(r));
        return nupf::ParameterTable<Q>(std::move(rows));
    }();
    return table;
}

// Both declaring and reading choose their keys through this function. A parameter set must
// therefore be declared and read with the same value of tims, or the two calls would work on
// different keys.
unsigned groupOf(bool tims) { return tims ? nupf::kGroup4d : nupf::kGroup3d; }

}  // namespace

// Orders by the lower charge first and the upper one second: [1,3] comes before [1,5], and [1,5]
// before [2,2].
bool operator<(const ChargeRange& a, const ChargeRange& b) {
    // Empty ranges come before all others. Two empty ranges yield false in both directions, so
    // they count as equivalent whatever bounds they hold, as a strict weak ordering for sorted
    // containers requires.
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    if (a.chargeMin != b.chargeMin) return a.chargeMin < b.chargeMin;
    return a.chargeMax < b.chargeMax;
}

// Matches operator<: two empty ranges are equal even if their stored bounds differ, and an empty
// range does not equal a filled one. Changing the treatment of empty ranges in one operator
// requires the same change in the other.
bool operator==(const ChargeRange& a, const ChargeRange& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a.chargeMin == b.chargeMin && a.chargeMax == b.chargeMax;
}

std::string substanceClassToString(SubstanceClass value) {
    const auto i = static_cast<std::int32_t>(value);
    // A value outside the list yields an empty text instead of an exception, so printing a record
    // with an odd value still works. The bound 4 must follow the length of substanceNames when a
    // class is added.
    return i >= 0 && i < 4 ? substanceNames()[static_cast<std::size_t>(i)] : std::string();
}

// Looks for an exact match, including case and the space in "small molecules", and casts the
// position found to the enum. "glycans" is at position 1 and so gives the class with the value 1.
SubstanceClass substanceClassFromString(const std::string& text) {
    const auto& names = substanceNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<SubstanceClass>(i);
    }
    // An unknown name ends in std::invalid_argument, unlike the two enum conversions further down,
    // which report through throwLogic. Code that catches conversion errors has to expect both.
    VEXO_THROW(std::invalid_argument("There is no SubstanceClass named '" + text));
}

// These texts serve three purposes: the printed form, the permitted values of the key
// correlationCriterion and the lookup in stringToCorCrit. Changing one changes what a parameter
// set has to contain, so settings stored with the former text would no longer match.
std::string DeisotopingParameters::corCritToString(CorrelationCriterion value) {
    switch (value) {
        case COR_ESSENTIAL_FRACTION: return "CorEssentialFraction";
        case COR_THRESH_EXPECTED: return "CorThreshExpected";
        case COR_THRESH_REAL: return "CorThreshReal";
        case COR_THRESH_REAL_AND_EXPECTED: return "CorThreshRealAndExpected";
    }
    // Reached only for a number that is not one of the four enumerators. The switch has no default
    // branch, which lets compilers warn when a new enumerator lacks its text.
    return {};
}

// Inverts corCritToString by trying the values 0 to 3 and comparing the texts, so the names are
// written down in one place only. The comparison is exact, including case.
CorrelationCriterion DeisotopingParameters::stringToCorCrit(const std::string& text) {
    for (std::int32_t i = 0; i < 4; ++i) {
        const auto c = static_cast<CorrelationCriterion>(i);
        if (corCritToString(c) == text) return c;
    }
    // There is no return after this call, so throwLogic must leave the function by an exception.
    throwLogic("unknown correlation criterion");
}

// The texts are used for printing and as the permitted values of the key featureIntervalMethod.
// stringToMethod repeats them as literals, so both functions must be changed together.
std::string DeisotopingParameters::methodToString(FeatureIntervalMethod value) {
    switch (value) {
        case FeatureIntervalMethod::BoundingBox: return "BoundingBox";
        case FeatureIntervalMethod::FWHM: return "FWHM";
    }
    // A number outside the enum gives an empty text, as in corCritToString.
    return {};
}

// Accepts exactly the two texts that methodToString produces, with the same case. Other texts,
// such as "fwhm", end in the exception below.
FeatureIntervalMethod DeisotopingParameters::stringToMethod(const std::string& text) {
    if (text == "BoundingBox") return FeatureIntervalMethod::BoundingBox;
    if (text == "FWHM") return FeatureIntervalMethod::FWHM;
    throwLogic("unknown RT interval method");
}

// Adds the keys to the set, including the three mobility keys if tims is true. It has to run
// before DeisotopingParameters::fromParameterSet reads from the same set, and with the same tims.
void declareDeisotopingParameters(nupf::IParameterSet& set, bool tims) {
    deisotopingTable().declare(set, groupOf(tims));
}

// The rows' reads in declaration order, then the checks of the settings.
void DeisotopingParameters::fromParameterSet(DeisotopingParameters& p, const nupf::IParameterSet& set, bool tims,
                                             const logging::Logger& logger) {
    // All rows are read before the first check, since some checks compare two settings. The values
    // go straight into p, so if a check throws, p already holds what was read and should not be
    // used further.
    deisotopingTable().read(p, set, groupOf(tims));

    // Settings under which a later stage would hang, divide by zero or convert a
    // non-finite value to an integer are refused before any run.
    if (p.chargeRange.chargeMin > p.chargeRange.chargeMax) {
        // Equal ends are accepted and give a range with a single charge. With chargeMin = 4 and
        // chargeMax = 3 the message reads "chargeMin must be at most chargeMax = 3 (chargeMin =
        // 4)".
        invalid("chargeMin", "at most chargeMax = " + std::to_string(p.chargeRange.chargeMax), p.chargeRange.chargeMin);
    }
    // Step widths and window sizes have to be above zero, because an m/z range cannot be walked
    // through or divided with a step of 0.
    requirePositive("patternMzStep", p.patternMzStep);
    requirePositive("mzRangesWindowSize", p.mzRangesWindowSize);
    requirePositive("mzRangesTreeStep", p.mzRangesTreeStep);
    requirePositive("mzRangesIntervalsStep", p.mzRangesIntervalsStep);
    // The limits of the m/z range only have to be finite; unlike the steps, a start of 0 is a
    // valid setting.
    requireFinite("mzRangesStart", p.mzRangesStart);
    requireFinite("mzRangesEnd", p.mzRangesEnd);
    // Both counts are tested before they are compared below, so the corrected value of
    // minNumClusters_enforce is at least 1 too.
    requireAtLeastOne("minNumClusters", p.minNumClusters);
    requireAtLeastOne("minNumClusters_enforce", p.minNumClusters_enforce);

    // The limit for enforced clusters may not be stricter than the ordinary one. This conflict is
    // corrected with a warning rather than refused: with minNumClusters = 2 and
    // minNumClusters_enforce = 3, the run goes on with 2 for both.
    if (p.minNumClusters_enforce > p.minNumClusters) {
        // Must be logged before the assignment, or the message would show the corrected value
        // instead of the one that was set.
        VEXO_LOG_WARN(logger) << "minNumClusters_enforce (" << p.minNumClusters_enforce << ") > minNumClusters ("
                              << p.minNumClusters << "), set minNumClusters_enforce to " << p.minNumClusters;
        p.minNumClusters_enforce = p.minNumClusters;
    }
}

// Prints from the same table that declares and reads the keys, so a new row shows up here by
// itself unless it is marked as unprinted. No group is passed to write, as the record does not
// store which mode it was read for.
std::string DeisotopingParameters::toString() const {
    std::ostringstream os;
    os << "deisotoping parameters: { ";
    deisotopingTable().write(os, *this);
    os << "}";
    return os.str();
}

// Counterpart of declareDeisotopingParameters for the preparation keys. With tims set, the raster
// and string settings are declared ahead of the common ones.
void declareClusterPreparationParameters(nupf::IParameterSet& set, bool tims) {
    preparationTable().declare(set, groupOf(tims));
}

// Fills p in place and then tests it, so p holds the values read even if a check throws. Nothing
// is corrected here: a setting outside its limits ends in an exception, which is why no logger is
// needed.
void ClusterPreparationParameters::fromParameterSet(ClusterPreparationParameters& p, const nupf::IParameterSet& set,
                                                    bool tims) {
    preparationTable().read(p, set, groupOf(tims));

    // Without tims these keys are not declared, so a failed check would complain about a setting
    // the user has no way to change.
    if (tims) {
        // Voxel sizes count raster positions per cell and filter sizes count cells per sum, so 1
        // is the smallest meaningful value: one position per cell, or a sum over a single cell.
        // Zero would leave cells without content.
        requireAtLeastOne("timsVoxelSzRt", p.timsVoxelSzRt);
        requireAtLeastOne("timsVoxelSzMob", p.timsVoxelSzMob);
        requireAtLeastOne("timsVoxelSzMz", p.timsVoxelSzMz);
        requireAtLeastOne("timsFilterSzRt", p.timsFilterSzRt);
        requireAtLeastOne("timsFilterSzMob", p.timsFilterSzMob);
        requireAtLeastOne("timsFilterSzMz", p.timsFilterSzMz);
        // The sigmas only have to be finite here; no lower limit is applied to them, in contrast
        // to the sizes above.
        requireFinite("timsSplitSigmaRt_", p.timsSplitSigmaRt_);
        requireFinite("timsSplitSigmaMob_", p.timsSplitSigmaMob_);
    }
    // Tested in both modes, since these keys belong to the common rows. Zero has to pass, because
    // it is the documented way to switch smoothing off.
    requireFinite("smoothTraceSigma", p.smoothTraceSigma);
    requireFinite("smoothTraceSigmaMz", p.smoothTraceSigmaMz);
}

// Works like DeisotopingParameters::toString, with its own opening text so that the two records
// can be told apart in a log. The entries come from preparationTable, whose rows set no printing
// position of their own.
std::string ClusterPreparationParameters::toString() const {
    std::ostringstream os;
    os << "deisotoping cluster processing parameters: { ";
    preparationTable().write(os, *this);
    os << "}";
    return os.str();
}

}  // namespace vexo::algorithm
