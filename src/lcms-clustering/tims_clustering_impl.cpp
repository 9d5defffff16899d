/*
 * Turns a table of frames into a table of peak clusters, either in one call to runClustering3D or
 * frame by frame through clustering_. The frame-by-frame path takes the closed clusters as ready
 * rows, or as objects that DBSCAN segmentation and then min/max splitting may break up before they
 * are converted. Parameters must be set before processing starts, and rtIndexMap_ is refilled on
 * each frame-by-frame run because peaks carry a frame index instead of a time. Cancellation
 * travels as an exception from pollCancellation; a cancelled frame-by-frame run returns normally
 * and hands over no partial table.
 */
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"

#include "vexo/algorithm/lcms-cluster-splitting/dbscan_clustering.hpp"
#include "vexo/algorithm/lcms-cluster-splitting/minmax_cluster_splitting.hpp"
#include "vexo/algorithm/lcms-cluster-splitting/noise_model.hpp"
#include "vexo/algorithm/lcms-clustering/clustering3d.hpp"
#include "vexo/algorithm/lcms-clustering/tc_detail.hpp"
#include "vexo/algorithm/raw-peaks-stream/stream_peaks_sqlite.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/sys/heap_pages.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace vexo::algorithm::timsclustering {

namespace {

// Shared by the noise estimate and the search for split positions, so that both judge a trace by
// the same signal.
const auto traceIntensity = [](const TimsCluster::TimsPeak& p) { return p.intensity; };

/// A fresh, empty file "<temporary directory>/XXXXXX-clusters.sqlite" (mode 0600) that no
/// other file had as its name.
std::string makeDumpFile() {
    // mkstemps needs the six X directly before the suffix and overwrites them in place, so this
    // string must be writable and ends up holding the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "XXXXXX-clusters.sqlite").string();
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::strlen("-clusters.sqlite")));
    if (fd < 0) {
        // Copied at once, because building the message below may itself change errno.
        const int error = errno;
        VEXO_THROW(std::runtime_error("cannot create a raw-peaks file like " + pattern + ": " + std::strerror(error)));
    }
    ::close(fd);
    // Only the name is returned. The empty file stays on disk and keeps the name taken until the
    // caller fills or removes it.
    return pattern;
}

}  // namespace

TimsClustering<TimsFrameTable>::TimsClustering()
    : logger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims")) {}

TimsClustering<TimsFrameTable>::~TimsClustering() = default;

// Throws instead of returning a flag, so loops several calls deep unwind straight to the handlers
// in processMain, dumpClusters or clusterFrameByFrame.
void TimsClustering<TimsFrameTable>::pollCancellation() const {
    if (nupf::cancelled(callback)) throw CancellationRequested{};
}

// The null pointer tells both clustering paths that there is no table they may consume.
void TimsClustering<TimsFrameTable>::process(const TimsFrameTable& frames, TimsClusterTable& out) {
    processMain(frames, nullptr, out);
}

// Passes the same table twice, as input and as the one that may be used up. The frames are also
// gone after a cancellation, since processMain then returns normally; if it throws another
// exception, the release below is skipped.
void TimsClustering<TimsFrameTable>::processInPlace(TimsFrameTable& frames, TimsClusterTable& out) {
    processMain(frames, &frames, out);
    // The frames are consumed: release them now rather than when the item is dropped, so the
    // pages given back below include theirs. The clustered peaks were millions of small blocks,
    // freed while the cluster table was built: the allocator keeps such pages, and de-isotoping's
    // larger blocks do not fit into them.
    frames = TimsFrameTable();
    vexo::sys::returnFreedHeapPages();
}

