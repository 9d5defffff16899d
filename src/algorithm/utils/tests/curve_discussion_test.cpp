/*
 * Checks how a sampled curve is reduced to borders, extrema and zero crossings, and separately the
 * two helpers behind it. Most curve tests go through discuss and compare points with expectPoint;
 * the crossing and size tests call curveDiscussion directly because they need other flags or a
 * caught exception. The tables for mergePlateaus pin down which position, value and index stand
 * for a run, which the indices of the reported points rely on.
 */
#include "vexo/algorithm/utils/curve_discussion.hpp"

#include <boost/iterator/transform_iterator.hpp>
#include <boost/range/iterator_range.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace vexo::algorithm;
using namespace vexo::algorithm::utils;
using utils::CharacteristicPoint;

namespace {
// With borders switched on, a curve that is not empty yields at least two points, so the extrema
// start at index 1 of the result. Zero crossings are left out.
template <class Y>
std::vector<CharacteristicPoint> discuss(const std::vector<double>& x, const Y& y) {
    std::vector<CharacteristicPoint> out;
    utils::curveDiscussion(x, y, std::back_inserter(out), true, true);
    return out;
}
// Positions and heights come from floating-point formulas and get a tolerance; kind and index must
// match exactly.
void expectPoint(const CharacteristicPoint& p, kindOfCharacteristicPoint kind, double x, double y,
                 std::uint64_t index) {
    EXPECT_EQ(p.kind, kind);
    EXPECT_NEAR(p.x, x, 1e-12);
    EXPECT_NEAR(p.y, y, 1e-12);
    EXPECT_EQ(p.index, index);
}
}  // namespace

TEST(CurveDiscussion, ParabolicApexBetweenSamples) {
    const auto pts = discuss({0, 1, 2}, std::vector<float>{1, 3, 2});
    ASSERT_EQ(pts.size(), 3u);
    expectPoint(pts[0], border, 0, 1, 0);
    expectPoint(pts[1], maximum, 7.0 / 6.0, 73.0 / 24.0, 1);  // -1.5t^2 + 3.5t + 1
    expectPoint(pts[2], border, 2, 2, 2);
}

TEST(CurveDiscussion, PlateauIsOnePoint) {
    // The run of 3s condenses to one point at 1.5, which leaves the values 1, 3, 1 at 0, 1.5, 3.
    // That parabola is symmetric, so its vertex is the condensed point itself, and the index is (1
    // + 2) / 2 rounded down to 1.
    const auto pts = discuss({0, 1, 2, 3}, std::vector<double>{1, 3, 3, 1});
    ASSERT_EQ(pts.size(), 3u);
    expectPoint(pts[1], maximum, 1.5, 3, 1);
    expectPoint(pts[2], border, 3, 1, 3);
}

TEST(CurveDiscussion, MinimaMaximaAndMonotoneCurves) {
    // 0 2 1 3 0: maxima at 1 and 3, minimum at 2
    const auto pts = discuss({0, 1, 2, 3, 4}, std::vector<int>{0, 2, 1, 3, 0});
    ASSERT_EQ(pts.size(), 5u);
    EXPECT_EQ(pts[1].kind, maximum);
    EXPECT_EQ(pts[2].kind, minimum);
    EXPECT_EQ(pts[2].index, 2u);
    EXPECT_EQ(pts[3].kind, maximum);
    // a minimum whose parabola opens upwards is placed at the vertex
    EXPECT_LT(pts[2].y, 1.0);

    // A monotone curve has no interior extremum, which leaves the two borders.
    EXPECT_EQ(discuss({0, 1, 2, 3}, std::vector<float>{1, 2, 3, 4}).size(), 2u);
    EXPECT_TRUE(discuss({}, std::vector<float>{}).empty());
    const auto single = discuss({5}, std::vector<float>{7});
    // The only sample is both first and last, so it is reported twice.
    ASSERT_EQ(single.size(), 2u);
    expectPoint(single[1], border, 5, 7, 0);
}

