/*
 * Groups the peaks of an LCMS map into clusters and writes one output row for each cluster kept.
 * process() feeds the spectra one by one to the tracing, and the finished clusters go in batches
 * to a queue whose worker tasks turn them into rows. A cluster with many surplus peaks per
 * spectrum is first separated into traces; the results are then cleaned to one peak per spectrum,
 * optionally split at intensity valleys, and written with the apex peak's values. setParameters()
 * must succeed before process(). The workers read map_ and parameters_ while they run, so both
 * must stay unchanged until the queue is drained.
 */
#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"

#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/algorithm/lcms-cluster-splitting/minmax_cluster_splitting.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_events.hpp"
#include "vexo/diag/stack_trace.hpp"

#include <fmt/format.h>

#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>

namespace vexo::algorithm {

namespace {

using Body = ClusteringWithSplitting<LCMSMap, clustering::EmptyAttributeTag>;

// Wraps modulo 2^64 for negative input: -1 becomes 2^64 - 1, so a size compared directly with it
// does not reach it in practice.
std::uint64_t asUnsigned(std::int64_t v) { return static_cast<std::uint64_t>(v); }

/// Resets the map reference when `process` leaves, however it leaves.
struct MapScope {
    const LCMSMap*& map;
    ~MapScope() { map = nullptr; }
};

/// The finished clusters of the tracing, turned into rows by the workers part by part while
/// the tracing goes on; the parts' rows join the output in the order the clusters were
/// finished, so the rows are those of one cluster after the other on one thread.
class FinishingQueue {
public:
    // Keeps a reference to the body, which must therefore outlive the queue and its tasks.
    FinishingQueue(const Body& body, std::int64_t maxMissing) : body_(body), maxMissing_(maxMissing) {}
    FinishingQueue(const FinishingQueue&) = delete;
    FinishingQueue& operator=(const FinishingQueue&) = delete;
    // The tasks hold references to this object and its parts, so they must have ended before the
    // members are destroyed.
    ~FinishingQueue() { abandon(); }

    /// Queues a batch; starts a part once enough peaks wait, and moves the rows of the parts
    /// done at the front into `out`.
    void add(std::vector<Body::Cluster>&& batch, LcmsClusterTable& out) {
        for (auto& cluster : batch) {
            waitingPeaks_ += cluster.size();
            waiting_.push_back(std::move(cluster));
        }
        // Clusters collect across batches: one of 10000 peaks starts nothing, a following one of
        // 7000 brings the count to 17000, and both then go into one part.
        if (waitingPeaks_ >= kPartPeaks) start();
        // Only the front is looked at, so a part that is done early waits behind a slower one and
        // the row order is kept. The acquire load pairs with the release store in start(); without
        // it the rows and the error could be read before the worker's writes are visible.
        while (!parts_.empty() && parts_.front().done.load(std::memory_order_acquire)) {
            if (parts_.front().error) break;  // finish() waits and rethrows it
            moveRows(parts_.front(), out);
            parts_.pop_front();
        }
    }

    /// Waits for all parts and moves their rows into `out`; rethrows the first part's error.
    void finish(LcmsClusterTable& out) {
        // The last clusters rarely reach kPartPeaks, so they are started here whatever their size.
        if (!waiting_.empty()) start();
        group_.wait();
        for (Part& part : parts_) {
            if (part.error) {
                parts_.clear();
                std::rethrow_exception(part.error);
            }
            moveRows(part, out);
        }
        parts_.clear();
    }

    /// Waits for the parts started and drops them.
    void abandon() noexcept {
        // Nothing may escape here, because the function is noexcept and also runs from the
        // destructor.
        try {
            group_.wait();
        } catch (...) {
        }
        parts_.clear();
        waiting_.clear();
    }

private:
    /// Peaks of one part: enough to outweigh starting a task, few enough to spread the work.
    static constexpr std::size_t kPartPeaks = 16384;

