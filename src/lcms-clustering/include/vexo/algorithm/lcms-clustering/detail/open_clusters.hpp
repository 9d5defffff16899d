#pragma once
// The interface of a table of open clusters that peaks are offered to.

#include "vexo/algorithm/lcms-clustering/ims_clustering_parameters.hpp"
#include "vexo/algorithm/lcms-clustering/tims_cluster.hpp"

#include <cstdint>
#include <vector>

namespace vexo::algorithm::timsclustering {

template <class Cluster>
class IOpenClusterManager {
public:
    virtual ~IOpenClusterManager() = default;
    /// Empties the table; the count of closed clusters restarts at 0.
    virtual void clear() = 0;
    virtual void setParameters(const ImsClusteringParameters& parameters) = 0;
    /// Adds one peak to the best matching open cluster, or opens a new one.
    virtual void insert(const typename Cluster::TimsPeak& peak) = 0;
    virtual void addCluster(Cluster&& cluster) = 0;
    /// Closes the clusters too old at rtIndex: kept ones are moved to the end of `closed`.
    virtual void finish(std::vector<Cluster>& closed, double rtIndex) = 0;
    virtual std::uint64_t nbrOpenClusters() const = 0;
    virtual std::uint64_t totalNbrClosed() const = 0;
    /// Bucket use of the bin map, at INFO on the statistics logger.
    virtual void printStatistics() const = 0;
};

}  // namespace vexo::algorithm::timsclustering
