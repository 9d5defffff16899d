// Candidate selection, the isotope-cluster tree and overlap resolution.

#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/isotope_cluster_tree.hpp"
#include "vexo/algorithm/cluster-deisotoping/main_loop.hpp"
#include "vexo/algorithm/cluster-deisotoping/precursor_association.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;
using namespace vexo::algorithm::deisotoping_testkit;

/// A pattern source that hands out one fixed pattern and records what it was asked.
class FixedSource : public PatternSource {
public:
    explicit FixedSource(IsotpPattern p, bool elements = false) : pattern_(std::move(p)), elements_(elements) {}
    // Charge and intensities are ignored. The masses are recorded in call order, so a test can
    // check which start rows were tried and in what sequence.
    IsotpPattern getPattern(double mz, int, const std::vector<float>*, bool withElements) override {
        asked.push_back(mz);
        if (withElements) ++elementPasses;
        return pattern_;
    }
    // No predictor is available here, so this source only suits code that does not need one.
    std::shared_ptr<MzPredictor> getPredictor(double, int, double) override { return nullptr; }
    bool usesIntensities(bool) const override { return false; }
    bool hasAdditionalElements() const override { return elements_; }
    // The clone gets the pattern and the flag but starts with an empty record. Calls made on a
    // clone do not show up in the original's asked or elementPasses.
    std::shared_ptr<PatternSource> clone() const override { return std::make_shared<FixedSource>(pattern_, elements_); }

    std::vector<double> asked;
    int elementPasses = 0;

private:
    IsotpPattern pattern_;
    bool elements_;
};

IsotpPattern pattern(std::vector<double> mzs, std::vector<double> intensities) {
    return IsotpPattern(mzs, intensities, false, 0);
}

/// Seven rows, seed row 3, every row with one correlating candidate.
CandidateGrid fullGrid(const std::vector<float>& intensities) {
    CandidateGrid grid;
    for (std::size_t r = 0; r < intensities.size(); ++r) {
        // The offset counts from seed row 3 and the m/z step of 0.5 fits charge 2: row 0 has
        // offset -3 at m/z 500.0, row 3 has offset 0 at 501.5. An intensity of 0 still yields a
        // candidate, so no row is empty.
        grid.push_back({ComponentData{static_cast<std::int32_t>(r) - 3, 500.0 + static_cast<double>(r) * 0.5,
                                      intensities[r], r, true}});
    }
    return grid;
}

TEST(CandidateSelection, MonoisotopicGuessesDropTheRemainderOfTheRowDistance) {
    const auto params = std::make_shared<const DeisotopingParameters>();
    for (int charge : {1, 2}) {
        FixedSource source(IsotpPattern{});
        selectBestMatch(source, fullGrid({1, 1, 1, 1, 1, 1, 1}), params, 1, 1000.0, charge, 3, false, nullptr);
        // Start rows 0 to 3 lie 3, 2, 1 and 0 rows below the seed. Integer division by the charge
        // turns this into whole mass steps: 3, 2, 1, 0 for charge 1, but 1, 1, 0, 0 for charge 2,
        // hence the repeated values.
        const std::vector<double> expected =
            charge == 1 ? std::vector<double>{997, 998, 999, 1000} : std::vector<double>{999, 999, 1000, 1000};
        EXPECT_EQ(source.asked, expected) << charge;
    }
    FixedSource source(IsotpPattern{});
    EXPECT_FALSE(selectBestMatch(source, {}, params, 1, 1000.0, 1, 3, false, nullptr));
    // A grid without rows and a grid of seven rows without candidates both give no match.
    EXPECT_FALSE(selectBestMatch(source, CandidateGrid(7), params, 1, 1000.0, 1, 3, false, nullptr));
}

