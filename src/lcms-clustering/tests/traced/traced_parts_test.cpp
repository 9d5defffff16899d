// The parts of the traced 3D clustering: buckets, Gaussian table, search, merge, assignment.
#include "traced_fixtures.hpp"
#include "vexo/algorithm/lcms-clustering/detail/clustering3d.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tracedtest;
using namespace vexo::algorithm::timsclustering;
using vexo::testing::messageOf;

namespace {

const vexo::logging::Logger& logger() {
    static const auto l = vexo::logging::Logger::getLogger("vexo.algorithm.clustering.tims");
    return l;
}

// The null second argument of fillBuckets keeps the input, which is const here; passing the
// table's own address instead would let it be consumed. The cell sizes come from `p`, so a test
// that needs just some filled grid can leave it at its defaults.
Clustering3DBuckets bucketGrid(const TimsFrameTable& frames, const Clustering3DParam& p = {}) {
    auto grid =
        Clustering3DBuckets::make(computeExtents(frames), p.buckSizeRt, p.buckSizeMob, p.buckSizeMz, "bucket grid");
    fillBuckets(frames, nullptr, grid, {});
    return grid;
}

/// A traced cluster at (rt, mobility, m/z) with the given widths.
TracedCluster clusterAt(std::uint64_t id, float rt, float mob, double mz, float sdRt = 3, float sdMob = 0.01f,
                        float sdMz = 0.01f) {
    // Only the id and the geometry are set. sumgy, score, density, state and aggregateIndex keep
    // their defaults, so a test has to set those its expectations depend on.
    TracedCluster c;
    c.id = id;
    c.geometry.rt = rt;
    c.geometry.mobility = mob;
    c.geometry.mz = mz;
    c.geometry.setRtSd(sdRt);
    c.geometry.setMobSd(sdMob);
    c.geometry.setMzSd(sdMz);
    return c;
}

}  // namespace

TEST(TracedBuckets, InputOrderErrors) {
    // Frame 0 has one peak, frame 1 has two with mobility falling from 1.1 to 1.0, and frame 2 has
    // none. Each case below breaks exactly one order of this table.
    const auto ordered = testkit::makeFrameTable(3, {{0, 1.1f, 500.0, 5}, {1, 1.1f, 500.0, 5}, {1, 1.0f, 501.0, 5}});
    struct Case {
        const char* message;
        TimsFrameTable (*make)(const TimsFrameTable&);
    };
    const Case cases[] = {
        {"wrong rt order",
         [](const TimsFrameTable& t) {
             auto c = t;
             // The last frame now lies before its predecessor, while retention time may not fall
             // from one frame to the next.
             c.getColumn<tags::RT>()[2] = 50.0f;
             return c;
         }},
        {"wrong mobility order",
         [](const TimsFrameTable& t) {
             auto c = t;
             auto& mob = c.getColumn<tags::Frame>()[1].getColumn<tags::Mobility>();
             // After the swap 1.0 stands before 1.1, but the scans of a frame must run from high
             // to low mobility.
             std::swap(mob[0], mob[1]);
             return c;
         }},
        {"wrong mz order",
         [](const TimsFrameTable& t) {
             auto c = t;
             auto& scan = c.getColumn<tags::Frame>()[0].getColumn<tags::Peaklist>()[0];
             // 499.0 lands behind 500.0 in the same peak list, which must ascend in m/z.
             scan.push_back(499.0, 3.0f);
             return c;
         }},
    };
    for (const auto& c : cases) {
        const auto frames = c.make(ordered);
        // Cells of 1e6 are far larger than the rt and mobility extents, so both dimensions
        // collapse to one cell and m/z alone decides the bucket.
        auto grid = Clustering3DBuckets::make(computeExtents(frames), 1e6, 1e6, 0.05, "bucket grid");
        EXPECT_EQ(messageOf<std::logic_error>([&] { fillBuckets(frames, nullptr, grid, {}); }), c.message);
    }
    // A pointer to a copy fails before anything is read or consumed.
    auto copy = ordered;
    auto grid = Clustering3DBuckets::make(computeExtents(ordered), 1e6, 1e6, 0.05, "bucket grid");
    // The copy equals the input in content and is still refused, so the check goes by address: the
    // pointer must refer to the very table passed as input.
    EXPECT_EQ(messageOf<std::logic_error>([&] { fillBuckets(ordered, &copy, grid, {}); }), "in and inPtr don't match");
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_TRUE(grid.buckets.empty());
    // Equal retention times and equal mobilities are accepted.
    const auto equal = testkit::makeFrameTable(2, {{0, 1.1f, 500.0, 5}, {0, 1.1f, 500.5, 5}}, 100.0, 0.0);
    EXPECT_NO_THROW(bucketGrid(equal));
}

