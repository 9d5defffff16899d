/*
 * Finds Gaussian clusters in the peaks of a grid by repeated seeding and moving. Each generation
 * draws random peaks as seeds, drops those that collide with existing clusters and puts the rest
 * in the active list. An iteration then fits the active clusters to their peaks, removes the
 * weaker of colliding ones and moves the converged ones to the finished list. The grid carries
 * shared state between these steps: a finished cluster raises maxVal on its peaks, and a later
 * update skips peaks on which its own claim is lower. The update may therefore run in parallel,
 * while claims are written in a separate step after it.
 */
#include "parallel_loop.hpp"
#include "vexo/algorithm/lcms-clustering/detail/clustering3d.hpp"
#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

namespace vexo::algorithm::timsclustering {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// 1e-5 × numerator / (product of the three widths), the product in float.
float perVolume(double numerator, const ClusterGeometry& g) {
    const float volume = g.rtSd * g.mobSd * g.mzSd;
    return static_cast<float>(1e-5 * numerator / static_cast<double>(volume));
}

}  // namespace

// Needs sumgy and geometry to be current, so it runs after either changes. Density is linear in
// sumgy and serves as the strength of a claim on a peak; score raises sumgy to a power and ranks
// clusters in conflicts. With the power 1.5, sumgy 100 gives 1000 and 400 gives 8000, so four
// times the sum scores eight times as high at equal volume.
void TracedCluster::updateDensityAndScore(double sumgyPow) {
    density = perVolume(sumgy, geometry);
    score = perVolume(std::pow(static_cast<double>(sumgy), sumgyPow), geometry);
}

void TracedCluster::update(const TracedClusterSums& sums, const Clustering3DParam& p) {
    sumg = static_cast<float>(sums.g);
    sumgy = static_cast<float>(sums.gy);
    // A new cluster has only g and gy summed, no moments, so its geometry stays as seeded for this
    // pass and just the sums, and the density from them, are replaced.
    if (state == TracedClusterState::New) {
        state = TracedClusterState::Moving;
    } else {
        // Copied because updateMoments overwrites the geometry in place and the convergence test
        // compares before with after.
        const ClusterGeometry old = geometry;
        geometry.updateMoments(sums, p.minRtSd, p.minMobSd, p.minMzSd, p.maxMzSd);
        const double d = p.convergeDelta;
        // The shift is measured in units of the new width: with a delta of 0.03 and a width of
        // 4.0, the centre may move by about 0.12.
        const auto still = [d](double oldC, double newC, double newSd) { return std::abs(newC - oldC) / newSd <= d; };
        // Larger over smaller, so growing and shrinking count alike: with a delta of 0.03, 4.0 to
        // 4.1 (1.025) is steady and 4.0 to 4.2 (1.05) is not.
        const auto steady = [d](double a, double b) { return std::max(a, b) / std::min(a, b) <= 1 + d; };
        const ClusterGeometry& g = geometry;
        // All three centres and all three widths must settle in the same update; otherwise the
        // cluster stays Moving and is updated again.
        if (still(old.rt, g.rt, g.rtSd) && still(old.mobility, g.mobility, g.mobSd) && still(old.mz, g.mz, g.mzSd) &&
            steady(old.rtSd, g.rtSd) && steady(old.mobSd, g.mobSd) && steady(old.mzSd, g.mzSd)) {
            state = TracedClusterState::Converged;
        }
    }
    updateDensityAndScore(p.sumgyPow);
}

std::string TracedCluster::toString() const {
    const ClusterGeometry& g = geometry;
    return fmt::format(
        "id: {}, mean: ({:.1f}, {:.2f}, {:.2f}), rt: [{:.1f}, {:.1f}], mob: [{:.2f}, {:.2f}], mz: [{:.2f}, {:.2f}], "
        "sumgy: {:.0f}",
        id, g.rt, g.mobility, g.mz, g.rt - g.rtSd, g.rt + g.rtSd, g.mobility - g.mobSd, g.mobility + g.mobSd,
        g.mz - g.mzSd, g.mz + g.mzSd, sumgy);
}

