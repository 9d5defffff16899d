#include "vexo/algorithm/lcms-clustering/detail/open_clusters_striped.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vexo::algorithm::timsclustering {

namespace {

constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kAborted = kNoPosition - 1;  ///< no peak has this position
constexpr std::uint64_t kMaxKey = std::numeric_limits<std::uint64_t>::max();
/// Peaks sampled for the stripe borders.
constexpr std::size_t kSamplePeaks = 200000;

/// Thrown inside a stripe thread when another one failed: unwinds it without an error of its own.
struct Aborted {};

/// A thread's step counter; waiters are counted so that a step costs a system call only when
/// someone sleeps on it.
struct Progress {
    std::atomic<std::uint64_t> value{0};
    std::atomic<int> sleepers{0};

    void publish(std::uint64_t v) {
        value.store(v, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0) value.notify_all();
    }

    /// Waits until the counter reaches at least `wanted`; throws Aborted once `abort` is set.
    void awaitAtLeast(std::uint64_t wanted, const std::atomic<bool>& abort) {
        for (int spin = 0;; ++spin) {
            if (abort.load(std::memory_order_acquire)) throw Aborted{};
            std::uint64_t now = value.load(std::memory_order_acquire);
            if (now >= wanted) return;
            if (spin < 256) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
                continue;
            }
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            now = value.load(std::memory_order_seq_cst);  // a publish before the count was seen is seen here
            if (now < wanted && !abort.load(std::memory_order_acquire)) value.wait(now, std::memory_order_acquire);
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
};

}  // namespace

/// One peak as the stripe threads read it: its values and the bin keys it searches.
struct StripedClustering::Item {
    double mz;
    std::uint64_t lower, upper;
    float mobility, intensity;
};

struct StripedClustering::Shared {
    explicit Shared(std::size_t stripes) : progress(stripes), closedByFrame(stripes), creations(stripes) {}

    const std::vector<std::vector<Item>>* block = nullptr;
    std::uint64_t blockOrdinal = 0;
    std::atomic<std::uint64_t> generation{0};  ///< blocks posted
    std::atomic<std::uint64_t> finished{0};    ///< stripes done with the current block
    std::atomic<bool> stop{false};
    std::atomic<bool> abort{false};
    /// By stripe: the position of the step its thread is at; every step before it is done.
    std::vector<Progress> progress;
    std::vector<std::vector<std::vector<TimsCluster>>> closedByFrame;  ///< [stripe][frame of the block]
    std::vector<std::vector<std::uint64_t>> creations;               ///< [stripe]: positions that opened clusters
    std::mutex errorMutex;
    std::uint64_t errorPosition = kNoPosition;
    std::exception_ptr error;

