#pragma once
// Rasterization of a run's ion-mobility input clusters into raster clusters: the
// common raster, one raster cluster per input cluster built in parallel, split at
// valleys between summits, cleared of ghost copies, and sorted.
//
//   auto container = std::make_shared<RasterContainer>();
//   rasterize(input, container, peakStore, nullptr, prep, callback, logger);

#include "vexo/algorithm/cluster-deisotoping/raster_cluster.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// A heap copy of one input cluster's intensity cube with its first cells.
struct IntensityCube {
    cv::Mat cube;
    std::uint64_t firstRt = 0;
    std::uint64_t firstMobility = 0;
    std::uint64_t firstMz = 0;
};

/// Peaks, global mobility and m/z intervals and the median of the clusters' mean
/// intensities (the upper middle value for an even count); all 0 without clusters.
struct InputStatistics {
    std::uint64_t peaks = 0;
    ClosedInterval<float> mobility;
    ClosedInterval<double> mz;
    float medianIntensity = 0;
};
InputStatistics computeInputStatistics(const FlatClusterContainer& input);

/// Turns every structured block of `input` into raster clusters of `container`
/// (released from `input` as it goes), optionally with their raw peaks in `peakStore`
/// and their cubes in `cubes`; may replace `container` and `peakStore` (deghosting).
/// Runs on TBB workers when parallelClusterProcessing is set. Throws CancelRequested
/// on a cancellation (without sorting), std::logic_error "in rasterize: nullptr" for
/// a null container, and whatever the construction steps throw.
void rasterize(FlatClusterContainer& input, std::shared_ptr<RasterContainer>& container,
               std::shared_ptr<FlatClusterContainer>& peakStore,
               const std::shared_ptr<std::vector<IntensityCube>>& cubes, const ClusterPreparationParameters& prep,
               const nupf::IAlgorithmCallback* callback, const logging::Logger& logger);

/// Processes input clusters [begin, end) of a rasterization; the per-cluster step that
/// rasterize runs on its workers. Safe to call from several threads at once on one
/// RasterTask (each thread uses its own pool).
class RasterTask {
public:
    RasterTask(FlatClusterContainer& input, std::shared_ptr<RasterContainer> container,
               std::shared_ptr<FlatClusterContainer> peakStore, std::shared_ptr<std::vector<IntensityCube>> cubes,
               std::shared_ptr<const Raster> raster, const ClusterPreparationParameters& prep,
               const nupf::IAlgorithmCallback* callback, float splitDelta);
    void operator()(std::size_t begin, std::size_t end);
    /// True once the callback reported a cancellation.
    bool cancelled() const { return cancelled_; }
    std::uint64_t processed() const { return counter_; }
    /// Input clusters that yielded no part.
    std::uint64_t dropped() const { return dropped_; }
    /// One line per dropped input cluster: its index and peak count.
    const std::string& droppedText() const { return droppedText_; }

private:
    bool processOne(std::size_t a);
    void storeParts(std::size_t a, const ClusterRasterBlock& block, RasterCluster& whole, OcvMat& labels, int count);

    FlatClusterContainer& input_;
    std::shared_ptr<RasterContainer> container_;
    std::shared_ptr<FlatClusterContainer> peakStore_;
    std::shared_ptr<std::vector<IntensityCube>> cubes_;
    std::shared_ptr<const Raster> raster_;
    ClusterPreparationParameters prep_;
    const nupf::IAlgorithmCallback* callback_;
    float splitDelta_;
    std::uint64_t stride_;
    std::mutex mutex_;
    std::uint64_t counter_ = 0;
    std::uint64_t dropped_ = 0;
    std::string droppedText_;
    // Read without the mutex by the workers deciding whether to stop.
    std::atomic<bool> cancelled_{false};
};

/// This thread's buffer pool of the rasterization, made on first use.
const std::shared_ptr<MemoryAllocator>& threadPool();
/// Test seam: when set, called before each allocation of a worker pool; it may throw.
void setWorkerAllocationHook(std::function<void()> hook);

/// Id stride of n input clusters: floor((2^64 - 1) / n); 0 for n = 0.
std::uint64_t idStride(std::size_t n);

/// Orders the clusters by falling apex intensity, then rising id, and the peak store
/// alike; std::logic_error "in reSort: sizes don't match" when their counts differ.
void reSort(RasterContainer& container, std::shared_ptr<FlatClusterContainer>& peakStore);

/// The float image prepared for splitting (Gaussian blur by the split sigmas, or a copy).
OcvMat smoothForSplit(const RasterCluster& cluster, const ClusterPreparationParameters& prep,
                      std::shared_ptr<MemoryAllocator> pool);
/// Labels the regions of `image` (one per summit, climbing by at most `splitFactor` or
/// `splitDelta`) into a new CV_32S `labels`; returns their number (0 for an empty image).
int labelSplitRegions(const cv::Mat& image, OcvMat& labels, std::shared_ptr<MemoryAllocator> pool, float splitFactor,
                      float splitDelta);
/// Next seed: the first strictly brightest unlabelled pixel above 0, or (-1, -1).
cv::Point findNextSplitSeed(const cv::Mat& image, const cv::Mat& labels);
/// Folds regions narrower than the minimum extents into the large region that grows
/// least; relabels `labels` and gives the surviving ids and rectangles.
void mergeSmallSplitRegions(const cv::Mat& image, int count, int minRtExtent, int minMobExtent, cv::Mat& labels,
                            std::vector<int>& ids, std::vector<cv::Rect>& rects);
/// The id image padded to the block size with its edge labels; std::logic_error
/// "in expandIdImage: negative border".
OcvMat expandIdImage(const OcvMat& ids, int cols, int rows, int left, int top);
/// Distributes the cluster's peaks among `tables` by the label of their cell.
void splitPeakTables(StructuredClusterReader& reader, const ClusterRasterBlock& block, const OcvMat& expanded,
                     std::vector<SplitPeakTable>& tables, const Raster& raster);

/// How the ghosts are searched: on all workers (the default), or visiting the abundant clusters
/// one after the other. Both give the same ghosts.
enum class GhostSearch { Concurrent, InOrder };

/// Removes weak copies of abundant clusters at nearby m/z from `container` (the others keep
/// their order) and replaces `peakStore` when present. Throws CancelRequested on a cancellation.
void removeGhostClusters(std::shared_ptr<RasterContainer>& container, std::shared_ptr<FlatClusterContainer>& peakStore,
                         float multiplier, const nupf::IAlgorithmCallback* callback,
                         GhostSearch search = GhostSearch::Concurrent);
/// The ghost threshold factor for an m/z difference candidate - abundant.
float ghostFactor(double d);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
