#pragma once
// The pieces of the traced 3D clustering: a regular grid over (retention time, mobility,
// m/z) holding the peaks of all frames, the Gaussian geometry of a cluster and its weight
// table, the traced clusters that move to the centre of their signal over generations,
// their merge into aggregates, and the assignment of the peaks to the aggregates.
//
// All of it serves one call of runClustering3D (clustering3d.hpp) and is not shared
// between threads except inside the parallel loops, which write only their own element.

#include "vexo/algorithm/lcms-clustering/clustering3d_param.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// One input peak. maxVal is the best claim on the peak so far.
struct BucketPeak {
    float rt;
    float mobility;
    float intensity;
    float maxVal;
    double mz;
};

/// The lowest finite float: no claim yet.
inline constexpr float kNoClaim = -3.4028235e38f;

/// One non-empty cell of the bucket grid; peaks in input order (non-decreasing rt).
struct Bucket {
    std::uint64_t cell = 0;
    std::vector<BucketPeak> peaks;
    std::vector<std::int64_t> aggregateIndex;  ///< per peak, -1: none; empty until the assignment
};

/// An axis-aligned box: rt and mobility bounds in float, m/z in double; inclusive.
struct Box {
    float rtLow, rtHigh, mobLow, mobHigh;
    double mzLow, mzHigh;
};

/// The inclusive cell index range per dimension.
struct CellRange {
    std::uint64_t rt0, rt1, mob0, mob1, mz0, mz1;
};

/// The largest coordinates of the input and its number of peaks.
struct Extents {
    double rt = 0, mob = 0, mz = 0;
    std::uint64_t peakCount = 0;
};

/// A regular grid over the three coordinates; the bucket grid also holds the peaks.
struct Clustering3DBuckets {
    double extentRt = 0, extentMob = 0, extentMz = 0;
    std::uint64_t peakCount = 0;
    double sizeRt = 0, sizeMob = 0, sizeMz = 0;
    std::uint64_t nRt = 1, nMob = 1, nMz = 1;
    std::uint64_t strideRt = 1;
    std::uint64_t cellCount = 1;
    std::vector<Bucket> buckets;                                ///< ascending cell key
    std::unordered_map<std::uint64_t, std::uint64_t> position;  ///< cell key -> index in buckets

    /// A grid over `extents` with the given cell sizes (positive). Throws std::runtime_error
    /// naming `name` and the sizes when a cell count, or their product, reaches 2^63.
    static Clustering3DBuckets make(const Extents& extents, double sizeRt, double sizeMob, double sizeMz,
                                    const std::string& name);

    std::uint64_t cellRt(double x) const { return cellOf(x, sizeRt, nRt); }
    std::uint64_t cellMob(double x) const { return cellOf(x, sizeMob, nMob); }
    std::uint64_t cellMz(double x) const { return cellOf(x, sizeMz, nMz); }
    std::uint64_t key(std::uint64_t rt, std::uint64_t mob, std::uint64_t mz) const {
        return rt * strideRt + mob * nMz + mz;
    }
    CellRange cellIndex(const Box& box) const;
    /// The bucket of a cell, or null.
    Bucket* find(std::uint64_t key);
    const Bucket* find(std::uint64_t key) const;

    /// Negative coordinates (and NaN) fall into cell 0, those beyond the extent into the last.
    static std::uint64_t cellOf(double x, double size, std::uint64_t n);
};

/// Calls f(key) for every cell of `range`, retention-time cells outermost, then mobility,
/// then m/z. With `onlyBuckets`, only cells holding a bucket (then a range larger than the
/// number of buckets is walked through the buckets instead, in the same order).
template <class F>
void forEachCell(const Clustering3DBuckets& grid, const CellRange& r, bool onlyBuckets, F&& f) {
    const double volume = static_cast<double>(r.rt1 - r.rt0 + 1) * static_cast<double>(r.mob1 - r.mob0 + 1) *
                          static_cast<double>(r.mz1 - r.mz0 + 1);
    if (onlyBuckets && volume > static_cast<double>(grid.buckets.size())) {
        for (const Bucket& b : grid.buckets) {
            const std::uint64_t rt = b.cell / grid.strideRt;
            const std::uint64_t mob = (b.cell % grid.strideRt) / grid.nMz;
            const std::uint64_t mz = b.cell % grid.nMz;
            if (rt >= r.rt0 && rt <= r.rt1 && mob >= r.mob0 && mob <= r.mob1 && mz >= r.mz0 && mz <= r.mz1) f(b.cell);
        }
        return;
    }
    for (std::uint64_t rt = r.rt0; rt <= r.rt1; ++rt) {
        for (std::uint64_t mob = r.mob0; mob <= r.mob1; ++mob) {
            for (std::uint64_t mz = r.mz0; mz <= r.mz1; ++mz) {
                const std::uint64_t key = grid.key(rt, mob, mz);
                if (!onlyBuckets || grid.position.count(key) != 0) f(key);
            }
        }
    }
}

