#pragma once
// The spatial index of the isotope clusters accepted in one run, and the two
// acceptance operations that add a new cluster with overlap resolution.

#include "vexo/algorithm/cluster-deisotoping/isotope_cluster.hpp"
#include "vexo/logging/logger.hpp"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace geo {
using Point2 = boost::geometry::model::point<double, 2, boost::geometry::cs::cartesian>;
using Point3 = boost::geometry::model::point<double, 3, boost::geometry::cs::cartesian>;
using Box2 = boost::geometry::model::box<Point2>;
using Box3 = boost::geometry::model::box<Point3>;
}  // namespace geo

/// A cluster with the box it is stored under.
struct IsotpClusterEntry {
    std::optional<geo::Box2> m_bbox2d;
    std::optional<geo::Box3> m_bbox3d;
    IsotopeClusterPtr cluster;
};

/// Owned by one run and used by one thread.
class IsotpClusterTreeBase {
public:
    virtual void insert(const IsotopeClusterPtr& cluster, const Box3D& box) = 0;
    /// Throws std::logic_error "IsotpClusterTree::remove: value not found" (nothing
    /// changed) when the entry's value is not in the index.
    virtual void remove(const IsotpClusterEntry& entry) = 0;
    virtual std::vector<IsotpClusterEntry> getIntersecting(const IsotpClusterEntry& entry) const = 0;
    virtual std::vector<IsotpClusterEntry> getIntersecting(const Box3D& box) const = 0;
    virtual std::vector<IsotpClusterEntry> getIntersecting(const geo::Box2& box) const = 0;
    virtual std::vector<IsotpClusterEntry> getAll() const = 0;
    virtual ~IsotpClusterTreeBase() = default;
};

template <class C>
class IsotpClusterTree final : public IsotpClusterTreeBase {
public:
    static constexpr bool fourD = std::is_same_v<C, Cluster4D>;
    using GeoBox = std::conditional_t<fourD, geo::Box3, geo::Box2>;
    using Tree =
        boost::geometry::index::rtree<std::pair<GeoBox, unsigned long long>, boost::geometry::index::quadratic<16, 4>>;

    void insert(const IsotopeClusterPtr& cluster, const Box3D& box) override;
    void remove(const IsotpClusterEntry& entry) override;
    std::vector<IsotpClusterEntry> getIntersecting(const IsotpClusterEntry& entry) const override;
    std::vector<IsotpClusterEntry> getIntersecting(const Box3D& box) const override;
    std::vector<IsotpClusterEntry> getIntersecting(const geo::Box2& box) const override;
    std::vector<IsotpClusterEntry> getAll() const override;

    std::size_t size() const { return boxIndex_.size(); }

private:
    std::vector<IsotpClusterEntry> query(const GeoBox& box) const;
    std::vector<IsotpClusterEntry> values(const std::vector<std::pair<GeoBox, unsigned long long>>& found) const;

    Tree boxIndex_;
    std::unordered_map<std::uint64_t, IsotopeClusterPtr> clustersById_;
};

extern template class IsotpClusterTree<Cluster3D>;
extern template class IsotpClusterTree<Cluster4D>;

/// The box a cluster is stored under: its members' boxes at their m/z, widened by 1e-5.
Box3D acceptanceBox(const InputDataBase& input, IsotopeCluster& cluster);

/// Adds `added` to a seed's list unless a listed cluster wins; removes the listed
/// clusters it beats. True when added.
bool acceptIntoList(const InputDataBase& input, std::vector<IsotopeClusterPtr>& list, const IsotopeClusterPtr& added,
                    const DeisotopingParameters& params, std::ostream& trace);
/// The same against the clusters already in the tree.
void acceptIntoTree(const InputDataBase& input, IsotpClusterTreeBase& tree, const IsotopeClusterPtr& added,
                    const DeisotopingParameters& params, std::ostream& trace);
/// The same with the acceptance box of `added` computed beforehand (it only reads the
/// input, so the searches compute it on their workers).
void acceptIntoTree(const InputDataBase& input, IsotpClusterTreeBase& tree, const IsotopeClusterPtr& added,
                    const Box3D& box, const DeisotopingParameters& params, std::ostream& trace);

/// TRACE report of result clusters that hold an input cluster of the traced target.
void reportOverlapsInResult(const InputDataBase& input, const IsotpClusterTreeBase& tree, const logging::Logger& logger,
                            const DeisotopingParameters& params);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
