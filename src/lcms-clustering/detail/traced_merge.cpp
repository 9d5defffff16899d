#include "vexo/algorithm/lcms-clustering/detail/clustering3d.hpp"
#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

#include <limits>
#include <map>
#include <sstream>

namespace vexo::algorithm::timsclustering {

OctantSums octantSums(const ClusterGeometry& g, const Clustering3DBuckets& grid, double x, const GaussTable& table) {
    OctantSums sums{};
    const double x2 = x * x;
    forEachPeakInBox(grid, g.box(x), [&](const BucketPeak& peak) {
        const Weight w = g.weight(peak, table);
        if (!(w.d2 < x2)) return;
        const int octant = (w.drt >= 0 ? 0 : 4) + (w.dmz >= 0 ? 0 : 2) + (w.dmob >= 0 ? 1 : 0);
        sums[0] += w.w;
        sums[1 + octant] += peak.intensity;
        sums[9 + octant] += w.w * peak.intensity;
    });
    return sums;
}

void TracedClusterAggregate::evaluateQuality(const Clustering3DBuckets& grid, const GaussTable& table,
                                             const Clustering3DParam& p) {
    const double x = std::min(p.qualityScaleMax, p.qualityScale2 / static_cast<double>(sumg) + p.qualityScale1);
    const OctantSums s = octantSums(geometry, grid, x, table);
    sumg = static_cast<float>(s[0]);
    double weighted = 0;
    for (int o = 0; o < 8; ++o) weighted += s[9 + o];
    static constexpr int kHalfSpaces[6][4] = {{0, 2, 4, 6}, {1, 3, 5, 7}, {0, 1, 4, 5},
                                              {2, 3, 6, 7}, {4, 5, 6, 7}, {0, 1, 2, 3}};
    double largest = -std::numeric_limits<double>::infinity();
    for (const auto& half : kHalfSpaces) {
        double unexplained = 0;
        for (const int o : half) unexplained += s[1 + o] - s[9 + o];
        largest = std::max(largest, unexplained);
    }
    quality = static_cast<float>(weighted / (largest + 1e-7));
}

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
    density = static_cast<float>(1e-5 * sumgy / static_cast<double>(volume));
}

Box TracedClusterAggregate::extendedBox() const {
    return {rtLow - rtDelta, rtHigh + rtDelta, mobLow - mobDelta, mobHigh + mobDelta, mzLow - mzDelta,
            mzHigh + mzDelta};
}

namespace {

std::string idList(const TracedClusterAggregate& a) {
    std::ostringstream os;
    os << "[";
    for (const auto id : a.ids) os << id << ", ";
    os << "]";
    if (a.valid) os << "*";
    return os.str();
}

bool within(double aLow, double aHigh, double bLow, double bHigh, double delta) {
    return bLow - aHigh <= delta && aLow - bHigh <= delta;
}

bool closeEnough(const TracedClusterAggregate& a, const TracedClusterAggregate& b) {
    return within(a.rtLow, a.rtHigh, b.rtLow, b.rtHigh, std::max(a.rtDelta, b.rtDelta)) &&
           within(a.mobLow, a.mobHigh, b.mobLow, b.mobHigh, std::max(a.mobDelta, b.mobDelta)) &&
           within(a.mzLow, a.mzHigh, b.mzLow, b.mzHigh, std::max(a.mzDelta, b.mzDelta));
}

double mutualWeight(const ClusterGeometry& x, const ClusterGeometry& y, const GaussTable& table) {
    return table.lookup(x.squaredDistance(y.rt, y.mobility, y.mz));
}

using MergeOrder = std::multimap<float, std::size_t>;

}  // namespace

