// Declaration, filling, validation and text forms of the de-isotoping settings.

#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vexo::algorithm;
using vexo::nupf::IConstraint;
using vexo::nupf::ParameterSet;

/// Records every declaration in order.
class RecordingSet : public vexo::nupf::IParameterSet {
public:
    // Holds the arguments of one addParameter call. The value stays a boost::any, so the declared
    // type can be checked along with the content.
    struct Entry {
        std::string key, description;
        boost::any value;
        bool required;
        std::shared_ptr<IConstraint> constraint;
    };
    void addParameter(const std::string& key, const std::string& description, boost::any value, bool required,
                      std::shared_ptr<IConstraint> constraint) override {
        // Appending keeps the order of declaration, which the key test compares by index. Moving
        // the constraint pointer keeps its identity, so two entries can be tested for sharing one
        // object.
        entries.push_back({key, description, std::move(value), required, std::move(constraint)});
    }
    // Both overloads of the interface end in the same search. The reference points into entries,
    // so a later addParameter may invalidate it when the vector grows.
    const boost::any& getParameterValueAny(const std::string& key) const override { return find(key); }
    const boost::any& getParameterValueAny(const std::string& key) override { return find(key); }
    std::string toString() const override { return "recording set"; }

    std::vector<Entry> entries;

private:
    // A linear search in which the first match wins if a key was declared twice. An unknown key
    // throws instead of giving an empty value, so a misspelt key cannot pass as a default.
    const boost::any& find(const std::string& key) const {
        for (const auto& e : entries)
            if (e.key == key) return e.value;
        throw std::out_of_range(key);
    }
};

// Builds the one-line form used by the key lists below: key, type and value, then the constraint,
// then the required flag. An int 1 with range 1 to 10 on a required chargeMin becomes "chargeMin
// int 1 [1,10] required". A value of a fifth type adds nothing, so its line cannot equal an
// expected one that names a type.
std::string describe(const RecordingSet::Entry& e) {
    std::ostringstream os;
    os << e.key << " ";
    // any_cast on a pointer gives null on a type mismatch instead of throwing, so at most one of
    // these four lines prints. The type must match exactly: a default stored as const char* or
    // float would print no value.
    if (const auto* s = boost::any_cast<std::string>(&e.value)) os << "text '" << *s << "'";
    if (const auto* i = boost::any_cast<int>(&e.value)) os << "int " << *i;
    if (const auto* d = boost::any_cast<double>(&e.value)) os << "double " << *d;
    if (const auto* b = boost::any_cast<bool>(&e.value)) os << "bool " << *b;
    // The cast gives null both for a missing constraint and for one of another kind, so an
    // unconstrained key simply gets no brackets.
    if (auto r = std::dynamic_pointer_cast<vexo::nupf::RangeConstraint<int>>(e.constraint)) {
        os << " [" << r->min() << "," << r->max() << "]";
    }
    // The upper bound is printed as a word because DBL_MAX has no handy decimal form. Any other
    // upper bound shows as "?", which matches none of the expected lines, so a changed limit is
    // noticed.
    if (auto r = std::dynamic_pointer_cast<vexo::nupf::RangeConstraint<double>>(e.constraint)) {
        os << " [" << r->min() << "," << (r->max() == DBL_MAX ? "max" : "?") << "]";
    }
    // The allowed texts are printed in the order the constraint returns them, so the expected
    // lines fix that order too.
    if (auto v = std::dynamic_pointer_cast<vexo::nupf::ValuesConstraint<std::string>>(e.constraint)) {
        os << " {";
        for (const auto& t : v->values()) os << t << ";";
        os << "}";
    }
    if (e.required) os << " required";
    return os.str();
}

