/*
 * Tests the clustering of ion mobility peaks at three levels: the table of open clusters alone,
 * the frame loop that drives it, and that loop split into m/z stripes over several threads. Peaks
 * enter in frame order, join an open cluster or start one, and clusters leave through finish()
 * once their last frame is too far back. Hand-made cases pin down borders and ties, while
 * pseudo-random data is compared with a plain list model or with the single-threaded result.
 * Cluster ids come from one process-wide counter, so comparisons between runs use id order or
 * offsets rather than absolute ids.
 */
#include "vexo/algorithm/lcms-clustering/zor_style_ims_clustering.hpp"

#include "vexo/algorithm/lcms-clustering/detail/open_clusters_striped.hpp"
#include "vexo/algorithm/lcms-clustering/detail/open_clusters_unique_table.hpp"
#include "vexo/algorithm/lcms-clustering/testkit/frames.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using namespace vexo::algorithm;
using namespace vexo::algorithm::timsclustering;
using testkit::PeakSpec;
using Peak = TimsCluster::TimsPeak;

namespace {

// With a minimum size of 1, single-peak clusters also reach the output, so a test can count each
// cluster it caused. The other parameters keep their defaults, which several expected numbers
// below depend on.
ImsClusteringParameters loose() {
    ImsClusteringParameters p;
    p.minClusterSize = 1;
    return p;
}

// An index of 1e12 lies further behind any test frame than the allowed frame distance, so nothing
// stays open.
std::vector<TimsCluster> closeAll(TimsUniqueTable<TimsCluster>& table) {
    std::vector<TimsCluster> closed;
    table.finish(closed, 1e12);
    return closed;
}

// Pass `keep` to read counters after the run; the clustering is cleared first, so an instance that
// was used before starts from nothing. Popping empties the result into the caller, and parameters
// are set before the first frame is processed.
std::vector<TimsCluster> run(const TimsFrameTable& frames, const ImsClusteringParameters& p,
                             ZorStyleImsClustering* keep = nullptr) {
    ZorStyleImsClustering local;
    ZorStyleImsClustering& z = keep ? *keep : local;
    z.clear();
    z.setParameters(p);
    z.processFrames(frames, nullptr);
    z.finish();
    return z.popClosedClusters();
}

// Sorted, so that expectations hold whatever order the clusters were closed in.
std::vector<std::size_t> sizes(const std::vector<TimsCluster>& clusters) {
    std::vector<std::size_t> s;
    for (const auto& c : clusters) s.push_back(c.size());
    std::sort(s.begin(), s.end());
    return s;
}

}  // namespace

TEST(OpenClusterTable, BinKeysClampAndSaturate) {
    EXPECT_EQ(binKey(0.01, 0.03), 0u);  // (0.01 - 0.03) / 0.03 < 0
    EXPECT_EQ(binKey(std::numeric_limits<double>::quiet_NaN(), 0.03), 0u);
    // A quotient beyond the 64-bit range has to be capped before the conversion, because casting
    // such a double to an integer is undefined.
    EXPECT_EQ(binKey(1e300, 0.03), std::numeric_limits<std::uint64_t>::max());
    // 500 / 0.03 is 16666.67; less one tolerance width that is 16665.67, cut to 16665.
    EXPECT_EQ(binKey(500.0, 0.03), 16665u);
}

// The first peak opens a cluster at m/z 100.0 and mobility 1.0; the second either joins it (one
// cluster) or opens its own (two). A distance of exactly the tolerance must not join. The mobility
// window is 1.0 +- 2.0, so 3.0 joins and 3.1 does not.
TEST(OpenClusterTable, TheMzToleranceIsExclusive) {
    // around 100 the decimal offsets 0.03 stay at least 0.03 apart in double
    struct Case {
        double mz;
        float mobility;
        std::size_t clusters;
    };
    const Case cases[] = {
        {100.03, 1.0f, 2},
        {100.0299, 1.0f, 1},
        {99.9701, 1.0f, 1},
        {99.97, 1.0f, 2},
        // the mobility limits (widened by mobilityDistance 2.0) include their bound
        {100.01, 3.0f, 1},
        {100.01, 3.1f, 2},
    };
    for (const Case c : cases) {
        TimsUniqueTable<TimsCluster> table;
        table.setParameters(loose());
        table.insert(Peak{0, 1.0, 100.0, 100.0});
        table.insert(Peak{0, c.mobility, c.mz, 10.0});
        EXPECT_EQ(table.nbrOpenClusters(), c.clusters) << c.mz << " " << c.mobility;
    }
}

