#pragma once
// The compact byte record of one cluster's peaks (header, then frames of spectra of
// peaks) that the de-isotoping builds its raster clusters from, and the interface
// through which its memory pool takes one record.
//
// Record layout (little-endian, packed, unaligned):
//   0 u64 rows n | 8 f32 mean intensity | 12 f32 apex RT | 16 f32 apex mobility |
//  20 f64 apex m/z | 28 f32 first RT | 32 f32 last RT | 36 f32 min mobility |
//  40 f32 max mobility | 44 f64 min m/z | 52 f64 max m/z | 60 u32 frames F |
//  64 F frame blocks in RT order: f32 RT, u32 spectra S, S spectrum blocks in
//     ascending mobility: f32 mobility, u32 peaks P, P f64 m/z, P f32 intensities
//     (peaks by m/z, then intensity, ascending).

#include "vexo/datastructures/table/layouts.hpp"

#include <cstddef>

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// Writes one record into memory a pool reserved for it: the pool asks `size`, reserves
/// that many bytes, calls `write` there and advances by what `write` returns.
class MemoryWriter {
public:
    /// Upper bound of the record's bytes.
    virtual std::size_t size() const = 0;
    /// Writes the record at `address` (at least size() bytes); returns the bytes written.
    virtual std::size_t write(void* address) const = 0;

protected:
    ~MemoryWriter() = default;
};

/// The writer of one cluster's peak table. The table must be ordered by RT (non-decreasing)
/// and, within equal RT, by mobility (non-increasing); equal RT and mobility form one spectrum.
/// write() throws vexo::nupf::ProcessingEvent "wrongRtOrder", "smallRtDelta" (RT steps below
/// minRtDelta), "wrongMobilityOrder" or "smallMobilityDelta" (mobility steps below
/// minMobilityDelta); nothing written is valid then. Holds the table by pointer (not owned).
/// One writer serves one call; reading only, so separate writers may run concurrently.
template <class Table>
class StructuredClusterWriter final : public MemoryWriter {
public:
    StructuredClusterWriter(const Table& table, float minRtDelta, float minMobilityDelta)
        : table_(&table), minRtDelta_(minRtDelta), minMobilityDelta_(minMobilityDelta) {}

    /// n * 28 + 64: a frame header, a spectrum header and a peak per row in the worst case.
    std::size_t size() const override;
    /// The bytes write() takes for this table when it is in order (64 for an empty one);
    /// never more than size(), whatever the order. Counts frames and spectra: O(n).
    std::size_t recordSize() const;
    std::size_t write(void* address) const override;

private:
    const Table* table_;
    float minRtDelta_;
    float minMobilityDelta_;
};

extern template class StructuredClusterWriter<Peaks4d>;

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
