// Patterns on the key scale, distances, difference tables, averagine buckets and
// predictors, and the process-wide pattern-source cache.

#include "vexo/algorithm/cluster-deisotoping/averagine_pattern_source.hpp"
#include "vexo/algorithm/cluster-deisotoping/pattern_source.hpp"
#include "vexo/nupf/core/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;

// Makes a pattern from plain lists. Normalising is off unless asked for, so the distances worked
// out by hand below apply to the numbers as written.
IsotpPattern pattern(std::vector<double> mzs, std::vector<double> intensities, bool normalise = false) {
    return IsotpPattern(mzs, intensities, normalise, 0);
}

// Returns the name of the event that f throws, or an empty text if it returns normally. Any other
// exception passes through and fails the test.
std::string eventOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const vexo::nupf::ProcessingEvent& e) {
        return e.name;
    }
    return "";
}

// A key is m/z times charge plus 0.0005485799, the electron mass, per charge: 800 * 2 +
// 0.0010971598 = 1600.0010971598. The way back divides first, so 1001 at charge 2 gives 500.5 -
// 0.0005485799. With a negative charge the correction is added instead.
TEST(IsotpPattern, KeyScaleAndConversionToMz) {
    EXPECT_NEAR(patternKey(800.0, 2), 1600.0010971598, 1e-9);
    EXPECT_EQ(patternKey(800.0, 0), 800.0);
    IsotpPattern p = pattern({1001.0}, {1.0});
    // Charge 0 leaves the positions alone, so the same object can still be converted in the next
    // step.
    p.convertToMz(0);
    EXPECT_EQ(p.mzs[0], 1001.0);
    p.convertToMz(2);
    EXPECT_NEAR(p.mzs[0], 500.4994514201, 1e-9);
    EXPECT_NEAR(patternKey(p.mzs[0], 2), 1001.0, 1e-9);
    IsotpPattern n = pattern({1001.0}, {1.0});
    n.convertToMz(-2);
    EXPECT_NEAR(n.mzs[0], 500.5005485799, 1e-9);
    EXPECT_THROW(pattern({1.0, 2.0}, {1.0}), std::logic_error);
    // Normalising divides by the Euclidean length, not by the sum: 3 and 4 have length 5 and
    // become 0.6 and 0.8.
    const IsotpPattern unit = pattern({1, 2}, {3, 4}, true);
    EXPECT_FLOAT_EQ(unit.intensities[0], 0.6f);
    EXPECT_FLOAT_EQ(unit.intensities[1], 0.8f);
}

// No root is taken, so two orthogonal unit patterns are 2 apart. A shorter pattern is filled up
// with zeros: {1} against {0.6, 0.8} gives 0.4 * 0.4 + 0.8 * 0.8 = 0.8.
TEST(IsotpPattern, DistanceIsSquaredEuclideanWithZeroPadding) {
    EXPECT_FLOAT_EQ(patternDistance(pattern({0, 1}, {0.6, 0.8}), pattern({0, 1}, {0.6, 0.8})), 0.0f);
    EXPECT_FLOAT_EQ(patternDistance(pattern({0, 1}, {1, 0}), pattern({0, 1}, {0, 1})), 2.0f);
    EXPECT_FLOAT_EQ(patternDistance(pattern({0}, {1}), pattern({0, 1}, {0.6, 0.8})), 0.8f);
}

// Differences between the positions are filed under their rounded value as smallest and largest
// seen. Three positions give two entries: 1.003 twice under 1, and 2.006 under 2.
TEST(IsotpPattern, DifferenceTableKeepsTheSpreadPerNominalDifference) {
    DifferenceTable table;
    addToDifferenceTable({100.0, 101.003, 102.006}, table);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_NEAR(table[1].first, 1.003, 1e-9);
    EXPECT_NEAR(table[1].second, 1.003, 1e-9);
    EXPECT_NEAR(table[2].first, 2.006, 1e-9);
    // A second pattern widens the existing entry: 0.998 becomes the lower end while 1.003 stays
    // the upper one. The NaN position must not disturb either.
    addToDifferenceTable({200.0, 200.998, std::nan("")}, table);
    EXPECT_NEAR(table[1].first, 0.998, 1e-9);
    EXPECT_NEAR(table[1].second, 1.003, 1e-9);
}

