#include "vexo/algorithm/lcms-cluster-splitting/minmax_cluster_splitting.hpp"

#include "vexo/algorithm/process-frames/mobilogram_analysis.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace vexo::algorithm;
using utils::CharacteristicPoint;
using Positions = std::vector<std::uint64_t>;

namespace {

Positions split(const std::vector<double>& y, double factor, double delta, std::uint64_t minSize) {
    Positions out{999};  // must be emptied
    MinMaxClusterSplitting::findSplitPositions(
        y, [](double v) { return v; }, factor, delta, minSize, out);
    return out;
}

/// Gaussian bumps on positions 0..n-1.
std::vector<double> bumps(std::size_t n, std::vector<std::pair<double, double>> centresHeights, double sigma = 2.0,
                          double floor = 1.0) {
    std::vector<double> y(n, floor);
    for (std::size_t k = 0; k < n; ++k) {
        for (const auto& [c, h] : centresHeights) {
            const double d = (static_cast<double>(k) - c) / sigma;
            y[k] += h * std::exp(-0.5 * d * d);
        }
    }
    return y;
}

CharacteristicPoint pt(utils::kindOfCharacteristicPoint kind, std::uint64_t index, double y) {
    return {kind, static_cast<double>(index), y, index};
}

}  // namespace

TEST(MinMaxClusterSplitting, ValleyBetweenTwoMaxima) {
    // maxima 100 at 4 and 10, valley 40 at 7 (hand-built point lists, no interpolation involved)
    const std::vector<CharacteristicPoint> equal{pt(utils::border, 0, 10), pt(utils::maximum, 4, 100),
                                                 pt(utils::minimum, 7, 40), pt(utils::maximum, 10, 100),
                                                 pt(utils::border, 14, 10)};
    const std::vector<CharacteristicPoint> unequal{pt(utils::border, 0, 10), pt(utils::maximum, 4, 100),
                                                   pt(utils::minimum, 7, 40), pt(utils::maximum, 10, 80),
                                                   pt(utils::border, 14, 10)};
    struct Case {
        const std::vector<CharacteristicPoint>* points;
        double factor, delta;
        std::uint64_t minSize;
        Positions expected;
    };
    const Case cases[] = {
        {&equal, 1.3, 0.0, 3, {7}},                                 // 100 / 40 = 2.5 > 1.3
        {&equal, 3.0, 0.0, 3, {}},                                  // 2.5 is not above 3
        {&unequal, 1.3, 50.0, 3, {}},                               // 80 - 40 = 40 is not above 50
        {&unequal, 1.3, 39.0, 3, {7}}, {&equal, 1.3, 0.0, 7, {7}},  // distances 7 and 7 reach the minimum size exactly
        {&equal, 1.3, 0.0, 8, {}},                                  // ... and not 8
    };
    for (const auto& c : cases) {
        Positions out;
        MinMaxClusterSplitting::splitRecursively(*c.points, 0, c.points->size() - 1, c.factor, c.delta, c.minSize, out);
        EXPECT_EQ(out, c.expected) << c.factor << " " << c.delta << " " << c.minSize;
    }
}

TEST(MinMaxClusterSplitting, HigherScoreFirstThenTheOtherSideInItsNarrowerRange) {
    // valleys 20 at 6 and 50 at 14; the deeper one wins first, the other is found on its right
    const std::vector<CharacteristicPoint> points{
        pt(utils::border, 0, 1),    pt(utils::maximum, 3, 100), pt(utils::minimum, 6, 20), pt(utils::maximum, 10, 100),
        pt(utils::minimum, 14, 50), pt(utils::maximum, 18, 90), pt(utils::border, 22, 1)};
    Positions out;
    MinMaxClusterSplitting::splitRecursively(points, 0, points.size() - 1, 1.3, 0.0, 3, out);
    EXPECT_EQ(out, (Positions{6, 14}));
    // a valley too close to the range end is never chosen, even when it is the deepest
    out.clear();
    MinMaxClusterSplitting::splitRecursively(points, 0, points.size() - 1, 1.3, 0.0, 7, out);
    EXPECT_EQ(out, (Positions{14}));
}

TEST(MinMaxClusterSplitting, CumulativeMaximaAndEqualTwins) {
    const std::vector<CharacteristicPoint> points{
        pt(utils::border, 0, 1),   pt(utils::maximum, 5, 10),  pt(utils::minimum, 10, 2), pt(utils::maximum, 15, 10),
        pt(utils::minimum, 20, 4), pt(utils::maximum, 25, 20), pt(utils::border, 30, 1)};
    std::vector<double> right, left;
    details::cumulativeMaxima(points, 0, points.size() - 1, right, left);
    EXPECT_EQ(left, (std::vector<double>{10, 10, 10, 10, 10, 20, 20}));
    EXPECT_EQ(right, (std::vector<double>{20, 20, 20, 20, 20, 20, 20}));
    // two valleys of equal score and depth: one is taken first, the other follows on its side
    const std::vector<CharacteristicPoint> twins{
        pt(utils::border, 0, 1),   pt(utils::maximum, 5, 10),  pt(utils::minimum, 10, 2), pt(utils::maximum, 15, 10),
        pt(utils::minimum, 20, 2), pt(utils::maximum, 25, 10), pt(utils::border, 30, 1)};
    Positions out;
    MinMaxClusterSplitting::splitRecursively(twins, 0, twins.size() - 1, 1.3, 0.0, 3, out);
    EXPECT_EQ(out, (Positions{10, 20}));
}