TEST(CandidateSelection, ASeedOutsideTheEssentialIsotopesIsNeverAccepted) {
    const auto params = std::make_shared<const DeisotopingParameters>();
    // Only the start row 0 places the seed (row 3) on the weak fourth peak.
    FixedSource source(pattern({500, 500.5, 501, 501.5}, {1.0, 0.9, 0.8, 0.01}));
    std::ostringstream trace;
    // Rows 0 to 3 hold 100, 90, 80 and 1, exactly the pattern's proportions. Start row 0 would
    // therefore win on shape alone, and only the rule about the seed can reject it.
    const auto best =
        selectBestMatch(source, fullGrid({100, 90, 80, 1, 0.5f, 0.2f, 0.1f}), params, 1, 501.5, 2, 3, false, &trace);
    EXPECT_NE(trace.str().find("   => NOT ACCEPTED (SEED NOT ESSENTIAL)"), std::string::npos);
    // Another start row may still be accepted, or none at all; the test only rules out row 0.
    if (best) {
        EXPECT_NE(best->patternStart(), 0);
    }
}

TEST(CandidateSelection, APatternEndingBeforeTheSeedRowNeverHoldsTheSeed) {
    const auto params = std::make_shared<const DeisotopingParameters>();
    // Three peaks from row 0 end at row 2; the seed is row 3.
    FixedSource source(pattern({500, 500.5, 501}, {0.5, 1.0, 0.6}));
    std::ostringstream trace;
    // Rows 0 to 2 hold 50, 100 and 60, a perfect fit for the pattern, while the strong seed in row
    // 3 is left out. The good fit must not outweigh that.
    const auto best =
        selectBestMatch(source, fullGrid({50, 100, 60, 90, 0, 0, 0}), params, 1, 501.5, 2, 3, false, &trace);
    EXPECT_NE(trace.str().find("   => NOT ACCEPTED (SEED NOT ESSENTIAL)"), std::string::npos);
    if (best) {
        // A three-peak pattern covers the rows from its start to start + 2, so its exclusive end
        // must lie beyond row 3. The earliest start that holds the seed is row 1.
        EXPECT_GT(best->patternStart() + 3, 3);
    }
}

TEST(CandidateSelection, AGoodMatchSkipsTheAdditionalElementsPass) {
    const auto params = std::make_shared<const DeisotopingParameters>();
    // The source offers additional elements. Without that, a count of zero would not show that the
    // second pass was skipped because of the good match.
    FixedSource good(pattern({500, 500.5, 501}, {0.5, 1.0, 0.6}), true);
    auto best = selectBestMatch(good, fullGrid({0, 0, 0, 50, 100, 60, 0}), params, 1, 500.0, 2, 3, false, nullptr);
    ASSERT_TRUE(best);
    EXPECT_TRUE(best->isGood());
    EXPECT_EQ(good.elementPasses, 0);
    FixedSource poor(pattern({500, 500.5, 501}, {0.5, 1.0, 0.6}), true);
    // The observed 100, 5, 90 has its minimum where the pattern has its maximum, so the plain pass
    // finds no good match and the patterns with additional elements are requested.
    selectBestMatch(poor, fullGrid({0, 0, 0, 100, 5, 90, 0}), params, 1, 500.0, 2, 3, false, nullptr);
    EXPECT_GT(poor.elementPasses, 0);
}

TEST(ChargeList, FallingChargesTimesThePolarity) {
    EXPECT_EQ(makeChargeList(1, 3, 1), (std::vector<int>{3, 2, 1}));
    // The sign is applied to the falling list, so negative charges rise numerically while their
    // magnitude still falls. Charge -3 comes before -1.
    EXPECT_EQ(makeChargeList(1, 3, -1), (std::vector<int>{-3, -2, -1}));
    EXPECT_EQ(makeChargeList(1, 4, -1), (std::vector<int>{-4, -3, -2, -1}));
    EXPECT_EQ(makeChargeList(2, 2, 1), (std::vector<int>{2}));
}

