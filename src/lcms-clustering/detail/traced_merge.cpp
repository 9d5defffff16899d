/*
 * Merges traced clusters greedily into aggregates and writes each cluster's aggregate number back.
 * AggregateMerge starts with one aggregate per cluster and takes them from the smallest weighted
 * intensity upward, each joining its best neighbour. Neighbours are found through a merge grid
 * whose cells list the aggregates by their extended boxes. After a merge the survivor's sums,
 * boxes, density and grid cells are brought up to date, and its quality is measured again from the
 * peaks once it has grown enough. run() must finish before number() reads the result.
 */
#include "vexo/algorithm/lcms-clustering/detail/clustering3d.hpp"
#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>

namespace vexo::algorithm::timsclustering {

// Sums the peaks around a cluster by octant. Element 0 is the sum of weights, 1 to 8 hold the
// plain intensity of each octant and 9 to 16 the weighted intensity.
OctantSums octantSums(const ClusterGeometry& g, const Clustering3DBuckets& grid, double x, const GaussTable& table) {
    OctantSums sums{};
    const double x2 = x * x;
    forEachPeakInBox(grid, g.box(x), [&](const BucketPeak& peak) {
        const Weight w = g.weight(peak, table);
        // The box also contains peaks farther away than x, which are left out here; the negated
        // test skips a NaN distance too.
        if (!(w.d2 < x2)) return;
        // The octant is built from three bits: 4 for negative drt, 2 for negative dmz and 1 for
        // dmob of at least 0. A peak with drt 1, dmz -2 and dmob 3 falls in octant 3 and adds to
        // elements 4 and 12.
        const int octant = (w.drt >= 0 ? 0 : 4) + (w.dmz >= 0 ? 0 : 2) + (w.dmob >= 0 ? 1 : 0);
        sums[0] += w.w;
        sums[1 + octant] += peak.intensity;
        sums[9 + octant] += w.w * peak.intensity;
    });
    return sums;
}

// Relates the intensity the cluster's shape accounts for to the largest unexplained intensity in
// one half space. With 90 explained, 40 unexplained gives about 4.5 if split evenly and 2.25 if it
// lies on one side, so a lopsided surrounding costs more.
void TracedClusterAggregate::evaluateQuality(const Clustering3DBuckets& grid, const GaussTable& table,
                                             const Clustering3DParam& p) {
    // Reads sumg before the sums replace it, so the caller must have set it. A larger sumg narrows
    // the region, and qualityScaleMax bounds it for small ones.
    const double x = std::min(p.qualityScaleMax, p.qualityScale2 / static_cast<double>(sumg) + p.qualityScale1);
    const OctantSums s = octantSums(geometry, grid, x, table);
    sumg = static_cast<float>(s[0]);
    double weighted = 0;
    for (int o = 0; o < 8; ++o) weighted += s[9 + o];
    // Pairs of opposite halves, following the octant bits: negative and positive dmob, positive
    // and negative dmz, negative and positive drt. Changing the octant numbering means changing
    // this table.
    static constexpr int kHalfSpaces[6][4] = {{0, 2, 4, 6}, {1, 3, 5, 7}, {0, 1, 4, 5},
                                              {2, 3, 6, 7}, {4, 5, 6, 7}, {0, 1, 2, 3}};
    double largest = -std::numeric_limits<double>::infinity();
    for (const auto& half : kHalfSpaces) {
        double unexplained = 0;
        for (const int o : half) unexplained += s[1 + o] - s[9 + o];
        largest = std::max(largest, unexplained);
    }
    // The small addend keeps the division finite when nothing is unexplained.
    quality = static_cast<float>(weighted / (largest + 1e-7));
}

// Recomputes the box and the margin around it, and has to run again after geometry or sumg
// changes. The margin is a multiple of the standard deviations that shrinks as sumg grows, so
// well-supported aggregates reach less far; maxDeltaFactor caps it for weak ones.
void TracedClusterAggregate::updateBoxes(const Clustering3DParam& p) {
    const Box b = geometry.box(p.aggregateScale1);
    rtLow = b.rtLow;
    rtHigh = b.rtHigh;
    mobLow = b.mobLow;
    mobHigh = b.mobHigh;
    mzLow = b.mzLow;
    mzHigh = b.mzHigh;
    const double k = std::min(p.maxDeltaFactor, p.aggregateScale2 / static_cast<double>(sumg));
    rtDelta = static_cast<float>(geometry.rtSd * k);
    mobDelta = static_cast<float>(geometry.mobSd * k);
    mzDelta = static_cast<float>(geometry.mzSd * k);
}

void TracedClusterAggregate::updateDensity() {
    const float volume = geometry.mobSd * geometry.rtSd * geometry.mzSd;
    // In bestCandidate() the constant factor scales each score alike and does not affect which one
    // wins.
    density = static_cast<float>(1e-5 * sumgy / static_cast<double>(volume));
}

Box TracedClusterAggregate::extendedBox() const {
    return {rtLow - rtDelta,    rtHigh + rtDelta, mobLow - mobDelta,
            mobHigh + mobDelta, mzLow - mzDelta,  mzHigh + mzDelta};
}

namespace {

std::string idList(const TracedClusterAggregate& a) {
    std::string text = "[";
    for (const auto id : a.ids) text += fmt::format("{}, ", id);
    text += a.valid ? "]*" : "]";
    return text;
}

// Tests whether the gap between two intervals is at most delta; overlapping ones give negative
// gaps. For 1 to 3 and 5 to 6 the gap is 5 - 3 = 2, which a delta of 2 still accepts.
bool within(double aLow, double aHigh, double bLow, double bHigh, double delta) {
    return bLow - aHigh <= delta && aLow - bHigh <= delta;
}

bool closeEnough(const TracedClusterAggregate& a, const TracedClusterAggregate& b) {
    // The larger margin of the two counts, so the result does not depend on the argument order. It
    // is at most the sum of both margins, so aggregates that pass have overlapping extended boxes,
    // which is what the search by grid cell relies on.
    return within(a.rtLow, a.rtHigh, b.rtLow, b.rtHigh, std::max(a.rtDelta, b.rtDelta)) &&
           within(a.mobLow, a.mobHigh, b.mobLow, b.mobHigh, std::max(a.mobDelta, b.mobDelta)) &&
           within(a.mzLow, a.mzHigh, b.mzLow, b.mzHigh, std::max(a.mzDelta, b.mzDelta));
}

// Weighs y's centre by x's shape only, so swapping the arguments can change the result;
// bestCandidate() multiplies both directions.
double mutualWeight(const ClusterGeometry& x, const ClusterGeometry& y, const GaussTable& table) {
    return table.lookup(x.squaredDistance(y.rt, y.mobility, y.mz));
}

using MergeOrder = std::multimap<float, std::size_t>;

/// The state of one merge step: the aggregates, their order by weighted intensity and the
/// merge grid with the aggregates registered in its cells.
class AggregateMerge {
public:
    AggregateMerge(const std::vector<TracedCluster>& clusters, const Clustering3DBuckets& grid, const GaussTable& table,
                   const Clustering3DParam& p, const logging::Logger& logger)
        : grid_(grid),
          table_(table),
          p_(p),
          logger_(logger),
          mergeGrid_(Clustering3DBuckets::make({grid.extentRt, grid.extentMob, grid.extentMz, grid.peakCount},
                                               p.mergeBuckSizeRt, p.mergeBuckSizeMob, p.mergeBuckSizeMz,
                                               "merge grid")) {
        // Reserving up front keeps the elements in place; number() compares the address noted here
        // to confirm it.
        aggregates_.reserve(clusters.size());
        storage_ = aggregates_.data();
        for (const TracedCluster& c : clusters) {
            TracedClusterAggregate a;
            a.sumg = c.sumg;
            a.sumgy = a.evaluatedSumgy = c.sumgy;
            a.ids = {c.id};
            a.geometry = c.geometry;
            // The order matters: evaluateQuality() reads the sumg set above and replaces it, and
            // the boxes and the validity test then use the new value.
            a.evaluateQuality(grid_, table_, p_);
            a.updateBoxes(p_);
            a.updateDensity();
            a.valid = a.sumg >= p_.minSumg && a.quality >= p_.minQuality;
            aggregates_.push_back(std::move(a));
        }
        handle_.resize(aggregates_.size());
        // The handles let run() find and replace the order entry of any aggregate. Multimap
        // iterators stay valid while other entries come and go.
        for (std::size_t i = 0; i < aggregates_.size(); ++i) handle_[i] = order_.emplace(aggregates_[i].sumgy, i);
        for (std::size_t i = 0; i < aggregates_.size(); ++i) registerInCells(i);
    }

