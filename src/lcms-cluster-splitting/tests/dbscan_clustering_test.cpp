#include "vexo/algorithm/lcms-cluster-splitting/dbscan_clustering.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

using namespace vexo::algorithm;
using vexo::algorithm::dbscan::DbscanClustering;

namespace {

struct Row {
    double mz;
    float mob, rt, intensity;
};

Peaks4d table(const std::vector<Row>& rows) {
    Peaks4d t;
    for (const auto& r : rows) t.push_back(r.mz, r.mob, r.rt, r.intensity);
    return t;
}

std::vector<std::int32_t> fit(Peaks4d t, double minSize, double eps, double mzEps, double mobEps, double rtEps,
                              bool normalise = false, bool useIntensities = false) {
    DbscanClustering<Peaks4d> d;
    d.setParameters(minSize, eps, mzEps, mobEps, rtEps);
    d.fit(t, normalise, useIntensities);
    return d.getLabels();
}

}  // namespace

TEST(DbscanClustering, ParametersNotSet) {
    const auto t = table({{500, 1.0f, 1, 10}});
    const auto message = [&](double minSize, double eps, double mzEps) {
        return vexo::testing::messageOf<std::runtime_error>([&] { fit(t, minSize, eps, mzEps, 3, 2); });
    };
    EXPECT_EQ(message(3, 0, 0), "DbscanClustering::fit(): Parameters not set");
    EXPECT_EQ(message(0, 0, 0.006), "DbscanClustering::fit(): Parameters not set");
    EXPECT_EQ(message(3, 0.5, 0), "<no exception>");
}

TEST(DbscanClustering, TwoGroupsTenFramesApartAndNoise) {
    std::vector<Row> rows;
    for (int f = 0; f < 4; ++f) rows.push_back({500.0 + 0.001 * f, 1.0f, float(f), 100});
    rows.push_back({500.2, 1.0f, 2, 100});  // far in m/z: noise
    for (int f = 14; f < 18; ++f) rows.push_back({500.0 + 0.001 * (f - 14), 1.0f, float(f), 100});
    const auto labels = fit(table(rows), 3, 0, 0.006, 3, 2);
    EXPECT_EQ(labels, (std::vector<std::int32_t>{0, 0, 0, 0, -1, 1, 1, 1, 1}));
}

TEST(DbscanClustering, FewerPeaksThanMinSizeAreAllNoiseUnlessIntensitiesWeigh) {
    const auto t = table({{500, 1.0f, 1, 1000}, {500.001, 1.0f, 2, 1000}});
    EXPECT_EQ(fit(t, 3, 0, 0.006, 3, 2), (std::vector<std::int32_t>{-1, -1}));
    // by weight the first row is a core row (2000 >= 3) and labels its neighbours
    EXPECT_EQ(fit(t, 3, 0, 0.006, 3, 2, false, true), (std::vector<std::int32_t>{0, 0}));
    // one peak with minSize 1: one cluster of one row
    EXPECT_EQ(fit(table({{500, 1.0f, 1, 5}}), 1, 0, 0.006, 3, 2), (std::vector<std::int32_t>{0}));
}

TEST(DbscanClustering, ExpansionCountsNeighboursNotWeights) {
    // rows 0..2 are a dense triple; row 3 reaches only row 2 and itself; row 4 only row 3
    const auto t = table({{500.000, 1.0f, 0, 1000},
                          {500.000, 1.0f, 1, 1000},
                          {500.000, 1.0f, 2, 1000},
                          {500.000, 1.0f, 4, 1000},
                          {500.000, 1.0f, 7, 1000}});
    // by weight every row would be a core row; during expansion row 3 has two neighbours
    // (count 2 < 3), so it is a border row and row 4 is not reached from it
    const auto labels = fit(t, 3, 0, 0.006, 3, 2, false, true);
    EXPECT_EQ(labels[0], 0);
    EXPECT_EQ(labels[3], 0);
    EXPECT_EQ(labels[4], 1);  // its own first row: weight 2000 >= 3
}

TEST(DbscanClustering, NoiseRowBecomesBorderRowOfALaterCluster) {
    // row 0 alone in its box (only row 1 near it, count 2 < 3): noise; rows 1..3 form a core
    const auto t = table({{500.000, 1.0f, 0, 1}, {500.000, 1.0f, 2, 1}, {500.000, 1.0f, 3, 1}, {500.000, 1.0f, 4, 1}});
    const auto labels = fit(t, 3, 0, 0.006, 3, 2);
    EXPECT_EQ(labels, (std::vector<std::int32_t>{0, 0, 0, 0}));
    // with a box of 1 frame row 0 stays noise
    EXPECT_EQ(fit(t, 3, 0, 0.006, 3, 1), (std::vector<std::int32_t>{-1, 0, 0, 0}));
}

