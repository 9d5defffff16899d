// Axis positions, the range over a threshold and the string cluster's answers.

#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/algorithm/cluster-deisotoping/string_cluster.hpp"
#include "vexo/algorithm/cluster-deisotoping/string_cluster_builder.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <sstream>
#include <typeinfo>
#include <vector>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;

struct P3 {
    float rt;
    double mz;
    float intensity;
};

/// String clusters of 3d peak lists, no smoothing, no cuts.
std::vector<std::unique_ptr<PeakCluster>> strings3d(const std::vector<std::vector<P3>>& lists,
                                                    const ClusterPreparationParameters& prep = {}) {
    // Non-empty lists come out as one cluster per list and in the same order, so the tests can
    // address a cluster by its list index.
    std::vector<Peaks3dRtMz> tables;
    for (const auto& list : lists) {
        Peaks3dRtMz t;
        for (const auto& p : list) t.push_back(p.rt, p.mz, p.intensity);
        tables.push_back(std::move(t));
    }
    std::vector<std::unique_ptr<PeakCluster>> out;
    // Clearing the positions means no cut, which keeps even a long list in one piece.
    const auto noCuts = [](std::span<const float>, double, double, std::uint64_t, std::vector<std::uint64_t>& p) {
        p.clear();
    };
    // The row table is created in the call because these tests read the clusters alone.
    createStringClusters(tables, out, std::make_shared<ClusterRows3d>(), prep, {}, noCuts);
    return out;
}

// Peaks must be given in the order the builder accepts: rising retention time and, within one
// time, falling or equal mobility. Otherwise it throws.
std::unique_ptr<PeakCluster> string4d(const std::vector<std::array<double, 4>>& peaks) {
    std::vector<Peaks4dRtMobilityMz> tables(1);
    for (const auto& p : peaks) {
        tables[0].push_back(static_cast<float>(p[0]), static_cast<float>(p[1]), p[2], static_cast<float>(p[3]));
    }
    std::vector<std::unique_ptr<PeakCluster>> out;
    createStringClusters(tables, out, std::make_shared<ClusterRows4d>(), ClusterPreparationParameters{}, {}, nullptr);
    // The pointer is unique and has to be moved out of the vector. The checked access turns a
    // missing cluster into an exception instead of undefined behaviour.
    return std::move(out.at(0));
}

TEST(LocateOnAxis, SnapsWithinToleranceAndInterpolatesBetweenPoints) {
    const std::vector<float> axis{10.0f, 11.0f, 13.0f};
    struct Case {
        double value;
        bool valid;
        std::uint64_t index;
        bool interpolate;
        double fraction;
    };
    // A value up to 1e-5 outside an end snaps to that end, and beyond that the position is
    // invalid. Between points the fraction is relative to the local gap: 12.5 lies (12.5 - 11) /
    // (13 - 11) = 0.75 of the way from index 1 to index 2.
    const std::vector<Case> cases = {
        {10.0 - 0.9e-5, true, 0, false, 0}, {10.0 - 1.1e-5, false, 0, false, 0}, {10.0, true, 0, false, 0},
        {10.5, true, 0, true, 0.5},         {11.0, true, 1, false, 0},           {12.5, true, 1, true, 0.75},
        {13.0 + 0.9e-5, true, 2, false, 0}, {13.0 + 1.1e-5, false, 0, false, 0},
    };
    for (const auto& c : cases) {
        const RangePos p = locateOnAxis(axis, c.value, 1e-5);
        EXPECT_EQ(p.valid, c.valid) << c.value;
        // Index and fraction carry no meaning for an invalid position, so they are not compared.
        if (!c.valid) continue;
        EXPECT_EQ(p.index, c.index) << c.value;
        EXPECT_EQ(p.interpolate, c.interpolate) << c.value;
        EXPECT_NEAR(p.fraction, c.fraction, 1e-9) << c.value;
    }
    EXPECT_FALSE(locateOnAxis({}, 1.0, 1e-5).valid);
    const std::vector<double> column{1.0, 3.0, 7.0};
    // A position found on one axis can read any column of equal length: 3 + 0.75 * (7 - 3) = 6.
    EXPECT_DOUBLE_EQ(locateOnAxis(axis, 12.5, 1e-5).get(std::span<const double>(column)), 6.0);
    // The position interpolates between indices 1 and 2, so a column of two elements is too short
    // although index 1 itself exists.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>(
                  [&] { locateOnAxis(axis, 12.5, 1e-5).get(std::span<const double>(column.data(), 2)); }),
              "in RangePos::get: invalid index");
}