/// Six plateau clusters at RT 0..10; clusters 0-2 and 3-5 are two isotope series.
struct ClusterFixture {
    // Traces 0 to 4 are centred at RT 5 with 21 points 0.5 apart, which gives 0 to 10. Traces 1
    // and 3 share m/z 500.5, and traces 2 and 4 share 501.0. Trace 5 stands alone at m/z 700
    // around RT 50.
    ClusterFixture()
        : table(lcmsClusters({gaussianTrace(500.0, 5, 2, 0.5f, 21, 100), gaussianTrace(500.5, 5, 2, 0.5f, 21, 80),
                              gaussianTrace(501.0, 5, 2, 0.5f, 21, 40), gaussianTrace(500.5, 5, 2, 0.5f, 21, 80),
                              gaussianTrace(501.0, 5, 2, 0.5f, 21, 60), gaussianTrace(700.0, 50, 2, 0.5f, 21, 10)})),
          input(&table, nullptr, {}, false, nullptr, vexo::logging::Logger::getLogger("vexo.test.T")) {
        // Some tests build isotope clusters with a single member, so both minimum counts are
        // lowered to 1.
        params.minNumClusters = 1;
        params.minNumClusters_enforce = 1;
    }

    /// An isotope cluster whose members are the given (cluster index, intensity) pairs.
    IsotopeClusterPtr cluster(const std::vector<std::pair<std::uint64_t, float>>& members, int charge,
                              std::uint64_t id) {
        Components c;
        std::vector<float> p;
        std::vector<double> mzs;
        for (const auto& [index, intensity] : members) {
            // The size is read before the element is added, so the members get the offsets 0, 1, 2
            // and so on. Every component carries m/z 500, while the pattern's m/z values come from
            // the input clusters.
            c.emplace_back(ComponentData{static_cast<std::int32_t>(c.size()), 500, intensity, index, true});
            p.push_back(intensity);
            mzs.push_back(input.clusters[index]->getMz());
        }
        // The given intensities serve both as pattern and as observation, so the shape fits by
        // construction. The parameters are copied at this moment; later changes to params reach
        // only clusters built afterwards.
        Match m(0, 0, p, mzs, c, 0, false, std::make_shared<const DeisotopingParameters>(params));
        // The first member supplies the apex and the seed index, so members must not be empty.
        return std::make_shared<IsotopeCluster>(input, params, input.clusters[members[0].first]->getApex(false), false,
                                                std::move(m), charge, id, members[0].first, TraceTag{});
    }

    // Members are initialised in declaration order. The table must come before input, which is
    // constructed from its address, and it is also destroyed after it.
    LcmsClusterTable table;
    InputData<Cluster3D> input;
    DeisotopingParameters params;
};

TEST(IsotopeClusterTree, TouchingBoxesIntersectAndRemovedClustersAreGone) {
    ClusterFixture f;
    IsotpClusterTree<Cluster3D> tree;
    EXPECT_TRUE(tree.getAll().empty());
    const auto a = f.cluster({{0, 100}, {1, 80}}, 2, 0);
    const auto b = f.cluster({{5, 10}}, 1, 1);
    tree.insert(a, Box3D{{0, 10}, {500, 501}, std::nullopt});
    tree.insert(b, Box3D{{10, 20}, {700, 701}, std::nullopt});
    EXPECT_EQ(tree.getAll().size(), 2u);
    // The boxes end and begin at RT 10, and a query of zero width there finds both, so the bounds
    // are inclusive.
    EXPECT_EQ(tree.getIntersecting(Box3D{{10, 10}, {0, 1000}, std::nullopt}).size(), 2u);
    // The 3d tree ignores the mobility of a query box.
    EXPECT_EQ(tree.getIntersecting(Box3D{{10, 10}, {0, 1000}, ClosedInterval<float>{5, 6}}).size(), 2u);
    auto found = tree.getIntersecting(Box3D{{15, 15}, {700, 700}, std::nullopt});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].cluster, b);
    // Removal takes the entry as returned by a query, because that entry carries the box under
    // which the cluster was stored.
    tree.remove(found[0]);
    EXPECT_EQ(tree.getAll().size(), 1u);
    EXPECT_TRUE(tree.getIntersecting(Box3D{{15, 15}, {700, 700}, std::nullopt}).empty());
    // A value the index does not hold: the error, and the map keeps the cluster.
    IsotpClusterEntry stale = tree.getAll().front();
    // Only the copy's box changes. The index is searched by box and cluster together, so the
    // altered entry is not found although its cluster is stored.
    stale.m_bbox2d->max_corner().set<0>(99.0);
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { tree.remove(stale); }),
              "IsotpClusterTree::remove: value not found");
    EXPECT_EQ(tree.getAll().front().cluster, a);
    // This entry has a 3-d box but no 2-d one. The 3d tree needs the 2-d box, so it fails with a
    // different message before any search.
    IsotpClusterEntry foreign{std::nullopt, geo::Box3{}, a};
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { tree.remove(foreign); }),
              "IsotpClusterTree<Cluster3D>::remove: m_bbox2d not set");
}

