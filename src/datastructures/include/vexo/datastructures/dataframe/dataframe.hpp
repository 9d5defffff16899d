#pragma once
// One raw ion-mobility frame: scans of (index, intensity) entries in two flat
// arrays with an offset table. Scan s occupies entries offsets[s] up to (not
// including) offsets[s + 1].
//
//   auto [idx, val] = frame.startWriteScan(n);
//   ... write k <= n entries ...
//   frame.finishWriteScan(k);

#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexo::algorithm {

/// Raw-index windows of one mobilogram: window j is [lower[j], upper[j]) on the frame's mass
/// axis. Mode 0 sums the intensities inside the windows; any other mode keeps the largest.
struct IndexWindowList {
    std::vector<int> lower;
    std::vector<int> upper;  ///< parallel to `lower`
    std::int32_t mode = 0;
};

template <class IndexT, class ValueT>
class DataFrame {
public:
    using index_type = IndexT;
    using value_type = ValueT;

    DataFrame() = default;
    DataFrame(const DataFrame&) = default;
    DataFrame& operator=(const DataFrame&) = default;
    /// Takes the arrays over; the source is left an empty frame that can be written again.
    DataFrame(DataFrame&& other) noexcept
        : index(std::move(other.index)),
          value(std::move(other.value)),
          offsets(std::move(other.offsets)),
          scanCapacity(other.scanCapacity),
          entryCapacity(other.entryCapacity),
          scanCount(other.scanCount),
          growthAllowed(other.growthAllowed) {
        other.clearAfterMove();
    }
    DataFrame& operator=(DataFrame&& other) noexcept {
        if (this != &other) {
            index = std::move(other.index);
            value = std::move(other.value);
            offsets = std::move(other.offsets);
            scanCapacity = other.scanCapacity;
            entryCapacity = other.entryCapacity;
            scanCount = other.scanCount;
            growthAllowed = other.growthAllowed;
            other.clearAfterMove();
        }
        return *this;
    }
    ~DataFrame() = default;

    /// Number of entries of scan idx; throws std::out_of_range for idx >= scanCount.
    std::size_t testScanRange(std::size_t idx) const {
        if (idx >= scanCount) {
            VEXO_THROW(std::out_of_range("DataFrame::testScanRange(size_t idx): index is out of range"));
        }
        return static_cast<std::size_t>(offsets[idx + 1] - offsets[idx]);
    }

    /// The indices and intensities of scan idx.
    std::pair<std::span<const IndexT>, std::span<const ValueT>> scan(std::size_t idx) const {
        const std::size_t n = testScanRange(idx);
        const std::size_t begin = static_cast<std::size_t>(offsets[idx]);
        return {std::span<const IndexT>(index.data() + begin, n), std::span<const ValueT>(value.data() + begin, n)};
    }

    std::size_t numScans() const { return static_cast<std::size_t>(scanCount); }
    /// Entries of all written scans.
    std::size_t numEntries() const { return static_cast<std::size_t>(offsets[scanCount] - offsets[0]); }

    /// Opens scan number scanCount for up to n entries and returns the write
    /// positions; growth sets the capacities to exactly what is needed.
    std::pair<IndexT*, ValueT*> startWriteScan(std::size_t n) {
        if (scanCount >= scanCapacity) {
            if (!growthAllowed) VEXO_THROW(std::runtime_error("reallocation of dataframe not allowed"));
            scanCapacity = scanCount + 1;
            index.resize(static_cast<std::size_t>(entryCapacity));
            value.resize(static_cast<std::size_t>(entryCapacity));
            offsets.resize(static_cast<std::size_t>(scanCapacity + 1));
        }
        const std::uint64_t needed = n + offsets[scanCount] - offsets[0];
        if (needed > entryCapacity) {
            if (!growthAllowed) VEXO_THROW(std::runtime_error("reallocation of dataframe not allowed"));
            entryCapacity = needed;
            index.resize(static_cast<std::size_t>(needed));
            value.resize(static_cast<std::size_t>(needed));
            offsets.resize(static_cast<std::size_t>(scanCapacity + 1));
        }
        const auto at = static_cast<std::size_t>(offsets[scanCount]);
        return {index.data() + at, value.data() + at};
    }

    /// Closes the scan opened by startWriteScan after k entries were written.
    void finishWriteScan(std::size_t k) {
        offsets[scanCount + 1] = offsets[scanCount] + k;
        ++scanCount;
    }

    /// No scans; capacities and arrays stay for reuse.
    void reset() {
        scanCount = 0;
        offsets[0] = 0;
    }

