/*
 * Holds the open clusters in bins keyed by their truncated mean m/z, so that a peak is compared
 * only with clusters whose mean is near its own m/z. insert() collects the matching bin entries,
 * lets choose() pick one and then either commits the peak to that cluster or opens a fresh one.
 * Cluster summaries sit in reusable slots, their peaks in a shared chunk store, and the bins hold
 * small copies for fast scanning. finish() takes clusters off a heap ordered by last retention
 * time and passes the large and long enough ones to a sink. The keys depend on the m/z tolerance,
 * so it must not change while clusters are open.
 */
#include "vexo/algorithm/lcms-clustering/detail/open_clusters_unique_table.hpp"

#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace vexo::algorithm::timsclustering {

namespace {

/// Normal density; a sigma <= 0 or non-finite arguments raise std::domain_error.
double density(double x, double mean, double sigma) {
    return boost::math::pdf(boost::math::normal_distribution<double>(mean, sigma), x);
}

/// A double truncated to an unsigned 64-bit key: below 0 or NaN gives 0, too large saturates.
std::uint64_t truncateKey(double v) {
    // Written as a negation because NaN fails each comparison and so takes this branch as well.
    if (!(v > 0)) return 0;
    // The constant is 2^64, the first double too large for the key type; casting it or anything
    // above would be undefined behaviour.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

enum class Goal { Largest, Smallest };
// Ties are settled in the order in which choose() visits the candidates. FirstWins keeps the
// earlier of two equal scores, LastWins lets the later one replace it. The Largest goal compares
// strictly, so there the first one stays whatever this says.
enum class Ties { FirstWins, LastWins };

struct Rule {
    Goal goal;
    Ties ties;
};

/// How scores compete (an unknown type fails when its first candidate is scored).
Rule ruleOf(ClusterSelectionType type) {
    switch (type) {
        case ClusterSelectionType::GaussianIntensityMatch: return {Goal::Smallest, Ties::FirstWins};
        case ClusterSelectionType::NormalizedDistance:
        case ClusterSelectionType::NormalizedDistanceGaussian:
        case ClusterSelectionType::NormalizedDistanceMaxIntensity: return {Goal::Smallest, Ties::LastWins};
        default: return {Goal::Largest, Ties::FirstWins};
    }
}

/// (a - b) / width, 0 when the width is 0.
double normalized(double a, double b, double width) { return width == 0.0 ? 0.0 : (a - b) / width; }

}  // namespace

// A key covers one tolerance width of mean m/z. With t = 0.5, x = 10 gives 9.5 / 0.5 = 19, and so
// does each x from 10 to just below 10.5. Values of x below 2t share key 0.
std::uint64_t binKey(double x, double t) { return truncateKey((x - t) / t); }

// ---- PeakChunks ----------------------------------------------------------------------------

void PeakChunks::grow() {
    // Adds one slab and chains its chunks into free_. Chunk numbers continue across slabs, and the
    // limit keeps kNone from becoming a real chunk number, since it marks the end of a list.
    const std::size_t first = slabs_.size() * kSlabChunks;
    if (first + kSlabChunks >= kNone) throw std::length_error("PeakChunks: too many peaks in open clusters");
    slabs_.push_back(std::make_unique<Peak[]>(static_cast<std::size_t>(kSlabChunks) * kChunkPeaks));
    next_.resize(first + kSlabChunks, kNone);
    free_.reserve(free_.size() + kSlabChunks);
    // Counts down without the unsigned index passing below first, and leaves the lowest new chunk
    // at the back of free_.
    for (std::size_t c = first + kSlabChunks; c-- > first;) free_.push_back(static_cast<std::uint32_t>(c));
}

// Takes the newest peak off a list and does nothing on an empty one; commit() uses it to undo an
// append. A chunk is returned only when the count drops to a multiple of kChunkPeaks: going from
// kChunkPeaks + 1 to kChunkPeaks empties the second chunk, going from there to kChunkPeaks - 1
// empties nothing.
void PeakChunks::popBack(List& list) {
    if (list.count == 0) return;
    if (--list.count % kChunkPeaks != 0) return;
    // the last chunk became empty: it goes back, the one before it ends the list
    const std::uint32_t last = list.tail;
    if (list.head == last) {
        list.head = list.tail = kNone;
    } else {
        // Chunks link forward only, so the new tail is found by walking from the head; the cost
        // grows with the length of the list.
        std::uint32_t c = list.head;
        while (next_[c] != last) c = next_[c];
        list.tail = c;
    }
    free_.push_back(last);
}

// ---- Directory -----------------------------------------------------------------------------

namespace {
/// Keys a dense window may span: 4 bytes each (16 MB); the m/z range over a tolerance of 1e-3
/// fits many times.
constexpr std::uint64_t kDenseSpan = std::uint64_t{1} << 22;
}  // namespace

std::uint32_t TimsUniqueTable<TimsCluster>::Directory::find(std::uint64_t key) const {
    // The lower bound is tested first, because the unsigned difference would wrap for a key below
    // the window.
    if (key >= base_ && key - base_ < dense_.size()) {
        const std::uint32_t v = dense_[key - base_];
        if (v != 0) return v - 1;
    }
    // A miss in the dense window does not prove the key absent: it may have gone to the sparse map
    // before the window grew over it, so the map is asked as well.
    if (sparse_.empty()) return kNone;
    const auto it = sparse_.find(key);
    return it == sparse_.end() ? kNone : it->second;
}

// Files a key that find() does not know yet, as binOf() ensures. The dense window is stretched to
// reach the key if it stays within kDenseSpan; otherwise the key goes to the sparse map and the
// window is left alone.
void TimsUniqueTable<TimsCluster>::Directory::add(std::uint64_t key, std::uint32_t index) {
    if (dense_.empty()) {
        base_ = key;
        dense_.assign(1, 0);
    }
    if (key < base_) {
        // Growing downward shifts the stored values and moves the base with them. With base 100
        // and one element, key 97 inserts 3 zeros, makes the base 97 and lands at position 0.
        const std::uint64_t grow = base_ - key;
        if (grow <= kDenseSpan && dense_.size() + grow <= kDenseSpan) {
            dense_.insert(dense_.begin(), grow, 0);
            base_ = key;
        }
    } else if (key - base_ >= dense_.size()) {
        // Growing upward at least doubles the window up to the cap, so rising keys do not resize
        // it each time. With base 100 and 4 elements, key 104 needs 5 but gets 8.
        const std::uint64_t size = key - base_ + 1;
        if (size <= kDenseSpan)
            dense_.resize(std::max<std::size_t>(size, std::min<std::size_t>(kDenseSpan, 2 * dense_.size())), 0);
    }
    if (key >= base_ && key - base_ < dense_.size()) {
        // Stored plus one, so that 0 can mean an unused place.
        dense_[key - base_] = index + 1;
    } else {
        sparse_.emplace(key, index);
    }
}

void TimsUniqueTable<TimsCluster>::Directory::clear() {
    base_ = 0;
    dense_.clear();
    sparse_.clear();
}

// ---- Table ---------------------------------------------------------------------------------

TimsUniqueTable<TimsCluster>::TimsUniqueTable()
    : logger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims.map")),
      statisticsLogger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims.map.statistics")) {}

TimsUniqueTable<TimsCluster>::~TimsUniqueTable() = default;

// Drops the clusters and restarts stamps, ids and counters together, as they describe the same
// contents. The parameters, the key range and the shared extent are left as they are.
void TimsUniqueTable<TimsCluster>::clear() {
    directory_.clear();
    bins_.clear();
    clusters_.clear();
    peaks_.clear();
    chunks_.clear();
    binBySlot_.clear();
    queuedRtMax_.clear();
    used_.clear();
    freeSlots_.clear();
    expiries_.clear();
    nbrOpen_ = 0;
    highestId_ = 0;
    anyAdded_ = false;
    lastStamp_ = 0;
    maxExtent_ = 0.0;
    totalNbrClosed_ = 0;
}

void TimsUniqueTable<TimsCluster>::setParameters(const ImsClusteringParameters& parameters) {
    parameters_ = parameters;
}

// Copies what matches() and the fast paths of scoreOf() read, so scanning a bin does not touch the
// clusters. The copy does not follow the cluster, so it must be rebuilt after each change to it,
// as commit() does.
TimsUniqueTable<TimsCluster>::Entry TimsUniqueTable<TimsCluster>::entryOf(const TimsCluster& c, Slot slot,
                                                                          std::uint64_t stamp) {
    return Entry{c.statistics[0].mean,
                 c.mzMin,
                 c.mzMax,
                 c.statistics[1].mean,
                 c.mobMin,
                 c.mobMax,
                 c.statistics[2].mean,
                 c.rtMin,
                 c.rtMax,
                 c.sumI,
                 stamp,
                 slot};
}

void TimsUniqueTable<TimsCluster>::noteExtent(const TimsCluster& c) {
    const double extent = c.mzHighest - c.mzLowest;
    // The recorded extent only grows between calls of clear(); the negated test also turns away
    // NaN.
    if (!(extent > maxExtent_)) return;
    maxExtent_ = extent;
    if (sharedExtent_ == nullptr) return;
    double now = sharedExtent_->load(std::memory_order_relaxed);
    // A failed exchange reloads now, so the loop ends once this extent is stored or another thread
    // has stored one at least as large. Relaxed order is enough because only the number itself is
    // shared.
    while (now < extent && !sharedExtent_->compare_exchange_weak(now, extent, std::memory_order_relaxed)) {
    }
}

// Tests a peak against a cluster in one of two ways on each axis: within the cluster's limits
// widened by a distance, bounds included, or strictly within a tolerance of its mean. An
// mzWindowMode of 4 selects the limit test on both axes. Either way only clusters in the bins from
// searchedKeys() get here, and those bins follow the mean, not the limits.
inline bool TimsUniqueTable<TimsCluster>::matches(const Entry& c, const TimsCluster::TimsPeak& p) const {
    const auto& q = parameters_;
    const bool mzLimitTest = q.mzWindowMode == 2 || q.mzWindowMode == 4;
    const bool mzOk = mzLimitTest ? (p.mz >= c.mzMin - q.mzDistance && p.mz <= c.mzMax + q.mzDistance)
                                  : std::abs(c.mzMean - p.mz) < q.mzTolerance;
    if (!mzOk) return false;
    const bool mobLimitTest = q.mobilityWindowMode == 3 || q.mzWindowMode == 4;
    return mobLimitTest ? (p.mobility >= c.mobMin - q.mobilityDistance && p.mobility <= c.mobMax + q.mobilityDistance)
                        : std::abs(c.mobMean - p.mobility) < q.mobilityTolerance;
}

// Rates a cluster for a peak from the full summary; ruleOf() decides whether high or low is good.
// The size is passed in because an open cluster's peaks are kept in the chunk store and not in the
// summary.
double TimsUniqueTable<TimsCluster>::score(const TimsCluster& c, std::uint64_t size,
                                           const TimsCluster::TimsPeak& p) const {
    const auto& q = parameters_;
    const double mzMean = c.statistics[0].mean;
    const double mobMean = c.statistics[1].mean;
    const auto distance = [&](double m) {
        // The width is negative here, which does no harm because the quotient is squared. Each
        // axis is measured in widths of the cluster: a mean frame of 10, a width of 4 and a peak
        // at 12 give -0.5 and add 0.25, while an axis of zero width adds nothing.
        const double dmz = normalized(mzMean, p.mz, c.mzMin - c.mzMax);
        const double dmob = normalized(mobMean, p.mobility, std::abs(c.mobMin - c.mobMax));
        const double drt =
            normalized(c.statistics[2].mean, static_cast<double>(p.indexRt), std::abs(c.rtMin - c.rtMax));
        return dmz * dmz + dmob * dmob + drt * drt + m * m;
    };
    switch (q.clusterSelectionType) {
        case ClusterSelectionType::MaxSumIntensity: return c.sumI;
        case ClusterSelectionType::GaussianIntensityMatch:
            return std::abs(density(p.mz, mzMean, q.mzSigma) * c.sumI - p.intensity);
        case ClusterSelectionType::GaussianMzMobility:
            return density(p.mz, mzMean, q.mzSigma) * density(p.mobility, mobMean, q.mobilitySigma) * c.sumI;
        case ClusterSelectionType::GaussianMz: return density(p.mz, mzMean, q.mzSigma) * c.sumI;
        case ClusterSelectionType::NormalizedDistance: return distance(0.0);
        case ClusterSelectionType::NormalizedDistanceGaussian:
            return distance(std::abs(density(p.mobility, mobMean, q.mobilityDistance) - p.intensity) / c.maxI +
                            std::abs(density(p.mz, mzMean, q.mzDistance) - p.intensity) / c.maxI);
        case ClusterSelectionType::NormalizedDistanceMaxIntensity: return distance(1.0 - 1.0 / c.maxI);
        case ClusterSelectionType::MaxMeanIntensity: return c.sumI / static_cast<double>(size);
    }
    VEXO_LOG_ERROR(logger_) << "TimsUniqueTable::insert(): infeasible ClusterSelectionType "
                            << static_cast<std::int32_t>(q.clusterSelectionType);
    throwRuntime("TimsUniqueTable::insert(): infeasible ClusterSelectionType");
}

// Answers two selection types from the bin entry alone and leaves the others to score(). Both ways
// must give the same number for the same cluster, so a change to one formula belongs in the other
// too.
inline double TimsUniqueTable<TimsCluster>::scoreOf(const Entry& e, const TimsCluster::TimsPeak& p) const {
    switch (parameters_.clusterSelectionType) {
        case ClusterSelectionType::MaxSumIntensity: return e.sumI;
        case ClusterSelectionType::NormalizedDistance: {
            // the terms of score()'s distance(0), in its order
            const double dmz = normalized(e.mzMean, p.mz, e.mzMin - e.mzMax);
            const double dmob = normalized(e.mobMean, p.mobility, std::abs(e.mobMin - e.mobMax));
            const double drt = normalized(e.rtMean, static_cast<double>(p.indexRt), std::abs(e.rtMin - e.rtMax));
            return dmz * dmz + dmob * dmob + drt * drt + 0.0 * 0.0;
        }
        default: return score(clusters_[e.slot], peaks_[e.slot].count, p);
    }
}

// Finds or creates the bin of a key. Creating one can move the bins in memory, so references to
// other bins must not be used after this call. Bins that run empty stay until clear(), which keeps
// the indices in the directory and in binBySlot_ valid.
TimsUniqueTable<TimsCluster>::Bin& TimsUniqueTable<TimsCluster>::binOf(std::uint64_t key) {
    std::uint32_t index = directory_.find(key);
    if (index == Directory::kNone) {
        index = static_cast<std::uint32_t>(bins_.size());
        bins_.emplace_back();
        directory_.add(key, index);
    }
    return bins_[index];
}

// These are the keys of mz - t and mz + t, so a cluster whose mean is within the tolerance has its
// bin in between. With t = 0.5 and mz = 10 the range is 18 to 20, and a mean of 10 has key 19.
std::pair<std::uint64_t, std::uint64_t> TimsUniqueTable<TimsCluster>::searchedKeys(double mz) const {
    const double t = parameters_.mzTolerance;
    return {truncateKey((mz - t - t) / t), truncateKey((t + mz - t) / t)};
}

// Appends the matching entries without clearing out, so several tables can add to one list. A
// candidate records a position in its bin, which holds only until that bin changes.
void TimsUniqueTable<TimsCluster>::collect(const TimsCluster::TimsPeak& p, std::uint64_t lower, std::uint64_t upper,
                                           std::vector<Candidate>& out) {
    for (std::uint64_t key = lower; upper >= lower; ++key) {
        const std::uint32_t b = directory_.find(key);
        if (b != Directory::kNone) {
            const Bin& bin = bins_[b];
            for (std::size_t i = 0; i < bin.size(); ++i) {
                if (matches(bin[i], p))
                    out.push_back(Candidate{this, b, static_cast<std::uint32_t>(i), key, bin[i].stamp});
            }
        }
        // Leaving here, before the increment, ends the loop even when upper is the largest 64-bit
        // value, where a test of key <= upper would stay true forever.
        if (key == upper) break;
    }
}

TimsUniqueTable<TimsCluster>::Choice TimsUniqueTable<TimsCluster>::choose(std::vector<Candidate>& candidates,
                                                                          const TimsCluster::TimsPeak& p) {
    Choice choice;
    if (candidates.empty()) return choice;
    if (candidates.size() > 1) {
        // Lowest key first and, within a key, the newest stamp first. This fixed order settles
        // equal scores the same way whatever order the candidates were collected in.
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.key != b.key ? a.key < b.key : a.stamp > b.stamp;
        });
    }
    // The rule comes from the first candidate's table, so the tables in one list must share the
    // same selection type.
    const Rule rule = ruleOf(candidates.front().table->parameters_.clusterSelectionType);
    // With the Largest goal a score must exceed 0 to win. If no candidate does, for example
    // because the Gaussian densities underflow to 0, the choice stays empty and insert() opens a
    // new cluster. A NaN score loses under either goal.
    choice.score = rule.goal == Goal::Largest ? 0.0 : std::numeric_limits<double>::max();
    for (const Candidate& c : candidates) {
        const double s = c.table->scoreOf(c.table->bins_[c.bin][c.pos], p);
        const bool better = rule.goal == Goal::Largest
                                ? s > choice.score
                                : (rule.ties == Ties::FirstWins ? s < choice.score : s <= choice.score);
        if (better) choice = Choice{c.table, c.bin, c.pos, c.key, s};
    }
    return choice;
}

