/*
 * Checks how MobilogramAnalysis cuts a mobilogram into peaks, with the valley search replaced by
 * callbacks that return fixed positions or record their arguments. An analysis takes x and y of
 * equal length plus a width; for a curve that is long enough it passes characteristic points to
 * the splitter and turns the stretches between the returned valleys into peaks expressed in x
 * values. The caller owns the output vector.
 */
#include "vexo/algorithm/process-frames/mobilogram_analysis.hpp"

#include "vexo/datastructures/table/layouts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vexo::algorithm;
using Peak = MobilogramPeak<int, int>;

namespace vexo::algorithm {
// Lets gtest print peaks in failure messages; its printer finds the operator by argument-dependent
// lookup, hence the namespace.
static std::ostream& operator<<(std::ostream& os, const Peak& p) {
    return os << "(" << p.begin << ", " << p.end << ", " << p.apexPosition << ", " << p.apexIntensity << ")";
}
}  // namespace vexo::algorithm

namespace {

// The callback appends its positions without looking at the points, so a test decides where the
// cuts fall. The positions are captured by value, but calls is a raw pointer whose target has to
// outlive the returned analysis.
MobilogramAnalysis withValleys(std::vector<std::size_t> fixed, int* calls = nullptr) {
    return MobilogramAnalysis([fixed, calls](const std::vector<utils::CharacteristicPoint>&, std::size_t, std::size_t,
                                             double, double, std::size_t, std::vector<std::size_t>& valleys) {
        if (calls) ++*calls;
        valleys.insert(valleys.end(), fixed.begin(), fixed.end());
    });
}
std::vector<int> xs(std::size_t n) {
    std::vector<int> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = 100 + static_cast<int>(i);
    return x;
}
}  // namespace

TEST(MobilogramAnalysis, SinglePeakWithoutValleys) {
    const std::vector<int> y{0, 0, 5, 9, 5, 0, 0};
    // The stale peak must disappear. Zero edges are trimmed, which leaves positions 2 to 4 (x 102
    // to 104); three points pass width 2 but not width 4, where the vector has to end up empty
    // again.
    std::vector<Peak> peaks{{1, 1, 1, 1}};
    withValleys({}).analyzeMobilogram(xs(7), y, 2, peaks);
    EXPECT_EQ(peaks, (std::vector<Peak>{{102, 104, 103, 9}}));
    withValleys({}).analyzeMobilogram(xs(7), y, 4, peaks);
    EXPECT_TRUE(peaks.empty());
}

TEST(MobilogramAnalysis, InjectedValleysGiveTheStretches) {
    //                    0  1  2  3  4  5  6  7  8
    const std::vector<int> y{0, 3, 6, 2, 7, 8, 1, 4, 0};
    // valley 3 moves right (y[4] = 7 > y[2] = 6); valley 6 stays (y[7] = 4 < y[5] = 8)
    struct Case {
        std::size_t w;
        std::vector<Peak> expected;
    };
    // The cuts end up at 4 and 6, giving positions 1-3, 4-5 and 6-7. An inner stretch of exactly w
    // points is kept, so 4-5 survives w = 2 while 6-7, equally long but last, does not.
    const Case cases[] = {
        {1, {{101, 103, 102, 6}, {104, 105, 105, 8}, {106, 107, 107, 4}}},
        {2, {{101, 103, 102, 6}, {104, 105, 105, 8}}},  // last stretch needs more than w points
        {3, {{101, 103, 102, 6}}},
        {4, {}},
    };
    for (const auto& c : cases) {
        std::vector<Peak> peaks;
        withValleys({3, 6}).analyzeMobilogram(xs(9), y, c.w, peaks);
        EXPECT_EQ(peaks, c.expected) << "w = " << c.w;
    }
}

TEST(MobilogramAnalysis, SplitterSeesCurvePointsAndSettings) {
    const std::vector<int> y{-4, 3, 1, 5, -2};
    // The start values differ from the expected ones, so a splitter that is not called cannot
    // pass.
    std::size_t seenFirst = 9, seenLast = 9, seenWidth = 0;
    double seenFactor = 0, seenDepth = -1;
    std::vector<utils::CharacteristicPoint> seen;
    MobilogramAnalysis a([&](const std::vector<utils::CharacteristicPoint>& points, std::size_t first, std::size_t last,
                             double factor, double depth, std::size_t width, std::vector<std::size_t>&) {
        seen = points;
        seenFirst = first;
        seenLast = last;
        seenFactor = factor;
        seenDepth = depth;
        seenWidth = width;
    });
    std::vector<Peak> peaks;
    a.analyzeMobilogram(xs(5), y, 2, peaks);
    ASSERT_EQ(seen.size(), 5u);  // border, maximum, minimum, maximum, border
    EXPECT_EQ(seen[2].kind, utils::minimum);
    EXPECT_EQ(seen[0].y, -4);  // negative values replaced by the smallest y (-4)
    EXPECT_EQ(seen[4].y, -4);
    EXPECT_EQ(seenFirst, 0u);
    EXPECT_EQ(seenLast, 4u);
    EXPECT_EQ(seenFactor, 1.3);
    EXPECT_EQ(seenDepth, 0.0);
    EXPECT_EQ(seenWidth, 2u);
}

TEST(MobilogramAnalysis, ShortCurvesAndErrors) {
    int calls = 0;
    auto a = withValleys({1}, &calls);
    std::vector<Peak> peaks;
    a.analyzeMobilogram({1, 2}, {4, 6}, 3, peaks);  // fewer points than the width: no split
    EXPECT_EQ(calls, 0);
    a.analyzeMobilogram({}, {}, 3, peaks);
    EXPECT_TRUE(peaks.empty());
    try {
        a.analyzeMobilogram({1, 2}, {4}, 1, peaks);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "x.size() must be y.size()");
    }
    EXPECT_THROW(MobilogramAnalysis(MobilogramAnalysis::ValleySplitter{}), std::invalid_argument);
}

TEST(MobilogramAnalysis, PointKindsFitTheClusterTableColumn) {
    // The cluster tables keep (kind, index) pairs of the characteristic points.
    const CharacteristicPointList points{{utils::border, 0}, {utils::minimum, 2}};
    EXPECT_EQ(points[1].first, utils::minimum);
    EXPECT_EQ(static_cast<int>(points[0].first), 4);
}
