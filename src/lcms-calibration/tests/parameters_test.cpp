// Parameters of the mass recalibration and the lock mass, and the reference-list constraints.

#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/reference_list_constraints.hpp"
#include "vexo/algorithm/lcms-calibration/single_lock_mass.hpp"

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/parameters/parameter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexo::algorithm {
namespace {

using VVD = std::vector<std::vector<double>>;
using VVF = std::vector<std::vector<float>>;
using Body = LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS>;

// Sets just the tolerance, its unit and the reference lists, which is enough for `setParameters`
// to succeed; other keys stay at their declared defaults until a test changes them.
nupf::ParameterSet calibrationSet(const VVD& refMZ) {
    nupf::ParameterSet set("");
    Body::declareParameters(set);
    set.setParameterValue("rawMassTolerance", 0.01);
    set.setParameterValue("rawMassToleranceUnit", std::string("Da"));
    set.setParameterValue("refMZ", refMZ);
    return set;
}

std::string eventNameOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const nupf::ProcessingEvent& e) {
        return e.name + "|" + e.detail;
    }
    return "<none>";
}

TEST(ReferenceListConstraintsTest, AcceptAndReject) {
    const RefMZConstraint<VVD> mz(2);
    const RefRtConstraint<VVF> rt(2);
    // `check` and `checkNonEmpty` differ in one case only, the empty outer list: the first accepts
    // it and the second does not.
    struct MzCase {
        VVD value;
        bool check;
        bool nonEmpty;
    };
    // One bad entry rejects the whole value. {100, -5, 200} fails although two positive masses
    // remain, {118.08} fails beside a valid list, and {100, 100} fails because a repeated mass
    // does not make two.
    for (const auto& c : std::vector<MzCase>{{{}, true, false},
                                             {{{100, 200}}, true, true},
                                             {{{100, 100}}, false, false},
                                             {{{100, -5, 200}}, false, false},
                                             {{{500.1, 622.0}, {118.08}}, false, false},
                                             {{{0.0, 622.0}}, false, false}}) {
        EXPECT_EQ(mz.check(boost::any(c.value)), c.check) << c.value.size();
        EXPECT_EQ(mz.checkNonEmpty(boost::any(c.value)), c.nonEmpty);
    }
    struct RtCase {
        VVF value;
        bool check;
    };
    // Retention times may repeat, unlike masses: {60, 60} passes. Zero, a negative time and a list
    // with a single value are refused.
    for (const auto& c : std::vector<RtCase>{{{}, true},
                                             {{{60, 60}}, true},
                                             {{{12.5f, 12.5f}}, true},
                                             {{{0, 60}}, false},
                                             {{{60}}, false},
                                             {{{-1.0f, 30.0f}}, false}}) {
        EXPECT_EQ(rt.check(boost::any(c.value)), c.check);
    }
    EXPECT_FALSE(rt.checkNonEmpty(boost::any(VVF{})));
    // The type name is the platform's; the fixed parts are ours.
    for (const std::string& d : {mz.description(), rt.description()}) {
        // `rfind` with position 0 can match only at the start, so this tests the prefix. The type
        // name that follows is not compared as a whole because its spelling depends on the
        // compiler.
        EXPECT_EQ(d.rfind("be a ", 0), 0u) << d;
        EXPECT_NE(d.find(" with at least one list of at least 2 positive values"), std::string::npos) << d;
    }
    EXPECT_NE(mz.description().find("double"), std::string::npos);
    EXPECT_NE(rt.description().find("float"), std::string::npos);
}

TEST(ReferenceListConstraintsTest, GroupIdsFollowTheShapeOfTheReferenceLists) {
    using VVI = std::vector<std::vector<std::int32_t>>;
    struct GroupCase {
        VVD refMZ;
        VVI ids;
        bool match;
    };
    // A match needs as many id lists as reference lists, and equal lengths at each position.
    // Lengths 2 and 1 against 1 and 2 fail, although both sides hold three values in total.
    for (const auto& c : std::vector<GroupCase>{{{}, {}, true},
                                                {{{100, 200}, {300}}, {{1, 1}, {2}}, true},
                                                {{{100, 200}, {300}}, {{1, 1}}, false},
                                                {{{100, 200}}, {{1, 1}, {2}}, false},
                                                {{{100, 200}, {300}}, {{1}, {2, 2}}, false},
                                                {{{100, 200}}, {{}}, false}}) {
        EXPECT_EQ(groupIdsMatch(c.refMZ, c.ids), c.match)
            << c.refMZ.size() << " lists, " << c.ids.size() << " id lists";
    }
}