// Adds the peak to the chosen cluster and refiles the cluster if its mean moved to another key.
// Returns true when the new key is outside this table's range; the cluster, with its peaks, is
// then in leaving and no longer here.
bool TimsUniqueTable<TimsCluster>::commit(const Choice& choice, const TimsCluster::TimsPeak& p, std::uint64_t stamp,
                                          std::optional<TimsCluster>& leaving) {
    // Read first, because erasing the entry further down makes the position point elsewhere.
    const Slot slot = bins_[choice.bin][choice.pos].slot;
    TimsCluster& best = clusters_[slot];
    chunks_.append(peaks_[slot], p);
    try {
        best.updateInsert(p);
    } catch (...) {
        chunks_.popBack(peaks_[slot]);  // a refused peak does not stay in the cluster
        throw;
    }
    noteExtent(best);
    const std::uint64_t newKey = binKey(best.statistics[0].mean, parameters_.mzTolerance);
    // While the key is unchanged the entry keeps its place and its stamp. With a tolerance of 0.5,
    // a mean going from 10.4 to 10.6 changes the key from 19 to 20, and the cluster joins the
    // other bin under the new stamp, as its newest member.
    if (newKey == choice.key) {
        Entry& e = bins_[choice.bin][choice.pos];
        e = entryOf(best, slot, e.stamp);
    } else {
        Bin& from = bins_[choice.bin];
        from.erase(from.begin() + static_cast<std::ptrdiff_t>(choice.pos));
        if (!ownsKey(newKey)) {
            leaving.emplace(takeOut(slot));
            return true;
        }
        Bin& to = binOf(newKey);
        to.push_back(entryOf(best, slot, stamp));
        if (stamp > lastStamp_) lastStamp_ = stamp;
        binBySlot_[slot] = directory_.find(newKey);
    }
    // A changed rtMax needs a new heap entry. The old one stays in the heap and is recognised by
    // finish() as outdated.
    if (best.rtMax != queuedRtMax_[slot]) queueExpiry(slot);
    return false;
}

