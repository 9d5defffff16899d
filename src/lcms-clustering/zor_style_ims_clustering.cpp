/*
 * Groups the peaks of ion mobility frames into clusters. processFrames closes open clusters
 * against the current frame ordinal, then feeds the frame's scans through insertScan into
 * openClusters_; when stripesFor returns split points, StripedClustering does that work instead.
 * frameCounter_ carries on across calls, so a run may arrive in several batches. Closed clusters
 * gather in closedClusters_, or as rows in rows_ after collectRows, and leave through the pop
 * methods, which add to popped_. finish() belongs after the last batch, to close what is still
 * open.
 */
#include "vexo/algorithm/lcms-clustering/zor_style_ims_clustering.hpp"

#include "vexo/algorithm/lcms-clustering/detail/open_clusters_striped.hpp"
#include "vexo/algorithm/lcms-clustering/detail/open_clusters_unique_table.hpp"
#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"
#include "vexo/datastructures/hash.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"
#include "vexo/sys/heap_pages.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>

namespace vexo::algorithm::timsclustering {

namespace {

/// The frames a finishing run advances by: rtDistanceInFrames + 1, truncated (non-finite or
/// negative settings give 1 frame, huge ones are capped so the counter cannot wrap).
std::uint64_t finishingStep(double rtDistanceInFrames) {
    // A distance of 2.5 gives 3.5 here and so 3 frames.
    const double step = rtDistanceInFrames + 1.0;
    // Written as a negation because NaN fails every comparison and must end up here too.
    if (!(step >= 1.0)) return 1;
    // The cap has to come before the cast, since converting a double beyond the range of the
    // integer type is undefined. Positive infinity also takes this branch.
    if (step > 1e18) return static_cast<std::uint64_t>(1e18);
    return static_cast<std::uint64_t>(step);
}

}  // namespace

// The table type chosen here matters to other methods: collectRows and stripesFor test for it, and
// closeClusters casts to it in row mode.
ZorStyleImsClustering::ZorStyleImsClustering()
    : openClusters_(std::make_unique<TimsUniqueTable<TimsCluster>>()),
      logger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims")),
      stripesLogger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims.stripes")) {}

ZorStyleImsClustering::~ZorStyleImsClustering() = default;

void ZorStyleImsClustering::clear() {
    VEXO_LOG_TRACE(logger_) << "ZorStyleImsClustering::clear()";
    frameCounter_ = 0;
    popped_ = 0;
    totalNumPeaks_ = 0;
    parameters_ = ImsClusteringParameters{};
    openClusters_->clear();
    // The table gets the reset parameters as well, so that it does not go on with the settings of
    // the previous run.
    openClusters_->setParameters(parameters_);
    closedClusters_.clear();
    rows_.clear();
    // Leaves row mode: from here on closed clusters go to closedClusters_ until collectRows is
    // called again.
    rtIndexMap_ = nullptr;
    rowSink_.reset();
}

void ZorStyleImsClustering::collectRows(const std::vector<double>& rtIndexMap) {
    // This check is what allows the static_cast in closeClusters, which runs only while rowSink_
    // is set.
    if (dynamic_cast<TimsUniqueTable<TimsCluster>*>(openClusters_.get()) == nullptr) {
        throwLogic("ZorStyleImsClustering::collectRows(): the open clusters are not in a TimsUniqueTable");
    }
    // Only the address is kept, so the caller's vector must stay alive while rows are being
    // collected.
    rtIndexMap_ = &rtIndexMap;
    rowSink_ = std::make_unique<ClusterRowSink>(rtIndexMap, rows_);
}

std::vector<ClusterRow> ZorStyleImsClustering::popRows() {
    // Must come before the move, which takes the elements and with them the size that is counted.
    popped_ += rows_.size();
    std::vector<ClusterRow> out = std::move(rows_);
    rows_.clear();
    return out;
}

void ZorStyleImsClustering::setParameters(const ImsClusteringParameters& parameters) {
    parameters_ = parameters;
    openClusters_->setParameters(parameters);
}

// An empty result sends processFrames down the frame-by-frame path. That is the case for a single
// thread, for TRACE logging, whose per-frame output is written on that path, for clusters still
// open from an earlier batch, and for another table type.
std::vector<std::uint64_t> ZorStyleImsClustering::stripesFor(const TimsFrameTable& frames) const {
    if (threads_ == 1 || logger_.isEnabled(logging::Level::TRACE) || nbrOpenClusters() != 0) return {};
    if (dynamic_cast<TimsUniqueTable<TimsCluster>*>(openClusters_.get()) == nullptr) return {};
    // a striped run numbers its peaks (frame ordinal << 32) + place: the ordinals stay well below 2^32
    if (frameCounter_ + frames.size() >= (std::uint64_t{1} << 31)) return {};
    std::size_t threads = threads_;
    // A setting of 0 means that the thread count is derived from the amount of data.
    if (threads == 0) {
        std::uint64_t peaks = 0;
        for (const auto& frame : frames.getColumn<tags::Frame>()) {
            for (const auto& scan : frame.getColumn<tags::Peaklist>()) peaks += scan.size();
        }
        // Two limits apply: the peaks per stripe over the whole batch and the peaks per stripe in
        // an average frame. With 6000 peaks in 3 frames the second one divides 2000 by
        // kMinStripeFramePeaks. The max() with 1 avoids a division by zero for an empty batch.
        const std::uint64_t byPeaks =
            std::min(peaks / StripedClustering::kMinStripePeaks,
                     peaks / std::max<std::uint64_t>(frames.size(), 1) / StripedClustering::kMinStripeFramePeaks);
        threads = static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency()), byPeaks));
    }
    return StripedClustering::stripeStarts(frames, parameters_, threads);
}

