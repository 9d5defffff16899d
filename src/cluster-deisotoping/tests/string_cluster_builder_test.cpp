// Splitting, smoothing and frame reduction of input clusters into string clusters.

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/string_cluster_builder.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;

// Retention times are the indices 0, 1, 2 and so on, at a single m/z, so a cut position can be
// read directly as the retention time at which a part begins.
Peaks3dRtMz trace3d(const std::vector<float>& intensities, double mz = 500.0) {
    Peaks3dRtMz t;
    for (std::size_t i = 0; i < intensities.size(); ++i) t.push_back(static_cast<float>(i), mz, intensities[i]);
    return t;
}

// Stands in for a real splitter: it ignores the trace and writes preset positions. The cuts are
// captured by value because the returned function outlives the parameter.
SplitPositionFunction fixedCuts(std::vector<std::uint64_t> cuts) {
    return [cuts](std::span<const float>, double, double, std::uint64_t, std::vector<std::uint64_t>& p) { p = cuts; };
}

/// Values whose noise and level differ from chunk to chunk.
std::vector<float> noisy(std::size_t n, float level, float amplitude) {
    // 7919 leaves remainder 2 modulo 13, so thirteen consecutive values visit each residue from 0
    // to 12 once in a scrambled order. Their mean residue is 6, and subtracting 6 * amplitude
    // centres the values on the level: noisy(n, 1000, 10) stays between 940 and 1060.
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(level + amplitude * static_cast<float>((i * 7919) % 13) - 6 * amplitude);
    return v;
}

// Recomputes the expected delta by hand. The factor a is the geometric mean over the chunks of
// noise / sqrt(mean), taken through logarithms, so noise and mean must be positive. The factor f
// must differ from 1 or the last division breaks down. With d = 2 and f = 1.5 the result is 2 * 4
// * a * a * 2.5 / 0.5 = 40 * a * a.
double deltaOf(const std::vector<std::vector<float>>& chunks, double d, double f) {
    double sumNoise = 0, sumMean = 0;
    for (const auto& c : chunks) {
        const float mean = std::accumulate(c.begin(), c.end(), 0.0f) / static_cast<float>(c.size());
        sumNoise += std::log(estimateNoiseSigma(c, 2));
        sumMean += std::log(mean);
    }
    const double a = std::exp((sumNoise - 0.5 * sumMean) / static_cast<double>(chunks.size()));
    return 2 * d * d * a * a * (f + 1) / (f - 1);
}

TEST(GaussianKernel, LengthIsOddAndCappedAtTheTraceLimit) {
    struct Case {
        double sigma;
        std::size_t maxLength;
        std::size_t length;
    };
    // Tiny and negative sigmas collapse to a single weight. An even cap of 6 gives 5, because the
    // length must stay odd to have a centre, while the odd cap 7 is reached exactly. Even a cap of
    // 0 leaves one weight.
    for (const Case& c : std::vector<Case>{{0.1, 40, 1},
                                           {0.15, 40, 1},
                                           {0.5, 40, 3},
                                           {1.0, 40, 5},
                                           {2.0, 40, 7},
                                           {10.0, 6, 5},
                                           {10.0, 7, 7},
                                           {-1.0, 40, 1},
                                           {1.0, 0, 1}}) {
        const auto k = gaussianKernel(c.sigma, c.maxLength);
        EXPECT_EQ(k.size(), c.length) << c.sigma << " " << c.maxLength;
        // Weights that sum to one keep the level of a smoothed trace unchanged.
        EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 1.0, 1e-12);
        EXPECT_EQ(gaussianKernel(static_cast<float>(c.sigma), c.maxLength).size(), c.length);
    }
    const auto k = gaussianKernel(1.0, 40);
    EXPECT_DOUBLE_EQ(k[0], k[4]);
    EXPECT_GT(k[2], k[1]);
}

