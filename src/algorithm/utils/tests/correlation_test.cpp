/*
 * Checks the correlation on small signals whose outcome can be worked out by hand: equal, negated,
 * constant, disjoint and displaced ones. The signal tests mostly go through correlate, which
 * gathers the three output references in one Result, while the range test calls findRange directly
 * with a table of bounds.
 */
#include "vexo/algorithm/utils/correlation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vexo::algorithm::utils;

namespace {
struct Result {
    double zero, best, shift;
};
// The start values of -5 lie outside the range of a coefficient, so an output left unwritten shows
// up in the checks. The defaults try shift 0 only and ask for no minimum number of points.
Result correlate(const std::vector<float>& x1, const std::vector<float>& y1, const std::vector<float>& x2,
                 const std::vector<float>& y2, double step = 0, double maxShift = 0, double minOverlap = 0,
                 std::uint64_t minPoints = 0) {
    Result r{-5, -5, -5};
    correlateSignals(x1, y1, x2, y2, step, maxShift, minOverlap, minPoints, r.zero, r.best, r.shift);
    return r;
}
}  // namespace

TEST(CorrelateSignals, IdenticalNegatedConstant) {
    const std::vector<float> x{0, 1, 2, 3, 4}, y{1, 3, 2, 5, 4}, neg{-1, -3, -2, -5, -4}, flat(5, 2.0f);
    auto r = correlate(x, y, x, y);
    EXPECT_NEAR(r.zero, 1.0, 1e-6);
    EXPECT_NEAR(r.best, 1.0, 1e-6);
    EXPECT_EQ(r.shift, 0.0);
    r = correlate(x, y, x, neg);
    EXPECT_NEAR(r.zero, -1.0, 1e-6);
    // A constant signal has no variance, so the early return yields exactly 0 and the checks need
    // no tolerance.
    r = correlate(x, y, x, flat);
    EXPECT_EQ(r.zero, 0.0);
    EXPECT_EQ(r.best, 0.0);
}

TEST(CorrelateSignals, NoOverlapGivesNaN) {
    const std::vector<float> x1{0, 1, 2}, x2{10, 11, 12}, y{1, 2, 1};
    // The overlap would run from 10 to 2, a length of -8 against a union of 12, so the only shift
    // is skipped.
    const auto r = correlate(x1, y, x2, y);
    EXPECT_TRUE(std::isnan(r.zero));
    EXPECT_TRUE(std::isnan(r.best));
    EXPECT_TRUE(std::isnan(r.shift));
    const std::vector<float> empty;
    const auto e = correlate(empty, empty, x2, y);
    EXPECT_TRUE(std::isnan(e.zero) && std::isnan(e.best) && std::isnan(e.shift));
}

TEST(CorrelateSignals, ShiftSearchFindsDisplacement) {
    std::vector<float> x, y1, y2;
    for (int i = 0; i < 40; ++i) {
        x.push_back(static_cast<float>(i));
        y1.push_back(std::exp(-0.5f * std::pow((i - 20.0f) / 3.0f, 2.0f)));
        y2.push_back(std::exp(-0.5f * std::pow((i - 17.0f) / 3.0f, 2.0f)));  // 3 earlier
    }
    // Adding 3 to x2 moves its peak from 17 to 20. At the outermost shift of 5 the overlap is 34
    // of 44, about 0.77, so all eleven shifts pass the limit of 0.5.
    const auto r = correlate(x, y1, x, y2, 1.0, 5.0, 0.5, 5);
    EXPECT_EQ(r.shift, 3.0);
    EXPECT_NEAR(r.best, 1.0, 1e-5);
    EXPECT_LT(r.zero, r.best);
    // step 0: only shift 0, whatever the maximum shift
    const auto z = correlate(x, y1, x, y2, 0.0, 5.0);
    EXPECT_EQ(z.shift, 0.0);
    EXPECT_EQ(z.zero, z.best);
}

TEST(CorrelateSignals, MinPointsSkips) {
    const std::vector<float> x{0, 1, 2}, y{1, 2, 1};
    // Three samples are fewer than the four asked for, so even shift 0 is skipped.
    const auto r = correlate(x, y, x, y, 0, 0, 0, 4);
    EXPECT_TRUE(std::isnan(r.zero) && std::isnan(r.best));
}

TEST(CorrelateSignals, SizeMismatch) {
    const std::vector<float> x{0, 1}, y{1};
    double a, b, c;
    // Here y1 is too short, in the second call y2, so each of the two size checks is reached.
    EXPECT_THROW(correlateSignals(x, y, x, x, 0, 0, 0, 0, a, b, c), std::invalid_argument);
    try {
        correlateSignals(x, x, x, y, 0, 0, 0, 0, a, b, c);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "sizes of x and y don't match.");
    }
}

TEST(FindRange, NearestSamplesInnerOnTies) {
    const std::vector<float> x{1, 2, 3}, y{10, 20, 30};
    struct Case {
        double low, high;
        std::size_t first, count;
    };
    const Case cases[] = {
        {1.4, 2.6, 0, 3},                    // 1.4 below midpoint 1.5, 2.6 above 2.5
        {1.6, 2.4, 1, 1},                    // both go to 2
        {1.5, 2.5, 1, 1},                    // halfway ends take the inner sample
        {0, 10, 0, 3},    {2.4, 1.6, 1, 1},  // reversed bounds become their mean 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << " " << c.high);
        std::span<const float> xp, yp;
        details::findRange(x, y, c.low, c.high, xp, yp);
        ASSERT_EQ(xp.size(), c.count);
        ASSERT_EQ(yp.size(), c.count);
        // Comparing addresses shows that the parts view the input instead of holding copies.
        EXPECT_EQ(xp.data(), x.data() + c.first);
        EXPECT_EQ(yp.data(), y.data() + c.first);
    }
}