    // While a part is being worked on, its task owns clusters, rows and error; the queue's thread
    // touches them only after done is set or the group has been waited for.
    struct Part {
        std::vector<Body::Cluster> clusters;
        LcmsClusterTable rows;
        std::exception_ptr error;
        std::atomic<bool> done{false};
    };

    void start() {
        // The task keeps this reference. A deque leaves references to its other elements valid on
        // emplace_back and pop_front, whereas a vector could move the part away under the task.
        Part& part = parts_.emplace_back();
        part.clusters = std::move(waiting_);
        // A moved-from vector has an unspecified state, so it is set to empty before it collects
        // the next part.
        waiting_ = {};
        waitingPeaks_ = 0;
        group_.run([this, &part] {
            try {
                for (auto& cluster : part.clusters) {
                    // The tolerance is taken at the mz of the first peak in the order the tracing
                    // delivered, before the cluster is sorted. The 1.0 for an empty cluster has no
                    // effect, since handleFinishedCluster() returns at once for it.
                    const double t = cluster.empty() ? 1.0 : body_.parameters()->tolerance(cluster.front().mz);
                    body_.handleFinishedCluster(part.rows, cluster, t, maxMissing_);
                    // Swapping with an empty cluster releases the peaks now instead of when the
                    // whole part is dropped.
                    Body::Cluster().swap(cluster);
                }
            } catch (...) {
                // Caught inside the task so that the group neither sees the exception nor cancels
                // the other parts. The remaining clusters of this part are skipped.
                part.error = std::current_exception();
            }
            // Must stay the last write to the part, after a failure too: once it is seen, the
            // queue's thread may move the rows and destroy the part.
            part.done.store(true, std::memory_order_release);
        });
    }

    static void moveRows(Part& part, LcmsClusterTable& out) {
        LcmsClusterTable& rows = part.rows;
        // Peak lists and points are moved rather than copied, which leaves the source rows hollow;
        // that is why the table is replaced at the end.
        auto& peaks = rows.getColumn<tags::Peaklist>();
        auto& points = rows.getColumn<CharacteristicPoints>();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            out.push_back(rows.value<tags::MZ>(i), rows.value<tags::RT>(i), rows.value<tags::Intensity>(i),
                          std::move(peaks[i]), std::move(points[i]));
        }
        rows = LcmsClusterTable{};
    }

    // Used by several workers at the same time, so the methods called through it must not change
    // shared state.
    const Body& body_;
    std::int64_t maxMissing_;
    std::vector<Body::Cluster> waiting_;
    std::size_t waitingPeaks_ = 0;
    // In the order the clusters were finished; rows leave from the front.
    std::deque<Part> parts_;
    tbb::task_group group_;
};

/// The trace separation of one sorted cluster: the positions no trace has taken yet, split
/// into groups of equal spectrum, and the seeding and extension of one trace over them.
struct TraceSeparation {
    // Must be sorted by spectrum, then mz, and must not change while positions into it are held.
    const Body::Cluster& cluster;
    std::int64_t m;  ///< maxNumMissingSpectra
    double window;   ///< 2t
    // Positions in `cluster`, ascending, and therefore also in spectrum order.
    std::vector<std::uint64_t> remaining;
    std::vector<std::size_t> starts;  ///< group starts in `remaining`, then its size

    // Needs formGroups() first: with `starts` still empty the subtraction would wrap.
    std::size_t groups() const { return starts.size() - 1; }
    std::int64_t spectrumOf(std::uint64_t position) const {
        return static_cast<std::int64_t>(cluster[position].spectrumIndex);
    }
    std::int64_t groupSpectrum(std::size_t g) const { return spectrumOf(remaining[starts[g]]); }

    // Must run again after each change of `remaining`. Spectra 3, 3, 4, 7 give starts {0, 2, 3,
    // 4}, that is three groups; the closing entry lets group g always end at starts[g + 1].
    void formGroups() {
        starts.clear();
        for (std::size_t i = 0; i < remaining.size(); ++i) {
            if (i == 0 || cluster[remaining[i]].spectrumIndex != cluster[remaining[i - 1]].spectrumIndex) {
                starts.push_back(i);
            }
        }
        starts.push_back(remaining.size());
    }