    /// A copy in which every intensity v becomes v * factor + 0.5, converted to
    /// the value type (saturating at its range).
    DataFrame scaledCopy(double factor) const {
        DataFrame out(*this);
        const auto end = static_cast<std::size_t>(offsets[scanCount]);
        for (std::size_t i = static_cast<std::size_t>(offsets[0]); i < end; ++i) {
            out.value[i] = convertScaled(static_cast<double>(value[i]) * factor + 0.5);
        }
        return out;
    }

    /// For each scan in order, the entries with pred(index, intensity) become one
    /// scan of the result; empty scans stay, so every scan keeps its number.
    template <class Pred>
    DataFrame filteredCopy(Pred pred) const {
        DataFrame out;
        for (std::size_t s = 0; s < scanCount; ++s) {
            auto [idx, val] = scan(s);
            std::size_t keep = 0;
            for (std::size_t i = 0; i < idx.size(); ++i) keep += pred(idx[i], val[i]) ? 1 : 0;
            auto [wi, wv] = out.startWriteScan(keep);
            std::size_t k = 0;
            for (std::size_t i = 0; i < idx.size(); ++i) {
                if (pred(idx[i], val[i])) {
                    wi[k] = idx[i];
                    wv[k] = val[i];
                    ++k;
                }
            }
            out.finishWriteScan(k);
        }
        return out;
    }

    /// Per window list j, the mobilogram j (one value per scan) of the entries inside its windows.
    /// `mobilograms` is resized to the number of lists and zeroed, each keeping its length (the
    /// caller gives each the scan count); scans beyond the shortest of the two are left at 0.
    /// Sums are taken in 64 bits and stored saturated at INT_MAX, so bright calibrants summed
    /// over many frames never wrap. Lists with fewer upper than lower bounds use the common
    /// part. Const and thread-safe against other const calls.
    void sumIndexWindowsPerScan(std::vector<std::vector<int>>& mobilograms,
                                const std::vector<IndexWindowList>& windowLists) const {
        mobilograms.resize(windowLists.size());
        std::size_t length = 0;
        for (auto& m : mobilograms) {
            std::fill(m.begin(), m.end(), 0);
            length = std::max(length, m.size());
        }
        if (length == 0) return;
        for (const auto& m : mobilograms) length = std::min(length, m.size());
        const std::size_t scans = std::min(length, numScans());
        for (std::size_t s = 0; s < scans; ++s) {
            const auto [idx, val] = scan(s);
            for (std::size_t j = 0; j < windowLists.size(); ++j) {
                addWindows(idx, val, windowLists[j], mobilograms[j][s]);
            }
        }
    }

    std::vector<IndexT> index;
    std::vector<ValueT> value;
    std::vector<std::uint64_t> offsets{0};
    std::uint64_t scanCapacity = 0;
    std::uint64_t entryCapacity = 0;
    std::uint64_t scanCount = 0;
    bool growthAllowed = true;

private:
    static void addWindows(std::span<const IndexT> idx, std::span<const ValueT> val, const IndexWindowList& list,
                           int& cell) {
        constexpr std::int64_t kMax = std::numeric_limits<int>::max();
        const std::size_t n = std::min(list.lower.size(), list.upper.size());
        std::int64_t acc = cell;
        for (std::size_t w = 0; w < n; ++w) {
            const auto first =
                std::lower_bound(idx.begin(), idx.end(), list.lower[w], [](IndexT a, int b) { return a < b; });
            const auto last = std::lower_bound(first, idx.end(), list.upper[w], [](IndexT a, int b) { return a < b; });
            if (first >= last) continue;
            const auto from = val.begin() + (first - idx.begin());
            const auto to = val.begin() + (last - idx.begin());
            if (list.mode == 0) {
                for (auto v = from; v != to; ++v) acc += static_cast<std::int64_t>(*v);
            } else {
                acc = std::max<std::int64_t>(acc, static_cast<std::int64_t>(*std::max_element(from, to)));
            }
        }
        cell = static_cast<int>(std::clamp<std::int64_t>(acc, std::numeric_limits<int>::min(), kMax));
    }

    void clearAfterMove() noexcept {
        index.clear();
        value.clear();
        offsets.assign(1, 0);
        scanCapacity = 0;
        entryCapacity = 0;
        scanCount = 0;
    }

    static ValueT convertScaled(double x) {
        if constexpr (std::is_integral_v<ValueT>) {
            if (std::isnan(x)) return ValueT{0};
            constexpr double hi = static_cast<double>(std::numeric_limits<ValueT>::max());
            constexpr double lo = static_cast<double>(std::numeric_limits<ValueT>::min());
            if (x >= hi) return std::numeric_limits<ValueT>::max();
            if (x <= lo) return std::numeric_limits<ValueT>::min();
        }
        return static_cast<ValueT>(x);
    }
};

}  // namespace vexo::algorithm