// Keys declared in both modes, compared by index, so a new key must be inserted here at its place
// of declaration. Booleans print as 0 or 1. Doubles print with six significant digits, so 0.2 and
// a widened 0.2f look the same in this list; the exact value needs a check of its own, as done for
// saturationFraction further down.
const std::vector<std::string> kCommonKeys = {
    "substanceClass text 'peptides' {peptides;glycans;small molecules;oligonucleotides;} required",
    "chargeMin int 1 [1,10] required",
    "chargeMax int 3 [1,10] required",
    "polarity text 'positive' {positive;negative;} required",
    "maxIsotopePatternError double 0.2",
    "isotopePatternsFile text 'isotopePatterns3.txt'",
    "mzRangesStart double 50",
    "mzRangesEnd double 2000",
    "mzRangesWindowSize double 50",
    "mzRangesTreeStep double 20",
    "mzRangesIntervalsStep double 10",
    "patternMzStep double 50",
    "elementsLower text ''",
    "elementsUpper text ''",
    "minCorrelation double 0.8",
    "minPointsInCommon int 3",
    "smallMoleculesAllowedGaps int 1",
    "minNumClusters int 3",
    "maxIsotopes int 10 [2,100]",
    "massTolerance double 0.007 required",
    "fineStructureMassTolerance double 0.015",
    "reportFineStructure bool 0",
    "massToleranceUnit text 'Da' {Da;ppm;} required",
    "absoluteAbundanceThreshold double 0 [0,max]",
    "precursorAssignmentThreshold double 0.6 [0,max]",
    "isotopePatternCoverage double 0.95",
    "maxClusterOverlap double 0.5",
    "multiAssignment bool 1",
    "assignment_minFraction double 0.6",
    "corOverErrThreshold double 3",
    "minCorrelatedFraction double 0.75",
    "enforcePrecursor bool 1",
    "minExistFraction double 0.75",
    "minNumErrorIsotopes int 1",
    "includeAllZeros bool 0",
    "maxNumEssential int 5",
    "minNumClusters_enforce int 2",
    "storeMonoisotopicPeaks bool 0",
    "useIsotopePatternCoverage bool 1",
    "scaleToDetectThresh double 2",
    "scaleToCorThresh double 5",
    "correlationCriterion text 'CorEssentialFraction' "
    "{CorEssentialFraction;CorThreshExpected;CorThreshReal;CorThreshRealAndExpected;}",
    "maxNumCor int 2",
    "detectionThreshold double 0",
    "minSeedClusterLength int 2",
    "compareScaleI double 1",
    "saturationFraction double 0.8",
    "areaIntensity bool 0",
    "featureIntervalMethod text 'BoundingBox' {BoundingBox;FWHM;}",
    "featureIntervalFwhmScale double 2",
    "areaCalculationScale double 1",
    "areaCalculationIntervalFactor double 0.5",
    "areaCalculationNormalization bool 0",
    "debugTraceRequested bool 0",
    "debugTraceCharge int 1",
    "debugTraceMz double 0",
    "debugTraceRt double 0",
    "debugTraceMzTol double 0.01",
    "debugTraceRtTol double 0",
    "plotClusters bool 0",
    "plotAssignedClusters bool 0",
    "showPlots bool 0",
    "plotBorderRt double 5",
    "plotBorderMz double 0.3",
    "plotRegionRtLower double 0",
    "plotRegionRtUpper double 0",
    "plotRegionMobLower double 0",
    "plotRegionMobUpper double 0",
    "plotRegionMzLower double 0",
    "plotRegionMzUpper double 0",
    "deltaPlotting bool 0",
    "hashMask int -1",
    "isotopeThreshold double -1",
    "assignConflicting bool 1",
    "assignmentFwhm bool 0",
    "isolationCenterInFwhm bool 0",
    "isolationMzInFeatureInterval bool 0",
    "timsOutputRawData bool 0",
    "dbgFName text 'features.txt'",
    "dbgTargetType int 0",
};
// Keys added only in 4d mode. They come directly after the common ones and before the raster keys.
const std::vector<std::string> kTimsKeys = {"mobilityTolerance_ double 0", "debugTraceMob double 0",
                                            "minNumRawPeaks int 0"};
