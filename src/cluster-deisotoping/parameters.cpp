// Declaration, filling and text form of the de-isotoping and preparation settings.

#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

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
using lcms_cluster_deisotoping::throwProcessing;

const std::vector<std::string>& substanceNames() {
    static const std::vector<std::string> names{"peptides", "glycans", "small molecules", "oligonucleotides"};
    return names;
}

template <class T>
[[noreturn]] void invalid(const std::string& key, const std::string& rule, const T& value) {
    std::ostringstream os;
    os << key << " must be " << rule << " (" << key << " = " << value << ")";
    throwProcessing("InvalidParameters", os.str());
}

void requirePositive(const std::string& key, float v) {
    if (!std::isfinite(v) || !(v > 0)) invalid(key, "finite and positive", v);
}
void requireFinite(const std::string& key, double v) {
    if (!std::isfinite(v)) invalid(key, "finite", v);
}
void requireAtLeastOne(const std::string& key, std::int32_t v) {
    if (v < 1) invalid(key, "at least 1", v);
}

/// Declares keys in order; a thin layer that keeps the table readable.
class Declarer {
public:
    explicit Declarer(nupf::IParameterSet& set) : set_(set) {}
    void text(const char* key, const char* value, const char* description, bool required = false,
              std::shared_ptr<nupf::IConstraint> c = nullptr) {
        set_.addParameter(key, description, boost::any(std::string(value)), required, std::move(c));
    }
    void integer(const char* key, int value, const char* description, bool required = false,
                 std::shared_ptr<nupf::IConstraint> c = nullptr) {
        set_.addParameter(key, description, boost::any(value), required, std::move(c));
    }
    void real(const char* key, double value, const char* description, bool required = false,
              std::shared_ptr<nupf::IConstraint> c = nullptr) {
        set_.addParameter(key, description, boost::any(value), required, std::move(c));
    }
    void flag(const char* key, bool value, const char* description) {
        set_.addParameter(key, description, boost::any(value), false, nullptr);
    }

private:
    nupf::IParameterSet& set_;
};

std::shared_ptr<nupf::IConstraint> values(std::vector<std::string> texts) {
    return std::make_shared<nupf::ValuesConstraint<std::string>>(texts);
}

}  // namespace

bool operator<(const ChargeRange& a, const ChargeRange& b) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    if (a.chargeMin != b.chargeMin) return a.chargeMin < b.chargeMin;
    return a.chargeMax < b.chargeMax;
}

bool operator==(const ChargeRange& a, const ChargeRange& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a.chargeMin == b.chargeMin && a.chargeMax == b.chargeMax;
}

std::string substanceClassToString(SubstanceClass value) {
    const auto i = static_cast<std::int32_t>(value);
    return i >= 0 && i < 4 ? substanceNames()[static_cast<std::size_t>(i)] : std::string();
}

SubstanceClass substanceClassFromString(const std::string& text) {
    const auto& names = substanceNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<SubstanceClass>(i);
    }
    VEXO_THROW(std::invalid_argument("There is no SubstanceClass named '" + text));
}

std::string DeisotopingParameters::corCritToString(CorrelationCriterion value) {
    switch (value) {
        case COR_ESSENTIAL_FRACTION: return "CorEssentialFraction";
        case COR_THRESH_EXPECTED: return "CorThreshExpected";
        case COR_THRESH_REAL: return "CorThreshReal";
        case COR_THRESH_REAL_AND_EXPECTED: return "CorThreshRealAndExpected";
    }
    return {};
}

CorrelationCriterion DeisotopingParameters::stringToCorCrit(const std::string& text) {
    for (std::int32_t i = 0; i < 4; ++i) {
        const auto c = static_cast<CorrelationCriterion>(i);
        if (corCritToString(c) == text) return c;
    }
    throwLogic("unknown correlation criterion");
}

std::string DeisotopingParameters::methodToString(FeatureIntervalMethod value) {
    switch (value) {
        case FeatureIntervalMethod::BoundingBox: return "BoundingBox";
        case FeatureIntervalMethod::FWHM: return "FWHM";
    }
    return {};
}

FeatureIntervalMethod DeisotopingParameters::stringToMethod(const std::string& text) {
    if (text == "BoundingBox") return FeatureIntervalMethod::BoundingBox;
    if (text == "FWHM") return FeatureIntervalMethod::FWHM;
    throwLogic("unknown RT interval method");
}

