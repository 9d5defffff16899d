#pragma once
// Open clusters hashed into m/z bins of the tolerance's width: a peak is compared only
// with the clusters of the bins around its m/z.

#include "vexo/algorithm/lcms-clustering/detail/open_clusters.hpp"
#include "vexo/algorithm/lcms-clustering/detail/peak_chunks.hpp"
#include "vexo/logging/logger.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// The bin of an m/z value x for bin width t: (x - t) / t truncated, computed in double;
/// below 0 (and NaN) gives 0, beyond 2^64 - 1 saturates.
std::uint64_t binKey(double x, double t);

template <class Cluster>
class TimsUniqueTable;

/// Receives the clusters a table closes, one at a time in closing order.
class ClosedClusterSink {
public:
    virtual ~ClosedClusterSink() = default;
    /// `cluster` holds the summary (and, with TRACE logging, its peaks); `chunks` and `peaks` hold
    /// its peaks while the call lasts.
    virtual void take(TimsCluster&& cluster, const PeakChunks& chunks, const PeakChunks::List& peaks) = 0;
};

/// Closed clusters with their peaks, appended to a vector.
class ClusterVectorSink final : public ClosedClusterSink {
public:
    explicit ClusterVectorSink(std::vector<TimsCluster>& out) : out_(out) {}
    void take(TimsCluster&& cluster, const PeakChunks& chunks, const PeakChunks::List& peaks) override {
        if (cluster.peaks.size() != peaks.count) {
            cluster.peaks.clear();
            chunks.copyTo(peaks, cluster.peaks);
        }
        out_.push_back(std::move(cluster));
    }

private:
    std::vector<TimsCluster>& out_;
};

/// Not thread safe: one clustering run uses it from one thread.
///
/// Layout: the open clusters' summaries live in slots of one vector (a closed cluster's slot is
/// reused), their peaks in chunks of the table's pool; each bin is a vector of entries that
/// carry what the m/z and mobility tests read, so a search scans contiguous memory instead of
/// chasing hash nodes. Each entry carries the stamp of its filing under its key (the place of
/// the peak that filed it in the run's order); the candidates of a peak are offered to the
/// first-wins and last-wins rules by key, and within a key newest first, whatever order the
/// entries happen to lie in. Clusters wait for closing in a min-heap on (rtMax, id), so closing
/// costs only the clusters that close.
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
    /// Clusters with equal rtMax close in the order of their ids.
    void finish(std::vector<TimsCluster>& closed, double rtIndex) override;
    /// As above, the kept clusters handed to `sink` instead (dropped ones are not).
    void finish(ClosedClusterSink& sink, double rtIndex);
    std::uint64_t nbrOpenClusters() const override { return nbrOpen_; }
    std::uint64_t totalNbrClosed() const override { return totalNbrClosed_; }
    void printStatistics() const override;

    const ImsClusteringParameters& parameters() const { return parameters_; }

    // ---- for the striped clustering: one table per key range, a peak near a border searched in two ----

    /// A cluster that matches a peak.
    struct Candidate {
        TimsUniqueTable* table;
        std::uint32_t bin;
        std::uint32_t pos;
        std::uint64_t key;
        std::uint64_t stamp;
    };
    /// The cluster a peak joins; none (table null) opens a new one.
    struct Choice {
        TimsUniqueTable* table = nullptr;
        std::uint32_t bin = 0;
        std::size_t pos = 0;
        std::uint64_t key = 0;
        double score = 0.0;
    };
    /// The bin keys searched for a peak at m/z `mz` (lower, upper).
    std::pair<std::uint64_t, std::uint64_t> searchedKeys(double mz) const;
    /// Appends the clusters of keys lower..upper of this table that match the peak.
    void collect(const TimsCluster::TimsPeak& p, std::uint64_t lower, std::uint64_t upper, std::vector<Candidate>& out);
    /// The candidate the selection rule takes, offered by key and within a key newest first
    /// (reorders `candidates`; all from tables with the same parameters).
    static Choice choose(std::vector<Candidate>& candidates, const TimsCluster::TimsPeak& p);
    /// Adds the peak to the chosen cluster of this table (re-filed with `stamp` when its key
    /// changes). When the cluster's new key lies outside this table's key range, it leaves the
    /// table into `leaving` (returns true).
    bool commit(const Choice& choice, const TimsCluster::TimsPeak& p, std::uint64_t stamp,
                std::optional<TimsCluster>& leaving);
    /// Opens a cluster filed with `stamp`, without the duplicate check (fresh or coming from a
    /// neighbouring table).
    void adopt(TimsCluster&& c, std::uint64_t stamp) { open(std::move(c), stamp); }
    /// Opens a fresh cluster filed with `stamp`: `summary` made of its first peak `p` alone
    /// (TimsCluster::SummaryOnly).
    void openFresh(TimsCluster&& summary, const TimsCluster::TimsPeak& p, std::uint64_t stamp);
    /// Calls f(cluster summary) for each open cluster filed under keys lower..upper.
    template <class F>
    void forEachInKeys(std::uint64_t lower, std::uint64_t upper, F&& f) const;
    /// The largest m/z extent (highest - lowest peak) any cluster of this table had since clear.
    double maxExtent() const { return maxExtent_; }
    /// Also raises `shared` (thread-safe) to the largest extent this table sees from now on.
    void shareExtent(std::atomic<double>* shared) { sharedExtent_ = shared; }
    /// The keys this table holds (both included); a striped run's tables split the key axis.
    void setKeyRange(std::uint64_t lowest, std::uint64_t highest);
    bool ownsKey(std::uint64_t key) const { return key >= lowest_ && key <= highest_; }
    std::uint64_t lowestKey() const { return lowest_; }
    std::uint64_t highestKey() const { return highest_; }
    /// Replaces every open cluster's id by f(id) (f keeps the order of ids); `highest` is the
    /// largest id handed out so far.
    template <class F>
    void renumber(F f, std::uint64_t highest);
    /// Moves all open clusters of `other` in here (bins in key order, each bin oldest first) and
    /// adds its count of closed clusters.
    void absorb(TimsUniqueTable& other);