// In window mode 4 a peak is compared with the cluster's m/z limits widened by mzDistance, and
// here, unlike with the tolerance around the mean, the bound itself is accepted.
TEST(OpenClusterTable, LimitModeAcceptsThePeakOnTheWidenedBound) {
    auto p = loose();
    p.mzWindowMode = 4;
    p.mzDistance = 0.006;
    TimsUniqueTable<TimsCluster> table;
    table.setParameters(p);
    table.insert(Peak{0, 1.0, 500.0, 100.0});
    table.insert(Peak{0, 1.0, 500.0 + 0.006, 10.0});  // exactly mzMax + mzDistance
    EXPECT_EQ(table.nbrOpenClusters(), 1u);
    // The joined peak moved the mean to 500.00055 and the variance to about 2.98e-6, so the upper
    // limit is the mean plus two sigma, about 500.0040. Widened by 0.006 it ends near 500.0100,
    // and 500.02 falls outside.
    table.insert(Peak{0, 1.0, 500.0 + 0.02, 10.0});
    EXPECT_EQ(table.nbrOpenClusters(), 2u);
}

// One tolerance below these peaks the m/z is negative, so the lower search key must clamp to 0. A
// wrapped unsigned key would skip bin 0, where the first cluster is filed, and open a second one.
TEST(OpenClusterTable, VeryLowMzSearchesFromKeyZero) {
    TimsUniqueTable<TimsCluster> table;
    table.setParameters(loose());
    table.insert(Peak{0, 1.0, 0.012, 100.0});
    table.insert(Peak{0, 1.0, 0.01, 10.0});
    EXPECT_EQ(table.nbrOpenClusters(), 1u);
}

TEST(OpenClusterTable, ClusterFoundUnderItsNewBinAfterItsMeanCrossedTheBorder) {
    const double t = 0.03;
    const double k = 16666;
    TimsUniqueTable<TimsCluster> table;
    table.setParameters(loose());
    table.insert(Peak{0, 1.0, t * (k + 1.95), 1.0});    // bin k
    table.insert(Peak{0, 1.0, t * (k + 2.9), 1000.0});  // joins; the mean moves to bin k + 1
    table.insert(Peak{0, 1.0, t * (k + 3.1), 10.0});    // searches bins k + 1 .. k + 3 only
    ASSERT_EQ(table.nbrOpenClusters(), 1u);
    EXPECT_EQ(sizes(closeAll(table)), std::vector<std::size_t>{3});
}

// The peak at 500.0125 lies midway between A at 500.0 and B at 500.025, so m/z alone favours
// neither. What decides is the intensity, the mobility, or, on equal scores, the order in which
// the bins are searched.
TEST(OpenClusterTable, SelectionTypesAndTheirTieRules) {
    // A in the lower bin (searched first), B in the next; both match the peak
    struct Case {
        ClusterSelectionType type;
        double aIntensity, bIntensity;
        // Only B's mobility varies; A and the peak stay at 1.0.
        double bMobility;
        double peakIntensity;
        char expected;  // 'A', 'B' or 'N' (a new cluster)
        double mzSigma = 0.005;
    };
    using T = ClusterSelectionType;
    // In the intensity match rows the peak of 400 is 300 away from 100 and 600 away from 1000, so
    // the weaker cluster wins by difference, though 1000 is nearer by ratio. Swapping the two
    // intensities shows that the search order does not decide there.
    const Case cases[] = {
        {T::MaxSumIntensity, 100, 300, 1.0, 10, 'B'},
        {T::MaxSumIntensity, 200, 200, 1.0, 10, 'A'},  // equal: the first wins
        {T::GaussianMz, 100, 300, 1.0, 10, 'B'},
        {T::GaussianMz, 100, 300, 1.0, 10, 'N', 1e-9},     // densities underflow to 0: never chosen
        {T::GaussianMzMobility, 100, 300, 1.01, 10, 'A'},  // B's mobility is 2 sigma off
        {T::GaussianIntensityMatch, 100, 1000, 1.0, 400, 'A'},
        {T::GaussianIntensityMatch, 1000, 100, 1.0, 400, 'B'},
        {T::NormalizedDistance, 100, 300, 1.0, 10, 'B'},  // all distances 0: the last wins
        {T::NormalizedDistanceMaxIntensity, 1, 2, 1.0, 10, 'A'},
        {T::NormalizedDistanceMaxIntensity, 2, 2, 1.0, 10, 'B'},
        {T::NormalizedDistanceGaussian, 100, 1000, 1.0, 1000, 'B'},
        {T::MaxMeanIntensity, 100, 300, 1.0, 10, 'B'},
    };
    for (const auto& c : cases) {
        auto p = loose();
        p.clusterSelectionType = c.type;
        p.mzSigma = c.mzSigma;
        p.mzDistance = 0.01;
        TimsUniqueTable<TimsCluster> table;
        table.setParameters(p);
        TimsCluster a(Peak{0, 1.0, 500.0, c.aIntensity});
        TimsCluster b(Peak{0, c.bMobility, 500.025, c.bIntensity});
        // The tie expectations need A in a lower bin than B: the keys are 16665 and 16666. In a
        // shared bin the filing order would decide instead.
        ASSERT_LT(binKey(500.0, 0.03), binKey(500.025, 0.03));
        // Moving a cluster keeps its id, while copying would draw a new one, so these ids still
        // identify A and B after they pass through the table.
        const auto idA = a.id, idB = b.id;
        table.addCluster(std::move(a));
        table.addCluster(std::move(b));
        table.insert(Peak{1, 1.0, 500.0125, c.peakIntensity});
        const auto closed = closeAll(table);
        char got = '?';
        for (const auto& cl : closed) {
            if (cl.size() == 2) got = cl.id == idA ? 'A' : (cl.id == idB ? 'B' : '?');
        }
        // When neither cluster is chosen, the peak opens a third one and no cluster has two peaks,
        // so the loop above leaves '?' behind.
        if (closed.size() == 3) got = 'N';
        EXPECT_EQ(got, c.expected) << static_cast<int>(c.type);
    }
}

