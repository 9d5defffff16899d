#pragma once
// Compact per-cluster byte blocks of the ion-mobility input, kept in a memory
// pool: flat blocks (four peak columns) for the raw-data output, and the cursor
// over structured blocks (frames of spectra) from which the raster clusters are
// built.
//
// Flat block, n peaks: n (u64), n RT (f32), n mobility (f32), n m/z (f64),
// n intensity (f32); 8 + 20n bytes. Blocks start aligned (MemoryPool), so the
// columns can be read in place.

#include "vexo/algorithm/cluster-deisotoping/memory_pool.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// Cursor over one structured block. Every field is read with std::memcpy: the
/// block is packed, so m/z values after a spectrum with an odd peak count are not
/// 8-byte aligned.
class StructuredClusterReader {
public:
    static constexpr std::size_t kHeaderSize = 64;

    /// An empty reader: no peaks, no frames, the widest intervals.
    StructuredClusterReader();
    /// A reader positioned before the first frame of the block at `header`.
    explicit StructuredClusterReader(const std::byte* header);
    explicit StructuredClusterReader(const std::optional<const std::byte*>& header);

    /// 0: a frame begins (frameRt()), 1: a spectrum begins (spectrumMobility(), its
    /// peaks), 2: the block is at its end.
    int next();

    std::uint64_t numberOfPeaks() const { return numberOfPeaks_; }
    float meanIntensity() const { return meanIntensity_; }
    float apexRt() const { return apexRt_; }
    float apexMobility() const { return apexMobility_; }
    double apexMz() const { return apexMz_; }
    const ClosedInterval<float>& rtInterval() const { return rtInterval_; }
    const ClosedInterval<float>& mobilityInterval() const { return mobilityInterval_; }
    const ClosedInterval<double>& mzInterval() const { return mzInterval_; }
    std::uint64_t framesLeft() const { return framesLeft_; }
    std::uint64_t spectraLeft() const { return spectraLeft_; }
    float frameRt() const { return frameRt_; }
    float spectrumMobility() const { return spectrumMobility_; }

    /// Peaks of the current spectrum.
    std::uint64_t spectrumSize() const { return spectrumSize_; }
    double mz(std::uint64_t i) const;
    float intensity(std::uint64_t i) const;

private:
    std::uint64_t numberOfPeaks_ = 0;
    float meanIntensity_ = 0;
    float apexRt_ = 0;
    float apexMobility_ = 0;
    double apexMz_ = 0;
    ClosedInterval<float> rtInterval_;
    ClosedInterval<float> mobilityInterval_;
    ClosedInterval<double> mzInterval_;
    std::uint64_t framesLeft_ = 0;
    std::uint64_t spectraLeft_ = 0;
    float frameRt_ = 0;
    float spectrumMobility_ = 0;
    const std::byte* mzBegin_ = nullptr;
    const std::byte* intensityBegin_ = nullptr;
    std::uint64_t spectrumSize_ = 0;
    const std::byte* position_ = nullptr;
};

/// Read-only columns of one flat block.
struct FlatClusterView {
    std::span<const float> rt;
    std::span<const float> mobility;
    std::span<const double> mz;
    std::span<const float> intensity;
};

/// One block per cluster, in order of appending, carved from the container's own
/// pool (1,000,000 / 100,000,000). Appending is not synchronised: concurrent
/// appenders hold a lock of their own. Reading is free of side effects.
class FlatClusterContainer {
public:
    FlatClusterContainer();
    FlatClusterContainer(const FlatClusterContainer&) = delete;
    FlatClusterContainer& operator=(const FlatClusterContainer&) = delete;

    std::size_t size() const { return blocks_.size(); }

    /// Appends the peaks of a 4d string table (RT, mobility, m/z, intensity) as a flat block.
    void addTable(const Peaks4dRtMobilityMz& table);
    /// Appends the peaks of a structured block, every peak with its frame's RT and its
    /// spectrum's mobility; leaves the reader at its end.
    void addStructured(StructuredClusterReader& reader);
    /// Appends a byte copy of block `index` of `other`.
    void copyCluster(const FlatClusterContainer& other, std::size_t index);
    /// Appends the structured block of one cluster's peak table (ordered by RT, then by
    /// falling mobility); the order events of the writer leave with nothing appended.
    void writeStructured(const Peaks4d& table, float minRtStep, float minMobilityStep);
    /// Appends the structured blocks of `tables` in their order, the same blocks as
    /// writeStructured one table at a time; the blocks are written concurrently (TBB).
    /// When a table raises an order event (or the pool runs out of memory), the tables
    /// before it stay appended, nothing after, and the event is thrown.
    void writeStructured(std::span<const Peaks4d> tables, float minRtStep, float minMobilityStep);
    /// Appends the block a pool writer produces (null for a writer of size 0); a
    /// throwing writer appends nothing.
    template <class Writer>
    void addRecord(Writer& writer) {
        blocks_.push_back(static_cast<std::byte*>(pool_->write(writer)));
    }
    /// The raw address of block `index` (for structured blocks).
    const std::byte* block(std::size_t index) const;

    /// Columns of flat block `index`.
    FlatClusterView getCluster(std::size_t index) const;
    /// Gives block `index` back to the pool; later reads of it fail with "bad index".
    void release(std::size_t index);
    /// hash_combine over RT, mobility, m/z, intensity of every peak in order; 0 when empty.
    std::uint64_t hash() const;

    MemoryPool& pool() { return *pool_; }

private:
    const std::byte* checkedBlock(std::size_t index) const;

    std::unique_ptr<MemoryPool> pool_;
    std::vector<std::byte*> blocks_;
};

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