// When framesPtr is not null it must point to the same table as frames.
void TimsClustering<TimsFrameTable>::processMain(const TimsFrameTable& frames, TimsFrameTable* framesPtr,
                                                 TimsClusterTable& out) {
    if (!parameters_) {
        VEXO_LOG_ERROR(logger_) << "Parameters not set.";
        VEXO_THROW(std::runtime_error("Parameters not set."));
    }
    if (parameters_->clustering3d) {
        VEXO_LOG_INFO(logger_) << "Start Tims Clustering [3D] (6.9.2019 or newer): " << frames.size() << " frames.";
        try {
            runClustering3D(frames, framesPtr, out, callback, logger_, clustering3DParam_, parameters_->minClusterSize);
        } catch (const CancellationRequested&) {
            VEXO_LOG_INFO(logger_) << "Clustering cancelled.";
        }
        // The 3D path ends here: segmentation, splitting and the writeClusters dump belong to the
        // frame-by-frame path.
        return;
    }
    VEXO_LOG_INFO(logger_) << "Start Tims Clustering [ZOR-style]: " << frames.size() << " frames.";
    clusterFrameByFrame(frames, out, framesPtr);
}

// Flattens the groups in order and keeps the clusters that pass acceptSubCluster; the peaks of the
// others are lost. A cluster that was not split sits in its group as a single entry and has to
// pass the same test.
void TimsClustering<TimsFrameTable>::replaceByAccepted(std::vector<TimsCluster>& clusters,
                                                       std::vector<std::vector<TimsCluster>>& groups) const {
    std::vector<TimsCluster> accepted;
    for (auto& group : groups) {
        for (auto& c : group) {
            if (acceptSubCluster(c)) accepted.push_back(std::move(c));
        }
    }
    clusters = std::move(accepted);
}

// Builds into a local table, so a cancellation during clustering or conversion leaves the caller's
// table as it was passed in.
void TimsClustering<TimsFrameTable>::clusterFrameByFrame(const TimsFrameTable& frames, TimsClusterTable& out,
                                                         TimsFrameTable* consumable) {
    const TimsClusteringNodeParameters& p = *parameters_;
    TimsClusterTable result;
    bool cancelled = false;
    try {
        // The object can serve several runs: what an earlier one left is dropped and the settings
        // are handed to clustering_ again.
        clustering_.clear();
        setClusteringParameters();
        const auto& rt = frames.getColumn<tags::RT>();
        // A copy, because processFrames may consume the frames while the conversion afterwards
        // still needs their times.
        rtIndexMap_.assign(rt.begin(), rt.end());
        // Without segmentation and splitting, clusters become table rows as they close; traced
        // runs keep the clusters, whose log records show their peaks frame by frame.
        const bool rows = !p.dbscanSegmentation && !p.doSplitting && !logger_.isEnabled(logging::Level::TRACE);
        // Has to come before processFrames, as rows are made at the moment a cluster closes.
        if (rows) clustering_.collectRows(rtIndexMap_);
        clustering_.processFrames(frames, callback, consumable);
        // Checked again here so that a cancelled run does not go on to finish() and the building
        // of the table.
        pollCancellation();
        clustering_.finish();
        if (rows) {
            std::vector<ClusterRow> closed = clustering_.popRows();
            VEXO_LOG_DEBUG(logger_) << "Found " << closed.size() << " clusters in current input chunk";
            VEXO_LOG_DEBUG(logger_) << "DbscanSegmentation disabled.";
            VEXO_LOG_DEBUG(logger_) << "Splitting disabled.";
            fillClusterTable(closed, result);
        } else {
            std::vector<TimsCluster> clusters = clustering_.popClosedClusters();
            VEXO_LOG_DEBUG(logger_) << "Found " << clusters.size() << " clusters in current input chunk";
            segmentAndSplit(clusters);
            convertTimsClusters2TimsClusteringResultType(clusters, result);
        }
    } catch (const CancellationRequested&) {
        VEXO_LOG_INFO(logger_) << "Clustering cancelled.";
        cancelled = true;
    }
    if (!cancelled) out = std::move(result);
    if (p.writeClusters) {
        try {
            // A cancelled run still writes a dump, of an empty table. A storage failure is not
            // caught here and reaches the caller as a runtime_error, after the result has already
            // been moved into out.
            dumpClusters(cancelled ? TimsClusterTable{} : out);
        } catch (const CancellationRequested&) {
            // By now out already holds the result, so it is emptied to make this cancellation
            // deliver nothing as well.
            out = TimsClusterTable{};
            cancelled = true;
        }
    }
    if (cancelled) return;
    VEXO_LOG_INFO(logger_) << "*********************************************";
    VEXO_LOG_INFO(logger_) << "Tims clustering done.";
    VEXO_LOG_INFO(logger_) << "Input:  " << clustering_.totalNumPeaks() << " raw data peaks";
    VEXO_LOG_INFO(logger_) << "Output: " << out.size() << " clusters";
    VEXO_LOG_INFO(logger_) << "*********************************************";
}

