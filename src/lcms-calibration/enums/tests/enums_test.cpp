// Calibration models, tolerance units and the outcome-code names.

#include "vexo/algorithm/lcms-calibration/enums.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::algorithm {
namespace {

// Runs f and returns the text of the std::runtime_error it throws. The marker returned without a
// throw matches none of the expected messages, so a missing exception shows up as a text mismatch.
// Exceptions of other types pass through to the test framework.
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

// Starts without a blank because the message joins it directly to the rejected text. The double
// blanks between the HPC entries are part of the comparison.
const std::string kAllowedModels =
    "is not a valid calibration model. Allowed modes are 'Enhanced Quadratic', 'Enhanced Cubic', "
    "'HPC Polynomial Degree 6',  'HPC Polynomial Degree 7',  'HPC Polynomial Degree 8',  "
    "'HPC Polynomial Degree 9',  'HPC Polynomial Degree 10'.";

struct ModelCase {
    std::int32_t value;
    const char* text;
    std::size_t minimal;
};

TEST(CalibrationModelTest, TextsAndCountsRoundTrip) {
    // The values are written as plain numbers, not enumerators, so that renumbering the enum or
    // moving a table row makes a case fail.
    const std::vector<ModelCase> cases{
        {0, "Linear Minimal Peaks", 2},
        {1, "Linear", 3},
        {2, "Quadratic Minimal Peaks", 3},
        {3, "Quadratic", 4},
        {4, "Enhanced Quadratic Minimal Peaks", 4},
        {5, "Enhanced Quadratic", 5},
        {6, "Enhanced Cubic", 6},
        {7, "HPC Polynomial Degree 6", 8},
        {8, "HPC Polynomial Degree 7", 9},
        {9, "HPC Polynomial Degree 8", 10},
        {10, "HPC Polynomial Degree 9", 11},
        {11, "HPC Polynomial Degree 10", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CalibrationModel model(c.value);
        EXPECT_EQ(CalibrationModel::toString(model), c.text);
        // The scan returns the first row with a matching text, so this round trip also fails if
        // two models ever share a text.
        EXPECT_EQ(CalibrationModel::fromString(c.text).value(), c.value);
        EXPECT_EQ(CalibrationModel::minimalNumberOfCalibrants(model), c.minimal);
    }
    // 12 is the first value past the table and the default model holds -1, which covers both sides
    // of the valid range.
    EXPECT_EQ(CalibrationModel::toString(CalibrationModel(12)), "");
    EXPECT_EQ(CalibrationModel::toString(CalibrationModel()), "");
    // "Linear Minimal Peaks" is the row before and begins with the same word, so this holds only
    // while whole texts are compared.
    EXPECT_EQ(CalibrationModel::fromString("Linear"), CalibrationModel::Linear);
}

TEST(CalibrationModelTest, RejectedTextsKeepTheMessageWithoutBlank) {
    // In turn: wrong case, a trailing blank, a degree one past the highest, and the empty text.
    // None may be trimmed or matched loosely.
    for (const std::string text : {"linear", "Linear ", "HPC Polynomial Degree 11", ""}) {
        EXPECT_EQ(messageOf([&] { CalibrationModel::fromString(text); }),
                  "CalibrationModel::fromString: " + text + kAllowedModels)
            << text;
    }
}

TEST(CalibrationModelTest, HpcOrders) {
    for (std::uint64_t order = 6; order <= 10; ++order) {
        // The value is the order plus one, since order 6 sits at value 7 and the rest follow
        // without gaps.
        EXPECT_EQ(CalibrationModel::HPCModel(order).value(), static_cast<std::int32_t>(order + 1));
    }
    // Order 0 would wrap around in the unsigned subtraction if the range check did not reject it
    // first. Orders 5 and 11 below are the nearest neighbours of the valid range.
    EXPECT_EQ(messageOf([] { CalibrationModel::HPCModel(0); }),
              "CalibrationModel::HPCModel: the order 0is not within the defined range of 6-10");
    EXPECT_EQ(messageOf([] { CalibrationModel::HPCModel(5); }),
              "CalibrationModel::HPCModel: the order 5is not within the defined range of 6-10");
    EXPECT_EQ(messageOf([] { CalibrationModel::HPCModel(11); }),
              "CalibrationModel::HPCModel: the order 11is not within the defined range of 6-10");
}

TEST(CalibrationModelTest, MinimalCountOfLists) {
    using M = CalibrationModel;
    // The counts are 5, 6 and 8, and the smallest wins.
    EXPECT_EQ(
        M::minimalNumberOfCalibrants(std::vector<M>{M::EnhancedQuadratic, M::EnhancedCubic, M::HPCPolynomialDegree6}),
        5u);
    EXPECT_EQ(M::minimalNumberOfCalibrants(std::vector<M>{M::LinearMinimalPeaks}), 2u);
    // An empty list is not an error: it yields the start value of the search, which no real model
    // reaches.
    EXPECT_EQ(M::minimalNumberOfCalibrants(std::vector<M>{}), 1000u);
    const std::string unsupported =
        "CalibrationModel::minimalNumberOfCalibrants: unsupported calibration mode requested ";
    EXPECT_EQ(messageOf([] { M::minimalNumberOfCalibrants(M(12)); }), unsupported);
    // Linear is valid and comes first, yet the call must still throw at -1 and not return the 3
    // found so far.
    EXPECT_EQ(messageOf([] { M::minimalNumberOfCalibrants(std::vector<M>{M::Linear, M(-1)}); }), unsupported);
}

TEST(ToleranceUnitTest, Texts) {
    EXPECT_EQ(ToleranceUnit::fromString("ppm"), ToleranceUnit::ppm);
    EXPECT_EQ(ToleranceUnit::fromString("Da"), ToleranceUnit::Da);
    EXPECT_EQ(ToleranceUnit::fromString(ToleranceUnit::kDaText), ToleranceUnit::Da);
    EXPECT_EQ(ToleranceUnit::fromString("points"), ToleranceUnit::points);
    EXPECT_EQ(ToleranceUnit::toString(ToleranceUnit::ppm), "ppm");
    EXPECT_EQ(ToleranceUnit::toString(ToleranceUnit::Da), "Da");
    EXPECT_EQ(ToleranceUnit::toString(ToleranceUnit::points), "points");
    // Unlike an invalid calibration model, which has the empty text, an unknown unit gives a
    // visible placeholder. 3 and -1 lie just outside the defined values 0 to 2.
    EXPECT_EQ(ToleranceUnit::toString(ToleranceUnit(3)), "??");
    EXPECT_EQ(ToleranceUnit::toString(ToleranceUnit(-1)), "??");
    for (const std::string text : {"da", "PPM", "Points", ""}) {
        EXPECT_EQ(messageOf([&] { ToleranceUnit::fromString(text); }),
                  "ToleranceUnit::fromString: There is no tolerance unit " + text);
    }
    // The default unit is Da with value 1, not the zero value, which would mean ppm.
    EXPECT_EQ(ToleranceUnit().value(), 1);
}

TEST(ToleranceUnitTest, AbsoluteWindows) {
    // One window is already present, so the checks below can show that new windows are appended
    // behind it.
    std::vector<ToleranceWindow> windows{{1.0, 2.0}};
    // 10 ppm of 1000 is a half width of 10 * 1000 * 1e-6 = 0.01, and of 500 it is 0.005, hence the
    // lower bounds 999.99 and 499.995.
    absoluteToleranceForMass({1000.0, 500.0}, {ToleranceUnit::ppm, 10.0}, windows);
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0], ToleranceWindow(1.0, 2.0));
    EXPECT_DOUBLE_EQ(windows[1].first, 999.99);
    EXPECT_DOUBLE_EQ(windows[1].second, 1000.01);
    EXPECT_DOUBLE_EQ(windows[2].first, 499.995);