    /// Takes the aggregates from the smallest weighted intensity upward and merges each into
    /// its best qualifying neighbour.
    void run() {
        // The order changes during the walk. A merged aggregate is put back under its larger sum,
        // ahead of the walk, so it is visited again even if it had found no partner before.
        for (auto it = order_.begin(); it != order_.end();) {
            const std::size_t a = it->second;
            const std::size_t b = bestCandidate(a);
            if (b == aggregates_.size()) {
                if (traced(aggregates_[a])) {
                    VEXO_LOG_DEBUG(logger_) << "traced cluster in aggregate: no merge candidate found";
                }
                ++it;
                continue;
            }
            mergeInto(a, b);
            const auto fresh = order_.emplace(aggregates_[b].sumgy, b);
            auto next = std::next(it);
            // The target's old entry is erased next, so it must not be where the walk continues.
            // With sums 2, 3 and 4, merging 2 into 3 skips the old 3, goes on to 4 and then
            // reaches the new 5.
            if (next == handle_[b]) ++next;
            order_.erase(handle_[b]);
            handle_[b] = fresh;
            order_.erase(it);
            it = next;
        }
    }

    /// Numbers the surviving aggregates in merge order and sets their members' aggregateIndex.
    std::uint64_t number(std::vector<TracedCluster>& clusters) const {
        std::unordered_map<std::uint64_t, std::size_t> byId;
        for (std::size_t i = 0; i < clusters.size(); ++i) byId.emplace(clusters[i].id, i);
        std::uint64_t count = 0;
        // Only surviving aggregates are still in the order, by rising weighted intensity, so
        // number 0 goes to the weakest.
        for (const auto& [key, i] : order_) {
            for (const auto id : aggregates_[i].ids) {
                clusters[byId.at(id)].aggregateIndex = static_cast<std::int64_t>(count);
            }
            ++count;
        }
        for (const auto& c : clusters) {
            if (c.aggregateIndex == -1) throwLogic("aggregate index not set");
        }
        if (aggregates_.data() != storage_) throwLogic("aggregates vector was reallocated!");
        return count;
    }

private:
    bool traced(const TracedClusterAggregate& a) const {
        // A negative traceId turns tracing off and is tested before the conversion to unsigned.
        return p_.traceId >= 0 &&
               std::find(a.ids.begin(), a.ids.end(), static_cast<std::uint64_t>(p_.traceId)) != a.ids.end();
    }

