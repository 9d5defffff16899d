// Modes, calibrant data, input validation and the monotonicity check of fit results.
#include <vexo/calibration/calibration/CalibrationData.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorTOF.hpp>
#include <vexo/testing/exceptions.hpp>

#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vc = vexo::calibration;
using ::testing::HasSubstr;
using vc::Calibration::CalibrationDataHPC;
using vc::Calibration::CalibrationMode;

using vexo::testing::messageOf;

namespace {

// One expected row of the mode table; `lower` and `upper` are the calibrant counts the mode must
// report as its bounds.
struct ModeRow {
    int id;
    int kind;
    const char* name;
    int lower;
    int upper;
};

// Pins the properties that follow from a mode id alone. A changed kind, name or calibrant bound of
// a listed mode must be changed in its row too.
TEST(CalibrationModeTest, TableOfModes) {
    const ModeRow rows[] = {
        {0, 3, "time of flight", 1, 4},  {19, 3, "time of flight", 1, 4}, {22, 3, "time of flight", 1, 4},
        {1, 3, "time of flight", 1, 1},  {2, 3, "time of flight", 1, 1},  {18, 3, "time of flight", 1, 1},
        {3, 1, "linear", 1, 2},          {4, 3, "time of flight", 1, 10}, {5, 3, "time of flight", 3, 4},
        {6, 3, "time of flight", 3, 4},  {7, 3, "time of flight", 3, 4},  {21, 3, "time of flight", 3, 4},
        {8, 4, "icr/ftms", 3, 4},        {9, 4, "icr/ftms", 3, 4},        {11, 1, "linear", 2, 2},
        {12, 3, "time of flight", 1, 2}, {13, 3, "time of flight", 1, 2}, {14, 3, "time of flight", 4, 5},
        {15, 3, "time of flight", 4, 5}, {17, 3, "time of flight", 4, 5}, {16, 3, "time of flight", 5, 6},
        {20, 3, "time of flight", 2, 4},
    };
    for (const ModeRow& r : rows) {
        // The expectations below don't name the mode, so the trace adds its id to a failure.
        SCOPED_TRACE(r.id);
        const auto mode = vc::makeCalibrationMode(r.id);
        EXPECT_EQ(mode->GetModeID(), r.id);
        EXPECT_EQ(mode->GetCalibrationKind(), r.kind);
        EXPECT_EQ(mode->GetName(), r.name);
        EXPECT_EQ(mode->GetLowerCalibrantCount(), r.lower);
        EXPECT_EQ(mode->GetUpperCalibrantCount(), r.upper);
        EXPECT_EQ(mode->GetText1(), "");
        EXPECT_EQ(mode->GetText2(), "");
    }
    // Covers a gap inside the table (10), both sides of it (-1 and 24), and 23, which
    // `recalibrateIcr` takes as its parabola mode but `makeCalibrationMode` refuses.
    for (int id : {10, 23, -1, 24}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { vc::makeCalibrationMode(id); }), "Unknown calibration mode")
            << id;
    }
}

// A rejected id must leave the mode as it was, not half switched. Mode 11 suits this because its
// bounds of 2 and 2 occur in no other row of the table above, so overwritten bounds would show.
TEST(CalibrationModeTest, UnknownIdRollsBack) {
    const auto mode = vc::makeCalibrationMode(11);
    EXPECT_THROW(mode->SetModeID(23), std::runtime_error);
    EXPECT_EQ(mode->GetModeID(), 11);
    EXPECT_EQ(mode->GetCalibrationKind(), 1);
    EXPECT_EQ(mode->GetName(), "linear");
    EXPECT_EQ(mode->GetLowerCalibrantCount(), 2);
    EXPECT_EQ(mode->GetUpperCalibrantCount(), 2);

    // The object stays usable after the failed call: a valid id still replaces the bounds, and a
    // clone takes over the id set last, not the one given at creation.
    mode->SetModeID(4);
    EXPECT_EQ(mode->GetUpperCalibrantCount(), 10);
    const auto copy = vc::clone(*mode);
    EXPECT_EQ(copy->GetModeID(), 4);
}

