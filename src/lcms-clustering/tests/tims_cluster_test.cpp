/*
 * Checks the running statistics of TimsCluster: intensity-weighted centroids and variances, limits
 * per dimension, ids, hash and text form. Peaks enter through the constructor or addPeak(), and
 * either way an intensity that is not above zero is refused with an exception. Expected numbers
 * are worked out by hand for peaks given as frame index, mobility, m/z and intensity.
 */
#include "vexo/algorithm/lcms-clustering/tims_cluster.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

using namespace vexo::algorithm::timsclustering;
using Peak = TimsCluster::TimsPeak;
using Dim = TimsCluster::SeparationDimension;

TEST(TimsCluster, OnePeakThenASecondGivesTheWeightedStatisticsAndClippedLimits) {
    TimsCluster c(Peak{7, 0.9, 500.0, 100.0});
    EXPECT_EQ(c.getCentroid(Dim::Mz), 500.0);
    for (Dim d : {Dim::Mz, Dim::Mobility, Dim::Rt}) EXPECT_EQ(c.getWeightedVariance(d), 0.0);
    EXPECT_EQ(c.mzMin, 500.0);
    EXPECT_EQ(c.mzMax, 500.0);
    EXPECT_EQ(c.mobMin, 0.9);
    EXPECT_EQ(c.mobMax, 0.9);
    EXPECT_EQ(c.rtMin, 7.0);
    EXPECT_EQ(c.rtMax, 7.0);
    EXPECT_EQ(c.maxI, 100.0);
    EXPECT_EQ(c.sumI, 100.0);
    EXPECT_EQ(c.parentId, std::numeric_limits<std::uint64_t>::max());

    c.addPeak(Peak{8, 0.9, 500.02, 300.0});
    // The peaks weigh 0.25 and 0.75 of the sum: the centroid is 500 + 0.75 * 0.02 = 500.015 and
    // the variance 0.25 * 0.75 * 0.02 * 0.02 = 0.000075.
    EXPECT_NEAR(c.getCentroid(Dim::Mz), 500.015, 1e-9);
    EXPECT_NEAR(c.getWeightedVariance(Dim::Mz), 0.000075, 1e-12);
    // the weighted population variance of the two values
    const double mean = (100 * 500.0 + 300 * 500.02) / 400;
    EXPECT_NEAR(c.getWeightedVariance(Dim::Mz),
                (100 * (500.0 - mean) * (500.0 - mean) + 300 * (500.02 - mean) * (500.02 - mean)) / 400, 1e-12);
    // 500.015 - 2 * 0.00866 < 500.0 and 500.015 + 2 * 0.00866 > 500.02: clipped to the extremes
    EXPECT_EQ(c.mzMin, 500.0);
    EXPECT_EQ(c.mzMax, 500.02);
    EXPECT_NEAR(c.getCentroid(Dim::Rt), 7.75, 1e-12);
    EXPECT_EQ(c.maxI, 300.0);
    EXPECT_EQ(c.sumI, 400.0);
    EXPECT_EQ(c.size(), 2u);
}

TEST(TimsCluster, LimitsInsideTheExtremesAfterManyPeaks) {
    TimsCluster c;
    // a heavy centre and two light outliers: +-2 sigma lies inside the extremes
    c.addPeak({0, 1.0, 400.0, 1.0});
    // The outliers of weight 1 lie 0.5 away, so the variance is 0.5 / 50002, about 0.00001, and
    // the limits are about 400.5 +- 0.0063.
    for (int i = 0; i < 50; ++i) c.addPeak({1, 1.0, 400.5, 1000.0});
    c.addPeak({2, 1.0, 401.0, 1.0});
    EXPECT_GT(c.mzMin, 400.0);
    EXPECT_LT(c.mzMax, 401.0);
    EXPECT_EQ(c.mzLowest, 400.0);
    EXPECT_EQ(c.mzHighest, 401.0);
    const double sd = std::sqrt(c.getWeightedVariance(Dim::Mz));
    EXPECT_NEAR(c.mzMin, c.getCentroid(Dim::Mz) - 2 * sd, 1e-12);
    // Retention time keeps its plain extremes, frames 0 to 2. With the two-sigma rule of m/z this
    // width would be close to 1.
    EXPECT_EQ(c.rtMax - c.rtMin + 1, 3.0);
}

TEST(TimsCluster, EmptyPeakIsRefusedAndTheStateKept) {
    TimsCluster c(Peak{3, 1.0, 600.0, 50.0});
    const std::string before = c.toString();
    vexo::testing::LogCapture log;
    // NaN is in the list because it makes every ordered comparison false: a test for I <= 0 alone
    // would let it through into the sums.
    for (double bad : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] {
                      c.addPeak(Peak{4, 1.1, 601.0, bad});
                  }),
                  "TimsCluster<TMap,Tpeak>::updateInsert(): empty peak");
        // The text holds id, hash, sums and peaks, so equality shows that a refused peak changes
        // none of them.
        EXPECT_EQ(c.toString(), before);
    }
    EXPECT_THROW(TimsCluster(Peak{1, 1.0, 1.0, 0.0}), std::runtime_error);
    EXPECT_TRUE(log.has("ERROR",
                        "vexo.algorithm.clustering.tims.cluster: Empty TimsPeak: { IndexRT=4, mobility=1.1, "
                        "mz=601, I=0}"));
}