TEST(IsotopeClusterTree, FourDimensionalTreeNeedsMobilityToStore) {
    ClusterFixture f;
    IsotpClusterTree<Cluster4D> tree;
    const auto a = f.cluster({{0, 100}}, 1, 0);
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] {
                  tree.insert(a, Box3D{{0, 1}, {0, 1}, std::nullopt});
              }),
              "in Box3D::box3d(): mobility not set");
    tree.insert(a, Box3D{{0, 1}, {0, 1}, ClosedInterval<float>{1.0f, 1.1f}});
    // A single hit also shows that the refused insert above left nothing behind. Queries without
    // mobility, whether a box lacking it or a 2-d box, match at any mobility, while a query with a
    // range must touch the stored one.
    EXPECT_EQ(tree.getIntersecting(Box3D{{0, 1}, {0, 1}, std::nullopt}).size(), 1u);
    EXPECT_EQ(tree.getIntersecting(geo::Box2{{0, 0}, {1, 1}}).size(), 1u);
    EXPECT_TRUE(tree.getIntersecting(Box3D{{0, 1}, {0, 1}, ClosedInterval<float>{1.2f, 1.3f}}).empty());
}

TEST(IsotopeClusterTree, AcceptanceBoxIsWidenedByOneHundredThousandth) {
    ClusterFixture f;
    const auto c = f.cluster({{1, 80}, {3, 80}}, 2, 0);  // both members at m/z 500.5
    const Box3D box = acceptanceBox(f.input, *c);
    // Both members share one m/z, so the unwidened interval has no width at all. Adding 1e-5 on
    // each side gives 2e-5.
    EXPECT_NEAR(box.mz.upper - box.mz.lower, 2e-5, 1e-12);
    EXPECT_FLOAT_EQ(box.rt.lower, 0.0f - 1e-5f);
}