/// The peaks of one bucket inside `box` (binary search on rt, inclusive bounds).
template <class Peaks, class F>
void forEachPeakOfBucket(Peaks& peaks, const Box& box, F&& f) {
    auto it = std::lower_bound(peaks.begin(), peaks.end(), box.rtLow,
                               [](const BucketPeak& p, float rt) { return p.rt < rt; });
    for (; it != peaks.end() && it->rt <= box.rtHigh; ++it) {
        if (it->mobility < box.mobLow || it->mobility > box.mobHigh || it->mz < box.mzLow || it->mz > box.mzHigh) {
            continue;
        }
        f(*it);
    }
}

/// Every peak of the grid inside `box`, cells in grid order.
template <class Grid, class F>
void forEachPeakInBox(Grid& grid, const Box& box, F&& f) {
    forEachCell(grid, grid.cellIndex(box), true, [&](std::uint64_t key) {
        auto* bucket = grid.find(key);
        forEachPeakOfBucket(bucket->peaks, box, f);
    });
}

/// The table of exp(-d²/2) over squared distances below 3 s², s the larger scale.
struct GaussTable {
    std::array<double, 2000> entries{};
    double g = 0;

    GaussTable(double scaleSd, double scaleSdWide);
    double lookup(double d2) const;
};

/// Sums of one update, all double.
struct TracedClusterSums {
    double g = 0, gy = 0;
    double drt = 0, dmob = 0, dmz = 0;
    double drt2 = 0, dmob2 = 0, dmz2 = 0;
};

/// The result of weighing a peak against a geometry.
struct Weight {
    float drt;
    float dmob;
    double dmz;
    double d2;
    double w;
};

/// The Gaussian shape of a traced cluster or an aggregate.
struct ClusterGeometry {
    float rt = 0, mobility = 0;
    double mz = 0;
    float rtSd = 0, mobSd = 0, mzSd = 0;
    float rtInvVar = 0, mobInvVar = 0, mzInvVar = 0;

    void setRtSd(float sd);
    void setMobSd(float sd);
    void setMzSd(float sd);
    /// centre ± scale × sd.
    Box box(double scale) const;
    double squaredDistance(float rt, float mobility, double mz) const;
    Weight weight(const BucketPeak& peak, const GaussTable& table) const;
    /// Moves centre and widths by the weighted moments (sums as TracedClusterSums).
    void updateMoments(const TracedClusterSums& sums, double minRtSd, double minMobSd, double minMzSd, double maxMzSd);
    /// The weighted union of two Gaussians; a is this one's weight, b the other's.
    void merge(const ClusterGeometry& other, double a, double b);
};

/// Progress of one step of a run: offset + fraction × width; cancellation polls.
struct ProgressRange {
    nupf::IAlgorithmCallback* callback = nullptr;
    double offset = 0;
    double width = 1;

    void report(double fraction) const {
        if (callback != nullptr) callback->reportProgress(offset + fraction * width);
    }
    /// Throws CancellationRequested when the callback asks to cancel.
    void poll() const;
};

/// Extents and peak count of a frame table (its rows in retention-time order).
Extents computeExtents(const TimsFrameTable& in);

/// Distributes the peaks of `in` into the grid (extents, sizes and counts set). `inPtr` is
/// null or the address of `in`; then the input is consumed frame by frame and emptied.
/// Throws std::logic_error "in and inPtr don't match", "wrong rt order", "wrong mobility
/// order", "wrong mz order"; CancellationRequested when the callback cancels.
void fillBuckets(const TimsFrameTable& in, TimsFrameTable* inPtr, Clustering3DBuckets& grid,
                 const ProgressRange& progress);

enum class TracedClusterState : int { New = 0, Moving = 1, Converged = 2, Finished = 3 };

struct TracedCluster {
    std::uint64_t id = 0;
    float density = 0;
    float score = 0;
    float sumg = 0;
    float sumgy = 0;
    std::int64_t aggregateIndex = -1;
    TracedClusterState state = TracedClusterState::New;
    ClusterGeometry geometry;

