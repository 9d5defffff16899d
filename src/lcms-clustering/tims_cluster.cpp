/*
 * Keeps a running, intensity-weighted summary of a peak cluster, so that the mean, variance and
 * acceptance limits are known after each peak without going through the earlier ones. Constructors
 * and addPeak() lead to updateInsert(), which refuses peaks without positive intensity before it
 * changes anything. Ids come from an atomic counter shared by the process: a copy takes a new one,
 * a move carries the old one along.
 */
#include "vexo/algorithm/lcms-clustering/tims_cluster.hpp"

#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"
#include "vexo/datastructures/hash.hpp"
#include "vexo/logging/logger.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>

namespace vexo::algorithm::timsclustering {

namespace {

std::atomic<std::uint64_t> nextId{0};

const logging::Logger& clusterLogger() {
    static const logging::Logger logger = logging::Logger::getLogger("vexo.algorithm.clustering.tims.cluster");
    return logger;
}

constexpr double kHuge = std::numeric_limits<double>::max();
// Ids start at 0, so 0 could be a real parent; the largest value marks "none" instead.
constexpr std::uint64_t kNoParent = ~std::uint64_t{0};

std::uint64_t pairHash(double a, double b) {
    std::uint64_t seed = 0;
    hashCombine(seed, hashValue(a));
    hashCombine(seed, hashValue(b));
    return seed;
}

// The mean must be updated before the variance, whose formula uses the new mean and the old weight
// (total - w). Adding 13 with weight 2 to 10 with weight 1 gives mean 12 and variance 1 * 2 / 1 +
// 0 = 2, the same as (1 * 4 + 2 * 1) / 3 computed directly. For the first peak the old weight is
// 0, so the variance step is skipped to avoid dividing by it.
void update(TimsCluster::WeightedStatistics& s, double x, double w) {
    const double total = s.sumWeights + w;
    s.sumWeights = total;
    s.mean = ((total - w) * s.mean + w * x) / total;
    ++s.count;
    if (s.count > 1) s.variance = (x - s.mean) * (x - s.mean) * w / (total - w) + (total - w) * s.variance / total;
}

/// mean +- 2 sigma, narrowed to the observed extremes.
void limits(const TimsCluster::WeightedStatistics& s, double lowest, double highest, double& min, double& max) {
    // With values 10 and 13, mean 12 and variance 2, two sigma would reach from 9.17 to 14.83; the
    // observed extremes narrow that to 10 and 13.
    const double sd = std::sqrt(s.variance);
    const double lo = s.mean - 2 * sd;
    const double hi = s.mean + 2 * sd;
    min = lo > lowest ? lo : lowest;
    max = hi < highest ? hi : highest;
}

}  // namespace

std::string TimsCluster::TimsPeak::toString() const {
    std::ostringstream os;
    os << "TimsPeak: { IndexRT=" << indexRt << ", mobility=" << mobility << ", mz=" << mz << ", I=" << intensity << "}";
    return os.str();
}

TimsCluster::TimsCluster() : id(nextId.fetch_add(1)), parentId(kNoParent) {
    resetAllLimits();
    VEXO_LOG_TRACE(clusterLogger()) << "TimsCluster #" << id << " constructed.";
}

// Leaves the counter alone, so keeping such an id unique is up to the caller, for instance by
// reserving it with takeIds().
TimsCluster::TimsCluster(GivenId given) : id(given.id), parentId(kNoParent) {
    resetAllLimits();
    VEXO_LOG_TRACE(clusterLogger()) << "TimsCluster #" << id << " constructed.";
}

TimsCluster::TimsCluster(const TimsPeak& first) : TimsCluster() { startWith(first); }

TimsCluster::TimsCluster(const TimsPeak& first, std::uint64_t givenId) : TimsCluster(GivenId{givenId}) {
    startWith(first);
}

// Enters the peak into the statistics but does not store it: `peaks` stays empty, and hash() and
// toString() report size 0.
TimsCluster::TimsCluster(const TimsPeak& first, std::uint64_t givenId, SummaryOnly) : TimsCluster(GivenId{givenId}) {
    resetSummary();
    updateInsert(first);
}

void TimsCluster::resetSummary() {
    for (auto& s : statistics) s = WeightedStatistics{};
    resetLimits(SeparationDimension::Mobility);
    resetLimits(SeparationDimension::Mz);
    resetLimits(SeparationDimension::Rt);
}

void TimsCluster::startWith(const TimsPeak& first) {
    peaks.push_back(first);
    resetSummary();
    for (const auto& p : peaks) updateInsert(p);
}

// A copy gets its own id but keeps the parent, so code that identifies clusters by id has to move
// them.
TimsCluster::TimsCluster(const TimsCluster& o) : id(nextId.fetch_add(1)), parentId(o.parentId), peaks(o.peaks) {
    copySummary(o);
    VEXO_LOG_TRACE(clusterLogger()) << "TimsCluster #" << id << " copy-constructed from TimsCluster #" << o.id;
}

// Being noexcept lets a growing std::vector move its clusters; otherwise it would copy them, and
// each would get a new id.
TimsCluster::TimsCluster(TimsCluster&& o) noexcept : id(o.id), parentId(o.parentId), peaks(std::move(o.peaks)) {
    copySummary(o);
    VEXO_LOG_TRACE(clusterLogger()) << "TimsCluster #" << id << " move-constructed";
}

TimsCluster& TimsCluster::operator=(TimsCluster&& o) noexcept {
    if (this == &o) return *this;
    id = o.id;
    parentId = o.parentId;
    copySummary(o);
    peaks = std::move(o.peaks);
    return *this;
}

// Holds what copies and moves share besides id, parent and peaks. A new summary field has to be
// added here, or it is lost whenever a cluster is copied or moved.
void TimsCluster::copySummary(const TimsCluster& o) {
    maxI = o.maxI;
    sumI = o.sumI;
    mzLowest = o.mzLowest;
    mzHighest = o.mzHighest;
    mobLowest = o.mobLowest;
    mobHighest = o.mobHighest;
    std::copy(std::begin(o.statistics), std::end(o.statistics), std::begin(statistics));
    mzMin = o.mzMin;
    mzMax = o.mzMax;
    mobMin = o.mobMin;
    mobMax = o.mobMax;
    rtMin = o.rtMin;
    rtMax = o.rtMax;
}

TimsCluster::~TimsCluster() { VEXO_LOG_TRACE(clusterLogger()) << "TimsCluster #" << id << " destroyed."; }

std::uint64_t TimsCluster::peekNextId() { return nextId.load(); }

// Reserves n consecutive ids in one atomic step and returns the first; 5 ids from 100 are 100 to
// 104.
std::uint64_t TimsCluster::takeIds(std::uint64_t n) { return nextId.fetch_add(n); }

// Leaves each range inverted, with the minimum above the maximum, so that the first peak replaces
// both ends.
void TimsCluster::resetAllLimits() {
    mzMin = mzLowest = mobMin = mobLowest = rtMin = kHuge;
    mzMax = mzHighest = mobMax = mobHighest = rtMax = -kHuge;
}

// The peak is stored first, so a failed allocation leaves the summary untouched. If updateInsert()
// refuses the peak, it does so before any change, and removing the peak restores the cluster.
void TimsCluster::addPeak(const TimsPeak& peak) {
    peaks.push_back(peak);
    try {
        updateInsert(peak);
    } catch (...) {
        peaks.pop_back();  // a refused peak does not stay in the cluster
        throw;
    }
}

void TimsCluster::updateInsert(const TimsPeak& p) {
    const double w = p.intensity;
    // Written as a negation so that NaN is refused too. A weight of 0 in the first peak would make
    // update() divide by zero.
    if (!(w > 0)) {
        VEXO_LOG_ERROR(clusterLogger()) << "Empty TimsPeak: { IndexRT=" << p.indexRt << ", mobility=" << p.mobility
                                        << ", mz=" << p.mz << ", I=" << p.intensity << "}";
        throwRuntime("TimsCluster<TMap,Tpeak>::updateInsert(): empty peak");
    }
    const double rt = static_cast<double>(p.indexRt);
    update(statistics[0], p.mz, w);
    update(statistics[1], p.mobility, w);
    update(statistics[2], rt, w);
    mzLowest = std::min(mzLowest, p.mz);
    mzHighest = std::max(mzHighest, p.mz);
    // The extremes must already include this peak, because limits() narrows the window to them.
    limits(statistics[0], mzLowest, mzHighest, mzMin, mzMax);
    mobLowest = std::min(mobLowest, p.mobility);
    mobHighest = std::max(mobHighest, p.mobility);
    limits(statistics[1], mobLowest, mobHighest, mobMin, mobMax);
    // Unlike m/z and mobility, the frame range is the plain extremes, so rtMax is the last frame
    // that contributed a peak.
    rtMin = std::min(rtMin, rt);
    rtMax = std::max(rtMax, rt);
    if (w > maxI) maxI = w;
    sumI += w;
}

double TimsCluster::getCentroid(SeparationDimension d) const {
    // The enum value is used as an index: m/z is at 0, mobility at 1 and the frame at 2, so the
    // enum's numbering has to follow updateInsert().
    const auto i = static_cast<int>(d);
    if (i < 0 || i > 2) {
        VEXO_LOG_ERROR(clusterLogger()) << "TimsCluster::getCentroid(): infeasible SeparationDimension";
        throwRuntime("TimsCluster::getCentroid(): infeasible SeparationDimension");
    }
    return statistics[i].mean;
}

double TimsCluster::getWeightedVariance(SeparationDimension d) const {
    const auto i = static_cast<int>(d);
    if (i < 0 || i > 2) {
        VEXO_LOG_ERROR(clusterLogger()) << "TimsCluster::getWeightedVariance(): infeasible SeparationDimension";
        throwRuntime("TimsCluster::getWeightedVariance): infeasible SeparationDimension");
    }
    return statistics[i].variance;
}

void TimsCluster::resetLimits(SeparationDimension d) {
    switch (d) {
        case SeparationDimension::Mz:
            mzMin = mzLowest = kHuge;
            mzMax = mzHighest = -kHuge;
            return;
        case SeparationDimension::Mobility:
            mobMin = mobLowest = kHuge;
            mobMax = mobHighest = -kHuge;
            return;
        case SeparationDimension::Rt:
            rtMin = kHuge;
            rtMax = -kHuge;
            return;
    }
    // Each handled dimension returns above, so only a value outside the enum gets here.
    VEXO_LOG_ERROR(clusterLogger()) << "TimsCluster::resetLimits(): infeasible SeparationDimension";
    throwRuntime("TimsCluster::resetLimits(): infeasible SeparationDimension");
}

// Covers the summary and the number of peaks, but neither the id nor the peaks themselves. A copy
// therefore hashes like its original, and different peaks with an equal summary collide.
std::uint64_t TimsCluster::hash() const {
    std::uint64_t seed = 0;
    hashCombine(seed, hashValue(maxI));
    hashCombine(seed, hashValue(sumI));
    hashCombine(seed, pairHash(mzLowest, mzHighest));
    hashCombine(seed, pairHash(mzMin, mzMax));
    hashCombine(seed, pairHash(mobLowest, mobHighest));
    hashCombine(seed, pairHash(mobMin, mobMax));
    hashCombine(seed, pairHash(rtMin, rtMax));
    hashCombine(seed, hashValue(static_cast<std::uint64_t>(peaks.size())));
    return seed;
}

std::string TimsCluster::toString() const {
    std::ostringstream os;
    // The default of 6 significant digits would hide small m/z differences, such as that between
    // 500.0125 and 500.0121.
    os.precision(16);
    os << "{ id=" << id << ", hash=" << hash() << ", size=" << peaks.size() << ", mzAvg=" << statistics[0].mean
       << ", mzMin=" << mzMin << ", mzMax=" << mzMax << ", mobAvg=" << statistics[1].mean << ", mobMin=" << mobMin
       << ", mobMax=" << mobMax << ", rtAvg=" << statistics[2].mean << ", rtMin=" << rtMin << ", rtMax=" << rtMax
       << ", maxI=" << maxI << ", sumI=" << sumI << ", peaks=\n";
    for (const auto& p : peaks) {
        os << "\t { indexRt=" << p.indexRt << ", mobility=" << p.mobility << ", mz=" << p.mz << ", I=" << p.intensity
           << "}\n";
    }
    os << "}";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const TimsCluster& cluster) { return os << cluster.toString(); }

}  // namespace vexo::algorithm::timsclustering