// Also declared only in 4d mode. The names that end in an underscore are the real keys, and
// callers must spell them that way.
const std::vector<std::string> kRasterKeys = {"timsRasterClusters bool 1",     "timsStringCentroid bool 1",
                                              "timsVoxelSzRt int 2",           "timsVoxelSzMob int 2",
                                              "timsVoxelSzMz int 2",           "timsFilterSzRt int 3",
                                              "timsFilterSzMob int 3",         "timsFilterSzMz int 2",
                                              "timsCutoffFraction double 0",   "timsKSizeMz int 3",
                                              "timsDeghosting bool 1",         "timsDeghostingMultiplier double 1",
                                              "timsSplitDeltaFactor double 0", "timsSplitFactor double 1.38",
                                              "timsSplitSigmaMob_ double 0",   "timsSplitSigmaRt_ double 0",
                                              "timsMinClusterSizeRt int 0",    "timsMinClusterSizeMob int 0",
                                              "timsSplittingEnabled bool 1",   "rasterDbgTraceRequested bool 0",
                                              "rasterDbgTraceMz double 0",     "rasterDbgTraceRt double 0",
                                              "rasterDbgTraceMob double 0"};
// Declared in both modes and last in each, so in 4d they follow the raster keys and in 3d the
// common ones.
const std::vector<std::string> kStringKeys = {
    "clusteringSplitFactor double 1.3", "splitDeltaFactor double 0",   "minClusterSize int 2",
    "smoothTraceSigma double 0",        "smoothTraceSigmaMz double 0", "parallelClusterProcessing bool 1"};

// Runs both declaring functions against the recording set and compares each entry with the
// expected line for its position. Adding, removing, moving or retyping a key therefore shows up
// here.
TEST(DeisotopingSettings, DeclaresEveryKeyInOrderWithTypeDefaultConstraintAndRequiredFlag) {
    for (bool tims : {false, true}) {
        RecordingSet set;
        // The order of these two calls matters, since both append to the same set and the expected
        // list is put together in the same sequence.
        declareDeisotopingParameters(set, tims);
        declareClusterPreparationParameters(set, tims);
        std::vector<std::string> expected = kCommonKeys;
        if (tims) {
            expected.insert(expected.end(), kTimsKeys.begin(), kTimsKeys.end());
            expected.insert(expected.end(), kRasterKeys.begin(), kRasterKeys.end());
        }
        expected.insert(expected.end(), kStringKeys.begin(), kStringKeys.end());
        // The sizes are 80 common and 6 string keys, which makes 86, and with 3 and 23 more in 4d
        // it is 112. This has to be an ASSERT, because the loop below indexes the entries by the
        // length of the expected list.
        ASSERT_EQ(set.entries.size(), tims ? 112u : 86u);
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(describe(set.entries[i]), expected[i]) << i;
        // Constraints of one kind are shared objects.
        EXPECT_EQ(set.entries[1].constraint, set.entries[2].constraint);
        // Entries 23 and 24 are the two thresholds with the range from 0 to max. The pointers are
        // compared, not the bounds, so two equal but separate constraints would fail.
        EXPECT_EQ(set.entries[23].constraint, set.entries[24].constraint);
        // The description is compared in full, including its trailing space.
        EXPECT_EQ(set.entries[2].description,
                  "maximum charge allowed for deconvolution results. 0 = determine automatically ");
    }
}

/// A freshly declared set whose required keys are given their declared defaults.
ParameterSet freshlyDeclared(bool tims) {
    // Both groups are declared into one set, as the two records are later read from the same set.
    ParameterSet set("");
    declareDeisotopingParameters(set, tims);
    declareClusterPreparationParameters(set, tims);
    for (const auto& [key, parameter] : set.parameters()) {
        // Only the required keys are written. The others stay untouched, so reading them exercises
        // their declared defaults.
        if (parameter.isRequired()) set.setParameterValue(key, parameter.getValue());
    }
    return set;
}