TEST(TimsCluster, CopyTakesANewIdMoveKeepsIt) {
    TimsCluster a(Peak{1, 1.0, 500.0, 10.0});
    a.parentId = 42;
    const TimsCluster b(a);
    EXPECT_NE(b.id, a.id);
    EXPECT_EQ(b.parentId, 42u);
    EXPECT_EQ(b.peaks.size(), 1u);
    EXPECT_EQ(b.hash(), a.hash());
    const std::uint64_t id = a.id;
    TimsCluster c(std::move(a));
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.peaks.size(), 1u);
    std::vector<TimsCluster> grow;
    for (int i = 0; i < 40; ++i) grow.emplace_back(Peak{1, 1.0, 500.0 + i, 10.0});
    std::vector<std::uint64_t> ids;
    for (const auto& g : grow) ids.push_back(g.id);
    // std::vector moves its elements here only if the move constructor is noexcept; otherwise it
    // copies them, each copy takes a new id and the loop below fails.
    grow.reserve(1000);  // relocation moves, ids stay
    for (std::size_t i = 0; i < grow.size(); ++i) EXPECT_EQ(grow[i].id, ids[i]);
    EXPECT_GT(TimsCluster::peekNextId(), c.id);
}

TEST(TimsCluster, FrameExtentWhicheverWayItWasBuilt) {
    TimsCluster a;
    for (std::uint64_t f : {12u, 10u, 14u}) a.addPeak({f, 1.0, 500.0, 1.0});
    TimsCluster b(Peak{14, 1.0, 500.0, 1.0});
    // Storing into peaks does not touch the limits, so updateInsert() has to follow. Frames 10 to
    // 14 give 14 - 10 + 1 = 5, which also counts frames without a peak.
    b.peaks.push_back({10, 1.0, 500.0, 1.0});
    b.updateInsert(b.peaks.back());
    EXPECT_EQ(a.rtMax - a.rtMin + 1, 5.0);
    EXPECT_EQ(b.rtMax - b.rtMin + 1, 5.0);
}

TEST(TimsCluster, InfeasibleDimensions) {
    TimsCluster c(Peak{1, 1.0, 500.0, 10.0});
    const auto bad = static_cast<Dim>(3);
    using vexo::testing::messageOf;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c.getCentroid(bad); }),
              "TimsCluster::getCentroid(): infeasible SeparationDimension");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c.getWeightedVariance(bad); }),
              "TimsCluster::getWeightedVariance): infeasible SeparationDimension");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c.resetLimits(bad); }),
              "TimsCluster::resetLimits(): infeasible SeparationDimension");
    // Each limit goes to the far opposite end, so that any ordinary value compared with it
    // replaces it. The upper one is -max(), as min() would be a tiny positive double.
    c.resetLimits(Dim::Mz);
    EXPECT_EQ(c.mzMin, std::numeric_limits<double>::max());
    EXPECT_EQ(c.mzHighest, -std::numeric_limits<double>::max());
    EXPECT_EQ(c.getCentroid(Dim::Mz), 500.0);  // statistics untouched
}

TEST(TimsCluster, HashAndTextForm) {
    TimsCluster c(Peak{7, 0.9, 500.0, 100.0});
    c.addPeak(Peak{8, 0.9, 500.02, 300.0});
    const std::string text = c.toString();
    // rfind with position 0 tests for a prefix. The id is taken from c because it depends on how
    // many clusters were made before.
    EXPECT_EQ(text.rfind(
                  "{ id=" + std::to_string(c.id) + ", hash=" + std::to_string(c.hash()) + ", size=2, mzAvg=500.015", 0),
              0u)
        << text;
    EXPECT_NE(text.find(", maxI=300, sumI=400, peaks=\n\t { indexRt=7, mobility=0.9, mz=500, I=100}\n"
                        "\t { indexRt=8, mobility=0.9, mz=500.02, I=300}\n}"),
              std::string::npos)
        << text;
    // the hash follows the summary values, not the id
    TimsCluster d(Peak{7, 0.9, 500.0, 100.0});
    d.addPeak(Peak{8, 0.9, 500.02, 300.0});
    EXPECT_EQ(c.hash(), d.hash());
    // Intensity 1 is enough to change the summary: sumI goes from 400 to 401 and the last frame
    // from 8 to 9.
    d.addPeak(Peak{9, 0.9, 500.02, 1.0});
    EXPECT_NE(c.hash(), d.hash());
    EXPECT_EQ((Peak{3, 1.25, 600.5, 7}.toString()), "TimsPeak: { IndexRT=3, mobility=1.25, mz=600.5, I=7}");
}
