// Rasterization of the ion-mobility input: statistics, raster, the parallel
// per-cluster step with splitting, deghosting and the final sort.

#include "vexo/algorithm/cluster-deisotoping/rasterization.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// Turns flat ion-mobility clusters into raster images on one shared grid. rasterize scans the
// input for its extents and median intensity, builds the grid from them, lets RasterTask work
// through the clusters serially or in parallel, then removes ghosts if asked and sorts. A worker
// stores its cluster whole or as the parts that splitting finds. A peak store, if given, must
// match the container entry by entry, so both are written under one lock. Cancellation inside the
// workers travels as a flag and becomes an exception in rasterize.
constexpr std::uint64_t kProgressEvery = 10'000;

// One hook serves all threads and is read without a lock, so install it while no worker is
// allocating. The function-local static is built on first use.
std::function<void()>& allocationHook() {
    static std::function<void()> hook;
    return hook;
}

/// The worker's CustomPool behind the test seam.
class WorkerPool final : public MemoryAllocator {
public:
    void* alloc(std::uint64_t size) override {
        if (const auto& hook = allocationHook()) hook();
        return pool_.alloc(size);
    }
    void free(void* p) override { pool_.free(p); }

private:
    CustomPool pool_;
};

void throwIfCancelled(const nupf::IAlgorithmCallback* callback) {
    if (nupf::cancelled(callback)) throw CancelRequested();
}

}  // namespace

// Each thread builds its own pool on its first call, so workers do not share one. A copy of the
// returned pointer keeps the pool alive after its thread has ended.
const std::shared_ptr<MemoryAllocator>& threadPool() {
    thread_local std::shared_ptr<MemoryAllocator> pool = std::make_shared<WorkerPool>();
    return pool;
}

void setWorkerAllocationHook(std::function<void()> hook) { allocationHook() = std::move(hook); }

// Spaces the ids so that cluster a has the range from a * stride up to the next multiple for its
// split parts. With n = 4 the stride is 4611686018427387903, and the last cluster starts at three
// times that, still within 64 bits.
std::uint64_t idStride(std::size_t n) {
    return n == 0 ? 0 : std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(n);
}

// Empty input returns the untouched defaults, which also keeps the median step away from an empty
// vector.
InputStatistics computeInputStatistics(const FlatClusterContainer& input) {
    InputStatistics s;
    if (input.size() == 0) return s;
    std::vector<float> means;
    means.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const StructuredClusterReader r(input.block(i));
        s.peaks += r.numberOfPeaks();
        if (i == 0) {
            s.mobility = r.mobilityInterval();
            s.mz = r.mzInterval();
        } else {
            s.mobility = {std::min(s.mobility.lower, r.mobilityInterval().lower),
                          std::max(s.mobility.upper, r.mobilityInterval().upper)};
            s.mz = {std::min(s.mz.lower, r.mzInterval().lower), std::max(s.mz.upper, r.mzInterval().upper)};
        }
        means.push_back(r.meanIntensity());
    }
    // nth_element places just the middle value, without a full sort. With an even count it is the
    // upper of the two middle values: 1, 5, 3, 9 has index 2 and gives 5.
    const auto middle = means.begin() + static_cast<std::ptrdiff_t>(means.size() / 2);
    std::nth_element(means.begin(), middle, means.end());
    s.medianIntensity = *middle;
    return s;
}

RasterTask::RasterTask(FlatClusterContainer& input, std::shared_ptr<RasterContainer> container,
                       std::shared_ptr<FlatClusterContainer> peakStore,
                       std::shared_ptr<std::vector<IntensityCube>> cubes, std::shared_ptr<const Raster> raster,
                       const ClusterPreparationParameters& prep, const nupf::IAlgorithmCallback* callback,
                       float splitDelta)
    : input_(input),
      container_(std::move(container)),
      peakStore_(std::move(peakStore)),
      cubes_(std::move(cubes)),
      raster_(std::move(raster)),
      prep_(prep),
      callback_(callback),
      splitDelta_(splitDelta),
      stride_(idStride(input.size())) {}

void RasterTask::operator()(std::size_t begin, std::size_t end) {
    for (std::size_t a = begin; a < end; ++a) {
        if (!processOne(a)) return;
    }
}

