#include "vexo/algorithm/lcms-clustering/detail/open_clusters_unique_table.hpp"

#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vexo::algorithm::timsclustering {

namespace {

/// Normal density; a sigma <= 0 or non-finite arguments raise std::domain_error.
double density(double x, double mean, double sigma) {
    return boost::math::pdf(boost::math::normal_distribution<double>(mean, sigma), x);
}

/// A double truncated to an unsigned 64-bit key: below 0 or NaN gives 0, too large saturates.
std::uint64_t truncateKey(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

enum class Goal { Largest, Smallest };
enum class Ties { FirstWins, LastWins };

struct Rule {
    Goal goal;
    Ties ties;
};

/// How scores compete (an unknown type fails when its first candidate is scored).
Rule ruleOf(ClusterSelectionType type) {
    switch (type) {
        case ClusterSelectionType::GaussianIntensityMatch: return {Goal::Smallest, Ties::FirstWins};
        case ClusterSelectionType::NormalizedDistance:
        case ClusterSelectionType::NormalizedDistanceGaussian:
        case ClusterSelectionType::NormalizedDistanceMaxIntensity: return {Goal::Smallest, Ties::LastWins};
        default: return {Goal::Largest, Ties::FirstWins};
    }
}

/// (a - b) / width, 0 when the width is 0.
double normalized(double a, double b, double width) { return width == 0.0 ? 0.0 : (a - b) / width; }

}  // namespace

std::uint64_t binKey(double x, double t) { return truncateKey((x - t) / t); }

TimsUniqueTable<TimsCluster>::TimsUniqueTable()
    : logger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims.map")),
      statisticsLogger_(logging::Logger::getLogger("vexo.algorithm.clustering.tims.map.statistics")) {}

TimsUniqueTable<TimsCluster>::~TimsUniqueTable() = default;

void TimsUniqueTable<TimsCluster>::clear() {
    bins_.clear();
    openClusters_.clear();
    totalNbrClosed_ = 0;
}

void TimsUniqueTable<TimsCluster>::setParameters(const ImsClusteringParameters& parameters) {
    parameters_ = parameters;
}

bool TimsUniqueTable<TimsCluster>::matches(const TimsCluster& c, const TimsCluster::TimsPeak& p) const {
    const auto& q = parameters_;
    const bool mzLimitTest = q.mzWindowMode == 2 || q.mzWindowMode == 4;
    const bool mzOk = mzLimitTest ? (p.mz >= c.mzMin - q.mzDistance && p.mz <= c.mzMax + q.mzDistance)
                                  : std::abs(c.statistics[0].mean - p.mz) < q.mzTolerance;
    if (!mzOk) return false;
    const bool mobLimitTest = q.mobilityWindowMode == 3 || q.mzWindowMode == 4;
    return mobLimitTest ? (p.mobility >= c.mobMin - q.mobilityDistance && p.mobility <= c.mobMax + q.mobilityDistance)
                        : std::abs(c.statistics[1].mean - p.mobility) < q.mobilityTolerance;
}

double TimsUniqueTable<TimsCluster>::score(const TimsCluster& c, const TimsCluster::TimsPeak& p) const {
    const auto& q = parameters_;
    const double mzMean = c.statistics[0].mean;
    const double mobMean = c.statistics[1].mean;
    const auto distance = [&](double m) {
        const double dmz = normalized(mzMean, p.mz, c.mzMin - c.mzMax);
        const double dmob = normalized(mobMean, p.mobility, std::abs(c.mobMin - c.mobMax));
        const double drt =
            normalized(c.statistics[2].mean, static_cast<double>(p.indexRt), std::abs(c.rtMin - c.rtMax));
        return dmz * dmz + dmob * dmob + drt * drt + m * m;
    };
    switch (q.clusterSelectionType) {
        case ClusterSelectionType::MaxSumIntensity: return c.sumI;
        case ClusterSelectionType::GaussianIntensityMatch:
            return std::abs(density(p.mz, mzMean, q.mzSigma) * c.sumI - p.intensity);
        case ClusterSelectionType::GaussianMzMobility:
            return density(p.mz, mzMean, q.mzSigma) * density(p.mobility, mobMean, q.mobilitySigma) * c.sumI;
        case ClusterSelectionType::GaussianMz: return density(p.mz, mzMean, q.mzSigma) * c.sumI;
        case ClusterSelectionType::NormalizedDistance: return distance(0.0);
        case ClusterSelectionType::NormalizedDistanceGaussian:
            return distance(std::abs(density(p.mobility, mobMean, q.mobilityDistance) - p.intensity) / c.maxI +
                            std::abs(density(p.mz, mzMean, q.mzDistance) - p.intensity) / c.maxI);
        case ClusterSelectionType::NormalizedDistanceMaxIntensity: return distance(1.0 - 1.0 / c.maxI);
        case ClusterSelectionType::MaxMeanIntensity: return c.sumI / static_cast<double>(c.peaks.size());
    }
    VEXO_LOG_ERROR(logger_) << "TimsUniqueTable::insert(): infeasible ClusterSelectionType "
                            << static_cast<std::int32_t>(q.clusterSelectionType);
    throwRuntime("TimsUniqueTable::insert(): infeasible ClusterSelectionType");
}

void TimsUniqueTable<TimsCluster>::insert(const TimsCluster::TimsPeak& p) {
    const double t = parameters_.mzTolerance;
    const std::uint64_t lower = truncateKey((p.mz - t - t) / t);
    const std::uint64_t upper = truncateKey((t + p.mz - t) / t);
    const Rule rule = ruleOf(parameters_.clusterSelectionType);
    double bestScore = rule.goal == Goal::Largest ? 0.0 : std::numeric_limits<double>::max();
    TimsCluster* best = nullptr;
    std::uint64_t bestKey = 0;
    for (std::uint64_t key = lower; upper >= lower; ++key) {
        auto [it, end] = bins_.equal_range(key);
        while (it != end) {
            const auto open = openClusters_.find(it->second);
            if (open == openClusters_.end()) {  // the cluster closed since: a stale entry
                it = bins_.erase(it);
                continue;
            }
            TimsCluster& c = open->second;
            if (matches(c, p)) {
                const double s = score(c, p);
                const bool better = rule.goal == Goal::Largest
                                        ? s > bestScore
                                        : (rule.ties == Ties::FirstWins ? s < bestScore : s <= bestScore);
                if (better) {
                    bestScore = s;
                    best = &c;
                    bestKey = key;
                }
            }
            ++it;
        }
        if (key == upper) break;
    }
    if (best == nullptr) {
        addCluster(TimsCluster(p));
        return;
    }
    best->addPeak(p);
    const std::uint64_t newKey = binKey(best->statistics[0].mean, t);
    if (newKey != bestKey) {
        auto [it, end] = bins_.equal_range(bestKey);
        for (; it != end; ++it) {
            if (it->second == best->id) {
                bins_.erase(it);
                break;
            }
        }
        bins_.emplace(newKey, best->id);
    }
}

void TimsUniqueTable<TimsCluster>::addCluster(TimsCluster&& c) {
    const std::uint64_t id = c.id;
    if (openClusters_.count(id) != 0) {
        VEXO_LOG_ERROR(logger_) << "Duplicate ID detected! " << id;
        return;
    }
    const std::uint64_t key = binKey(c.statistics[0].mean, parameters_.mzTolerance);
    openClusters_.emplace(id, std::move(c));
    bins_.emplace(key, id);
}

void TimsUniqueTable<TimsCluster>::finish(std::vector<TimsCluster>& closed, double rtIndex) {
    const std::uint64_t closedBefore = totalNbrClosed_;
    std::vector<std::pair<double, std::uint64_t>> byAge;
    byAge.reserve(openClusters_.size());
    for (const auto& [id, c] : openClusters_) byAge.emplace_back(c.rtMax, id);
    std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [rtMax, id] : byAge) {
        if (rtIndex - rtMax <= parameters_.rtDistanceInFrames) {
            VEXO_LOG_TRACE(logger_) << "TimsUniqueTable::finish(): rtIndex=" << rtIndex << ", closed "
                                    << totalNbrClosed_ - closedBefore << " clusters.";
            break;
        }
        const auto it = openClusters_.find(id);
        TimsCluster& c = it->second;
        if (c.size() >= parameters_.minClusterSize &&
            c.rtMax - c.rtMin + 1 >= static_cast<double>(parameters_.minClusterLength)) {
            VEXO_LOG_TRACE(logger_) << "Closing cluster " << c;
            closed.push_back(std::move(c));
            ++totalNbrClosed_;
        }
        openClusters_.erase(it);
    }
}

void TimsUniqueTable<TimsCluster>::printStatistics() const {
    if (!statisticsLogger_.isEnabled(logging::Level::INFO)) return;
    VEXO_LOG_INFO(statisticsLogger_) << "mymap has " << bins_.bucket_count() << " buckets:";
    std::size_t zeros = 0, largest = 0;
    for (std::size_t i = 0; i < bins_.bucket_count(); ++i) {
        const std::size_t n = bins_.bucket_size(i);
        if (n == 0) {
            ++zeros;
            continue;
        }
        largest = std::max(largest, n);
        VEXO_LOG_INFO(statisticsLogger_) << "bucket #" << i << " has " << n << " elements.";
    }
    VEXO_LOG_INFO(statisticsLogger_) << "max_size = " << bins_.max_size();
    VEXO_LOG_INFO(statisticsLogger_) << "max_bucket_count = " << bins_.max_bucket_count();
    VEXO_LOG_INFO(statisticsLogger_) << "# zeros: " << zeros;
    VEXO_LOG_INFO(statisticsLogger_) << "max bucket size: " << largest;
}

}  // namespace vexo::algorithm::timsclustering