std::uint64_t mergeTracedClusters(std::vector<TracedCluster>& clusters, const Clustering3DBuckets& grid,
                                  const GaussTable& table, const Clustering3DParam& p, const ProgressRange& progress,
                                  const logging::Logger& logger) {
    progress.poll();
    std::sort(clusters.begin(), clusters.end(), [](const TracedCluster& a, const TracedCluster& b) {
        return a.geometry.mz != b.geometry.mz ? a.geometry.mz < b.geometry.mz : a.id < b.id;
    });
    std::vector<TracedClusterAggregate> aggregates;
    aggregates.reserve(clusters.size());
    const TracedClusterAggregate* const storage = aggregates.data();
    for (const TracedCluster& c : clusters) {
        TracedClusterAggregate a;
        a.sumg = c.sumg;
        a.sumgy = a.evaluatedSumgy = c.sumgy;
        a.ids = {c.id};
        a.geometry = c.geometry;
        a.evaluateQuality(grid, table, p);
        a.updateBoxes(p);
        a.updateDensity();
        a.valid = a.sumg >= p.minSumg && a.quality >= p.minQuality;
        aggregates.push_back(std::move(a));
    }
    MergeOrder order;
    std::vector<MergeOrder::iterator> handle(aggregates.size());
    for (std::size_t i = 0; i < aggregates.size(); ++i) handle[i] = order.emplace(aggregates[i].sumgy, i);
    const Clustering3DBuckets mergeGrid =
        Clustering3DBuckets::make({grid.extentRt, grid.extentMob, grid.extentMz, grid.peakCount}, p.mergeBuckSizeRt,
                                  p.mergeBuckSizeMob, p.mergeBuckSizeMz, "merge grid");
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
    for (std::size_t i = 0; i < aggregates.size(); ++i) {
        forEachCell(mergeGrid, mergeGrid.cellIndex(aggregates[i].extendedBox()), false,
                    [&](std::uint64_t key) { cells[key].push_back(i); });
    }
    progress.report(0.37);

    const auto traced = [&](const TracedClusterAggregate& a) {
        return p.traceId >= 0 &&
               std::find(a.ids.begin(), a.ids.end(), static_cast<std::uint64_t>(p.traceId)) != a.ids.end();
    };
    for (auto it = order.begin(); it != order.end();) {
        const std::size_t ia = it->second;
        TracedClusterAggregate& a = aggregates[ia];
        const bool aTraced = traced(a);
        std::size_t best = aggregates.size();
        double bestScore = 0;
        forEachCell(mergeGrid, mergeGrid.cellIndex(a.extendedBox()), false, [&](std::uint64_t key) {
            const auto cell = cells.find(key);
            if (cell == cells.end()) return;
            for (const std::size_t ib : cell->second) {
                if (ib == ia || ib == best || !aggregates[ib].live) continue;
                const TracedClusterAggregate& b = aggregates[ib];
                if (!closeEnough(a, b)) continue;
                if (a.valid && (b.valid || b.sumgy > a.sumgy)) continue;
                const double score = static_cast<double>(a.density) * b.density *
                                     mutualWeight(a.geometry, b.geometry, table) *
                                     mutualWeight(b.geometry, a.geometry, table);
                if (best == aggregates.size() || score > bestScore) {
                    best = ib;
                    bestScore = score;
                }
            }
        });
        if (best == aggregates.size()) {
            if (aTraced) VEXO_LOG_DEBUG(logger) << "traced cluster in aggregate: no merge candidate found";
            ++it;
            continue;
        }
        TracedClusterAggregate& b = aggregates[best];
        if (aTraced || traced(b)) VEXO_LOG_DEBUG(logger) << "merge: " << idList(a) << " + " << idList(b);
        b.ids.insert(b.ids.end(), a.ids.begin(), a.ids.end());
        b.geometry.merge(a.geometry, b.sumgy, a.sumgy);
        b.sumgy += a.sumgy;
        if (b.sumgy > 1.1f * b.evaluatedSumgy) {
            b.evaluateQuality(grid, table, p);
            b.valid = a.valid || (b.sumg >= p.minSumg && b.quality >= p.minQuality);
            b.evaluatedSumgy = b.sumgy;
        } else {
            b.sumg += a.sumg;
            b.quality = std::max(a.quality, b.quality);
            b.valid = b.valid || a.valid;
        }
        b.updateBoxes(p);
        b.updateDensity();
        forEachCell(mergeGrid, mergeGrid.cellIndex(b.extendedBox()), false, [&](std::uint64_t key) {
            auto& list = cells[key];
            if (std::find(list.begin(), list.end(), best) == list.end()) list.push_back(best);
        });
        const auto fresh = order.emplace(b.sumgy, best);
        auto next = std::next(it);
        if (next == handle[best]) ++next;
        order.erase(handle[best]);
        handle[best] = fresh;
        order.erase(it);
        a.live = false;
        it = next;
    }
    progress.report(0.97);

    std::unordered_map<std::uint64_t, std::size_t> byId;
    for (std::size_t i = 0; i < clusters.size(); ++i) byId.emplace(clusters[i].id, i);
    std::uint64_t number = 0;
    for (const auto& [key, i] : order) {
        for (const auto id : aggregates[i].ids) clusters[byId.at(id)].aggregateIndex = static_cast<std::int64_t>(number);
        ++number;
    }
    for (const auto& c : clusters) {
        if (c.aggregateIndex == -1) throwLogic("aggregate index not set");
    }
    if (aggregates.data() != storage) throwLogic("aggregates vector was reallocated!");
    return number;
}

}  // namespace vexo::algorithm::timsclustering