TEST(MinMaxClusterSplitting, CumulativeMaximaOfASubRangeAndItsError) {
    const std::vector<CharacteristicPoint> points{pt(utils::border, 0, 1),   pt(utils::minimum, 2, 3),
                                                  pt(utils::maximum, 4, 50), pt(utils::minimum, 6, 5),
                                                  pt(utils::maximum, 8, 30), pt(utils::border, 10, 2)};
    std::vector<double> right, left;
    details::cumulativeMaxima(points, 1, 4, right, left);
    EXPECT_EQ(left, (std::vector<double>{0, 50, 50, 50, 50, 0}));
    EXPECT_EQ(right, (std::vector<double>{0, 50, 50, 30, 30, 0}));
    // without a maximum in the range both stay 0
    std::vector<double> r2, l2;
    details::cumulativeMaxima(points, 0, 1, r2, l2);
    EXPECT_EQ(l2, (std::vector<double>(6, 0.0)));
    EXPECT_EQ(r2, (std::vector<double>(6, 0.0)));
    EXPECT_EQ(vexo::testing::messageOf<std::invalid_argument>([&] { details::cumulativeMaxima(points, 0, 6, r2, l2); }),
              "indexP1 and indexP2 don't match the size of points");
}

TEST(MinMaxClusterSplitting, TracesEndToEnd) {
    const auto two = bumps(31, {{8, 100}, {22, 100}});  // valley near 15
    const auto split1 = split(two, 1.3, 0.0, 5);
    ASSERT_EQ(split1.size(), 1u);
    EXPECT_NEAR(static_cast<double>(split1[0]), 15.0, 1.0);
    // shorter than the minimum size: never split, whatever its shape
    EXPECT_TRUE(split(two, 1.3, 0.0, 32).empty());
    // flat and single-point traces
    EXPECT_TRUE(split(std::vector<double>(20, 7.0), 1.3, 0.0, 1).empty());
    EXPECT_TRUE(split({5.0}, 1.3, 0.0, 0).empty());
    EXPECT_TRUE(split({}, 1.3, 0.0, 0).empty());
    // falling from the first point into a valley, then one maximum M: borders never count as
    // maxima; the range's first maximum stands in on the left
    std::vector<double> fall{80, 40, 20, 10, 20, 40, 80, 100, 80, 40, 20, 15, 12};
    EXPECT_EQ(split(fall, 1.3, 0.0, 3), (Positions{3}));
    EXPECT_TRUE(split(fall, 11.0, 0.0, 3).empty());  // 100 / 10 = 10 is not above 11
}

TEST(MinMaxClusterSplitting, NegativeInterpolatedValleyTakesTheSmallestIntensity) {
    // the parabola through (3, 100), (4, 2), (5, 20) has its vertex near -4.9: a negative
    // valley makes every ratio negative, so only the replacement by 1 lets it split
    const std::vector<double> y{1, 60, 120, 100, 2, 20, 80, 120, 60, 1};
    EXPECT_EQ(split(y, 1.3, 0.0, 3), (Positions{4}));
}

TEST(MinMaxClusterSplitting, AdjustMovesTheValleyTowardsItsHigherNeighbour) {
    Positions p{3};
    MinMaxClusterSplitting::adjustSplitPositions({0, 0, 50, 10, 70, 0}, p);
    EXPECT_EQ(p, (Positions{4}));
    p = {3};
    MinMaxClusterSplitting::adjustSplitPositions({0, 0, 70, 10, 50, 0}, p);
    EXPECT_EQ(p, (Positions{3}));
    p = {3};
    MinMaxClusterSplitting::adjustSplitPositions({0, 0, 60, 10, 60, 0}, p);
    EXPECT_EQ(p, (Positions{3}));  // equal: stays
}

TEST(MinMaxClusterSplitting, MobilogramAnalysisWithTheRealSplitter) {
    const MobilogramAnalysis analysis(&MinMaxClusterSplitting::splitRecursively);
    std::vector<int> x(31), y(31);
    const auto two = bumps(31, {{8, 1000}, {22, 600}}, 2.0, 0.0);
    for (int i = 0; i < 31; ++i) {
        x[static_cast<std::size_t>(i)] = 200 + i;
        y[static_cast<std::size_t>(i)] = static_cast<int>(std::lround(two[static_cast<std::size_t>(i)]));
    }
    std::vector<MobilogramPeak<int, int>> peaks;
    analysis.analyzeMobilogram(x, y, 3, peaks);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0].apexPosition, 208);
    EXPECT_EQ(peaks[0].apexIntensity, 1000);
    EXPECT_EQ(peaks[1].apexPosition, 222);
    EXPECT_EQ(peaks[1].apexIntensity, 600);
    EXPECT_EQ(peaks[0].end + 1, peaks[1].begin);
}