// The keys take their defaults from the records, so a record read from a freshly declared set
// is a default-made one; the one key whose default differs from its field's is named here.
TEST(DeisotopingSettings, DefaultMadeRecordsEqualTheRecordsReadFromAFreshlyDeclaredSet) {
    for (bool tims : {false, true}) {
        // Names the mode in the message of a failed check, since both rounds run the same lines.
        SCOPED_TRACE(tims ? "4d" : "3d");
        const ParameterSet set = freshlyDeclared(tims);
        DeisotopingParameters read;
        read.chargeRange.chargeMax = -1;  // must be overwritten by the key's default
        DeisotopingParameters::fromParameterSet(read, set, tims,
                                                vexo::logging::Logger::getLogger("vexo.test.Settings"));
        // The key's upper charge is 3 while the record's is 5.
        EXPECT_EQ(read.chargeRange.chargeMax, 3);
        EXPECT_EQ(DeisotopingParameters().chargeRange.chargeMax, 5);
        // The one known difference is levelled out here, so the comparison of the whole record can
        // show a difference in another field.
        read.chargeRange.chargeMax = 5;
        EXPECT_TRUE(read == DeisotopingParameters()) << read.toString();

        ClusterPreparationParameters prep;
        // The preparation record is read from the same set with the same mode flag, which decides
        // whether the raster keys are read.
        ClusterPreparationParameters::fromParameterSet(prep, set, tims);
        EXPECT_TRUE(prep == ClusterPreparationParameters()) << prep.toString();

        // Single-precision fields are declared with the decimal they hold, not its widened value.
        EXPECT_EQ(boost::any_cast<double>(set.findParameter("saturationFraction")->getValue()), 0.8);
        // This key is declared only in the 4d set, so the 3d round must not look it up. The
        // comparison is exact on purpose: a widened 1.38f is not equal to the double 1.38,
        // although both print alike.
        if (tims) {
            EXPECT_EQ(boost::any_cast<double>(set.findParameter("timsSplitFactor")->getValue()), 1.38);
        }
    }
}

// The setter itself applies the constraint, so a bad value is refused before a record is filled.
// The value 10 passes and 11 does not, so the upper bound is inclusive. Allowed texts are matched
// with their case, which is why "Peptides" is refused.
TEST(DeisotopingSettings, ConstraintsRejectChargesOutsideOneToTenAndThePointsUnit) {
    ParameterSet set = deisotoping_testkit::defaultParameters(false);
    EXPECT_ANY_THROW(set.setParameterValue("chargeMax", 0));
    EXPECT_ANY_THROW(set.setParameterValue("chargeMax", 11));
    EXPECT_NO_THROW(set.setParameterValue("chargeMax", 10));
    EXPECT_ANY_THROW(set.setParameterValue("massToleranceUnit", std::string("points")));
    EXPECT_ANY_THROW(set.setParameterValue("substanceClass", std::string("Peptides")));
}

// Fills a new record, so nothing is carried over from an earlier call. Warnings go to the given
// logger, and an event thrown while filling passes on to the caller.
DeisotopingParameters filled(const ParameterSet& set, bool tims) {
    DeisotopingParameters p;
    DeisotopingParameters::fromParameterSet(p, set, tims, vexo::logging::Logger::getLogger("vexo.test.Settings"));
    return p;
}