    windows.clear();
    // In Da the half width is the tolerance itself, whatever the mass: 123.4 - 0.01 = 123.39.
    absoluteToleranceForMass({123.4}, {ToleranceUnit::Da, 0.01}, windows);
    EXPECT_DOUBLE_EQ(windows.at(0).first, 123.39);
    EXPECT_DOUBLE_EQ(windows.at(0).second, 123.41);

    windows.clear();
    // The unit is examined only while handling a mass, so "points" goes unnoticed when there are
    // no masses. The same unit with one mass throws below.
    absoluteToleranceForMass({}, {ToleranceUnit::points, 1.0}, windows);
    EXPECT_TRUE(windows.empty());
    const std::string prefix =
        "absoluteToleranceForMass: tolerance unit doesn't allow transformation to absolute Tolerance. Unit: ";
    EXPECT_EQ(messageOf([&] {
                  absoluteToleranceForMass({100.0}, {ToleranceUnit::points, 1.0}, windows);
              }),
              prefix + "points");
    EXPECT_EQ(messageOf([&] { absoluteToleranceForMass(100.0, {ToleranceUnit(7), 1.0}); }), prefix + "??");
}

struct MatchingToleranceCase {
    double mz;
    ToleranceUnit unit;
    double tolerance;
    double expected;  // mz / 1e6 * tolerance for ppm, written out to the last bit
};