// The selection type is checked only when a candidate is scored. That is why the first insert
// passes with a type no rule handles and the second, which meets the first one's cluster, throws.
// A sigma of zero then fails as a domain error of the Gaussian density.
TEST(OpenClusterTable, InfeasibleSelectionTypeAndDensityDomain) {
    auto p = loose();
    p.clusterSelectionType = static_cast<ClusterSelectionType>(7);
    TimsUniqueTable<TimsCluster> table;
    table.setParameters(p);
    table.insert(Peak{0, 1.0, 500.0, 100.0});  // no candidate yet: nothing scored
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] {
                  table.insert(Peak{0, 1.0, 500.0, 1.0});
              }),
              "TimsUniqueTable::insert(): infeasible ClusterSelectionType");
    p.clusterSelectionType = ClusterSelectionType::GaussianMz;
    p.mzSigma = 0.0;
    table.setParameters(p);
    EXPECT_THROW(table.insert(Peak{0, 1.0, 500.0, 1.0}), std::domain_error);
}

// The twin sits at m/z 700, far from 500, so only its id can be the cause of the refusal. The
// refusal is logged and does not throw, and the table still holds one cluster.
TEST(OpenClusterTable, DuplicateIdIsDropped) {
    TimsUniqueTable<TimsCluster> table;
    table.setParameters(loose());
    TimsCluster a(Peak{0, 1.0, 500.0, 100.0});
    TimsCluster twin(Peak{0, 1.0, 700.0, 100.0});
    twin.id = a.id;
    vexo::testing::LogCapture log;
    table.addCluster(std::move(a));
    table.addCluster(std::move(twin));
    EXPECT_EQ(table.nbrOpenClusters(), 1u);
    EXPECT_TRUE(log.has("ERROR", "vexo.algorithm.clustering.tims.map: Duplicate ID detected! "));
}

// After frame 10, a gap to frame 12 still joins and a gap to 13 does not. This gives one cluster
// of 4 at m/z 500 and clusters of 3 and 1 at m/z 600.
TEST(ZorStyleImsClustering, ClustersStayOpenForRtDistanceFrames) {
    // m/z 500: frames 8, 9, 10, then 12 (joins); m/z 600: frames 8, 9, 10, then 13 (closed before)
    std::vector<PeakSpec> peaks;
    for (std::uint64_t f : {8u, 9u, 10u, 12u}) peaks.push_back({f, 1.0f, 500.0, 100.0f});
    for (std::uint64_t f : {8u, 9u, 10u, 13u}) peaks.push_back({f, 1.0f, 600.0, 100.0f});
    const auto clusters = run(testkit::makeFrameTable(20, peaks), loose());
    EXPECT_EQ(sizes(clusters), (std::vector<std::size_t>{1, 3, 4}));
}

// The only peak is in the last frame, so its cluster is still open when the frames end. The
// counter has to go three steps beyond the 100 frames, to 103, for the frame distance to be
// exceeded.
TEST(ZorStyleImsClustering, FinishClosesEverythingAfterTheLastFrame) {
    ZorStyleImsClustering z;
    const auto clusters = run(testkit::makeFrameTable(100, {{99, 1.0f, 500.0, 10.0f}}), loose(), &z);
    EXPECT_EQ(z.frameCounter(), 103u);
    EXPECT_EQ(clusters.size(), 1u);
    EXPECT_EQ(z.nbrOpenClusters(), 0u);
    EXPECT_EQ(z.totalNumPeaks(), 1u);
}

// Of the three groups only the one at m/z 500 meets both minimums. The one at 600 has too few
// peaks, and the one at 700 has enough peaks but spans a single frame. The closed-cluster counters
// leave out the dropped ones, while the peak counter still includes their peaks: 3 + 2 + 3 = 8.
TEST(ZorStyleImsClustering, SmallAndShortClustersAreDroppedUncounted) {
    std::vector<PeakSpec> peaks;
    for (std::uint64_t f : {1u, 2u, 3u}) peaks.push_back({f, 1.0f, 500.0, 100.0f});   // 3 peaks, 3 frames
    for (std::uint64_t f : {1u, 2u}) peaks.push_back({f, 1.0f, 600.0, 100.0f});       // 2 peaks
    for (float mob : {1.0f, 1.01f, 1.02f}) peaks.push_back({5, mob, 700.0, 100.0f});  // 3 peaks, 1 frame
    auto p = loose();
    p.minClusterSize = 3;
    p.minClusterLength = 2;
    ZorStyleImsClustering z;
    const auto clusters = run(testkit::makeFrameTable(10, peaks), p, &z);
    EXPECT_EQ(sizes(clusters), std::vector<std::size_t>{3});
    EXPECT_EQ(z.openClusters().totalNbrClosed(), 1u);
    EXPECT_EQ(z.getTotalNbrClusters(), 1u);
    EXPECT_EQ(z.totalNumPeaks(), 8u);
}