    void fail(std::uint64_t position, std::exception_ptr e) {
        {
            const std::lock_guard<std::mutex> lock(errorMutex);
            if (!error || position < errorPosition) {
                error = std::move(e);
                errorPosition = position;
            }
        }
        abort.store(true, std::memory_order_release);
        // a wait returns only on a changed value: change them all, then every waiter sees the abort
        for (auto& p : progress) {
            p.value.store(kAborted, std::memory_order_seq_cst);
            p.value.notify_all();
        }
    }
};

std::vector<std::uint64_t> StripedClustering::stripeStarts(const TimsFrameTable& frames,
                                                           const ImsClusteringParameters& p, std::size_t threads) {
    if (threads < 2 || frames.size() == 0 || frames.size() >= (std::uint64_t{1} << 31)) return {};
    const auto& frameColumn = frames.getColumn<tags::Frame>();
    std::uint64_t total = 0;
    for (const auto& frame : frameColumn) {
        for (const auto& scan : frame.getColumn<tags::Peaklist>()) total += scan.size();
    }
    const std::uint64_t every = std::max<std::uint64_t>(1, total / kSamplePeaks);
    TimsUniqueTable<TimsCluster> keys;
    keys.setParameters(p);
    std::vector<std::uint64_t> sample;
    std::uint64_t n = 0;
    for (const auto& frame : frameColumn) {
        for (const auto& scan : frame.getColumn<tags::Peaklist>()) {
            for (const double mz : scan.getColumn<tags::MZ>()) {
                if (n++ % every == 0) sample.push_back(keys.searchedKeys(mz).second);
            }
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
}

StripedClustering::~StripedClustering() = default;

void StripedClustering::prepare(const TimsFrameTable& frames, std::size_t begin, std::size_t end,
                                std::vector<std::vector<Item>>& out) const {
    out.resize(end - begin);
    const auto& frameColumn = frames.getColumn<tags::Frame>();
    const TimsUniqueTable<TimsCluster>& keys = *tables_.front();
    tbb::parallel_for(begin, end, [&](std::size_t f) {
        std::vector<Item>& items = out[f - begin];
        items.clear();
        const TimsFrame& frame = frameColumn[f];
        const auto& mobilities = frame.getColumn<tags::Mobility>();
        const auto& scans = frame.getColumn<tags::Peaklist>();
        std::vector<std::pair<float, std::uint32_t>> order;
        for (std::size_t s = 0; s < frame.size(); ++s) {
            const auto& mz = scans[s].getColumn<tags::MZ>();
            const auto& intensity = scans[s].getColumn<tags::Intensity>();
            // the same sort as the one-table run's, on the same pairs: the same order
            order.resize(mz.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = {intensity[k], static_cast<std::uint32_t>(k)};
            if (parameters_.sortByIntensity) {
                std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            }
            for (const auto& [i, k] : order) {
                const auto [lower, upper] = keys.searchedKeys(mz[k]);
                items.push_back(Item{mz[k], lower, upper, mobilities[s], i});
            }
        }
    });
}

void StripedClustering::place(const Item& item, std::uint64_t position, std::uint64_t frameOrdinal,
                              std::size_t first, std::size_t count, std::size_t stripe) {
    const TimsCluster::TimsPeak p{frameOrdinal, static_cast<double>(item.mobility), item.mz,
                                  static_cast<double>(item.intensity)};
    auto choice = tables_[first]->noChoice();
    for (std::size_t k = first; k < first + count; ++k) {
        TimsUniqueTable<TimsCluster>& table = *tables_[k];
        const std::uint64_t lower = std::max(item.lower, table.lowestKey());
        const std::uint64_t upper = std::min(item.upper, table.highestKey());
        if (lower <= upper) table.search(p, lower, upper, choice);
    }
    const auto home = [&](const TimsCluster& c) -> TimsUniqueTable<TimsCluster>& {
        const std::uint64_t key = binKey(c.statistics[0].mean, parameters_.mzTolerance);
        for (std::size_t k = first; k < first + count; ++k) {
            if (tables_[k]->ownsKey(key)) return *tables_[k];
        }
        throw std::logic_error("striped clustering: a cluster moved beyond the stripes its peak may change");
    };
    if (choice.table == nullptr) {
        shared_->creations[stripe].push_back(position);
        TimsCluster fresh(p, position);  // renumbered when the run ends
        home(fresh).adopt(std::move(fresh));
        return;
    }
    std::optional<TimsCluster> leaving;
    if (choice.table->commit(choice, p, leaving)) home(*leaving).adopt(std::move(*leaving));
}

void StripedClustering::runStripe(std::size_t stripe) {
    Shared& sh = *shared_;
    // tables: 0 | zone 1, main 1 | zone 2, main 2 | ...
    const std::size_t main = stripe == 0 ? 0 : 2 * stripe;
    TimsUniqueTable<TimsCluster>& own = *tables_[main];
    TimsUniqueTable<TimsCluster>* zone = stripe == 0 ? nullptr : tables_[main - 1].get();
    const std::uint64_t lowest = zone != nullptr ? zone->lowestKey() : own.lowestKey();
    const std::uint64_t highest = own.highestKey();
    const std::uint64_t zoneEnd = zone != nullptr ? zone->highestKey() : 0;  // keys up to here: the zone
    const bool top = stripe + 1 == starts_.size() + 1;
    Progress& mine = sh.progress[stripe];
    std::uint64_t seen = 0;
    for (;;) {
        sh.generation.wait(seen, std::memory_order_acquire);
        seen = sh.generation.load(std::memory_order_acquire);
        if (sh.stop.load(std::memory_order_acquire)) return;
        std::uint64_t position = kNoPosition;
        try {
            if (sh.abort.load(std::memory_order_acquire)) throw Aborted{};
            const auto& block = *sh.block;
            auto& closed = sh.closedByFrame[stripe];
            closed.resize(block.size());
            for (std::size_t f = 0; f < block.size(); ++f) {
                const std::uint64_t ordinal = sh.blockOrdinal + f;
                // step (ordinal << 32): closing; step (ordinal << 32) + 1 + i: the frame's peak i
                position = ordinal << 32;
                mine.publish(position);
                own.finish(closed[f], static_cast<double>(ordinal));
                if (zone != nullptr) {
                    // the lower neighbour may still be in the zone with the previous frame's peaks
                    sh.progress[stripe - 1].awaitAtLeast(position, sh.abort);
                    zone->finish(closed[f], static_cast<double>(ordinal));
                }
                const std::vector<Item>& items = block[f];
                for (std::size_t i = 0; i < items.size(); ++i) {
                    const Item& item = items[i];
                    const std::uint64_t lo = item.lower == 0 ? 0 : item.lower - 1;
                    const std::uint64_t hi = item.upper == kMaxKey ? kMaxKey : item.upper + 1;
                    if (hi < lowest || lo > highest || lo < lowest) continue;  // not this stripe's (or the lower one's)
                    position = (ordinal << 32) + 1 + i;
                    mine.publish(position);
                    if (hi <= highest) {
                        if (zone != nullptr && lo <= zoneEnd) {
                            // the lower neighbour's peaks reaching into the zone come first when earlier
                            sh.progress[stripe - 1].awaitAtLeast(position, sh.abort);
                            place(item, position, ordinal, main - 1, 2, stripe);
                        } else {
                            place(item, position, ordinal, main, 1, stripe);
                        }
                    } else {
                        // reaches into the next stripe's zone: once that stripe is here or beyond
                        if (top || lo < own.lowestKey() || hi > tables_[main + 1]->highestKey()) {
                            throw std::logic_error("striped clustering: a peak's bins span more than a zone");
                        }
                        sh.progress[stripe + 1].awaitAtLeast(position, sh.abort);
                        place(item, position, ordinal, main, 2, stripe);
                    }
                }
            }
            mine.publish((sh.blockOrdinal + block.size()) << 32);
        } catch (const Aborted&) {
        } catch (...) {
            sh.fail(position, std::current_exception());
        }
        sh.finished.fetch_add(1, std::memory_order_acq_rel);
        sh.finished.notify_all();
    }
}

void StripedClustering::mergeClosed(std::size_t frames, std::vector<TimsCluster>& closed) {
    std::vector<TimsCluster> atFrame;
    for (std::size_t f = 0; f < frames; ++f) {
        atFrame.clear();
        for (auto& byFrame : shared_->closedByFrame) {
            if (f >= byFrame.size()) continue;
            for (auto& c : byFrame[f]) atFrame.push_back(std::move(c));
            byFrame[f].clear();
        }
        // the one table closes in the order (rtMax, id); ids are still positions, in the same order
        std::sort(atFrame.begin(), atFrame.end(), [](const TimsCluster& a, const TimsCluster& b) {
            return a.rtMax != b.rtMax ? a.rtMax < b.rtMax : a.id < b.id;
        });
        for (auto& c : atFrame) closed.push_back(std::move(c));
    }
}

void StripedClustering::run(const TimsFrameTable& frames, std::uint64_t frameOrdinal, std::vector<TimsCluster>& closed,
                            TimsUniqueTable<TimsCluster>& open, const std::function<void(std::size_t)>& beforeBlock) {
    const std::size_t stripes = starts_.size() + 1;
    Shared sh(stripes);
    shared_ = &sh;
    const std::size_t firstClosed = closed.size();
    std::vector<std::thread> threads;
    const auto stopThreads = [&] {
        sh.stop.store(true, std::memory_order_release);
        sh.generation.fetch_add(1, std::memory_order_acq_rel);
        sh.generation.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
    };
    const auto awaitBlock = [&] {
        for (std::uint64_t n = sh.finished.load(std::memory_order_acquire); n < stripes;
             n = sh.finished.load(std::memory_order_acquire)) {
            sh.finished.wait(n, std::memory_order_acquire);
        }
    };
    try {
        for (std::size_t s = 0; s < stripes; ++s) threads.emplace_back([this, s] { runStripe(s); });
        std::vector<std::vector<Item>> current, next;
        const std::size_t n = frames.size();
        if (n > 0) prepare(frames, 0, std::min(n, kBlockFrames), next);
        for (std::size_t begin = 0; begin < n; begin += kBlockFrames) {
            const std::size_t end = std::min(n, begin + kBlockFrames);
            beforeBlock(begin);
            std::swap(current, next);
            sh.block = &current;
            sh.blockOrdinal = frameOrdinal + begin;
            sh.finished.store(0, std::memory_order_release);
            sh.generation.fetch_add(1, std::memory_order_acq_rel);
            sh.generation.notify_all();
            if (end < n) prepare(frames, end, std::min(n, end + kBlockFrames), next);
            awaitBlock();
            if (sh.abort.load(std::memory_order_acquire)) break;
            mergeClosed(end - begin, closed);
        }
        stopThreads();
    } catch (...) {
        sh.abort.store(true, std::memory_order_release);
        if (!threads.empty()) stopThreads();
        shared_ = nullptr;
        throw;
    }
    shared_ = nullptr;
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
        for (auto& table : tables_) table->renumber(idOf, base + created.size() - 1);
    }
    for (auto& table : tables_) open.absorb(*table);
}

}  // namespace vexo::algorithm::timsclustering