TEST(SmoothTrace, SmallOrNegativeSigmaCopiesAndEndsAreRepeated) {
    const std::vector<float> t{1, 5, 2, 8};
    // Sigma 0.1 gives a kernel of one weight, as in the kernel cases above, so smoothing must
    // return the input exactly and not just nearly.
    EXPECT_EQ(smoothTrace(std::span<const float>(t), 0.1f), t);
    EXPECT_EQ(smoothTrace(std::span<const float>(t), -2.0f), t);
    const std::vector<double> flat{3, 3, 3, 3, 3};
    // A flat trace stays flat up to its ends only because the end values are repeated beyond them;
    // padding with zeros would pull the outer points below 3.
    for (double v : smoothTrace(std::span<const double>(flat), 5.0)) EXPECT_NEAR(v, 3.0, 1e-12);
    const auto s = smoothTrace(std::span<const float>(t), 1.0f);
    ASSERT_EQ(s.size(), t.size());
    // The input sums to 16. Repeated end values count more than once, so the total may shift a
    // little, hence the wide tolerance.
    EXPECT_NEAR(std::accumulate(s.begin(), s.end(), 0.0), 16.0, 3.0);
}

TEST(NoiseSigma, MedianOfAbsoluteThirdDifferences) {
    // With k = 1 the shortest accepted input has 1 * 4 - 1 = 3 values, which is the length used
    // here.
    EXPECT_FLOAT_EQ(estimateNoiseSigma(std::vector<float>{-3, 1, 2}, 1), 2 * 0.3315199f);
    EXPECT_FLOAT_EQ(estimateNoiseSigma(std::vector<float>{0, 0, 0, 1, 0, 0, 0}, 1), 2 * 0.3315199f);
    // With k = 2 at least 7 values are needed, so 6 is one too few.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([] { estimateNoiseSigma(std::vector<float>(6, 1.0f), 2); }),
              "data.size() < k*4-1");
}

TEST(SplitDelta, ChunksOfThirtyFromClustersOfAtLeastFifteenPeaks) {
    ClusterPreparationParameters params;
    params.splitDeltaFactor = 2.0;
    params.clusteringSplitFactor = 1.5;
    const auto table = [](std::vector<float> v) { return trace3d(v); };

    // Fourteen peaks are one short of the minimum. The constant trace on the next line is long
    // enough but has no noise, and it must give no estimate either.
    EXPECT_FALSE(estimateSplitDelta({table(noisy(14, 1000, 10))}, params).has_value());
    EXPECT_FALSE(estimateSplitDelta({table(std::vector<float>(60, 0.5f))}, params).has_value());

    // Between 15 and 30 peaks the whole cluster serves as a single shorter chunk.
    const auto twenty = noisy(20, 1000, 10);
    EXPECT_NEAR(*estimateSplitDelta({table(twenty)}, params), deltaOf({twenty}, 2.0, 1.5), 1e-6);

    // Of 45 peaks the first 30 form a chunk and the remaining 15 are left out, although a cluster
    // of 15 on its own would qualify.
    auto fortyFive = noisy(30, 1000, 10);
    const auto head = fortyFive;
    const auto tail = noisy(15, 50000, 3000);  // would change the estimate if it were used
    fortyFive.insert(fortyFive.end(), tail.begin(), tail.end());
    EXPECT_NEAR(*estimateSplitDelta({table(fortyFive)}, params), deltaOf({head}, 2.0, 1.5), 1e-6);

    // Sixty peaks give two full chunks with different levels, which shows that the chunks are
    // averaged in the logarithm and not pooled. The additional table of 14 peaks must contribute
    // nothing.
    const auto first = noisy(30, 1000, 10);
    const auto second = noisy(30, 9000, 50);
    auto sixty = first;
    sixty.insert(sixty.end(), second.begin(), second.end());
    EXPECT_NEAR(*estimateSplitDelta({table(sixty), table(noisy(14, 5, 1))}, params), deltaOf({first, second}, 2.0, 1.5),
                1e-6);
}