// Order matters: splitting works on the segments that survived DBSCAN, not on the original
// clusters. In both steps groups[i] receives the parts of clusters[i], and the filter runs after
// each step.
void TimsClustering<TimsFrameTable>::segmentAndSplit(std::vector<TimsCluster>& clusters) {
    const TimsClusteringNodeParameters& p = *parameters_;
    if (p.dbscanSegmentation) {
        VEXO_LOG_DEBUG(logger_) << "DbscanSegmentation enabled.";
        std::vector<std::vector<TimsCluster>> groups(clusters.size());
        segmentClustersDbscan(clusters, groups);
        replaceByAccepted(clusters, groups);
        VEXO_LOG_DEBUG(logger_) << clusters.size() << " clusters after dbscan segmentation.";
    } else {
        VEXO_LOG_DEBUG(logger_) << "DbscanSegmentation disabled.";
    }
    if (p.doSplitting) {
        VEXO_LOG_DEBUG(logger_) << "doSplitting enabled";
        std::vector<std::vector<TimsCluster>> groups(clusters.size());
        splitClustersMinMax(clusters, groups);
        replaceByAccepted(clusters, groups);
        VEXO_LOG_DEBUG(logger_) << clusters.size() << " clusters after splitting.";
    } else {
        VEXO_LOG_DEBUG(logger_) << "Splitting disabled.";
    }
}

// A dump is read as the whole cluster table: one that was not completely written (a full disk,
// a cancellation while its rows are written) is removed rather than left to be taken for it.
void TimsClustering<TimsFrameTable>::dumpClusters(const TimsClusterTable& out) {
    const std::string file = makeDumpFile();
    // Set before anything is written, so it names the file even if the dump fails and the file is
    // removed.
    lastDumpFile_ = file;
    const auto remove = [&] {
        // The overload with an error code does not throw on a file system error, so a failed
        // removal cannot displace the exception being handled.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    };
    try {
        StreamPeaksSQlite<TimsFrameTable> stream;
        stream.Init(file);
        VEXO_LOG_INFO(logger_) << "Storing " << out.size() << " clusters in " << file;
        // Between transactions: a run cancelled meanwhile does not wait for the rest of a large dump.
        stream.setCommitObserver([this](std::uint64_t) { pollCancellation(); });
        stream.writeClusterPeaks(out);
        // Commit and close stay inside the try block, so that a failure in either also removes the
        // file and is reported.
        stream.database().execDML("COMMIT TRANSACTION");
        stream.database().close();
    } catch (const CancellationRequested&) {
        // The stream is local to the try block and thus already destroyed when the file is
        // removed.
        remove();
        VEXO_LOG_INFO(logger_) << "Clustering cancelled while storing the clusters in " << file
                               << "; the incomplete file is removed.";
        throw;
    } catch (const std::exception& e) {
        remove();
        VEXO_LOG_ERROR(logger_) << file << ": the clusters could not all be stored; the incomplete file is removed: "
                                << e.what();
        VEXO_THROW(std::runtime_error(
            file + ": the clusters could not all be stored; the incomplete file is removed: " + e.what()));
    }
}

// Row k is peak k, which makeCluster relies on when it matches labels to peaks. The third column
// holds the frame index, not the time, so without normalisation rtDbscanEps is a distance in
// frames.
Peaks4d TimsClustering<TimsFrameTable>::makeFlatTable(const TimsCluster& c) {
    Peaks4d table;
    table.reserve(c.peaks.size());
    for (const auto& p : c.peaks) {
        table.push_back(p.mz, static_cast<float>(p.mobility), static_cast<float>(p.indexRt),
                        static_cast<float>(p.intensity));
    }
    return table;
}

void TimsClustering<TimsFrameTable>::segmentClustersDbscan(const std::vector<TimsCluster>& clusters,
                                                           std::vector<std::vector<TimsCluster>>& result) {
    const TimsClusteringNodeParameters& p = *parameters_;
    VEXO_LOG_INFO(logger_) << "Starting Dbscan segmentation";
    result.resize(clusters.size());
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        pollCancellation();
        Peaks4d table = makeFlatTable(clusters[i]);
        dbscan::DbscanClustering<Peaks4d> dbscan;
        // A radius (NaN included) replaces the three half-widths and works on z-scores.
        const bool normalise = p.dbscanEps != 0.0;
        // For example, dbscanEps = 0 with half-widths 0.006, 3 and 2 uses these three on the raw
        // values, while dbscanEps = 0.5 puts 0.5 in place of all three.
        const double mzEps = normalise ? p.dbscanEps : p.mzDbscanEps;
        const double mobEps = normalise ? p.dbscanEps : p.mobDbscanEps;
        const double rtEps = normalise ? p.dbscanEps : p.rtDbscanEps;
        dbscan.setParameters(static_cast<double>(p.dbscanMinSize), p.dbscanEps, mzEps, mobEps, rtEps);
        const bool useIntensities = p.useIntensities;
        dbscan.fit(table, normalise, useIntensities);
        VEXO_LOG_TRACE(logger_) << "Fit finished";
        makeCluster(clusters[i], dbscan.getLabels(), result[i]);
    }
}

