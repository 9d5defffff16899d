// Deghosting: weak copies of abundant raster clusters at nearby m/z are removed.

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/rasterization.hpp"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using GeoPoint = bg::model::point<double, 3, bg::cs::cartesian>;
using GeoBox = bg::model::box<GeoPoint>;
using GhostTree = bgi::rtree<std::pair<GeoBox, unsigned long long>, bgi::quadratic<16, 4>>;

constexpr std::uint64_t kProgressEvery = 10'000;
/// Rounds of the concurrent search before it gives way to the search in order.
constexpr int kMaxRounds = 32;

/// What the abundant clusters took of one candidate so far: the intensity under them and the
/// pixels not yet counted (1) or counted (0).
struct GhostRecord {
    double ghostIntensity = 0;
    double halfIntensity = 0;
    bool ghost = false;
    RasterCluster* cluster = nullptr;
    std::vector<std::uint8_t> mask;

    void reset() {
        ghostIntensity = 0;
        halfIntensity = 0;
        ghost = false;
        std::fill(mask.begin(), mask.end(), std::uint8_t{1});
    }
};

GeoBox geoBox(const Box3D& box) {
    if (!box.mobility) throwLogic("in Box3D::box3d(): mobility not set");
    return {{box.rt.lower, box.mz.lower, box.mobility->lower}, {box.rt.upper, box.mz.upper, box.mobility->upper}};
}

/// Counts the candidate's pixels the abundant cluster outshines by the threshold, each pixel
/// once over all abundant clusters; marks the candidate a ghost once they hold more than half
/// of its intensity.
void accumulateGhostIntensity(GhostRecord& record, const RasterCluster& abundant, float threshold) {
    const RasterCluster& candidate = *record.cluster;
    if (&candidate == &abundant) return;
    const cv::Mat& a = abundant.getIntensIntType();
    const cv::Mat& c = candidate.getIntensIntType();
    if (record.mask.empty()) record.mask.assign(static_cast<std::size_t>(c.rows) * c.cols, std::uint8_t{1});
    const RasterOverlap o = candidate.getOverlap(abundant);
    if (o.pixels == 0) return;
    const auto f = static_cast<float>(abundant.m_intensScale / candidate.m_intensScale * threshold);
    double sum = 0;
    for (int r = 0; r < o.height; ++r) {
        std::uint8_t* m = record.mask.data() + static_cast<std::size_t>(o.thisRow + r) * c.cols + o.thisCol;
        const auto* cRow = c.ptr<std::uint16_t>(o.thisRow + r) + o.thisCol;
        const auto* aRow = a.ptr<std::uint16_t>(o.otherRow + r) + o.otherCol;
        for (int k = 0; k < o.width; ++k) {
            if (m[k] == 1 && static_cast<float>(cRow[k]) < static_cast<float>(aRow[k]) * f) {
                m[k] = 0;
                sum += cRow[k];
            }
        }
    }
    record.ghostIntensity += candidate.m_intensScale * sum;
    if (record.halfIntensity < 1e-7) record.halfIntensity = candidate.m_intensScale * cv::sum(c)[0] * 0.5;
    if (record.ghostIntensity > record.halfIntensity) record.ghost = true;
}

void accumulate(GhostRecord& candidate, const RasterCluster& abundant, float multiplier) {
    const float threshold = std::min(ghostFactor(candidate.cluster->getMz() - abundant.getMz()) * multiplier, 0.8f);
    accumulateGhostIntensity(candidate, abundant, threshold);
}

void reportAndPoll(const nupf::IAlgorithmCallback* callback, std::size_t i, std::size_t n, double start, double span) {
    if (callback == nullptr) return;
    if (i % kProgressEvery == 0)
        callback->reportProgress(static_cast<double>(i) * span / static_cast<double>(n) + start);
    if (callback->isCancelled()) throw CancelRequested();
}