TEST(TracedBuckets, GridCellsAndKeys) {
    // m/z extent exactly 1000 with 0.05 cells: trunc(20000 + 1.1) cells.
    auto grid = Clustering3DBuckets::make({10.0, 1.0, 1000.0, 0}, 1e6, 1e6, 0.05, "bucket grid");
    // 1000 / 0.05 + 1.1 is 20001.1. The whole 1 gives the upper edge a cell of its own, and the
    // extra 0.1 keeps a quotient that rounds to just under 20000 from losing that cell.
    EXPECT_EQ(grid.nMz, 20001u);
    EXPECT_EQ(grid.nRt, 1u);
    EXPECT_EQ(grid.cellCount, 20001u);
    // Negative coordinates fall into cell 0, coordinates beyond the extent into the last.
    EXPECT_EQ(grid.cellMz(-3.0), 0u);
    EXPECT_EQ(grid.cellMob(-0.5), 0u);
    // 5000 / 0.05 would be cell 100000; it is clamped to nMz - 1.
    EXPECT_EQ(grid.cellMz(5000.0), 20000u);
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast and
    // is sent to cell 0.
    EXPECT_EQ(grid.cellMz(std::nan("")), 0u);
    const auto r = grid.cellIndex({0, 1, 0, 1, 499.99, 500.11});
    // 499.99 / 0.05 is 9999.8 and 500.11 / 0.05 is 10002.2, both truncated. The upper index is the
    // cell that holds the upper bound, not one past it, so loops over the range must include it.
    EXPECT_EQ(r.mz0, 9999u);
    EXPECT_EQ(r.mz1, 10002u);
    // An empty table: extents 0, one cell per dimension, no buckets.
    const auto empty = bucketGrid(TimsFrameTable{});
    EXPECT_EQ(empty.nRt * empty.nMob * empty.nMz, 1u);
    EXPECT_TRUE(empty.buckets.empty());
    // Buckets in ascending key, peaks in rt order, the input consumed when allowed.
    auto frames = threeCompounds();
    const auto copy = frames;
    auto g = Clustering3DBuckets::make(computeExtents(frames), 1e6, 1e6, 0.05, "bucket grid");
    // Giving the table's own address allows fillBuckets to empty it, which is why the peak count
    // at the end is taken from the copy.
    fillBuckets(frames, &frames, g, {});
    EXPECT_EQ(frames.size(), 0u);
    std::uint64_t peaks = 0;
    for (std::size_t i = 0; i < g.buckets.size(); ++i) {
        if (i > 0) {
            // Strictly less: a cell never has two buckets.
            EXPECT_LT(g.buckets[i - 1].cell, g.buckets[i].cell);
        }
        // `position` maps a cell to its index in `buckets`, so the two must stay in step;
        // reordering the buckets alone would break lookups by cell.
        EXPECT_EQ(g.position.at(g.buckets[i].cell), i);
        const auto& p = g.buckets[i].peaks;
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end(), [](auto& a, auto& b) { return a.rt < b.rt; }));
        for (const auto& peak : p) EXPECT_EQ(peak.maxVal, kNoClaim);
        peaks += p.size();
    }
    // Equal totals show that no peak is dropped or stored twice on the way into the buckets.
    EXPECT_EQ(peaks, testkit::peakCount(copy));
}

TEST(TracedBuckets, GaussTableEdges) {
    const GaussTable table(2.5, 3.0);
    const double g = 2000.0 / 27.0;
    // g is the number of table steps per unit of the argument: 2000 steps cover 0 to 27.
    EXPECT_DOUBLE_EQ(table.g, g);
    EXPECT_EQ(table.lookup(0.0), 1.0);
    // The argument is rounded down to a table step, not interpolated. Just below 27 the product
    // with g is just below 2000, so entry 1999 answers.
    EXPECT_EQ(table.lookup(std::nextafter(27.0, 0.0)), std::exp(-0.5 * 1999 / g));
    // The upper end is still inside the table: 27 * g is entry 2000, which therefore has to exist.
    EXPECT_EQ(table.lookup(27.0), std::exp(-0.5 * 27.0));
    // Anything past the end yields 0. The range must be tested before the index is computed,
    // because 1e300 or infinity does not fit an integer.
    EXPECT_EQ(table.lookup(1e300), 0.0);
    EXPECT_EQ(table.lookup(std::numeric_limits<double>::infinity()), 0.0);
}

