/*
 * Tests the calibration fit and its quality measure with data whose answer is known beforehand.
 * Calibrants are computed from chosen coefficients, directly or by inverting a transformator, and
 * the fit has to recover them. Bad input is checked for both exception type and text, separating
 * std::invalid_argument for malformed arguments from WeirdInputData for data that gives no usable
 * line. The standard deviation is compared with hand-computed values and with a direct gamma
 * formula where that can still be evaluated.
 */
#include "vexo/calibration/tims/mobility_fit.hpp"

#include "test_transformators.hpp"

#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>

using namespace vexo::calibration::tims;
using vexo::calibration::tims::testing::exampleTrafo;
using vexo::calibration::tims::testing::OtherStrategy;
using vexo::testing::messageOf;

TEST(MobilityFitTest, TwoCalibrantsGiveTheLineThroughThem) {
    // K0 is 1.25 at 100 V and 0.8333 at 150 V; the slope over 1/V is 0.41667 / 0.0033333 = 125,
    // and 1.25 - 125 / 100 leaves c0 = 0.
    const auto [c0, c1] = calibrateVoltageBasedLinear({0.8, 1.2}, {100.0, 150.0});
    EXPECT_NEAR(c0, 0.0, 1e-12);
    EXPECT_NEAR(c1, 125.0, 1e-9);

    const std::vector<double> c = calibrateVoltageBasedLinearWithBoundaries({0.8, 1.2}, {100.0, 150.0});
    ASSERT_EQ(c.size(), 4u);
    EXPECT_NEAR(c[0], 0.0, 1e-12);
    EXPECT_NEAR(c[1], 125.0, 1e-9);
    // vmin is 125 / (10 * 1.25) = 10 and vmax is 125 / (0.8333 / 10) = 1500, the branch for a
    // small c0.
    EXPECT_NEAR(c[2], 10.0, 1e-9);
    EXPECT_NEAR(c[3], 1500.0, 1e-6);
}

TEST(MobilityFitTest, UpperBoundaryHalfwayToTheAsymptote) {
    // K0 = 0.7 + 50 / V: c0 exceeds a tenth of the smallest calibrant K0.
    const std::vector<double> v{80.0, 120.0, 200.0};
    std::vector<double> ook0;
    for (double x : v) ook0.push_back(1.0 / (0.7 + 50.0 / x));
    const std::vector<double> c = calibrateVoltageBasedLinearWithBoundaries(ook0, v);
    const double kMin = 0.7 + 50.0 / 200.0, kMax = 0.7 + 50.0 / 80.0;
    EXPECT_NEAR(c[0], 0.7, 1e-12);
    EXPECT_NEAR(c[1], 50.0, 1e-9);
    EXPECT_NEAR(c[2], 50.0 / (10 * kMax - 0.7), 1e-9);
    // kMin is 0.95, so its tenth, 0.095, lies below c0 = 0.7 and is out of reach. The limit is 50
    // / 0.125 = 400 V, where K0 is 0.825, midway between 0.7 and 0.95.
    EXPECT_NEAR(c[3], 50.0 / ((kMin - 0.7) * 0.5), 1e-6);
}