TEST(CalibrationDataTest, CloneSharesConstants) {
    const auto data = vc::makeCalibrationDataTOF();
    data->SetRawValues({10.0, 20.0});
    data->SetReferenceMasses({100.0, 400.0});
    data->SetWeights({1.0, 2.0});
    data->SetFunctionalConstants(vc::makeConstantsFunctionalTOF1(1.0, 2.0, 3.0));
    data->SetPhysicalConstants(vc::makeConstantsPhysicalTOF(5.0, 0.25));

    // The three lists are compared by value, while the physical constants are compared as shared
    // pointers, so equality there means one common object and not just equal contents.
    const auto copy = vc::cloneShared(data);
    EXPECT_EQ(copy->GetRawValues(), data->GetRawValues());
    EXPECT_EQ(copy->GetReferenceMasses(), data->GetReferenceMasses());
    EXPECT_EQ(copy->GetWeights(), data->GetWeights());
    EXPECT_EQ(copy->GetFunctionalConstants(), data->GetFunctionalConstants());
    EXPECT_EQ(copy->GetPhysicalConstants(), data->GetPhysicalConstants());

    // Consequence of the sharing: the time base written through the clone is read back from the
    // original, and the delay of 5.0 stays untouched. Code that needs independent physical
    // constants must give the clone its own object first.
    copy->SetTimeBase(0.5);
    EXPECT_DOUBLE_EQ(data->GetTimeBase(), 0.5);
    EXPECT_DOUBLE_EQ(data->GetTimeDelay(), 5.0);
}

TEST(CalibrationDataTest, FreshHpcData) {
    const auto data = vc::makeCalibrationDataHPC();
    EXPECT_EQ(data->GetPolynomialOrder(), 0u);
    const auto tof = boost::dynamic_pointer_cast<vc::ICalibrationConstantsPhysicalTOF>(data->GetPhysicalConstants());
    ASSERT_TRUE(tof);
    const auto defaults = vc::makeDefaultConstantsPhysicalTOF();
    // `IsEqual` is given separately created defaults, so this checks equal contents, not a shared
    // object.
    EXPECT_TRUE(tof->IsEqual(defaults));
    // HPC data is TOF data as well, and its clone keeps the order.
    EXPECT_TRUE(boost::dynamic_pointer_cast<vc::ICalibrationDataTOF>(data));
    // 7 differs from the initial order 0, so a clone that dropped the order would fail here.
    data->SetPolynomialOrder(7);
    EXPECT_EQ(vc::cloneShared(data)->GetPolynomialOrder(), 7u);
}

// Several cases break two rules at once, and the expected text shows which check runs first. With
// masses {100, -1} and raws {10, 10}, the negative mass is reported before the equal raws. The
// single pair {100}, {10} passes, so the diversity check does not apply to one value.
TEST(ValidateDataTest, OrderOfChecks) {
    const auto mode = vc::makeCalibrationMode(3);
    // The messages carry the qualified function name, so renaming a function or its namespace
    // changes the expected texts.
    const std::string prefix = "vexo::calibration::Calibration::";
    const std::string empty = prefix + "ValidateData: empty dataset";
    const std::string negative = prefix + "CheckPositiveness: Invalid calibration data: values: times negative";
    const std::string same = prefix + "CheckDiversity: data must contain at least two different values";
    const std::string unequal = prefix + "ValidateData: unequal number of reference masses and raw values";
    struct Case {
        std::vector<double> masses, raws;
        std::string expected;
    };
    const Case cases[] = {
        {{100.0}, {10.0}, ""},
        {{}, {10.0}, empty},
        {{100.0, 100.0}, {10.0, 20.0}, same},
        {{100.0, -1.0}, {10.0, 10.0}, negative},
        {{100.0, 200.0}, {-1.0, 20.0}, negative},
        {{100.0, 200.0}, {10.0, 10.0}, same},
        {{100.0, 200.0}, {10.0}, unequal},
        {{100.0, 200.0}, {-10.0}, negative},  // the list checks come before the length check
        {{0.0, 200.0}, {0.0, 20.0}, ""},      // zero passes
    };
    for (const Case& c : cases) {
        const std::string got =
            messageOf<std::invalid_argument>([&] { vc::Calibration::ValidateData(c.masses, c.raws, mode); });
        EXPECT_EQ(got, c.expected.empty() ? "<no exception>" : c.expected);
    }
    EXPECT_THROW(vc::Calibration::ValidateData({}, {}, mode), std::invalid_argument);
}