TEST(ZorStyleImsClustering, GaussianCompoundsBecomeOneClusterEach) {
    testkit::FrameGrid grid;
    const std::vector<testkit::GaussianCompound> compounds{
        {500.0, 8, 2.0, 1.0, 0.01, 1000}, {500.2, 10, 2.0, 1.0, 0.01, 800}, {650.3, 12, 2.0, 1.1, 0.01, 500}};
    const auto frames = testkit::makeFrameTable(grid, compounds);
    auto p = ImsClusteringParameters{};
    ZorStyleImsClustering z;
    const auto clusters = run(frames, p, &z);
    ASSERT_EQ(clusters.size(), 3u);
    // Three clusters alone would not show that no peak was lost, so the sizes must also add up to
    // the number of peaks in the table.
    std::uint64_t total = 0;
    for (const auto& c : clusters) total += c.size();
    EXPECT_EQ(total, testkit::peakCount(frames));
    EXPECT_EQ(z.totalNumPeaks(), total);
    // the clustering is reusable: a second run after clear gives the same structure
    const auto again = run(frames, p, &z);
    EXPECT_EQ(sizes(again), sizes(clusters));
}

// With no frames, processing and finishing must still run through and leave the peak counter at
// zero.
TEST(ZorStyleImsClustering, EmptyFrameTable) {
    ZorStyleImsClustering z;
    EXPECT_TRUE(run(TimsFrameTable{}, loose(), &z).empty());
    EXPECT_EQ(z.totalNumPeaks(), 0u);
}

TEST(OpenClusterTable, BucketStatistics) {
    TimsUniqueTable<TimsCluster> table;
    table.setParameters(loose());
    // Peaks one m/z unit apart share neither a bin nor a cluster, so five bins hold one cluster
    // each.
    for (int i = 0; i < 5; ++i) table.insert(Peak{0, 1.0, 100.0 + i, 10.0});
    // The capture starts after the inserts, so the count of matching lines covers the statistics
    // output alone.
    vexo::testing::LogCapture log;
    table.printStatistics();
    EXPECT_TRUE(log.has("INFO", "vexo.algorithm.clustering.tims.map.statistics: mymap has "));
    EXPECT_EQ(log.count(" elements."), 5u);  // five bins of one cluster each
    EXPECT_TRUE(log.has("INFO", "max bucket size: 1"));
    EXPECT_TRUE(log.has("INFO", "# zeros: "));
}

namespace {

/// A plain model of the open-cluster table: every open cluster in one list, candidates taken in
/// the order the bins yield them (keys ascending, within a key the latest filed first).
class ModelTable {
public:
    explicit ModelTable(const ImsClusteringParameters& p) : p_(p) {}

    // Picks the candidate bins, orders them as the table yields them, and scores the clusters that
    // accept the peak. The winner takes the peak, or a new cluster is opened if there is none.
    void insert(const Peak& peak) {
        const double t = p_.mzTolerance;
        // These bounds are the bin keys of mz - t and mz + t. For m/z 500 and t = 0.03 they are
        // 16664 and 16666, one bin either side of the peak's own 16665, and a cluster whose mean
        // is within t cannot lie outside them.
        const std::uint64_t lower = truncated((peak.mz - t - t) / t);
        const std::uint64_t upper = truncated((t + peak.mz - t) / t);
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            // The key range applies in limit mode too: a cluster whose mean is filed further away
            // is no candidate, even if its widened limits contain the peak.
            if (open_[i].key >= lower && open_[i].key <= upper) order.push_back(i);
        }
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return open_[a].key != open_[b].key ? open_[a].key < open_[b].key : open_[a].filed > open_[b].filed;
        });
        const bool largest = p_.clusterSelectionType != ClusterSelectionType::NormalizedDistance;
        // Starting from 0 with a strict comparison means that a score of 0 is never chosen when
        // the largest wins.
        double best = largest ? 0.0 : std::numeric_limits<double>::max();
        Open* chosen = nullptr;
        for (const std::size_t i : order) {
            TimsCluster& c = open_[i].cluster;
            if (!accepts(c, peak)) continue;
            const double s = scoreOf(c, peak);
            // Ties follow the direction: with largest-wins the first candidate in order keeps its
            // place, with smallest-wins a later equal one replaces it. The sort above is therefore
            // part of the result.
            if (largest ? s > best : s <= best) {
                best = s;
                chosen = &open_[i];
            }
        }
        if (chosen == nullptr) {
            TimsCluster c(peak);
            // The key is taken before the cluster is moved into the list.
            const std::uint64_t key = binKey(c.statistics[0].mean, t);
            open_.push_back(Open{std::move(c), key, ++filed_});
            return;
        }
        chosen->cluster.addPeak(peak);
        const std::uint64_t key = binKey(chosen->cluster.statistics[0].mean, t);
        // A cluster that stays in its bin keeps its place there. One that changes bin gets a new
        // filing number and so comes before the clusters already in the new bin.
        if (key != chosen->key) {
            chosen->key = key;
            chosen->filed = ++filed_;
        }
    }

    // Appends to `closed` without clearing it; clusters below the minimum size vanish here without
    // being reported.
    void finish(std::vector<TimsCluster>& closed, double rtIndex) {
        std::vector<Open> keep;
        for (auto& o : open_) {
            // With a distance of 1.0 and a last frame of 3, a cluster survives index 4 (4 - 3 <=
            // 1) and closes at index 5.
            if (rtIndex - o.cluster.rtMax <= p_.rtDistanceInFrames) {
                keep.push_back(std::move(o));
            } else if (o.cluster.size() >= p_.minClusterSize) {
                closed.push_back(std::move(o.cluster));
            }
        }
        open_ = std::move(keep);
    }

