#pragma once
// The peaks of open clusters, kept in chunks of one pool per table: appending a peak never
// moves the earlier ones, and the chunks of a closed cluster serve the next clusters, so that
// a long run neither copies growing peak lists nor keeps asking the system for fresh pages.

#include "vexo/algorithm/lcms-clustering/tims_cluster.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// Not thread safe.
class PeakChunks {
public:
    using Peak = TimsCluster::TimsPeak;
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    /// One cluster's peaks: a chain of chunks, all full but the last.
    struct List {
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
        std::uint64_t count = 0;
    };

    /// Appends one peak. Throws std::bad_alloc (the list is unchanged then) and
    /// std::length_error when the pool would exceed 2^32 - 1 chunks.
    void append(List& list, const Peak& peak) {
        const auto at = static_cast<std::uint32_t>(list.count % kChunkPeaks);
        if (at == 0) {
            const std::uint32_t chunk = take();
            if (list.tail == kNone) {
                list.head = chunk;
            } else {
                next_[list.tail] = chunk;
            }
            list.tail = chunk;
        }
        peaksOf(list.tail)[at] = peak;
        ++list.count;
    }

    /// Removes the last peak (nothing for an empty list).
    void popBack(List& list);

    /// Returns the list's chunks to the pool; the list is empty afterwards.
    void release(List& list) {
        for (std::uint32_t c = list.head; c != kNone;) {
            const std::uint32_t following = c == list.tail ? kNone : next_[c];
            free_.push_back(c);
            c = following;
        }
        list = List{};
    }

    /// Calls f(peak) for each peak of the list in the order they were appended.
    template <class F>
    void forEach(const List& list, F&& f) const {
        std::uint64_t left = list.count;
        for (std::uint32_t c = list.head; left > 0; c = next_[c]) {
            const Peak* peaks = peaksOf(c);
            const std::uint64_t n = left < kChunkPeaks ? left : kChunkPeaks;
            for (std::uint64_t i = 0; i < n; ++i) f(peaks[i]);
            left -= n;
        }
    }

    /// Copies the list's peaks into `out` (appended).
    void copyTo(const List& list, std::vector<Peak>& out) const {
        out.reserve(out.size() + list.count);
        forEach(list, [&](const Peak& p) { out.push_back(p); });
    }

    /// Drops every chunk and gives the memory back.
    void clear() {
        slabs_.clear();
        next_.clear();
        free_.clear();
    }

private:
    static constexpr std::uint32_t kChunkPeaks = 16;
    static constexpr std::uint32_t kSlabChunks = 1024;  ///< 512 kB of peaks per slab

    std::uint32_t take() {
        if (free_.empty()) grow();
        const std::uint32_t c = free_.back();
        free_.pop_back();
        return c;
    }

    void grow();

    Peak* peaksOf(std::uint32_t chunk) {
        return slabs_[chunk / kSlabChunks].get() + static_cast<std::size_t>(chunk % kSlabChunks) * kChunkPeaks;
    }
    const Peak* peaksOf(std::uint32_t chunk) const {
        return slabs_[chunk / kSlabChunks].get() + static_cast<std::size_t>(chunk % kSlabChunks) * kChunkPeaks;
    }

    std::vector<std::unique_ptr<Peak[]>> slabs_;
    std::vector<std::uint32_t> next_;  ///< by chunk: the following chunk of its list
    std::vector<std::uint32_t> free_;  ///< chunks ready to be taken, the last one first
};

}  // namespace vexo::algorithm::timsclustering