// Appends one cluster per label to out and drops peaks with a negative label as noise. Labels {0,
// -1, 1, 0} give two clusters: the first with peaks 0 and 3, the second with peak 2; peak 1
// disappears.
void TimsClustering<TimsFrameTable>::makeCluster(const TimsCluster& c, const std::vector<std::int32_t>& labels,
                                                 std::vector<TimsCluster>& out) const {
    if (c.peaks.size() != labels.size()) {
        VEXO_LOG_ERROR(logger_) << "TimsClustering::makeCluster(): cc.size() != vLabels.size(), cc.size()="
                                << c.peaks.size() << ", vLabels.size()=" << labels.size();
        throwRuntime("TimsClustering::makeCluster(): cc.size() != vLabels.size()");
    }
    // Stays -1 when there are no labels or all are noise; the resize below then adds 0 clusters.
    const std::int32_t largest = labels.empty() ? -1 : *std::max_element(labels.begin(), labels.end());
    const std::size_t first = out.size();
    out.resize(first + static_cast<std::size_t>(largest + 1));
    for (std::size_t k = 0; k < labels.size(); ++k) {
        if (labels[k] < 0) continue;
        out[first + static_cast<std::size_t>(labels[k])].addPeak(c.peaks[k]);
    }
    // Starts at first, so entries that were in out before the call keep their parent.
    for (std::size_t j = first; j < out.size(); ++j) out[j].parentId = c.id;
}

bool TimsClustering<TimsFrameTable>::acceptSubCluster(const TimsCluster& c) const {
    const TimsClusteringNodeParameters& p = *parameters_;
    // Negative settings become huge unsigned limits: such a setting rejects every cluster.
    const auto minLength = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.minClusterLength));
    const auto minSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.minClusterSizeSplitting));
    // Both ends count towards the length: rtMin = 10 and rtMax = 14 give 5.
    return c.rtMax - c.rtMin + 1 >= static_cast<double>(minLength) && c.size() >= minSize;
}