void TimsUniqueTable<TimsCluster>::setKeyRange(std::uint64_t lowest, std::uint64_t highest) {
    lowest_ = lowest;
    highest_ = highest;
}

// Adds one peak, joining the best matching open cluster or starting a new one. The stamp is one
// above the highest used so far; a cluster that stays in its bin does not take it.
void TimsUniqueTable<TimsCluster>::insert(const TimsCluster::TimsPeak& p) {
    const auto [lower, upper] = searchedKeys(p.mz);
    candidates_.clear();
    collect(p, lower, upper, candidates_);
    const Choice choice = choose(candidates_, p);
    const std::uint64_t stamp = lastStamp_ + 1;
    if (choice.table == nullptr) {
        const std::uint64_t id = TimsCluster::takeIds(1);
        TimsCluster fresh(p, id, TimsCluster::SummaryOnly{});
        if (isOpen(id)) {
            VEXO_LOG_ERROR(logger_) << "Duplicate ID detected! " << id;
            return;
        }
        openFresh(std::move(fresh), p, stamp);
        return;
    }
    commit(choice, p, stamp, leaving_);  // leaves nothing: this table holds every key
}

// Moves the other table's open clusters into this one and leaves the other empty. Stamps are kept,
// so ties between clusters are settled as before. Ids are not checked for duplicates, so the two
// tables must not share any.
void TimsUniqueTable<TimsCluster>::absorb(TimsUniqueTable& other) {
    // (key, stamp, slot) of the other table's clusters, filed here in that order with their stamps
    std::vector<std::tuple<std::uint64_t, std::uint64_t, Slot>> order;
    for (std::size_t slot = 0; slot < other.clusters_.size(); ++slot) {
        if (other.used_[slot] == 0) continue;
        const TimsCluster& c = other.clusters_[slot];
        const Bin& bin = other.bins_[other.binBySlot_[slot]];
        // Each used slot must have its entry in the bin that binBySlot_ names, since the result is
        // dereferenced without a test.
        const auto e = std::find_if(bin.begin(), bin.end(), [&](const Entry& x) { return x.slot == slot; });
        order.emplace_back(binKey(c.statistics[0].mean, other.parameters_.mzTolerance), e->stamp,
                           static_cast<Slot>(slot));
    }
    std::sort(order.begin(), order.end());
    for (const auto& [key, stamp, slot] : order) {
        TimsCluster c = std::move(other.clusters_[slot]);
        // The summary must carry its peaks again for the move, because open() refills this table's
        // own chunks from them.
        c.peaks.clear();
        other.chunks_.copyTo(other.peaks_[slot], c.peaks);
        open(std::move(c), stamp);
    }
    totalNbrClosed_ += other.totalNbrClosed_;
    other.clear();
}

