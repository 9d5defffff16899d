// Closed-form regressions and the ICR recalibration.
#include <vexo/calibration/calibration/Regression.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/ftms/CalibrationTransformatorFTMS.hpp>
#include <vexo/testing/exceptions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vc = vexo::calibration;
using ::testing::HasSubstr;

using vexo::testing::messageOf;

namespace {

// Checks the closed-form line and parabola fits and the ICR recalibration built on fits of raw
// values against 1/m. The tests go from the plain regressions through calibrateIcr, which returns
// bare coefficients, to recalibrateIcr, which takes a transformator and a mode number and returns
// a new transformator or a null pointer. Expected coefficients come from data computed with known
// ones. Failures are reported in several ways, by exception, by false or by null, and the tests
// pin down which applies. The cast here also lets a test pass a mode number that the recalibration
// does not support.
vc::ICalibrationMode::ModeId modeId(int id) { return static_cast<vc::ICalibrationMode::ModeId>(id); }

TEST(RegressionTest, LinearRegression) {
    double a = -1.0, b = -1.0;
    // The points lie on y = 1 + 2x, so a is the intercept and b the slope.
    EXPECT_TRUE(vc::linearRegression({1, 2, 3}, {3, 5, 7}, &a, &b));
    EXPECT_NEAR(a, 1.0, 1e-12);
    EXPECT_NEAR(b, 2.0, 1e-12);

    a = b = -1.0;
    // Two points with the same x have no defined slope. That gives false instead of an exception,
    // and both outputs are set to 0 rather than left at -1.
    EXPECT_FALSE(vc::linearRegression({2, 2}, {1, 5}, &a, &b));
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 0.0);

    EXPECT_THAT(messageOf<std::runtime_error>([&] {
                    vc::linearRegression({1, 2}, {1}, &a, &b);
                }),
                HasSubstr(" linearRegression: x.size() != y.size()"));
}

TEST(RegressionTest, QuadraticRegression) {
    double c0 = -1, c1 = -1, c2 = -1;
    vexo::math::quadraticRegression({-1, 0, 1}, {1, 0, 1}, &c0, &c1, &c2);
    EXPECT_NEAR(c0, 0.0, 1e-12);
    EXPECT_NEAR(c1, 0.0, 1e-12);
    EXPECT_NEAR(c2, 1.0, 1e-12);

    // y = 2 - 3x + 0.5x^2 over four points
    vexo::math::quadraticRegression({1, 2, 4, 7}, {-0.5, -2, -2, 5.5}, &c0, &c1, &c2);
    EXPECT_NEAR(c0, 2.0, 1e-9);
    EXPECT_NEAR(c1, -3.0, 1e-9);
    EXPECT_NEAR(c2, 0.5, 1e-9);

    // Four points are enough by count, but they have only two distinct x values, and no unique
    // parabola passes through two positions.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  vexo::math::quadraticRegression({1, 1, 2, 2}, {1, 2, 3, 4}, &c0, &c1, &c2);
              }),
              "quadraticRegression: coefficients ill-defined");
    // The outputs are already cleared when the exception leaves, so a caller must not expect its
    // old values to survive.
    EXPECT_EQ(c0, 0.0);
    c0 = 5.0;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  vexo::math::quadraticRegression({1, 2}, {1, 2}, &c0, &c1, &c2);
              }),
              "quadraticRegression: x.size() must be >= 3");
    // Too few points also clear the outputs before the throw.
    EXPECT_EQ(c0, 0.0);
    c0 = 5.0;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  vexo::math::quadraticRegression({1, 2, 3}, {1, 2}, &c0, &c1, &c2);
              }),
              "quadraticRegression: x.size() != y.size()");
    // Unequal lengths are noticed before the outputs are cleared, so here the old value 5.0
    // survives, unlike in the two cases above.
    EXPECT_EQ(c0, 5.0);
}