// One statement per key, in the order the node lists its keys: a table, kept in one piece.
void declareDeisotopingParameters(nupf::IParameterSet& set, bool tims) {
    const auto charges = std::make_shared<nupf::RangeConstraint<int>>(1, 10);
    const auto isotopes = std::make_shared<nupf::RangeConstraint<int>>(2, 100);
    const auto nonNegative = std::make_shared<nupf::RangeConstraint<double>>(0.0, std::numeric_limits<double>::max());
    std::vector<std::string> criteria, methods;
    for (std::int32_t i = 0; i < 4; ++i)
        criteria.push_back(DeisotopingParameters::corCritToString(static_cast<CorrelationCriterion>(i)));
    for (std::int32_t i = 0; i < 2; ++i)
        methods.push_back(DeisotopingParameters::methodToString(static_cast<FeatureIntervalMethod>(i)));

    Declarer d(set);
    d.text("substanceClass", "peptides",
           "Substance in sample: 'peptides', 'glycans', 'small molecules' or 'oligonucleotides'", true,
           values(substanceNames()));
    d.integer("chargeMin", 1, "minimum charge allowed for deconvolution results.", true, charges);
    d.integer("chargeMax", 3, "maximum charge allowed for deconvolution results. 0 = determine automatically ", true,
              charges);
    d.text("polarity", "positive", "polarity, polarity: positive or negative", true, values({"positive", "negative"}));
    d.real("maxIsotopePatternError", 0.2, "maximum error in isotope pattern fitting");
    d.text("isotopePatternsFile", "isotopePatterns3.txt",
           "small molecules: path to file with table: 6 x M/Z and 6 isotope intensities");
    d.real("mzRangesStart", 50.0, "isotope pattern model starts here (small molecules as well as averagine model)");
    d.real("mzRangesEnd", 2000.0, "isotope pattern model ends here (only averagine model)");
    d.real("mzRangesWindowSize", 50.0,
           "small molecules: isotope patterns are computed for overlapping ranges of this size (a pattern search is "
           "done over one range)");
    d.real("mzRangesTreeStep", 20.0, "small molecules: MZ step from one isotope pattern range to the next");
    d.real("mzRangesIntervalsStep", 10.0,
           "small molecules: for calculating MZ isotope search intervals. step from one MZ range to the next");
    d.real("patternMzStep", 50.0, "MZ step for averagine patterns");
    d.text("elementsLower", "", "additional elements for isotope pattern computation: min. number");
    d.text("elementsUpper", "", "additional elements for isotope pattern computation: max. number");
    d.real("minCorrelation", 0.8, "clusters must have at least this correlation to be part of the same isotope group.");
    d.integer("minPointsInCommon", 3,
              "minimum number of RT points that clusters must have in common for calculation of correlation");
    d.integer("smallMoleculesAllowedGaps", 1, "maximum number of gaps when substanceClass is SmallMolecules");
    d.integer("minNumClusters", 3, "minimum number of clusters in an isotope cluster");
    d.integer("maxIsotopes", 10, "look for at most so many isotopes", false, isotopes);
    d.real("massTolerance", 0.007, "massTolerance to find isotopes (applied to mean MZ of input clusters)", true);
    d.real("fineStructureMassTolerance", 0.015, "within this tolerance range around isotope positions peaks are reported");
    d.flag("reportFineStructure", false,
           "if true, all peaks for positions [-1, maxIsotopes-1] (with pos. 0 first isotope of feature) are reported");
    d.text("massToleranceUnit", "Da", "unit for mass tolerance", true, values({"Da", "ppm"}));
    d.real("absoluteAbundanceThreshold", 0.0,
           "Ions must have at least this absolute abundance to be used as seed cluster for a component. Default 0.0",
           false, nonNegative);
    d.real("precursorAssignmentThreshold", 0.6,
           "for components with higher intensity in mz-window of trigger (relative to max. intensity) isotope-clusters "
           "are enforced",
           false, nonNegative);
    d.real("isotopePatternCoverage", 0.95, "fraction of isotope pattern which must be covered (starting from the largest peaks)");
    d.real("maxClusterOverlap", 0.5,
           "maximum overlap between isotope clusters (calculated as number of overlapping essential components divided "
           "by the minimum size of both clusters)");
    d.flag("multiAssignment", true, "is assignment of multiple isotope-clusters to a trigger possible?");
    d.real("assignment_minFraction", 0.6,
           "in assignment: required fraction of max. intensity-sum. Clusters with bigger value are candidates for "
           "assignment.");
    d.real("corOverErrThreshold", 3.0,
           "in 'firstBetterThanSecond': used for decision whether matching-error or sum of correlations is used to "
           "determine better cluster");
    d.real("minCorrelatedFraction", 0.75,
           "if correlationCriterion is COR_ESSENTIAL_FRACTION: fraction of essential isotopes which must correlate");
    d.flag("enforcePrecursor", true, "enforce features for clusters close to MSMS triggers?");
    d.real("minExistFraction", 0.75, "fraction of essential isotopes which must exist");
    d.integer("minNumErrorIsotopes", 1, "compute isotope pattern error over at least so many isotope positions");
    d.flag("includeAllZeros", false, "if true, all empty positions are included in error computation");
    d.integer("maxNumEssential", 5,
              "max. number of \"essential\" isotopes, currently only used when 'useIsotopePatternCoverage' false");
    d.integer("minNumClusters_enforce", 2, "");
    d.flag("storeMonoisotopicPeaks", false, "store peaks of monoisotopic cluster in LcmsIsotopeCluster-objects?");
    d.flag("useIsotopePatternCoverage", true,
           "If true, the fraction 'isotopePatternCoverage' of the isotope pattern defines the \"essential\" isotopes. "
           "Otherwise 'detectionThreshold' or 'scaleToDetectThresh' is used.");
    d.real("scaleToDetectThresh", 2.0,
           "only if detectionThreshold <= 0: intensity threshold is computed as 'scaleToDetectThresh' times the median "
           "intensity of the cluster apexes");
    d.real("scaleToCorThresh", 5.0,
           "if correlationCriterion != COR_ESSENTIAL_FRACTION: correlation threshold is scaleToCorThresh x median "
           "cluster apex intensity. Higher intensities are expected to correlate (but not more than maxNumCor)");
    d.text("correlationCriterion", criteria.front().c_str(),
           "CorEssentialFraction: 'minCorrelatedFraction' of essential peaks, COR_THRESH_*: compare expected and/or "
           "measured peaks with threshold (see scaleToCorThresh)",
           false, values(criteria));
    d.integer("maxNumCor", 2,
              "when correlationCriterion != COR_ESSENTIAL_FRACTION: at most 'maxNumCor' isotopes are expected to "
              "correlate");
    d.real("detectionThreshold", 0.0,
           "If 'useIsotopePatternCoverage' is false, the threshold is used to decide whether an isotope is "
           "\"essential\" (if 0, scaleToDetectThresh is used instead).");
    d.integer("minSeedClusterLength", 2, "minimum size of seed cluster");
    d.real("compareScaleI", 1.0,
           "used as intensity weight in computation of quality measure for isotope clusters (in cluster comparison)");
    d.real("saturationFraction", 0.8,
           "this fraction of the maximum intensity is considered as not saturated (for bigger intensities we don't "
           "know)");
    d.flag("areaIntensity", false, "if true, the area under the chromatographic peak is taken as compound intensity");
    d.text("featureIntervalMethod", methods.front().c_str(),
           "method for computation of rt and mobility intervals for isotope clusters (BoundingBox, FWHM)", false,
           values(methods));
    d.real("featureIntervalFwhmScale", 2.0, "scale FWHM interval by this factor to get feature interval");
    d.real("areaCalculationScale", 1.0,
           "scale threshold interval (see areaCalculationIntervalFactor) by this factor for area calculation");
    d.real("areaCalculationIntervalFactor", 0.5,
           "for area calculation: scale max. intensity with this factor to derive threshold for interval computation");
    d.flag("areaCalculationNormalization", false,
           "when 'areaIntensity' true: divide area (volume in tims case) by interval length (area in tims case)?");
    d.flag("debugTraceRequested", false, "trace detection of expected feature?");
    d.integer("debugTraceCharge", 1, "expected charge");
    d.real("debugTraceMz", 0.0, "expected M/Z");
    d.real("debugTraceRt", 0.0, "expected retention time");
    d.real("debugTraceMzTol", 0.01, "M/Z tolerance");
    d.real("debugTraceRtTol", 0.0, "retention time tolerance");
    d.flag("plotClusters", false,
           "plot all detected isotope clusters? (PYTHON_ENABLED must be defined in python_plotting)");
    d.flag("plotAssignedClusters", false, "plot isotope clusters which are assigned to triggers?");
    d.flag("showPlots", false, "if true, plots are displayed interactively, otherwise they are saved as image");
    d.real("plotBorderRt", 5.0, "RT border in plots");
    d.real("plotBorderMz", 0.3, "MZ border in plots");
    d.real("plotRegionRtLower", 0.0, "");
    d.real("plotRegionRtUpper", 0.0, "");
    d.real("plotRegionMobLower", 0.0, "");
    d.real("plotRegionMobUpper", 0.0, "");
    d.real("plotRegionMzLower", 0.0, "");
    d.real("plotRegionMzUpper", 0.0, "");
    d.flag("deltaPlotting", false, "");
    d.integer("hashMask", -1, "for debugging: used to mask out contributions in result hash computation");
    d.real("isotopeThreshold", -1.0,
           "relative threshold for incorporation of non-essential isotopes into feature. if <= 0, not used (abs. "
           "threshold maxIsotopePatternError used).");
    d.flag("assignConflicting", true, "if true, features which are assigned to precursors may be conflicting ");
    d.flag("assignmentFwhm", false,
           "assignment precondition: if true, the FWHM of a feature (rt+mobility) must overlap with isolation window");
    d.flag("isolationCenterInFwhm", false,
           "assignment precondition: if true, the center of the isolation window must lie within the feature FWHM "
           "(rt+mobility)");
    d.flag("isolationMzInFeatureInterval", false,
           "assignment precondition: if true, the M/Z center of the isolation window must lie within the feature "
           "interval");
    d.flag("timsOutputRawData", false, "only if true, raw data points are written to result data structure");
    d.text("dbgFName", "features.txt", "");
    d.integer("dbgTargetType", 0, "");
    if (!tims) return;
    d.real("mobilityTolerance_", 0.0,
           "maximum difference of mobility centroids between isotopes. Set only for string type clusters!");
    d.real("debugTraceMob", 0.0, "expected mobility");
    d.integer("minNumRawPeaks", 0, "minimum number of raw data points in seed cluster");
}