// Selects clusters for debug output only. The rectangle matches when the cluster's span of one
// width either side of its centre overlaps it on all three axes, touching edges included; failing
// that, the id decides.
bool TracedCluster::isTraced(const Clustering3DParam& p) const {
    const ClusterGeometry& g = geometry;
    if (p.doTraceRect && g.rt - g.rtSd <= p.traceRt1 && g.rt + g.rtSd >= p.traceRt0 &&
        g.mobility - g.mobSd <= p.traceMob1 && g.mobility + g.mobSd >= p.traceMob0 && g.mz - g.mzSd <= p.traceMz1 &&
        g.mz + g.mzSd >= p.traceMz0) {
        return true;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(id)) == p.traceId;
}

// Expects j of 0 or more; from generation 4 on the base is 8. Halves round away from zero, so a
// multiplier of 0.5 turns 15 into 8 and 11 into 6. A multiplier below zero gives a negative count,
// which the search loop treats as no iterations.
long iterationsOfGeneration(int j, double multiplier) {
    static constexpr double kBase[] = {15, 14, 12, 11};
    const double h = j < 4 ? kBase[j] : 8;
    return std::lround(h * multiplier);
}

// The divisor is largest for the first generation and falls to samplingFactor in the last when the
// multiplier is above 1, so later generations seed more densely. With 12, 2.0 and 5 generations, j
// = 0 gives 12 * 16 = 192 and j = 4 gives 12.
std::uint64_t samplingDivisor(const Clustering3DParam& p, int j) {
    const double b = p.samplingFactor * std::pow(p.samplingFactorMultiplier, p.numGenerations - 1 - j);
    // The bound is 2^64, from which on the cast below would be undefined. The negated comparison
    // also sends NaN here.
    if (!(b < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    // A value such as 0.5 would truncate to 0, and sampleSeeds takes a remainder by this divisor.
    if (!(b >= 1.0)) throwLogic("sampling divisor below 1");
    return static_cast<std::uint64_t>(b);
}

namespace {

/// Moves each traced cluster of its range by the weighted moments of the peaks in its box.
struct UpdateClusterTask {
    // Each task writes only the clusters of its own range and merely reads the grid, so disjoint
    // ranges need no locking.
    std::vector<TracedCluster>& active;
    const Clustering3DBuckets& grid;
    const GaussTable& table;
    const Clustering3DParam& p;

    void operator()(const IndexRange& range) const {
        for (std::size_t i = range.begin(); i != range.end(); ++i) update(active[i]);
    }

    void update(TracedCluster& c) const {
        // Read before the pass because a new cluster takes every peak in its box, claimed or not:
        // its density still comes from the seed peak alone and is no fair measure against maxVal
        // yet.
        const bool isNew = c.state == TracedClusterState::New;
        TracedClusterSums s;
        forEachPeakInBox(grid, c.geometry.box(p.scaleSd), [&](const BucketPeak& peak) {
            const Weight w = c.geometry.weight(peak, table);
            if (isNew) {
                s.g += w.w;
                s.gy += w.w * peak.intensity;
                return;
            }
            // A peak claimed more strongly by a finished cluster does not pull this one.
            if (static_cast<float>(c.density * w.w) < peak.maxVal) return;
            // Reached when the claim is at least maxVal: density 2 and weight 0.5 claim 1.0, which
            // passes against 1.0 but not against 1.2.
            s.g += w.w;
            const double a = w.w * peak.intensity;
            s.gy += a;
            s.drt += w.drt * a;
            s.dmob += w.dmob * a;
            s.dmz += w.dmz * a;
            // The cast makes the whole product run in double rather than squaring in the narrower
            // type first.
            s.drt2 += static_cast<double>(w.drt) * w.drt * a;
            s.dmob2 += static_cast<double>(w.dmob) * w.dmob * a;
            s.dmz2 += w.dmz * w.dmz * a;
        });
        // Applied only after the whole box is summed, since the weights above depend on the
        // geometry and density that this call changes.
        c.update(s, p);
    }
};

}  // namespace

void updateClusters(std::vector<TracedCluster>& active, const Clustering3DBuckets& grid, const GaussTable& table,
                    const Clustering3DParam& p) {
    runTask(UpdateClusterTask{active, grid, table, p}, active.size(), p.parallel);
}

// Greedy selection: the fixed clusters always stay, and candidates are tried from the best score
// down, each kept only if it collides with nothing registered so far. On return, candidates holds
// the survivors in descending score. fixed2 may be null.
void resolveConflicts(const std::vector<TracedCluster>& fixed1, const std::vector<TracedCluster>* fixed2,
                      std::vector<TracedCluster>& candidates, CellMap& cells, const Clustering3DBuckets& grid,
                      const logging::Logger& logger, double scale, int traceId) {
    // The lists hold pointers from the previous call, whose vectors may since have been moved or
    // reallocated. Clearing the lists rather than the map keeps its entries for reuse.
    for (auto& [key, list] : cells) list.clear();
    const auto registerIn = [&](const TracedCluster& c) {
        forEachCell(grid, grid.cellIndex(c.geometry.box(scale)), false,
                    [&](std::uint64_t key) { cells[key].push_back(&c); });
    };
    for (const auto& c : fixed1) registerIn(c);
    if (fixed2 != nullptr) {
        for (const auto& c : *fixed2) registerIn(c);
    }
    // Must precede the loop, which stores pointers to candidates in the cells. The id breaks score
    // ties, so the order is the same on every run.
    std::sort(candidates.begin(), candidates.end(), [](const TracedCluster& a, const TracedCluster& b) {
        return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    const double s2 = scale * scale;
    // Losers are only marked here; erasing them during the loop would shift elements the cells
    // point to.
    std::vector<char> survives(candidates.size(), 0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const TracedCluster& c = candidates[i];
        const bool traced = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.id)) == traceId;
        // A cluster left with practically no intensity is dropped before it is registered, so it
        // cannot block another.
        if (c.sumgy < 1e-9) {
            if (traced) VEXO_LOG_DEBUG(logger) << "\nTRACED CLUSTER STARVED:\n" << c.toString();
            continue;
        }
        const TracedCluster* conflict = nullptr;
        const ClusterGeometry& g = c.geometry;
        forEachCell(grid, grid.cellIndex(g.box(scale)), false, [&](std::uint64_t key) {
            // Returning leaves only this cell's call, so the remaining cells are skipped one by
            // one once a conflict is known.
            if (conflict != nullptr) return;
            const auto it = cells.find(key);
            if (it == cells.end()) return;
            for (const TracedCluster* r : it->second) {
                const ClusterGeometry& h = r->geometry;
                const double drt = static_cast<double>(g.rt) - h.rt;
                const double dmob = static_cast<double>(g.mobility) - h.mobility;
                const double dmz = g.mz - h.mz;
                // Squared distance with the variances of both clusters added on each axis. Two rt
                // widths of 4 give 16 + 16 = 32, so an rt gap of 8 alone yields 64 / 32 = 2: a
                // conflict at scale 2 (limit 4), none at scale 1.
                const double d2 = drt * drt / (1.0 / g.rtInvVar + 1.0 / h.rtInvVar) +
                                  dmob * dmob / (1.0 / g.mobInvVar + 1.0 / h.mobInvVar) +
                                  dmz * dmz / (1.0 / g.mzInvVar + 1.0 / h.mzInvVar);
                if (d2 < s2) {
                    conflict = r;
                    return;
                }
            }
        });
        if (conflict != nullptr) {
            if (traced) {
                VEXO_LOG_DEBUG(logger) << "\nTRACED CLUSTER DELETED:\n"
                                       << c.toString() << "\nCONFLICT WITH:\n"
                                       << conflict->toString();
            }
            continue;
        }
        // From here on this survivor blocks lower-scored candidates too.
        registerIn(c);
        survives[i] = 1;
    }
    std::vector<TracedCluster> kept;
    kept.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (survives[i]) kept.push_back(candidates[i]);
    }
    candidates = std::move(kept);
}

// Expects conflicts to be resolved already, or clusters about to be removed would leave claims
// behind. maxVal only ever rises to the strongest claim, so the order of the clusters does not
// matter.
void updateMaxVal(std::vector<TracedCluster>& active, Clustering3DBuckets& grid, const GaussTable& table,
                  double scaleSdWide) {
    for (TracedCluster& c : active) {
        if (c.state != TracedClusterState::Converged) continue;
        forEachPeakInBox(grid, c.geometry.box(scaleSdWide), [&](BucketPeak& peak) {
            const float claim = static_cast<float>(c.density * c.geometry.weight(peak, table).w);
            if (claim > peak.maxVal) peak.maxVal = claim;
        });
        c.state = TracedClusterState::Finished;
    }
}

namespace {

/// Cumulative times of the search steps, in milliseconds.
struct SearchTimes {
    Clock::time_point start = Clock::now();
    double init = 0, resolve = 0, sort = 0, update = 0, maxVal = 0;

    void log(const logging::Logger& logger, int generation) const {
        VEXO_LOG_DEBUG(logger) << "times after generation " << generation << ":";
        VEXO_LOG_DEBUG(logger) << "   time init: " << init;
        VEXO_LOG_DEBUG(logger) << "   in iterations loop: ";
        VEXO_LOG_DEBUG(logger) << "      time resolve: " << resolve;
        VEXO_LOG_DEBUG(logger) << "      time sort: " << sort;
        VEXO_LOG_DEBUG(logger) << "      time update cluster: " << update;
        VEXO_LOG_DEBUG(logger) << "      time update maxVal: " << maxVal;
        VEXO_LOG_DEBUG(logger) << "   time all so far: " << millisecondsSince(start);
    }
};

/// The seeds of one generation: a peak becomes a seed when its draw is a multiple of `divisor`.
std::vector<TracedCluster> sampleSeeds(const Clustering3DBuckets& grid, const Clustering3DParam& p,
                                       std::uint64_t divisor, bool firstGeneration, std::mt19937& random,
                                       std::uint64_t& nextId) {
    std::vector<TracedCluster> seeds;
    // A tenth above the expected number of seeds, so the list seldom has to grow.
    seeds.reserve(static_cast<std::size_t>(static_cast<double>(grid.peakCount) * 1.1 / static_cast<double>(divisor)));
    for (const Bucket& bucket : grid.buckets) {
        for (const BucketPeak& peak : bucket.peaks) {
            // One draw per peak, taken or not, so the seeds depend on the generator's state and
            // the order of the peaks in the grid.
            const std::uint64_t r = random();
            if (r % divisor != 0) continue;
            TracedCluster c;
            c.id = nextId++;
            c.sumg = 1.0f;
            c.sumgy = peak.intensity;
            // In the first generation no cluster has finished, so seeds may move at once. Later
            // seeds first spend one update gathering sums, so that a density built from all peaks
            // in the box meets the existing claims.
            c.state = firstGeneration ? TracedClusterState::Moving : TracedClusterState::New;
            c.geometry.rt = peak.rt;
            c.geometry.mobility = peak.mobility;
            c.geometry.mz = peak.mz;
            c.geometry.rtSd = static_cast<float>(p.initRtSd);
            c.geometry.mobSd = static_cast<float>(p.initMobSd);
            c.geometry.mzSd = static_cast<float>(p.initMzSd);
            // The inverse variances must match the widths set above, as the conflict distance
            // reads only these: a width of 4 gives 0.0625.
            c.geometry.rtInvVar = static_cast<float>(1.0 / (p.initRtSd * p.initRtSd));
            c.geometry.mobInvVar = static_cast<float>(1.0 / (p.initMobSd * p.initMobSd));
            c.geometry.mzInvVar = static_cast<float>(1.0 / (p.initMzSd * p.initMzSd));
            c.updateDensityAndScore(p.sumgyPow);
            seeds.push_back(c);
        }
    }
    return seeds;
}

void logTraced(const std::vector<TracedCluster>& clusters, const Clustering3DParam& p, const char* title,
               const logging::Logger& logger) {
    std::string text;
    for (const auto& c : clusters) {
        if (c.isTraced(p)) text += "\n" + c.toString();
    }
    if (!text.empty()) VEXO_LOG_DEBUG(logger) << title << text;
}

}  // namespace

namespace {

/// The working state of one search.
struct Search {
    Clustering3DBuckets& grid;
    const GaussTable& table;
    const Clustering3DParam& p;
    const logging::Logger& logger;
    // Supplies only the cell layout for finding conflicts, with cell sizes of its own; the peaks
    // are read from grid.
    const Clustering3DBuckets resolveGrid;
    CellMap cells;
    std::vector<TracedCluster> finished, active;
    SearchTimes times;

    /// Seeds of generation j, resolved against the finished and active clusters, in front of
    /// the active list.
    void seedGeneration(int j, std::mt19937& random, std::uint64_t& nextId) {
        auto t0 = Clock::now();
        std::vector<TracedCluster> seeds = sampleSeeds(grid, p, samplingDivisor(p, j), j == 0, random, nextId);
        logTraced(seeds, p, "\nINIT TRACED CLUSTERS:", logger);
        times.init += millisecondsSince(t0);
        t0 = Clock::now();
        // Finished and active clusters are both fixed here, so a seed loses to them whatever its
        // score.
        resolveConflicts(finished, &active, seeds, cells, resolveGrid, logger, p.initConflictScaleSd, p.traceId);
        times.resolve += millisecondsSince(t0);
        seeds.insert(seeds.end(), std::make_move_iterator(active.begin()), std::make_move_iterator(active.end()));
        active = std::move(seeds);
    }

    /// Update, resolve, claim; the finished clusters leave the active list.
    void iterate(long i) {
        if (p.isTracing()) {
            VEXO_LOG_DEBUG(logger) << "######### iteration " << i;
            logTraced(active, p, "\nTRACED CLUSTERS:", logger);
        }
        auto t0 = Clock::now();
        // Neighbouring tasks of the update then work on neighbouring regions.
        std::sort(active.begin(), active.end(), [](const TracedCluster& a, const TracedCluster& b) {
            return a.geometry.mz != b.geometry.mz ? a.geometry.mz < b.geometry.mz : a.id < b.id;
        });
        times.sort += millisecondsSince(t0);
        t0 = Clock::now();
        updateClusters(active, grid, table, p);
        times.update += millisecondsSince(t0);
        t0 = Clock::now();
        // The active clusters are now the candidates themselves, hence no second fixed list. Even
        // a cluster that has just converged can still lose here.
        resolveConflicts(finished, nullptr, active, cells, resolveGrid, logger, p.conflictScaleSd, p.traceId);
        times.resolve += millisecondsSince(t0);
        t0 = Clock::now();
        updateMaxVal(active, grid, table, p.scaleSdWide);
        times.maxVal += millisecondsSince(t0);
        std::vector<TracedCluster> still;
        still.reserve(active.size());
        // Relies on updateMaxVal having turned each surviving Converged cluster into a Finished
        // one.
        for (auto& c : active) {
            (c.state == TracedClusterState::Finished ? finished : still).push_back(c);
        }
        active = std::move(still);
    }
};

}  // namespace

// Raises maxVal in the caller's grid as it goes. The result holds the finished clusters first,
// then those still active after the last iteration, whose state is not Finished.
std::vector<TracedCluster> traceClusters(Clustering3DBuckets& grid, const GaussTable& table, const Clustering3DParam& p,
                                         const ProgressRange& progress, const logging::Logger& logger) {
    Search search{
        grid,
        table,
        p,
        logger,
        Clustering3DBuckets::make({grid.extentRt, grid.extentMob, grid.extentMz, grid.peakCount}, p.resolveBuckSizeRt,
                                  p.resolveBuckSizeMob, p.resolveBuckSizeMz, "resolve grid"),
        {},
        {},
        {},
        {}};
    std::mt19937 random(static_cast<std::uint32_t>(p.seed));
    std::uint64_t nextId = 0;
    long total = 0;
    // With the default settings 15 + 14 + 12 + 11 + 8 = 60. Negative counts are taken as 0, in
    // line with the loop below, so progress ends at 1.
    for (int j = 0; j < p.numGenerations; ++j) total += std::max(0L, iterationsOfGeneration(j, p.iterationsMultiplier));
    long done = 0;
    for (int j = 0; j < p.numGenerations; ++j) {
        VEXO_LOG_DEBUG(logger) << " ############## generation " << j << " ##############";
        search.seedGeneration(j, random, nextId);
        const long iterations = iterationsOfGeneration(j, p.iterationsMultiplier);
        for (long i = 0; i < iterations; ++i) {
            progress.poll();
            search.iterate(i);
            ++done;
            progress.report(static_cast<double>(done) / static_cast<double>(total));
        }
        search.times.log(logger, j);
    }
    auto& result = search.finished;
    result.insert(result.end(), search.active.begin(), search.active.end());
    // result is a reference, so without the move the list would be copied.
    return std::move(result);
}

}  // namespace vexo::algorithm::timsclustering
