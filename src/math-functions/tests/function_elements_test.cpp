// Element behaviour, exercised through the function objects that own them.
#include "vexo/math/cfunction.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

using vexo::math::CFunction;

// An empty params selects the Init overload without parameters, so the two calls are not
// interchangeable for a strategy that reads them.
CFunction make(int strategy, std::vector<double> x, std::vector<double> y, std::vector<int> params = {}) {
    CFunction f;
    if (params.empty()) f.Init(strategy, x, y);
    else f.Init(strategy, x, y, params);
    return f;
}

struct Point {
    double x, value;
};

// A zero tolerance means exact equality, not a very tight comparison, so use it for values that
// are reproduced without rounding differences.
void expectValues(const CFunction& f, std::initializer_list<Point> points, double tol = 0.0) {
    for (auto p : points) {
        if (tol == 0.0) EXPECT_EQ(f(p.x, 1), p.value) << "x = " << p.x;
        else EXPECT_NEAR(f(p.x, 1), p.value, tol) << "x = " << p.x;
    }
}

TEST(FunctionElements, TablesLinearAndStep) {
    const CFunction linear = make(2, {0, 1, 2}, {0, 10, 20});
    expectValues(linear, {{1.5, 15}, {2, 20}, {-1, 0}, {0.5, 5}, {3, 20}});
    // The last knot already counts as outside, with slope 0, while the first knot belongs to the
    // first interval. Outside the table the end value is held.
    EXPECT_EQ(linear.Derivative(2, 1), 0.0);
    EXPECT_EQ(linear.Derivative(0, 1), 10.0);  // also right after a search that ended at the top
    EXPECT_EQ(linear.Derivative(-1, 1), 0.0);
    EXPECT_EQ(linear.Derivative(0, 1), 10.0);

    // A step table has one y fewer than x: 5 applies from 0 up to but excluding 1, and 7 from 1
    // onwards. The outer steps extend past both ends.
    const CFunction step = make(1, {0, 1, 2}, {5, 7});
    expectValues(step, {{0.5, 5}, {1, 7}, {3, 7}, {-1, 5}});
    EXPECT_EQ(step.Derivative(0.5, 1), 0.0);

    // Evaluation order does not change the values (the per-thread interval follows).
    for (double x : {1.9, 0.1, 1.2, -5.0, 0.7, 2.5}) EXPECT_DOUBLE_EQ(linear(x, 1), std::clamp(x, 0.0, 2.0) * 10) << x;
}

TEST(FunctionElements, TableSizesAreChecked) {
    CFunction f;
    EXPECT_THROW(f.Init(2, {0}, {1}), std::invalid_argument);
    EXPECT_THROW(f.Init(2, {0, 1, 2}, {1, 2}), std::invalid_argument);
    EXPECT_THROW(f.Init(1, {0, 1, 2}, {1}), std::invalid_argument);
    // The implementation stays without elements and says so.
    try {
        // After a size error the handle still has an implementation, so evaluation throws here,
        // whereas an unsupported strategy leaves none and evaluates to 0.
        f(0.5, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "not initialized correctly, m_vFuncElems empty");
    }
    try {
        f.Init(3, {0, 1, 2}, {0, 1, 2, 0, 0});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "not initialized correctly, 2*xValues.size() != yValues.size()");
    }
    try {
        // Three x values call for six y entries; AkimaLowerBound below shows that a seventh is
        // accepted as well.
        f.Init(10, {0, 1, 2}, {0, 1, 2, 0});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "2*xValues.size() 3 != yValues.size() 4");
    }
}