    void update(const TracedClusterSums& sums, const Clustering3DParam& param);
    void updateDensityAndScore(double sumgyPow);
    /// "id: 7, mean: (...), rt: [...], mob: [...], mz: [...], sumgy: 123".
    std::string toString() const;
    /// Whether the run writes this cluster to the debug log.
    bool isTraced(const Clustering3DParam& param) const;
};

/// Seeds, moves and resolves traced clusters over the generations. Finished ones first
/// (in finishing order), then the still active ones. Throws CancellationRequested before
/// an iteration when the callback cancels.
std::vector<TracedCluster> traceClusters(Clustering3DBuckets& grid, const GaussTable& table,
                                         const Clustering3DParam& param, const ProgressRange& progress,
                                         const logging::Logger& logger);

/// The iterations of generation j: lround(H_j × multiplier), H = 15, 14, 12, 11, 8, 8, ...
long iterationsOfGeneration(int j, double multiplier);
/// samplingFactor × multiplier^(numGenerations − 1 − j), truncated (saturating).
std::uint64_t samplingDivisor(const Clustering3DParam& param, int j);

/// Drops starved candidates and those too close to a registered one (fixed lists first,
/// then the survivors in score order); `candidates` becomes the survivors.
using CellMap = std::unordered_map<std::uint64_t, std::vector<const TracedCluster*>>;
void resolveConflicts(const std::vector<TracedCluster>& fixed1, const std::vector<TracedCluster>* fixed2,
                      std::vector<TracedCluster>& candidates, CellMap& cells, const Clustering3DBuckets& grid,
                      const logging::Logger& logger, double scale, int traceId);

/// Converged clusters claim their peaks and become Finished.
void updateMaxVal(std::vector<TracedCluster>& active, Clustering3DBuckets& grid, const GaussTable& table,
                  double scaleSdWide);

/// Updates every cluster of the list (parallel when asked).
void updateClusters(std::vector<TracedCluster>& active, const Clustering3DBuckets& grid, const GaussTable& table,
                    const Clustering3DParam& param);

/// 17 sums: Σg, U_0..U_7, W_0..W_7.
using OctantSums = std::array<double, 17>;
OctantSums octantSums(const ClusterGeometry& geometry, const Clustering3DBuckets& grid, double x,
                      const GaussTable& table);

struct TracedClusterAggregate {
    bool valid = false;
    float sumg = 0;
    float sumgy = 0;
    float density = 0;
    float evaluatedSumgy = 0;
    float quality = 0;
    float rtLow = 0, rtHigh = 0, mobLow = 0, mobHigh = 0;
    double mzLow = 0, mzHigh = 0;
    float rtDelta = 0, mobDelta = 0, mzDelta = 0;
    std::vector<std::uint64_t> ids;
    ClusterGeometry geometry;
    bool live = true;  ///< false once merged away

    void evaluateQuality(const Clustering3DBuckets& grid, const GaussTable& table, const Clustering3DParam& param);
    void updateBoxes(const Clustering3DParam& param);
    void updateDensity();
    Box extendedBox() const;
};

/// Groups the traced clusters (sorted in place by m/z, then id) into aggregates, sets their
/// aggregateIndex and returns the number of aggregates. Throws std::logic_error "aggregate
/// index not set" or "aggregates vector was reallocated!" on an internal inconsistency.
std::uint64_t mergeTracedClusters(std::vector<TracedCluster>& clusters, const Clustering3DBuckets& grid,
                                  const GaussTable& table, const Clustering3DParam& param,
                                  const ProgressRange& progress, const logging::Logger& logger);

/// The peaks of one aggregate.
struct AggregatePeaks {
    std::vector<float> rt, mobility, intensity;
    std::vector<double> mz;
    std::uint64_t count = 0;
};

/// Assigns every peak to the aggregate of the traced cluster claiming it most, keeps the
/// aggregates of more than minClusterSize peaks (sorted) and fills `out` with them.
void assignPeaks(const std::vector<TracedCluster>& clusters, Clustering3DBuckets& grid, const GaussTable& table,
                 std::uint64_t aggregateCount, TimsClusterTable& out, int minClusterSize,
                 const Clustering3DParam& param, const ProgressRange& progress, const logging::Logger& logger);

/// One row per aggregate with peaks; replaces `out`.
void fillResult(TimsClusterTable& out, std::vector<AggregatePeaks>& aggregates);

/// Hashes of the input and the result for comparing runs.
std::uint64_t inputHash(const TimsFrameTable& in);
std::uint64_t resultHash(const TimsClusterTable& out);

}  // namespace vexo::algorithm::timsclustering