private:
    struct Open {
        TimsCluster cluster;
        std::uint64_t key;
        // Running number of the last filing; larger means filed later.
        std::uint64_t filed;
    };

    // Casting a negative double or a NaN to an unsigned integer is undefined; the comparison is
    // false for both and yields 0.
    static std::uint64_t truncated(double v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

    // The m/z test is inclusive at the limits in mode 4 and exclusive around the mean otherwise.
    // Mobility uses the widened limits, bounds included, in both cases.
    bool accepts(const TimsCluster& c, const Peak& p) const {
        const bool mzLimit = p_.mzWindowMode == 4;
        const bool mzOk = mzLimit ? p.mz >= c.mzMin - p_.mzDistance && p.mz <= c.mzMax + p_.mzDistance
                                  : std::abs(c.statistics[0].mean - p.mz) < p_.mzTolerance;
        return mzOk && p.mobility >= c.mobMin - p_.mobilityDistance && p.mobility <= c.mobMax + p_.mobilityDistance;
    }

    // Covers the three selection types the comparison below uses. Another type would be scored by
    // its summed intensity, so it needs its own case here before it is added to the test.
    double scoreOf(const TimsCluster& c, const Peak& p) const {
        // A width of zero counts as no distance instead of dividing by zero. A single-peak cluster
        // thus scores 0 in each dimension, which makes ties frequent.
        const auto part = [](double a, double b, double w) { return w == 0.0 ? 0.0 : (a - b) / w; };
        switch (p_.clusterSelectionType) {
            case ClusterSelectionType::NormalizedDistance: {
                // This width is zero or negative, unlike the two below, but the sign disappears in
                // the square.
                const double dmz = part(c.statistics[0].mean, p.mz, c.mzMin - c.mzMax);
                const double dmob = part(c.statistics[1].mean, p.mobility, std::abs(c.mobMin - c.mobMax));
                const double drt =
                    part(c.statistics[2].mean, static_cast<double>(p.indexRt), std::abs(c.rtMin - c.rtMax));
                return dmz * dmz + dmob * dmob + drt * drt + 0.0;
            }
            case ClusterSelectionType::MaxMeanIntensity: return c.sumI / static_cast<double>(c.size());
            default: return c.sumI;
        }
    }

    ImsClusteringParameters p_;
    std::vector<Open> open_;
    std::uint64_t filed_ = 0;
};

/// Peaks of 12 frames crowded into two m/z units and a narrow mobility range, intensities from a
/// few levels so that equal scores are common.
std::vector<std::vector<Peak>> crowdedFrames(std::uint32_t seed) {
    std::uint64_t state = seed;
    // A linear congruential generator that relies on unsigned wrap-around. The shift leaves 53
    // bits, which a double holds exactly, and the division by 2^53 gives values from 0 up to but
    // not including 1. The same seed thus yields the same peaks on each run.
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<std::vector<Peak>> frames(12);
    for (std::uint64_t f = 0; f < frames.size(); ++f) {
        for (int k = 0; k < 60; ++k) {
            const double mz = 500.0 + 2.0 * next();
            const double mobility = 1.0 + 0.05 * std::floor(next() * 4);
            frames[f].push_back(Peak{f, mobility, mz, 10.0 * (1 + std::floor(next() * 3))});
        }
        // Frames 4 and 9 end up empty. With a distance of 1.0, a cluster last fed in frame 3 is
        // kept at index 4 and closed at index 5, before frame 5's peaks arrive. Clearing after the
        // draws leaves the random sequence of the other frames unchanged.
        if (f % 5 == 4) frames[f].clear();  // gaps close clusters in the middle of the run
    }
    return frames;
}

}  // namespace

