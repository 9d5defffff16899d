#include "vexo/algorithm/tims_online_denoising.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <limits>
#include <utility>

namespace vexo::algorithm {

namespace {

std::int32_t lowerIndex(std::int32_t index, std::int32_t tolerance) {
    return index > tolerance ? index - tolerance : 0;
}

/// index + tolerance, held inside the int range for any tolerance.
std::int32_t upperIndex(std::int32_t index, std::int32_t tolerance) {
    using Limits = std::numeric_limits<std::int32_t>;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(std::int64_t{index} + tolerance, Limits::min(), Limits::max()));
}

/// Stable LSD radix sort of keys whose upper 32 bits are the sort key and whose lower
/// 32 bits are the position (already increasing), so the result is ordered by key,
/// then position. `bits` is the width of the largest upper part.
void radixSortUpper(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& buffer, int bits) {
    constexpr int kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    buffer.resize(keys.size());
    std::array<std::size_t, kBuckets> counts{};
    for (int shift = 32; shift < 32 + bits; shift += kDigit) {
        counts.fill(0);
        for (const std::uint64_t k : keys) ++counts[(k >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (auto& c : counts) sum += std::exchange(c, sum);
        for (const std::uint64_t k : keys) buffer[counts[(k >> shift) & (kBuckets - 1)]++] = k;
        keys.swap(buffer);
    }
}

/// The sorted peaks of one window frame and the first of them not below the index
/// range of the current peak.
struct Cursor {
    const std::int32_t* indices;
    const std::uint32_t* scans;
    std::size_t size;
    std::size_t low = 0;
};

/// Peaks counted at a time: a fixed trip count that the compiler turns into vector
/// code. Only the block that reaches the end of the frame is counted one by one.
constexpr std::size_t kBlock = 32;

/// How many peaks from `c.low` on have an index up to `hi` and a scan in [first,
/// first + width], stopping once `needed` is reached (the result is then at least
/// `needed`). Indices are sorted, so the block that passes `hi` is the last one; a
/// scan below `first` wraps far above `width`.
std::uint32_t countNeighbours(const Cursor& c, std::int32_t hi, std::uint32_t first, std::uint32_t width,
                              std::uint32_t needed) {
    std::uint32_t count = 0;
    std::size_t r = c.low;
    for (; r + kBlock <= c.size; r += kBlock) {
        const std::int32_t* idx = c.indices + r;
        const std::uint32_t* scan = c.scans + r;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < kBlock; ++k) n += (idx[k] <= hi) & ((scan[k] - first) <= width);
        count += n;
        if (count >= needed || idx[kBlock - 1] > hi) return count;
    }
    for (; r < c.size && c.indices[r] <= hi && count < needed; ++r) count += (c.scans[r] - first) <= width ? 1u : 0u;
    return count;
}

/// Marks the peaks of `own` that have at least `minimalFrequency` peaks of `window`
/// within the index and scan tolerances (a peak counts itself when its frame is in
/// the window). Both walk in index order, so each window frame keeps a cursor at the
/// lower end of the index range that only moves forward (when the frame is looked at).
void markFrequent(const DenoisingPeakIndex& own, std::span<const DenoisingPeakIndex* const> window,
                  const TimsDenoisingParameters& p, std::vector<std::uint8_t>& keep) {
    std::vector<Cursor> cursors;
    cursors.reserve(window.size());
    const auto cursorOf = [](const DenoisingPeakIndex* w) {
        return Cursor{w->indices().data(), w->scans().data(), w->size()};
    };
    // The frame's own peaks first: a real signal usually reaches the frequency there.
    for (const auto* w : window) {
        if (w == &own) cursors.push_back(cursorOf(w));
    }
    for (const auto* w : window) {
        if (w != &own) cursors.push_back(cursorOf(w));
    }
    const auto indices = own.indices();
    const auto scans = own.scans();
    const auto entries = own.entries();
    const std::int64_t scanTolerance = p.scanNrTolerance;
    const auto needed = static_cast<std::uint32_t>(p.minimalFrequency);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const std::int32_t lo = lowerIndex(indices[k], p.xTolerance);
        const std::int32_t hi = upperIndex(indices[k], p.xTolerance);
        // Scans are far below 2^32: [first, last] holds every scan within the tolerance.
        const std::int64_t first = std::max<std::int64_t>(0, std::int64_t{scans[k]} - scanTolerance);
        const std::int64_t last =
            std::min<std::int64_t>(std::numeric_limits<std::uint32_t>::max(), std::int64_t{scans[k]} + scanTolerance);
        std::uint32_t count = 0;
        for (auto& c : cursors) {
            while (c.low < c.size && c.indices[c.low] < lo) ++c.low;
            count += countNeighbours(c, hi, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last - first),
                                     needed - count);
            if (count >= needed) {
                keep[entries[k]] = 1;
                break;
            }
        }
    }
}