TEST(DbscanClustering, NormalisedVariantWorksOnZScoresInPlace) {
    Peaks4d t = table({{500.0, 1.0f, 5, 1}, {500.1, 1.1f, 5, 1}, {500.2, 1.2f, 5, 1}, {510.0, 2.0f, 5, 1}});
    DbscanClustering<Peaks4d> d;
    d.setParameters(2, 0.5, 0.5, 0.5, 0.5);
    d.fit(t, true, false);
    // all peaks share one RT index: the RT column becomes 0
    EXPECT_EQ(t.getColumn<tags::RT>(), (std::vector<float>(4, 0.0f)));
    const auto& mz = t.getColumn<tags::MZ>();
    double mean = 0;
    for (double v : mz) mean += v;
    EXPECT_NEAR(mean / 4, 0.0, 1e-9);
    double var = 0;
    for (double v : mz) var += v * v;
    EXPECT_NEAR(var / 4, 1.0, 1e-9);  // population standard deviation 1
    const auto labels = d.getLabels();
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_EQ(labels[3], -1);
}

TEST(DbscanClustering, ZeroWidthBoxesOnlyJoinEqualValues) {
    const auto t = table({{500.0, 1.0f, 1, 1}, {500.0, 1.0f, 1, 1}, {500.0, 1.01f, 1, 1}});
    EXPECT_EQ(fit(t, 2, 0, 0.006, 0, 0), (std::vector<std::int32_t>{0, 0, -1}));
}

namespace {

/// The rows whose float point lies in the closed float box around `row`, by a direct test.
std::set<std::uint32_t> rowsInBox(const Peaks4d& t, std::uint32_t row, double mzEps, double mobEps, double rtEps) {
    const auto inside = [](float v, double x, double e) {
        return v >= static_cast<float>(x - e) && v <= static_cast<float>(x + e);
    };
    const double rt = t.value<tags::RT>(row), mob = t.value<tags::Mobility>(row), mz = t.value<tags::MZ>(row);
    std::set<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < t.size(); ++r) {
        if (inside(t.value<tags::RT>(r), rt, rtEps) && inside(t.value<tags::Mobility>(r), mob, mobEps) &&
            inside(static_cast<float>(t.value<tags::MZ>(r)), mz, mzEps)) {
            rows.insert(r);
        }
    }
    return rows;
}

}  // namespace

TEST(DbscanClustering, NeighbourhoodsAreTheClosedFloatBoxes) {
    // Rows on several RT values, points exactly on box edges (0.25 steps are exact in float),
    // equal m/z on different RTs and mobilities, and rows out of RT order.
    std::vector<Row> rows;
    for (int i = 0; i < 60; ++i) {
        rows.push_back({500.0 + 0.25 * (i % 7), 1.0f + 0.25f * float(i % 5), float((i * 7) % 9), 1});
    }
    rows.push_back({500.0, 1.0f, -3, 1});
    rows.push_back({503.0, 2.0f, 100, 1});
    const Peaks4d t = table(rows);
    EXPECT_TRUE(DbscanClustering<Peaks4d>().nearestNeighbors(t, 0).empty()) << "nothing is indexed before initialize";
    struct Box {
        double mzEps, mobEps, rtEps;
    };
    for (const Box& b : {Box{0.25, 0.25, 1}, Box{0, 0, 0}, Box{0.5, 3, 2}, Box{10, 10, 200}, Box{0.3, 0, 8}}) {
        DbscanClustering<Peaks4d> d;
        d.setParameters(3, 0, b.mzEps, b.mobEps, b.rtEps);
        Peaks4d copy = t;
        d.initialize(copy, false, false);
        for (std::uint32_t r = 0; r < t.size(); ++r) {
            std::set<std::uint32_t> found;
            for (const auto& [point, row] : d.nearestNeighbors(t, r)) {
                EXPECT_TRUE(found.insert(row).second) << "row " << row << " twice";
                EXPECT_EQ(point.mz, static_cast<float>(t.value<tags::MZ>(row)));
                EXPECT_EQ(point.rt, t.value<tags::RT>(row));
            }
            EXPECT_EQ(found, rowsInBox(t, r, b.mzEps, b.mobEps, b.rtEps))
                << "row " << r << ", box " << b.mzEps << "/" << b.mobEps << "/" << b.rtEps;
        }
    }
}

TEST(DbscanClustering, NanHalfWidthFindsNoNeighbourSoEveryRowIsNoise) {
    const auto t = table({{500.0, 1.0f, 1, 1}, {500.0, 1.0f, 1, 1}, {500.0, 1.0f, 2, 1}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(fit(t, 1, nan, nan, nan, nan, true), (std::vector<std::int32_t>{-1, -1, -1}));
    EXPECT_EQ(fit(t, 1, 0, 0.006, nan, 2), (std::vector<std::int32_t>{-1, -1, -1}));
}
