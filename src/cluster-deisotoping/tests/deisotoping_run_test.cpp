// Whole runs on planted cluster tables: every planted envelope becomes one feature.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/result_records.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::deisotoping_testkit;

// Plants synthetic isotope envelopes in cluster tables, runs the whole de-isotoping over them and
// compares the features found with what was planted. Each planted entry is turned into peak lists,
// each list becomes one cluster of a table, and process fills a map from that table. The map is
// then matched back to the entries by charge and monoisotopic m/z, or compared with the map of
// another run through its hash. The random inputs start from fixed seeds, so a failure can be
// repeated with the same standard library.
struct Planted {
    double mono;
    int charge;
    float rt;
    float height;
};

// Equal counts together with a match for each entry make the relation one to one, because no two
// entries of kPlanted share both charge and m/z. The ASSERT macros leave this helper but not the
// test that called it, so the caller's later checks still run after a failure here.
template <class Map>
void expectRecovered(const Map& map, const std::vector<Planted>& planted, bool withMobility) {
    EXPECT_EQ(map.isotopeClusters.size(), planted.size());
    for (const auto& p : planted) {
        const auto it = std::find_if(map.isotopeClusters.begin(), map.isotopeClusters.end(), [&](const auto& r) {
            return r.charge == p.charge && std::fabs(r.mzMono - p.mono) < 1e-3;
        });
        // Stops before the end iterator would be dereferenced below.
        ASSERT_NE(it, map.isotopeClusters.end()) << p.mono << " z=" << p.charge;
        EXPECT_TRUE(it->rtInterval.contains(p.rt));
        EXPECT_EQ(it->mobility.has_value(), withMobility);
        EXPECT_EQ(it->clusters.size(), it->clusterIntensities.size());
        EXPECT_GE(it->clusters.size(), 3u);
        ASSERT_TRUE(it->monoisotopicCluster);
        // Tighter than the 1e-3 of the search above: the cluster named as monoisotopic has to be
        // the planted one itself, not an isotope about 1.003 / charge further up.
        EXPECT_NEAR(it->monoisotopicCluster->template get<tags::MZ>(), p.mono, 1e-6);
        EXPECT_FALSE(it->enforced);
    }
}

// The three-dimensional test finds the last entry by an intensity above 1e5. A further entry
// stronger than that would make its search ambiguous.
const std::vector<Planted> kPlanted = {
    {500.2500, 1, 60, 1e5f},  {650.3300, 2, 120, 5e4f}, {720.4100, 3, 180, 3e4f},
    {800.4000, 2, 240, 4e4f}, {801.0000, 3, 240, 3e4f},  // overlapping in RT and m/z
    {900.5000, 2, 300, 1e6f},                            // the strongest: a saturated seed
};

TEST(DeisotopingRun, PlantedThreeDimensionalEnvelopesAreRecovered) {
    std::vector<std::vector<Peak3>> lists;
    for (const auto& p : kPlanted) {
        // The envelope's lists are taken by non-const reference so that they can be moved out of
        // the temporary instead of copied.
        for (auto& l : averagineEnvelope(p.mono, p.charge, p.rt, p.height)) lists.push_back(std::move(l));
    }
    const LcmsClusterTable table = lcmsClusters(lists);
    auto body = configured<LcmsClusterDeisotoping<LcmsClusterTable>>();
    LcmsClusterDeisotoping<LcmsClusterTable>::Map map;
    // Has to exist before process runs, since the closing record is written during the run.
    vexo::testing::LogCapture log;
    body.process(table, {}, map);
    expectRecovered(map, kPlanted, false);
    EXPECT_TRUE(
        log.has("INFO", "cluster deisotoping done. Found " + std::to_string(kPlanted.size()) + " isotope clusters."));
    // The saturated envelope's feature ends up with the seed read at its apex, where
    // every isotope is seen at full height.
    const auto& strongest = *std::find_if(map.isotopeClusters.begin(), map.isotopeClusters.end(),
                                          [](const auto& r) { return r.intensity > 1e5f; });
    // 300 and 1e6 are exact as float and are expected to come through unchanged, so no tolerance
    // is given.
    EXPECT_EQ(strongest.rt, 300.0f);
    EXPECT_EQ(strongest.intensity, 1e6f);
}

