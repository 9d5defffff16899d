// Precursor association by intensity and the unassociated clusters.

#include "vexo/algorithm/cluster-deisotoping/precursor_association.hpp"

#include "vexo/algorithm/cluster-deisotoping/feature_comparison.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/mobility_profile_association.hpp"
#include "vexo/algorithm/cluster-deisotoping/raster_cluster.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// Both ends belong to the intervals, so [1, 2] and [2, 3] overlap.
bool overlaps(const ClosedInterval<float>& a, const ClosedInterval<float>& b) {
    return b.upper >= a.lower && a.upper >= b.lower;
}

void boxText(std::ostream& os, const Box3D& box) {
    os << ", rt: " << box.rt.lower << ", mz: [" << box.mz.lower << ", " << box.mz.upper << "]";
    if (box.mobility) os << ", mob: [" << box.mobility->lower << ", " << box.mobility->upper << "]";
}

}  // namespace

// Each enabled option adds one condition that can reject the cluster; with all of them off, any
// cluster passes. The caller has already limited the clusters to those the tree finds for the box.
bool matchesPrecursor(IsotopeCluster& cluster, const InputDataBase& input, const Box3D& box,
                      const DeisotopingParameters& params) {
    Match& match = cluster.match;
    if (params.monoisotopicInIsolationWindow) {
        // The empty test has to come first, because it guards the access to position 0. A cluster
        // whose first pattern position is unfilled has no monoisotopic member to test and is
        // rejected.
        if (match.patternIntensities().empty() || !match.members()[0]) return false;
        if (!box.mz.contains(cluster.mzMono)) return false;
        const PeakCluster& mono = *input.clusters[match.memberComponents().front().id];
        if (!overlaps(box.rt, mono.getIntervalRt(true))) return false;
        if (input.hasMobility() && box.mobility && !overlaps(*box.mobility, mono.getIntervalMob(true))) return false;
    }
    if (params.isolationCenterInFwhm) {
        // Retention time is tested at the lower end of the box, while mobility and m/z below use
        // the middle of their windows.
        if (!cluster.fwhmRtInterval.contains(box.rt.lower)) return false;
        // A window of 0.8 to 1.0 is tested at 0.9. If either side lacks a mobility interval, the
        // condition is skipped rather than failed.
        if (box.mobility && cluster.fwhmMobilityInterval &&
            !cluster.fwhmMobilityInterval->contains((box.mobility->lower + box.mobility->upper) * 0.5f)) {
            return false;
        }
    }
    if (params.isolationMzInFeatureInterval && !cluster.mzInterval.contains((box.mz.lower + box.mz.upper) * 0.5)) {
        return false;
    }
    // Weaker than the centre test above: here it is enough that the window and the FWHM interval
    // touch.
    if (params.assignmentFwhm) {
        if (!overlaps(box.rt, cluster.fwhmRtInterval)) return false;
        if (box.mobility && cluster.fwhmMobilityInterval && !overlaps(*box.mobility, *cluster.fwhmMobilityInterval)) {
            return false;
        }
    }
    return true;
}

// The tree query narrows the clusters by box, matchesPrecursor applies the configured conditions,
// and the remaining clusters are rated by the summed intensity of their members at the box. The
// result keeps the order of the tree query and is not sorted.
std::vector<CandidateWithIntensity> getPrecursorCandidatesWithIntensity(const InputDataBase& input,
                                                                        const IsotpClusterTreeBase& tree,
                                                                        const PrecursorInfo& precursor,
                                                                        const DeisotopingParameters& params) {
    const Box3D box = input.precursorBox(precursor, params.mobilityTolerance_);
    std::vector<CandidateWithIntensity> out;
    for (const auto& entry : tree.getIntersecting(box)) {
        if (!matchesPrecursor(*entry.cluster, input, box, params)) continue;
        double sum = 0;
        for (const auto& m : entry.cluster->match.memberComponents()) {
            sum += input.clusters[m.id]->getIntensityAt(box, m.intensity);
        }
        // Clusters with practically no signal at the box are dropped here, so they cannot be
        // assigned even when they are the only hit.
        if (sum > 1e-5) out.push_back({entry.cluster, sum});
    }
    return out;
}