/// The clusters by the brightest raw peak, the brightest first; ties by id.
std::vector<std::size_t> abundanceOrder(const std::vector<GhostRecord>& records) {
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&records](std::size_t x, std::size_t y) {
        const RasterCluster& a = *records[x].cluster;
        const RasterCluster& b = *records[y].cluster;
        if (a.m_maxRawPeakIntensity != b.m_maxRawPeakIntensity)
            return a.m_maxRawPeakIntensity > b.m_maxRawPeakIntensity;
        return a.m_id < b.m_id;
    });
    return order;
}

/// The box around an abundant cluster in which it may outshine others: its own, 2 m/z either side.
GeoBox searchBox(const RasterCluster& a) {
    Box3D query = a.getBox(false, false);
    query.mz = {a.getMz() - 2, a.getMz() + 2};
    return geoBox(query);
}

/// Packed in one go: what a query finds does not depend on how the tree was built, and a
/// candidate's test changes only that candidate, so the order of the finds is free.
GhostTree boxTree(const std::vector<GhostRecord>& records, const std::vector<std::size_t>& order) {
    std::vector<std::pair<GeoBox, unsigned long long>> boxes;
    boxes.reserve(order.size());
    for (std::size_t i : order) boxes.emplace_back(geoBox(records[i].cluster->getBox(false, false)), i);
    return GhostTree(boxes.begin(), boxes.end());
}

/// Marks the ghosts, visiting the abundant clusters in order: one that is a ghost by its turn
/// outshines nothing.
void markGhostsInOrder(std::vector<GhostRecord>& records, float multiplier, const nupf::IAlgorithmCallback* callback) {
    const std::size_t n = records.size();
    const std::vector<std::size_t> order = abundanceOrder(records);
    const GhostTree tree = boxTree(records, order);
    std::vector<std::pair<GeoBox, unsigned long long>> found;
    for (std::size_t pos = 0; pos < n; ++pos) {
        GhostRecord& ra = records[order[pos]];
        if (!ra.ghost) {
            found.clear();
            tree.query(bgi::intersects(searchBox(*ra.cluster)), std::back_inserter(found));
            for (const auto& [box, index] : found) {
                GhostRecord& rc = records[index];
                if (!rc.ghost) accumulate(rc, *ra.cluster, multiplier);
            }
        }
        reportAndPoll(callback, pos, n, 0.48, 0.13);
    }
}