// All envelopes lie at mobility 0.9 with no offset between isotopes. Mobility therefore cannot
// help to tell the two overlapping envelopes at RT 240 apart; m/z and charge have to do it.
TEST(DeisotopingRun, PlantedFourDimensionalStringEnvelopesAreRecovered) {
    std::vector<std::vector<Peak4>> lists;
    for (const auto& p : kPlanted) {
        for (auto& l : averagineEnvelope4d(p.mono, p.charge, p.rt, p.height, 0.9f, 0.0f)) lists.push_back(std::move(l));
    }
    const TimsClusterTable table = timsClusters(lists);
    auto body = configured<LcmsClusterDeisotoping<TimsClusterTable>>(
        [](auto& set) { set.setParameterValue("timsRasterClusters", false); });
    LcmsClusterDeisotoping<TimsClusterTable>::Map map;
    body.process(table, {}, map);
    expectRecovered(map, kPlanted, true);
    for (const auto& r : map.isotopeClusters) {
        ASSERT_TRUE(r.mobilityInterval);
        EXPECT_TRUE(r.mobilityInterval->contains(0.9f));
    }
}

// One envelope, two tolerances: at 0 the offset of 1e-4 already keeps the isotopes apart and no
// feature results, not even one of a single cluster. At 0.01, a hundred times the offset, they
// join into one feature.
TEST(DeisotopingRun, IsotopesAtSlightlyDifferentMobilitiesNeedTheMobilityTolerance) {
    const TimsClusterTable table = timsClusters(averagineEnvelope4d(700.35, 2, 100, 5e4f, 0.9f, 1e-4f));
    for (double tolerance : {0.0, 0.01}) {
        // A new body for each tolerance, so that nothing set or computed in the first pass reaches
        // the second.
        auto body = configured<LcmsClusterDeisotoping<TimsClusterTable>>([&](auto& set) {
            set.setParameterValue("timsRasterClusters", false);
            set.setParameterValue("mobilityTolerance_", tolerance);
        });
        LcmsClusterDeisotoping<TimsClusterTable>::Map map;
        body.process(table, {}, map);
        EXPECT_EQ(map.isotopeClusters.size(), tolerance > 0 ? 1u : 0u) << tolerance;
    }
}

}  // namespace

namespace {

TEST(DeisotopingRun, SeedsSearchedConcurrentlyGiveTheResultOfOneSeedAtATime) {
    // Crowded envelopes of charges 1 to 3 (overlapping in RT and m/z, so that clusters
    // compete), more clusters than one batch of seeds.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> mz(400, 440);
    std::uniform_real_distribution<float> rt(50, 90);
    std::uniform_int_distribution<int> charge(1, 3);
    std::uniform_real_distribution<float> height(1e3f, 1e5f);
    std::vector<std::vector<Peak3>> lists;
    for (int i = 0; i < 500; ++i) {
        // C++ leaves the order of these four draws open, so the envelopes may differ between
        // compilers. That does no harm here, because the runs compared below share one table.
        for (auto& l : averagineEnvelope(mz(random), charge(random), rt(random), height(random))) {
            lists.push_back(std::move(l));
        }
    }
    // Guards the premise of the test: 500 envelopes have to give more than four clusters each on
    // average, or the table would be too small to spread over batches.
    ASSERT_GT(lists.size(), 2000u);
    const LcmsClusterTable table = lcmsClusters(lists);
    const auto run = [&table](bool oneByOne) {
        auto body = configured<LcmsClusterDeisotoping<LcmsClusterTable>>([oneByOne](auto& set) {
            // A traced run goes seed by seed; the traced m/z lies outside the data.
            set.setParameterValue("debugTraceRequested", oneByOne);
            set.setParameterValue("debugTraceMz", 5000.0);
        });
        LcmsClusterDeisotoping<LcmsClusterTable>::Map map;
        body.process(table, {}, map);
        return map;
    };
    const auto concurrent = run(false);
    const auto oneByOne = run(true);
    // Equal hashes would prove little if both maps were nearly empty.
    EXPECT_GT(concurrent.isotopeClusters.size(), 100u);
    EXPECT_EQ(lcms_cluster_deisotoping::resultHash(concurrent, ~0u),
              lcms_cluster_deisotoping::resultHash(oneByOne, ~0u));
    // A repeated concurrent run shows that the result does not depend on how the threads happen to
    // be scheduled.
    EXPECT_EQ(lcms_cluster_deisotoping::resultHash(concurrent, ~0u),
              lcms_cluster_deisotoping::resultHash(run(false), ~0u));
}

}  // namespace