TEST(MobilityFitTest, UnusableInput) {
    struct Case {
        const char* name;
        std::vector<double> ook0, volts;
        const char* message;
    };
    // Several cases break two rules at once to fix the order of the checks: a single value is
    // reported before the size mismatch it causes, and a zero voltage before a zero reference.
    const Case invalid[] = {
        {"one reference", {0.8}, {100.0, 150.0}, "exact_one_over_k0_values must have at least 2 values"},
        {"one voltage", {0.8, 1.2}, {100.0}, "measured_peak_voltages must have at least 2 values"},
        {"sizes",
         {0.8, 1.2, 1.0},
         {100.0, 150.0},
         "exact_one_over_k0_values and measured_peak_voltages must have the same size"},
        {"zero voltage", {0.8, 1.2}, {100.0, 0.0}, "voltages must be positive"},
        {"zero voltage before zero reference", {0.0, 1.2}, {100.0, 0.0}, "voltages must be positive"},
        {"zero reference", {0.8, 0.0}, {100.0, 150.0}, "All reference values must be positive."},
    };
    for (const Case& c : invalid) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { calibrateVoltageBasedLinear(c.ook0, c.volts); }), c.message);
        // The boundary version fits first and computes limits afterwards, so the same errors must
        // come through unchanged.
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { calibrateVoltageBasedLinearWithBoundaries(c.ook0, c.volts); }),
                  c.message);
    }

    // In the second case K0 is 2, 1 and 2.5 at 1000, 900 and 100 V. The fit gives c1 of about
    // 110.7, which is valid, but c0 of about 1.39, above the calibrant K0 of 1. Only the version
    // with boundaries detects this.
    const Case weird[] = {
        // K0 rising with the voltage.
        {"negative c1", {1.2, 0.8}, {100.0, 150.0}, "Fit resulted in c1 <= 0.0."},
        {"outside image",
         {0.5, 1.0, 0.4},
         {1000.0, 900.0, 100.0},
         "The calibrant K0 values are outside the image of the fit function."},
    };
    for (const Case& c : weird) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf<WeirdInputData>([&] { calibrateVoltageBasedLinearWithBoundaries(c.ook0, c.volts); }),
                  c.message);
    }

    // All calibrants at one voltage: the line is undetermined.
    try {
        // Both points have x = 0.01, so no slope can be determined. Only the prefix is compared,
        // as the rest of the text describes the failure inside the fit.
        calibrateVoltageBasedLinear({0.8, 1.2}, {100.0, 100.0});
        ADD_FAILURE() << "no exception";
    } catch (const WeirdInputData& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Fit fails for the given data, ", 0), 0u) << e.what();
    }
}

TEST(MobilityFitTest, FitsFromScanNumbersOnBothPolarities) {
    for (double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        const LinearVoltageRamp ramp(10, 900, sign * 250.0, sign * 30.0);
        // The calibrants need about 99 to 241 V, inside the ramp and between vmin = 20 and vmax =
        // 400. Outside those limits the model follows its tangents, and the points would no longer
        // lie on one line in 1/V.
        const auto truth = makeLinearVoltageRampBasedTransformator(ramp, 1.5, 0.05, 160.0, 20.0, 400.0);
        const std::vector<double> ook0{0.6, 0.9, 1.2, 1.4};
        std::vector<double> scans;
        for (double y : ook0) scans.push_back(truth->oneOverK0ToScanNumber(y));

        const auto fitted = calibrateVoltageBasedLinear(ramp, 1.5, ook0, scans);
        EXPECT_TRUE(fitted->getVoltageRamp() == ramp);
        EXPECT_EQ(fitted->getTransitTime(), 1.5);
        const auto c = fitted->getCoefficients();
        // Only c0 and c1 are expected back. The fit derives its own vmin and vmax from the
        // calibrants, so they differ from the 20 and 400 used to create the data.
        EXPECT_NEAR(c[0], 0.05, 1e-9);
        EXPECT_NEAR(c[1], 160.0, 1e-6);
        for (std::size_t i = 0; i < ook0.size(); ++i)
            EXPECT_NEAR(fitted->scanNumberToOneOverK0(scans[i]), ook0[i], 1e-9);

        // Refit from an old transformator that differs only in its coefficients.
        const auto old = makeLinearVoltageRampBasedTransformator(ramp, 1.5, 0.2, 100.0, 50.0, 250.0);
        const auto refit = calibrateVoltageBasedLinear(*old, ook0, scans);
        // Exact equality holds because the old transformator contributes only its ramp and transit
        // time; its coefficients must not influence the refit.
        EXPECT_TRUE(*refit == *fitted);
        // Four calibrants leave two degrees of freedom, so the optional holds a value and may be
        // dereferenced.
        EXPECT_NEAR(*calcStdDevOok0FromScanNumbers(*refit, ook0, scans), 0.0, 1e-9);
    }
    EXPECT_THROW(calibrateVoltageBasedLinear(OtherStrategy(3), {0.8, 1.2}, {10.0, 20.0}), std::bad_cast);
}