// Takes one input cluster to stored raster clusters and returns false once the run is cancelled.
// The mutex covers shared state but not the raster and split work, which can so run in parallel.
bool RasterTask::processOne(std::size_t a) {
    const std::byte* at = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        at = input_.block(a);
    }
    const auto& pool = threadPool();
    StructuredClusterReader reader(at);
    ClusterRasterBlock block(reader, *raster_, pool, prep_);
    if (cubes_) {
        std::lock_guard lock(mutex_);
        IntensityCube cube;
        // copyTo gives the cube its own pixels, because the block ends with this call.
        block.intensityCube.mat.copyTo(cube.cube);
        cube.firstRt = block.firstRt;
        cube.firstMobility = block.firstMobility;
        cube.firstMz = block.firstMz;
        cubes_->push_back(std::move(cube));
    }
    RasterCluster whole(block, pool, prep_, raster_, a * stride_);
    bool stored = false;
    if (prep_.timsSplittingEnabled) {
        const OcvMat smoothed = smoothForSplit(whole, prep_, pool);
        OcvMat labels;
        const int count = labelSplitRegions(smoothed.mat, labels, pool, prep_.timsSplitFactor, splitDelta_);
        // A count of 1 means nothing to split. Any other count, 0 included, goes to storeParts,
        // and the whole cluster is then not stored even if no part survives.
        if (count != 1) {
            storeParts(a, block, whole, labels, count);
            stored = true;
        }
    }
    // The container takes clusters from several workers at once; only with a peak store,
    // whose blocks must stay in step with the clusters, does storing wait for the lock.
    if (!stored && !peakStore_) container_->store(std::move(whole));
    std::lock_guard lock(mutex_);
    if (!stored && peakStore_) {
        container_->store(std::move(whole));
        StructuredClusterReader peaks(at);
        peakStore_->addStructured(peaks);
    }
    // Comes after the last read through the block pointer, here and in storeParts.
    input_.release(a);
    ++counter_;
    if (callback_ != nullptr) {
        if (counter_ % kProgressEvery == 0) {
            // This stage moves the progress from 0.11 to 0.48: after 10000 of 40000 clusters it
            // reports 0.11 + 0.37 * 0.25 = 0.2025.
            callback_->reportProgress(0.11 + 0.37 * static_cast<double>(counter_) / static_cast<double>(input_.size()));
        }
        if (callback_->isCancelled()) cancelled_ = true;
    }
    return !cancelled_;
}

// Stores the regions of a split cluster as separate raster clusters, with their peaks if there is
// a peak store. Call it without holding the mutex, which it takes itself.
void RasterTask::storeParts(std::size_t a, const ClusterRasterBlock& block, RasterCluster& whole, OcvMat& labels,
                            int count) {
    // Converts the minimum sizes to voxels, rounded up: a minimum of 5 with voxel size 2 becomes
    // 3. The casts to float avoid an integer division, which would give 2.
    const int minRt = static_cast<int>(
        std::ceil(static_cast<float>(prep_.timsMinClusterSizeRt) / static_cast<float>(prep_.timsVoxelSzRt)));
    const int minMob = static_cast<int>(
        std::ceil(static_cast<float>(prep_.timsMinClusterSizeMob) / static_cast<float>(prep_.timsVoxelSzMob)));
    std::vector<int> ids;
    std::vector<cv::Rect> rects;
    mergeSmallSplitRegions(whole.getIntensFloat(), count, minRt, minMob, labels.mat, ids, rects);
    // The labels use the coordinates of the whole cluster, the peak walk those of the block, so
    // the offset between them is passed on: an m_rtOffset of 103 in a block with firstRt 100 gives
    // 3.
    const OcvMat expanded =
        expandIdImage(labels, block.cols(), block.rows(), static_cast<int>(whole.m_mobOffset - block.firstMobility),
                      static_cast<int>(whole.m_rtOffset - block.firstRt));
    std::vector<SplitPeakTable> tables(static_cast<std::size_t>(std::max(count, 0)));
    const std::byte* at = nullptr;
    {
        std::lock_guard lock(mutex_);
        at = input_.block(a);
    }
    StructuredClusterReader walk(at);
    splitPeakTables(walk, block, expanded, tables, *raster_);
    bool any = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int id = ids[i];
        if (id < 1 || id > count) throwLogic("in rasterize: invalid id");
        const SplitPeakTable& table = tables[static_cast<std::size_t>(id - 1)];
        // ids and rects run in parallel. A region without peaks or area is skipped, which leaves a
        // gap in the part ids but keeps empty tables out of the peak store.
        if (table.size() == 0 || rects[i].area() <= 0) continue;
        RasterCluster part(whole, labels, threadPool(), id, rects[i], prep_.timsCutoffFraction, table, a * stride_ + i);
        if (peakStore_) {
            std::lock_guard lock(mutex_);
            container_->store(std::move(part));
            peakStore_->addTable(table);
        } else {
            container_->store(std::move(part));
        }
        any = true;
    }
    if (!any) {
        std::lock_guard lock(mutex_);
        ++dropped_;
        droppedText_ += "input cluster " + std::to_string(a) + " (" + std::to_string(block.peakCount) +
                        " peaks) yields no raster part\n";
    }
}