void TimsClustering<TimsFrameTable>::splitClustersMinMax(const std::vector<TimsCluster>& clusters,
                                                         std::vector<std::vector<TimsCluster>>& result) {
    TimsClusteringNodeParameters& p = *parameters_;
    VEXO_LOG_INFO(logger_) << "Start cluster min max splitting.";
    // One threshold is derived from the traces of all clusters together and overwrites the
    // configured minMaxSplitDelta, which splittingMinMax then reads. This is why the parameters
    // are not const here; a later run computes the value afresh, as its inputs are not changed.
    if (p.calculateSplitDelta) {
        VEXO_LOG_DEBUG(logger_) << "Calculating split delta...";
        std::vector<std::vector<TimsCluster::TimsPeak>> traces;
        traces.reserve(clusters.size());
        for (const auto& c : clusters) {
            VEXO_LOG_TRACE(logger_) << "next cluster ";
            traces.push_back(tc_detail::makeRtTrace(c.peaks, logger_).points);
        }
        const double c = estimateNoiseCoefficient(traces, traceIntensity);
        const double f = p.minMaxSplitFactor;
        // With c = 3, f = 1.3 and k = 2 the threshold is 18 * 2.3 / 0.3 * 2 * 2 = 552. It grows
        // with the square of both c and k.
        const double k = p.minMaxSplitDeltaFactor;
        // 2 k^2 c^2 (f + 1) / (f - 1); f = 1 divides by zero (no valley qualifies then).
        p.minMaxSplitDelta = ((c * k) * c) * (f + 1) / (f - 1) * 2 * k;
    }
    result.resize(clusters.size());
    for (std::size_t j = 0; j < clusters.size(); ++j) {
        pollCancellation();
        if (!clusters[j].peaks.empty()) {
            VEXO_LOG_TRACE(logger_) << "do splitting for cluster mz: " << clusters[j].peaks.front().mz;
        }
        const std::lock_guard<std::mutex> lock(splittingMutex_);
        splittingMinMax(clusters[j], result[j]);
    }
    VEXO_LOG_TRACE(logger_) << "number of clusters: " << clusters.size();
    VEXO_LOG_TRACE(logger_) << "total number of clusters including sub clusters: " << result.size();
}

// Looks for valleys in the cluster's trace and cuts its peak list there. Positions index trace
// points, whereas runEnds translates a point into the end of its run in c.peaks.
void TimsClustering<TimsFrameTable>::splittingMinMax(const TimsCluster& c, std::vector<TimsCluster>& out) {
    const TimsClusteringNodeParameters& p = *parameters_;
    VEXO_LOG_TRACE(logger_) << "splittingMinMax for cluster " << c;
    const tc_detail::RtTrace trace = tc_detail::makeRtTrace(c.peaks, logger_);
    std::vector<std::uint64_t> positions;
    MinMaxClusterSplitting::findSplitPositions(
        trace.points, traceIntensity, p.minMaxSplitFactor, p.minMaxSplitDelta,
        static_cast<std::uint64_t>(static_cast<std::int64_t>(p.minClusterSizeSplitting)), positions);
    if (!c.peaks.empty()) {
        VEXO_LOG_TRACE(logger_) << "splittingMinMax: Cluster at mz " << c.peaks.front().mz << " has "
                                << positions.size() << " split_points";
    }
    // Without a valley the whole cluster is passed on as a copy, so that replaceByAccepted does
    // not lose it.
    if (positions.empty()) {
        out.push_back(TimsCluster(c));
        return;
    }
    std::uint64_t begin = 0;
    for (const std::uint64_t s : positions) {
        // Guards the access to runEnds below, which is not range-checked.
        if (s >= trace.points.size()) {
            VEXO_LOG_ERROR(logger_) << "TimsClustering::doSplitting(): nextIndex out of range: nextIndex=" << s;
            throwRuntime("TimsClustering::doSplitting(): nextIndex out of range");
        }
        // The end is exclusive and the split point itself goes to the left part. With runEnds {4,
        // 9, 15} and position 1, the first part is peaks 0 to 8 and the remainder starts at peak
        // 9.
        const std::uint64_t end = trace.runEnds[s];
        out.push_back(tc_detail::makeSubCluster(c, begin, end, logger_));
        begin = end;
    }
    const std::uint64_t n = c.peaks.size();
    const auto minSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.minClusterSize));
    const auto minLength = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.minClusterLength));
    // What follows the last cut must reach minClusterSize, whereas the parts before it are tested
    // only later, in replaceByAccepted. With 100 peaks, a last cut at 85 and a minimum of 20, the
    // remaining 15 peaks are dropped. The unsigned difference requires that begin never exceeds n.
    if (n - begin >= minSize && c.rtMax - c.rtMin + 1 >= static_cast<double>(minLength)) {
        out.push_back(tc_detail::makeSubCluster(c, begin, n, logger_));
    }
}