    /// The closest pair of neighbouring groups at most m spectra apart (a later pair wins a
    /// tie) of the first group pair that has one; fills `trace` and returns the second group,
    /// or 0 without a pair.
    std::size_t seed(std::vector<std::uint64_t>& trace) const {
        // Starting at 1 leaves 0 free as the answer for no pair. `trace` must be empty on entry,
        // because a filled trace is taken below as a pair found. With m = 1, groups in spectra 4
        // and 5 can seed a trace, those in 4 and 6 cannot.
        for (std::size_t g = 1; g < groups(); ++g) {
            if (groupSpectrum(g) - groupSpectrum(g - 1) > m) continue;
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t a = starts[g - 1]; a < starts[g]; ++a) {
                for (std::size_t b = starts[g]; b < starts[g + 1]; ++b) {
                    const double d = std::abs(cluster[remaining[b]].mz - cluster[remaining[a]].mz);
                    // Comparing with <= makes the later of two equally close pairs win. For mz
                    // 500.00 and 500.03 against 500.01 with a window of 0.05, the pair 500.00 and
                    // 500.01 replaces nothing better and stays, as 0.02 is larger than 0.01.
                    if (d <= window && d <= best) {
                        best = d;
                        trace.assign({remaining[a], remaining[b]});
                    }
                }
            }
            if (!trace.empty()) return g;
        }
        return 0;
    }

    /// The peak of group k closest to the trace's peaks within m + 1 spectra (a later peak wins
    /// a tie), or the cluster size when none is within the window.
    std::uint64_t bestOfGroup(const std::vector<std::uint64_t>& trace, std::size_t k) const {
        const std::int64_t s = groupSpectrum(k);
        double bestDistance = std::numeric_limits<double>::infinity();
        // The cluster size is no valid position, so it can stand for no peak found.
        std::uint64_t best = cluster.size();
        for (std::size_t r = starts[k]; r < starts[k + 1]; ++r) {
            double d = std::numeric_limits<double>::max();
            // Walks back from the newest trace peak and stops at the first one too old, which
            // relies on the trace being in spectrum order. With m = 1 and s = 10, trace peaks in
            // spectra 9 and 8 are compared and one in 7 ends the loop. If none is near enough, d
            // keeps its huge start value and the window test fails.
            for (auto c = trace.rbegin(); c != trace.rend() && s - spectrumOf(*c) <= m + 1; ++c) {
                d = std::min(d, std::abs(cluster[remaining[r]].mz - cluster[*c].mz));
            }
            if (d <= window && d <= bestDistance) {
                bestDistance = d;
                best = remaining[r];
            }
        }
        return best;
    }

    /// Extends the trace group by group from group `next`, bridging at most m + 1 spectra.
    void extend(std::vector<std::uint64_t>& trace, std::size_t next) const {
        while (next < groups()) {
            const std::int64_t last = spectrumOf(trace.back());
            std::size_t k = next;
            std::uint64_t best = cluster.size();
            // The loop's ++k still runs after a match, so k ends on the group behind the one used
            // and can serve as the next start.
            for (; k < groups() && best == cluster.size(); ++k) {
                const std::int64_t s = groupSpectrum(k);
                if (s <= last) continue;
                // Groups ascend in spectrum, so the later ones are even further away. With m = 1
                // and the trace ending in spectrum 10, spectrum 11 may lack a match and 12 can
                // still continue the trace, but 13 ends it.
                if (s - last > m + 1) return;
                best = bestOfGroup(trace, k);
            }
            if (best == cluster.size()) return;
            trace.push_back(best);
            next = k;
        }
    }
};

}  // namespace

Body::ClusteringWithSplitting() : logger_(logging::Logger::getLogger("vexo.algorithm.ClusteringWithSplitting")) {}

