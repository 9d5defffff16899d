/*
 * Checks a cubic spline evaluator and an Akima evaluator, both fed with knots and precomputed
 * second derivatives or slopes. Expected values are worked out by hand for small knot sets, and
 * the vector overloads are then compared with the single-point ones. Size errors differ by class:
 * the spline returns false and zeroes its output, whereas the Akima evaluator throws and leaves
 * the output alone.
 */
#include "vexo/math/splines.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using vexo::math::CAkima;
using vexo::math::CCubicSpline;

TEST(CubicSpline, ZeroCurvatureIsLinearInsideAndContinuesOutside) {
    // With zero second derivatives the spline reduces to its chords, slope 2 on [0, 1] and slope 1
    // on [1, 3]. Outside, the end slopes carry on: x = -1 gives -2 and x = 5 gives 4 + 2 * 1 = 6.
    const std::vector<double> X{0, 1, 3}, Y{0, 2, 4}, Y2{0, 0, 0};
    CCubicSpline s;
    struct Case {
        double x, value;
    } cases[] = {{0.5, 1.0}, {2.0, 3.0}, {3.0, 4.0}, {-1.0, -2.0}, {5.0, 6.0}};
    for (auto c : cases) {
        double v = -1;
        EXPECT_TRUE(s.CalcInterpolation(X, Y, Y2, c.x, v));
        EXPECT_DOUBLE_EQ(v, c.value) << c.x;
    }
    double v = 7;
    EXPECT_FALSE(s.CalcInterpolation(X, std::vector<double>{1, 2}, Y2, 1.0, v));
    EXPECT_EQ(v, 0.0);
}

TEST(CubicSpline, VectorFormEqualsSingleForm) {
    const std::vector<double> X{0, 1, 2, 4, 7}, Y{1, 3, 2, 5, 4}, Y2{0, -3, 4, -1, 0};
    // The queries are unsorted on purpose, with knots, points outside and jumps backwards, so a
    // result must not depend on the query before it.
    const std::vector<double> xs{-1, 0, 0.3, 1, 1.7, 6.9, 3.9, 0.2, 2, 4, 8, 4.5};
    CCubicSpline s;
    std::vector<double> values(xs.size());
    ASSERT_TRUE(s.CalcInterpolation(X, Y, Y2, xs, values));
    for (std::size_t i = 0; i < xs.size(); ++i) {
        double v = 0;
        s.CalcInterpolation(X, Y, Y2, xs[i], v);
        EXPECT_EQ(values[i], v) << xs[i];
    }
    std::vector<double> none;
    // An output vector of the wrong size makes the call fail, yet it comes back resized to the
    // queries and filled with zeros.
    EXPECT_FALSE(s.CalcInterpolation(X, Y, Y2, xs, none));
    EXPECT_EQ(none, std::vector<double>(xs.size(), 0.0));
}

TEST(Akima, TwoKnotsAreALineWithClamping) {
    CAkima a;
    double v = 0, d = 0;
    a.CalcInterpolation(5.0, v, d, {0, 1}, {1, 3}, {2, 2}, 0);
    EXPECT_EQ(v, 11.0);
    EXPECT_EQ(d, 2.0);
    // The line starts at the first knot with its given slope: 1 + 0.5 * -10 = -4. Mode 1 limits
    // this to the smaller knot value, 0.5, and sets the derivative to 0.
    a.CalcInterpolation(0.5, v, d, {0, 1}, {1, 0.5}, {-10, -10}, 1);
    EXPECT_EQ(v, 0.5);  // the linear value -4 is clamped
    EXPECT_EQ(d, 0.0);
}

TEST(Akima, KnotsEndsAndVectorForm) {
    const std::vector<double> X{0, 1, 2, 4}, Y{1, 0, 2, 2}, S{-1, 0.5, 1, 0};
    CAkima a;
    double v = 0, d = 0;
    a.CalcInterpolation(0.0, v, d, X, Y, S, 0);
    EXPECT_EQ(v, 1.0);
    a.CalcInterpolation(4.0, v, d, X, Y, S, 0);
    EXPECT_DOUBLE_EQ(v, 2.0);
    // Beyond either end the value of the end knot is held and the derivative is 0.
    a.CalcInterpolation(9.0, v, d, X, Y, S, 0);
    EXPECT_EQ(v, 2.0);
    EXPECT_EQ(d, 0.0);
    a.CalcInterpolation(-9.0, v, d, X, Y, S, 0);
    EXPECT_EQ(v, 1.0);
    // Undershoot below the interval's smaller value is removed in mode 1 only.
    a.CalcInterpolation(0.5, v, d, X, {1, 0, 2, 2}, {0, 5, 1, 0}, 0);
    const double free = v;
    a.CalcInterpolation(0.5, v, d, X, {1, 0, 2, 2}, {0, 5, 1, 0}, 1);
    EXPECT_DOUBLE_EQ(free, -0.125);
    EXPECT_EQ(v, 0.0);

    const std::vector<double> xs{-1, 0, 0.25, 3.5, 1.5, 1, 2, 4, 5, 0.9};
    std::vector<double> values, derivatives;
    a.CalcInterpolation(xs, values, derivatives, X, Y, S, 1);
    ASSERT_EQ(values.size(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        a.CalcInterpolation(xs[i], v, d, X, Y, S, 1);
        EXPECT_EQ(values[i], v) << xs[i];
        EXPECT_EQ(derivatives[i], d) << xs[i];
    }
}

TEST(Akima, SizeMismatchMessage) {
    CAkima a;
    double v = 0, d = 0;
    try {
        a.CalcInterpolation(1.0, v, d, {0, 1, 2}, {1, 2, 3, 4}, {0, 0, 0}, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CalcInterpolation failed because y.size() 4!= x.size() 3");
    }
    std::vector<double> values{9}, derivatives{9};
    EXPECT_THROW(a.CalcInterpolation({1.0}, values, derivatives, {0, 1, 2}, {1, 2, 3, 4}, {0, 0, 0}, 0),
                 std::invalid_argument);
    // The sizes must be checked before the output is resized, so the old content survives the
    // exception.
    EXPECT_EQ(values, std::vector<double>{9});
}

}  // namespace