// Narrows the record's default charges of 1 to 5 down to 1 to 3. The bucket counts below depend on
// it.
DeisotopingParameters defaults() {
    DeisotopingParameters p;
    p.chargeRange = {1, 3};
    return p;
}

// Buckets are 50 wide on the key scale. Up to m/z 2000 at charge 3 the keys reach about 6000,
// which fits the 120 buckets. A key of 1624.8 divided by 50 gives bucket 32, whose centre is 1625.
TEST(AveragineSource, DefaultBucketsAndTheBucketOfAnIon) {
    AveraginePatternSource2 source(defaults());
    EXPECT_EQ(source.bucketCount(), 120u);
    const auto b = source.getBucket(800.0, 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b, source.getBucket(812.4, 2));  // key 1624.8, bucket 32 as well
    EXPECT_NE(b, source.getBucket(825.1, 2));  // key 1650.2, bucket 33
    EXPECT_EQ(source.bucketCount(), 120u);
    // The reference pattern is the averagine of the bucket centre (1625), unit length.
    double norm = 0;
    for (float v : b->reference().intensities) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-6);
    EXPECT_EQ(b->reference().intensities,
              AveraginePatternSource2::makeBucket(1625.0, PatternSettings::of(defaults()))->reference().intensities);
    const IsotpPattern p = source.getPattern(800.0, 2, nullptr, false);
    // The pattern comes back in m/z, not on the key scale, so neighbouring isotopes at charge 2
    // are about half a unit apart.
    EXPECT_NEAR(p.mzs[1] - p.mzs[0], 1.0025 / 2, 0.002);
    // An impossible m/z gives an empty pattern, not an exception, so callers have to check for
    // one.
    EXPECT_TRUE(source.getPattern(-100.0, 1, nullptr, false).mzs.empty());
    EXPECT_FALSE(source.usesIntensities(true));
    // Beyond the constructed range a bucket is made on demand, only in this clone.
    auto clone = std::static_pointer_cast<AveraginePatternSource2>(source.clone());
    // The key is about 9000, beyond the prepared 6000, so the clone gains one bucket and the
    // source it came from keeps its 120.
    EXPECT_TRUE(clone->getBucket(3000.0, 3));
    EXPECT_EQ(clone->bucketCount(), 121u);
    EXPECT_EQ(source.bucketCount(), 120u);
}

TEST(AveragineSource, AdditionalElementRangesAndTheirEvents) {
    struct Case {
        SubstanceClass substance;
        std::string lower, upper, event;
    };
    // A lower limit needs an upper one for the same element, and may not exceed it. Elements that
    // the substance's averagine already contains cannot be added, so S1 is refused for peptides
    // but accepted for glycans. An empty event name means the settings are accepted.
    const std::vector<Case> cases = {
        {SubstanceClass::peptides, "Br1", "", "missingElement"},
        {SubstanceClass::peptides, "", "S1", "invalidAdditionalElement"},
        {SubstanceClass::glycans, "", "S1", ""},
        {SubstanceClass::oligonucleotides, "", "P1", "invalidAdditionalElement"},
        {SubstanceClass::peptides, "", "N1", "invalidAdditionalElement"},
        {SubstanceClass::peptides, "Cl3", "Cl2", "elmentLowerBiggerThanElementUpper"},
        {SubstanceClass::peptides, "", "Cl2", ""},
    };
    for (const auto& c : cases) {
        DeisotopingParameters p = defaults();
        p.chargeRange = {1, 1};
        // One charge and a short m/z range leave few buckets to build for each case.
        p.mzRangesEnd = 300;
        p.substanceClass = c.substance;
        p.elementsLower = c.lower;
        p.elementsUpper = c.upper;
        // The check happens in the constructor, so no pattern has to be requested to see the
        // event.
        EXPECT_EQ(eventOf([&] { AveraginePatternSource2 s(p); }), c.event) << c.lower << "/" << c.upper;
    }
}