// Sorts by falling apex intensity, then by id. Workers store in the order they finish, but ids
// come from the input position, so the tie-break makes the order independent of thread timing.
void reSort(RasterContainer& container, std::shared_ptr<FlatClusterContainer>& peakStore) {
    std::lock_guard lock(container.mutex);
    const std::size_t k = container.clusters.size();
    std::vector<std::size_t> order(k);
    for (std::size_t i = 0; i < k; ++i) order[i] = i;
    const auto& c = container.clusters;
    std::sort(order.begin(), order.end(), [&c](std::size_t x, std::size_t y) {
        if (c[x]->m_apexIntensity != c[y]->m_apexIntensity) return c[x]->m_apexIntensity > c[y]->m_apexIntensity;
        return c[x]->m_id < c[y]->m_id;
    });
    std::vector<RasterCluster*> sorted;
    sorted.reserve(k);
    for (std::size_t i : order) sorted.push_back(c[i]);
    container.clusters = std::move(sorted);
    if (!peakStore) return;
    if (peakStore->size() != k) throwLogic("in reSort: sizes don't match");
    auto sortedStore = std::make_shared<FlatClusterContainer>();
    // Applying the same order to the peak store keeps entry i with cluster i; the size check above
    // makes the indices valid.
    for (std::size_t i : order) sortedStore->copyCluster(*peakStore, i);
    peakStore = std::move(sortedStore);
}

void rasterize(FlatClusterContainer& input, std::shared_ptr<RasterContainer>& container,
               std::shared_ptr<FlatClusterContainer>& peakStore,
               const std::shared_ptr<std::vector<IntensityCube>>& cubes, const ClusterPreparationParameters& prep,
               const nupf::IAlgorithmCallback* callback, const logging::Logger& logger) {
    if (!container) throwLogic("in rasterize: nullptr");
    const InputStatistics stats = computeInputStatistics(input);
    throwIfCancelled(callback);
    VEXO_LOG_TRACE(logger) << "global mobility interval: " << stats.mobility.lower << " to " << stats.mobility.upper;
    VEXO_LOG_TRACE(logger) << "global m/z interval: " << stats.mz.lower << " to " << stats.mz.upper;
    VEXO_LOG_TRACE(logger) << "# input peaks: " << stats.peaks;
    VEXO_LOG_TRACE(logger) << "find raster ...";
    auto raster = std::make_shared<Raster>(prep.timsVoxelSzRt);
    computeRasterGeometry(*raster, input, stats.mobility, stats.mz,
                          {prep.timsVoxelSzRt, prep.timsVoxelSzMob, prep.timsVoxelSzMz}, logger);
    throwIfCancelled(callback);
    const float splitDelta = stats.medianIntensity * prep.timsSplitDeltaFactor;
    VEXO_LOG_TRACE(logger) << "median of mean intensities: " << stats.medianIntensity << ", splitDelta: " << splitDelta;
    VEXO_LOG_TRACE(logger) << "create raster images and potentially cubes ...";
    RasterTask task(input, container, peakStore, cubes, raster, prep, callback, splitDelta);
    const std::size_t n = input.size();
    if (!prep.parallelClusterProcessing) {
        task(0, n);
    } else if (n > 0) {
        // Cancelling this context drops ranges that have not started, while running ones stop
        // through the task's flag. parallel_for then returns without throwing, hence the cancel
        // check after the loop.
        tbb::task_group_context context;
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, 1),
            [&task, &context](const tbb::blocked_range<std::size_t>& range) {
                task(range.begin(), range.end());
                if (task.cancelled()) context.cancel_group_execution();
            },
            tbb::auto_partitioner(), context);
    }
    throwIfCancelled(callback);
    if (task.dropped() > 0) {
        VEXO_LOG_TRACE(logger) << task.droppedText();
        VEXO_LOG_DEBUG(logger) << "input clusters without a raster part: " << task.dropped();
    }
    if (prep.timsDeghosting) {
        VEXO_LOG_TRACE(logger) << "deghosting ...";
        // Ghosts go before the sort, so reSort orders the survivors and checks that container and
        // peak store still have equal size.
        removeGhostClusters(container, peakStore, prep.timsDeghostingMultiplier, callback);
        throwIfCancelled(callback);
    }
    reSort(*container, peakStore);
    if (logger.isEnabled(logging::Level::TRACE)) {
        std::uint64_t total = 0;
        for (const RasterCluster* c : container->clusters) total += static_cast<std::uint64_t>(c->rows()) * c->cols();
        VEXO_LOG_TRACE(logger) << total << " pixel in " << container->clusters.size() << " raster clusters";
        VEXO_LOG_TRACE(logger) << "raster sizes: rt: " << raster->rt.size() << ", mob: " << raster->mobility.size()
                               << ", mz: " << raster->mz.size();
    }
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
