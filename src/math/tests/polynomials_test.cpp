/*
 * Exercises the search for the interval around a point where a polynomial strictly increases, and
 * the root finder working on raw coefficients. Coefficients run from the constant term upwards in
 * both. The expected values come from polynomials whose roots or derivative roots are known by
 * hand, and rejected input is checked by exception type and exact message.
 */
#include "vexo/math/polynomials.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using vexo::math::monotonicPolyRange;
using vexo::math::polynomialRoots;
using vexo::testing::messageOf;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The second argument is the order, one less than the coefficient count: {0, -2, 1} gives order 2.
// An empty vector is not allowed, since size() - 1 would wrap around.
vigra::Polynomial<double> poly(std::vector<double> c) {
    return vigra::Polynomial<double>(c.begin(), static_cast<unsigned>(c.size() - 1));
}

// For x^2 - 2x the derivative 2x - 2 vanishes at 1, so starting from 3 the range is 1 to infinity.
TEST(MonotonicPolyRange, RangesBoundedByNearestDerivativeRoots) {
    struct Case {
        std::vector<double> coeffs;
        double x0;
        double lower, upper;
    } cases[] = {
        {{0, -2, 1}, 3.0, 1.0, kInf},                                          // x^2 - 2x
        {{0, -3, 0, 1}, 2.0, 1.0, kInf},                                       // x^3 - 3x
        {{0, -3, 0, 1}, -2.0, -kInf, -1.0}, {{0, 1, 0, 1}, 0.5, -kInf, kInf},  // x^3 + x: derivative has no real root
        {{3, 2}, -100.0, -kInf, kInf},                                         // increasing line
        {{1, 2, 0, 0}, 7.0, -kInf, kInf},                                      // zero highest coefficients are trimmed
    };
    for (const auto& c : cases) {
        auto [lo, hi] = monotonicPolyRange(poly(c.coeffs), c.x0);
        // Infinite bounds need exact comparison, because the difference of two equal infinities is
        // NaN and fits no tolerance.
        if (std::isinf(c.lower)) EXPECT_EQ(lo, c.lower) << c.x0;
        else EXPECT_NEAR(lo, c.lower, 1e-12) << c.x0;
        if (std::isinf(c.upper)) EXPECT_EQ(hi, c.upper) << c.x0;
        else EXPECT_NEAR(hi, c.upper, 1e-12) << c.x0;
    }
}

TEST(MonotonicPolyRange, FailsWhereNotIncreasing) {
    for (double x0 : {0.0, 1.0}) {  // at 1 the derivative is exactly zero
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      monotonicPolyRange(poly({0, -2, 1}), x0);
                  }),
                  "Polynomial not strictly monotonously increasing at x0.");
    }
}

TEST(PolynomialRoots, CompanionMatrixRoots) {
    std::vector<std::complex<double>> roots;
    const double cubic[] = {-6, 11, -6, 1};  // (x-1)(x-2)(x-3)
    // The first argument counts coefficients, not the degree: 4 coefficients give 3 roots.
    polynomialRoots(4, cubic, roots);
    ASSERT_EQ(roots.size(), 3u);
    std::vector<double> re;
    for (auto r : roots) {
        EXPECT_EQ(r.imag(), 0.0);
        re.push_back(r.real());
    }
    std::sort(re.begin(), re.end());
    EXPECT_NEAR(re[0], 1.0, 1e-10);
    EXPECT_NEAR(re[1], 2.0, 1e-10);
    EXPECT_NEAR(re[2], 3.0, 1e-10);

    const double squarePlusOne[] = {1, 0, 1};
    // Reusing the vector also shows that the three earlier roots are replaced, not appended to.
    polynomialRoots(3, squarePlusOne, roots);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_NEAR(roots[0].real(), 0.0, 1e-15);
    EXPECT_NEAR(roots[0].imag(), 1.0, 1e-15);  // positive imaginary part first
    EXPECT_NEAR(roots[1].imag(), -1.0, 1e-15);
}

TEST(PolynomialRoots, RejectsDegenerateInput) {
    std::vector<std::complex<double>> roots;
    const double one[] = {1.0};
    EXPECT_EQ(messageOf<std::out_of_range>([&] { polynomialRoots(1, one, roots); }), "Too few coefficients.");
    const double zeroLead[] = {1.0, 2.0, 0.0};
    EXPECT_EQ(messageOf<std::runtime_error>([&] { polynomialRoots(3, zeroLead, roots); }),
              "Highest-order coefficient must not be zero.");
}

}  // namespace