bool TimsUniqueTable<TimsCluster>::isOpen(std::uint64_t id) const {
    // An id above the highest one opened here cannot be open, which spares most fresh ids the scan
    // over the slots.
    if (!anyAdded_ || id > highestId_) return false;
    for (std::size_t s = 0; s < clusters_.size(); ++s) {
        if (used_[s] != 0 && clusters_[s].id == id) return true;
    }
    return false;
}

void TimsUniqueTable<TimsCluster>::addCluster(TimsCluster&& c) {
    if (isOpen(c.id)) {
        VEXO_LOG_ERROR(logger_) << "Duplicate ID detected! " << c.id;
        return;
    }
    open(std::move(c), lastStamp_ + 1);
}

// Splits a complete cluster: the peaks are taken out first so that the slot stores only the
// summary, then they are appended to the slot's chunk list in their old order.
void TimsUniqueTable<TimsCluster>::open(TimsCluster&& c, std::uint64_t stamp) {
    std::vector<TimsCluster::TimsPeak> peaks = std::move(c.peaks);
    c.peaks.clear();
    const Slot slot = openSummary(std::move(c), stamp);
    for (const auto& p : peaks) chunks_.append(peaks_[slot], p);
}

void TimsUniqueTable<TimsCluster>::openFresh(TimsCluster&& summary, const TimsCluster::TimsPeak& p,
                                             std::uint64_t stamp) {
    const Slot slot = openSummary(std::move(summary), stamp);
    chunks_.append(peaks_[slot], p);
}