TEST(OverlapResolution, KeepDecisions) {
    ClusterFixture f;
    // Pairs are (input cluster index, intensity), and enforcedInputs are indices of the same kind.
    // Overlap is judged by shared intensity: in the second case cluster 0 holds 100 of a's 180 and
    // 100 of b's 160, both more than half, whereas 50 of 100 in the fourth case does not count.
    struct Case {
        std::vector<std::pair<std::uint64_t, float>> a, b;
        int chargeA, chargeB;
        bool assignConflicting, enforcedA;
        std::vector<std::uint64_t> enforcedInputs;
        bool keepA, keepB;
        const char* what;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{{0, 100}, {1, 80}}, {{3, 80}, {4, 60}}, 2, 2, true, false, {}, true, true, "no overlap keeps both"},
        {{{0, 100}, {1, 80}}, {{0, 100}, {4, 60}}, 2, 2, true, false, {}, true, false, "same charge, close: the better"},
        {{{0, 100}, {1, 80}}, {{0, 100}, {4, 60}}, 2, 2, false, false, {}, true, false, "also without assignConflicting"},
        {{{0, 50}, {1, 50}}, {{0, 50}, {4, 50}}, 2, 2, true, false, {}, true, true, "overlap exactly 0.5 is none"},
        {{{0, 100}, {1, 80}}, {{0, 100}, {4, 60}}, 2, 1, true, false, {4}, true, true,
         "other charge: the weaker survives through its enforced input"},
        {{{0, 100}, {1, 80}}, {{3, 80}, {4, 60}}, 2, 2, true, true, {1}, true, true,
         "an enforced cluster with its own enforced input stays beside a good one"},
        {{{0, 100}, {4, 80}}, {{0, 100}, {4, 60}, {2, 40}}, 2, 2, true, true, {4}, false, true,
         "an enforced cluster whose enforced inputs the other holds goes"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // All cases share one fixture, so flags set by the previous case must be cleared first.
        for (auto* cl : f.input.clusters) cl->enforce = false;
        for (auto i : c.enforcedInputs) f.input.clusters[i]->enforce = true;
        // Set before the clusters are built, because each of them copies the parameters into its
        // match.
        f.params.assignConflicting = c.assignConflicting;
        const auto a = f.cluster(c.a, c.chargeA, 0);
        const auto b = f.cluster(c.b, c.chargeB, 1);
        a->enforced = c.enforcedA;
        const auto [keepA, keepB] = resolveConflict(f.input, *a, *b, f.params);
        EXPECT_EQ(keepA, c.keepA) << c.what;
        EXPECT_EQ(keepB, c.keepB) << c.what;
    }
}

/// A tree that hands out its entries in a fixed order and lets every entry meet every other.
class OrderedTree : public IsotpClusterTreeBase {
public:
    explicit OrderedTree(std::vector<IsotopeClusterPtr> clusters) {
        // The boxes are left empty because no query here looks at them.
        for (auto& c : clusters) entries_.push_back(IsotpClusterEntry{geo::Box2{}, std::nullopt, std::move(c)});
    }
    void insert(const IsotopeClusterPtr&, const Box3D&) override {}
    void remove(const IsotpClusterEntry&) override {}
    // The result is everything in the tree, including the queried entry itself. The code under
    // test therefore has to recognise the cluster itself and decide on real overlap by its
    // members.
    std::vector<IsotpClusterEntry> getIntersecting(const IsotpClusterEntry&) const override { return entries_; }
    std::vector<IsotpClusterEntry> getIntersecting(const Box3D&) const override { return entries_; }
    std::vector<IsotpClusterEntry> getIntersecting(const geo::Box2&) const override { return entries_; }
    std::vector<IsotpClusterEntry> getAll() const override { return entries_; }

private:
    std::vector<IsotpClusterEntry> entries_;
};

std::vector<std::uint64_t> reportedIds(const IsotpClusterTreeBase& tree, const DeisotopingParameters& params,
                                       const std::map<std::uint64_t, std::uint64_t>& assigned = {}) {
    std::vector<IsotopeClusterPtr> result;
    addUnassociatedClusters(tree, result, params, assigned);
    std::vector<std::uint64_t> ids;
    for (const auto& c : result) ids.push_back(c->id);
    return ids;
}