// Sets values whose type or form changes on the way into the record: texts become enum values or a
// sign, doubles become floats, and negative ints become large unsigned numbers.
TEST(DeisotopingSettings, FillingConvertsTextsAndNumbers) {
    ParameterSet set = deisotoping_testkit::defaultParameters(false);
    set.setParameterValue("polarity", std::string("negative"));
    set.setParameterValue("substanceClass", std::string("glycans"));
    set.setParameterValue("saturationFraction", 0.1);
    // A negative int is accepted here and wraps when it is stored in the unsigned 64-bit field: -1
    // becomes 2^64 - 1, which is 18446744073709551615.
    set.setParameterValue("minPointsInCommon", -1);
    set.setParameterValue("massToleranceUnit", std::string("ppm"));
    set.setParameterValue("correlationCriterion", std::string("CorThreshReal"));
    set.setParameterValue("featureIntervalMethod", std::string("FWHM"));
    const DeisotopingParameters p = filled(set, false);
    EXPECT_EQ(p.polarity, -1);
    EXPECT_EQ(p.substanceClass, SubstanceClass::glycans);
    // Compared with the float literal, because the field has single precision and 0.1f differs
    // from the double 0.1.
    EXPECT_EQ(p.saturationFraction, 0.1f);
    EXPECT_EQ(p.minPointsInCommon, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(p.massToleranceUnit, ToleranceUnit::ppm);
    EXPECT_EQ(p.correlationCriterion, COR_THRESH_REAL);
    EXPECT_EQ(p.featureIntervalMethod, FeatureIntervalMethod::FWHM);
    // The key's default is the int -1, which turns into a 32-bit mask with all bits set.
    EXPECT_EQ(p.hashMask, 0xffffffffu);
    // This is the key's default from the set, not the 5 with which a record is made.
    EXPECT_EQ(p.chargeRange.chargeMax, 3);
    // 3d keeps the mobility fields at their record defaults.
    EXPECT_EQ(p.mobilityTolerance_, 0.0f);
    EXPECT_EQ(p.minNumRawPeaks, 0);
    const std::string text = p.toString();
    // The searched texts include the separators on both sides, so a value cannot match as the
    // beginning of a longer one.
    EXPECT_NE(text.find(", polarity: negative,"), std::string::npos);
    EXPECT_NE(text.find(", saturationFraction: 0.1,"), std::string::npos);
    EXPECT_NE(text.find(", minPointsInCommon: 18446744073709551615,"), std::string::npos);
    // The unit only follows the number. Switching from Da to ppm leaves the value at 0.007 and
    // converts nothing.
    EXPECT_NE(text.find(", massTolerance: 0.007 ppm,"), std::string::npos);
}

// Fixes the wording, order and number format of both text forms, which anything that reads or
// compares this output would depend on.
TEST(DeisotopingSettings, TextFormsOfTheDefaults) {
    const ParameterSet set3 = deisotoping_testkit::defaultParameters(false);
    const std::string text = filled(set3, false).toString();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with this prefix.
    EXPECT_EQ(text.rfind("deisotoping parameters: { substance class: peptides, chargeRange: [1,3], polarity: positive, "
                         "maxIsotopePatternError: 0.2, isotopePatternsFile: isotopePatterns3.txt, mzRangesStart: 50",
                         0),
              0u);
    // The unit is printed after massTolerance but not after fineStructureMassTolerance, which is a
    // bare number.
    EXPECT_NE(text.find(", massTolerance: 0.007 Da, fineStructureMassTolerance: 0.015,"), std::string::npos);
    // Printed for 3d as well, although the key is declared only in 4d. The value then comes from
    // the record's own default.
    EXPECT_NE(text.find(", mobilityTolerance_: 0,"), std::string::npos);
    EXPECT_NE(text.find(", hashMask: 4294967295,"), std::string::npos);
    // The closing brace pins this field as the last one in the text.
    EXPECT_NE(text.find(", dbgTargetType: 0}"), std::string::npos);
    // Here npos is the expected result: the name must not occur in the text.
    EXPECT_EQ(text.find("nearSaturationFraction"), std::string::npos);

    // The raster settings are read only in 4d mode, so the preparation record is filled from a 4d
    // set here.
    const ParameterSet set4 = deisotoping_testkit::defaultParameters(true);
    ClusterPreparationParameters prep;
    ClusterPreparationParameters::fromParameterSet(prep, set4, true);
    const std::string prepText = prep.toString();
    EXPECT_EQ(
        prepText.rfind("deisotoping cluster processing parameters: { timsRasterClusters: 1, timsStringCentroid: 1, "
                       "timsVoxelSzRt: 2",
                       0),
        0u);
    EXPECT_NE(prepText.find(", timsSplitFactor: 1.38,"), std::string::npos);
    EXPECT_NE(prepText.find(", minClusterSize: 2,"), std::string::npos);
    EXPECT_EQ(prepText.find("collectIntensityCubes"), std::string::npos);

    ParameterSet widened = deisotoping_testkit::defaultParameters(false);
    // minClusterSize exists in both modes, so a 3d set is enough. The int -1 wraps to the largest
    // 64-bit value, and the printed form must show it unsigned.
    widened.setParameterValue("minClusterSize", -1);
    ClusterPreparationParameters wide;
    ClusterPreparationParameters::fromParameterSet(wide, widened, false);
    EXPECT_NE(wide.toString().find(", minClusterSize: 18446744073709551615,"), std::string::npos);
}

// The enforced minimum may not exceed the regular one. With 5 against the default 3 it is lowered
// to 3, the regular minimum stays as it is, and a warning names both numbers. The run is not
// refused.
TEST(DeisotopingSettings, EnforcedMinimumAboveTheRegularOneIsLoweredWithAWarning) {
    ParameterSet set = deisotoping_testkit::defaultParameters(false);
    set.setParameterValue("minNumClusters_enforce", 5);
    // The capture is created before the record is filled, since the warning is logged during
    // filling.
    vexo::testing::LogCapture log;
    const DeisotopingParameters p = filled(set, false);
    EXPECT_EQ(p.minNumClusters_enforce, 3);
    EXPECT_EQ(p.minNumClusters, 3);
    EXPECT_TRUE(log.has("WARN", "minNumClusters_enforce (5) > minNumClusters (3), set minNumClusters_enforce to 3"));

    // The boundary case: equal minimums are allowed, so the value stays at 3 and no warning is
    // given.
    set.setParameterValue("minNumClusters_enforce", 3);
    // Without this the warning from the first filling would still be counted below.
    log.clear();
    EXPECT_EQ(filled(set, false).minNumClusters_enforce, 3);
    EXPECT_EQ(log.count("minNumClusters_enforce"), 0u);
}

// The ranges are ordered as sets of charges. Disjoint ranges such as {2,2} and {3,3} must not
// count as equal, as the pattern source cache has to keep them apart too.
TEST(DeisotopingSettings, ChargeRangeComparesAsAnInclusiveInterval) {
    EXPECT_TRUE((ChargeRange{2, 2} < ChargeRange{3, 3}));
    EXPECT_FALSE((ChargeRange{2, 2} == ChargeRange{3, 3}));
    // With the same lower charge, the upper one decides.
    EXPECT_TRUE((ChargeRange{1, 3} < ChargeRange{1, 4}));
    // A lower charge above the upper one means an empty range. {4,1} and {5,2} are both empty and
    // so count as equal, and {4,1} sorts before {1,1} although its first number is larger.
    EXPECT_TRUE((ChargeRange{4, 1} < ChargeRange{1, 1}));
    EXPECT_TRUE((ChargeRange{4, 1} == ChargeRange{5, 2}));
}

// Names are matched with their case, so a lower-case first letter or "fwhm" for "FWHM" is already
// unknown. The two kinds of conversion report it with different exception types.
TEST(DeisotopingSettings, TextConversionsRejectUnknownNames) {
    EXPECT_THROW(DeisotopingParameters::stringToCorCrit("corEssentialFraction"), std::logic_error);
    EXPECT_THROW(DeisotopingParameters::stringToMethod("fwhm"), std::logic_error);
    // Written as try and catch because the message is checked too. FAIL ends the test if nothing
    // is thrown.
    try {
        substanceClassFromString("proteins");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "There is no SubstanceClass named 'proteins");
    }
    // The opposite direction does not throw: a number without a name gives an empty text, so
    // callers have to expect one.
    EXPECT_EQ(DeisotopingParameters::corCritToString(static_cast<CorrelationCriterion>(7)), "");
    EXPECT_EQ(substanceClassToString(static_cast<SubstanceClass>(9)), "");
}