TEST(RangeOverThreshold, CrossingsAreInterpolatedThenWidenedAndClamped) {
    const std::vector<float> pos{0, 1, 2, 3, 4};
    const std::vector<float> val{0, 5, 10, 5, 0};
    ClosedInterval<float> unscaled;
    // The threshold is a fraction of the maximum: 0.5 * 10 = 5 is met exactly at positions 1 and
    // 3.
    EXPECT_EQ(getRangeOverThreshold(val, pos, 0.5f, 1.0f, &unscaled), (ClosedInterval<float>{1, 3}));
    EXPECT_EQ(unscaled, (ClosedInterval<float>{1, 3}));
    // The threshold 2.5 lies halfway up the outer segments, which gives 0.5 and 3.5. Doubling that
    // width, as the next check does, would reach from -1 to 5, so the result is clamped to the
    // positions 0 to 4.
    EXPECT_EQ(getRangeOverThreshold(val, pos, 0.25f, 1.0f, nullptr), (ClosedInterval<float>{0.5f, 3.5f}));
    EXPECT_EQ(getRangeOverThreshold(val, pos, 0.25f, 2.0f, nullptr), (ClosedInterval<float>{0, 4}));
    EXPECT_EQ(getRangeOverThreshold(std::vector<float>{7}, std::vector<float>{3}, 0.5f, 2.0f, nullptr),
              (ClosedInterval<float>{3, 3}));
    // Empty input yields the zero interval instead of an error, whereas inputs of different
    // lengths throw.
    EXPECT_EQ(getRangeOverThreshold({}, {}, 0.5f, 1.0f, &unscaled), (ClosedInterval<float>{0, 0}));
    EXPECT_THROW(getRangeOverThreshold(val, std::vector<float>{1}, 0.5f, 1.0f, nullptr), std::logic_error);
}

TEST(StringCluster, ThreeDimensionalClusterHasNoMobility) {
    const auto c = strings3d({{{10, 500.0, 1}, {11, 500.2, 4}, {12, 500.1, 2}}});
    const PeakCluster& s = *c.at(0);
    EXPECT_FALSE(s.hasMobility());
    // A box or apex position leaves the mobility unset for a 3d cluster, while asking for the
    // mobility interval directly is a logic error. Callers should ask hasMobility first.
    EXPECT_FALSE(s.getBox(false, false).mobility.has_value());
    EXPECT_FALSE(s.getApexPosition().mobility.has_value());
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { s.getIntervalMob(false); }),
              "StringCluster<Cluster3D>::clustMobInterval(): undefined");
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { s.getRangeMob(); }),
              "StringCluster<Cluster3D>::getRangeMob: undefined");
    const Point4D apex = s.getApex(false);
    EXPECT_EQ(apex.rt, 11.0f);
    EXPECT_EQ(apex.mz, 500.2);
    EXPECT_EQ(apex.intensity, 4.0f);
    // The m/z is the intensity-weighted mean, 500 + (0.2 * 4 + 0.1 * 2) / 7, or about 500.143, and
    // differs from the apex m/z of 500.2.
    EXPECT_NEAR(s.getMz(), (500.0 * 1 + 500.2 * 4 + 500.1 * 2) / 7, 1e-9);
    EXPECT_EQ(s.getIntervalMz(true), (ClosedInterval<double>{500.0, 500.2}));
    EXPECT_EQ(s.getIntervalRt(false), (ClosedInterval<float>{10, 12}));
}