/// Single-frame rule without tolerances: a group of equal indices, anywhere in the
/// frame, is kept whole when it is frequent enough.
void markFrequentIndices(const DenoisingPeakIndex& own, std::int32_t minimalFrequency,
                         std::vector<std::uint8_t>& keep) {
    const auto indices = own.indices();
    const auto entries = own.entries();
    for (std::size_t b = 0; b < indices.size();) {
        std::size_t e = b;
        while (e < indices.size() && indices[e] == indices[b]) ++e;
        if (static_cast<std::int64_t>(e - b) >= minimalFrequency) {
            for (std::size_t k = b; k < e; ++k) keep[entries[k]] = 1;
        }
        b = e;
    }
}

/// The frame with its marked entries, scan by scan; a scan whose kept indices are out
/// of order is put in index order (stable).
DataFrame<int, int> keptEntries(const DataFrame<int, int>& frame, const std::vector<std::uint8_t>& keep) {
    const std::size_t scans = frame.numScans();
    std::size_t total = 0;
    for (const auto k : keep) total += k;
    DataFrame<int, int> out;
    out.index.resize(total);
    out.value.resize(total);
    out.offsets.assign(scans + 1, 0);
    out.scanCapacity = scans;
    out.entryCapacity = total;
    std::vector<std::pair<int, int>> unsorted;
    std::size_t entry = 0;
    for (std::size_t s = 0; s < scans; ++s) {
        const auto [idx, val] = frame.scan(s);
        auto [wi, wv] = out.startWriteScan(0);
        std::size_t n = 0;
        for (std::size_t i = 0; i < idx.size(); ++i, ++entry) {
            if (keep[entry] == 0) continue;
            wi[n] = idx[i];
            wv[n] = val[i];
            ++n;
        }
        if (!std::is_sorted(wi, wi + n)) {
            unsorted.clear();
            for (std::size_t i = 0; i < n; ++i) unsorted.emplace_back(wi[i], wv[i]);
            std::stable_sort(unsorted.begin(), unsorted.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t i = 0; i < n; ++i) std::tie(wi[i], wv[i]) = unsorted[i];
        }
        out.finishWriteScan(n);
    }
    return out;
}

}  // namespace

DenoisingPeakIndex::DenoisingPeakIndex(const DataFrame<int, int>& frame) {
    const std::size_t n = frame.numEntries();
    if (n == 0) return;
    std::vector<std::uint32_t> scanOf(n);
    std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
    std::int32_t highest = std::numeric_limits<std::int32_t>::min();
    {
        std::size_t entry = 0;
        for (std::size_t s = 0; s < frame.numScans(); ++s) {
            const auto idx = frame.scan(s).first;
            for (const int i : idx) {
                lowest = std::min(lowest, i);
                highest = std::max(highest, i);
                scanOf[entry++] = static_cast<std::uint32_t>(s);
            }
        }
    }
    std::vector<std::uint64_t> keys(n);
    {
        const auto idx = std::span<const int>(frame.index.data() + frame.offsets[0], n);
        for (std::size_t k = 0; k < n; ++k) {
            const auto offset = static_cast<std::uint64_t>(std::int64_t{idx[k]} - lowest);
            keys[k] = offset << 32 | k;
        }
    }
    const auto range = static_cast<std::uint64_t>(std::int64_t{highest} - lowest);
    if (n < 256) {
        std::sort(keys.begin(), keys.end());  // keys are distinct: the same order as the radix sort
    } else {
        std::vector<std::uint64_t> buffer;
        radixSortUpper(keys, buffer, static_cast<int>(std::bit_width(range)));
    }
    indices_.resize(n);
    scans_.resize(n);
    entries_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto entry = static_cast<std::uint32_t>(keys[k]);
        indices_[k] = static_cast<std::int32_t>(std::int64_t{lowest} + static_cast<std::int64_t>(keys[k] >> 32));
        scans_[k] = scanOf[entry];
        entries_[k] = entry;
    }
}