// The type held by each default is the type setParameters() asks for, so the two must be changed
// together; text defaults are built as std::string for that reason.
void Body::declareParameters(nupf::ParameterSet& set) {
    set.addParameter("mzTolerance", "mz tolerance for peak matching", boost::any(0.01), true);
    set.addParameter("mzToleranceUnit", "unit for mzTolerance", boost::any(std::string("Da")), true,
                     std::make_shared<nupf::ValuesConstraint<std::string>>(std::vector<std::string>{"Da", "ppm"}));
    set.addParameter("maxNumMissingSpectra", "maximum number of spectra that are allowed to be missing in a cluster",
                     boost::any(1), true);
    set.addParameter("minClusterSize", "minimum number of peaks a cluster must have", boost::any(5), true);
    set.addParameter("minMaxSplitFactor", "threshold for deepness of valleys for splitting (min. quotient peak/valley)",
                     boost::any(1.3), true);
    set.addParameter("minMaxSplitDelta",
                     "threshold for deepness of valleys for splitting (min. difference between peak and valley)",
                     boost::any(0.0), false);
    set.addParameter("doMzCleanup", "do cleanup (ensure single peak per RT)", boost::any(true), false);
    set.addParameter("doSplitting", "do cluster splitting", boost::any(true), false);
    set.addParameter("checkSplitting", "check and characterize potential cluster splittings", boost::any(true), false);
    set.addParameter("initialClusteringMethod", "Select initial clustering method.",
                     boost::any(std::string("zor_style")), false,
                     std::make_shared<nupf::ValuesConstraint<std::string>>(std::vector<std::string>{"zor_style"}));
}

// Announces the event setParameters() raises for a tolerance that is not positive and finite.
void Body::declareEvents(std::set<std::string>& events) { events.insert(clustering_events::kInvalidParameters); }

void Body::setParameters(const nupf::IParameterSet& set) {
    // Filled locally, so a value rejected before the assignment to parameters_ leaves the earlier
    // parameters in place.
    Parameters p;
    const double tolerance = set.getParameterValue<double>("mzTolerance");
    const auto unitText = set.getParameterValue<std::string>("mzToleranceUnit");
    const ToleranceUnit unit = ToleranceUnit::fromString(unitText);  // throws for an unknown text
    if (unit == ToleranceUnit::points) {
        VEXO_LOG_ERROR(logger_) << "Unexpected mass-tolerance unit.";
        VEXO_THROW(std::invalid_argument("Unexpected mass-tolerance unit."));
    }
    // A negative tolerance inverts the matching windows and 0 matches nothing.
    if (!(tolerance > 0) || !std::isfinite(tolerance)) {
        throw nupf::ProcessingEvent(
            clustering_events::kInvalidParameters,
            fmt::format("mzTolerance must be positive and finite (mzTolerance = {})", tolerance));
    }
    // Captures by value, because the function is stored and called long after this method has
    // returned.
    p.tolerance = [unit, tolerance](double mz) { return toleranceAt(mz, unit, tolerance); };
    p.maxNumMissingSpectra = set.getParameterValue<int>("maxNumMissingSpectra");
    p.minClusterSize = set.getParameterValue<int>("minClusterSize");
    p.minMaxSplitFactor = set.getParameterValue<double>("minMaxSplitFactor");
    p.minMaxSplitDelta = set.getParameterValue<double>("minMaxSplitDelta");
    p.doMzCleanup = set.getParameterValue<bool>("doMzCleanup");
    p.doSplitting = set.getParameterValue<bool>("doSplitting");
    p.checkSplitting = set.getParameterValue<bool>("checkSplitting");
    p.initialClusteringMethod = set.getParameterValue<std::string>("initialClusteringMethod");
    parameters_ = std::move(p);
    // Splitting reads the cluster as an intensity profile with one value per spectrum, which
    // mzCleanup() provides. To switch the cleanup off, both splitting options must be off too.
    if ((parameters_->doSplitting || parameters_->checkSplitting) && !parameters_->doMzCleanup) {
        VEXO_LOG_ERROR(logger_) << "Cleanup is required before splitting.";
        VEXO_THROW(std::invalid_argument("Cleanup is required before splitting."));
    }
}