// One read per key in declaration order (a table), then the checks of the settings.
void DeisotopingParameters::fromParameterSet(DeisotopingParameters& p, const nupf::IParameterSet& set, bool tims,
                                            const logging::Logger& logger) {
    const auto text = [&](const char* key) { return set.getParameterValue<std::string>(key); };
    const auto integer = [&](const char* key) { return set.getParameterValue<int>(key); };
    const auto real = [&](const char* key) { return set.getParameterValue<double>(key); };
    const auto single = [&](const char* key) { return static_cast<float>(set.getParameterValue<double>(key)); };
    const auto flag = [&](const char* key) { return set.getParameterValue<bool>(key); };

    p.substanceClass = substanceClassFromString(text("substanceClass"));
    p.chargeRange.chargeMax = integer("chargeMax");
    p.chargeRange.chargeMin = integer("chargeMin");
    p.polarity = text("polarity") == "positive" ? 1 : -1;
    p.maxIsotopePatternError = real("maxIsotopePatternError");
    p.isotopePatternsFile = text("isotopePatternsFile");
    p.mzRangesStart = single("mzRangesStart");
    p.mzRangesEnd = single("mzRangesEnd");
    p.mzRangesWindowSize = single("mzRangesWindowSize");
    p.mzRangesTreeStep = single("mzRangesTreeStep");
    p.mzRangesIntervalsStep = single("mzRangesIntervalsStep");
    p.patternMzStep = single("patternMzStep");
    p.elementsLower = text("elementsLower");
    p.elementsUpper = text("elementsUpper");
    p.minCorrelation = real("minCorrelation");
    p.minPointsInCommon = static_cast<std::uint64_t>(static_cast<std::int64_t>(integer("minPointsInCommon")));
    p.smallMoleculesAllowedGaps = integer("smallMoleculesAllowedGaps");
    p.minNumClusters = integer("minNumClusters");
    p.maxIsotopes = integer("maxIsotopes");
    p.massTolerance = real("massTolerance");
    p.fineStructureMassTolerance = real("fineStructureMassTolerance");
    p.reportFineStructure = flag("reportFineStructure");
    p.massToleranceUnit = ToleranceUnit::fromString(text("massToleranceUnit"));
    p.absoluteAbundanceThreshold = real("absoluteAbundanceThreshold");
    p.precursorAssignmentThreshold = real("precursorAssignmentThreshold");
    p.isotopePatternCoverage = real("isotopePatternCoverage");
    p.maxClusterOverlap = real("maxClusterOverlap");
    p.multiAssignment = flag("multiAssignment");
    p.assignment_minFraction = real("assignment_minFraction");
    p.corOverErrThreshold = real("corOverErrThreshold");
    p.minCorrelatedFraction = real("minCorrelatedFraction");
    p.enforcePrecursor = flag("enforcePrecursor");
    p.minExistFraction = real("minExistFraction");
    p.minNumErrorIsotopes = integer("minNumErrorIsotopes");
    p.includeAllZeros = flag("includeAllZeros");
    p.maxNumEssential = integer("maxNumEssential");
    p.minNumClusters_enforce = integer("minNumClusters_enforce");
    p.storeMonoisotopicPeaks = flag("storeMonoisotopicPeaks");
    p.useIsotopePatternCoverage = flag("useIsotopePatternCoverage");
    p.scaleToDetectThresh = single("scaleToDetectThresh");
    p.scaleToCorThresh = single("scaleToCorThresh");
    p.correlationCriterion = stringToCorCrit(text("correlationCriterion"));
    p.maxNumCor = integer("maxNumCor");
    p.detectionThreshold = single("detectionThreshold");
    p.minSeedClusterLength = integer("minSeedClusterLength");
    p.compareScaleI = real("compareScaleI");
    p.saturationFraction = single("saturationFraction");
    p.areaIntensity = flag("areaIntensity");
    p.featureIntervalMethod = stringToMethod(text("featureIntervalMethod"));
    p.featureIntervalFwhmScale = single("featureIntervalFwhmScale");
    p.areaCalculationScale = single("areaCalculationScale");
    p.areaCalculationIntervalFactor = single("areaCalculationIntervalFactor");
    p.areaCalculationNormalization = flag("areaCalculationNormalization");
    p.debugTraceRequested = flag("debugTraceRequested");
    p.debugTraceCharge = integer("debugTraceCharge");
    p.debugTraceMz = real("debugTraceMz");
    p.debugTraceRt = real("debugTraceRt");
    p.debugTraceMzTol = real("debugTraceMzTol");
    p.debugTraceRtTol = real("debugTraceRtTol");
    p.plotClusters = flag("plotClusters");
    p.plotAssignedClusters = flag("plotAssignedClusters");
    p.showPlots = flag("showPlots");
    p.plotBorderRt = real("plotBorderRt");
    p.plotBorderMz = real("plotBorderMz");
    p.plotRegionRtLower = real("plotRegionRtLower");
    p.plotRegionRtUpper = real("plotRegionRtUpper");
    p.plotRegionMobLower = real("plotRegionMobLower");
    p.plotRegionMobUpper = real("plotRegionMobUpper");
    p.plotRegionMzLower = real("plotRegionMzLower");
    p.plotRegionMzUpper = real("plotRegionMzUpper");
    p.deltaPlotting = flag("deltaPlotting");
    p.hashMask = static_cast<std::uint32_t>(integer("hashMask"));
    p.isotopeThreshold = single("isotopeThreshold");
    p.assignConflicting = flag("assignConflicting");
    p.assignmentFwhm = flag("assignmentFwhm");
    p.isolationCenterInFwhm = flag("isolationCenterInFwhm");
    p.isolationMzInFeatureInterval = flag("isolationMzInFeatureInterval");
    p.timsOutputRawData = flag("timsOutputRawData");
    p.dbgFName = text("dbgFName");
    p.dbgTargetType = integer("dbgTargetType");
    if (tims) {
        p.mobilityTolerance_ = single("mobilityTolerance_");
        p.debugTraceMob = single("debugTraceMob");
        p.minNumRawPeaks = integer("minNumRawPeaks");
    }

    // Settings under which a later stage would hang, divide by zero or convert a
    // non-finite value to an integer are refused before any run.
    if (p.chargeRange.chargeMin > p.chargeRange.chargeMax) {
        invalid("chargeMin", "at most chargeMax = " + std::to_string(p.chargeRange.chargeMax),
                p.chargeRange.chargeMin);
    }
    requirePositive("patternMzStep", p.patternMzStep);
    requirePositive("mzRangesWindowSize", p.mzRangesWindowSize);
    requirePositive("mzRangesTreeStep", p.mzRangesTreeStep);
    requirePositive("mzRangesIntervalsStep", p.mzRangesIntervalsStep);
    requireFinite("mzRangesStart", p.mzRangesStart);
    requireFinite("mzRangesEnd", p.mzRangesEnd);
    requireAtLeastOne("minNumClusters", p.minNumClusters);
    requireAtLeastOne("minNumClusters_enforce", p.minNumClusters_enforce);

    if (p.minNumClusters_enforce > p.minNumClusters) {
        VEXO_LOG_WARN(logger) << "minNumClusters_enforce (" << p.minNumClusters_enforce << ") > minNumClusters ("
                              << p.minNumClusters << "), set minNumClusters_enforce to " << p.minNumClusters;
        p.minNumClusters_enforce = p.minNumClusters;
    }
}