TEST(FunctionElements, Polynomials) {
    expectValues(make(4, {0, 1}, {}), {{3.0, 0.0}, {-7.0, 0.0}});
    // The two x values do not restrict strategy 4. At 2 the sum is 1 + 4 + 12 = 17 and the slope 2
    // + 12 = 14.
    const CFunction all = make(4, {0, 1}, {1, 2, 3});  // 1 + 2x + 3x^2 everywhere
    expectValues(all, {{2.0, 17.0}, {-1.0, 2.0}});
    EXPECT_EQ(all.Derivative(2.0, 1), 14.0);

    // Inside the range the polynomial 1 + 2x applies; outside it the function returns x itself
    // with slope 1, so 12 maps to 12 rather than 25. The point 5e-11 above 10 still uses the
    // polynomial, which shows a small tolerance at the edge.
    const CFunction copyExt = make(5, {0, 10}, {1, 2});
    expectValues(copyExt, {{12, 12}, {10 + 5e-11, 1 + 2 * (10 + 5e-11)}, {5, 11}, {-1, -1}});
    EXPECT_EQ(copyExt.Derivative(12, 1), 1.0);
    EXPECT_EQ(copyExt.Derivative(5, 1), 2.0);
    expectValues(make(5, {3}, {0, 2}), {{1e300, 2e300}});  // unbounded range

    // The last two parameters form the exponent 1/2 applied to x before the polynomial u is
    // evaluated, so 4 maps to 2 and the slope is 1 / (2 * 2) = 0.25.
    const CFunction sqrtPoly = make(6, {1, 9}, {0, 1}, {0, 1, 1, 2});
    EXPECT_DOUBLE_EQ(sqrtPoly(4, 1), 2.0);
    EXPECT_NEAR(sqrtPoly.Derivative(4, 1), 0.25, 1e-15);                // d sqrt(x) / dx
    const CFunction plain = make(6, {-5, 4}, {1, 2, 1}, {1, 0, 1, 0});  // zero denominators: plain polynomial
    expectValues(plain, {{0, 1.0}, {2, 9.0}});
    // Range (-5, 4) became (0, 4): below 0 the tangent at 0 continues (slope 2).
    EXPECT_DOUBLE_EQ(plain(-1, 1), 1.0 - 2.0);
    // Above the range the tangent continues too: (1 + x)^2 is 25 at 4 with slope 10, so one unit
    // further gives 35, not the polynomial's 36.
    EXPECT_DOUBLE_EQ(plain(5, 1), 25.0 + 10.0);
    const CFunction defaultRange = make(6, {1, 2, 3}, {0, 1});  // range (1e-10, 1)
    EXPECT_DOUBLE_EQ(defaultRange(0.5, 1), 0.5);
    // Past the upper limit 1 the tangent of P(x) = x is the same line, so 3 stays 3.
    EXPECT_DOUBLE_EQ(defaultRange(3.0, 1), 3.0);
}

TEST(FunctionElements, RealPolynomialDerivativeWithNonzeroB) {
    // b = 1, a = 1/2: f(x) = sqrt(x) * P(sqrt(x)) with P(u) = 1 + u, so f = sqrt(x) + x.
    const CFunction f = make(6, {0, 100}, {1, 1}, {1, 1, 1, 2});
    EXPECT_DOUBLE_EQ(f(4, 1), 6.0);
    // Both terms contribute: sqrt(x) gives 1 / (2 * 2) = 0.25 and x gives 1.
    EXPECT_NEAR(f.Derivative(4, 1), 0.25 + 1.0, 1e-14);
}

// Between 100 and 200 the correction added to x is 0.5. Outside, it fades with the distance d to
// the range as 0.5 * exp(-d * d), which also explains the slope 1 - 0.5 * 2 * d * exp(-d * d) at d
// = 1. At 260, d = 60 and the exponential underflows to zero, leaving x.
TEST(FunctionElements, HpcCorrectionFadesIntoIdentity) {
    const CFunction hpc = make(9, {100, 200, 1}, {0.5, 1});
    EXPECT_DOUBLE_EQ(hpc(150, 1), 150.5);
    EXPECT_DOUBLE_EQ(hpc(201, 1), 201 + 0.5 * std::exp(-1.0));
    EXPECT_DOUBLE_EQ(hpc(99, 1), 99 + 0.5 * std::exp(-1.0));
    EXPECT_DOUBLE_EQ(hpc(260, 1), 260.0);
    EXPECT_DOUBLE_EQ(hpc.Derivative(201, 1), 1 - 0.5 * 2 * 1 * std::exp(-1.0));
    std::vector<double> xs{99, 150, 201, 260}, ys;
    hpc(xs, ys);
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(ys[i], hpc(xs[i], 1));
}

