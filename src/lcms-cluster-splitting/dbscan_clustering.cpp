/*
 * Groups the rows of a peak table into density-based clusters. fit() optionally standardises the
 * columns, builds a sorted index of the points, and then walks the rows: a row with enough weight
 * around it starts a cluster, which expandCluster() grows through a queue of neighbours. The state
 * per row (visited, queued, label) links these steps, and getLabels() reads the result from it.
 * Neighbour lists live in one buffer that the next query overwrites, so each list must be used up
 * before another query.
 */
#include "vexo/algorithm/lcms-cluster-splitting/dbscan_clustering.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace vexo::algorithm::dbscan {

/// The rows' single-precision points sorted by RT, then m/z (NaN last, ties by row), with
/// the start of each run of equal RT. Rows of a cluster share few RT values (frame
/// ordinals), so a box query visits the RT runs inside the box and, in each, only the m/z
/// window. It applies the inclusive box test of every dimension in single precision and so
/// finds exactly the rows a box search over these points finds; a NaN coordinate or bound
/// never matches.
template <class Table>
struct DbscanClustering<Table>::SpatialIndex {
    std::vector<Entry> sorted;
    // Starting with a single 0 means zero runs, so a query before build() finds nothing instead of
    // underflowing the run count.
    std::vector<std::size_t> runStarts{0};  // of equal RT, and sorted.size() at the end
    std::vector<std::uint32_t> found;       // reused by every query

    // Orders NaN after all numbers and treats two NaNs as equal. Plain < would break the strict
    // weak ordering std::sort relies on.
    static bool less(float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

    void build(std::vector<Entry> entries) {
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            // Comparing in both directions detects a tie before moving on to the next key. The row
            // number decides last, which makes the order, and with it the cluster numbering,
            // reproducible.
            if (less(a.first.rt, b.first.rt) || less(b.first.rt, a.first.rt)) return less(a.first.rt, b.first.rt);
            if (less(a.first.mz, b.first.mz) || less(b.first.mz, a.first.mz)) return less(a.first.mz, b.first.mz);
            return a.second < b.second;
        });
        sorted = std::move(entries);
        runStarts.clear();
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            // Each NaN RT starts a run of its own, after all others, that no query reaches.
            if (i == 0 || !(sorted[i].first.rt == sorted[i - 1].first.rt)) runStarts.push_back(i);
        }
        // The closing entry lets run k always end at runStarts[k + 1]. RT values 1, 1, 2 give the
        // starts 0, 2, 3.
        runStarts.push_back(sorted.size());
    }

    /// Rows in [lower, upper] in all three dimensions, bounds included, by RT, then m/z.
    const std::vector<std::uint32_t>& query(const Point& lower, const Point& upper) {
        found.clear();
        // Written as a negated conjunction so that a NaN bound, for which every comparison is
        // false, also ends here with no rows.
        if (!(lower.rt <= upper.rt && lower.mz <= upper.mz && lower.mobility <= upper.mobility)) return found;
        const std::size_t runs = runStarts.size() - 1;
        // Binary search for the first run whose RT is not below the box. The closing entry is left
        // out of the range because it does not index an element of sorted.
        std::size_t run = static_cast<std::size_t>(
            std::partition_point(runStarts.begin(), runStarts.begin() + static_cast<std::ptrdiff_t>(runs),
                                 [&](std::size_t start) { return less(sorted[start].first.rt, lower.rt); }) -
            runStarts.begin());
        for (; run < runs && sorted[runStarts[run]].first.rt <= upper.rt; ++run) {
            const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(runStarts[run + 1]);
            // Within a run the points are ordered by m/z, so the window's start is again found by
            // binary search, and the loop stops at the first m/z above the box or at a NaN.
            auto it = std::partition_point(sorted.begin() + static_cast<std::ptrdiff_t>(runStarts[run]), end,
                                           [&](const Entry& e) { return less(e.first.mz, lower.mz); });
            for (; it != end && it->first.mz <= upper.mz; ++it) {
                const float mobility = it->first.mobility;
                // Mobility is not part of the sort order and has to be tested point by point.
                if (mobility >= lower.mobility && mobility <= upper.mobility) found.push_back(it->second);
            }
        }
        return found;
    }
};

template <class Table>
DbscanClustering<Table>::DbscanClustering()
    : tree_(std::make_unique<SpatialIndex>()),
      logger_(vexo::logging::Logger::getLogger("vexo.algorithm.clustering.dbscan")) {}

// Defined here because destroying tree_ needs the complete SpatialIndex, which exists only in this
// source file.
template <class Table>
DbscanClustering<Table>::~DbscanClustering() = default;