// Clustering and de-isotoping divide before they multiply; the window half width of the
// calibrant matching multiplies first. The two round differently, so each keeps its order.
TEST(ToleranceUnitTest, MatchingToleranceDividesFirst) {
    const MatchingToleranceCase cases[] = {
        {500.2, ToleranceUnit::ppm, 10.0, 0.005002},              // multiplying first gives one bit less
        {650.3, ToleranceUnit::ppm, 10.0, 0.006502999999999999},  // multiplying first gives one bit more
        {1234.5678, ToleranceUnit::ppm, 5.0, 0.006172839},        // one bit less again
        {500.2, ToleranceUnit::Da, 0.01, 0.01},                   // Da: the tolerance itself
        {500.2, ToleranceUnit::points, 3.0, 3.0},                 // so is any other unit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mz) + " " + ToleranceUnit::toString(c.unit));
        // Exact equality is intended. EXPECT_DOUBLE_EQ tolerates a few units in the last place and
        // would hide the very difference this test guards.
        EXPECT_EQ(toleranceAt(c.mz, c.unit, c.tolerance), c.expected);
        // Only ppm has two formulas to tell apart. For Da both functions return the tolerance
        // unchanged, and for points absoluteToleranceForMass would throw.
        if (c.unit == ToleranceUnit::ppm) {
            EXPECT_NE(toleranceAt(c.mz, c.unit, c.tolerance), absoluteToleranceForMass(c.mz, {c.unit, c.tolerance}));
        }
    }
    // 2,000,000 / 1,000,000 * 3 is exactly 6 in floating point. The static_assert also keeps the
    // function usable in constant expressions.
    static_assert(toleranceAt(2'000'000.0, ToleranceUnit::ppm, 3.0) == 6.0);
}

TEST(OutcomeNamesTest, TablesAndOutOfRange) {
    const std::vector<std::string> lcms{"CalibrantSpectraRTWindowInvalid",
                                        "NoReferenceMZLists",
                                        "NotEnoughCalibrants",
                                        "CalibrationNotPossibleForNumericalReasons",
                                        "TemperatureCompensationNotPossible",
                                        "ReferenceMZListsGroupIDMismatch",
                                        "ReferenceMzToRtMissmatch",
                                        "ReferenceRtMissMatch",
                                        "NoReferenceRtLists"};
    const std::vector<std::string> mobility{"NoReferenceMZLists",
                                            "NoReferenceCCSLists",
                                            "NoReferenceChargeLists",
                                            "NotEnoughCalibrants",
                                            "CalibrantRegionTooSmall",
                                            "ReferenceListsDontMatch",
                                            "UnsupportedCalibrationStrategy",
                                            "WeirdCalibrationData",
                                            "MultipleMobilityTrafosUnsupported"};
    const std::vector<std::string> matching{
        "BasePeakCalibrantAndNormalMZTolerance", "NoBasePeakCalibrantAndNormalMZTolerance",
        "BasePeakCalibrantAndEnlargedMZTolerance", "NoBasePeakCalibrantAndEnlargedMZTolerance"};
    // Runs from one below the first code to one past the last of the nine-entry tables. The
    // matching table has four names, so codes 4 to 9 must give the empty string there.
    for (std::int32_t code = -1; code <= 9; ++code) {
        const auto at = [code](const std::vector<std::string>& names) {
            return code >= 0 && code < static_cast<std::int32_t>(names.size()) ? names[code] : std::string();
        };
        // The casts are well defined even for codes without an enumerator, because the enums have
        // a fixed 32-bit underlying type.
        EXPECT_EQ(lcmsCalibrationErrorToString(static_cast<LcmsCalibrationError>(code)), at(lcms)) << code;
        EXPECT_EQ(mobilityCalibrationErrorToString(static_cast<MobilityCalibrationErrorCode>(code)), at(mobility))
            << code;
        EXPECT_EQ(peakMatchingConstraintsToString(static_cast<PeakMatchingConstraints>(code)), at(matching)) << code;
    }
}

}  // namespace
}  // namespace vexo::algorithm
