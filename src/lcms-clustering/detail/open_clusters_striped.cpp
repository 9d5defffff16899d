#include "vexo/algorithm/lcms-clustering/detail/open_clusters_striped.hpp"

#include "vexo/sys/heap_pages.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vexo::algorithm::timsclustering {

namespace {

constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxKey = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kNoEvent = std::numeric_limits<std::uint32_t>::max();
/// Peaks sampled for the stripe borders.
constexpr std::size_t kSamplePeaks = 200000;
/// Frames a thread prepares ahead of the one it clusters.
constexpr std::size_t kAhead = 2;
/// Prepared frames held at once: the threads may be this many frames apart (minus kAhead)
/// before the fastest waits for the slowest.
constexpr std::size_t kRing = kAhead + 4;
/// Pauses a waiting thread spins before it sleeps (a few microseconds).
constexpr int kSpins = 200;

/// Thrown inside a thread when another one failed: unwinds it without an error of its own.
struct Aborted {};

#if defined(__linux__)
/// Sleeps while *word holds `expected` (or until woken).
void sleepOn(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void wakeAll(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
#else
void sleepOn(std::atomic<std::uint32_t>& word, std::uint32_t expected) { word.wait(expected); }
void wakeAll(std::atomic<std::uint32_t>& word) { word.notify_all(); }
#endif

/// A count one thread raises and others wait for. Counts only grow (an aborted run sets the
/// largest value). A waiter spins briefly, then sleeps in the kernel (std::atomic::wait would
/// first yield the processor over and over); a raise costs a system call only when someone
/// sleeps. Each on a cache line of its own.
struct alignas(64) Signal {
    std::atomic<std::uint64_t> value{0};
    std::atomic<std::uint32_t> wakes{0};  ///< raised with every wake-up, the word sleepers sleep on
    std::atomic<int> sleepers{0};

    void publish(std::uint64_t v) {
        value.store(v, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0) {
            wakes.fetch_add(1, std::memory_order_seq_cst);
            wakeAll(wakes);
        }
    }

    /// Returns once the count reached `wanted`; throws Aborted once `abort` is set.
    void awaitAtLeast(std::uint64_t wanted, const std::atomic<bool>& abort) {
        if (value.load(std::memory_order_acquire) >= wanted && !abort.load(std::memory_order_relaxed)) return;
        for (int spin = 0;; ++spin) {
            if (abort.load(std::memory_order_acquire)) throw Aborted{};
            if (value.load(std::memory_order_acquire) >= wanted) return;
            if (spin < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
                continue;
            }
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            const std::uint32_t seen = wakes.load(std::memory_order_seq_cst);
            // a raise before the sleeper was counted is seen here; one after it changes `wakes`
            if (value.load(std::memory_order_seq_cst) < wanted && !abort.load(std::memory_order_seq_cst)) {
                sleepOn(wakes, seen);
            }
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
};

}  // namespace

/// One peak as the stripe threads read it: its values, the bin keys it searches, its place in
/// its frame's order and, for a peak at a zone, its number among the zone's peaks of its part.
struct StripedClustering::Item {
    double mz;
    std::uint64_t lower, upper;
    float mobility, intensity;
    std::uint32_t index;
    std::uint32_t event;
};

/// A peak at a zone: its m/z and whether the zone's own stripe (not the one below) takes it.
struct StripedClustering::Event {
    double mz;
    bool above;
};

/// One prepared frame: the peaks by preparing thread and clustering stripe, the peaks at and
/// around each zone, what the zone's thread found about them, and the clusters each stripe
/// closed before the frame.
struct StripedClustering::Slot {
    std::vector<std::vector<std::vector<Item>>> parts;      ///< [preparing thread][stripe]
    std::vector<std::vector<std::vector<Event>>> events;    ///< [preparing thread][zone's stripe]
    std::vector<std::vector<std::vector<double>>> around;   ///< [preparing thread][zone's stripe]: m/z near it
    std::vector<std::vector<std::uint32_t>> turn;           ///< [zone's stripe][its peak]: turn number or kNoEvent
    std::vector<std::uint64_t> turns;                       ///< [zone's stripe]: turns taken in the frame
    std::vector<std::vector<TimsCluster>> clusters;         ///< [stripe]: closed clusters
    std::vector<std::vector<ClusterRow>> rows;              ///< [stripe]: closed clusters as rows
    std::vector<std::unique_ptr<ClosedClusterSink>> sinks;  ///< [stripe]: into clusters or rows
};

struct StripedClustering::Shared {
    Shared(std::size_t stripes, const std::vector<double>* rtIndexMap)
        : prepared(stripes),
          finished(stripes),
          ready(stripes),
          analysed(stripes + 1),
          turns(stripes + 1),
          zoneLocks(stripes + 1),
          slots(kRing),
          creations(stripes) {
        for (Slot& s : slots) {
            s.parts.assign(stripes, std::vector<std::vector<Item>>(stripes));
            s.events.assign(stripes, std::vector<std::vector<Event>>(stripes));
            s.around.assign(stripes, std::vector<std::vector<double>>(stripes));
            s.turn.resize(stripes);
            s.turns.assign(stripes, 0);
            s.clusters.resize(stripes);
            s.rows.resize(stripes);
            for (std::size_t t = 0; t < stripes; ++t) {
                if (rtIndexMap != nullptr) {
                    s.sinks.push_back(std::make_unique<ClusterRowSink>(*rtIndexMap, s.rows[t]));
                } else {
                    s.sinks.push_back(std::make_unique<ClusterVectorSink>(s.clusters[t]));
                }
            }
        }
    }

    const TimsFrameTable* frames = nullptr;
    TimsFrameTable* consumable = nullptr;
    std::uint64_t frameOrdinal = 0;
    std::atomic<bool> abort{false};
    std::atomic<double> extent{0.0};    ///< the largest cluster extent any table saw
    std::vector<Signal> prepared;       ///< [thread]: frames it prepared its part of
    std::vector<Signal> finished;       ///< [stripe]: frames it clustered
    std::vector<Signal> ready;          ///< [stripe]: frames done and its main table closed for the next
    std::vector<Signal> analysed;       ///< [zone's stripe]: frames whose zone is closed and its turns found
    std::vector<Signal> turns;          ///< [zone's stripe]: turns taken at its zone
    std::vector<std::mutex> zoneLocks;  ///< [zone's stripe]
    Signal merged;                      ///< frames whose closed clusters were merged
    std::vector<Slot> slots;
    std::vector<std::vector<std::uint64_t>> creations;  ///< [stripe]: positions that opened clusters
    std::mutex errorMutex;
    std::uint64_t errorPosition = kNoPosition;
    std::exception_ptr error;

    Slot& slotOf(std::size_t frame) { return slots[frame % kRing]; }

    /// Records the error (the earliest position wins) and stops every thread.
    void fail(std::uint64_t position, std::exception_ptr e) {
        if (e) {
            const std::lock_guard<std::mutex> lock(errorMutex);
            if (!error || position < errorPosition) {
                error = std::move(e);
                errorPosition = position;
            }
        }
        abort.store(true, std::memory_order_seq_cst);
        const auto stop = [](Signal& s) { s.publish(std::numeric_limits<std::uint64_t>::max()); };
        for (auto* group : {&prepared, &finished, &ready, &analysed, &turns}) {
            for (auto& s : *group) stop(s);
        }
        stop(merged);
    }
};

/// The thread of one stripe: prepares its part of each frame a few frames ahead, then
/// clusters the frame's peaks of its stripe.
class alignas(64) StripedClustering::Worker {
public:
    Worker(StripedClustering& run, Shared& shared, std::size_t stripe)
        : run_(run), sh_(shared), t_(stripe), stripes_(run.starts_.size() + 1) {
        main_ = t_ == 0 ? 0 : 2 * t_;
        const auto& p = run.parameters_;
        const bool limits = p.mzWindowMode == 2 || p.mzWindowMode == 4;
        // how far beyond its lowest and highest peak a cluster may take a peak, with room for rounding
        reach_ = (limits ? p.mzDistance : p.mzTolerance) + 1e-6;
    }

    void operator()() {
        const std::size_t n = sh_.frames->size();
        std::uint64_t position = kNoPosition;
        try {
            for (std::size_t f = 0; f < std::min(n, kAhead); ++f) prepare(f);
            for (std::size_t f = 0; f < n; ++f) {
                if (f + kAhead < n) prepare(f + kAhead);
                cluster(f, position);
            }
        } catch (const Aborted&) {
        } catch (...) {
            sh_.fail(position, std::current_exception());
        }
    }

private:
    /// Keys around a zone whose peaks the zone's thread looks at: from kAroundBelow below its
    /// first key to kAroundAbove above it.
    static constexpr std::uint64_t kAroundBelow = 7;
    static constexpr std::uint64_t kAroundAbove = 15;
    /// Cluster extents (in bins) beyond which the zone's peaks all take turns.
    static constexpr std::uint64_t kMaxExtentKeys = 6;

    std::uint64_t lowest(std::size_t t) const { return t == 0 ? 0 : run_.starts_[t - 1]; }
    std::uint64_t highest(std::size_t t) const { return t + 1 == stripes_ ? kMaxKey : run_.starts_[t] - 1; }
    std::uint64_t zoneEnd(std::size_t t) const { return run_.starts_[t - 1] + kZoneWidth - 1; }

    /// Sorts this thread's share of the frame's scans as the one-table run does and files each
    /// peak under the stripe that takes it.
    void prepare(std::size_t f) {
        if (f >= kRing) sh_.merged.awaitAtLeast(f - kRing + 1, sh_.abort);  // the slot is free again
        Slot& slot = sh_.slotOf(f);
        auto& parts = slot.parts[t_];
        for (auto& p : parts) p.clear();
        auto& events = slot.events[t_];
        for (auto& e : events) e.clear();
        auto& around = slot.around[t_];
        for (auto& a : around) a.clear();

        const TimsFrame& frame = sh_.frames->getColumn<tags::Frame>()[f];
        const auto& mobilities = frame.getColumn<tags::Mobility>();
        const auto& scans = frame.getColumn<tags::Peaklist>();
        // scans are taken whole: a scan belongs to the thread whose share holds its first peak
        std::uint64_t total = 0;
        for (const auto& scan : scans) total += scan.size();
        const std::uint64_t from = total * t_ / stripes_;
        const std::uint64_t to = total * (t_ + 1) / stripes_;
        std::uint64_t offset = 0;
        std::size_t s = 0;
        while (s < scans.size() && offset < from) offset += scans[s++].size();
        const TimsUniqueTable<TimsCluster>& keys = *run_.tables_.front();
        auto index = static_cast<std::uint32_t>(offset);
        for (; s < scans.size() && offset < to; ++s) {
            const auto& mz = scans[s].getColumn<tags::MZ>();
            const auto& intensity = scans[s].getColumn<tags::Intensity>();
            order_.resize(mz.size());
            for (std::size_t k = 0; k < order_.size(); ++k) order_[k] = {intensity[k], static_cast<std::uint32_t>(k)};
            if (run_.parameters_.sortByIntensity) {
                // the same sort as the one-table run's, on the same pairs: the same order
                std::sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            }
            for (const auto& [i, k] : order_) {
                const double x = mz[k];
                const auto [lower, upper] = keys.searchedKeys(x);
                const std::uint64_t lo = lower == 0 ? 0 : lower - 1;
                const std::uint64_t hi = upper == kMaxKey ? kMaxKey : upper + 1;
                const std::size_t t = run_.stripeOf(lo);
                std::uint32_t event = kNoEvent;
                if (hi <= highest(t)) {
                    if (t > 0 && lo <= zoneEnd(t)) {
                        event = static_cast<std::uint32_t>(events[t].size());
                        events[t].push_back(Event{x, true});
                    }
                } else {
                    if (t + 1 == stripes_ || (t > 0 && lo <= zoneEnd(t)) || hi > zoneEnd(t + 1)) {
                        throw std::logic_error("striped clustering: a peak's bins span more than a zone");
                    }
                    event = static_cast<std::uint32_t>(events[t + 1].size());
                    events[t + 1].push_back(Event{x, false});
                }
                // the zone whose surroundings hold the peak, if any (zones lie further apart)
                const std::size_t z =
                    lower >= kMaxKey - kAroundBelow ? stripes_ - 1 : run_.stripeOf(lower + kAroundBelow);
                if (z > 0 && lower + kAroundBelow >= run_.starts_[z - 1] &&
                    lower <= run_.starts_[z - 1] + kAroundAbove) {
                    around[z].push_back(x);
                }
                parts[t].push_back(Item{x, lower, upper, mobilities[s], i, index, event});
                ++index;
            }
            offset += mz.size();
        }
        sh_.prepared[t_].publish(f + 1);
    }

    /// Finds which peaks at the zone of stripe t_ take turns in frame f (the rest need only the
    /// zone's lock): those in the run of overlapping m/z ranges that holds peaks of both
    /// threads. A range is a peak's m/z widened by the reach, or a cluster's from its lowest to
    /// its highest peak widened so; every cluster and peak that may meet one of the zone's peaks
    /// in this frame lies in the run of that peak. Runs the zone's thread while the thread below
    /// waits for it, both tables and the zone closed for the frame.
    void findTurns(Slot& slot) {
        const std::uint64_t first = run_.starts_[t_ - 1];
        const auto& p = run_.parameters_;
        std::vector<std::uint32_t>& turn = slot.turn[t_];
        turn.clear();
        double belowMax = -std::numeric_limits<double>::infinity();
        double aboveMin = std::numeric_limits<double>::infinity();
        for (std::size_t q = 0; q < stripes_; ++q) {
            for (const Event& e : slot.events[q][t_]) {
                if (e.above) {
                    aboveMin = std::min(aboveMin, e.mz);
                } else {
                    belowMax = std::max(belowMax, e.mz);
                }
            }
        }
        std::size_t count = 0;
        for (std::size_t q = 0; q < stripes_; ++q) count += slot.events[q][t_].size();
        turn.assign(count, kNoEvent);
        slot.turns[t_] = 0;
        if (count == 0 || belowMax == -std::numeric_limits<double>::infinity() ||
            aboveMin == std::numeric_limits<double>::infinity()) {
            return;  // peaks of one thread only: they meet nothing of the other's
        }
        double low = 0.0, high = 0.0;
        if (!runAround(belowMax, first, p.mzTolerance, slot, low, high)) {
            low = -std::numeric_limits<double>::infinity();  // undecided: every peak takes its turn
            high = std::numeric_limits<double>::infinity();
        }
        if (high < aboveMin) return;  // the run of the highest peak below does not reach the peaks above
        std::size_t g = 0;
        std::uint32_t n = 0;
        for (std::size_t q = 0; q < stripes_; ++q) {
            for (const Event& e : slot.events[q][t_]) {
                if (e.mz >= low && e.mz <= high) turn[g] = n++;
                ++g;
            }
        }
        slot.turns[t_] = n;
    }

    /// The run of overlapping ranges around m/z `x` near the zone starting at key `first`, into
    /// [low, high]; false when it cannot be told from the surroundings.
    bool runAround(double x, std::uint64_t first, double t, Slot& slot, double& low, double& high) {
        auto& tables = run_.tables_;
        const TimsUniqueTable<TimsCluster>& below = *tables[main_ - 2];
        const TimsUniqueTable<TimsCluster>& zone = *tables[main_ - 1];
        const TimsUniqueTable<TimsCluster>& above = *tables[main_];
        const double reach = reach_;
        if (!(reach <= t) || !(t > 0)) return false;
        // every cluster's extent so far, wherever it lies: one that could reach the peaks looked at
        // from further away is then within the keys searched below
        const double extent = sh_.extent.load(std::memory_order_relaxed);
        const double extentKeys = (extent + reach) / t + 2.0;
        if (!(extentKeys <= static_cast<double>(kMaxExtentKeys))) return false;
        const auto margin = static_cast<std::uint64_t>(extentKeys);
        // clusters whose ranges may reach the peaks looked at, all in the three tables
        const std::uint64_t from = first - 5 - margin;
        const std::uint64_t to = first + kAroundAbove + 1 + margin;
        if (first < 5 + margin || from < below.lowestKey() || to > above.highestKey()) return false;
        ranges_.clear();
        for (std::size_t q = 0; q < stripes_; ++q) {
            for (const double m : slot.around[q][t_]) ranges_.emplace_back(m - reach, m + reach);
        }
        const auto addCluster = [&](const TimsCluster& c) {
            ranges_.emplace_back(c.mzLowest - reach, c.mzHighest + reach);
        };
        below.forEachInKeys(from, below.highestKey(), addCluster);
        zone.forEachInKeys(zone.lowestKey(), zone.highestKey(), addCluster);
        above.forEachInKeys(above.lowestKey(), to, addCluster);
        std::sort(ranges_.begin(), ranges_.end());
        // the merged run holding x
        bool found = false;
        for (std::size_t i = 0; i < ranges_.size();) {
            double lo = ranges_[i].first, hi = ranges_[i].second;
            std::size_t j = i + 1;
            while (j < ranges_.size() && ranges_[j].first <= hi) hi = std::max(hi, ranges_[j++].second);
            if (lo <= x && x <= hi) {
                low = lo;
                high = hi;
                found = true;
                break;
            }
            i = j;
        }
        if (!found) return false;
        // a run reaching the edge of the surroundings may go on beyond them
        const double edgeLow = static_cast<double>(first - 4) * t + 2 * reach;
        const double edgeHigh = static_cast<double>(first + kAroundAbove + 1) * t - 2 * reach;
        return low > edgeLow && high < edgeHigh;
    }

    /// Closes what the stripe's tables close before the frame, settles the turns at its zone,
    /// then offers them the frame's peaks.
    void cluster(std::size_t f, std::uint64_t& position) {
        for (auto& p : sh_.prepared) p.awaitAtLeast(f + 1, sh_.abort);
        Slot& slot = sh_.slotOf(f);
        const std::uint64_t ordinal = sh_.frameOrdinal + f;
        auto& tables = run_.tables_;
        ClosedClusterSink& sink = *slot.sinks[t_];
        position = ordinal << 32;
        tables[main_]->finish(sink, static_cast<double>(ordinal));
        sh_.ready[t_].publish(f + 1);
        const bool zone = t_ > 0;
        const bool reach = t_ + 1 < stripes_;
        if (zone) {
            // the stripe below has done the previous frame and closed its table
            sh_.ready[t_ - 1].awaitAtLeast(f + 1, sh_.abort);
            tables[main_ - 1]->finish(sink, static_cast<double>(ordinal));
            findTurns(slot);
            sh_.analysed[t_].publish(f + 1);
        }
        if (reach) sh_.analysed[t_ + 1].awaitAtLeast(f + 1, sh_.abort);
        const std::uint64_t high = highest(t_);
        const std::uint64_t zoneLast = zone ? zoneEnd(t_) : 0;
        std::size_t zoneEvent = 0;   // number of the part's first peak among the zone's peaks
        std::size_t reachEvent = 0;  // the same at the next stripe's zone
        for (std::size_t p = 0; p < stripes_; ++p) {
            for (const Item& item : slot.parts[p][t_]) {
                position = (ordinal << 32) + 1 + item.index;
                const std::uint64_t lo = item.lower == 0 ? 0 : item.lower - 1;
                const std::uint64_t hi = item.upper == kMaxKey ? kMaxKey : item.upper + 1;
                if (zone && lo <= zoneLast) {
                    atZone(t_, slot.turn[t_][zoneEvent + item.event], zoneTurns_, item, position, ordinal, main_ - 1);
                } else if (hi > high) {
                    atZone(t_ + 1, slot.turn[t_ + 1][reachEvent + item.event], reachTurns_, item, position, ordinal,
                           main_);
                } else {
                    place(item, position, ordinal, main_, 1);
                }
            }
            if (zone) zoneEvent += slot.events[p][t_].size();
            if (reach) reachEvent += slot.events[p][t_ + 1].size();
        }
        if (zone) zoneTurns_ += slot.turns[t_];
        if (reach) reachTurns_ += slot.turns[t_ + 1];
        position = kNoPosition;
        sh_.finished[t_].publish(f + 1);
    }

    /// A peak at the zone of stripe z: in its turn if it has one, always under the zone's lock.
    void atZone(std::size_t z, std::uint32_t turn, std::uint64_t base, const Item& item, std::uint64_t position,
                std::uint64_t ordinal, std::size_t first) {
        if (turn != kNoEvent) sh_.turns[z].awaitAtLeast(base + turn, sh_.abort);
        {
            const std::lock_guard<std::mutex> lock(sh_.zoneLocks[z]);
            place(item, position, ordinal, first, 2);
        }
        if (turn != kNoEvent) sh_.turns[z].publish(base + turn + 1);
    }

    void place(const Item& item, std::uint64_t position, std::uint64_t ordinal, std::size_t first, std::size_t count) {
        auto& tables = run_.tables_;
        const TimsCluster::TimsPeak p{ordinal, static_cast<double>(item.mobility), item.mz,
                                      static_cast<double>(item.intensity)};
        candidates_.clear();
        for (std::size_t k = first; k < first + count; ++k) {
            TimsUniqueTable<TimsCluster>& table = *tables[k];
            const std::uint64_t lower = std::max(item.lower, table.lowestKey());
            const std::uint64_t upper = std::min(item.upper, table.highestKey());
            if (lower <= upper) table.collect(p, lower, upper, candidates_);
        }
        const auto choice = TimsUniqueTable<TimsCluster>::choose(candidates_, p);
        const auto home = [&](const TimsCluster& c) -> TimsUniqueTable<TimsCluster>& {
            const std::uint64_t key = binKey(c.statistics[0].mean, run_.parameters_.mzTolerance);
            for (std::size_t k = first; k < first + count; ++k) {
                if (tables[k]->ownsKey(key)) return *tables[k];
            }
            throw std::logic_error("striped clustering: a cluster moved beyond the stripes its peak may change");
        };
        if (choice.table == nullptr) {
            sh_.creations[t_].push_back(position);
            TimsCluster fresh(p, position, TimsCluster::SummaryOnly{});  // renumbered when the run ends
            home(fresh).openFresh(std::move(fresh), p, position);
            return;
        }
        if (choice.table->commit(choice, p, position, leaving_)) {
            home(*leaving_).adopt(std::move(*leaving_), position);
            leaving_.reset();
        }
    }

    StripedClustering& run_;
    Shared& sh_;
    std::size_t t_;
    std::size_t stripes_;
    std::size_t main_ = 0;
    double reach_ = 0.0;
    std::uint64_t zoneTurns_ = 0;                         ///< turns taken at the own zone in the frames done
    std::uint64_t reachTurns_ = 0;                        ///< turns taken at the next stripe's zone in the frames done
    std::vector<std::pair<float, std::uint32_t>> order_;  ///< a scan's working order, reused
    std::vector<TimsUniqueTable<TimsCluster>::Candidate> candidates_;
    std::vector<std::pair<double, double>> ranges_;
    std::optional<TimsCluster> leaving_;  ///< a cluster moving to another table, reused
};

std::size_t frameHeapBytes(const TimsFrame& frame) {
    std::size_t bytes = frame.getColumn<tags::Mobility>().capacity() * sizeof(float) +
                        frame.getColumn<tags::Peaklist>().capacity() * sizeof(ScanPeakList);
    for (const auto& scan : frame.getColumn<tags::Peaklist>()) {
        bytes += scan.getColumn<tags::MZ>().capacity() * sizeof(double) +
                 scan.getColumn<tags::Intensity>().capacity() * sizeof(float);
    }
    return bytes;
}

std::vector<std::uint64_t> StripedClustering::stripeStarts(const TimsFrameTable& frames,
                                                           const ImsClusteringParameters& p, std::size_t threads) {
    if (threads < 2 || frames.size() == 0 || frames.size() >= (std::uint64_t{1} << 31)) return {};
    const auto& frameColumn = frames.getColumn<tags::Frame>();
    std::uint64_t total = 0;
    for (const auto& frame : frameColumn) {
        std::uint64_t inFrame = 0;
        for (const auto& scan : frame.getColumn<tags::Peaklist>()) inFrame += scan.size();
        if (inFrame >= std::numeric_limits<std::uint32_t>::max()) return {};  // positions within a frame are 32-bit
        total += inFrame;
    }
    const std::uint64_t every = std::max<std::uint64_t>(1, total / kSamplePeaks);
    TimsUniqueTable<TimsCluster> keys;
    keys.setParameters(p);
    std::vector<std::uint64_t> sample;
    sample.reserve(static_cast<std::size_t>(total / every + 1));
    // every `every`-th peak from the first on, counted down over the scans: no division per peak
    std::uint64_t skip = 0;  // peaks to pass before the next sampled one
    for (const auto& frame : frameColumn) {
        for (const auto& scan : frame.getColumn<tags::Peaklist>()) {
            const auto& mz = scan.getColumn<tags::MZ>();
            for (std::size_t k = skip; k < mz.size(); k += every) sample.push_back(keys.searchedKeys(mz[k]).second);
            skip = mz.size() > skip ? (every - 1) - (mz.size() - 1 - skip) % every : skip - mz.size();
        }
    }
    std::sort(sample.begin(), sample.end());
    std::vector<std::uint64_t> starts;
    std::uint64_t previous = 0;
    for (std::size_t s = 1; s < threads; ++s) {
        const std::uint64_t key = sample[sample.size() * s / threads];
        if (key - previous < kMinStripeWidth || key == kMaxKey) continue;
        starts.push_back(key);
        previous = key;
    }
    return starts;
}

StripedClustering::StripedClustering(const ImsClusteringParameters& p, std::vector<std::uint64_t> starts)
    : parameters_(p), starts_(std::move(starts)) {
    // in key order: stripe 0, then for each further stripe its zone and the rest of it
    const auto add = [&](std::uint64_t lowest, std::uint64_t highest) {
        auto& table = tables_.emplace_back(std::make_unique<TimsUniqueTable<TimsCluster>>());
        table->setParameters(p);
        table->setKeyRange(lowest, highest);
    };
    for (std::size_t s = 0; s <= starts_.size(); ++s) {
        const std::uint64_t lowest = s == 0 ? 0 : starts_[s - 1];
        const std::uint64_t highest = s == starts_.size() ? kMaxKey : starts_[s] - 1;
        if (s > 0) add(lowest, lowest + kZoneWidth - 1);
        add(s == 0 ? lowest : lowest + kZoneWidth, highest);
    }
    // the stripe of every key below the last start, looked up twice for every peak
    if (!starts_.empty() && starts_.back() <= kDenseStripeKeys) {
        stripeByKey_.resize(static_cast<std::size_t>(starts_.back()));
        std::size_t key = 0;
        for (std::size_t s = 0; s < starts_.size(); ++s) {
            for (; key < starts_[s]; ++key) stripeByKey_[key] = static_cast<std::uint32_t>(s);
        }
    }
}

StripedClustering::~StripedClustering() = default;

std::size_t StripedClustering::stripeOf(std::uint64_t lo) const {
    if (lo < stripeByKey_.size()) return stripeByKey_[lo];
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), lo) - starts_.begin());
}

namespace {

/// Moves the clusters the stripes closed before one frame into `out`, in the one table's
/// closing order (rtMax, id); ids are still positions, in the same order.
template <class Closed>
void mergeClosed(std::vector<std::vector<Closed>>& byStripe, std::vector<Closed>& out) {
    struct Key {
        double rtMax;
        std::uint64_t id;
        std::uint32_t stripe;
        std::uint32_t index;
    };
    std::vector<Key> keys;
    for (std::size_t t = 0; t < byStripe.size(); ++t) {
        for (std::size_t i = 0; i < byStripe[t].size(); ++i) {
            const Closed& c = byStripe[t][i];
            keys.push_back(Key{c.rtMax, c.id, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)});
        }
    }
    std::sort(keys.begin(), keys.end(),
              [](const Key& a, const Key& b) { return a.rtMax != b.rtMax ? a.rtMax < b.rtMax : a.id < b.id; });
    for (const Key& k : keys) out.push_back(std::move(byStripe[k.stripe][k.index]));
    for (auto& v : byStripe) v.clear();
}

}  // namespace

