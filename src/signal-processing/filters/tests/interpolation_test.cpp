/*
 * Checks piecewise linear interpolation over ascending positions, the rule that snaps to a sample
 * near a segment's end, the rejected inputs and the plain two-point line.
 */
#include "vexo/math/signal-processing/filters/interpolation.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vexo::math;
using interpolation_details::interpolate_LC_worker;
using interpolation_details::LinearInterpolate;

TEST(InterpolateLC, InsideAndOutsideTheSamples) {
    const std::vector<float> x{0, 1}, y{0, 10};
    // Only 0.5 reaches the rule. Positions at or beyond the first and last sample take the end
    // values directly, so -1 gives 0 and 2 gives 10.
    const std::vector<float> xi{-1, 0, 0.5f, 1, 2};
    std::vector<float> out;
    interpolate_LC_worker(x.begin(), x.end(), y.begin(), y.end(), xi.begin(), xi.end(), std::back_inserter(out),
                          LinearInterpolate<float>{1.1920929e-7f});
    EXPECT_EQ(out, (std::vector<float>{0, 0, 5, 10, 10}));
}

TEST(InterpolateLC, CursorWalksSeveralSegments) {
    const std::vector<double> x{0, 1, 3, 4}, y{0, 10, 30, -10};
    // The positions must ascend, since the segment cursor never moves back. Position 2 lies
    // halfway from 1 to 3 and gives 20; 2.5 has t = 0.75, so 0.25 * 10 + 0.75 * 30 = 25.
    const std::vector<double> xi{0.25, 2, 2.5, 3.5};
    std::vector<double> out(4);
    interpolate_LC_worker(x.begin(), x.end(), y.begin(), y.end(), xi.begin(), xi.end(), out.begin(),
                          LinearInterpolate<double>{1e-12});
    EXPECT_DOUBLE_EQ(out[0], 2.5);
    EXPECT_DOUBLE_EQ(out[1], 20);
    EXPECT_DOUBLE_EQ(out[2], 25);
    EXPECT_DOUBLE_EQ(out[3], 10);
}

TEST(InterpolateLC, FractionWithinEpsilonSnapsToSample) {
    const LinearInterpolate<float> rule{0.01f};
    // Here t = 0.005 is below epsilon, so the sample 1 is returned instead of 1.005.
    EXPECT_EQ(rule(0.f, 1.f, 1.f, 2.f, 0.005f), 1.f);
    EXPECT_EQ(rule(0.f, 1.f, 1.f, 2.f, 0.995f), 2.f);
    EXPECT_FLOAT_EQ(rule(0.f, 1.f, 1.f, 2.f, 0.5f), 1.5f);
}

TEST(InterpolateLC, Errors) {
    const std::vector<float> x{0, 1}, y{0}, empty;
    std::vector<float> out;
    try {
        interpolate_LC_worker(x.begin(), x.end(), y.begin(), y.end(), x.begin(), x.end(), std::back_inserter(out),
                              LinearInterpolate<float>{0});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "x size not equal y size");
    }
    try {
        // Two empty ranges have equal sizes, so they pass the first check and reach the one for
        // emptiness.
        interpolate_LC_worker(empty.begin(), empty.end(), empty.begin(), empty.end(), x.begin(), x.end(),
                              std::back_inserter(out), LinearInterpolate<float>{0});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "x must not be empty");
    }
    // Both checks come before any output is written.
    EXPECT_TRUE(out.empty());
}

TEST(LinearInterpolation, LineThroughTwoPoints) {
    EXPECT_DOUBLE_EQ(utils::linearInterpolation(1.0, 2.0, 3.0, 6.0, 2.0), 4.0);
    // Unlike the sampled version, the line is not clamped: slope 2 carries on past x = 3, giving 2
    // * 4 + 2 = 10.
    EXPECT_DOUBLE_EQ(utils::linearInterpolation(1.0, 2.0, 3.0, 6.0, 5.0), 10.0);
}
