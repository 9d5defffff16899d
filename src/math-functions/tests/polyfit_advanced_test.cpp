/*
 * Checks a least-squares polynomial fitter against data whose coefficients are known in advance.
 * Data and degree go in first, through Set_Data or the four-argument EvalCoefficients; a solve
 * follows, and coefficients, residuals and function values are read back from the same object. The
 * robust variant, IterateEvalCoefficients, reweights the points and leaves its weights behind for
 * inspection. Bad sizes are expected to throw, while a singular system is expected to come back as
 * a code other than SUCCESS.
 */
#include "vexo/math/polyfit_advanced.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vexo::math::PolyFitAdvanced;
using vexo::testing::messageOf;

TEST(PolyFitAdvanced, StraightLine) {
    PolyFitAdvanced fit;
    std::vector<double> c;
    // The points lie on y = 1 + 2x, so c[k] is the factor of x^k, lowest power first, and degree 1
    // gives two coefficients. The fitted line then yields 1 + 2 * 4 = 9 at x = 4.
    ASSERT_EQ(fit.EvalCoefficients({1, 2, 3}, {3, 5, 7}, 1, c), PolyFitAdvanced::SUCCESS);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NEAR(c[0], 1.0, 1e-12);
    EXPECT_NEAR(c[1], 2.0, 1e-12);
    for (double r : fit.Get_Residuals()) EXPECT_NEAR(r, 0.0, 1e-12);
    std::vector<double> ys;
    fit.Get_FunctionValues({4.0}, ys);
    EXPECT_NEAR(ys.at(0), 9.0, 1e-12);
}

TEST(PolyFitAdvanced, FixedCoefficients) {
    // y = 1 + 2x + 0.5 x^2 + small noise; c2 held at 0.5.
    std::vector<double> x, y;
    for (int i = 0; i < 8; ++i) {
        x.push_back(i);
        // The disturbance alternates, -1e-3 at even i and +1e-3 at odd i, which is why the free
        // coefficients below are compared within about that size.
        y.push_back(1 + 2 * i + 0.5 * i * i + (i % 2 ? 1e-3 : -1e-3));
    }
    PolyFitAdvanced fit;
    fit.Set_Data(x, y, 2);
    // The first argument is the free flag and the second the index of the coefficient, so this
    // holds c2. Both setters answer 1 for an index within the degree; index 3 is past degree 2 and
    // gives 0.
    EXPECT_EQ(fit.Set_ParameterFree(0, 2), 1);
    EXPECT_EQ(fit.Set_ParameterValue(0.5, 2), 1);
    EXPECT_EQ(fit.Set_ParameterValue(1.0, 3), 0);
    ASSERT_EQ(fit.EvalCoefficients(), PolyFitAdvanced::SUCCESS);
    std::vector<double> c;
    EXPECT_EQ(fit.Get_Coefficients(c), 1);
    // Exact equality is intended: a held coefficient is not solved for, so no rounding may touch
    // it.
    EXPECT_EQ(c[2], 0.5);
    EXPECT_NEAR(c[0], 1.0, 2e-3);
    EXPECT_NEAR(c[1], 2.0, 1e-3);

    // Same degree keeps the held value; a new degree frees everything.
    fit.Set_Data(x, y, 2);
    fit.EvalCoefficients(c);
    EXPECT_EQ(c[2], 0.5);
    fit.Set_Data(x, y, 1);
    fit.Get_Coefficients(c);
    // After the change to degree 1 no solve has run yet, so two zero coefficients are expected.
    EXPECT_EQ(c, (std::vector<double>{0, 0}));
}

TEST(PolyFitAdvanced, AllFixedBuildsNoFunction) {
    PolyFitAdvanced fit;
    fit.Set_Data({1, 2, 3}, {1, 2, 3}, 1);
    // With both coefficients held there is nothing to solve. The fit still reports SUCCESS, but
    // the function values stay 0 even though c0 was set to 7.
    fit.Set_ParameterFree(0, 0);
    fit.Set_ParameterFree(0, 1);
    fit.Set_ParameterValue(7.0, 0);
    EXPECT_EQ(fit.EvalCoefficients(), PolyFitAdvanced::SUCCESS);
    std::vector<double> ys;
    fit.Get_FunctionValues({1, 2}, ys);
    EXPECT_EQ(ys, (std::vector<double>{0, 0}));
    EXPECT_EQ(fit.IterateEvalCoefficients(), PolyFitAdvanced::SUCCESS);
}

TEST(PolyFitAdvanced, InputErrors) {
    PolyFitAdvanced fit;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { fit.Set_Data({1, 2, 3}, {1, 2}, 1); }), "Array-size mismatch.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { fit.Set_Data({}, {}, 1); }), "Must specify at least one data point.");
    // Degree 3 needs four coefficients and there are three points. Set_Data accepts this; the
    // error appears when the fit is evaluated.
    fit.Set_Data({1, 2, 3}, {1, 2, 3}, 3);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { fit.EvalCoefficients(); }),
              "PolyFitAdvanced::EvalCoefficients(): iNumPara > size.");
    // Two weights for three points. The degree is still too high here, so the changed message also
    // pins the order of the checks: array sizes come before the number of coefficients.
    fit.Set_Weights({1, 1});
    EXPECT_EQ(messageOf<std::runtime_error>([&] { fit.EvalCoefficients(); }),
              "PolyFitAdvanced::EvalCoefficients(): array-size mismatch.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { fit.IterateEvalCoefficients(); }),
              "PolyFitAdvanced::IterateEvalCoefficients(): array-size mismatch.");
}

