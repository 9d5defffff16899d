#pragma once
// Density-based clustering (DBSCAN) of the peaks of one cluster over RT index,
// mobility and m/z, with box neighbourhoods searched in the rows sorted by RT and m/z.

#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace vexo::algorithm::dbscan {

/// (value - mean) / sd, 0 when sd is exactly 0.
inline double standardScore(double value, double mean, double sd) { return sd == 0.0 ? 0.0 : (value - mean) / sd; }

/// One clustering of one peak table (columns MZ, Mobility, RT, Intensity). One object per
/// table; not thread safe.
template <class Table>
class DbscanClustering {
public:
    /// An indexed point: RT index, mobility and m/z, in single precision.
    struct Point {
        float rt;
        float mobility;
        float mz;
    };
    using Entry = std::pair<Point, std::uint32_t>;

    DbscanClustering();
    ~DbscanClustering();

    /// minSize: least neighbourhood weight of a core row; eps: radius of the normalised
    /// variant; the three half-widths of the neighbourhood box.
    void setParameters(double minSize, double eps, double mzEps, double mobilityEps, double rtEps);

    /// Labels every row. With `normalise` the RT, mobility and m/z columns of `table` are
    /// replaced by their z-scores. With `useIntensities` a row weighs its intensity (else 1).
    /// Throws std::runtime_error "DbscanClustering::fit(): Parameters not set" when eps and
    /// mzEps are both 0 or minSize is 0.
    void fit(Table& table, const bool& normalise, const bool& useIntensities);
    void initialize(Table& table, const bool& normalise, const bool& useIntensities);
    /// The rows inside the box around `row` (bounds included; the row itself too unless a
    /// coordinate or half-width is NaN), by RT, then m/z, then row. Valid after
    /// `initialize`.
    std::vector<Entry> nearestNeighbors(const Table& table, std::uint32_t row) const;
    void expandCluster(const Table& table, std::uint32_t seedRow);
    /// -1 for noise, else the cluster number in order of discovery.
    std::vector<std::int32_t> getLabels() const;

private:
    struct RowState {
        std::int32_t label = -1;
        bool visited = false;
        bool queued = false;  ///< waiting in the seed queue
    };

    /// Queues a row unless that could change nothing: a labelled row stays as it is, and a
    /// row already waiting is labelled when its first entry comes up.
    void enqueue(std::uint32_t row);
    /// The rows of `nearestNeighbors`, in a buffer the next search reuses.
    const std::vector<std::uint32_t>& neighbourRows(const Table& table, std::uint32_t row) const;

    double minSize_ = 0.0;
    double eps_ = 0.0;
    double mzEps_ = 0.0;
    double mobilityEps_ = 0.0;
    double rtEps_ = 0.0;
    std::vector<double> weights_;
    std::vector<RowState> states_;
    std::deque<std::int32_t> seeds_;
    std::int32_t cluster_ = -1;
    struct SpatialIndex;  // the rows' points sorted by RT and m/z
    std::unique_ptr<SpatialIndex> tree_;
    vexo::logging::Logger logger_;
    bool tracing_ = false;
};

extern template class DbscanClustering<Peaks4d>;

}  // namespace vexo::algorithm::dbscan