// If consumable is given, it must have a frame at each index of frames; the loop below replaces
// each of them with an empty frame once it has been clustered. Cancellation is checked before a
// frame is started and leaves by exception, so what earlier frames added stays in place until
// clear().
void ZorStyleImsClustering::processFrames(const TimsFrameTable& frames, const nupf::IAlgorithmCallback* callback,
                                          TimsFrameTable* consumable) {
    const auto& frameColumn = frames.getColumn<tags::Frame>();
    if (auto starts = stripesFor(frames); !starts.empty()) {
        const std::size_t n = frames.size();
        // The peaks are counted before the run, so totalNumPeaks_ covers the whole batch even if
        // beforeFrame cancels it.
        for (const auto& frame : frameColumn) {
            for (const auto& scan : frame.getColumn<tags::Peaklist>()) totalNumPeaks_ += scan.size();
        }
        // Progress is a fraction reported every 1000 frames: frame 2000 of 8000 reports 0.25.
        const auto beforeFrame = [&](std::size_t i) {
            if (callback == nullptr) return;
            if (callback->isCancelled()) throw CancellationRequested{};
            if (i % 1000 == 0) callback->reportProgress(static_cast<double>(i) / static_cast<double>(n));
        };
        // The number of stripes is one more than the number of starts, so 3 starts are logged as 4
        // stripes.
        VEXO_LOG_DEBUG(stripesLogger_) << "Clustering " << n << " frames in " << starts.size() + 1
                                       << " stripes of m/z bins.";
        StripedClustering striped(parameters_, std::move(starts));
        striped.run(frames, consumable, frameCounter_, closedClusters_, rtIndexMap_, rows_,
                    dynamic_cast<TimsUniqueTable<TimsCluster>&>(*openClusters_), beforeFrame);
        // The run received the old value as its first ordinal, so the counter moves on by the
        // whole batch only now.
        frameCounter_ += n;
        return;
    }
    const auto& indexRt = frames.getColumn<tags::IndexRT>();
    const std::size_t n = frames.size();
    std::uint64_t insertHash = 0;
    vexo::sys::FreedHeapPages freed;  // the frames were made on other threads (see StripedClustering::run)
    for (std::size_t i = 0; i < n; ++i) {
        if (nupf::cancelled(callback)) throw CancellationRequested{};
        // Closing comes before the inserts and uses the ordinal of the frame about to be added.
        // Distance in time is thus counted in frames, while IndexRT appears only in the trace
        // output.
        closeClusters(static_cast<double>(frameCounter_));
        const TimsFrame& frame = frameColumn[i];
        const auto& mobilities = frame.getColumn<tags::Mobility>();
        const auto& scans = frame.getColumn<tags::Peaklist>();
        for (std::size_t s = 0; s < frame.size(); ++s) {
            totalNumPeaks_ += scans[s].size();
            insertScan(scans[s], static_cast<double>(mobilities[s]), frameCounter_);
        }
        ++frameCounter_;
        if (consumable != nullptr) {
            TimsFrame& consumed = consumable->getColumn<tags::Frame>()[i];
            // The size has to be read before the assignment below drops the frame's contents. The
            // reference frame is not used after this point, so consumable may be the same table as
            // frames.
            const std::size_t bytes = frameHeapBytes(consumed);
            consumed = TimsFrame();
            freed.add(bytes);
        }
        if (logger_.isEnabled(logging::Level::TRACE)) {
            // Each frame folds all of closedClusters_ into the hash again, and the hash starts
            // from 0 in each call. frameCounter_ has already been raised, so the first frame after
            // clear() is logged as frame 1.
            for (std::size_t j = 0; j < closedClusters_.size(); ++j) {
                hashCombine(insertHash, closedClusters_[j].hash());
                VEXO_LOG_TRACE(logger_) << "Frame " << frameCounter_ << ", cl " << j << closedClusters_[j];
            }
            VEXO_LOG_TRACE(logger_) << "ZorStyleImsClustering frame " << frameCounter_ << ", rtIndex=" << indexRt[i]
                                    << ": totalNumPeaks = " << totalNumPeaks_
                                    << ", closedClusters = " << closedClusters_.size()
                                    << ", open clusters = " << nbrOpenClusters() << ", insertHash = " << insertHash;
        }
        if (callback != nullptr && i % 1000 == 0) {
            callback->reportProgress(static_cast<double>(i) / static_cast<double>(n));
        }
    }
}

