#pragma once
// Settings of the de-isotoping (pattern model, seeds, matching, selection,
// association, diagnostics) and of its input conversion, the parameter keys
// through which the "ClusterDeisotoping" node declares and fills them, and their
// one-line text forms.
//
//   vexo::nupf::ParameterSet set("");
//   declareDeisotopingParameters(set, true);
//   declareClusterPreparationParameters(set, true);
//   DeisotopingParameters p;
//   DeisotopingParameters::fromParameterSet(p, set, true, logger);

#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/i_parameterset.hpp"

#include <compare>
#include <cstdint>
#include <string>

namespace vexo::algorithm {

enum class SubstanceClass : std::int32_t { peptides = 0, glycans = 1, smallMolecules = 2, oligonucleotides = 3 };

/// "peptides", "glycans", "small molecules", "oligonucleotides"; empty for any other value.
std::string substanceClassToString(SubstanceClass value);
/// Exact, case-sensitive; throws std::invalid_argument "There is no SubstanceClass named '<text>".
SubstanceClass substanceClassFromString(const std::string& text);

/// Which isotopes of a match must correlate with the seed (the numbering is stored).
enum CorrelationCriterion : std::int32_t {
    COR_ESSENTIAL_FRACTION = 0,
    COR_THRESH_EXPECTED = 1,
    COR_THRESH_REAL = 2,
    COR_THRESH_REAL_AND_EXPECTED = 3
};

/// How retention-time and mobility intervals of a feature are taken.
enum class FeatureIntervalMethod : std::int32_t { BoundingBox = 0, FWHM = 1 };

/// Charges tried: chargeMin, chargeMin + 1, ..., chargeMax (empty when chargeMin > chargeMax).
struct ChargeRange {
    std::int32_t chargeMin = 1;
    std::int32_t chargeMax = 5;

    bool empty() const { return chargeMin > chargeMax; }
    /// Interval order: an empty range first, otherwise by first, then by last charge.
    friend bool operator<(const ChargeRange& a, const ChargeRange& b);
    friend bool operator==(const ChargeRange& a, const ChargeRange& b);
};

/// The de-isotoping settings an isotope pattern source depends on; sources are shared
/// between runs whose pattern settings are equal.
struct PatternSettings {
    SubstanceClass substanceClass = SubstanceClass::peptides;
    ChargeRange chargeRange;
    std::int32_t polarity = 1;  ///< +1 positive ions, -1 negative ions
    double maxIsotopePatternError = 0.2;
    std::string isotopePatternsFile = "isotopePatterns3.txt";
    float mzRangesStart = 50;
    float mzRangesEnd = 2000;
    float mzRangesWindowSize = 50;
    float mzRangesTreeStep = 20;
    float mzRangesIntervalsStep = 10;
    float patternMzStep = 50;
    std::string elementsLower;
    std::string elementsUpper;

    /// The pattern settings of a full set of de-isotoping settings.
    static PatternSettings of(const PatternSettings& p) { return p; }
    friend bool operator==(const PatternSettings&, const PatternSettings&) = default;
    /// Field by field in declaration order (the order of the sources' cache).
    friend std::partial_ordering operator<=>(const PatternSettings&, const PatternSettings&) = default;
};

/// All de-isotoping settings, filled once per body and only read during a run: the pattern
/// settings and those of seeds, matching, selection, association and diagnostics.
/// A plain value: copying is cheap except for its four texts.
struct DeisotopingParameters : PatternSettings {
    double minCorrelation = 0.8;
    std::uint64_t minPointsInCommon = 3;
    std::int32_t smallMoleculesAllowedGaps = 1;
    std::int32_t minNumClusters = 3;
    std::int32_t minNumClusters_enforce = 2;
    std::int32_t maxIsotopes = 10;
    double fineStructureMassTolerance = 0.015;
    bool reportFineStructure = false;
    ToleranceUnit massToleranceUnit = ToleranceUnit::Da;
    double absoluteAbundanceThreshold = 0;
    double precursorAssignmentThreshold = 0.6;
    double isotopePatternCoverage = 0.95;
    double maxClusterOverlap = 0.5;
    bool multiAssignment = true;
    double assignment_minFraction = 0.6;
    double corOverErrThreshold = 3;
    double minCorrelatedFraction = 0.75;
    bool enforcePrecursor = true;
    double minExistFraction = 0.75;
    std::int32_t minNumErrorIsotopes = 1;
    bool includeAllZeros = false;
    std::int32_t maxNumEssential = 5;
    bool storeMonoisotopicPeaks = false;
    bool useIsotopePatternCoverage = true;
    float scaleToDetectThresh = 2;
    float scaleToCorThresh = 5;
    CorrelationCriterion correlationCriterion = COR_ESSENTIAL_FRACTION;
    std::int32_t maxNumCor = 2;
    float detectionThreshold = 0;
    std::int32_t minSeedClusterLength = 2;
    std::int32_t minNumRawPeaks = 0;
    double compareScaleI = 1;
    float saturationFraction = 0.8f;
    double nearSaturationFraction = 0.9;  ///< no key: a constant
    bool areaIntensity = false;
    FeatureIntervalMethod featureIntervalMethod = FeatureIntervalMethod::BoundingBox;
    float featureIntervalFwhmScale = 2;
    float areaCalculationScale = 1;
    float areaCalculationIntervalFactor = 0.5f;
    bool areaCalculationNormalization = false;
    bool monoisotopicInIsolationWindow = true;  ///< no key: a constant
    float mobilityTolerance_ = 0;
    std::uint32_t hashMask = 0xffffffffu;
    float isotopeThreshold = -1;
    bool assignConflicting = true;
    bool assignmentIntensityOrder = true;  ///< no key: a constant
    bool assignmentFwhm = false;
    bool isolationCenterInFwhm = false;
    bool isolationMzInFeatureInterval = false;
    bool timsOutputRawData = false;
    std::string dbgFName = "features.txt";
    std::int32_t dbgTargetType = 0;
    bool debugTraceRequested = false;
    std::int32_t debugTraceCharge = 1;
    double debugTraceMz = 0;
    double debugTraceRt = 0;
    float debugTraceMob = 0;
    double debugTraceMzTol = 0.01;
    double debugTraceRtTol = 0;
    bool plotClusters = false;
    bool plotAssignedClusters = false;
    double plotBorderRt = 5;
    double plotBorderMz = 0.3;
    bool showPlots = false;
    double plotRegionRtLower = 0;
    double plotRegionRtUpper = 0;
    double plotRegionMobLower = 0;
    double plotRegionMobUpper = 0;
    double plotRegionMzLower = 0;
    double plotRegionMzUpper = 0;
    bool deltaPlotting = false;
    double massTolerance = 0.007;

