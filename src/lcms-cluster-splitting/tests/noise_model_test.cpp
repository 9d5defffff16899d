#include "vexo/algorithm/lcms-cluster-splitting/noise_model.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

using namespace vexo::algorithm;

namespace {
const auto identity = [](double v) { return v; };
}

TEST(NoiseModel, NoiseLevelOfSmallAndShapedInputs) {
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([] { estimateNoiseLevel(std::vector<double>(6, 1.0), 2); }),
              "data.size() < k*4-1");
    // 7 values with k = 2: 3k = 6 < 7, one difference is left after three passes
    // third lag-2 difference of 0,0,0,0,0,0,8 is 8 -> 8 * 0.3315199
    EXPECT_DOUBLE_EQ(estimateNoiseLevel({0, 0, 0, 0, 0, 0, 8}, 2), 8 * 0.3315199);
    // with k = 1, three values are enough to pass the check but leave nothing: 0
    EXPECT_EQ(estimateNoiseLevel({1, 5, 2}, 1), 0.0);
    // alternating values around 100: every lag-2 difference is 0
    std::vector<double> alt(30);
    for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = 100 + (i % 2 == 0 ? 1.0 : -1.0);
    EXPECT_EQ(estimateNoiseLevel(alt, 2), 0.0);
    // a linear and a quadratic trend vanish in the third difference
    std::vector<double> quad(20);
    for (std::size_t i = 0; i < quad.size(); ++i) quad[i] = 3.0 * double(i * i) + 2.0 * double(i) + 7.0;
    EXPECT_NEAR(estimateNoiseLevel(quad, 2), 0.0, 1e-9);
}

TEST(NoiseModel, NoiseLevelEstimatesTheStandardDeviationOfNormalNoise) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 5.0);
    std::vector<double> v(20000);
    for (auto& x : v) x = 1000.0 + noise(rng);
    EXPECT_NEAR(estimateNoiseLevel(v, 2), 5.0, 0.25);
}

TEST(NoiseModel, CoefficientWindowsAndSkips) {
    // c from sigma = c * sqrt(mean): traces with sigma = 2 * sqrt(mean)
    std::mt19937 rng(11);
    std::vector<std::vector<double>> traces;
    for (double mean : {400.0, 2500.0, 10000.0}) {
        std::normal_distribution<double> noise(0.0, 2.0 * std::sqrt(mean));
        std::vector<double> t(600);
        for (auto& x : t) x = mean + noise(rng);
        traces.push_back(t);
    }
    EXPECT_NEAR(estimateNoiseCoefficient(traces, identity), 2.0, 0.25);
    // short traces, flat traces and means not above 1 give 0
    EXPECT_EQ(estimateNoiseCoefficient(std::vector<std::vector<double>>{std::vector<double>(14, 50.0)}, identity), 0.0);
    std::vector<double> alt(30);
    for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = 100 + (i % 2 == 0 ? 1.0 : -1.0);
    EXPECT_EQ(estimateNoiseCoefficient(std::vector<std::vector<double>>{alt}, identity), 0.0);
    EXPECT_EQ(estimateNoiseCoefficient(std::vector<std::vector<double>>{}, identity), 0.0);
}

TEST(NoiseModel, OnlyFullWindowsCount) {
    // 45 points: one window of 30; points 30..44 carry huge noise that must not matter
    std::mt19937 rng(3);
    std::normal_distribution<double> small(0.0, 10.0), huge(0.0, 5000.0);
    std::vector<double> t(45);
    for (std::size_t i = 0; i < 30; ++i) t[i] = 10000 + small(rng);
    for (std::size_t i = 30; i < 45; ++i) t[i] = 10000 + huge(rng);
    const std::vector<double> first(t.begin(), t.begin() + 30);
    const double expected = std::exp(std::log(estimateNoiseLevel(first, 2)) -
                                     0.5 * std::log(std::accumulate(first.begin(), first.end(), 0.0) / 30.0));
    EXPECT_DOUBLE_EQ(estimateNoiseCoefficient(std::vector<std::vector<double>>{t}, identity), expected);
    // 60 points: two windows, the mean of their logs
    std::vector<double> t2(t.begin(), t.begin() + 30);
    t2.insert(t2.end(), t.begin(), t.begin() + 30);
    EXPECT_DOUBLE_EQ(estimateNoiseCoefficient(std::vector<std::vector<double>>{t2}, identity), expected);
}