// Values are raised to a lower bound, which is DBL_MIN unless one extra y entry after the 2n
// regular ones sets another. The bound also holds outside the knots, as the probe at 7.0 shows.
TEST(FunctionElements, AkimaLowerBound) {
    const CFunction zero = make(10, {0, 1, 2}, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(zero(0.5, 1), DBL_MIN);
    const CFunction bounded = make(10, {0, 1, 2}, {0, 0, 0, 0, 0, 0, 3.0});
    EXPECT_EQ(bounded(0.5, 1), 3.0);
    std::vector<double> ys;
    bounded({0.1, 1.5, 7.0}, ys);
    EXPECT_EQ(ys, (std::vector<double>{3.0, 3.0, 3.0}));

    // Strategy 11 removes the undershoot that strategy 10 keeps.
    const std::vector<double> X{0, 1, 2, 4}, Y{1, 0, 2, 2, 0, 5, 1, 0};
    EXPECT_EQ(make(10, X, Y)(0.5, 1), DBL_MIN);
    EXPECT_EQ(make(11, X, Y)(0.5, 1), DBL_MIN);
    // A bound of -100 is low enough not to interfere, so the raw curves become visible. From 1 to
    // 0 with slopes 0 and 5 the cubic dips to 1 - 2 + 0.875 = -0.125 at 0.5; strategy 11 stops at
    // the smaller knot value, 0.
    const std::vector<double> Yb{1, 0, 2, 2, 0, 5, 1, 0, -100.0};
    EXPECT_DOUBLE_EQ(make(10, X, Yb)(0.5, 1), -0.125);
    EXPECT_EQ(make(11, X, Yb)(0.5, 1), 0.0);
}

TEST(FunctionElements, InverseBracketAndSearch) {
    const CFunction f = make(4, {0, 10}, {1, 2});  // 1 + 2x
    bool found = false;
    double residual = 1;
    EXPECT_NEAR(f.Inverse(8.0, 0.0, 10.0, found, residual), 3.5, 1e-12);
    EXPECT_TRUE(found);
    EXPECT_NEAR(residual, 0.0, 1e-6);

    // Outside [f(lo), f(hi)]: not found, start returned, residual f(start) - y.
    EXPECT_EQ(f.Inverse(100.0, 2.0, 0.0, 10.0, found, residual), 2.0);
    EXPECT_FALSE(found);
    EXPECT_EQ(residual, 5.0 - 100.0);

    // Vector form: later inversions start from the previous solution.
    const auto* imp = f.GetImplementation();
    std::vector<double> xs;
    std::vector<int> flags;
    std::vector<double> residuals;
    // An empty xs is resized to one slot per target, unlike a non-empty one, which limits how many
    // targets are solved.
    imp->Inverse({3.0, 5.0, 7.0}, xs, 5.0, 0.0, 10.0, flags, residuals);
    ASSERT_EQ(xs.size(), 3u);
    EXPECT_NEAR(xs[2], 3.0, 1e-12);
    EXPECT_EQ(flags, (std::vector<int>{1, 1, 1}));

    // A flat function: Newton cannot move; the search never throws.
    const CFunction flat = make(4, {0, 1}, {2, 0, 0});
    // The slope is 0 everywhere, so a Newton step has nothing to divide by. The returned x is left
    // unchecked; the test requires just that the call ends without an exception.
    EXPECT_NO_THROW(flat.Inverse(2.0, -1.0, 1.0, found, residual));
}

}  // namespace
