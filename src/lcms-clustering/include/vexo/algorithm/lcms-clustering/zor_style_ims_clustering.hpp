#pragma once
// Frame-by-frame clustering of the peaks of an ion-mobility frame table in a table
// of open clusters: each peak joins the best matching open cluster or opens a new
// one; clusters that received no peak for too many frames close.

#include "vexo/algorithm/lcms-clustering/detail/cluster_rows.hpp"
#include "vexo/algorithm/lcms-clustering/detail/open_clusters.hpp"
#include "vexo/algorithm/lcms-clustering/ims_clustering_parameters.hpp"
#include "vexo/algorithm/lcms-clustering/tims_cluster.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vexo::nupf {
class IAlgorithmCallback;
}

namespace vexo::algorithm::timsclustering {

/// Calling order: clear, setParameters, processFrames, finish, popClosedClusters.
/// Not thread safe.
class ZorStyleImsClustering {
public:
    ZorStyleImsClustering();
    virtual ~ZorStyleImsClustering();

    /// Counters to 0, parameters (here and in the table) back to their defaults, tables emptied.
    void clear();
    /// Copies the parameters here and into the open-cluster table.
    void setParameters(const ImsClusteringParameters& parameters);
    /// Clusters every frame in row order (frame ordinal = row index). With a callback, polls its
    /// cancellation before each frame (throws CancellationRequested) and reports progress every
    /// 1000 frames. Unless setThreads(1) was called, a table of an empty clustering may be spread
    /// over threads by m/z stripes (same result; cancellation then polled as each frame's closed
    /// clusters are gathered); with TRACE logging it is not. With `consumable` (the address of
    /// `frames`), each scan's peaks are freed once they were taken.
    void processFrames(const TimsFrameTable& frames, const nupf::IAlgorithmCallback* callback,
                       TimsFrameTable* consumable = nullptr);
    /// Threads processFrames may use: 0 (the default) as many as the current task arena allows
    /// (the cores the process may use), fewer for small tables (StripedClustering::stripeStarts);
    /// 1 none besides the caller's; n > 1 up to n.
    void setThreads(std::size_t threads) { threads_ = threads; }
    /// From now on until clear, closed clusters become rows of the cluster table (a peak's
    /// retention time from `rtIndexMap`, which must stay alive and unchanged meanwhile) instead of
    /// clusters for popClosedClusters: the clustered peaks are then held once, not twice.
    void collectRows(const std::vector<double>& rtIndexMap);
    /// The rows collected so far, in closing order.
    std::vector<ClusterRow> popRows();
    /// Offers one scan's peaks (by falling intensity when sortByIntensity is set).
    void insertScan(const ScanPeakList& peaks, double mobility, std::uint64_t frameOrdinal);
    void closeClusters(double rtIndex);
    /// Closes every open cluster. Throws std::runtime_error
    /// "finish(): openClusters->totalNbrClosed() != closedClusters.size()" when a cluster was lost.
    void finish();
    std::vector<TimsCluster> popClosedClusters();
    std::uint64_t getTotalNbrClusters() const { return closedClusters_.size() + rows_.size() + popped_; }
    std::uint64_t nbrOpenClusters() const { return openClusters_->nbrOpenClusters(); }
    std::uint64_t totalNumPeaks() const { return totalNumPeaks_; }
    std::uint64_t frameCounter() const { return frameCounter_; }
    const ImsClusteringParameters& parameters() const { return parameters_; }
    IOpenClusterManager<TimsCluster>& openClusters() { return *openClusters_; }

private:
    /// The stripes a striped run would use (empty: run in one table).
    std::vector<std::uint64_t> stripesFor(const TimsFrameTable& frames) const;

    std::unique_ptr<IOpenClusterManager<TimsCluster>> openClusters_;
    std::vector<TimsCluster> closedClusters_;
    std::vector<ClusterRow> rows_;
    const std::vector<double>* rtIndexMap_ = nullptr;  ///< set: closed clusters become rows
    std::unique_ptr<ClusterRowSink> rowSink_;
    ImsClusteringParameters parameters_;
    std::uint64_t frameCounter_ = 0;
    std::uint64_t popped_ = 0;
    std::uint64_t totalNumPeaks_ = 0;
    std::vector<std::pair<float, std::uint32_t>> scanOrder_;  ///< insertScan's working order, reused
    std::size_t threads_ = 0;
    logging::Logger logger_;
    logging::Logger stripesLogger_;  ///< DEBUG: how many stripes a run uses
};

}  // namespace vexo::algorithm::timsclustering