void Body::process(const LCMSMap& map, LcmsClusterTable& out) {
    if (!parameters_) {
        VEXO_LOG_ERROR(logger_) << "Parameters not set.";
        VEXO_THROW(std::runtime_error("Parameters not set."));
    }
    const Parameters& p = *parameters_;
    VEXO_LOG_DEBUG(logger_) << "Start clustering...";
    // Declared before the queue and so destroyed after it: the queue's destructor waits for
    // workers that still read map_, and only then is map_ reset.
    MapScope scope{map_};
    map_ = &map;
    nextRow_ = 0;
    VEXO_LOG_DEBUG(logger_) << "Clustering input: " << map.size() << " spectra.";
    if (p.initialClusteringMethod != "zor_style") {
        VEXO_LOG_ERROR(logger_) << "Unexpected initial-clustering method.";
        VEXO_THROW(std::invalid_argument("Unexpected initial-clustering method."));
    }
    FinishingQueue queue(*this, p.maxNumMissingSpectra);
    bool cancelled = false;
    try {
        clustering::ZorStyleClustering<Attribute> tracing;
        // The tracing always bridges one missing spectrum; maxNumMissingSpectra acts in the trace separation.
        tracing.run(
            p.tolerance, asUnsigned(p.minClusterSize), 1, [this] { return nextSpectrum(); },
            [&queue, &out](clustering::ZorStyleClustering<Attribute>::Batch&& batch) {
                queue.add(std::move(batch), out);
            });
    } catch (const CancellationRequested&) {
        // Cancelling is no error: the clusters handed over so far are still finished below, so the
        // output holds a valid partial result.
        cancelled = true;
    } catch (...) {
        // Ends the running tasks before the exception leaves. Rows already moved into `out` stay
        // there.
        queue.abandon();
        throw;
    }
    queue.finish(out);
    if (cancelled) {
        VEXO_LOG_INFO(logger_) << "Clustering cancelled.";
        return;
    }
    VEXO_LOG_DEBUG(logger_) << "Done. Found " << out.size() << " clusters.";
}

// Hands out one map row per call, in row order, and null after the last one. Cancellation is
// polled before each spectrum.
std::unique_ptr<Body::Spectrum> Body::nextSpectrum() {
    if (nupf::cancelled(callback)) throw CancellationRequested{};
    if (map_ == nullptr || nextRow_ >= map_->size()) return nullptr;
    const PeakList& peaks = map_->value<tags::Peaklist>(nextRow_);
    auto spectrum = std::make_unique<Spectrum>();
    spectrum->retentionTime = map_->value<tags::RT>(nextRow_);
    spectrum->mz = peaks.getColumn<tags::MZ>();
    spectrum->intensity = peaks.getColumn<tags::Intensity>();
    // Gives each peak a default attribute, so this column is as long as mz and intensity.
    spectrum->attribute.resize(peaks.size());
    VEXO_LOG_TRACE(logger_) << "Current clustering progress: "
                            << static_cast<double>(nextRow_) / static_cast<double>(map_->size()) * 100 << "%";
    ++nextRow_;
    return spectrum;
}

// Takes the half-open range [begin, end). An empty range passes the check here but is refused by
// the overload it calls, which needs at least one position.
void Body::addCluster(LcmsClusterTable& out, const Cluster& peaks, std::uint64_t begin, std::uint64_t end,
                      const CharacteristicPointList& points) const {
    if (end < begin) {
        VEXO_LOG_ERROR(logger_) << "expected ind_end >= ind_begin";
        VEXO_THROW(std::invalid_argument("expected ind_end >= ind_begin"));
    }
    std::vector<std::uint64_t> positions;
    positions.reserve(end - begin);
    for (std::uint64_t i = begin; i < end; ++i) positions.push_back(i);
    addCluster(out, peaks, positions, points);
}

