#pragma once
// Frame-by-frame clustering spread over threads by stripes of m/z bins, with the result of
// the one-table run: same clusters, same ids, same order of the closed clusters.
//
// Each thread owns the open clusters of one stripe of bin keys and offers them its peaks in
// the run's order (frames, scans, falling intensity). A peak reads and changes only clusters
// of the bins around its own (widened by one, which covers where a new or moved cluster can
// be filed), so peaks of different stripes do not interact, except near a border: a peak whose
// bins reach into the next stripe is handled by the lower stripe's thread. Only the lowest
// bins of a stripe (its zone, a table of its own) are shared so: a thread takes a zone turn
// only when the other thread has done every earlier step; everything else runs freely. Ids
// are given by the order of the peaks that opened the clusters, and clusters closing at one
// frame are merged in the table's closing order (rtMax, id).

#include "vexo/algorithm/lcms-clustering/detail/open_clusters_unique_table.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// One run over one frame table; not reusable, not thread safe itself (it runs its threads).
class StripedClustering {
public:
    /// The lowest bins of each stripe after the first: the only ones two threads take turns at.
    static constexpr std::uint64_t kZoneWidth = 8;
    /// Stripes are at least this many bins wide (a peak's widened bins span five or six).
    static constexpr std::uint64_t kMinStripeWidth = 24;
    /// Frames prepared and clustered between two meetings of all threads.
    static constexpr std::size_t kBlockFrames = 16;

    /// The stripes a run over `frames` gets with up to `threads` threads: the bin keys of a
    /// sample of the peaks cut into parts of about equal peak counts; 1 or 0 means: run in one table.
    static std::vector<std::uint64_t> stripeStarts(const TimsFrameTable& frames, const ImsClusteringParameters& p,
                                                   std::size_t threads);

    /// `starts`: the first key of each stripe after the first (ascending, at least kMinStripeWidth apart).
    StripedClustering(const ImsClusteringParameters& p, std::vector<std::uint64_t> starts);
    ~StripedClustering();

    /// Clusters all frames, closing before each frame what the one-table run closes there
    /// (appended to `closed`); then moves the clusters still open into `open` (which must be
    /// empty and have the same parameters). `frameOrdinal` is the ordinal of the first frame.
    /// `beforeBlock(first frame row)` runs on the calling thread before each block of frames
    /// (cancellation, progress); what it throws ends the run and is rethrown. An error of the
    /// clustering itself (a peak of intensity <= 0, a density out of its domain) is rethrown
    /// after all threads stopped; the tables are then in no defined state.
    void run(const TimsFrameTable& frames, std::uint64_t frameOrdinal, std::vector<TimsCluster>& closed,
             TimsUniqueTable<TimsCluster>& open, const std::function<void(std::size_t)>& beforeBlock);

private:
    struct Shared;
    struct Item;
    void prepare(const TimsFrameTable& frames, std::size_t begin, std::size_t end, std::vector<std::vector<Item>>& out) const;
    void runStripe(std::size_t stripe);
    void place(const Item& item, std::uint64_t position, std::uint64_t frameOrdinal, std::size_t first,
               std::size_t count, std::size_t stripe);
    void mergeClosed(std::size_t frames, std::vector<TimsCluster>& closed);

    ImsClusteringParameters parameters_;
    std::vector<std::uint64_t> starts_;
    std::vector<std::unique_ptr<TimsUniqueTable<TimsCluster>>> tables_;
    Shared* shared_ = nullptr;
};

}  // namespace vexo::algorithm::timsclustering