std::vector<IsotopeClusterPtr> associateByIntensity(const InputDataBase& input, const IsotpClusterTreeBase& tree,
                                                    const DeisotopingParameters& params, const logging::Logger& logger,
                                                    const PrecursorInfo& precursor) {
    auto candidates = getPrecursorCandidatesWithIntensity(input, tree, precursor, params);
    // Copied before sorting so that the trace text can list the candidates in query order.
    const auto queryOrder = candidates;
    // A stable sort lets candidates of equal intensity keep their query order, which decides the
    // winner when only one is assigned.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.intensity > b.intensity; });
    std::vector<IsotopeClusterPtr> assigned;
    if (!candidates.empty()) {
        if (params.multiAssignment) {
            // The limit is relative to the strongest candidate: with 1000 at the front and a
            // fraction of 0.1, a candidate of 400 is kept and one of 99 ends the loop. Stopping
            // there is correct only because the list is sorted in descending order.
            const double floor = candidates.front().intensity * params.assignment_minFraction;
            for (const auto& c : candidates) {
                if (c.intensity < floor) break;
                assigned.push_back(c.cluster);
            }
        } else {
            assigned.push_back(candidates.front().cluster);
        }
    }
    const bool traced =
        std::any_of(queryOrder.begin(), queryOrder.end(), [](const auto& c) { return c.cluster->traceTag.active; });
    if (params.debugTraceRequested && traced) {
        std::ostringstream text;
        // Built with tolerance 0, so the printed box can differ from the one used for the query
        // above.
        const Box3D box = input.precursorBox(precursor, 0.0f);
        for (const auto& c : queryOrder) {
            if (!c.cluster->traceTag.active) continue;
            text << "\n>>>>>>>>> traced cluster " << c.cluster->id << " associated with precursor "
                 << precursor.precursorId;
            boxText(text, box);
            text << std::endl;
        }
        text << "   associated with this precursor (cluster|intensity):\n";
        for (const auto& c : queryOrder) text << "   " << c.cluster->id << " | " << c.intensity << std::endl;
        for (const auto& c : assigned) text << "   => assign " << c->id << std::endl;
        VEXO_LOG_TRACE(logger) << text.str();
    }
    return assigned;
}

// Appends each chosen cluster to result once and records positions instead of copies: assignments
// maps a precursor to its positions, assigned maps a cluster id to its position. Removing or
// reordering entries of result afterwards would invalidate both maps.
void associatePrecursors(const InputDataBase& input, const std::vector<PrecursorInfo>& precursors,
                         const IsotpClusterTreeBase& tree, std::vector<IsotopeClusterPtr>& result,
                         std::map<std::uint64_t, std::vector<std::uint64_t>>& assignments,
                         std::map<std::uint64_t, std::uint64_t>& assigned, const DeisotopingParameters& params,
                         const logging::Logger& logger) {
    // Precursors isolated over the whole mobility range are told apart by the mobility
    // profiles of raster clusters; string clusters have none and go by intensity.
    const bool raster =
        !input.clusters.empty() && dynamic_cast<const RasterCluster*>(input.clusters.front()) != nullptr;
    const auto pool = std::make_shared<CustomPool>();
    bool stringFallbackLogged = false;
    for (const auto& precursor : precursors) {
        // The profile route needs mobility data and a precursor without dorixInfo; all other
        // precursors go by intensity.
        const bool byProfile = !precursor.dorixInfo && input.hasMobility();
        if (byProfile && !raster && !stringFallbackLogged) {
            VEXO_LOG_DEBUG(logger)
                << "precursors without mobility window are associated by intensity on string clusters";
            stringFallbackLogged = true;
        }
        const auto clusters = byProfile && raster
                                  ? associateByMobilityProfile(input, tree, params, logger, precursor, pool)
                                  : associateByIntensity(input, tree, params, logger, precursor);
        for (const auto& c : clusters) {
            // The entry is created inside the loop, so a precursor without clusters gets no key in
            // assignments.
            auto& positions = assignments[precursor.precursorId];
            // A cluster already chosen by an earlier precursor is shared: only its known position
            // is added, and it is neither appended nor plotted again.
            if (const auto it = assigned.find(c->id); it != assigned.end()) {
                positions.push_back(it->second);
                continue;
            }
            const std::uint64_t position = result.size();
            positions.push_back(position);
            assigned[c->id] = position;
            result.push_back(c);
            if (params.plotAssignedClusters) plotCluster(input, *c, "trigger_", params, precursor);
        }
    }
}

// Picks, among overlapping clusters, those that no open neighbour beats, and appends them to
// result. It needs the finished assigned map, so it has to run after the precursors have been
// associated.
void addUnassociatedClusters(const IsotpClusterTreeBase& tree, std::vector<IsotopeClusterPtr>& result,
                             const DeisotopingParameters& params,
                             const std::map<std::uint64_t, std::uint64_t>& assigned) {
    std::vector<IsotpClusterEntry> kept;
    for (auto& e : tree.getAll()) {
        // Enforced and assigned clusters are not candidates here, but the tree query below can
        // still return them as rivals.
        if (!e.cluster->enforced && !assigned.count(e.cluster->id)) kept.push_back(std::move(e));
    }
    std::set<std::uint64_t> handled;
    for (const auto& e : kept) {
        IsotopeCluster& self = *e.cluster;
        if (handled.count(self.id)) continue;
        // Beaten neighbours are held back until self has met all its rivals. If A beats B but then
        // loses to C, B must stay open, since it may not overlap C at all and can still be kept.
        std::vector<std::uint64_t> losers;
        bool lost = false;
        for (const auto& n : tree.getIntersecting(e)) {
            IsotopeCluster& other = *n.cluster;
            // Handled clusters have already lost, so they can no longer displace anyone.
            if (other.id == self.id || handled.count(other.id) || !self.overlapsWith(other, params)) continue;
            // An assigned neighbour wins whatever its quality, because it has already been chosen
            // for a precursor.
            if (other.isBetterThan(self) || assigned.count(other.id)) {
                lost = true;
                break;
            }
            losers.push_back(other.id);
        }
        if (lost) {
            handled.insert(self.id);
        } else {
            handled.insert(losers.begin(), losers.end());
            result.push_back(e.cluster);
        }
    }
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