// Rebuilds a complete cluster from its slot and frees the slot. The caller must have erased the
// bin entry already, or it would go on pointing to a slot that may be reused.
TimsCluster TimsUniqueTable<TimsCluster>::takeOut(Slot slot) {
    TimsCluster c = std::move(clusters_[slot]);
    c.peaks.clear();
    chunks_.copyTo(peaks_[slot], c.peaks);
    chunks_.release(peaks_[slot]);
    freeSlot(slot);
    return c;
}

// Expects the slot's chunks to be released already, since the next cluster placed in it appends to
// the same list. Heap entries for the slot may remain; finish() sorts them out.
void TimsUniqueTable<TimsCluster>::freeSlot(Slot slot) {
    used_[slot] = 0;
    freeSlots_.push_back(slot);
    --nbrOpen_;
}

// Places a summary in a slot and registers it in its bin and in the expiry heap; the peaks are
// left to the caller. A freed slot is preferred, otherwise the vectors indexed by slot grow
// together by one.
TimsUniqueTable<TimsCluster>::Slot TimsUniqueTable<TimsCluster>::openSummary(TimsCluster&& c, std::uint64_t stamp) {
    if (!anyAdded_ || c.id > highestId_) highestId_ = c.id;
    if (stamp > lastStamp_) lastStamp_ = stamp;
    noteExtent(c);
    anyAdded_ = true;
    Slot slot;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
        clusters_[slot] = std::move(c);
    } else {
        if (clusters_.size() >= std::numeric_limits<Slot>::max())
            throwRuntime("TimsUniqueTable: too many open clusters");
        slot = static_cast<Slot>(clusters_.size());
        clusters_.push_back(std::move(c));
        peaks_.emplace_back();
        binBySlot_.push_back(0);
        queuedRtMax_.push_back(0.0);
        used_.push_back(0);
    }
    used_[slot] = 1;
    ++nbrOpen_;
    const TimsCluster& opened = clusters_[slot];
    Bin& bin = binOf(binKey(opened.statistics[0].mean, parameters_.mzTolerance));
    bin.push_back(entryOf(opened, slot, stamp));
    // The index follows from the bin's place in the vector, which saves a second lookup by key.
    binBySlot_[slot] = static_cast<std::uint32_t>(&bin - bins_.data());
    queueExpiry(slot);
    return slot;
}