TEST(StringCluster, PointAtReadsTheStringWithinTheAxisTolerance) {
    const auto c = strings3d({{{10, 500.0, 100}, {12, 500.2, 300}}});
    const PeakCluster& s = *c.at(0);
    // Floats just below 10 are about 1e-6 apart, so an offset of 0.5e-5 survives the subtraction
    // and still lies within the axis tolerance. The offset of 1e-4 further down does not.
    const auto before = s.getPointAt({10.0f - 0.5e-5f, std::nullopt}, 0);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->second, 100.0f);
    EXPECT_FALSE(s.getPointAt({9.9999f, std::nullopt}, 0));
    EXPECT_FALSE(s.getPointAt({12.0001f, std::nullopt}, 0));
    const auto middle = s.getPointAt({11.0f, 1.0f}, 0.0f);  // 3d ignores the mobility
    ASSERT_TRUE(middle);
    // Time 11 is halfway between 10 and 12, so both m/z and intensity are the plain averages of
    // the two ends.
    EXPECT_NEAR(middle->first, 500.1, 1e-9);
    EXPECT_FLOAT_EQ(middle->second, 200.0f);
}

TEST(StringCluster, FourDimensionalPointAtRespectsTheMobilityTolerance) {
    const auto s = string4d({{10, 1.00, 500.0, 100}, {11, 1.02, 500.0, 300}});
    EXPECT_TRUE(s->hasMobility());
    // At time 10.5 the interpolated mobility is 1.01. The query with 1.05 is off by 0.04 and fails
    // its tolerance of 0.01, while a query without mobility skips the comparison, even at
    // tolerance 0.
    EXPECT_TRUE(s->getPointAt({10.5f, 1.01f}, 0.001f));
    EXPECT_FALSE(s->getPointAt({10.5f, 1.05f}, 0.01f));
    EXPECT_TRUE(s->getPointAt({10.5f, std::nullopt}, 0.0f));
    EXPECT_EQ(s->getBox(false, false).mobility, (ClosedInterval<float>{1.0f, 1.02f}));
}

TEST(StringCluster, AreaIntensityIsTheTrapezoidOverTheClippedProfile) {
    const auto c =
        strings3d({{{0, 500, 5}, {1, 500, 5}, {2, 500, 5}, {4, 500, 5}}, {{0, 500, 0}, {2, 500, 4}}, {{3, 500, 9}}});
    const PeakCluster& flat = *c.at(0);
    // Height 5 over a length of 4 gives 20. The points are unevenly spaced, so the real time steps
    // must be used and not the number of points.
    EXPECT_DOUBLE_EQ(flat.getAreaIntensity({0, 4}, std::nullopt, false), 20.0);
    // The plain area of this window would be 5 * 2.5 = 12.5; with the last argument set the answer
    // is 5.0 instead.
    EXPECT_DOUBLE_EQ(flat.getAreaIntensity({0.5f, 3.0f}, std::nullopt, true), 5.0);
    EXPECT_DOUBLE_EQ(flat.getAreaIntensity({5, 6}, std::nullopt, false), 0.0);
    // Inside one segment: the trapezoid between the two interpolated ends.
    EXPECT_DOUBLE_EQ(c.at(1)->getAreaIntensity({0.5f, 1.5f}, std::nullopt, false), 0.5 * 1.0 * (1.0 + 3.0));
    // A single peak spans no time, so its area is zero even inside the window.
    EXPECT_DOUBLE_EQ(c.at(2)->getAreaIntensity({0, 10}, std::nullopt, false), 0.0);
}