// Inserts the peaks of one scan, strongest first if sortByIntensity is set and in row order
// otherwise. The order of peaks with equal intensity is not fixed by std::sort. scanOrder_ is a
// member so that its memory is reused from scan to scan.
void ZorStyleImsClustering::insertScan(const ScanPeakList& peaks, double mobility, std::uint64_t frameOrdinal) {
    const auto& mz = peaks.getColumn<tags::MZ>();
    const auto& intensity = peaks.getColumn<tags::Intensity>();
    // (intensity, row) pairs sorted by the intensity alone: std::sort moves them exactly as it
    // would move bare row indices compared through the column, without the indirect loads.
    auto& order = scanOrder_;
    order.resize(peaks.size());
    // Row indices are narrowed to 32 bits, so a scan must have fewer than 2^32 peaks.
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = {intensity[k], static_cast<std::uint32_t>(k)};
    if (parameters_.sortByIntensity) {
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    }
    const bool trace = logger_.isEnabled(logging::Level::TRACE);
    for (const auto& [i, k] : order) {
        const TimsCluster::TimsPeak p{frameOrdinal, mobility, mz[k], static_cast<double>(i)};
        if (trace) VEXO_LOG_TRACE(logger_) << p.toString();
        openClusters_->insert(p);
    }
}

void ZorStyleImsClustering::closeClusters(double rtIndex) {
    // Remembered for the last trace line: 10 open before and 7 after means 3 closed.
    const std::uint64_t n = nbrOpenClusters();
    VEXO_LOG_TRACE(logger_) << "ZorStyleImsClustering: closeClusters for rtIndex=" << rtIndex << ", " << n
                            << " clusters are open.";
    if (n == 0) return;
    if (rowSink_) {
        static_cast<TimsUniqueTable<TimsCluster>&>(*openClusters_).finish(*rowSink_, rtIndex);
    } else {
        openClusters_->finish(closedClusters_, rtIndex);
    }
    VEXO_LOG_TRACE(logger_) << "ZorStyleImsClustering: closed " << n - nbrOpenClusters()
                            << " clusters for rtIndex=" << rtIndex;
}

void ZorStyleImsClustering::finish() {
    VEXO_LOG_TRACE(logger_) << "finish() for frameCounter " << frameCounter_;
    // Moves the counter past the reach of the last frame. After 10 frames (ordinals 0 to 9) and a
    // distance of 2, it goes from 10 to 13, which is 4 beyond the last ordinal.
    frameCounter_ += finishingStep(parameters_.rtDistanceInFrames);
    closeClusters(static_cast<double>(frameCounter_));
    // The table's own count of closed clusters must agree with the count kept here; a cluster lost
    // or counted twice on the way out shows up as a difference.
    if (getTotalNbrClusters() != openClusters_->totalNbrClosed()) {
        VEXO_LOG_ERROR(logger_) << "finish(): openClusters->totalNbrClosed() != getTotalNbrClusters(): "
                                << openClusters_->totalNbrClosed() << "!=" << getTotalNbrClusters();
        throwRuntime("finish(): openClusters->totalNbrClosed() != closedClusters.size()");
    }
    VEXO_LOG_TRACE(logger_) << "total number of closed clusters: " << getTotalNbrClusters();
}

std::vector<TimsCluster> ZorStyleImsClustering::popClosedClusters() {
    VEXO_LOG_TRACE(logger_) << "Popping " << closedClusters_.size() << " clusters";
    // As in popRows, the count is taken while the vector still holds its elements.
    popped_ += closedClusters_.size();
    std::vector<TimsCluster> out = std::move(closedClusters_);
    closedClusters_.clear();
    return out;
}

}  // namespace vexo::algorithm::timsclustering
