// The mass-shift fit of the second-generation TOF model and the Brent minimum search.
#include <vexo/calibration/calibration/ShiftFit.hpp>
#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace vc = vexo::calibration;

using vexo::testing::messageOf;

namespace {

// Checks the fit of a TOF model in which a constant shift is added to each mass, and the
// one-dimensional minimum search. The fixture builds raw values from known coefficients and a
// shift of 0.3, applied both under the root and in the linear term. Tests first estimate the shift
// alone, then fit it together with the other coefficients. The remaining cases cover refused
// input, the limit on the shift, and the range and iteration limits of the search.
struct Calibrants {
    std::vector<double> masses{100, 300, 600, 1000, 1500, 2000};
    std::vector<double> raws;
    std::vector<double> weights = std::vector<double>(6, 1.0);
    Calibrants() {
        for (double m : masses) raws.push_back(50.0 + 2000.0 * std::sqrt(m + 0.3) + 0.5 * (m + 0.3));
    }
};

TEST(ShiftFitTest, RecoversKnownShift) {
    const Calibrants cal;
    double e = 0.0;
    // Raw values come before masses here, while the fit functions below take masses first. Both
    // are vectors of double, so the compiler does not notice a swap.
    ASSERT_TRUE(vc::detail::estimateShift(cal.raws, cal.masses, cal.weights, e));
    EXPECT_NEAR(e, 0.3, 0.05);

    double c0 = 0, k1 = 0, c2 = 0, c4 = 0;
    ASSERT_TRUE(vc::fitShiftQuadratic(c0, k1, c2, c4, cal.masses, cal.raws, cal.weights));
    EXPECT_NEAR(c4, 0.3, 1e-2);
    EXPECT_NEAR(c0, 50.0, 0.5);
    EXPECT_NEAR(k1, 2000.0, 0.1);
    EXPECT_NEAR(c2, 0.5, 1e-3);

    double c3 = 0.0;
    c0 = k1 = c2 = c4 = 0.0;
    // The data contain no cubic term, and the extra free coefficient is given wider tolerances:
    // 0.05 instead of 0.01 for the shift.
    ASSERT_TRUE(vc::fitShiftCubic(c0, k1, c2, c3, c4, cal.masses, cal.raws, cal.weights));
    EXPECT_NEAR(c4, 0.3, 0.05);
    EXPECT_NEAR(k1, 2000.0, 1.0);
}

TEST(ShiftFitTest, FailedEstimateWritesNothing) {
    const Calibrants cal;
    double c0 = 1, k1 = 2, c2 = 3, c4 = 4;
    // Two weights for six calibrants make the fit return false, and the four outputs keep their
    // distinct start values.
    EXPECT_FALSE(vc::fitShiftQuadratic(c0, k1, c2, c4, cal.masses, cal.raws, {1.0, 1.0}));
    EXPECT_EQ(c0, 1);
    EXPECT_EQ(k1, 2);
    EXPECT_EQ(c2, 3);
    EXPECT_EQ(c4, 4);
}

TEST(ShiftFitTest, ShiftBeyondLimitsBecomesZero) {
    // With m_min = 1 any shift beyond +-0.3 is refused; the data want a shift of 0.8.
    const std::vector<double> masses{1, 4, 9, 16, 25};
    std::vector<double> raws;
    for (double m : masses) raws.push_back(10.0 + 100.0 * std::sqrt(m + 0.8));
    vc::detail::CDMFitFunctor functor;
    double shift = 0.5;
    // The search reports success even though the shift the data ask for is out of bounds, so the
    // return value does not reveal that the limit applied.
    ASSERT_TRUE(vc::detail::searchShift(functor, 2, 1e-6, shift, true, masses, raws, std::vector<double>(5, 1.0)));
    EXPECT_LE(std::fabs(shift), 0.3);
}

TEST(ShiftFitTest, FunctorErrors) {
    vc::detail::CDMFitFunctor functor;
    functor.masses = {100, 200, 300};
    functor.rawValues = {1, 2};
    functor.weights = {1, 1, 1};
    EXPECT_THROW(functor(0.0), std::domain_error);
    EXPECT_EQ(messageOf<std::domain_error>([&] { functor(0.0); }), "CDMFitFunctor::operator()");

    functor.rawValues = {1, 2, 3};
    functor.weights = {0, 0, 0};
    // std::domain_error derives from std::logic_error, so this check accepts either type.
    EXPECT_THROW(functor(0.0), std::logic_error);
    functor.masses = functor.rawValues = functor.weights = {};
    EXPECT_THROW(functor(0.0), std::logic_error);

    functor.masses = {100, 200, 300};
    functor.rawValues = {1, 2, 3};
    functor.weights = {1, 1, 1};
    // The lowest mass is 100, so a shift of -150 would put -50 under the square root.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { functor(-150.0); }), "c4 too small.");
}

TEST(FindMinimumTest, BrentSearch) {
    unsigned iterations = 0;
    const double x = vc::findMinimumInRange(
        0.0, 4.0, [](double v) { return (v - 1.3) * (v - 1.3) + 2.0; }, 1e-10, 100, &iterations);
    // Near the minimum the value is about 2 and changes with the square of the distance, so double
    // precision cannot separate points closer than roughly 1e-8, whatever tolerance is requested.
    EXPECT_NEAR(x, 1.3, 1e-6);
    EXPECT_GT(iterations, 0u);
    EXPECT_LT(iterations, 100u);

    // A minimum at the edge of the range is approached, not passed.
    const double edge = vc::findMinimumInRange(
        -1.0, 1.0, [](double v) { return -v; }, 1e-8, 100);
    EXPECT_GT(edge, 0.99);
    EXPECT_LE(edge, 1.0);

    // The iteration limit bounds the evaluations.
    int calls = 0;
    vc::findMinimumInRange(
        0.0, 1.0,
        [&calls](double v) {
            ++calls;
            return std::cos(40 * v);
        },
        0.0, 3);
    // A tolerance of 0 is allowed and leaves the limit of 3 to stop the search: one evaluation at
    // the start and at most one for each iteration.
    EXPECT_LE(calls, 4);

    // An empty range is refused even when both ends are equal, not only when they are reversed.
    EXPECT_EQ(messageOf<std::runtime_error>([] {
                  vc::findMinimumInRange(
                      1.0, 1.0, [](double v) { return v; }, 1e-6, 10);
              }),
              "findMinimumInRange(): b <= a.");
    EXPECT_EQ(messageOf<std::runtime_error>([] {
                  vc::findMinimumInRange(
                      0.0, 1.0, [](double v) { return v; }, -1.0, 10);
              }),
              "findMinimumInRange(): tol < 0.");
}

}  // namespace