TEST(SplitCluster, CutsAtThePositionsAndSkipsEmptyParts) {
    const auto cluster = trace3d({1, 2, 3, 4, 5, 6, 7, 8, 9});
    ClusterPreparationParameters params;
    // The cut at 0 would leave an empty part in front, which is dropped. What remains is indices 0
    // to 4 and 5 to 8: a position is the first index of the next part.
    const auto parts = splitCluster(cluster, params, 1.0, fixedCuts({0, 5}));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].getColumn<tags::Intensity>(), (std::vector<float>{1, 2, 3, 4, 5}));
    EXPECT_EQ(parts[1].getColumn<tags::Intensity>(), (std::vector<float>{6, 7, 8, 9}));
    // The retention time has to move with the intensity, so the second part starts at 5 and is not
    // renumbered from 0.
    EXPECT_EQ(parts[1].getColumn<tags::RT>().front(), 5.0f);
    EXPECT_EQ(splitCluster(cluster, params, 1.0, fixedCuts({})).size(), 1u);
}

TEST(SplitCluster, MinMaxSplittingCutsTwoElutionsApart) {
    std::vector<float> v;
    // Two Gaussian peaks of height 1000 and width 1.5 sit at 5 and 15. In the valley at 10 each
    // contributes about 3.9, so the sum falls to about 8, and the first part should hold roughly
    // ten points.
    for (int i = 0; i < 21; ++i) {
        v.push_back(1000 * std::exp(-0.5f * std::pow((i - 5) / 1.5f, 2)) +
                    1000 * std::exp(-0.5f * std::pow((i - 15) / 1.5f, 2)));
    }
    ClusterPreparationParameters params;
    const auto parts = splitCluster(trace3d(v), params, 10.0, minMaxSplitPositions());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NEAR(static_cast<double>(parts[0].size()), 10.0, 1.0);
}

TEST(CreateStringClusters3d, RowsIdsAndOptionalSmoothing) {
    std::vector<Peaks3dRtMz> tables{trace3d({1, 2, 3, 4, 5, 6, 7, 8, 9}, 400.0), trace3d({}),
                                    trace3d({5, 9, 5}, 600.0)};
    std::vector<std::unique_ptr<PeakCluster>> out;
    auto rows = std::make_shared<ClusterRows3d>();
    ClusterPreparationParameters params;
    // The empty braces pass no cancellation callback. The cuts on offer would split the nine peaks
    // at 5, so two output clusters mean that the splitter's positions were not applied and that
    // the empty table was dropped.
    createStringClusters(tables, out, rows, params, {}, fixedCuts({0, 5}));
    // The third cluster has too few peaks for a noise estimate, so nothing is cut at all.
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(rows->size(), 2u);
    // Ids follow the row index, so the empty input in the middle leaves no gap.
    for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ(rows->value<tags::ID>(i), i);
    // The builder empties its input tables, so callers must not expect to read the peaks from them
    // afterwards.
    EXPECT_TRUE(tables[0].empty());
    // The string table is reached through the concrete type, hence the cast from the base pointer.
    const auto* s = dynamic_cast<const StringCluster<Cluster3D>*>(out[1].get());
    ASSERT_NE(s, nullptr);
    // Without smoothing no separate string table is stored.
    EXPECT_FALSE(s->stringTable().has_value());
    EXPECT_EQ(s->maxRawPeakIntensity(), 9.0f);
    EXPECT_EQ(rows->value<tags::Intensity>(1), 9.0f);
    EXPECT_EQ(rows->value<tags::RT>(1), 1.0f);
    EXPECT_EQ(rows->value<tags::Peaklist>(1).size(), 3u);

    std::vector<Peaks3dRtMz> again{trace3d({5, 9, 5}, 600.0)};
    // Lifting the middle m/z gives the smoothing something to flatten.
    again[0].getColumn<tags::MZ>() = {600.0, 600.3, 600.0};
    params.smoothTraceSigmaMz = 1.0f;
    std::vector<std::unique_ptr<PeakCluster>> smoothed;
    // The row table from the first call is reused with a fresh output vector, so the new cluster
    // lands in row 2 with id 2: numbering continues from the rows, not from the output.
    createStringClusters(again, smoothed, rows, params, {}, fixedCuts({}));
    ASSERT_EQ(smoothed.size(), 1u);
    const auto* t = dynamic_cast<const StringCluster<Cluster3D>*>(smoothed[0].get());
    ASSERT_TRUE(t->stringTable().has_value());
    // Just the m/z sigma is set, so intensities stay as they were.
    EXPECT_EQ(t->stringTable()->getColumn<tags::Intensity>(), (std::vector<float>{5, 9, 5}));
    // The cluster answers from the smoothed string, whose m/z peak is lower, while the row keeps
    // the raw interval up to 600.3.
    EXPECT_LT(t->getRangeMz()[1], 600.3);
    EXPECT_EQ(rows->value<PeakInterval<tags::MZ>>(2), (ClosedInterval<double>{600.0, 600.3}));
    EXPECT_EQ(rows->value<tags::ID>(2), 2u);
}