// One bad setting and the event text it must lead to. The value is a boost::any so that int and
// double keys can share one list, and tims selects both the declared set and the way it is read.
struct InvalidCase {
    const char* key;
    boost::any value;
    bool tims;
    std::string detail;
};

// These values pass the setter and are refused only when the records are filled. chargeMin = 4
// shows why: it lies within its own range of 1 to 10 and is wrong only in relation to chargeMax =
// 3.
TEST(DeisotopingSettings, SettingsARunCouldNotWorkWithAreInvalidParameters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each detail text gives the rule and then the value as the record holds it. That is why 1e300
    // is reported as inf: it is far above the largest float, about 3.4e38, and so is no longer
    // finite after narrowing. Raster keys need tims set to true, or they would be neither declared
    // nor read.
    const std::vector<InvalidCase> cases = {
        {"chargeMin", 4, false, "chargeMin must be at most chargeMax = 3 (chargeMin = 4)"},
        {"patternMzStep", 0.0, false, "patternMzStep must be finite and positive (patternMzStep = 0)"},
        {"mzRangesWindowSize", -5.0, false, "mzRangesWindowSize must be finite and positive (mzRangesWindowSize = -5)"},
        {"mzRangesTreeStep", nan, false, "mzRangesTreeStep must be finite and positive (mzRangesTreeStep = nan)"},
        {"mzRangesIntervalsStep", inf, false,
         "mzRangesIntervalsStep must be finite and positive (mzRangesIntervalsStep = inf)"},
        {"patternMzStep", 1e300, false, "patternMzStep must be finite and positive (patternMzStep = inf)"},
        {"minNumClusters", 0, false, "minNumClusters must be at least 1 (minNumClusters = 0)"},
        {"minNumClusters_enforce", 0, false, "minNumClusters_enforce must be at least 1 (minNumClusters_enforce = 0)"},
        {"mzRangesStart", nan, false, "mzRangesStart must be finite (mzRangesStart = nan)"},
        {"mzRangesEnd", inf, false, "mzRangesEnd must be finite (mzRangesEnd = inf)"},
        {"smoothTraceSigma", nan, false, "smoothTraceSigma must be finite (smoothTraceSigma = nan)"},
        {"smoothTraceSigmaMz", -inf, true, "smoothTraceSigmaMz must be finite (smoothTraceSigmaMz = -inf)"},
        {"timsVoxelSzRt", 0, true, "timsVoxelSzRt must be at least 1 (timsVoxelSzRt = 0)"},
        {"timsVoxelSzMob", -1, true, "timsVoxelSzMob must be at least 1 (timsVoxelSzMob = -1)"},
        {"timsVoxelSzMz", 0, true, "timsVoxelSzMz must be at least 1 (timsVoxelSzMz = 0)"},
        {"timsFilterSzRt", 0, true, "timsFilterSzRt must be at least 1 (timsFilterSzRt = 0)"},
        {"timsFilterSzMob", 0, true, "timsFilterSzMob must be at least 1 (timsFilterSzMob = 0)"},
        {"timsFilterSzMz", 0, true, "timsFilterSzMz must be at least 1 (timsFilterSzMz = 0)"},
        {"timsSplitSigmaRt_", nan, true, "timsSplitSigmaRt_ must be finite (timsSplitSigmaRt_ = nan)"},
        {"timsSplitSigmaMob_", inf, true, "timsSplitSigmaMob_ must be finite (timsSplitSigmaMob_ = inf)"},
    };
    for (const auto& c : cases) {
        ParameterSet set = deisotoping_testkit::defaultParameters(c.tims);
        set.setParameterValue(c.key, c.value);
        // Both stay empty if nothing is thrown, so a setting that is wrongly accepted fails the
        // comparisons below and the loop goes on to the next case.
        std::string name, detail;
        try {
            DeisotopingParameters p;
            // Both records are read in turn because the cases cover keys of either one. If the
            // first throws, the second is skipped, and both end in the same handler.
            DeisotopingParameters::fromParameterSet(p, set, c.tims, vexo::logging::Logger::getLogger("vexo.test.S"));
            ClusterPreparationParameters prep;
            ClusterPreparationParameters::fromParameterSet(prep, set, c.tims);
        } catch (const vexo::nupf::ProcessingEvent& e) {
            name = e.name;
            detail = e.detail;
        }
        EXPECT_EQ(name, "InvalidParameters") << c.key;
        EXPECT_EQ(detail, c.detail) << c.key;
    }
    // 3d does not read the raster settings, so they cannot be invalid there.
    ParameterSet set = deisotoping_testkit::defaultParameters(true);
    // The set is a 4d one so that the key exists and can be set, while the record is then read in
    // 3d mode.
    set.setParameterValue("timsVoxelSzRt", 0);
    ClusterPreparationParameters prep;
    EXPECT_NO_THROW(ClusterPreparationParameters::fromParameterSet(prep, set, false));
}

}  // namespace