// One field per line, in the order of the logged text form.
std::string DeisotopingParameters::toString() const {
    std::ostringstream os;
    os << "deisotoping parameters: { substance class: " << substanceClassToString(substanceClass)
       << ", chargeRange: [" << chargeRange.chargeMin << "," << chargeRange.chargeMax << "]"
       << ", polarity: " << (polarity > 0 ? "positive" : "negative");
    const auto field = [&os](const char* name, const auto& value) { os << ", " << name << ": " << value; };
    field("maxIsotopePatternError", maxIsotopePatternError);
    field("isotopePatternsFile", isotopePatternsFile);
    field("mzRangesStart", mzRangesStart);
    field("mzRangesEnd", mzRangesEnd);
    field("mzRangesWindowSize", mzRangesWindowSize);
    field("mzRangesTreeStep", mzRangesTreeStep);
    field("mzRangesIntervalsStep", mzRangesIntervalsStep);
    field("patternMzStep", patternMzStep);
    field("elementsLower", elementsLower);
    field("elementsUpper", elementsUpper);
    field("minCorrelation", minCorrelation);
    field("minPointsInCommon", minPointsInCommon);
    field("smallMoleculesAllowedGaps", smallMoleculesAllowedGaps);
    field("minNumClusters", minNumClusters);
    field("maxIsotopes", maxIsotopes);
    field("massTolerance", massTolerance);
    os << " " << ToleranceUnit::toString(massToleranceUnit);
    field("fineStructureMassTolerance", fineStructureMassTolerance);
    field("reportFineStructure", reportFineStructure);
    field("mobilityTolerance_", mobilityTolerance_);
    field("absoluteAbundanceThreshold", absoluteAbundanceThreshold);
    field("precursorAssignmentThreshold", precursorAssignmentThreshold);
    field("isotopePatternCoverage", isotopePatternCoverage);
    field("maxClusterOverlap", maxClusterOverlap);
    field("multiAssignment", multiAssignment);
    field("assignment_minFraction", assignment_minFraction);
    field("corOverErrThreshold", corOverErrThreshold);
    field("minCorrelatedFraction", minCorrelatedFraction);
    field("enforcePrecursor", enforcePrecursor);
    field("minExistFraction", minExistFraction);
    field("minNumErrorIsotopes", minNumErrorIsotopes);
    field("includeAllZeros", includeAllZeros);
    field("maxNumEssential", maxNumEssential);
    field("minNumClusters_enforce", minNumClusters_enforce);
    field("storeMonoisotopicPeaks", storeMonoisotopicPeaks);
    field("useIsotopePatternCoverage", useIsotopePatternCoverage);
    field("scaleToDetectThresh", scaleToDetectThresh);
    field("scaleToCorThresh", scaleToCorThresh);
    field("correlationCriterion", corCritToString(correlationCriterion));
    field("maxNumCor", maxNumCor);
    field("detectionThreshold", detectionThreshold);
    field("minSeedClusterLength", minSeedClusterLength);
    field("minNumRawPeaks", minNumRawPeaks);
    field("compareScaleI", compareScaleI);
    field("saturationFraction", saturationFraction);
    field("areaIntensity", areaIntensity);
    field("featureIntervalMethod", methodToString(featureIntervalMethod));
    field("featureIntervalFwhmScale", featureIntervalFwhmScale);
    field("areaCalculationScale", areaCalculationScale);
    field("areaCalculationIntervalFactor", areaCalculationIntervalFactor);
    field("areaCalculationNormalization", areaCalculationNormalization);
    field("debugTraceRequested", debugTraceRequested);
    field("debugTraceCharge", debugTraceCharge);
    field("debugTraceMz", debugTraceMz);
    field("debugTraceRt", debugTraceRt);
    field("debugTraceMob", debugTraceMob);
    field("debugTraceMzTol", debugTraceMzTol);
    field("debugTraceRtTol", debugTraceRtTol);
    field("plotClusters", plotClusters);
    field("plotAssignedClusters", plotAssignedClusters);
    field("plotBorderRt", plotBorderRt);
    field("plotBorderMz", plotBorderMz);
    field("showPlots", showPlots);
    field("plotRegionRtLower", plotRegionRtLower);
    field("plotRegionRtUpper", plotRegionRtUpper);
    field("plotRegionMobLower", plotRegionMobLower);
    field("plotRegionMobUpper", plotRegionMobUpper);
    field("plotRegionMzLower", plotRegionMzLower);
    field("plotRegionMzUpper", plotRegionMzUpper);
    field("deltaPlotting", deltaPlotting);
    field("hashMask", hashMask);
    field("isotopeThreshold", isotopeThreshold);
    field("assignConflicting", assignConflicting);
    field("assignmentFwhm", assignmentFwhm);
    field("isolationCenterInFwhm", isolationCenterInFwhm);
    field("isolationMzInFeatureInterval", isolationMzInFeatureInterval);
    field("timsOutputRawData", timsOutputRawData);
    field("dbgFName", dbgFName);
    field("dbgTargetType", dbgTargetType);
    os << "}";
    return os.str();
}