    friend bool operator==(const DeisotopingParameters&, const DeisotopingParameters&) = default;

    /// Fills `p` in place from the node's parameter set (the three 4d keys only with
    /// `tims`); lowers minNumClusters_enforce to minNumClusters with a WARN on `logger`.
    /// Throws the event "InvalidParameters" for settings that would hang or break a run
    /// (detail "<key> must be <rule> (<key> = <value>)"), and whatever the typed reads
    /// and text conversions throw. Fields read before a failure keep their new values.
    static void fromParameterSet(DeisotopingParameters& p, const nupf::IParameterSet& set, bool tims,
                                 const logging::Logger& logger);

    /// "CorEssentialFraction", "CorThreshExpected", "CorThreshReal",
    /// "CorThreshRealAndExpected"; empty for any other value.
    static std::string corCritToString(CorrelationCriterion value);
    /// Exact; throws std::logic_error "unknown correlation criterion".
    static CorrelationCriterion stringToCorCrit(const std::string& text);
    /// "BoundingBox", "FWHM"; empty for any other value.
    static std::string methodToString(FeatureIntervalMethod value);
    /// Exact; throws std::logic_error "unknown RT interval method".
    static FeatureIntervalMethod stringToMethod(const std::string& text);

    /// "deisotoping parameters: { substance class: peptides, chargeRange: [1,3], ... }".
    std::string toString() const;
};

/// Settings of the conversion of the input clusters.
struct ClusterPreparationParameters {
    bool timsRasterClusters = true;
    std::int32_t timsVoxelSzRt = 2;
    std::int32_t timsVoxelSzMob = 2;
    std::int32_t timsVoxelSzMz = 2;
    std::int32_t timsFilterSzRt = 3;
    std::int32_t timsFilterSzMob = 3;
    std::int32_t timsFilterSzMz = 2;
    float timsCutoffFraction = 0;
    std::int32_t timsKSizeMz = 3;
    bool timsDeghosting = true;
    float timsDeghostingMultiplier = 1;
    float timsSplitDeltaFactor = 0;
    float timsSplitFactor = 1.38f;
    double timsSplitSigmaMob_ = 0;
    double timsSplitSigmaRt_ = 0;
    std::int32_t timsMinClusterSizeRt = 0;
    std::int32_t timsMinClusterSizeMob = 0;
    bool timsSplittingEnabled = true;
    bool rasterDbgTraceRequested = false;
    double rasterDbgTraceMz = 0;
    float rasterDbgTraceRt = 0;
    float rasterDbgTraceMob = 0;
    bool collectIntensityCubes = false;  ///< no key: a constant
    bool timsStringCentroid = true;
    double splitDeltaFactor = 0;
    double clusteringSplitFactor = 1.3;
    std::uint64_t minClusterSize = 2;
    float smoothTraceSigma = 0;
    float smoothTraceSigmaMz = 0;
    bool parallelClusterProcessing = true;

    /// Fills `p` in place (the 23 raster and string keys only with `tims`). Throws the
    /// event "InvalidParameters" like DeisotopingParameters::fromParameterSet.
    static void fromParameterSet(ClusterPreparationParameters& p, const nupf::IParameterSet& set, bool tims);

    /// "deisotoping cluster processing parameters: { timsRasterClusters: 1, ... }".
    std::string toString() const;

    friend bool operator==(const ClusterPreparationParameters&, const ClusterPreparationParameters&) = default;
};

/// Declares the de-isotoping keys (80, and with `tims` 83) in table order.
void declareDeisotopingParameters(nupf::IParameterSet& set, bool tims);
/// Declares the preparation keys (6, and with `tims` 29) in table order.
void declareClusterPreparationParameters(nupf::IParameterSet& set, bool tims);

}  // namespace vexo::algorithm