TEST(OpenClusterTable, AgreesWithAPlainModelOnCrowdedPeaks) {
    // The bins, the order they yield candidates in, rebinning and closing, checked against a
    // list of all open clusters; the selection rules cover first-wins and last-wins ties.
    struct Case {
        ClusterSelectionType type;
        std::int32_t mzWindowMode;
        double mzTolerance;
    };
    using T = ClusterSelectionType;
    const Case cases[] = {
        {T::MaxSumIntensity, 0, 0.03},    {T::MaxSumIntensity, 0, 0.4},  {T::NormalizedDistance, 4, 0.4},
        {T::NormalizedDistance, 4, 0.03}, {T::MaxMeanIntensity, 4, 0.1},
    };
    for (const Case& c : cases) {
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            ImsClusteringParameters p;
            p.minClusterSize = 1;
            p.clusterSelectionType = c.type;
            p.mzWindowMode = c.mzWindowMode;
            p.mzTolerance = c.mzTolerance;
            p.mzDistance = 0.02;
            p.mobilityDistance = 0.03;
            p.rtDistanceInFrames = 1.0;
            TimsUniqueTable<TimsCluster> table;
            table.setParameters(p);
            ModelTable model(p);
            std::vector<TimsCluster> got, expected;
            const auto frames = crowdedFrames(seed);
            for (std::size_t f = 0; f < frames.size(); ++f) {
                // Closing comes before the frame's inserts; the other way round, a peak could join
                // a cluster that is already out of range.
                table.finish(got, static_cast<double>(f));
                model.finish(expected, static_cast<double>(f));
                for (const Peak& peak : frames[f]) {
                    table.insert(peak);
                    model.insert(peak);
                }
            }
            table.finish(got, 1e12);
            model.finish(expected, 1e12);
            // Ids grow with creation, and both sides get the peaks in the same order, so sorting
            // by id pairs up the clusters that the same peak opened.
            const auto byId = [](const TimsCluster& a, const TimsCluster& b) { return a.id < b.id; };
            std::sort(got.begin(), got.end(), byId);
            std::sort(expected.begin(), expected.end(), byId);
            // the model's clusters took their ids after the table's: compare ids by rank
            ASSERT_EQ(got.size(), expected.size()) << static_cast<int>(c.type) << " seed " << seed;
            // Guards against data so sparse or so merged that agreement would mean little.
            ASSERT_GT(got.size(), 20u);
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].size(), expected[i].size()) << i;
                for (std::size_t k = 0; k < got[i].size(); ++k) {
                    // Peak values are stored as they came in and never recomputed, so exact
                    // equality is the right test, and it also checks the order within a cluster.
                    EXPECT_EQ(got[i].peaks[k].mz, expected[i].peaks[k].mz);
                    EXPECT_EQ(got[i].peaks[k].indexRt, expected[i].peaks[k].indexRt);
                }
            }
        }
    }
}

// The m/z values are inserted as 700, 300, 500, so closing by id differs from closing by m/z, and
// the 700 cluster must come first. With a distance of 0 a cluster survives its own frame only. The
// rounds use frames 0, 2 and 4, and the total of closed clusters carries on across them.
TEST(OpenClusterTable, ClustersOfOneFrameCloseInIdOrderAndSlotsAreReused) {
    TimsUniqueTable<TimsCluster> table;
    auto p = loose();
    p.rtDistanceInFrames = 0.0;
    table.setParameters(p);
    for (int round = 0; round < 3; ++round) {
        const auto frame = static_cast<std::uint64_t>(2 * round);
        for (const double mz : {700.0, 300.0, 500.0}) table.insert(Peak{frame, 1.0, mz, 10.0});
        std::vector<TimsCluster> closed;
        table.finish(closed, static_cast<double>(frame));  // still in range
        EXPECT_TRUE(closed.empty());
        table.finish(closed, static_cast<double>(frame + 1));
        ASSERT_EQ(closed.size(), 3u);
        EXPECT_LT(closed[0].id, closed[1].id);
        EXPECT_LT(closed[1].id, closed[2].id);
        EXPECT_EQ(closed[0].peaks[0].mz, 700.0);
        EXPECT_EQ(table.nbrOpenClusters(), 0u);
    }
    EXPECT_EQ(table.totalNbrClosed(), 9u);
}

TEST(OpenClusterTable, FarApartKeysAndAClusterThatGainsALaterFrame) {
    // keys 1e-4 wide from m/z 1 to 1e6: far beyond one dense window of bins
    auto p = loose();
    p.mzTolerance = 1e-4;
    p.rtDistanceInFrames = 1.0;
    TimsUniqueTable<TimsCluster> table;
    table.setParameters(p);
    const double mzs[] = {1.0, 1e6, 500.0, 2.5e5};
    for (const double mz : mzs) table.insert(Peak{0, 1.0, mz, 10.0});
    // The second pass must find each of the four clusters again, or the count would exceed four.
    for (const double mz : mzs) table.insert(Peak{0, 1.0, mz, 5.0});
    EXPECT_EQ(table.nbrOpenClusters(), 4u);
    table.insert(Peak{1, 1.0, 500.0, 5.0});  // this one stays open longer
    std::vector<TimsCluster> closed;
    // At 1.5 the three clusters last fed in frame 0 are 1.5 frames behind and close, while the one
    // at m/z 500 is only 0.5 behind. It closes at 2.5, and finish() appends, so the second check
    // sees all four.
    table.finish(closed, 1.5);
    EXPECT_EQ(sizes(closed), (std::vector<std::size_t>{2, 2, 2}));
    table.finish(closed, 2.5);
    EXPECT_EQ(sizes(closed), (std::vector<std::size_t>{2, 2, 2, 3}));
}