TEST(CreateStringClusters3d, CancellationStopsBeforeTheNextCluster) {
    std::vector<Peaks3dRtMz> tables{trace3d({1, 2, 3}), trace3d({1, 2, 3})};
    std::vector<std::unique_ptr<PeakCluster>> out;
    int polls = 0;
    // The first poll returns false and the second true, so one cluster is finished before the
    // exception. It stays in the output; nothing is rolled back.
    EXPECT_THROW(createStringClusters(
                     tables, out, std::make_shared<ClusterRows3d>(), {}, [&] { return ++polls > 1; }, fixedCuts({})),
                 CancelRequested);
    EXPECT_EQ(out.size(), 1u);
}

// Column order is retention time, mobility, m/z, intensity. The m/z stays double while the others
// are narrowed to float.
Peaks4dRtMobilityMz frames(const std::vector<std::array<double, 4>>& peaks) {
    Peaks4dRtMobilityMz t;
    for (const auto& p : peaks)
        t.push_back(static_cast<float>(p[0]), static_cast<float>(p[1]), p[2], static_cast<float>(p[3]));
    return t;
}

TEST(ReduceToString, CentroidAndMaximumModes) {
    const auto table = frames({{10, 1.2, 500.0, 100}, {10, 1.1, 500.2, 300}, {11, 1.0, 500.1, 50}});
    ClusterPreparationParameters params;
    const ReducedString c = reduceToString(table, params);
    ASSERT_EQ(c.string.size(), 2u);
    // The two peaks at time 10 merge with intensities as weights: m/z becomes 500.15 and mobility
    // 1.125. The intensity is weighted by itself, (10000 + 90000) / 400 = 250, so it is neither
    // the sum nor the maximum.
    EXPECT_NEAR(c.string.value<tags::MZ>(0), (500.0 * 100 + 500.2 * 300) / 400, 1e-9);
    EXPECT_FLOAT_EQ(c.string.value<tags::Intensity>(0), (100.0f * 100 + 300.0f * 300) / 400);
    EXPECT_FLOAT_EQ(c.string.value<tags::Mobility>(0), static_cast<float>((1.2 * 100 + 1.1 * 300) / 400));
    EXPECT_EQ(c.string.value<tags::Intensity>(1), 50.0f);  // a one-peak frame is that peak
    // The intervals come from the raw peaks, so they reach 1.2 although the merged mobility is
    // 1.125.
    EXPECT_EQ(c.rawMobilityInterval, (ClosedInterval<float>{1.0f, 1.2f}));
    EXPECT_EQ(c.rawMzInterval, (ClosedInterval<double>{500.0, 500.2}));
    EXPECT_EQ(c.rtInterval, (ClosedInterval<float>{10, 11}));
    EXPECT_EQ(c.maxRawIntensity, 300.0f);

    // In maximum mode the strongest peak of a frame is taken over unchanged, here the one at
    // 500.2.
    params.timsStringCentroid = false;
    const ReducedString m = reduceToString(table, params);
    EXPECT_EQ(m.string.value<tags::MZ>(0), 500.2);
    EXPECT_EQ(m.string.value<tags::Intensity>(0), 300.0f);

    const auto equal = frames({{10, 1.2, 500.0, 200}, {10, 1.1, 500.4, 200}});
    EXPECT_EQ(reduceToString(equal, params).string.value<tags::MZ>(0), 500.4);  // the later of equals
    params.timsStringCentroid = true;
    EXPECT_FLOAT_EQ(reduceToString(equal, params).string.value<tags::Intensity>(0), 200.0f);
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { reduceToString(frames({}), params); }),
              "in reduceToString: peaks empty");
}

