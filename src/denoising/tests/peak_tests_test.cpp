/*
 * Checks the helpers that tell real peaks from random ones by comparing a spectrum with its
 * neighbours. The first tests pin the small steps: which neighbour rows are chosen, which value
 * lies nearest, and how a median treats missing distances. The later ones run whole spectra
 * through the random-peak and isolation tests, then look at the row numbers returned and at what
 * reached the noise statistics. Peak lists are built by hand in ascending order, so the expected
 * rows can be worked out on paper.
 */
#include "vexo/algorithm/denoising/peak_tests.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>

using namespace vexo::algorithm;
using Rows = std::vector<std::uint64_t>;

TEST(IndicesForNeighbors, Table) {
    struct Case {
        std::size_t index, size;
        Rows expected;
    };
    // Two rows are taken on either side where they exist, and the window shifts inwards at the
    // ends: with size 7, index 3 gives 1, 2, 4, 5, while index 6 has nothing after it and gives 2
    // to 5.
    const Case cases[] = {
        {0, 5, {1, 2, 3, 4}}, {1, 5, {0, 2, 3, 4}}, {2, 5, {0, 1, 3, 4}}, {3, 5, {0, 1, 2, 4}},
        {4, 5, {0, 1, 2, 3}}, {3, 7, {1, 2, 4, 5}}, {6, 7, {2, 3, 4, 5}}, {0, 7, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // The old entry 99 must be gone afterwards, which shows that the call replaces the output
        // and does not append to it.
        Rows out{99};
        indicesForNeighbors(c.index, c.size, 2, out);
        EXPECT_EQ(out, c.expected) << "index " << c.index << " size " << c.size;
    }
    Rows out;
    try {
        // Size 4 is one short of the 2*2+1 = 5 rows needed for four neighbours besides the row
        // itself.
        indicesForNeighbors(0, 4, 2, out);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "data.size() must be at least 2*nNeighbors+1");
    }
}

TEST(MinDistancePartner, NearestWithForwardCursorAndLowerOnTie) {
    const std::vector<double> v{1.0, 2.0, 4.0};
    // The cursor is carried from call to call, so the queries below must ascend. The starting
    // partner 9 is no valid row, which exposes a call that leaves it unwritten.
    std::size_t cursor = 0, partner = 9;
    double d = 0;
    minDistancePartner(v, cursor, 0.5, d, partner);
    EXPECT_EQ(partner, 0u);
    EXPECT_DOUBLE_EQ(d, 0.5);
    minDistancePartner(v, cursor, 3.0, d, partner);  // halfway between 2 and 4
    EXPECT_EQ(partner, 1u);
    EXPECT_DOUBLE_EQ(d, 1.0);
    minDistancePartner(v, cursor, 3.5, d, partner);
    EXPECT_EQ(partner, 2u);
    EXPECT_DOUBLE_EQ(d, 0.5);
    // A query beyond the last value stays with the last row, and the cursor must stop there too
    // and not run off the end.
    minDistancePartner(v, cursor, 10.0, d, partner);
    EXPECT_EQ(partner, 2u);
    EXPECT_EQ(cursor, 2u);
}

TEST(MedianOfDistances, IgnoresMissingDistances) {
    std::vector<double> a{3, DBL_MAX, 1, 2};
    EXPECT_EQ(medianOfDistances(a), 2);
    // Four real distances remain, 1, 2, 3 and 4, so the median is the mean of the middle two, 2.5.
    std::vector<double> b{4, 1, DBL_MAX, 3, 2};
    EXPECT_EQ(medianOfDistances(b), 2.5);
    // With no real distance left the result is itself the missing marker, the same as for an empty
    // list.
    std::vector<double> c{DBL_MAX, DBL_MAX};
    EXPECT_EQ(medianOfDistances(c), DBL_MAX);
    std::vector<double> d;
    EXPECT_EQ(medianOfDistances(d), DBL_MAX);
}

namespace {
// A spectrum of evenly spaced peaks every `step` from `start`.
std::vector<double> comb(double start, double step, int count) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i) v.push_back(start + step * i);
    return v;
}
}  // namespace

TEST(IdentifyNonRandomPeaks, EmptyNeighbourKeepsAllAndSamplesNothing) {
    const auto mz = comb(100, 1, 30);
    const std::vector<float> intensity(30, 5.0f);
    const auto other = comb(100.4, 1, 30);
    const std::vector<double> empty;
    NoiseIntensityStatistics noise;
    Rows out;
    // One empty neighbour among four is enough to keep all 30 peaks. Had they been treated as
    // random, every tenth would have been sampled and the count would be 3, not 0.
    identifyNonRandomPeaks(mz, intensity, {other, empty, other, other}, 8.0, 2.0, noise, out);
    EXPECT_EQ(out.size(), 30u);
    EXPECT_EQ(out.front(), 0u);
    EXPECT_EQ(out.back(), 29u);
    EXPECT_EQ(noise.count(), 0u);
}

TEST(IdentifyNonRandomPeaks, SinglePeakNeighboursMakeEveryPeakNonRandom) {
    const auto mz = comb(100, 1, 5);
    const std::vector<float> intensity(5, 5.0f);
    // The peaks lie between 0.3 and 2.3 away from this single value, yet all rows are expected:
    // the distance itself does not matter when a neighbour has just one peak.
    const std::vector<double> one{102.3};
    NoiseIntensityStatistics noise;
    Rows out;
    identifyNonRandomPeaks(mz, intensity, {one, one, one, one}, 8.0, 2.0, noise, out);
    EXPECT_EQ(out, (Rows{0, 1, 2, 3, 4}));
}

