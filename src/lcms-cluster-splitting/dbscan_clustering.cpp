// Boost.Geometry's R-tree still includes a header Boost has deprecated.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include "vexo/algorithm/lcms-cluster-splitting/dbscan_clustering.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cmath>
#include <stdexcept>

namespace vexo::algorithm::dbscan {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using BoxPoint = bg::model::point<float, 3, bg::cs::cartesian>;
using IndexEntry = std::pair<BoxPoint, std::uint32_t>;

template <class Table>
struct DbscanClustering<Table>::SpatialIndex {
    bgi::rtree<IndexEntry, bgi::quadratic<16>> tree;
    std::vector<IndexEntry> found;  // reused by every query
};

template <class Table>
DbscanClustering<Table>::DbscanClustering()
    : tree_(std::make_unique<SpatialIndex>()),
      logger_(vexo::logging::Logger::getLogger("vexo.algorithm.clustering.dbscan")) {}

template <class Table>
DbscanClustering<Table>::~DbscanClustering() = default;

template <class Table>
void DbscanClustering<Table>::setParameters(double minSize, double eps, double mzEps, double mobilityEps,
                                            double rtEps) {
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
    weights_.assign(n, 1.0);
    if (normalise) {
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
    cluster_ = -1;
    const auto& rt = table.template getColumn<tags::RT>();
    const auto& mob = table.template getColumn<tags::Mobility>();
    const auto& mz = table.template getColumn<tags::MZ>();
    std::vector<IndexEntry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries.emplace_back(BoxPoint(static_cast<float>(rt[i]), static_cast<float>(mob[i]), static_cast<float>(mz[i])),
                             static_cast<std::uint32_t>(i));
    }
    // Bulk loading packs the tree in one pass, much faster than inserting point by point.
    tree_->tree = bgi::rtree<IndexEntry, bgi::quadratic<16>>(entries.begin(), entries.end());
}

template <class Table>
std::vector<typename DbscanClustering<Table>::Entry> DbscanClustering<Table>::nearestNeighbors(
    const Table& table, std::uint32_t row) const {
    if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::nearestNeighbors() of feature row " << row;
    const double rt = static_cast<double>(table.template value<tags::RT>(row));
    const double mob = static_cast<double>(table.template value<tags::Mobility>(row));
    const double mz = static_cast<double>(table.template value<tags::MZ>(row));
    const BoxPoint lower(static_cast<float>(rt - rtEps_), static_cast<float>(mob - mobilityEps_),
                         static_cast<float>(mz - mzEps_));
    const BoxPoint upper(static_cast<float>(rt + rtEps_), static_cast<float>(mob + mobilityEps_),
                         static_cast<float>(mz + mzEps_));
    auto& found = tree_->found;
    found.clear();
    tree_->tree.query(bgi::covered_by(bg::model::box<BoxPoint>(lower, upper)), std::back_inserter(found));
    std::vector<Entry> result;
    result.reserve(found.size());
    for (const auto& [p, row] : found) {
        result.push_back({Point{bg::get<0>(p), bg::get<1>(p), bg::get<2>(p)}, row});
    }
    return result;
}

template <class Table>
void DbscanClustering<Table>::fit(Table& table, const bool& normalise, const bool& useIntensities) {
    VEXO_LOG_DEBUG(logger_) << "DbscanClustering::fit(): start clustering with dbscan";
    if ((eps_ == 0.0 && mzEps_ == 0.0) || minSize_ == 0.0) {
        VEXO_THROW(std::runtime_error("DbscanClustering::fit(): Parameters not set"));
    }
    tracing_ = logger_.isEnabled(vexo::logging::Level::TRACE);
    initialize(table, normalise, useIntensities);
    const auto n = static_cast<std::uint32_t>(table.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::fit(): next row " << i;
        if (states_[i].visited) continue;
        states_[i].visited = true;
        const auto neighbours = nearestNeighbors(table, i);
        double weight = 0.0;
        for (const auto& e : neighbours) weight += weights_[e.second];
        if (weight < minSize_) {
            if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::fit(): noise Peak found: row " << i;
            continue;
        }
        ++cluster_;
        for (const auto& e : neighbours) {
            if (tracing_) VEXO_LOG_TRACE(logger_) << "DbscanClustering::fit(): neighbor row : " << e.second;
            enqueue(e.second);
        }
        expandCluster(table, i);
    }
}

template <class Table>
void DbscanClustering<Table>::enqueue(std::uint32_t row) {
    RowState& state = states_[row];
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
        if (!state.visited) {
            state.visited = true;
            const auto neighbours = nearestNeighbors(table, static_cast<std::uint32_t>(r));
            // Rows reached by expansion are core rows by count, not by weight.
            if (static_cast<double>(neighbours.size()) >= minSize_) {
                for (const auto& e : neighbours) {
                    if (tracing_) {
                        VEXO_LOG_TRACE(logger_) << "DbscanClustering::expandCluster(): add to queue row " << e.second;
                    }
                    enqueue(e.second);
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
        state.queued = false;
        seeds_.pop_front();
    }
}

template <class Table>
std::vector<std::int32_t> DbscanClustering<Table>::getLabels() const {
    VEXO_LOG_DEBUG(logger_) << "DbscanClustering::getLabels(): return cluster assignment";
    std::vector<std::int32_t> labels(states_.size());
    for (std::size_t i = 0; i < states_.size(); ++i) labels[i] = states_[i].label;
    return labels;
}

template class DbscanClustering<Peaks4d>;

}  // namespace vexo::algorithm::dbscan