TEST(TracedSearch, GenerationsDivisorsAndIterations) {
    Clustering3DParam p;
    std::vector<std::uint64_t> divisors;
    std::vector<long> iterations, halved;
    for (int j = 0; j < 5; ++j) {
        divisors.push_back(samplingDivisor(p, j));
        iterations.push_back(iterationsOfGeneration(j, 1.0));
        halved.push_back(iterationsOfGeneration(j, 0.5));
    }
    // 12 is doubled four times for generation 0 and once less for each later one, so sampling
    // grows denser from generation to generation.
    EXPECT_EQ(divisors, (std::vector<std::uint64_t>{192, 96, 48, 24, 12}));
    // These add up to 60 iterations, the number the cancellation test of the whole run counts on.
    EXPECT_EQ(iterations, (std::vector<long>{15, 14, 12, 11, 8}));
    // Halves round up: 15 * 0.5 = 7.5 becomes 8 and 11 * 0.5 = 5.5 becomes 6.
    EXPECT_EQ(halved, (std::vector<long>{8, 7, 6, 6, 4}));
    p.samplingFactorMultiplier = 1e30;
    // The product is far beyond 64 bits and has to saturate, since casting such a double to an
    // integer is undefined.
    EXPECT_EQ(samplingDivisor(p, 0), std::numeric_limits<std::uint64_t>::max());
    // No generation: nothing.
    p = {};
    p.numGenerations = 0;
    auto grid = bucketGrid(threeCompounds());
    EXPECT_TRUE(traceClusters(grid, GaussTable(p.scaleSd, p.scaleSdWide), p, {}, logger()).empty());
}