void declareClusterPreparationParameters(nupf::IParameterSet& set, bool tims) {
    Declarer d(set);
    if (tims) {
        d.flag("timsRasterClusters", true, "internal representation of clusters: as strings or as rasterized \"patches\"");
        d.flag("timsStringCentroid", true,
               "for TIMS data (string clusters): take intensity and m/z at max. intensity or intensity weighted "
               "centroid?");
        d.integer("timsVoxelSzRt", 2, "so many positions of underlying RT raster form one raster cell");
        d.integer("timsVoxelSzMob", 2, "so many positions of underlying mobility raster form one raster cell");
        d.integer("timsVoxelSzMz", 2, "so many positions of underlying MZ raster form one raster cell");
        d.integer("timsFilterSzRt", 3, "convolution (simple sum) over so many raster cells on retention time axis");
        d.integer("timsFilterSzMob", 3, "analog to 'timsFilterSzRt' for mobility");
        d.integer("timsFilterSzMz", 2, "analog to 'timsFilterSzRt' for m/z");
        d.real("timsCutoffFraction", 0.0,
               "fuzzy border areas of tims clusters are cut off (so that areas where all intensities are below "
               "'timsCutoffFraction' x apex intensity are excluded ");
        d.integer("timsKSizeMz", 3, "kernel size for m/z filtering (in 2D)");
        d.flag("timsDeghosting", true,
               "if true, artifacts from abundant clusters (smaller duplicates at higher and lower MZs) are eliminated");
        d.real("timsDeghostingMultiplier", 1.0,
               "multiply intensity thresholds in deghosting with this factor for sensitivity control");
        d.real("timsSplitDeltaFactor", 0.0, "multiply with median of mean cluster intensities to derive delta for splitting");
        d.real("timsSplitFactor", 1.38, "split factor (analog to clusteringSplitFactor) for splitting of tims clusters");
        d.real("timsSplitSigmaMob_", 0.0, "gaussian sigma for mobility smoothing in splitting");
        d.real("timsSplitSigmaRt_", 0.0, "gaussian sigma for RT smoothing in splitting");
        d.integer("timsMinClusterSizeRt", 0,
                  "minimum cluster size after splitting (measured in raw data point deltas) on RT axis");
        d.integer("timsMinClusterSizeMob", 0, "see 'timsMinClusterSizeRt', same thing for mobility");
        d.flag("timsSplittingEnabled", true, "split tims clusters?");
        d.flag("rasterDbgTraceRequested", false, "");
        d.real("rasterDbgTraceMz", 0.0, "");
        d.real("rasterDbgTraceRt", 0.0, "");
        d.real("rasterDbgTraceMob", 0.0, "");
    }
    d.real("clusteringSplitFactor", 1.3, "needed for cluster splitting");
    d.real("splitDeltaFactor", 0.0,
           "multiply double of standard deviation (at highest intensity where minMaxSplitDelta is needed to prevent "
           "wrong splits) with this factor to get minMaxSplitDelta for cluster splitting");
    d.integer("minClusterSize", 2, "minimum cluster size (needed for splitting)");
    d.real("smoothTraceSigma", 0.0, "smooth intensities (gaussian sigma), 0 means no smoothing");
    d.real("smoothTraceSigmaMz", 0.0, "same as 'smoothTraceSigma' but for m/z values");
    d.flag("parallelClusterProcessing", true, "enable parallel processing");
}