TEST(PolyFitAdvanced, ExactCubicThroughSingularValueSolve) {
    std::vector<double> x, y;
    for (int i = 0; i < 9; ++i) {
        // The x values run from -2 to 2 in steps of 0.5, which binary floating point holds
        // exactly, so the samples carry no noise.
        const double v = -2.0 + 0.5 * i;
        x.push_back(v);
        y.push_back(3 - v + 0.25 * v * v - 0.5 * v * v * v);
    }
    PolyFitAdvanced fit;
    std::vector<double> c;
    ASSERT_EQ(fit.EvalCoefficients(x, y, 3, c), PolyFitAdvanced::SUCCESS);
    const double expected[] = {3, -1, 0.25, -0.5};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(c[k], expected[k], 1e-10) << k;
    // The robust fit of exact data stops in its first iteration.
    EXPECT_EQ(fit.IterateEvalCoefficients(), PolyFitAdvanced::SUCCESS);
    EXPECT_EQ(fit.Get_IterationCount(), 1);
}

TEST(PolyFitAdvanced, SingularSystemsAreReportedNotFitted) {
    struct Case {
        std::vector<double> x, y;
        unsigned degree;
    } cases[] = {
        {{2, 2, 2}, {1, 2, 3}, 1},              // two free coefficients over one x
        {{0, 0, 0}, {1, 2, 3}, 1},              // all x = 0: scale 1, no division by zero
        {{1, 1, 1, 1}, {1, 2, 3, 4}, 2},        // three free coefficients
        {{0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, 4},  // singular-value path with exact zero singular values
    };
    // With x = 2 three times, the column of x values is twice the column of ones, so infinitely
    // many lines fit equally well. Each case must give a failure code, finite coefficients and
    // zero function values.
    for (const auto& c : cases) {
        PolyFitAdvanced fit;
        fit.Set_Data(c.x, c.y, c.degree);
        const auto code = fit.EvalCoefficients();
        EXPECT_NE(code, PolyFitAdvanced::SUCCESS) << c.degree;
        std::vector<double> coeffs;
        EXPECT_EQ(fit.Get_Coefficients(coeffs), code);
        for (double v : coeffs) EXPECT_TRUE(std::isfinite(v));
        std::vector<double> ys;
        fit.Get_FunctionValues({1.0, 2.0}, ys);
        EXPECT_EQ(ys, (std::vector<double>{0, 0}));
        // The robust fit needs a successful plain fit to start from, and here it throws instead of
        // returning a code.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { fit.IterateEvalCoefficients(); }),
                  "IterateEvalCoefficients(): EvalCoefficients() failed.");
    }
    // A one-point constant is well posed.
    PolyFitAdvanced single;
    std::vector<double> c;
    EXPECT_EQ(single.EvalCoefficients({0.0}, {4.0}, 0, c), PolyFitAdvanced::SUCCESS);
    EXPECT_EQ(c, std::vector<double>{4.0});
}

TEST(PolyFitAdvanced, RobustFitRejectsOutlier) {
    std::vector<double> x, y;
    for (int i = 0; i < 10; ++i) {
        x.push_back(i + 1);
        // The ripple cycles through -1e-4, 0 and +1e-4, so the good points keep small nonzero
        // residuals.
        y.push_back(2.0 + 0.5 * (i + 1) + ((i % 3) - 1) * 1e-4);
    }
    // Lifts the point at x = 7 from about 5.5 to about 55.5. In an equally weighted fit that alone
    // would tilt the slope by 50 * 1.5 / 82.5, about 0.91, far beyond the 1e-3 allowed below.
    y[6] += 50.0;
    PolyFitAdvanced fit;
    fit.Set_Data(x, y, 1);
    ASSERT_EQ(fit.IterateEvalCoefficients(), PolyFitAdvanced::SUCCESS);
    // The weight must be exactly 0, so the outlier has no pull left on the result; the remaining
    // weights are normalised to a sum of 1.
    EXPECT_EQ(fit.Get_Weights()[6], 0.0);
    double sum = 0;
    for (double w : fit.Get_Weights()) {
        EXPECT_GE(w, 0.0);
        sum += w;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    std::vector<double> c;
    fit.Get_Coefficients(c);
    EXPECT_NEAR(c[0], 2.0, 1e-3);
    EXPECT_NEAR(c[1], 0.5, 1e-3);
}

TEST(PolyFitAdvanced, TinyResidualAmongExactPointsNeverGetsNegativeWeight) {
    std::vector<double> x, y;
    for (int i = 0; i < 9; ++i) {
        x.push_back(i);
        y.push_back(1.0 + 3.0 * i);
    }
    y[4] += 1e-4;  // not an inlier against a near-zero median, but its squared residual is below 1e-6
    PolyFitAdvanced fit;
    fit.Set_Data(x, y, 1);
    ASSERT_EQ(fit.IterateEvalCoefficients(), PolyFitAdvanced::SUCCESS);
    for (double w : fit.Get_Weights()) EXPECT_GE(w, 0.0);
    std::vector<double> c;
    fit.Get_Coefficients(c);
    // The raised point sits at x = 4, the mean of 0 to 8, so with equal weights it would shift the
    // intercept and leave the slope alone.
    EXPECT_NEAR(c[1], 3.0, 1e-4);
}

TEST(PolyFitAdvanced, SvdSolveChecksDimensions) {
    // U has 3 rows but the right-hand side passed below has 2 values, while the other sizes agree.
    // The message must list all four shapes.
    PolyFitAdvanced::Matrix U{3, 2, std::vector<double>(6)}, Vt{2, 2, std::vector<double>(4)};
    try {
        PolyFitAdvanced::SvdSolve(U, {1, 1}, Vt, {1, 2});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid dimensions:\nU=(3,2)\nS=(2)\nVtrans=(2, 2)\nb=2");
    }
}

}  // namespace