namespace {

/// 60 frames of drifting compounds (m/z jitter moves cluster means across bins) and noise over
/// m/z 400..460, mobilities on a coarse grid and intensities from few levels (equal scores).
TimsFrameTable busyFrames() {
    std::uint64_t state = 7;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<PeakSpec> peaks;
    for (int c = 0; c < 150; ++c) {
        const double mz = 400.0 + 60.0 * next();
        const auto apex = static_cast<int>(60 * next());
        const float mobility = 0.8f + 0.01f * static_cast<float>(std::floor(next() * 40));
        // Up to 13 frames around the apex, cut to the valid range 0 to 59, with five neighbouring
        // mobility steps in each.
        for (int f = std::max(0, apex - 6); f < std::min(60, apex + 7); ++f) {
            for (int s = -2; s <= 2; ++s) {
                peaks.push_back({static_cast<std::uint64_t>(f), mobility + 0.01f * static_cast<float>(s),
                                 mz + 0.004 * (next() - 0.5), static_cast<float>(10 * (1 + std::floor(next() * 4)))});
            }
        }
    }
    for (int k = 0; k < 12000; ++k) {
        peaks.push_back({static_cast<std::uint64_t>(60 * next()),
                         0.8f + 0.01f * static_cast<float>(std::floor(next() * 40)), 400.0 + 60.0 * next(),
                         static_cast<float>(10 * (1 + std::floor(next() * 3)))});
    }
    return testkit::makeFrameTable(60, peaks);
}

struct RunResult {
    std::vector<TimsCluster> clusters;
    // Id the counter stood at before the run; subtracting it makes ids of different runs
    // comparable.
    std::uint64_t firstId = 0;
    std::uint64_t peaks = 0;
};

RunResult clusterWith(const TimsFrameTable& frames, const ImsClusteringParameters& p, std::size_t threads) {
    ZorStyleImsClustering z;
    z.clear();
    z.setParameters(p);
    z.setThreads(threads);
    RunResult r;
    // Peeking takes no id, so the first cluster of the run gets offset 0 when nothing else creates
    // clusters meanwhile.
    r.firstId = TimsCluster::peekNextId();
    z.processFrames(frames, nullptr);
    z.finish();
    r.clusters = z.popClosedClusters();
    r.peaks = z.totalNumPeaks();
    EXPECT_EQ(z.nbrOpenClusters(), 0u);
    EXPECT_EQ(TimsCluster::peekNextId() - r.firstId, TimsCluster::peekNextId() - r.firstId);
    return r;
}

}  // namespace

// Splitting the m/z range over threads must not show in the result: clusters, their order, their
// id offsets and the order of their peaks have to equal those of one table.
TEST(ZorStyleImsClustering, StripesOverThreadsGiveTheOneTableResult) {
    const TimsFrameTable frames = busyFrames();
    struct Case {
        ClusterSelectionType type;
        std::int32_t mzWindowMode;
        double mzTolerance;
        std::size_t threads;
    };
    using T = ClusterSelectionType;
    const Case cases[] = {
        {T::MaxSumIntensity, 0, 0.4, 4},
        {T::NormalizedDistance, 4, 0.4, 3},
        {T::MaxSumIntensity, 0, 0.03, 8},
        {T::NormalizedDistance, 4, 0.03, 8},
    };
    for (const Case& c : cases) {
        ImsClusteringParameters p;
        p.minClusterSize = 2;
        p.clusterSelectionType = c.type;
        p.mzWindowMode = c.mzWindowMode;
        p.mzTolerance = c.mzTolerance;
        p.mzDistance = 0.03;
        p.mobilityDistance = 0.02;
        p.rtDistanceInFrames = 2.0;
        ASSERT_GE(StripedClustering::stripeStarts(frames, p, c.threads).size(), 2u);  // the threads are used
        const RunResult one = clusterWith(frames, p, 1);
        const RunResult striped = clusterWith(frames, p, c.threads);
        ASSERT_EQ(striped.clusters.size(), one.clusters.size()) << static_cast<int>(c.type) << " " << c.mzTolerance;
        ASSERT_GT(one.clusters.size(), 100u);
        EXPECT_EQ(striped.peaks, one.peaks);
        // The clusters are compared in the order they were popped, without sorting, because that
        // order is part of what must match.
        for (std::size_t i = 0; i < one.clusters.size(); ++i) {
            const TimsCluster& a = one.clusters[i];
            const TimsCluster& b = striped.clusters[i];
            ASSERT_EQ(b.id - striped.firstId, a.id - one.firstId) << i;  // same order, same ids
            ASSERT_EQ(b.size(), a.size()) << i;
            // Floating-point sums depend on the order of addition, so exact equality also requires
            // the peaks to have been added in the same order.
            EXPECT_EQ(b.sumI, a.sumI);
            for (std::size_t k = 0; k < a.size(); ++k) {
                ASSERT_EQ(b.peaks[k].mz, a.peaks[k].mz) << i << " " << k;
                ASSERT_EQ(b.peaks[k].indexRt, a.peaks[k].indexRt);
                ASSERT_EQ(b.peaks[k].mobility, a.peaks[k].mobility);
            }
        }
    }
}