void ClusterPreparationParameters::fromParameterSet(ClusterPreparationParameters& p, const nupf::IParameterSet& set,
                                                   bool tims) {
    const auto integer = [&](const char* key) { return set.getParameterValue<int>(key); };
    const auto real = [&](const char* key) { return set.getParameterValue<double>(key); };
    const auto single = [&](const char* key) { return static_cast<float>(set.getParameterValue<double>(key)); };
    const auto flag = [&](const char* key) { return set.getParameterValue<bool>(key); };
    if (tims) {
        p.timsRasterClusters = flag("timsRasterClusters");
        p.timsStringCentroid = flag("timsStringCentroid");
        p.timsVoxelSzRt = integer("timsVoxelSzRt");
        p.timsVoxelSzMob = integer("timsVoxelSzMob");
        p.timsVoxelSzMz = integer("timsVoxelSzMz");
        p.timsFilterSzRt = integer("timsFilterSzRt");
        p.timsFilterSzMob = integer("timsFilterSzMob");
        p.timsFilterSzMz = integer("timsFilterSzMz");
        p.timsCutoffFraction = single("timsCutoffFraction");
        p.timsKSizeMz = integer("timsKSizeMz");
        p.timsDeghosting = flag("timsDeghosting");
        p.timsDeghostingMultiplier = single("timsDeghostingMultiplier");
        p.timsSplitDeltaFactor = single("timsSplitDeltaFactor");
        p.timsSplitFactor = single("timsSplitFactor");
        p.timsSplitSigmaMob_ = real("timsSplitSigmaMob_");
        p.timsSplitSigmaRt_ = real("timsSplitSigmaRt_");
        p.timsMinClusterSizeRt = integer("timsMinClusterSizeRt");
        p.timsMinClusterSizeMob = integer("timsMinClusterSizeMob");
        p.timsSplittingEnabled = flag("timsSplittingEnabled");
        p.rasterDbgTraceRequested = flag("rasterDbgTraceRequested");
        p.rasterDbgTraceMz = real("rasterDbgTraceMz");
        p.rasterDbgTraceRt = single("rasterDbgTraceRt");
        p.rasterDbgTraceMob = single("rasterDbgTraceMob");
    }
    p.clusteringSplitFactor = real("clusteringSplitFactor");
    p.splitDeltaFactor = real("splitDeltaFactor");
    p.minClusterSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(integer("minClusterSize")));
    p.smoothTraceSigma = single("smoothTraceSigma");
    p.smoothTraceSigmaMz = single("smoothTraceSigmaMz");
    p.parallelClusterProcessing = flag("parallelClusterProcessing");

    if (tims) {
        requireAtLeastOne("timsVoxelSzRt", p.timsVoxelSzRt);
        requireAtLeastOne("timsVoxelSzMob", p.timsVoxelSzMob);
        requireAtLeastOne("timsVoxelSzMz", p.timsVoxelSzMz);
        requireAtLeastOne("timsFilterSzRt", p.timsFilterSzRt);
        requireAtLeastOne("timsFilterSzMob", p.timsFilterSzMob);
        requireAtLeastOne("timsFilterSzMz", p.timsFilterSzMz);
        requireFinite("timsSplitSigmaRt_", p.timsSplitSigmaRt_);
        requireFinite("timsSplitSigmaMob_", p.timsSplitSigmaMob_);
    }
    requireFinite("smoothTraceSigma", p.smoothTraceSigma);
    requireFinite("smoothTraceSigmaMz", p.smoothTraceSigmaMz);
}