// Pins the defaults as values and as printed text, so changing a default or the wording of
// `parametersToString` means updating both expectations.
TEST(LcmsCalibrationParametersTest, RequiredKeysGiveTheDefaults) {
    Body body;
    body.setParameters(calibrationSet({{100, 200}}));
    const auto& p = body.parameters();
    EXPECT_EQ(p.rawMassToleranceUnit, ToleranceUnit::Da);
    EXPECT_DOUBLE_EQ(p.rawMassTolerance, 0.01);
    EXPECT_EQ(p.retentionTimeInSecondsStart, 0.0);
    // The largest double stands for no upper limit, here and for the saturation intensity, and
    // appears in the printed text as 1.79769e+308.
    EXPECT_EQ(p.retentionTimeInSecondsEnd, std::numeric_limits<double>::max());
    EXPECT_EQ(p.intensityThreshold, 5000.0);
    EXPECT_EQ(p.saturationIntensity, std::numeric_limits<double>::max());
    EXPECT_EQ(p.minimalNumberOfMatchingSpectra, 5);
    EXPECT_EQ(p.minimalFrequencyOfCalibrants, 4);
    EXPECT_FALSE(p.segmentFreeCalibration);
    EXPECT_EQ(p.segmentFreePeakIntensityCutoff, 0.2);
    EXPECT_EQ(p.segmentFreeMedianFilterMultiplicator, 3.0);
    std::vector<std::int32_t> models;
    for (CalibrationModel m : p.calibrationModels) models.push_back(m.value());
    // All seven models are active by default. Their values 5 to 11 stand in the same order as the
    // names in the text below, from Enhanced Quadratic to HPC Polynomial Degree 10.
    EXPECT_EQ(models, (std::vector<std::int32_t>{5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(body.parametersToString(),
              "parameters: {rawMassTolerance = 0.01, rawMassToleranceUnit = 1, referenceMassLists (mass calibrants): "
              "[[100,200,]], GroupIds: [], , retentionTimeInSecondsStart = 0 s, retentionTimeInSecondsEnd = "
              "1.79769e+308 s, intensityThreshold = 5000, , saturationIntensity = 1.79769e+308, , "
              "minimalNumberOfMatchingSpectra = 5, , minimalFrequencyOfCalibrants = 4, , calibrationModels = "
              "[Enhanced Quadratic,Enhanced Cubic,HPC Polynomial Degree 6,HPC Polynomial Degree 7,HPC Polynomial "
              "Degree 8,HPC Polynomial Degree 9,HPC Polynomial Degree 10,]");

    // The same set without `refMZ`, the two tolerance keys being present, so the missing reference
    // lists are what makes `setParameters` throw.
    nupf::ParameterSet withoutRefMZ("");
    Body::declareParameters(withoutRefMZ);
    withoutRefMZ.setParameterValue("rawMassTolerance", 0.01);
    withoutRefMZ.setParameterValue("rawMassToleranceUnit", std::string("Da"));
    EXPECT_ANY_THROW(Body().setParameters(withoutRefMZ));
}

// The keys take their defaults from the record, so the record read from a freshly declared set is
// a default-made one, but for the reference lists (a required key that refuses to be empty) and
// the tolerance: the key's is 0.01 while a record that was never read holds no tolerance.
TEST(LcmsCalibrationParametersTest, DefaultMadeRecordEqualsTheRecordReadFromAFreshlyDeclaredSet) {
    nupf::ParameterSet set("");
    Body::declareParameters(set);
    for (const auto& [key, parameter] : set.parameters()) {
        // Writes each required key's own default back as an explicit value, so the set counts as
        // filled without bringing in any new number.
        if (parameter.isRequired() && key != "refMZ") set.setParameterValue(key, parameter.getValue());
    }
    set.setParameterValue("refMZ", VVD{{100, 200}});
    Body body;
    body.setParameters(set);
    LCMSCalibrationParameters read = body.parameters();
    EXPECT_EQ(read.rawMassTolerance, 0.01);
    EXPECT_TRUE(std::isnan(LCMSCalibrationParameters().rawMassTolerance));
    EXPECT_EQ(read.refMZ, (VVD{{100, 200}}));
    LCMSCalibrationParameters expected;
    // A default-made record holds NaN here, and NaN compares unequal even to itself, so the two
    // records could not be equal without this assignment.
    expected.rawMassTolerance = 0.01;
    expected.refMZ = read.refMZ;
    EXPECT_TRUE(read == expected);
}

TEST(LcmsCalibrationParametersTest, ReferenceListsSortedOnlyWithoutSegmentFreeCalibration) {
    for (bool segmentFree : {false, true}) {
        // The unsorted list with a repeated 100 shows both effects: ordinary calibration turns it
        // into 100, 200, 300, while segment-free calibration keeps all four entries in the given
        // order. There the retention-time boundaries belong to the masses by position, so sorting
        // would pair them wrongly.
        auto set = calibrationSet({{300, 100, 200, 100}});
        set.setParameterValue("segmentFreeCalibration", segmentFree);
        set.setParameterValue("segmentFreeLowerRtBoundaries", VVF{{1, 1, 1, 1}});
        set.setParameterValue("segmentFreeUpperRtBoundaries", VVF{{2, 2, 2, 2}});
        Body body;
        body.setParameters(set);
        const VVD expected = segmentFree ? VVD{{300, 100, 200, 100}} : VVD{{100, 200, 300}};
        EXPECT_EQ(body.parameters().refMZ, expected);
    }
}

// Dimension errors between the lists are raised by `setParameters`, not when a single key is set,
// since only then are all the lists known.
TEST(LcmsCalibrationParametersTest, BoundaryDimensionEventsLeaveSetParameters) {
    auto outer = calibrationSet({{100, 200}, {300, 400}});
    outer.setParameterValue("segmentFreeCalibration", true);
    // One lower list against two reference lists gives the outer mismatch; the upper lists, two of
    // them, would fit.
    outer.setParameterValue("segmentFreeLowerRtBoundaries", VVF{{1, 2}});
    outer.setParameterValue("segmentFreeUpperRtBoundaries", VVF{{3, 4}, {5, 6}});
    EXPECT_EQ(eventNameOf([&] { Body().setParameters(outer); }), "ReferenceMzToRtMissmatch|");

    auto inner = calibrationSet({{100, 200, 300, 400}});
    inner.setParameterValue("segmentFreeCalibration", true);
    // The lengths compared at this level are those of the lower and upper lists: 3 against 2
    // raises the event, and 3 against 3 below passes with four reference masses.
    inner.setParameterValue("segmentFreeLowerRtBoundaries", VVF{{1, 2, 3}});
    inner.setParameterValue("segmentFreeUpperRtBoundaries", VVF{{3, 4}});
    EXPECT_EQ(eventNameOf([&] { Body().setParameters(inner); }), "ReferenceRtMissMatch|");

    inner.setParameterValue("segmentFreeUpperRtBoundaries", VVF{{3, 4, 5}});
    EXPECT_EQ(eventNameOf([&] { Body().setParameters(inner); }), "<none>");
}

// Texts are checked at two stages. A wrongly cased model name is refused as soon as it is set,
// whereas the unit "da" is stored and fails only when `setParameters` converts it.
TEST(LcmsCalibrationParametersTest, ModelAndUnitTexts) {
    auto set = calibrationSet({{100, 200}});
    set.setParameterValue("calibrationModels", std::vector<std::string>{"Enhanced Cubic", "Enhanced Cubic"});
    Body body;
    body.setParameters(set);
    // A model named twice is kept twice; the list is not reduced to distinct entries.
    ASSERT_EQ(body.parameters().calibrationModels.size(), 2u);
    EXPECT_EQ(body.parameters().calibrationModels[1], CalibrationModel::EnhancedCubic);
    EXPECT_THROW(set.setParameterValue("calibrationModels", std::vector<std::string>{"enhanced cubic"}),
                 nupf::ParameterException);
    EXPECT_THROW(set.setParameterValue("refMZ", VVD{{100}}), nupf::ParameterException);
    set.setParameterValue("rawMassToleranceUnit", std::string("da"));
    EXPECT_THROW(Body().setParameters(set), std::runtime_error);
}

TEST(LockMassParametersTest, WindowFromTheToleranceUnit) {
    using LockBody = SingleLockMassCalibration<LCMSMap, LCMSMap>;
    nupf::ParameterSet set("");
    LockBody::declareParameters(set);
    set.setParameterValue("mz", 622.029);
    set.setParameterValue("massTolerance", 5.0);
    set.setParameterValue("massToleranceUnit", std::string("ppm"));
    LockBody body;
    body.setParameters(set);
    // 5 ppm of 622.029 is 622.029 * 5e-6 = 0.003110145, taken off below and added above the lock
    // mass.
    EXPECT_NEAR(body.window().first, 622.029 - 0.003110145, 1e-12);
    EXPECT_NEAR(body.window().second, 622.029 + 0.003110145, 1e-12);

    set.setParameterValue("massToleranceUnit", std::string("Da"));
    set.setParameterValue("massTolerance", 0.05);
    // The same body is given new parameters, so the window has to be computed again rather than
    // kept: 622.029 + 0.05 = 622.079.
    body.setParameters(set);
    EXPECT_DOUBLE_EQ(body.window().second, 622.079);

    // The key accepts "points", but a width in points cannot be turned into an absolute mass
    // window, so the error comes from `setParameters` and names the unit.
    set.setParameterValue("massToleranceUnit", std::string("points"));
    try {
        LockBody().setParameters(set);
        ADD_FAILURE() << "points accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "absoluteToleranceForMass: tolerance unit doesn't allow transformation to absolute Tolerance. "
                     "Unit: points");
    }
}

}  // namespace
}  // namespace vexo::algorithm