TEST(AveragineSource, VariantsWithAdditionalElementsAreChosenByTheObservedIntensities) {
    DeisotopingParameters p = defaults();
    p.elementsUpper = "Cl2";
    AveraginePatternSource2 source(p);
    EXPECT_TRUE(source.usesIntensities(true));
    EXPECT_FALSE(source.usesIntensities(false));
    EXPECT_TRUE(source.hasAdditionalElements());
    // The variants are not reachable through the general bucket type, hence the cast. The ASSERT
    // guards the accesses that follow.
    const auto bucket = std::dynamic_pointer_cast<const VectorPatternBucket>(source.getBucket(500.0, 1));
    ASSERT_TRUE(bucket);
    ASSERT_EQ(bucket->variants().size(), 2u);  // +Cl1 and +Cl2; the plain averagine is the reference
    // Chlorine puts much weight on the +2 position: observed like Cl2 selects the Cl2 variant.
    const std::vector<float> cl2(bucket->variants()[1].intensities.begin(), bucket->variants()[1].intensities.end());
    const IsotpPattern chosen = source.getPattern(500.0, 1, &cl2, true);
    EXPECT_EQ(chosen.intensities, bucket->variants()[1].intensities);
    // Without observed intensities there is nothing to choose by, and the reference pattern is
    // returned.
    EXPECT_EQ(source.getPattern(500.0, 1, nullptr, true).intensities, bucket->reference().intensities);
    EXPECT_GE(bucket->maxPatternLength(), static_cast<int>(bucket->reference().mzs.size()));
}

// The observed {1, 1} is equally far from {1, 0} and {0, 1}. Taking the first variant keeps the
// choice repeatable and dependent only on their order.
TEST(AveragineSource, EqualDistancesSelectTheFirstVariant) {
    const VectorPatternBucket bucket(pattern({100}, {1}), {pattern({100, 101}, {1, 0}), pattern({100, 101}, {0, 1})});
    const std::vector<float> observed{1, 1};
    EXPECT_EQ(bucket.selectPattern(1, &observed).intensities, (std::vector<float>{1, 0}));
}

// The reference and the variant have isotope steps of 1.002 and 1.004. At charge 2 these become
// 0.5010 and 0.5020, and the tolerance is added on both sides.
TEST(AveragineSource, SearchIntervalsFollowTheDifferenceTable) {
    auto bucket = std::make_shared<VectorPatternBucket>(pattern({100.0, 101.002}, {1, 1}),
                                                        std::vector<IsotpPattern>{pattern({100.0, 101.004}, {1, 1})});
    const double seed = 600.0, tol = 0.01;
    const AveragineMzPredictor p(seed, tol, 2, bucket);
    // Position 0 is centred on the seed, whatever m/z is passed as the starting point.
    const auto zero = p.searchInterval(612.3, 0);
    EXPECT_DOUBLE_EQ(zero.lower, seed - tol);
    EXPECT_DOUBLE_EQ(zero.upper, seed + tol);
    const auto one = p.searchInterval(seed, 1);
    EXPECT_NEAR(one.lower, seed + 0.5010 - tol, 1e-9);
    EXPECT_NEAR(one.upper, seed + 0.5020 + tol, 1e-9);
    // Downwards the ends swap: the larger step now gives the lower bound.
    const auto below = p.searchInterval(seed, -1);
    EXPECT_NEAR(below.lower, seed - 0.5020 - tol, 1e-9);
    EXPECT_NEAR(below.upper, seed - 0.5010 + tol, 1e-9);
    // No entry for two steps: the nominal spacing, in the direction of the position.
    const auto two = p.searchInterval(seed, 2);
    EXPECT_NEAR(two.lower, seed + 2 * 1.0025 / 2 - tol, 1e-9);
    EXPECT_NEAR(two.upper, seed + 2 * 1.0025 / 2 + tol, 1e-9);
    EXPECT_EQ(p.numberOfIsotopes(), 2);
    // An isotope found half a step or more off the nominal spacing (wide tolerances):
    // the next position still lies a step beyond it, never around it.
    for (const int a : {2, -2}) {
        // An offset of 1.9 steps would round to 2, the very position being looked for. The search
        // must still move on by one full step from the isotope found.
        const double found = seed + (a > 0 ? 1.9 : -1.9) * 1.0025 / 2;
        const auto next = p.searchInterval(found, a);
        EXPECT_FALSE(next.contains(found)) << a;
        if (a > 0) {
            EXPECT_NEAR(next.lower, found + 0.5010 - tol, 1e-9);
        }
        if (a < 0) {
            EXPECT_NEAR(next.upper, found - 0.5010 + tol, 1e-9);
        }
    }

    // Without a bucket the nominal spacing is used, and one isotope is reported. A negative charge
    // counts by its size, so the step is 1.0025 / 3.
    const AveragineMzPredictor none(seed, tol, -3, nullptr);
    EXPECT_EQ(none.numberOfIsotopes(), 1);
    const auto nominal = none.searchInterval(seed, -1);
    EXPECT_NEAR(nominal.upper, seed - 1.0025 / 3 + tol, 1e-9);
}