TEST(StringCluster, CorrelationNeedsEnoughCommonPointsAndIsNeverNaN) {
    const auto c = strings3d({{{0, 500, 1}, {1, 500, 3}, {2, 500, 7}, {3, 500, 3}, {4, 500, 1}},
                              {{0, 501, 2}, {1, 501, 6}, {2, 501, 14}, {3, 501, 6}, {4, 501, 2}},
                              {{3, 502, 2}, {4, 502, 6}, {5, 502, 14}}});
    DeisotopingParameters params;
    // The second cluster is the first one doubled at the same times, and scaling does not change a
    // correlation.
    EXPECT_NEAR(c[0]->getCorrelation(*c[1], params), 1.0, 1e-6);
    EXPECT_EQ(c[0]->getCorrelation(*c[2], params), 0.0);  // two points in common, three needed
    params.minPointsInCommon = 2;
    // Two shared points are now enough to compute a value. The check excludes NaN and leaves the
    // value itself open.
    EXPECT_FALSE(std::isnan(c[0]->getCorrelation(*c[2], params)));
    // Clusters with and without mobility cannot be correlated; the mismatch shows up as a failed
    // cast.
    const auto other = string4d({{0, 1, 500, 1}, {1, 1, 500, 2}});
    EXPECT_THROW(c[0]->getCorrelation(*other, params), std::bad_cast);
}

TEST(StringCluster, SeedsPointsBelowAndBrightnessOrder) {
    const auto c = strings3d({{{0, 500, 10}, {1, 500.5, 50}, {2, 500, 30}}, {{0, 600, 50}}});
    DeisotopingParameters params;
    // Three peaks miss a minimum length of four, but the enforce flag overrides the criteria.
    params.minSeedClusterLength = 4;
    EXPECT_FALSE(c[0]->isValidSeed(params));
    c[0]->enforce = true;
    EXPECT_TRUE(c[0]->isValidSeed(params));
    params.minSeedClusterLength = 3;
    params.absoluteAbundanceThreshold = 50;
    EXPECT_TRUE(c[0]->isValidSeed(params) && c[0]->enforce);
    // With the flag off, the apex of 50 must pass a threshold of 50 by itself, so the limit is
    // inclusive; 51 then fails.
    c[0]->enforce = false;
    EXPECT_TRUE(c[0]->isValidSeed(params));
    params.absoluteAbundanceThreshold = 51;
    EXPECT_FALSE(c[0]->isValidSeed(params));

    // Returns the strongest point strictly below the limit, 30 for a limit of 40. For a limit of
    // 10 there is none, because the weakest point equals it, and the apex is returned instead.
    EXPECT_EQ(c[0]->getPointBelow(40).intensity, 30.0f);
    const Point4D apex = c[0]->getPointBelow(10);
    EXPECT_EQ(apex.intensity, 50.0f);
    EXPECT_EQ(apex.mz, 500.5);
    // Both apexes are 50. Neither may come before the other, as sorting requires a strict order.
    EXPECT_FALSE(c[0]->isBefore(*c[1]));
    EXPECT_FALSE(c[1]->isBefore(*c[0]));

    std::ostringstream text;
    c[0]->printSeed(params, text);
    EXPECT_NE(text.str().find(">>>>>>>>>>>>>> found seed component (StringCluster):"), std::string::npos);
    EXPECT_NE(text.str().find("   #peaks: 3(threshold: 3)"), std::string::npos);
    // The threshold of 51 is still in force and the flag is off, hence the printed 0.
    EXPECT_NE(text.str().find("   => valid seed: 0"), std::string::npos);
}

TEST(Box3D, UnionNeedsMatchingMobilities) {
    Box3D a{{1, 2}, {100, 101}, std::nullopt};
    // The union takes the outer limits of each axis, so a box that overlaps partly can extend one
    // side and leave the other alone.
    a |= Box3D{{0, 1.5f}, {100.5, 102}, std::nullopt};
    EXPECT_EQ(a.rt, (ClosedInterval<float>{0, 2}));
    EXPECT_EQ(a.mz, (ClosedInterval<double>{100, 102}));
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] {
                  // Joining a box that has a mobility with one that has none is refused, as there
                  // is no sensible combined interval.
                  a |= Box3D{{0, 1}, {0, 1}, ClosedInterval<float>{0, 1}};
              }),
              "Box3D::operator|=: both mobilities must be set or not set");
}

}  // namespace