void DenoisingSchedule::arrive(std::vector<DenoisingTask>& tasks) {
    const std::size_t m = ++received_;
    if (n_ <= 0) {
        tasks.push_back({m - 1, m - 1, m - 1});
        return;
    }
    const auto n = static_cast<std::size_t>(n_);
    const std::size_t capacity = 2 * n + 1;
    if (m == capacity) {
        for (std::size_t k = 0; k <= n; ++k) tasks.push_back({k, 0, 2 * n});
    } else if (m > capacity) {
        tasks.push_back({m - 1 - n, m - capacity, m - 1});
    }
}

void DenoisingSchedule::finish(std::vector<DenoisingTask>& tasks) {
    const std::size_t m = std::exchange(received_, 0);
    if (n_ <= 0 || m == 0) return;
    const auto n = static_cast<std::size_t>(n_);
    if (m < 2 * n + 1) {
        for (std::size_t k = 0; k < m; ++k) tasks.push_back({k, 0, m - 1});
    } else {
        // The frame that left the window last is not among the neighbours of the last n.
        for (std::size_t k = m - n; k < m; ++k) tasks.push_back({k, m - 2 * n, m - 1});
    }
}

std::size_t DenoisingSchedule::firstNeeded() const {
    if (n_ <= 0) return received_;
    const auto span = 2 * static_cast<std::size_t>(n_);
    return received_ >= span ? received_ - span : 0;
}

DataFrame<int, int> denoiseFrame(const DataFrame<int, int>& frame, const DenoisingPeakIndex& own,
                                 std::span<const DenoisingPeakIndex* const> window, bool singleFrame,
                                 const TimsDenoisingParameters& p) {
    std::vector<std::uint8_t> keep(frame.numEntries(), 0);
    if (p.minimalFrequency <= 1) {
        std::fill(keep.begin(), keep.end(), 1);
    } else if (!singleFrame) {
        markFrequent(own, window, p, keep);
    } else if (p.xTolerance != 0 || p.scanNrTolerance != 0) {
        const DenoisingPeakIndex* self[] = {&own};
        markFrequent(own, self, p, keep);
    } else {
        markFrequentIndices(own, p.minimalFrequency, keep);
    }
    return keptEntries(frame, keep);
}

TIMSOnlineDenoising::TIMSOnlineDenoising(const TimsDenoisingParameters& parameters, std::list<Frame>& denoisedFrames,
                                         std::list<MetaData>& denoisedMetaData)
    : logger_(vexo::logging::Logger::getLogger("vexo.algorithm.TIMSOnlineDenoising")),
      parameters_(parameters),
      schedule_(parameters.frameNrTolerance),
      denoisedFrames_(denoisedFrames),
      denoisedMetaData_(denoisedMetaData) {}

void TIMSOnlineDenoising::submit(const Frame& frame, const MetaData& metaData) {
    held_.push_back(Held{frame, metaData, DenoisingPeakIndex(frame)});
    tasks_.clear();
    schedule_.arrive(tasks_);
    run(tasks_);
    for (const std::size_t needed = schedule_.firstNeeded(); firstHeld_ < needed; ++firstHeld_) held_.pop_front();
}

void TIMSOnlineDenoising::finalProcessing() {
    tasks_.clear();
    schedule_.finish(tasks_);
    run(tasks_);
    held_.clear();
    firstHeld_ = 0;
}

void TIMSOnlineDenoising::run(const std::vector<DenoisingTask>& tasks) {
    std::vector<const DenoisingPeakIndex*> window;
    for (const auto& t : tasks) {
        window.clear();
        for (std::size_t k = t.first; k <= t.last; ++k) window.push_back(&held_[k - firstHeld_].peaks);
        const Held& h = held_[t.frame - firstHeld_];
        denoisedFrames_.push_back(
            denoiseFrame(h.frame, h.peaks, window, parameters_.frameNrTolerance <= 0, parameters_));
        denoisedMetaData_.push_back(h.metaData);
    }
}

}  // namespace vexo::algorithm