/// The same marks, found on all workers. A candidate only ever gains from the abundant
/// clusters that find it, in their order, and stops gaining once it is a ghost; so given which
/// clusters outshine (those not ghosts by their turn), each candidate's fate is its own
/// computation. That set is found by rounds: assume every cluster outshines, work out every
/// candidate, correct the assumption, work out again the candidates of clusters whose part
/// changed, until nothing changes. Each round settles at least the first cluster still wrong
/// (its turn depends only on clusters before it), and a settled assumption is the one the visit
/// in order makes. Returns false if the rounds ran out (the records are then undefined).
bool markGhostsConcurrently(std::vector<GhostRecord>& records, float multiplier,
                            const nupf::IAlgorithmCallback* callback) {
    const std::size_t n = records.size();
    if (n >= std::numeric_limits<std::uint32_t>::max()) return false;  // turns and clusters are 32-bit here
    const std::vector<std::size_t> order = abundanceOrder(records);
    const GhostTree tree = boxTree(records, order);
    reportAndPoll(callback, 0, n, 0.48, 0.13);

    // the candidates each abundant cluster finds, by its turn
    std::vector<std::vector<std::uint32_t>> finds(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
        std::vector<std::pair<GeoBox, unsigned long long>> found;
        for (std::size_t pos = range.begin(); pos < range.end(); ++pos) {
            found.clear();
            tree.query(bgi::intersects(searchBox(*records[order[pos]].cluster)), std::back_inserter(found));
            auto& f = finds[pos];
            f.reserve(found.size());
            for (const auto& hit : found) {
                if (hit.second != order[pos]) f.push_back(static_cast<std::uint32_t>(hit.second));
            }
        }
    });
    // who finds each candidate, in turn order
    std::vector<std::uint64_t> start(n + 1, 0);
    for (const auto& f : finds) {
        for (std::uint32_t c : f) ++start[c + 1];
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<std::uint32_t> finders(start[n]);
    {
        std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
        for (std::size_t pos = 0; pos < n; ++pos) {
            for (std::uint32_t c : finds[pos]) finders[next[c]++] = static_cast<std::uint32_t>(pos);
        }
    }
    reportAndPoll(callback, 0, n, 0.53, 0.13);

    std::vector<std::uint8_t> outshines(n, 1);  // by turn
    constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> ghostFrom(n, kNever);  // by cluster: the turn that made it a ghost
    const auto work = [&](std::size_t c) {
        GhostRecord& record = records[c];
        record.reset();
        ghostFrom[c] = kNever;
        for (std::uint64_t k = start[c]; k < start[c + 1]; ++k) {
            const std::uint32_t pos = finders[k];
            if (!outshines[pos]) continue;
            accumulate(record, *records[order[pos]].cluster, multiplier);
            if (record.ghost) {
                ghostFrom[c] = pos;
                return;
            }
        }
    };
    std::vector<std::uint32_t> pending(n);
    for (std::size_t c = 0; c < n; ++c) pending[c] = static_cast<std::uint32_t>(c);
    for (int round = 0; round < kMaxRounds; ++round) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pending.size(), 64),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i < range.end(); ++i) work(pending[i]);
                          });
        reportAndPoll(callback, 0, n, 0.58, 0.13);
        std::vector<std::uint8_t> again(n, 0);
        bool changed = false;
        for (std::size_t pos = 0; pos < n; ++pos) {
            const std::uint8_t now = ghostFrom[order[pos]] < pos ? 0 : 1;
            if (now == outshines[pos]) continue;
            outshines[pos] = now;
            changed = true;
            for (std::uint32_t c : finds[pos]) again[c] = 1;
        }
        if (!changed) return true;
        pending.clear();
        for (std::size_t c = 0; c < n; ++c) {
            if (again[c]) pending.push_back(static_cast<std::uint32_t>(c));
        }
    }
    return false;
}

}  // namespace

float ghostFactor(double d) {
    if (d > 1) return 0.011f;
    if (d > 0.5) return 0.016f;
    if (d > 0.1) return 0.028f;
    if (d > 0) return 0.6f;
    if (d > -0.14) return 0.3f;
    if (d > -1) return 0.003f;
    return 0.0008f;
}

void removeGhostClusters(std::shared_ptr<RasterContainer>& container, std::shared_ptr<FlatClusterContainer>& peakStore,
                         float multiplier, const nupf::IAlgorithmCallback* callback, GhostSearch search) {
    std::vector<GhostRecord> records(container->clusters.size());
    for (std::size_t i = 0; i < records.size(); ++i) records[i].cluster = container->clusters[i];
    if (search == GhostSearch::InOrder || !markGhostsConcurrently(records, multiplier, callback)) {
        for (auto& r : records) r.reset();
        markGhostsInOrder(records, multiplier, callback);
    }
    for (auto& r : records) r.mask = {};
    // the ghosts leave; the others keep their storage and their order
    std::shared_ptr<FlatClusterContainer> freshStore;
    if (peakStore) freshStore = std::make_shared<FlatClusterContainer>();
    const std::size_t n = records.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (records[i].ghost) {
            container->destroy(i);
        } else if (peakStore) {
            freshStore->copyCluster(*peakStore, i);
        }
        if (peakStore) peakStore->release(i);
        reportAndPoll(callback, i, n, 0.61, 0.04);
    }
    container->dropDestroyed();
    if (peakStore) peakStore = std::move(freshStore);
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