std::shared_ptr<PatternSource> averagine(const DeisotopingParameters& p) {
    return std::make_shared<AveraginePatternSource2>(p);
}

// Sources are shared by the settings that shape the patterns. Changing the mass tolerance or the
// minimum correlation finds the same source again, while new element limits or another charge
// range add one each.
TEST(PatternSourceCache, OneSourcePerPatternSettings) {
    PatternSourceCache cache(averagine);
    DeisotopingParameters p = defaults();
    p.mzRangesEnd = 500;
    cache.get(p);
    p.massTolerance = 0.5;
    p.minCorrelation = 0.1;
    cache.get(p);
    EXPECT_EQ(cache.size(), 1u);
    p.elementsUpper = "Cl1";
    cache.get(p);
    EXPECT_EQ(cache.size(), 2u);
    p.chargeRange = {2, 2};
    cache.get(p);
    p.chargeRange = {3, 3};
    cache.get(p);
    EXPECT_EQ(cache.size(), 4u);
}

TEST(PatternSourceCache, ConcurrentRequestsBuildOneSource) {
    std::atomic<int> builds{0};
    PatternSourceCache cache([&](const DeisotopingParameters& p) {
        ++builds;
        // The pause keeps the first build open long enough for the other threads to ask for the
        // same settings meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return averagine(p);
    });
    DeisotopingParameters p = defaults();
    p.mzRangesEnd = 200;
    std::vector<std::thread> threads;
    // Sized in advance, so each thread writes only its own element and no lock is needed.
    std::vector<std::shared_ptr<PatternSource>> got(8);
    // The index is captured by value because the loop changes it. The settings are shared by
    // reference and only read until the threads are joined.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = cache.get(p); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    for (const auto& s : got) ASSERT_TRUE(s);
    EXPECT_NE(got[0], got[1]);  // every run has its own clone
}

// A build that throws leaves no entry behind, so the next request runs the builder again and
// reports the same event. That makes two builds and a cache of size 0.
TEST(PatternSourceCache, AFailedBuildIsTriedAgain) {
    int builds = 0;
    PatternSourceCache cache([&](const DeisotopingParameters& p) {
        ++builds;
        return averagine(p);
    });
    DeisotopingParameters p = defaults();
    p.elementsUpper = "S1";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(eventOf([&] { cache.get(p); }), "invalidAdditionalElement");
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(cache.size(), 0u);
    // The process-wide cache has to follow the same rule, so the second call must report the event
    // again.
    EXPECT_EQ(eventOf([&] { getPatternSource(p); }), "invalidAdditionalElement");
    EXPECT_EQ(eventOf([&] { getPatternSource(p); }), "invalidAdditionalElement");
}

}  // namespace