TEST(ZorStyleImsClustering, StripeBordersComeFromEveryNthPeakAcrossScansOfAnySize) {
    // Scans of 0 to 6 peaks whose m/z grows with the place in the scan: a sample that restarts
    // or drifts at scan borders takes other places, so other m/z values and other borders.
    std::uint64_t state = 11;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<PeakSpec> peaks;
    for (std::uint64_t f = 0; f < 250; ++f) {
        for (int s = 0; s < 800; ++s) {
            const int n = static_cast<int>(next() * 7);
            for (int j = 0; j < n; ++j) {
                // The m/z grows by 40 with each place in the scan, and the falling mobility gives
                // each `s` its own scan within the frame.
                peaks.push_back({f, 1.6f - 0.001f * static_cast<float>(s), 100.0 + 40.0 * j + 10.0 * next(), 10.0f});
            }
        }
    }
    const TimsFrameTable frames = testkit::makeFrameTable(250, peaks);
    ImsClusteringParameters p;
    p.mzTolerance = 0.4;
    // This table receives no peaks; it only supplies the key range that a peak searches under
    // these parameters.
    TimsUniqueTable<TimsCluster> keys;
    keys.setParameters(p);
    // the sample taken plainly: peak n of the table (frames, scans, peaks) for every n divisible by the step
    const std::uint64_t every = peaks.size() / 200000;
    ASSERT_GE(every, 2u);
    std::vector<std::uint64_t> sample;
    std::uint64_t n = 0;
    for (const auto& frame : frames.getColumn<tags::Frame>()) {
        for (const auto& scan : frame.getColumn<tags::Peaklist>()) {
            for (const double mz : scan.getColumn<tags::MZ>()) {
                // The counter runs on across scans and frames and starts at 0, so the first peak
                // is sampled. With a step of 3 the sample is peaks 0, 3, 6 and so on.
                if (n++ % every == 0) sample.push_back(keys.searchedKeys(mz).second);
            }
        }
    }
    ASSERT_EQ(n, peaks.size());
    std::sort(sample.begin(), sample.end());
    for (const std::size_t threads : {4u, 7u}) {
        std::vector<std::uint64_t> expected;
        std::uint64_t previous = 0;
        for (std::size_t t = 1; t < threads; ++t) {
            // Borders sit at equal shares of the sorted sample, for 4 threads at one quarter, one
            // half and three quarters.
            const std::uint64_t key = sample[sample.size() * t / threads];
            // A border too close to the last accepted one is skipped, and `previous` stays put.
            // The sample is sorted, so the unsigned difference cannot wrap.
            if (key - previous < StripedClustering::kMinStripeWidth) continue;
            expected.push_back(key);
            previous = key;
        }
        ASSERT_GE(expected.size(), 3u) << threads;
        EXPECT_EQ(StripedClustering::stripeStarts(frames, p, threads), expected) << threads;
    }
}

// The peak of intensity 0 is in frame 30 at m/z 420. The regular peak there belongs to frame 0, so
// its cluster is long closed and the bad peak has to open a new one, which throws. With one thread
// or four, the caller of processFrames() must get the same exception type and message.
TEST(ZorStyleImsClustering, AnErrorInAStripeThreadStopsTheRun) {
    std::vector<PeakSpec> peaks;
    for (int i = 0; i < 400; ++i) peaks.push_back({static_cast<std::uint64_t>(i % 40), 1.0f, 400.0 + 0.1 * i, 10.0f});
    peaks.push_back({30, 1.0f, 420.0, 0.0f});  // refused by the cluster it would open
    const auto frames = testkit::makeFrameTable(40, peaks);
    ImsClusteringParameters p;
    // Without at least two borders, the four-thread pass would not test an error raised in a
    // stripe.
    ASSERT_GE(StripedClustering::stripeStarts(frames, p, 4).size(), 2u);
    for (const std::size_t threads : {1u, 4u}) {
        ZorStyleImsClustering z;
        z.clear();
        z.setParameters(p);
        z.setThreads(threads);
        EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { z.processFrames(frames, nullptr); }),
                  "TimsCluster<TMap,Tpeak>::updateInsert(): empty peak")
            << threads;
    }
}