namespace {

/// The row IDs of a record's member clusters, each once.
template <class Record>
bool everyClusterOnce(const Record& record) {
    // insert reports false in its second member when the ID is already present, so the first
    // repeated cluster ends the check.
    std::set<std::uint64_t> ids;
    for (std::size_t k = 0; k < record.clusters.size(); ++k) {
        if (!ids.insert(record.clusters.getRow(k).template get<tags::ID>()).second) return false;
    }
    return true;
}

TEST(DeisotopingRun, WideMassTolerancesKeepEveryClusterOnceInAFeature) {
    // Envelopes of charges 1 to 5 crowded into 10 m/z and 20 s: once the tolerance
    // reaches a fraction of the isotope spacing, the search windows of neighbouring
    // isotope positions overlap and the isotopes found drift off the nominal spacing.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> mz(400, 410);
    std::uniform_real_distribution<float> rt(50, 70);
    std::uniform_int_distribution<int> charge(1, 5);
    std::uniform_real_distribution<float> height(1e3f, 1e5f);
    std::vector<Planted> planted;
    // Inside braces the draws run from left to right, so the fields of an entry use the random
    // numbers in a fixed order.
    for (int i = 0; i < 120; ++i) planted.push_back({mz(random), charge(random), rt(random), height(random)});
    std::vector<std::vector<Peak3>> lists3;
    std::vector<std::vector<Peak4>> lists4;
    // Both tables come from the same entries, so the runs with and without mobility face the same
    // crowding.
    for (const auto& p : planted) {
        for (auto& l : averagineEnvelope(p.mono, p.charge, p.rt, p.height)) lists3.push_back(std::move(l));
        for (auto& l : averagineEnvelope4d(p.mono, p.charge, p.rt, p.height, 0.9f, 0.0f))
            lists4.push_back(std::move(l));
    }
    const LcmsClusterTable table3 = lcmsClusters(lists3);
    const TimsClusterTable table4 = timsClusters(lists4);
    // Isotopes of charge 5 lie about 1.003 / 5 = 0.2 m/z apart, those of charge 1 about 1.0. The
    // list runs from far below the narrowest spacing to far above the widest; 1e300 is still
    // finite, but adding an m/z to it leaves it unchanged.
    for (const double tolerance : {0.007, 0.02, 0.05, 0.07, 0.1, 0.5, 1e300}) {
        // Names the tolerance in failure messages, which otherwise show just the m/z and charge of
        // the feature.
        SCOPED_TRACE(tolerance);
        auto body3 = configured<LcmsClusterDeisotoping<LcmsClusterTable>>(
            [tolerance](auto& set) { set.setParameterValue("massTolerance", tolerance); });
        LcmsClusterDeisotoping<LcmsClusterTable>::Map map3;
        body3.process(table3, {}, map3);
        auto body4 = configured<LcmsClusterDeisotoping<TimsClusterTable>>([tolerance](auto& set) {
            set.setParameterValue("massTolerance", tolerance);
            set.setParameterValue("timsRasterClusters", false);
        });
        LcmsClusterDeisotoping<TimsClusterTable>::Map map4;
        body4.process(table4, {}, map4);
        // An unbounded tolerance puts every cluster of a seed's time into its first
        // window; what is left to find there may well be nothing.
        if (tolerance < 1) {
            EXPECT_FALSE(map3.isotopeClusters.empty());
            EXPECT_FALSE(map4.isotopeClusters.empty());
        }
        for (const auto& r : map3.isotopeClusters) EXPECT_TRUE(everyClusterOnce(r)) << r.mzMono << " z=" << r.charge;
        for (const auto& r : map4.isotopeClusters) EXPECT_TRUE(everyClusterOnce(r)) << r.mzMono << " z=" << r.charge;
    }
}

}  // namespace