template <class Table>
void DbscanClustering<Table>::setParameters(double minSize, double eps, double mzEps, double mobilityEps,
                                            double rtEps) {
    // Values are stored unchecked; fit() rejects an unset combination. With normalisation on, the
    // three per-dimension distances apply to z-scores, that is, to multiples of the standard
    // deviation.
    VEXO_LOG_DEBUG(logger_) << "DbscanClustering::setParameters()";
    minSize_ = minSize;
    eps_ = eps;
    mzEps_ = mzEps;
    mobilityEps_ = mobilityEps;
    rtEps_ = rtEps;
}

namespace {

/// Replaces a column by its z-scores (mean and population standard deviation in one pass).
template <class T>
void standardize(std::vector<T>& column) {
    double sum = 0.0, variance = 0.0;
    double k = 0.0;
    for (const T& value : column) {
        const double x = static_cast<double>(value);
        k += 1.0;
        sum += x;
        // Updates the variance from the mean so far, which needs at least two values. For 1, 3, 5:
        // at 3 the mean is 2, d is 1 and the variance 1; at 5 the mean is 3, d is 2 and the
        // variance 2/3 * 1 + 4/2 = 8/3, the population variance. A single value leaves it at 0.
        if (k >= 2.0) {
            const double d = x - sum / k;
            variance = (k - 1.0) / k * variance + d * d / (k - 1.0);
        }
    }
    if (column.empty()) return;
    const double mean = sum / k;
    const double sd = std::sqrt(variance);
    for (T& value : column) value = static_cast<T>(standardScore(static_cast<double>(value), mean, sd));
}

}  // namespace

template <class Table>
void DbscanClustering<Table>::initialize(Table& table, const bool& normalise, const bool& useIntensities) {
    VEXO_LOG_TRACE(logger_) << "DbscanClustering::initialize()";
    const std::size_t n = table.size();
    // With weights of 1 the weight sum in fit() is simply the number of neighbours; intensities
    // replace them on request.
    weights_.assign(n, 1.0);
    if (normalise) {
        // This overwrites the caller's columns, so the table holds z-scores after fit(). It must
        // happen before the index is built, since queries take their centre from the same table.
        standardize(table.template getColumn<tags::RT>());
        standardize(table.template getColumn<tags::Mobility>());
        standardize(table.template getColumn<tags::MZ>());
    }
    if (useIntensities) {
        const auto& intensities = table.template getColumn<tags::Intensity>();
        for (std::size_t i = 0; i < n; ++i) weights_[i] = static_cast<double>(intensities[i]);
    }
    states_.assign(n, RowState{});
    seeds_.clear();
    // fit() increments before use, so the first cluster gets number 0, while -1 stays the label of
    // rows without a cluster.
    cluster_ = -1;
    const auto& rt = table.template getColumn<tags::RT>();
    const auto& mob = table.template getColumn<tags::Mobility>();
    const auto& mz = table.template getColumn<tags::MZ>();
    std::vector<Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries.push_back({Point{static_cast<float>(rt[i]), static_cast<float>(mob[i]), static_cast<float>(mz[i])},
                           static_cast<std::uint32_t>(i)});
    }
    tree_->build(std::move(entries));
}

template <class Table>
const std::vector<std::uint32_t>& DbscanClustering<Table>::neighbourRows(const Table& table, std::uint32_t row) const {
    if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::nearestNeighbors() of feature row " << row;
    const double rt = static_cast<double>(table.template value<tags::RT>(row));
    const double mob = static_cast<double>(table.template value<tags::Mobility>(row));
    const double mz = static_cast<double>(table.template value<tags::MZ>(row));
    // The bounds are computed in double and then rounded to float like the indexed points, so with
    // non-negative distances a row without NaN lies in its own box. An RT of 10 with a distance of
    // 2 gives 8 to 12, both included.
    const Point lower{static_cast<float>(rt - rtEps_), static_cast<float>(mob - mobilityEps_),
                      static_cast<float>(mz - mzEps_)};
    const Point upper{static_cast<float>(rt + rtEps_), static_cast<float>(mob + mobilityEps_),
                      static_cast<float>(mz + mzEps_)};
    return tree_->query(lower, upper);
}

template <class Table>
std::vector<typename DbscanClustering<Table>::Entry> DbscanClustering<Table>::nearestNeighbors(
    const Table& table, std::uint32_t row) const {
    // Copies the rows out of the shared buffer together with their coordinates, so the result
    // outlives the next query. The index must already have been built from this table.
    const auto& rows = neighbourRows(table, row);
    const auto& rt = table.template getColumn<tags::RT>();
    const auto& mob = table.template getColumn<tags::Mobility>();
    const auto& mz = table.template getColumn<tags::MZ>();
    std::vector<Entry> result;
    result.reserve(rows.size());
    for (const std::uint32_t r : rows) {
        result.push_back({Point{static_cast<float>(rt[r]), static_cast<float>(mob[r]), static_cast<float>(mz[r])}, r});
    }
    return result;
}

