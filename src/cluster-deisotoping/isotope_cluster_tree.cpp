// The isotope-cluster tree and the acceptance of new isotope clusters.

#include "vexo/algorithm/cluster-deisotoping/isotope_cluster_tree.hpp"

#include "vexo/algorithm/cluster-deisotoping/feature_comparison.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/main_loop.hpp"

#include <cfloat>
#include <iterator>
#include <sstream>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace bgi = boost::geometry::index;

namespace {

// Stores accepted isotope clusters in a spatial index and lets a new cluster in only after it has
// been compared with the ones it may conflict with. The index holds boxes with ids, while a map
// beside it leads from id to cluster; insert and remove have to keep the two in step.
// acceptIntoTree queries the index with the new cluster's box, asks resolveConflict about every
// hit, and then either leaves the tree as it was or swaps the losers for the newcomer.
// acceptIntoList applies the same decisions to a plain list, without a spatial filter. Axes are
// rt, m/z and, for 4D data, mobility.
geo::Box2 box2(const Box3D& b) {
    return {{static_cast<double>(b.rt.lower), b.mz.lower}, {static_cast<double>(b.rt.upper), b.mz.upper}};
}

// Without mobility the third axis spans the whole double range, so a query finds clusters at every
// mobility. Stored boxes are built with requireMobility set, which makes a missing mobility an
// error.
geo::Box3 box3(const Box3D& b, bool requireMobility) {
    double lo = -DBL_MAX, hi = DBL_MAX;
    if (b.mobility) {
        lo = b.mobility->lower;
        hi = b.mobility->upper;
    } else if (requireMobility) {
        throwLogic("in Box3D::box3d(): mobility not set");
    }
    return {{static_cast<double>(b.rt.lower), b.mz.lower, lo}, {static_cast<double>(b.rt.upper), b.mz.upper, hi}};
}

/// A value is removed only when an equal box and id are stored.
template <class Tree, class Box>
bool removeValue(Tree& tree, const Box& box, std::uint64_t id) {
    // The cast gives the pair the id type of the stored values. Boxes are compared exactly, so the
    // box has to be the stored one and not one calculated anew with other rounding.
    return tree.remove(std::make_pair(box, static_cast<unsigned long long>(id))) == 1;
}

}  // namespace

// The id must not be in the tree yet: the map holds one cluster per id, whereas the index would
// take a second box for it.
template <class C>
void IsotpClusterTree<C>::insert(const IsotopeClusterPtr& cluster, const Box3D& box) {
    clustersById_[cluster->id] = cluster;
    if constexpr (fourD) {
        boxIndex_.insert({box3(box, true), cluster->id});
    } else {
        boxIndex_.insert({box2(box), cluster->id});
    }
}

// Needs an entry that came from a query, because it carries the box exactly as stored.
template <class C>
void IsotpClusterTree<C>::remove(const IsotpClusterEntry& entry) {
    // The index value goes first: a value the index cannot find must not lose its map entry.
    bool removed = false;
    if constexpr (fourD) {
        if (!entry.m_bbox3d) throwLogic("IsotpClusterTree<Cluster4D>::remove: bbox3d not set");
        removed = removeValue(boxIndex_, *entry.m_bbox3d, entry.cluster->id);
    } else {
        if (!entry.m_bbox2d) throwLogic("IsotpClusterTree<Cluster3D>::remove: m_bbox2d not set");
        removed = removeValue(boxIndex_, *entry.m_bbox2d, entry.cluster->id);
    }
    if (!removed) throwLogic("IsotpClusterTree::remove: value not found");
    clustersById_.erase(entry.cluster->id);
}

// Joins index hits with their clusters and keeps the stored box in each entry, so that the entry
// can later be passed to remove. An id without a map entry means that index and map have diverged,
// and it throws.
template <class C>
std::vector<IsotpClusterEntry> IsotpClusterTree<C>::values(
    const std::vector<std::pair<GeoBox, unsigned long long>>& found) const {
    std::vector<IsotpClusterEntry> out;
    out.reserve(found.size());
    for (const auto& [box, id] : found) {
        const auto it = clustersById_.find(id);
        if (it == clustersById_.end()) throwLogic("IsotpClusterTree::_getValues: id not found");
        IsotpClusterEntry e;
        if constexpr (fourD) {
            e.m_bbox3d = box;
        } else {
            e.m_bbox2d = box;
        }
        e.cluster = it->second;
        out.push_back(std::move(e));
    }
    return out;
}

template <class C>
std::vector<IsotpClusterEntry> IsotpClusterTree<C>::query(const GeoBox& box) const {
    std::vector<std::pair<GeoBox, unsigned long long>> found;
    // intersects also accepts boxes that merely touch, so a shared border counts as a hit.
    boxIndex_.query(bgi::intersects(box), std::back_inserter(found));
    return values(found);
}

// Searches with the box the entry already carries. If the entry is itself stored in the tree, it
// is among the results.
template <class C>
std::vector<IsotpClusterEntry> IsotpClusterTree<C>::getIntersecting(const IsotpClusterEntry& entry) const {
    if constexpr (fourD) {
        if (!entry.m_bbox3d) throwLogic("in IsotpClusterTree<Cluster3D>::getIntersecting: bbox3d not set");
        return query(*entry.m_bbox3d);
    } else {
        if (!entry.m_bbox2d) throwLogic("in IsotpClusterTree<Cluster3D>::getIntersecting: bbox2d not set");
        return query(*entry.m_bbox2d);
    }
}