TEST(UnassociatedClusters, AnEliminatedClusterNoLongerBlocksTheNextOne) {
    ClusterFixture f;
    // A better than B better than C; only A-B and B-C overlap.
    const auto a = f.cluster({{0, 100}, {1, 100}}, 2, 0);
    // Cluster 1 gives 100 of B's 190, just over half, though exactly half of A's 200. Cluster 2
    // gives 90 of C's 150. A and C share no member.
    const auto b = f.cluster({{1, 100}, {2, 90}}, 2, 1);
    const auto c = f.cluster({{2, 90}, {4, 60}}, 2, 2);
    // In the order A, B, C, B falls to A before C is examined, so C survives. In the reverse order
    // C is examined while B still stands and falls to it, then B falls to A, and only A is left.
    EXPECT_EQ(reportedIds(OrderedTree({a, b, c}), f.params), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(reportedIds(OrderedTree({c, b, a}), f.params), (std::vector<std::uint64_t>{0}));
    // An assigned neighbour eliminates an overlapping cluster; an enforced one is never reported.
    EXPECT_EQ(reportedIds(OrderedTree({a, b, c}), f.params, {{1, 0}}), (std::vector<std::uint64_t>{}));
    const auto d = f.cluster({{5, 10}}, 1, 3);
    // It overlaps with nothing, so the flag alone keeps it out of the result.
    d->enforced = true;
    EXPECT_EQ(reportedIds(OrderedTree({d}), f.params), (std::vector<std::uint64_t>{}));
}

TEST(IsotopeCluster, IntervalsByBoundingBoxOrHalfHeight) {
    ClusterFixture f;
    const auto box = f.cluster({{0, 100}, {1, 80}}, 2, 0);
    EXPECT_EQ(box->rtInterval, (ClosedInterval<float>{0, 10}));
    EXPECT_EQ(box->mzInterval, (ClosedInterval<double>{500.0, 500.5}));
    EXPECT_FALSE(box->mobility);
    // The interval method is read when a cluster is built, so a second cluster is made from the
    // same members and the first keeps its bounding box.
    f.params.featureIntervalMethod = FeatureIntervalMethod::FWHM;
    const auto fwhm = f.cluster({{0, 100}, {1, 80}}, 2, 0);
    // sigma 2: the half-height crossings lie 2.355 from the apex; scale 2 doubles them.
    EXPECT_NEAR(fwhm->rtFwhm, 4.71, 0.1);
    // The interval becomes about 0.29 to 9.71, slightly narrower than the bounding box of 0 to 10.
    // The tolerance allows for crossings taken from points 0.5 apart.
    EXPECT_NEAR(fwhm->rtInterval.lower, 5 - 4.71, 0.2);
    EXPECT_NEAR(fwhm->rtInterval.upper, 5 + 4.71, 0.2);
    EXPECT_EQ(fwhm->mzInterval, box->mzInterval);
}

TEST(IsotopeCluster, ASaturatedSeedKeepsItsTimeWhileTheFeatureMovesToAnUnsaturatedIsotope) {
    ClusterFixture f;  // the strongest apex is 100; 0.8 of it is the saturation level
    Components c;
    c.emplace_back(ComponentData{0, 500.0, 100, 0, true});
    c.emplace_back(ComponentData{1, 501.0, 38, 2, true});  // apex 40, below the level
    Match m(0, 0, {1.0f, 0.4f}, {500.0, 500.5}, c, 0, false, std::make_shared<const DeisotopingParameters>(f.params));
    // Cluster 0 peaks above the level of 80, so a point on its trace below that level stands in
    // for the apex. Its time therefore differs from the apex time 5.
    const Point4D below = f.input.clusters[0]->getPointBelow(80);
    // The two objects differ only in the saturation flag. The match is not moved into the first,
    // because the second needs it too.
    const IsotopeCluster saturated(f.input, f.params, below, true, m, 2, 0, 0, TraceTag{});
    EXPECT_EQ(saturated.seedRt, below.rt);
    // The time now comes from the apex of cluster 2 at RT 5, while the intensity remains that of
    // the strongest member. Without the flag the time stays at the given point.
    EXPECT_EQ(saturated.rt, 5.0f);
    EXPECT_EQ(saturated.intensity, 100.0f);
    const IsotopeCluster plain(f.input, f.params, below, false, m, 2, 0, 0, TraceTag{});
    EXPECT_EQ(plain.rt, below.rt);
    EXPECT_EQ(plain.intensity, 100.0f);
}

}  // namespace