TEST(IdentifyNonRandomPeaks, PartnersStandingOutAreRealOthersAreSampledEveryTenth) {
    // Neighbours: a dense comb every 1.0. Peaks at comb positions + 0.01 have a
    // partner 100 times closer than the next peak: real. Peaks halfway are random.
    const auto nb = comb(100, 1, 40);
    std::vector<double> mz;
    std::vector<float> intensity;
    // Real and random peaks alternate, so the real ones sit at even rows 2*i and the list stays
    // ascending. A random peak's intensity is its own counter, so the sum of the samples reveals
    // which ones were taken.
    for (int i = 0; i < 25; ++i) {
        mz.push_back(100.01 + i);  // real
        intensity.push_back(1000.0f);
        mz.push_back(100.5 + i);  // random
        intensity.push_back(static_cast<float>(i));
    }
    // The statistics start empty. Random peaks with intensities up to 24 must still be dropped, so
    // an empty noise estimate may not act as a threshold of zero.
    NoiseIntensityStatistics noise;
    Rows out;
    identifyNonRandomPeaks(mz, intensity, {nb, nb, nb, nb}, 8.0, 2.0, noise, out);
    ASSERT_EQ(out.size(), 25u);
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], 2 * k);
    // 25 random peaks: the 10th and 20th are sampled (intensities 9 and 19).
    EXPECT_EQ(noise.count(), 2u);
    EXPECT_EQ(noise.sum(), 28.0);

    // Fewer than ten random peaks sample nothing.
    NoiseIntensityStatistics fresh;
    Rows few;
    // The first 18 entries are nine real and nine random peaks, one random peak short of the first
    // sample.
    const std::vector<double> mz9(mz.begin(), mz.begin() + 18);
    identifyNonRandomPeaks(mz9, intensity, {nb, nb, nb, nb}, 8.0, 2.0, fresh, few);
    EXPECT_EQ(fresh.count(), 0u);
}

TEST(IdentifyNonRandomPeaks, IntensityRuleKeepsStrongRandomPeaks) {
    NoiseIntensityStatistics noise;
    for (int i = 0; i < 50; ++i) noise.addSample(10.0);  // q95 = 10
    ASSERT_GT(noise.quantile95(), 0.0);
    const auto nb = comb(100, 1, 10);
    const std::vector<double> mz{100.5, 101.5, 102.5};
    // 20.0 equals the threshold and is expected to be dropped, so the comparison is strict.
    const std::vector<float> intensity{20.0f, 20.5f, 5.0f};  // only 20.5 > 10 * 2
    Rows out;
    identifyNonRandomPeaks(mz, intensity, {nb, nb, nb, nb}, 8.0, 2.0, noise, out);
    EXPECT_EQ(out, (Rows{1}));
}

TEST(SeparateIsolatedPeaks, ToleranceBoundaryAndNoNeighbours) {
    const std::vector<double> selected{100.0, 200.0, 300.0};
    // Row 0 has a partner 0.015 away and row 2 one 0.01 away, both within 0.02. Row 1 is 0.05 from
    // its nearest value and is isolated. A match in one neighbour suffices, and the empty one does
    // no harm.
    const std::vector<std::vector<double>> nbs{{100.015}, {}, {199.95, 300.01}};
    Rows kept, isolated;
    separateIsolatedPeaks(selected, nbs, 0.02, kept, isolated);
    EXPECT_EQ(kept, (Rows{0, 2}));
    EXPECT_EQ(isolated, (Rows{1}));

    Rows k2, i2;
    separateIsolatedPeaks(std::vector<double>{1.0, 2.0}, std::vector<std::vector<double>>{}, 0.02, k2, i2);
    EXPECT_TRUE(k2.empty());
    EXPECT_EQ(i2, (Rows{0, 1}));

    // A distance exactly equal to the tolerance keeps the peak.
    Rows k3, i3;
    // 1.0, 1.5 and 0.5 are exact in binary, so the equality is not blurred by rounding.
    separateIsolatedPeaks(std::vector<double>{1.0}, std::vector<std::vector<double>>{{1.5}}, 0.5, k3, i3);
    EXPECT_EQ(k3, (Rows{0}));
}

TEST(NoiseIntensityStatistics, EmptyThenSampled) {
    NoiseIntensityStatistics s;
    EXPECT_TRUE(std::isnan(s.mean()));
    EXPECT_EQ(s.median(), 0.0);
    EXPECT_EQ(s.quantile90(), 0.0);
    // Each value from 0 to 99 is added ten times, which makes the mean exactly 49.5. The quantiles
    // are allowed to be 3 off.
    for (int i = 1; i <= 1000; ++i) s.addSample(i % 100);
    EXPECT_EQ(s.count(), 1000u);
    EXPECT_NEAR(s.mean(), 49.5, 1e-9);
    EXPECT_NEAR(s.median(), 50, 3);
    EXPECT_NEAR(s.quantile90(), 90, 3);
    EXPECT_NEAR(s.quantile95(), 95, 3);
    s.reset();
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.median(), 0.0);
}