void Body::addCluster(LcmsClusterTable& out, const Cluster& peaks, const std::vector<std::uint64_t>& positions,
                      const CharacteristicPointList& points) const {
    if (positions.empty()) {
        VEXO_LOG_ERROR(logger_) << "Expected at least one index.";
        VEXO_THROW(std::invalid_argument("Expected at least one index."));
    }
    // Uses a peak's spectrumIndex as a map row. This holds as long as the tracing numbers the
    // spectra from 0 in the order nextSpectrum() delivers them.
    const auto rtOf = [this](std::uint64_t spectrum) {
        if (map_ == nullptr || spectrum >= map_->size()) {
            VEXO_THROW(std::logic_error("addCluster: no map row for spectrum " + std::to_string(spectrum)));
        }
        return map_->value<tags::RT>(spectrum);
    };
    Peaks3d table;
    table.reserve(positions.size());
    const Peak* apex = nullptr;
    for (const std::uint64_t i : positions) {
        const Peak& peak = peaks.at(i);
        table.push_back(peak.mz, rtOf(peak.spectrumIndex), peak.intensity);
        // The strict comparison keeps the first of equally intense peaks: for 5, 9, 9 the apex is
        // the second peak. The row takes mz, retention time and intensity from this one peak, not
        // from an average.
        if (apex == nullptr || peak.intensity > apex->intensity) apex = &peak;
    }
    out.push_back(apex->mz, rtOf(apex->spectrumIndex), apex->intensity, std::move(table), points);
}

// Runs on several workers at once; it sorts the caller's cluster in place and writes only to the
// `out` it is given.
void Body::handleFinishedCluster(LcmsClusterTable& out, Cluster& cluster, double t,
                                 std::int64_t maxNumMissingSpectra) const {
    if (cluster.empty() || !parameters_) return;
    // Cleanup, grouping and trace extension all depend on peaks of one spectrum being adjacent and
    // the spectra ascending.
    std::sort(cluster.begin(), cluster.end(), [](const Peak& a, const Peak& b) {
        return a.spectrumIndex != b.spectrumIndex ? a.spectrumIndex < b.spectrumIndex : a.mz < b.mz;
    });
    const std::uint64_t n = cluster.size();
    std::uint64_t spectra = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i == 0 || cluster[i].spectrumIndex != cluster[i - 1].spectrumIndex) ++spectra;
    }
    // Compares the surplus, peaks beyond one per spectrum, with the minimum size. With a minimum
    // of 5 and 16 spectra, 20 peaks have a surplus of 4, too few for a second trace, and are only
    // cleaned; 21 peaks go through the separation.
    if (n < spectra + asUnsigned(parameters_->minClusterSize)) {
        cleanupAndSplit(out, cluster);
        return;
    }
    TraceSeparation separation{cluster, maxNumMissingSpectra, 2 * t, {}, {}};
    separation.remaining.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) separation.remaining[i] = i;
    std::vector<std::uint64_t> trace;
    // Each round removes a trace of at least two positions from `remaining`, so the loop ends.
    while (!separation.remaining.empty()) {
        separation.formGroups();
        const std::size_t seedGroup = separation.seed(trace);
        if (seedGroup == 0) break;  // the remaining peaks are dropped
        separation.extend(trace, seedGroup + 1);
        emitTrace(out, cluster, trace, separation.remaining);
    }
}