// Same layout as makeFlatTable, but with the frame's retention time in the third column. It needs
// the rtIndexMap_ of the run that produced the cluster; with two entries in the map, frame index 2
// throws.
Peaks4d TimsClustering<TimsFrameTable>::imsPeaklist(const TimsCluster& c) const {
    Peaks4d table;
    table.reserve(c.peaks.size());
    for (const auto& p : c.peaks) {
        if (p.indexRt >= rtIndexMap_.size()) {
            VEXO_LOG_ERROR(logger_) << " size of RtIndexMap: " << rtIndexMap_.size();
            throwRuntime("infeasible size of RtIndexMap");
        }
        table.push_back(p.mz, static_cast<float>(p.mobility), static_cast<float>(rtIndexMap_[p.indexRt]),
                        static_cast<float>(p.intensity));
    }
    return table;
}

// Consumes the clusters: their ids and limits remain, but their peaks are gone afterwards.
void TimsClustering<TimsFrameTable>::convertTimsClusters2TimsClusteringResultType(std::vector<TimsCluster>& clusters,
                                                                                  TimsClusterTable& out) {
    VEXO_LOG_TRACE(logger_) << "convertTimsClusters2TimsClusteringResultType";
    out.resize(clusters.size());
    auto& id = out.getColumn<tags::ID>();
    // The id of the cluster a part was cut from travels in the QualityFactor column.
    auto& parent = out.getColumn<tags::QualityFactor>();
    auto& mz = out.getColumn<tags::MZ>();
    auto& rt = out.getColumn<tags::RT>();
    auto& mobility = out.getColumn<tags::Mobility>();
    auto& intensity = out.getColumn<tags::Intensity>();
    auto& peaks = out.getColumn<tags::Peaklist>();
    const bool tracing = logger_.isEnabled(logging::Level::TRACE);
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        pollCancellation();
        TimsCluster& c = clusters[i];
        if (tracing) VEXO_LOG_TRACE(logger_) << "converting cluster at " << i << " to output: " << c;
        id[i] = static_cast<std::int64_t>(c.id);
        parent[i] = static_cast<std::int64_t>(c.parentId);
        mz[i] = c.getCentroid(TimsCluster::SeparationDimension::Mz);
        mobility[i] = c.getCentroid(TimsCluster::SeparationDimension::Mobility);
        intensity[i] = c.maxI;
        peaks[i] = imsPeaklist(c);
        // The retention time of the most intense peak's frame (the first such peak).
        const auto apex = std::max_element(c.peaks.begin(), c.peaks.end(),
                                           [](const auto& a, const auto& b) { return a.intensity < b.intensity; });
        // The index needs no check of its own, because imsPeaklist has just tested every peak of
        // this cluster. A cluster without peaks gets time 0.
        rt[i] = apex == c.peaks.end() ? 0.0 : rtIndexMap_[apex->indexRt];
        // Swapping with an empty vector gives the memory back, which clear() would not, so peaks
        // are held twice for only one cluster at a time. It must stay the last use of c.peaks in
        // the loop.
        std::vector<TimsCluster::TimsPeak>().swap(c.peaks);
    }
    VEXO_LOG_TRACE(logger_) << "size of TimsClusteringResultType output: " << out.size();
}

}  // namespace vexo::algorithm::timsclustering
