#pragma once
// Frame-by-frame clustering spread over threads by stripes of m/z bins, with the result of
// the one-table run: same clusters, same ids, same order of the closed clusters.
//
// Each thread owns the open clusters of one stripe of bin keys and offers them its peaks in
// the run's order (frames, scans, falling intensity). A peak reads and changes only clusters
// of the bins around its own (widened by one, which covers where a new or moved cluster can
// be filed), so peaks of different stripes do not touch the same bins, except near a border:
// a peak whose bins reach into the next stripe is handled by the lower stripe's thread. Only
// the lowest bins of a stripe (its zone, a table of its own, guarded by a lock) are shared so.
//
// Sharing bins is not yet depending on each other: a peak can only join a cluster whose m/z
// limits, widened by the tolerance, hold it, and a cluster grows only by such peaks. Before
// each frame the thread above a border finds, from the frame's peaks and the clusters around
// the border, the one run of overlapping m/z ranges that holds peaks of both threads, if any;
// only the peaks in it take turns in the run's order, all other peaks at the zone just take its
// lock. (The neighbours wait for each other only at that point of each frame.) A candidate
// cluster is offered to the selection rule in the one table's order whatever order the zone's
// bins were filled in: by key, and within a key by the place of the peak that filed it. Ids are
// given by the order of the peaks that opened the clusters, and clusters closing at one frame
// are merged in the table's closing order (rtMax, id).
//
// The threads also prepare the frames: each sorts the scans of its share of a frame a few
// frames ahead and hands every peak to the stripe that takes it, so that no thread waits for a
// single preparing one. A waiting thread spins briefly, then sleeps until it is woken.

#include "vexo/algorithm/lcms-clustering/detail/cluster_rows.hpp"
#include "vexo/algorithm/lcms-clustering/detail/open_clusters_unique_table.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// The heap bytes a frame's columns and peak lists hold (their capacities).
std::size_t frameHeapBytes(const TimsFrame& frame);

/// One run over one frame table; not reusable, not thread safe itself (it runs its threads).
class StripedClustering {
public:
    /// The lowest bins of each stripe after the first: the only ones two threads take turns at.
    static constexpr std::uint64_t kZoneWidth = 8;
    /// Stripes are at least this many bins wide (a peak's widened bins span five or six).
    static constexpr std::uint64_t kMinStripeWidth = 24;
    /// With the threads chosen by the run, a stripe gets at least this many peaks of the table
    /// and this many of an average frame: below that a thread costs more than it gains (the
    /// neighbours meet once per frame).
    static constexpr std::uint64_t kMinStripePeaks = 50000;
    static constexpr std::uint64_t kMinStripeFramePeaks = 2000;

    /// The stripes a run over `frames` gets with up to `threads` threads: the bin keys of a
    /// sample of the peaks cut into parts of about equal peak counts; empty means: run in one table.
    static std::vector<std::uint64_t> stripeStarts(const TimsFrameTable& frames, const ImsClusteringParameters& p,
                                                   std::size_t threads);

    /// `starts`: the first key of each stripe after the first (ascending, at least kMinStripeWidth apart).
    StripedClustering(const ImsClusteringParameters& p, std::vector<std::uint64_t> starts);
    ~StripedClustering();

    /// Clusters all frames, closing before each frame what the one-table run closes there,
    /// appended to `closed` as clusters with their peaks, or with `rtIndexMap` as rows (then to
    /// `rows`); then moves the clusters still open into `open` (which must be empty and have the
    /// same parameters). `frameOrdinal` is the ordinal of the first frame. With `consumable` (the
    /// address of `frames`), each frame is freed once clustered. `beforeFrame(frame row)`
    /// runs on the calling thread before each frame's closed clusters are merged (cancellation,
    /// progress); what it throws ends the run and is rethrown. An error of the clustering itself
    /// (a peak of intensity <= 0, a density out of its domain) is rethrown after all threads
    /// stopped; the tables are then in no defined state.
    void run(const TimsFrameTable& frames, TimsFrameTable* consumable, std::uint64_t frameOrdinal,
             std::vector<TimsCluster>& closed, const std::vector<double>* rtIndexMap, std::vector<ClusterRow>& rows,
             TimsUniqueTable<TimsCluster>& open, const std::function<void(std::size_t)>& beforeFrame);

private:
    struct Item;
    struct Event;
    struct Slot;
    struct Shared;
    class Worker;

    std::size_t stripeOf(std::uint64_t lo) const;

    ImsClusteringParameters parameters_;
    std::vector<std::uint64_t> starts_;
    std::vector<std::unique_ptr<TimsUniqueTable<TimsCluster>>> tables_;
    /// Keys up to this many get their stripe from a table (4 bytes each) instead of a search.
    static constexpr std::uint64_t kDenseStripeKeys = std::uint64_t{1} << 22;
    std::vector<std::uint32_t> stripeByKey_;  ///< [key < starts_.back()]: its stripe
};

}  // namespace vexo::algorithm::timsclustering