TEST(CheckPeakOrder, FourOrderEvents) {
    struct Case {
        std::vector<std::array<double, 4>> peaks;
        std::string event;
    };
    // Within one retention time mobility may stay equal or fall, but a fall of less than 1e-5 is
    // reported, as is any rise shown here. Across retention times it may rise again, as in the
    // case with 10.002. A time step of 0.0005 is too small, 0.002 is enough. An empty name means
    // that no event is thrown.
    const std::vector<Case> cases = {
        {{{10, 1.0, 500, 1}, {10, 1.0, 501, 1}}, ""},
        {{{10, 1.0, 500, 1}, {10, 1.000005, 501, 1}}, "wrongMobilityOrder"},
        {{{10, 1.000005, 500, 1}, {10, 1.0, 501, 1}}, "smallMobilityDelta"},
        {{{10.0, 1.0, 500, 1}, {10.0005, 1.0, 501, 1}}, "smallRtDelta"},
        {{{10.0, 1.0, 500, 1}, {9.0, 1.0, 501, 1}}, "wrongRtOrder"},
        {{{10.0, 1.0, 500, 1}, {10.002, 1.1, 501, 1}}, ""},
        {{{10.0, 1.0, 500, 1}}, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        try {
            checkPeakOrder(frames(c.peaks));
        } catch (const vexo::nupf::ProcessingEvent& e) {
            name = e.name;
            // Just the small mobility step carries a detail text; the other events must leave it
            // empty.
            EXPECT_EQ(e.detail, name == "smallMobilityDelta"
                                    ? "retention time 10 s: scans at mobility 1.000005 and 1 1/K0 lie less than 1e-05 "
                                      "apart; the acquisition's mobility calibration (TimsCalibration) does not "
                                      "separate them"
                                    : "");
        }
        EXPECT_EQ(name, c.event);
    }
}

TEST(CreateStringClusters4d, OneClusterPerNonEmptyInputWithRawPeaksKept) {
    std::vector<Peaks4dRtMobilityMz> tables{
        frames({{10, 1.2, 500.0, 100}, {10, 1.1, 500.2, 300}, {11, 1.0, 500.1, 50}}), frames({}),
        frames({{12, 0.9, 700.0, 10}})};
    std::vector<std::unique_ptr<PeakCluster>> out;
    auto rows = std::make_shared<ClusterRows4d>();
    FlatClusterContainer flat;
    createStringClusters(tables, out, rows, ClusterPreparationParameters{}, {}, &flat);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(rows->value<tags::ID>(1), 1u);
    EXPECT_EQ(flat.size(), 2u);
    // The flat container receives the three raw peaks, not the two points of the reduced string.
    EXPECT_EQ(flat.getCluster(0).mz.size(), 3u);
    EXPECT_EQ(rows->value<PeakInterval<tags::Mobility>>(0), (ClosedInterval<float>{1.0f, 1.2f}));
    EXPECT_EQ(out[0]->getIntervalMob(true), (ClosedInterval<float>{1.0f, 1.2f}));
    EXPECT_TRUE(tables[0].empty());

    // Mobility rises from 1.0 to 1.1 within one retention time, which the order check rejects. The
    // sizes below stay at 2, so a rejected cluster leaves no partial entry in the rows or the flat
    // container.
    std::vector<Peaks4dRtMobilityMz> bad{frames({{10, 1.0, 500, 1}, {10, 1.1, 501, 1}})};
    std::vector<std::unique_ptr<PeakCluster>> none;
    EXPECT_THROW(createStringClusters(bad, none, rows, ClusterPreparationParameters{}, {}, &flat),
                 vexo::nupf::ProcessingEvent);
    EXPECT_EQ(flat.size(), 2u);
    EXPECT_EQ(rows->size(), 2u);
}

}  // namespace