TEST(TracedSearch, ConflictsStarvationAndClaims) {
    const auto grid = Clustering3DBuckets::make({100, 2, 1000, 0}, 20, 0.2, 0.1, "resolve grid");
    // All calls of `resolve` share this map, so entries left by one call must not influence the
    // next.
    CellMap cells;
    // The candidates are taken by value because resolveConflicts removes the losers from the
    // vector in place; the returned ids are the survivors in their remaining order.
    const auto resolve = [&](std::vector<TracedCluster> candidates, const std::vector<TracedCluster>& fixed = {}) {
        resolveConflicts(fixed, nullptr, candidates, cells, grid, logger(), 2.0, -1);
        std::vector<std::uint64_t> ids;
        for (const auto& c : candidates) ids.push_back(c.id);
        return ids;
    };
    // The two are 0.5 apart in rt at an sd of 3 and 0.001 in m/z at an sd of 0.01, close enough
    // that only one may stay.
    auto a = clusterAt(0, 50, 1.0f, 500.0), b = clusterAt(1, 50.5f, 1.0f, 500.001);
    a.sumgy = b.sumgy = 10;
    a.score = 1;
    b.score = 2;
    EXPECT_EQ(resolve({a, b}), std::vector<std::uint64_t>{1});  // the larger score survives
    b.score = 1;
    // b is passed first here, so the position in the input cannot be what decides a tie.
    EXPECT_EQ(resolve({b, a}), std::vector<std::uint64_t>{0});  // equal: the smaller id
    auto far = clusterAt(2, 50, 1.0f, 501.0);
    far.sumgy = 1;
    // 1.0 in m/z is 100 sd, so there is no conflict and both stay.
    EXPECT_EQ(resolve({a, far}), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_TRUE(resolve({far}, {a, clusterAt(9, 50, 1.0f, 501.0)}).empty());  // too close to a fixed one
    auto starved = clusterAt(3, 10, 1.0f, 700.0);
    // Without collected intensity a candidate is dropped, even with a high score and no neighbour.
    starved.sumgy = 0;
    starved.score = 5;
    EXPECT_TRUE(resolve({starved}).empty());

    // A claim at exact equality still counts for a moving cluster; a higher claim does not.
    const auto frames = testkit::makeFrameTable(1, {{0, 1.0f, 500.0, 100}}, 50.0);
    Clustering3DParam p;
    const GaussTable table(p.scaleSd, p.scaleSdWide);
    for (const bool equal : {true, false}) {
        auto g = bucketGrid(frames);
        auto c = clusterAt(0, 50, 1.0f, 500.002);
        c.state = TracedClusterState::Moving;
        c.density = 0.5f;
        BucketPeak& peak = g.buckets[0].peaks[0];
        // This must repeat the product and the float rounding used for claims in updateClusters; a
        // difference in the last bit would turn the equal case into a higher or lower claim.
        const float claim = static_cast<float>(c.density * c.geometry.weight(peak, table).w);
        // Stepping towards 1.0 raises a claim below 1 by the smallest float step, which is already
        // enough to shut the cluster out.
        peak.maxVal = equal ? claim : std::nextafter(claim, 1.0f);
        std::vector<TracedCluster> active{c};
        updateClusters(active, g, table, p);
        EXPECT_EQ(active[0].sumgy > 0, equal);
    }
    // A new cluster collects claimed peaks too, and only starts moving.
    auto g = bucketGrid(frames);
    // No moving cluster could match this claim, so any intensity collected below shows that the
    // claim is ignored for a new one.
    g.buckets[0].peaks[0].maxVal = 1e30f;
    std::vector<TracedCluster> active{clusterAt(0, 50, 1.0f, 500.002)};
    updateClusters(active, g, table, p);
    EXPECT_GT(active[0].sumgy, 0);
    EXPECT_EQ(active[0].state, TracedClusterState::Moving);
    // The peak lies at 500.0, yet the centre stays put: the first update gathers intensity and
    // switches the state, and the geometry is left alone.
    EXPECT_EQ(active[0].geometry.mz, 500.002);
}

TEST(TracedMerge, AggregatesBoxesAndOctants) {
    Clustering3DParam p;
    auto grid = bucketGrid(threeCompounds());
    const GaussTable table(p.scaleSd, p.scaleSdWide);
    // One traced cluster: one aggregate numbered 0, whatever its quality.
    std::vector<TracedCluster> one{clusterAt(5, 10, 0.5f, 100.0)};
    // The return value is the number of aggregates; the link from each traced cluster to its
    // aggregate is written into aggregateIndex.
    EXPECT_EQ(mergeTracedClusters(one, grid, table, p, {}, logger()), 1u);
    EXPECT_EQ(one[0].aggregateIndex, 0);
    // Merge distances: 3.5 sd for a small sumg, 0.5 sd for sumg 40.
    TracedClusterAggregate a;
    a.geometry = clusterAt(0, 10, 1.0f, 500.0, 2, 0.01f, 0.01f).geometry;
    a.sumg = 1;
    // The deltas are derived from sumg and the geometry only here, so they are stale after a
    // change to either until this is called again.
    a.updateBoxes(p);
    EXPECT_FLOAT_EQ(a.rtDelta, 7.0f);
    a.sumg = 40;
    a.updateBoxes(p);
    EXPECT_FLOAT_EQ(a.rtDelta, 1.0f);
    EXPECT_FLOAT_EQ(a.mzDelta, 0.005f);
    // A peak exactly at the centre counts in octant 1.
    const auto single = bucketGrid(testkit::makeFrameTable(1, {{0, 1.0f, 500.0, 100}}, 50.0));
    const auto sums = octantSums(clusterAt(0, 50, 1.0f, 500.0).geometry, single, 3.0, table);
    // Slot 0 adds up the Gaussian weights without intensity: one peak at the centre gives 1.0, not
    // 100.
    EXPECT_EQ(sums[0], 1.0);
    // Octants count from 0, with one block of eight starting at slot 1 and another at slot 9. At
    // weight 1 both hold the plain intensity.
    EXPECT_EQ(sums[1 + 1], 100.0);
    EXPECT_EQ(sums[9 + 1], 100.0);
    // A weak invalid neighbour beside a strong compound merges into it; the result is valid.
    std::vector<TracedCluster> pair{clusterAt(0, 115, 1.1f, 500.0, 3, 0.01f, 0.007f),
                                    clusterAt(1, 115, 1.1f, 500.02, 3, 0.01f, 0.007f)};
    pair[0].sumgy = 1000;
    pair[1].sumgy = 10;
    // The gap in m/z is 0.02. A reach of 3.5 sd is 3.5 * 0.007 = 0.0245 and covers it, whereas 0.5
    // sd would be just 0.0035.
    EXPECT_EQ(mergeTracedClusters(pair, grid, table, p, {}, logger()), 1u);
    EXPECT_EQ(pair[0].aggregateIndex, 0);
    EXPECT_EQ(pair[1].aggregateIndex, 0);
    // Far apart in m/z: two aggregates, numbered by ascending sumgy.
    std::vector<TracedCluster> apart{clusterAt(0, 115, 1.1f, 500.0, 3, 0.01f, 0.007f),
                                     clusterAt(1, 125, 1.1f, 650.3, 3, 0.01f, 0.007f)};
    apart[0].sumgy = 1000;
    apart[1].sumgy = 500;
    EXPECT_EQ(mergeTracedClusters(apart, grid, table, p, {}, logger()), 2u);
    EXPECT_EQ(apart[0].aggregateIndex, 1);
    EXPECT_EQ(apart[1].aggregateIndex, 0);
    // Equal sumgy: numbered in insertion order (m/z, then id).
    apart[0].sumgy = apart[1].sumgy = 500;
    // Cleared so that the numbers of the previous merge cannot pass for new ones.
    apart[0].aggregateIndex = apart[1].aggregateIndex = -1;
    EXPECT_EQ(mergeTracedClusters(apart, grid, table, p, {}, logger()), 2u);
    EXPECT_EQ(apart[0].aggregateIndex, 0);
    EXPECT_EQ(apart[1].aggregateIndex, 1);
}

TEST(TracedMerge, QualityScaleFollowsSumg) {
    // min(3, 10 / sumg + 2): 3 up to sumg 10, then towards 2.
    Clustering3DParam p;
    const auto grid = bucketGrid(threeCompounds());
    const GaussTable table(p.scaleSd, p.scaleSdWide);
    for (const auto& [sumg, scale] : {std::pair{5.0f, 3.0}, std::pair{10.0f, 3.0}, std::pair{40.0f, 2.25}}) {
        TracedClusterAggregate a;
        a.geometry = clusterAt(0, 115, 1.1f, 500.0, 3, 0.01f, 0.007f).geometry;
        a.sumg = sumg;
        // The scale is picked from the sumg set above, which is then overwritten with the newly
        // measured sum. A second call could therefore use another scale, hence the fresh aggregate
        // in each round.
        a.evaluateQuality(grid, table, p);
        EXPECT_FLOAT_EQ(a.sumg, static_cast<float>(octantSums(a.geometry, grid, scale, table)[0])) << sumg;
        EXPECT_GT(a.quality, 0.0f);
    }
}

TEST(TracedAssignment, MoreThanMinClusterSizePeaks) {
    Clustering3DParam p;
    const GaussTable table(p.scaleSd, p.scaleSdWide);
    for (const std::size_t n : {20u, 21u}) {
        std::vector<testkit::PeakSpec> peaks;
        // One peak per frame, with intensities cycling through 10, 11 and 12, so the maximum
        // occurs several times.
        for (std::size_t k = 0; k < n; ++k) peaks.push_back({k, 1.0f, 500.0, static_cast<float>(10 + k % 3)});
        auto grid = bucketGrid(testkit::makeFrameTable(n, peaks, 100.0, 1.0));
        // The peaks span rt 100 to 120 at most, within one sd of the centre, so the count of peaks
        // alone decides whether a row appears.
        auto c = clusterAt(0, 110, 1.0f, 500.0, 10, 0.01f, 0.01f);
        c.density = 1;
        c.aggregateIndex = 0;
        TimsClusterTable out;
        assignPeaks({c}, grid, table, 1, out, 20, p, {}, logger());
        // The limit of 20 is exclusive: 20 peaks give no row, 21 give one.
        ASSERT_EQ(out.size(), n == 21 ? 1u : 0u);
        if (n == 21) {
            EXPECT_EQ(out.value<tags::Peaklist>(0).size(), 21u);
            // The first peak of the largest intensity after sorting: the earliest frame with 12.
            EXPECT_EQ(out.value<tags::RT>(0), 102.0);
            EXPECT_EQ(out.value<tags::Intensity>(0), 12.0);
        }
        // Peaks are moved out even when the aggregate is rejected, so the grid is spent after
        // assignPeaks.
        for (const auto& b : grid.buckets) EXPECT_TRUE(b.peaks.empty());
    }
    // Rows are numbered over the aggregates that keep peaks.
    std::vector<AggregatePeaks> aggregates(3);
    // Entry 0 stays empty and gets no row, so entries 1 and 2 become rows 0 and 1.
    aggregates[1] = {{5.0f}, {1.0f}, {7.0f}, {300.0}, 1};
    aggregates[2] = {{6.0f}, {1.0f}, {8.0f}, {400.0}, 1};
    TimsClusterTable out;
    fillResult(out, aggregates);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.getColumn<tags::ID>(), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(out.getColumn<tags::QualityFactor>(), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(out.value<tags::MZ>(1), 400.0);
}