/// A TOF transformator whose monotonic range is set by the test.
class RangeTransformator : public vc::Transformation::CalibrationTransformatorTOFQuadratic {
public:
    RangeTransformator(double low, double high, bool fails)
        : CalibrationTransformatorTOFQuadratic(vc::makeConstantsFunctionalTOF1(0.0, 1e6, 0.0),
                                               vc::makeDefaultConstantsPhysicalTOF()),
          low_(low),
          high_(high),
          fails_(fails) {}
    // Ignores its argument and the constants. The failure is a plain `std::runtime_error`, so the
    // test can tell whether the caller turns it into its own exception type.
    std::pair<double, double> monotonicMassRange(double) const override {
        if (fails_) throw std::runtime_error("no range here");
        return {low_, high_};
    }

private:
    double low_, high_;
    bool fails_;
};

TEST(ReturnTrafoIfMonotonicTest, CalibrantRangeMustLieInside) {
    // Deliberately unsorted: the extremes 500 and 1500 are not the first and last elements in that
    // order, so taking the ends of the list instead of its minimum and maximum would go wrong.
    const std::vector<double> masses{1500.0, 500.0, 900.0};
    const auto inside = boost::make_shared<RangeTransformator>(100.0, 3000.0, false);
    EXPECT_EQ(vc::Calibration::returnTrafoIfMonotonic(inside, masses), inside);
    // Both limits are exclusive. 500 to 3000 fails because the smallest mass equals the lower
    // limit, 100 to 1500 because the largest equals the upper one, and 600 to 3000 leaves out 500
    // altogether.
    for (auto range : {std::pair{500.0, 3000.0}, std::pair{100.0, 1500.0}, std::pair{600.0, 3000.0}}) {
        const auto t = boost::make_shared<RangeTransformator>(range.first, range.second, false);
        EXPECT_THROW(vc::Calibration::returnTrafoIfMonotonic(t, masses), vc::NonMonotonicCalibrationError);
    }
    // The limits of 0 are never returned, since the override throws first.
    const auto failing = boost::make_shared<RangeTransformator>(0.0, 0.0, true);
    EXPECT_THAT(
        messageOf<vc::NonMonotonicCalibrationError>([&] { vc::Calibration::returnTrafoIfMonotonic(failing, masses); }),
        HasSubstr("not strictly monotonically increasing"));
    EXPECT_THROW(vc::Calibration::returnTrafoIfMonotonic(failing, masses), vc::NonMonotonicCalibrationError);

    // A missing transformator or an empty mass list is a caller error and gives
    // `std::invalid_argument`, distinct from the exception for a non-monotonic result.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { vc::Calibration::returnTrafoIfMonotonic({}, masses); }),
              "Expected non-zero trafo ptr.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { vc::Calibration::returnTrafoIfMonotonic(inside, {}); }),
              "vexo::math::range(): expected non-empty range.");
}

TEST(ReturnTrafoIfMonotonicTest, RealTransformator) {
    // raw = 1000 sqrt(m): rises everywhere above 0.
    const auto t = boost::make_shared<vc::Transformation::CalibrationTransformatorTOFQuadratic>(
        vc::makeConstantsFunctionalTOF1(0.0, 1e6, 1e-9), vc::makeDefaultConstantsPhysicalTOF());
    // Nothing is overridden here, so the range comes from the transformator's own calculation. By
    // the formula above, mass 100 gives raw 10000 and mass 2000 about 44721.
    EXPECT_EQ(vc::Calibration::returnTrafoIfMonotonic(t, {100.0, 2000.0}), t);
}

}  // namespace