    /// Registers aggregate i in every cell of its extended box where it is not listed yet.
    void registerInCells(std::size_t i) {
        // Called again after a merge, when the box has changed. Cells outside the new box keep
        // their old listing, which costs only time because bestCandidate() checks each aggregate
        // itself.
        forEachCell(mergeGrid_, mergeGrid_.cellIndex(aggregates_[i].extendedBox()), false, [&](std::uint64_t key) {
            auto& list = cells_[key];
            if (list.empty() || std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
        });
    }

    /// The qualifying neighbour of aggregate a with the highest score, or the vector's size.
    std::size_t bestCandidate(std::size_t ia) const {
        const TracedClusterAggregate& a = aggregates_[ia];
        std::size_t best = aggregates_.size();
        double bestScore = 0;
        forEachCell(mergeGrid_, mergeGrid_.cellIndex(a.extendedBox()), false, [&](std::uint64_t key) {
            const auto cell = cells_.find(key);
            if (cell == cells_.end()) return;
            for (const std::size_t ib : cell->second) {
                // Merged aggregates stay listed in the cells and are passed over here. A neighbour
                // can appear in several cells, and the current best need not be scored twice.
                if (ib == ia || ib == best || !aggregates_[ib].live) continue;
                const TracedClusterAggregate& b = aggregates_[ib];
                if (!closeEnough(a, b)) continue;
                // Two valid aggregates never merge; a valid one takes only a smaller invalid one.
                if (a.valid && (b.valid || b.sumgy > a.sumgy)) continue;
                const double score = static_cast<double>(a.density) * b.density *
                                     mutualWeight(a.geometry, b.geometry, table_) *
                                     mutualWeight(b.geometry, a.geometry, table_);
                // The first qualifying neighbour is taken whatever its score, even 0, so an
                // aggregate with any qualifying neighbour does merge.
                if (best == aggregates_.size() || score > bestScore) {
                    best = ib;
                    bestScore = score;
                }
            }
        });
        return best;
    }

    // Folds a into b; a stays in the vector, marked as no longer live, so that indices remain
    // valid.
    void mergeInto(std::size_t ia, std::size_t ib) {
        TracedClusterAggregate& a = aggregates_[ia];
        TracedClusterAggregate& b = aggregates_[ib];
        if (traced(a) || traced(b)) VEXO_LOG_DEBUG(logger_) << "merge: " << idList(a) << " + " << idList(b);
        b.ids.insert(b.ids.end(), a.ids.begin(), a.ids.end());
        // The shapes are combined by their weighted intensities, so this must come before b's sum
        // is raised.
        b.geometry.merge(a.geometry, b.sumgy, a.sumgy);
        b.sumgy += a.sumgy;
        // The quality is evaluated again only once the weighted intensity grew by more than 10 %.
        if (static_cast<double>(b.sumgy) > 1.1 * static_cast<double>(b.evaluatedSumgy)) {
            b.evaluateQuality(grid_, table_, p_);
            // A valid a makes the result valid in either branch, whereas a b that was valid by
            // itself has to pass the limits again here.
            b.valid = a.valid || (b.sumg >= p_.minSumg && b.quality >= p_.minQuality);
            b.evaluatedSumgy = b.sumgy;
        } else {
            b.sumg += a.sumg;
            b.quality = std::max(a.quality, b.quality);
            b.valid = b.valid || a.valid;
        }
        b.updateBoxes(p_);
        b.updateDensity();
        // Must follow updateBoxes(), since the cells are taken from the new extended box.
        registerInCells(ib);
        a.live = false;
    }

    // These references are not copies, so the grid, table, parameters and logger must outlive the
    // merge object.
    const Clustering3DBuckets& grid_;
    const GaussTable& table_;
    const Clustering3DParam& p_;
    const logging::Logger& logger_;
    const Clustering3DBuckets mergeGrid_;
    std::vector<TracedClusterAggregate> aggregates_;
    const TracedClusterAggregate* storage_ = nullptr;
    MergeOrder order_;
    std::vector<MergeOrder::iterator> handle_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
};

}  // namespace

std::uint64_t mergeTracedClusters(std::vector<TracedCluster>& clusters, const Clustering3DBuckets& grid,
                                  const GaussTable& table, const Clustering3DParam& p, const ProgressRange& progress,
                                  const logging::Logger& logger) {
    progress.poll();
    // Sorting by m/z and then id makes the outcome independent of the input order: aggregates with
    // equal sums keep their insertion order in the multimap. The caller's vector stays in the new
    // order.
    std::sort(clusters.begin(), clusters.end(), [](const TracedCluster& a, const TracedCluster& b) {
        return a.geometry.mz != b.geometry.mz ? a.geometry.mz < b.geometry.mz : a.id < b.id;
    });
    AggregateMerge merge(clusters, grid, table, p, logger);
    progress.report(0.37);
    merge.run();
    progress.report(0.97);
    return merge.number(clusters);
}

}  // namespace vexo::algorithm::timsclustering