void StripedClustering::run(const TimsFrameTable& frames, TimsFrameTable* consumable, std::uint64_t frameOrdinal,
                            std::vector<TimsCluster>& closed, const std::vector<double>* rtIndexMap,
                            std::vector<ClusterRow>& rows, TimsUniqueTable<TimsCluster>& open,
                            const std::function<void(std::size_t)>& beforeFrame) {
    const std::size_t stripes = starts_.size() + 1;
    Shared sh(stripes, rtIndexMap);
    struct ExtentShared {
        std::vector<std::unique_ptr<TimsUniqueTable<TimsCluster>>>& tables;
        ~ExtentShared() {
            for (auto& table : tables) table->shareExtent(nullptr);
        }
    } shared{tables_};
    for (auto& table : tables_) table->shareExtent(&sh.extent);
    sh.frames = &frames;
    sh.consumable = consumable;
    sh.frameOrdinal = frameOrdinal;
    const std::size_t firstClosed = closed.size();
    const std::size_t firstRow = rows.size();
    // each worker on cache lines of its own: their working lists are written all the time
    std::vector<std::unique_ptr<Worker>> workers;
    for (std::size_t t = 0; t < stripes; ++t) workers.push_back(std::make_unique<Worker>(*this, sh, t));
    std::vector<std::thread> threads;
    const auto join = [&] {
        for (auto& t : threads) t.join();
        threads.clear();
    };
    // the frames were made on the reading threads: their pages go back as they are freed, since
    // the rows growing meanwhile come from the stripe threads' own arenas
    vexo::sys::FreedHeapPages freed;
    try {
        for (std::size_t t = 0; t < stripes; ++t) threads.emplace_back(std::ref(*workers[t]));
        for (std::size_t f = 0; f < frames.size(); ++f) {
            beforeFrame(f);
            for (auto& done : sh.finished) done.awaitAtLeast(f + 1, sh.abort);
            Slot& slot = sh.slotOf(f);
            if (rtIndexMap != nullptr) {
                mergeClosed(slot.rows, rows);
            } else {
                mergeClosed(slot.clusters, closed);
            }
            sh.merged.publish(f + 1);
            // every thread has prepared the frame long ago: its peaks go now, freed on this thread
            // rather than on the busy ones
            if (consumable != nullptr) {
                TimsFrame& frame = consumable->getColumn<tags::Frame>()[f];
                const std::size_t bytes = frameHeapBytes(frame);
                frame = TimsFrame();
                freed.add(bytes);
            }
        }
        join();
    } catch (const Aborted&) {
        join();
    } catch (...) {
        sh.fail(kNoPosition, nullptr);
        join();
        throw;
    }
    if (sh.error) std::rethrow_exception(sh.error);

    // ids in the order of the peaks that opened the clusters, as the one-table run takes them
    std::vector<std::uint64_t> created;
    for (const auto& c : sh.creations) created.insert(created.end(), c.begin(), c.end());
    std::sort(created.begin(), created.end());
    if (!created.empty()) {
        const std::uint64_t base = TimsCluster::takeIds(created.size());
        const auto idOf = [&](std::uint64_t position) {
            return base + static_cast<std::uint64_t>(std::lower_bound(created.begin(), created.end(), position) -
                                                     created.begin());
        };
        for (std::size_t i = firstClosed; i < closed.size(); ++i) closed[i].id = idOf(closed[i].id);
        for (std::size_t i = firstRow; i < rows.size(); ++i) rows[i].id = idOf(rows[i].id);
        for (auto& table : tables_) table->renumber(idOf, base + created.size() - 1);
    }
    for (auto& table : tables_) open.absorb(*table);
}

}  // namespace vexo::algorithm::timsclustering