TEST(CalibrateIcrTest, LinearAndQuadratic) {
    double q2 = 9, q0 = 9, q1 = 9;
    bool flag = true;
    EXPECT_TRUE(vc::calibrateIcr(false, {3, 5}, {1, 0.5}, q2, q0, q1, flag));
    EXPECT_NEAR(q0, -1.0, 1e-12);
    EXPECT_NEAR(q1, 2.0, 1e-12);
    // The unused quadratic coefficient is reset to 0, so the 9 from the caller does not leak
    // through.
    EXPECT_EQ(q2, 0.0);
    EXPECT_FALSE(flag);

    // y = 1 + 2x + 3x^2 in x = 1/m
    std::vector<double> masses{1.0, 0.5, 0.25}, raws;
    for (double m : masses) raws.push_back(1 + 2 / m + 3 / (m * m));
    EXPECT_TRUE(vc::calibrateIcr(true, raws, masses, q2, q0, q1, flag));
    // The quadratic case keeps the sign of the constant term, unlike the linear one above: 1 comes
    // back as 1.
    EXPECT_NEAR(q0, 1.0, 1e-9);
    EXPECT_NEAR(q1, 2.0, 1e-9);
    EXPECT_NEAR(q2, 3.0, 1e-9);

    // Equal masses give a single x value. There are enough points, so this is reported by false
    // and not by an exception; only too few points or unequal lengths throw.
    EXPECT_FALSE(vc::calibrateIcr(true, {1, 2, 3}, {1, 1, 1}, q2, q0, q1, flag));
    EXPECT_THAT(messageOf<std::out_of_range>([&] {
                    vc::calibrateIcr(true, {1, 2}, {1, 2}, q2, q0, q1, flag);
                }),
                HasSubstr("cal3 method requires at least 3 points."));
    EXPECT_THAT(messageOf<std::out_of_range>([&] { vc::calibrateIcr(false, {1}, {1}, q2, q0, q1, flag); }),
                HasSubstr("cal2 method requires at least 2 points."));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  vc::calibrateIcr(false, {1, 2}, {1}, q2, q0, q1, flag);
              }),
              "Vectors must have same length.");
}

// The first argument of the constants is read back as GetBeta and the second as GetFreqHigh, so
// the start values are beta 2e8 and high frequency 5.0. The raw mode 3 lets a test see that it is
// carried over.
vc::ICalibrationTransformatorPtr ftms04(int calibMode) {
    return vc::makeTransformatorFTMS04(vc::makeConstantsFunctionalFTMS04(2e8, 5.0, calibMode, 3),
                                       vc::makeConstantsPhysicalFTMS(10000.0, 1e6, 65536));
}

TEST(RecalibrateIcrTest, Mode23ConvertsFtms04) {
    const auto t = ftms04(4);
    // Calibrants from a known parabola in 1/m.
    const double alpha = 1e9, beta = 3.0, high = 2e8;
    std::vector<double> masses{200, 400, 800, 1600}, raws;
    // For mass 200 this gives 3 + 1e6 + 25000 = 1025003, so the quadratic part is small but well
    // visible.
    for (double m : masses) raws.push_back(beta + high / m + alpha / (m * m));
    const auto result = vc::recalibrateIcr(*t, raws, masses, modeId(23));
    ASSERT_TRUE(result);
    const auto f =
        boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalFTMS1356>(result->GetFunctionalConstants());
    // Mode 23 needs a place for the quadratic coefficient, so the FTMS04 constants are replaced by
    // the FTMS1356 kind, and the calibration mode changes with them: 4 becomes 5, and 0 becomes 1.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetCalibMode(), 5);
    EXPECT_EQ(f->GetFtmsRawMode(), 3);
    EXPECT_NEAR(f->GetAlpha(), alpha, 1e-3 * alpha);
    // The constant term is stored with its own sign here, while mode 3 on FTMS04 stores it
    // negated.
    EXPECT_NEAR(f->GetBeta(), beta, 1e-3);
    EXPECT_NEAR(f->GetFreqHigh(), high, 1e-6 * high);

    const auto mode0 = vc::recalibrateIcr(*ftms04(0), raws, masses, modeId(23));
    EXPECT_EQ(mode0->GetFunctionalConstants()->GetCalibMode(), 1);
}

TEST(RecalibrateIcrTest, Mode3OnFtms04StoresNegatedIntercept) {
    const auto t = ftms04(4);
    const auto result = vc::recalibrateIcr(*t, {3, 5}, {1, 0.5}, modeId(3));
    ASSERT_TRUE(result);
    const auto f =
        boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalFTMS04>(result->GetFunctionalConstants());
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->GetBeta(), -1.0, 1e-12);
    EXPECT_NEAR(f->GetFreqHigh(), 2.0, 1e-12);
}