template <class C>
std::vector<IsotpClusterEntry> IsotpClusterTree<C>::getIntersecting(const Box3D& box) const {
    if constexpr (fourD) {
        return query(box3(box, false));
    } else {
        return query(box2(box));
    }
}

template <class C>
std::vector<IsotpClusterEntry> IsotpClusterTree<C>::getIntersecting(const geo::Box2& box) const {
    if constexpr (fourD) {
        // The mobility stays unset, so box3 opens that axis and the rt and m/z window alone
        // selects.
        Box3D b;
        b.rt = {static_cast<float>(box.min_corner().get<0>()), static_cast<float>(box.max_corner().get<0>())};
        b.mz = {box.min_corner().get<1>(), box.max_corner().get<1>()};
        return query(box3(b, false));
    } else {
        return query(box);
    }
}

// The order is that of the index, not of the ids or of insertion.
template <class C>
std::vector<IsotpClusterEntry> IsotpClusterTree<C>::getAll() const {
    std::vector<std::pair<GeoBox, unsigned long long>> found(boxIndex_.begin(), boxIndex_.end());
    return values(found);
}

// The member templates are defined in this source file, so other files can link only against the
// dimensions instantiated here.
template class IsotpClusterTree<Cluster3D>;
template class IsotpClusterTree<Cluster4D>;

// The result serves as search box and as stored box. It is calculated separately from the
// cluster's feature intervals and need not agree with them.
Box3D acceptanceBox(const InputDataBase& input, IsotopeCluster& cluster) {
    Box3D box = boundingBox(cluster.match.memberComponents(), input.clusters, true, false);
    constexpr double d = 1e-5;
    box.rt = {static_cast<float>(box.rt.lower - d), static_cast<float>(box.rt.upper + d)};
    // The margin gives a single-valued range some extent: 500 to 500 becomes 499.99999 to
    // 500.00001.
    box.mz = {box.mz.lower - d, box.mz.upper + d};
    if (box.mobility) {
        box.mobility = ClosedInterval<float>{static_cast<float>(box.mobility->lower - d),
                                             static_cast<float>(box.mobility->upper + d)};
    }
    return box;
}

// Returns whether the new cluster was added. Losers are collected first and erased after the loop,
// so a defeat by a later element leaves the list unchanged even if earlier elements had already
// lost.
bool acceptIntoList(const InputDataBase& input, std::vector<IsotopeClusterPtr>& list, const IsotopeClusterPtr& added,
                    const DeisotopingParameters& params, std::ostream& trace) {
    std::vector<std::size_t> losers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto [keepExisting, keepNew] = resolveConflict(input, *list[i], *added, params);
        // This test comes first, so when neither cluster is to be kept, the existing one goes and
        // the new one stays in the running.
        if (!keepExisting) {
            losers.push_back(i);
        } else if (!keepNew) {
            reportConflict(trace, input, *added, *list[i], true, params);
            return false;
        }
    }
    // Erasing from the back keeps the remaining indexes valid. With losers 1 and 3, erasing 1
    // first would move element 3 to position 2.
    for (auto it = losers.rbegin(); it != losers.rend(); ++it) {
        reportConflict(trace, input, *list[*it], *added, false, params);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    list.push_back(added);
    return true;
}

void acceptIntoTree(const InputDataBase& input, IsotpClusterTreeBase& tree, const IsotopeClusterPtr& added,
                    const DeisotopingParameters& params, std::ostream& trace) {
    acceptIntoTree(input, tree, added, acceptanceBox(input, *added), params, trace);
}

// Works like acceptIntoList, but compares only with clusters whose stored box meets the given one.
// A conflict outside the box goes unnoticed, so it has to cover the new cluster's members.
void acceptIntoTree(const InputDataBase& input, IsotpClusterTreeBase& tree, const IsotopeClusterPtr& added,
                    const Box3D& box, const DeisotopingParameters& params, std::ostream& trace) {
    std::vector<IsotpClusterEntry> losers;
    // The query returns a separate vector of entries, so the removals below do not disturb it, and
    // no cluster is removed before the newcomer has passed every comparison.
    for (const auto& entry : tree.getIntersecting(box)) {
        const auto [keepExisting, keepNew] = resolveConflict(input, *entry.cluster, *added, params);
        if (!keepExisting) {
            losers.push_back(entry);
        } else if (!keepNew) {
            reportConflict(trace, input, *added, *entry.cluster, true, params);
            return;
        }
    }
    for (const auto& entry : losers) {
        reportConflict(trace, input, *entry.cluster, *added, false, params);
        tree.remove(entry);
    }
    // Stored with the very box used for the search, so later queries and removals work on the same
    // bounds.
    tree.insert(added, box);
}

void reportOverlapsInResult(const InputDataBase& input, const IsotpClusterTreeBase& tree, const logging::Logger& logger,
                            const DeisotopingParameters& params) {
    for (const auto& entry : tree.getAll()) {
        IsotopeCluster& c = *entry.cluster;
        // Looks for clusters that touch a traced target without carrying a trace tag themselves.
        if (c.traceTag.active) continue;
        for (const auto& member : c.match.memberComponents()) {
            if (!isDebugTraceTarget(*input.clusters[member.id], params)) continue;
            std::ostringstream text;
            // The default of 6 significant digits would print an m/z of 1234.56789 as 1234.57.
            text.precision(10);
            text << ">>>>>>>>> overlapping cluster in final result:\n";
            c.print(input, text);
            VEXO_LOG_TRACE(logger) << text.str();
            plotCluster(input, c, "overlap__", params, std::nullopt);
            // One traced member is enough; going on would print the same cluster again for the
            // next one.
            break;
        }
    }
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