TEST(MobilityQualityTest, RelativeErrorAndStandardDeviation) {
    EXPECT_EQ(calcRelativeOneOverK0Error(0.8, 1.0), (1.0 - 0.8) / 0.8);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { calcRelativeOneOverK0Error(0.0, 1.0); }),
              "Reference 1/K0 must be strictly positive.");

    const auto t = exampleTrafo();
    // Two calibrants minus two coefficients leave zero degrees of freedom, hence no value instead
    // of a division by zero.
    EXPECT_FALSE(calcStdDevOok0(*t, {1.0, 1.0}, {1.1, 0.9}).has_value());
    const auto three = calcStdDevOok0(*t, {1.0, 1.0, 1.0}, {1.1, 1.0, 0.9});
    ASSERT_TRUE(three.has_value());
    // The squared errors sum to 0.01 + 0 + 0.01 = 0.02 over one degree of freedom; 1.1283791671 is
    // Gamma(1) / Gamma(1.5), the correction for n = 3.
    EXPECT_NEAR(*three, std::sqrt(0.02) * 1.1283791671, 1e-10);

    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  calcStdDevOok0(*t, {1.0, 1.0, 1.0}, {1.0, 1.0});
              }),
              "Vector sizes don't match.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  calcStdDevOok0(OtherStrategy(3), {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0});
              }),
              "Unsupported transformator strategy.");
    // Three values are needed here: with two, the function would return empty before it looked at
    // the zero reference.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  calcStdDevOok0(*t, {1.0, 0.0, 1.0}, {1.0, 1.0, 1.0});
              }),
              "Reference 1/K0 must be strictly positive.");

    // Scan numbers go through the transformator.
    const std::vector<double> scans{3.0, 4.5, 8.0};
    std::vector<double> measured;
    for (double s : scans) measured.push_back(t->scanNumberToOneOverK0(s));
    const std::vector<double> reference{1.0, 1.2, 1.9};
    const auto fromScans = calcStdDevOok0FromScanNumbers(*t, reference, scans);
    ASSERT_TRUE(fromScans.has_value());
    // Both sides run the same arithmetic on the same converted values, so exact comparison is
    // valid.
    EXPECT_EQ(*fromScans, *calcStdDevOok0(*t, reference, measured));
}

TEST(MobilityQualityTest, BiasCorrectionForAnyNumberOfCalibrants) {
    const auto t = exampleTrafo();
    for (std::size_t n : {3u, 4u, 10u, 100u, 171u, 172u, 343u, 344u, 10000u}) {
        SCOPED_TRACE(n);
        std::vector<double> reference(n, 1.0), measured(n, 1.0);
        // With every reference at 1, the relative errors simply alternate between -0.01 and 0.01.
        for (std::size_t i = 0; i < n; ++i) measured[i] = (i % 2) ? 1.01 : 0.99;
        const auto sd = calcStdDevOok0(*t, reference, measured);
        ASSERT_TRUE(sd.has_value());
        EXPECT_TRUE(std::isfinite(*sd));
        double sumSquares = 0;
        for (double m : measured) sumSquares += (m - 1.0) * (m - 1.0);
        const double nd = static_cast<double>(n);
        const double s = std::sqrt(sumSquares / (nd - 2.0));
        // Gamma exceeds the range of double a little above 171.6. At n = 343 the larger argument
        // is 171.5 and still fits; at n = 344 it is 172 and the direct formula is no longer
        // usable.
        if (n <= 343) {
            const double direct = s * std::sqrt((nd - 1) / 2) * std::tgamma((nd - 1) / 2) / std::tgamma(nd / 2);
            EXPECT_NEAR(*sd, direct, 1e-14 * direct);
        }
        // 1 / c4(n) tends to 1 + 1 / (4 (n - 1)).
        EXPECT_GT(*sd, s);
        // The approximation is good only for large n: at n = 100 it gives about 1.0025, but at n =
        // 3 it gives 1.125 against the true 1.1284, outside the tolerance.
        if (n >= 100) {
            EXPECT_NEAR(*sd / s, 1.0 + 1.0 / (4.0 * (nd - 1.0)), 1e-4);
        }
    }
}