TEST(RecalibrateIcrTest, Errors) {
    const auto t = ftms04(4);
    EXPECT_THAT(messageOf<std::out_of_range>([&] {
                    vc::recalibrateIcr(*t, {1, 2}, {1, 2}, modeId(23));
                }),
                HasSubstr("cal3 method requires at least 3 points."));
    // The lengths are valid here, so the unsupported mode is the only reason for the throw.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  vc::recalibrateIcr(*t, {1, 2}, {1, 2}, modeId(5));
              }),
              "Unsupported ICalibrationMode::ModeId: 5");
    // Modes 8 and 9 refuse unequal lengths as well, with the same message as calibrateIcr.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  vc::recalibrateIcr(*t, {1, 2}, {1}, modeId(8));
              }),
              "Vectors must have same length.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  vc::recalibrateIcr(*t, {1, 2}, {1}, modeId(9));
              }),
              "Vectors must have same length.");
    const auto tof = vc::makeCalibrationTransformatorFactory()->createTransformator(
        vc::makeConstantsFunctionalTOF1(0, 1e6, 0), vc::makeDefaultConstantsPhysicalTOF());
    // Mode and vectors would be acceptable for an ICR transformator; the type of the transformator
    // alone causes the refusal.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  vc::recalibrateIcr(*tof, {1, 2}, {1, 2}, modeId(3));
              }),
              "Not an ICR transformator.");
}

/// An FTMS transformator whose raw values all convert to mass 0.
class ZeroMassFtms : public vc::Transformation::CalibrationTransformatorFTMS04 {
public:
    ZeroMassFtms()
        : CalibrationTransformatorFTMS04(vc::makeConstantsFunctionalFTMS04(2e8, 5.0, 4, 0),
                                         vc::makeConstantsPhysicalFTMS(10000.0, 1e6, 65536)) {}
    // Only this direction is replaced. The result has one zero per raw value, so the lengths still
    // agree and the failure comes from the masses themselves.
    void RawToMass(const std::vector<double>& raws, std::vector<double>& masses) const override {
        masses.assign(raws.size(), 0.0);
    }
};

TEST(RecalibrateIcrTest, ScaleAndOffsetModes) {
    ZeroMassFtms zero;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Mode 8 compares reference masses with computed ones, and computed masses of 0 give no usable
    // scale. The outcome is a null pointer and a logged error, not an exception.
    const auto none = vc::recalibrateIcr(zero, {1e5, 2e5}, {100, 200}, modeId(8));
    // Reading the captured text also ends the capture, so it happens before the checks; joining
    // both streams makes the test independent of where the log is written.
    const std::string console = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(none);
    EXPECT_THAT(console, HasSubstr("ERROR"));
    EXPECT_THAT(console, HasSubstr("Numerical problems while recalibrating. Returning nullptr."));

    // Mode 8: every computed mass 1 % low scales the frequency coefficient by 1.01.
    const auto t = ftms04(4);
    const std::vector<double> masses{300, 600, 900};
    std::vector<double> raws;
    t->MassToRaw(masses, raws);
    std::vector<double> shifted(masses);
    // Raising the references by 1 % has the same effect as computed masses that are too low.
    for (double& m : shifted) m *= 1.01;
    const auto scaled = vc::recalibrateIcr(*t, raws, shifted, modeId(8));
    ASSERT_TRUE(scaled);
    const auto f8 =
        boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalFTMS04>(scaled->GetFunctionalConstants());
    // The coefficient goes from 5.0 to 5.05, while the constant term must stay at 2e8.
    EXPECT_NEAR(f8->GetFreqHigh(), 5.0 * 1.01, 1e-5);
    EXPECT_DOUBLE_EQ(f8->GetBeta(), 2e8);

    // Mode 9: raw values all 4 above the computed ones move the FTMS04 constant term by -4.
    std::vector<double> higher(raws);
    for (double& r : higher) r += 4.0;
    const auto moved = vc::recalibrateIcr(*t, higher, masses, modeId(9));
    const auto f9 =
        boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalFTMS04>(moved->GetFunctionalConstants());
    EXPECT_NEAR(f9->GetBeta(), 2e8 - 4.0, 1e-6);
    // Without calibrants there is no offset to determine, and mode 9 answers with a null pointer
    // instead of throwing.
    EXPECT_FALSE(vc::recalibrateIcr(*t, {}, {}, modeId(9)));
}

}  // namespace