template <class Table>
void DbscanClustering<Table>::fit(Table& table, const bool& normalise, const bool& useIntensities) {
    VEXO_LOG_DEBUG(logger_) << "DbscanClustering::fit(): start clustering with dbscan";
    // One non-zero value among eps_ and mzEps_ is enough to pass, but minSize_ must always be set.
    if ((eps_ == 0.0 && mzEps_ == 0.0) || minSize_ == 0.0) {
        VEXO_THROW(std::runtime_error("DbscanClustering::fit(): Parameters not set"));
    }
    // The level is looked up once per run, since the loops below would otherwise ask the logger
    // for every row and neighbour.
    tracing_ = logger_.isEnabled(vexo::logging::Level::TRACE);
    initialize(table, normalise, useIntensities);
    const auto n = static_cast<std::uint32_t>(table.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::fit(): next row " << i;
        if (states_[i].visited) continue;
        states_[i].visited = true;
        const auto& neighbours = neighbourRows(table, i);
        double weight = 0.0;
        for (const std::uint32_t r : neighbours) weight += weights_[r];
        // The sum includes the row itself: with unit weights and a minimum of 3, two other rows in
        // the box suffice. A row rejected here keeps the label -1, but a cluster found later can
        // still take it in as a border row.
        if (weight < minSize_) {
            if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::fit(): noise Peak found: row " << i;
            continue;
        }
        ++cluster_;
        for (const std::uint32_t r : neighbours) {
            if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::fit(): neighbor row : " << r;
            // All neighbours must be queued before expandCluster() runs, because its queries
            // overwrite the buffer that neighbours refers to.
            enqueue(r);
        }
        expandCluster(table, i);
    }
}

template <class Table>
void DbscanClustering<Table>::enqueue(std::uint32_t row) {
    RowState& state = states_[row];
    // A row that already has a label stays with its first cluster, and the queued flag keeps a row
    // from entering twice when several neighbours reach it.
    if (state.label != -1 || state.queued) return;
    state.queued = true;
    seeds_.push_back(static_cast<std::int32_t>(row));
}

template <class Table>
void DbscanClustering<Table>::expandCluster(const Table& table, std::uint32_t seedRow) {
    VEXO_LOG_TRACE(logger_) << "DbscanClustering::expandCluster(), row " << seedRow;
    VEXO_LOG_TRACE(logger_) << "DbscanClustering::expandCluster(), set cluster nbr  " << cluster_;
    states_[seedRow].label = cluster_;
    while (!seeds_.empty()) {
        const std::int32_t r = seeds_.front();
        if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::expandCluster(): front queue is row: " << r;
        RowState& state = states_[static_cast<std::size_t>(r)];
        // A row visited before, such as one judged noise in fit(), is not searched again: it gets
        // the label below but brings in no neighbours.
        if (!state.visited) {
            state.visited = true;
            const auto& neighbours = neighbourRows(table, static_cast<std::uint32_t>(r));
            // Rows reached by expansion are core rows by count, not by weight.
            if (static_cast<double>(neighbours.size()) >= minSize_) {
                for (const std::uint32_t n : neighbours) {
                    if (tracing_)
                        VEXO_LOG_TRACE(logger_) << "DbscanClustering::expandCluster(): add to queue row " << n;
                    enqueue(n);
                }
            }
        }
        if (state.label == -1) {
            if (tracing_) {
                VEXO_LOG_TRACE(logger_) << "DbscanClustering::expandCluster(), set cluster nbr for row " << r;
                VEXO_LOG_TRACE(logger_) << "DbscanClustering::expandCluster(), set cluster nbr  " << cluster_;
            }
            state.label = cluster_;
        }
        if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::expandCluster(): queue pop row " << r;
        // The row stays queued until it has its label. It is usually among its own neighbours, and
        // clearing the flag earlier would let enqueue() add it again.
        state.queued = false;
        seeds_.pop_front();
    }
}

template <class Table>
std::vector<std::int32_t> DbscanClustering<Table>::getLabels() const {
    VEXO_LOG_DEBUG(logger_) << "DbscanClustering::getLabels(): return cluster assignment";
    // One label per table row, in row order: -1 for noise, otherwise the cluster number counted
    // from 0.
    std::vector<std::int32_t> labels(states_.size());
    for (std::size_t i = 0; i < states_.size(); ++i) labels[i] = states_[i].label;
    return labels;
}

// The member templates are defined in this source file, so another table type needs its own
// instantiation here to link.
template class DbscanClustering<Peaks4d>;

}  // namespace vexo::algorithm::dbscan