private:
    using Slot = std::uint32_t;

    /// A bin's copy of the cluster values the candidate tests and the sum and distance scores
    /// read, and the stamp of the cluster's filing under this bin.
    struct Entry {
        double mzMean, mzMin, mzMax;
        double mobMean, mobMin, mobMax;
        double rtMean, rtMin, rtMax;
        double sumI;
        std::uint64_t stamp;
        Slot slot;
    };
    using Bin = std::vector<Entry>;

    /// A cluster waiting for closing; stale once the cluster left its slot or got a later rtMax.
    struct Expiry {
        double rtMax;
        std::uint64_t id;
        Slot slot;
    };

    /// Bin index by key: a dense window over the keys seen, and a hash map for keys that would
    /// stretch the window beyond its limit (absurd tolerances or m/z values).
    class Directory {
    public:
        static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t find(std::uint64_t key) const;
        /// Records key -> index; the key must not be present.
        void add(std::uint64_t key, std::uint32_t index);
        void clear();

    private:
        std::uint64_t base_ = 0;
        std::vector<std::uint32_t> dense_;  ///< index + 1 by key - base_, 0: no bin
        std::unordered_map<std::uint64_t, std::uint32_t> sparse_;
    };

    double score(const TimsCluster& c, std::uint64_t size, const TimsCluster::TimsPeak& p) const;
    /// The score of the rules that need no more than the entry holds, else score().
    double scoreOf(const Entry& e, const TimsCluster::TimsPeak& p) const;
    bool matches(const Entry& e, const TimsCluster::TimsPeak& p) const;
    static Entry entryOf(const TimsCluster& c, Slot slot, std::uint64_t stamp);
    Bin& binOf(std::uint64_t key);
    /// Moves the cluster (its peaks into the pool) into a free slot and files it under its key
    /// (no duplicate check).
    void open(TimsCluster&& c, std::uint64_t stamp);
    /// Moves a summary into a free slot and files it under its key; its peaks are added by the caller.
    Slot openSummary(TimsCluster&& c, std::uint64_t stamp);
    void noteExtent(const TimsCluster& c);
    /// The cluster of a slot with its peaks, the slot freed.
    TimsCluster takeOut(Slot slot);
    void freeSlot(Slot slot);
    void removeEntry(Slot slot);
    void queueExpiry(Slot slot);
    void rebuildExpiries();
    bool isOpen(std::uint64_t id) const;

    Directory directory_;
    std::vector<Bin> bins_;
    std::vector<TimsCluster> clusters_;    ///< by slot, the summaries; a free slot holds a moved-from cluster
    std::vector<PeakChunks::List> peaks_;  ///< by slot
    PeakChunks chunks_;
    std::vector<std::uint32_t> binBySlot_;
    std::vector<double> queuedRtMax_;  ///< by slot: rtMax of its live expiry
    std::vector<std::uint8_t> used_;   ///< by slot
    std::vector<Slot> freeSlots_;
    std::vector<Expiry> expiries_;  ///< min-heap on (rtMax, id)
    std::uint64_t nbrOpen_ = 0;
    /// No cluster with a larger id was ever added since clear: a fresh id needs no duplicate search.
    std::uint64_t highestId_ = 0;
    bool anyAdded_ = false;
    std::uint64_t lastStamp_ = 0;  ///< the largest stamp filed since clear; insert files with the next
    double maxExtent_ = 0.0;
    std::atomic<double>* sharedExtent_ = nullptr;
    std::vector<Candidate> candidates_;   ///< insert's working list, reused
    std::optional<TimsCluster> leaving_;  ///< insert's (never filled), not built for every peak
    ImsClusteringParameters parameters_;
    std::uint64_t totalNbrClosed_ = 0;
    std::uint64_t lowest_ = 0;
    std::uint64_t highest_ = std::numeric_limits<std::uint64_t>::max();
    logging::Logger logger_;
    logging::Logger statisticsLogger_;
};

template <class F>
void TimsUniqueTable<TimsCluster>::forEachInKeys(std::uint64_t lower, std::uint64_t upper, F&& f) const {
    for (std::uint64_t key = lower; upper >= lower; ++key) {
        const std::uint32_t b = directory_.find(key);
        if (b != Directory::kNone) {
            for (const Entry& e : bins_[b]) f(clusters_[e.slot]);
        }
        if (key == upper) break;
    }
}

template <class F>
void TimsUniqueTable<TimsCluster>::renumber(F f, std::uint64_t highest) {
    std::vector<Expiry> live;
    for (const Expiry& e : expiries_) {
        if (used_[e.slot] != 0 && clusters_[e.slot].id == e.id && queuedRtMax_[e.slot] == e.rtMax) live.push_back(e);
    }
    for (std::size_t s = 0; s < clusters_.size(); ++s) {
        if (used_[s] != 0) clusters_[s].id = f(clusters_[s].id);
    }
    for (Expiry& e : live) e.id = clusters_[e.slot].id;
    expiries_ = std::move(live);
    rebuildExpiries();
    highestId_ = highest;
    anyAdded_ = true;
}

}  // namespace vexo::algorithm::timsclustering