// Writes the trace if it is long enough, but takes its positions out of `remaining` in either
// case. If a short trace stayed, the next round would find the same seed again and never finish.
void Body::emitTrace(LcmsClusterTable& out, const Cluster& cluster, std::vector<std::uint64_t>& trace,
                     std::vector<std::uint64_t>& remaining) const {
    const Parameters& p = *parameters_;
    if (trace.size() >= asUnsigned(p.minClusterSize)) {
        if (p.doSplitting) {
            Cluster piece;
            piece.reserve(trace.size());
            for (const std::uint64_t i : trace) piece.push_back(cluster[i]);
            // A trace already has one peak per spectrum in ascending order, so the cleanup leaves
            // it unchanged and only the splitting has an effect.
            cleanupAndSplit(out, piece);
        } else {
            addCluster(out, cluster, trace, {});
        }
    }
    if (!trace.empty()) {
        // Both are ascending: the trace takes at most one position for each spectrum, in spectrum order.
        std::vector<std::uint64_t> sorted = trace;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::uint64_t> kept;
        kept.reserve(remaining.size());
        // Both inputs must be sorted. Remaining {0, 1, 2, 3, 4} without trace {0, 2, 4} leaves {1,
        // 3}, still ascending for the next formGroups().
        std::set_difference(remaining.begin(), remaining.end(), sorted.begin(), sorted.end(), std::back_inserter(kept));
        remaining = std::move(kept);
    }
    // seed() expects an empty trace in the next round.
    trace.clear();
}

void Body::cleanupAndSplit(LcmsClusterTable& out, const Cluster& cluster) const {
    const Parameters& p = *parameters_;
    const Cluster cleaned = p.doMzCleanup ? mzCleanup(cluster) : cluster;
    // Checked after the cleanup, which can shrink the cluster: 6 peaks over 4 spectra become 4 and
    // are dropped with a minimum of 5.
    if (cleaned.size() < asUnsigned(p.minClusterSize)) return;
    if (p.doSplitting || p.checkSplitting) {
        splitCluster(out, cleaned, 0);
    } else {
        addCluster(out, cleaned, 0, cleaned.size(), {});
    }
}

// Keeps the most intense peak of each spectrum; on a tie the first one in the input stays. The
// map's key order makes the result ascend by spectrum.
Body::Cluster Body::mzCleanup(const Cluster& cluster) {
    std::map<std::uint64_t, Peak> bySpectrum;
    for (const Peak& peak : cluster) {
        auto [it, inserted] = bySpectrum.emplace(peak.spectrumIndex, peak);
        if (!inserted && peak.intensity > it->second.intensity) it->second = peak;
    }
    Cluster result;
    result.reserve(bySpectrum.size());
    for (auto& [spectrum, peak] : bySpectrum) result.push_back(peak);
    return result;
}

void Body::splitCluster(LcmsClusterTable& out, const Cluster& cluster, std::uint64_t start) const {
    const Parameters& p = *parameters_;
    const std::uint64_t n = cluster.size();
    std::vector<std::uint64_t> positions;
    MinMaxClusterSplitting::findSplitPositions(cluster, ExtractIntensity{}, p.minMaxSplitFactor, p.minMaxSplitDelta,
                                               asUnsigned(p.minClusterSize), positions);
    if (p.doSplitting) {
        // Each split position starts a new piece. With 30 peaks and positions 12 and 20 the pieces
        // are [0, 12), [12, 20) and [20, 30).
        std::uint64_t begin = start;
        for (const std::uint64_t position : positions) {
            addCluster(out, cluster, begin, position, {});
            begin = position;
        }
        // Only the last piece is measured here; the earlier ones rely on the minimum size given to
        // findSplitPositions(). A last piece that is too short is dropped.
        if (n - begin >= asUnsigned(p.minClusterSize)) addCluster(out, cluster, begin, n, {});
        return;
    }
    // Without splitting, the cluster stays whole and the split positions are attached as points.
    // They index `cluster`, and match the row's peak table because the caller passes a start of 0.
    CharacteristicPointList points;
    points.reserve(positions.size());
    for (const std::uint64_t position : positions) {
        points.emplace_back(static_cast<utils::kindOfCharacteristicPoint>(0), position);
    }
    addCluster(out, cluster, start, n, points);
}

}  // namespace vexo::algorithm