TEST(CurveDiscussion, TransformedRangeBehavesLikeVector) {
    struct Peak {
        float intensity;
    };
    const std::vector<Peak> peaks{{1}, {3}, {2}};
    auto get = [](const Peak& p) { return p.intensity; };
    // This range computes its values on access and is not a container, which shows that
    // curveDiscussion needs no more than begin and end iterators from y.
    const auto range = boost::make_iterator_range(boost::make_transform_iterator(peaks.begin(), get),
                                                  boost::make_transform_iterator(peaks.end(), get));
    const auto a = discuss({0, 1, 2}, range);
    const auto b = discuss({0, 1, 2}, std::vector<float>{1, 3, 2});
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].x, b[i].x);
        EXPECT_EQ(a[i].y, b[i].y);
    }
}

TEST(CurveDiscussion, SizeMismatch) {
    std::vector<CharacteristicPoint> out;
    try {
        // The size check comes before any point is written to out.
        utils::curveDiscussion(std::vector<double>{0, 1}, std::vector<float>{1}, std::back_inserter(out), true, true);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "size of x and y vector don't match");
    }
}

TEST(CurveDiscussion, ZeroCrossingsOnlyWhenAsked) {
    const std::vector<double> x{0, 1, 2};
    const std::vector<double> y{-1, 1, 3};
    std::vector<CharacteristicPoint> out;
    // The line from (0, -1) to (1, 1) meets zero at 0 + 1 * (-1 / -2) = 0.5. The index reported is
    // that of the sample after the crossing, here 1.
    utils::curveDiscussion(x, y, std::back_inserter(out), false, false);
    ASSERT_EQ(out.size(), 1u);
    expectPoint(out[0], zeroCrossingUp, 0.5, 0, 1);
    EXPECT_TRUE(discuss(x, y).size() == 2u);
}

TEST(InterpolateApex, WrongOpeningAndFlatCases) {
    // A "maximum" whose parabola opens upwards keeps the sample.
    auto apex = utils::interpolateApex({0, 1, 3}, {0, 1, 5}, 1, false);
    EXPECT_EQ(apex.first, 1);
    EXPECT_EQ(apex.second, 1);
    // Collinear points: the two-point apex of points 0 and 1, weighted by |y|.
    apex = utils::interpolateApex({0, 1, 2}, {1, 2, 3}, 1, false);
    EXPECT_DOUBLE_EQ(apex.first, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(apex.second, 1.0 + 2.0 / 3.0);
}

TEST(MergePlateaus, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // x and y are the input; px, py and idx are the expected positions, values and source indices.
    // The row with x {0, 0.1, 10} tells the middle of the two ends, 5, from the middle sample,
    // 0.1.
    struct Case {
        std::vector<double> x, y;
        std::vector<double> px, py;
        std::vector<std::uint64_t> idx;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {}},
        {{3}, {4}, {3}, {4}, {0}},
        {{1, 2}, {5, 5}, {1.5}, {5}, {0}},
        {{0, 1, 2}, {7, 7, 7}, {1}, {7}, {1}},
        {{0, 1, 2, 3}, {7, 7, 7, 7}, {1.5}, {7}, {1}},
        {{0, 0.1, 10}, {2, 2, 2}, {5}, {2}, {1}},
        {{0, 1, 2, 3, 4}, {1, 2, 2, 2, 1}, {0, 2, 4}, {1, 2, 1}, {0, 2, 4}},
        {{0, 1, 2}, {1, 2, 1}, {0, 1, 2}, {1, 2, 1}, {0, 1, 2}},
        {{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 9, 9, 9, 9}, {0, 1, 2, 4.5}, {0, 1, 2, 9}, {0, 1, 2, 4}},
    };
    for (const auto& c : cases) {
        std::vector<double> px, py;
        std::vector<std::uint64_t> idx;
        utils::mergePlateaus(c.x, c.y, px, py, idx);
        EXPECT_EQ(px, c.px);
        EXPECT_EQ(py, c.py);
        EXPECT_EQ(idx, c.idx);
    }
    // NaN never joins a run; +0 and -0 do, keeping the first value.
    std::vector<double> px{42}, py{42};
    std::vector<std::uint64_t> idx{42};
    utils::mergePlateaus(std::vector<double>{0, 1, 2, 3}, std::vector<double>{nan, nan, 0.0, -0.0}, px, py, idx);
    ASSERT_EQ(px.size(), 4u);  // appended after what was there
    EXPECT_EQ(px[0], 42);
    EXPECT_EQ(idx, (std::vector<std::uint64_t>{42, 0, 1, 2}));
    // py is checked by element because it holds NaN, and comparing whole vectors would then fail.
    EXPECT_FALSE(std::signbit(py[3]));
}
