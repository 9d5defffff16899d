#pragma once
// Open clusters hashed into m/z bins of the tolerance's width: a peak is compared only
// with the clusters of the bins around its m/z.

#include "vexo/algorithm/lcms-clustering/detail/open_clusters.hpp"
#include "vexo/logging/logger.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// The bin of an m/z value x for bin width t: (x - t) / t truncated, computed in double;
/// below 0 (and NaN) gives 0, beyond 2^64 - 1 saturates.
std::uint64_t binKey(double x, double t);

template <class Cluster>
class TimsUniqueTable;

/// Not thread safe: one clustering run uses it from one thread.
template <>
class TimsUniqueTable<TimsCluster> final : public IOpenClusterManager<TimsCluster> {
public:
    TimsUniqueTable();
    ~TimsUniqueTable() override;

    void clear() override;
    void setParameters(const ImsClusteringParameters& parameters) override;
    /// Throws std::runtime_error "TimsUniqueTable::insert(): infeasible ClusterSelectionType"
    /// when a candidate is scored by an unknown rule, std::domain_error from a normal density
    /// with a sigma <= 0 or non-finite arguments, and the cluster's error for intensity <= 0.
    void insert(const TimsCluster::TimsPeak& peak) override;
    void addCluster(TimsCluster&& cluster) override;
    void finish(std::vector<TimsCluster>& closed, double rtIndex) override;
    std::uint64_t nbrOpenClusters() const override { return openClusters_.size(); }
    std::uint64_t totalNbrClosed() const override { return totalNbrClosed_; }
    void printStatistics() const override;

    const ImsClusteringParameters& parameters() const { return parameters_; }

private:
    double score(const TimsCluster& c, const TimsCluster::TimsPeak& p) const;
    bool matches(const TimsCluster& c, const TimsCluster::TimsPeak& p) const;

    std::unordered_multimap<std::uint64_t, std::uint64_t> bins_;
    std::unordered_map<std::uint64_t, TimsCluster> openClusters_;
    ImsClusteringParameters parameters_;
    std::uint64_t totalNbrClosed_ = 0;
    logging::Logger logger_;
    logging::Logger statisticsLogger_;
};

}  // namespace vexo::algorithm::timsclustering