namespace {
/// Orders the expiry heap so that its top is the smallest (rtMax, id).
struct LaterExpiry {
    template <class E>
    bool operator()(const E& a, const E& b) const {
        // The standard heap keeps the greatest element in front, so the comparison is turned
        // round. Equal times are ordered by id, which makes the closing order repeatable.
        return a.rtMax != b.rtMax ? a.rtMax > b.rtMax : a.id > b.id;
    }
};
}  // namespace

// Adds an entry without searching for an earlier one of the same slot. queuedRtMax_ remembers
// which time is current, and that is how finish() tells the entries apart.
void TimsUniqueTable<TimsCluster>::queueExpiry(Slot slot) {
    const TimsCluster& c = clusters_[slot];
    queuedRtMax_[slot] = c.rtMax;
    expiries_.push_back(Expiry{c.rtMax, c.id, slot});
    std::push_heap(expiries_.begin(), expiries_.end(), LaterExpiry{});
}

void TimsUniqueTable<TimsCluster>::rebuildExpiries() {
    std::make_heap(expiries_.begin(), expiries_.end(), LaterExpiry{});
}

void TimsUniqueTable<TimsCluster>::removeEntry(Slot slot) {
    Bin& bin = bins_[binBySlot_[slot]];
    const auto it = std::find_if(bin.begin(), bin.end(), [&](const Entry& e) { return e.slot == slot; });
    if (it != bin.end()) bin.erase(it);
}