std::string ClusterPreparationParameters::toString() const {
    std::ostringstream os;
    os << "deisotoping cluster processing parameters: { timsRasterClusters: " << timsRasterClusters;
    const auto field = [&os](const char* name, const auto& value) { os << ", " << name << ": " << value; };
    field("timsStringCentroid", timsStringCentroid);
    field("timsVoxelSzRt", timsVoxelSzRt);
    field("timsVoxelSzMob", timsVoxelSzMob);
    field("timsVoxelSzMz", timsVoxelSzMz);
    field("timsFilterSzRt", timsFilterSzRt);
    field("timsFilterSzMob", timsFilterSzMob);
    field("timsFilterSzMz", timsFilterSzMz);
    field("timsCutoffFraction", timsCutoffFraction);
    field("timsKSizeMz", timsKSizeMz);
    field("timsDeghosting", timsDeghosting);
    field("timsDeghostingMultiplier", timsDeghostingMultiplier);
    field("timsSplitDeltaFactor", timsSplitDeltaFactor);
    field("timsSplitFactor", timsSplitFactor);
    field("timsSplitSigmaMob_", timsSplitSigmaMob_);
    field("timsSplitSigmaRt_", timsSplitSigmaRt_);
    field("timsMinClusterSizeRt", timsMinClusterSizeRt);
    field("timsMinClusterSizeMob", timsMinClusterSizeMob);
    field("timsSplittingEnabled", timsSplittingEnabled);
    field("rasterDbgTraceRequested", rasterDbgTraceRequested);
    field("rasterDbgTraceMz", rasterDbgTraceMz);
    field("rasterDbgTraceRt", rasterDbgTraceRt);
    field("rasterDbgTraceMob", rasterDbgTraceMob);
    field("clusteringSplitFactor", clusteringSplitFactor);
    field("splitDeltaFactor", splitDeltaFactor);
    field("minClusterSize", minClusterSize);
    field("smoothTraceSigma", smoothTraceSigma);
    field("smoothTraceSigmaMz", smoothTraceSigmaMz);
    field("parallelClusterProcessing", parallelClusterProcessing);
    os << "}";
    return os.str();
}

}  // namespace vexo::algorithm