void TimsUniqueTable<TimsCluster>::finish(std::vector<TimsCluster>& closed, double rtIndex) {
    ClusterVectorSink sink(closed);
    finish(sink, rtIndex);
}

// Closes the clusters whose last frame lies too far behind rtIndex, the earliest rtMax first.
// Those with too few peaks or frames are discarded without reaching the sink or the closed count.
void TimsUniqueTable<TimsCluster>::finish(ClosedClusterSink& sink, double rtIndex) {
    const std::uint64_t closedBefore = totalNbrClosed_;
    while (!expiries_.empty()) {
        const Expiry top = expiries_.front();
        // An entry is outdated if its slot was freed, was reused under another id, or has been
        // queued since with a different rtMax.
        const bool live =
            used_[top.slot] != 0 && clusters_[top.slot].id == top.id && queuedRtMax_[top.slot] == top.rtMax;
        // The remaining entries have an rtMax at least as large, so the loop can stop at the first
        // live cluster still in reach. With a distance of 3 and rtIndex 10, an rtMax of 7 stays
        // open and 6 is closed.
        if (live && rtIndex - top.rtMax <= parameters_.rtDistanceInFrames) {
            VEXO_LOG_TRACE(logger_) << "TimsUniqueTable::finish(): rtIndex=" << rtIndex << ", closed "
                                    << totalNbrClosed_ - closedBefore << " clusters.";
            break;
        }
        std::pop_heap(expiries_.begin(), expiries_.end(), LaterExpiry{});
        expiries_.pop_back();
        if (!live) continue;
        TimsCluster& c = clusters_[top.slot];
        PeakChunks::List& peaks = peaks_[top.slot];
        removeEntry(top.slot);
        // The length counts both end frames: rtMin 5 and rtMax 8 make 4.
        if (peaks.count >= parameters_.minClusterSize &&
            c.rtMax - c.rtMin + 1 >= static_cast<double>(parameters_.minClusterLength)) {
            if (logger_.isEnabled(logging::Level::TRACE)) {
                c.peaks.clear();
                chunks_.copyTo(peaks, c.peaks);
                VEXO_LOG_TRACE(logger_) << "Closing cluster " << c;
            }
            // The sink must be done with the chunks when it returns, because they are released
            // right below.
            sink.take(std::move(c), chunks_, peaks);
            ++totalNbrClosed_;
        }
        chunks_.release(peaks);  // a dropped cluster's peaks go now
        freeSlot(top.slot);
    }
}

// Buckets are numbered in the order the bins were created, not by key. Bins that lost their
// clusters are still there and make up the zeros.
void TimsUniqueTable<TimsCluster>::printStatistics() const {
    if (!statisticsLogger_.isEnabled(logging::Level::INFO)) return;
    VEXO_LOG_INFO(statisticsLogger_) << "mymap has " << bins_.size() << " buckets:";
    std::size_t zeros = 0, largest = 0;
    for (std::size_t i = 0; i < bins_.size(); ++i) {
        const std::size_t n = bins_[i].size();
        if (n == 0) {
            ++zeros;
            continue;
        }
        largest = std::max(largest, n);
        VEXO_LOG_INFO(statisticsLogger_) << "bucket #" << i << " has " << n << " elements.";
    }
    VEXO_LOG_INFO(statisticsLogger_) << "max_size = " << Bin().max_size();
    VEXO_LOG_INFO(statisticsLogger_) << "max_bucket_count = " << bins_.max_size();
    VEXO_LOG_INFO(statisticsLogger_) << "# zeros: " << zeros;
    VEXO_LOG_INFO(statisticsLogger_) << "max bucket size: " << largest;
}

}  // namespace vexo::algorithm::timsclustering
