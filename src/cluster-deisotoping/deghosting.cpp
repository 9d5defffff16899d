// Deghosting: weak copies of abundant raster clusters at nearby m/z are removed.

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/rasterization.hpp"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <algorithm>
#include <iterator>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using GeoPoint = bg::model::point<double, 3, bg::cs::cartesian>;
using GeoBox = bg::model::box<GeoPoint>;
using GhostTree = bgi::rtree<std::pair<GeoBox, unsigned long long>, bgi::quadratic<16, 4>>;

constexpr std::uint64_t kProgressEvery = 10'000;

struct GhostRecord {
    double ghostIntensity = 0;
    double halfIntensity = 0;
    bool ghost = false;
    RasterCluster* cluster = nullptr;
    OcvMat mask;
};

GeoBox geoBox(const Box3D& box) {
    if (!box.mobility) throwLogic("in Box3D::box3d(): mobility not set");
    return {{box.rt.lower, box.mz.lower, box.mobility->lower}, {box.rt.upper, box.mz.upper, box.mobility->upper}};
}

OcvMat& ghostMask(GhostRecord& record, const std::shared_ptr<MemoryAllocator>& pool) {
    if (!record.mask.empty() && record.mask.mat.total() > 0) return record.mask;
    const cv::Mat& image = record.cluster->getIntensIntType();
    record.mask = OcvMat(image.rows, image.cols, CV_8U, pool, 1.0);
    return record.mask;
}

void accumulateGhostIntensity(GhostRecord& record, const RasterCluster& abundant, float threshold,
                              const std::shared_ptr<MemoryAllocator>& pool) {
    const RasterCluster& candidate = *record.cluster;
    if (&candidate == &abundant) return;
    const cv::Mat& a = abundant.getIntensIntType();
    const cv::Mat& c = candidate.getIntensIntType();
    OcvMat& mask = ghostMask(record, pool);
    const RasterOverlap o = candidate.getOverlap(abundant);
    if (o.pixels == 0) return;
    const auto f = static_cast<float>(abundant.m_intensScale / candidate.m_intensScale * threshold);
    double sum = 0;
    for (int r = 0; r < o.height; ++r) {
        auto* m = mask.mat.ptr<std::uint8_t>(o.thisRow + r) + o.thisCol;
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

void reportAndPoll(const nupf::IAlgorithmCallback* callback, std::size_t i, std::size_t n, double start, double span) {
    if (callback == nullptr) return;
    if (i % kProgressEvery == 0)
        callback->reportProgress(static_cast<double>(i) * span / static_cast<double>(n) + start);
    if (callback->isCancelled()) throw CancelRequested();
}

/// Marks the ghosts among the clusters of `records`, visiting the brightest raw peak first.
void markGhosts(std::vector<GhostRecord>& records, float multiplier, const nupf::IAlgorithmCallback* callback) {
    const std::size_t n = records.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&records](std::size_t x, std::size_t y) {
        const RasterCluster& a = *records[x].cluster;
        const RasterCluster& b = *records[y].cluster;
        if (a.m_maxRawPeakIntensity != b.m_maxRawPeakIntensity)
            return a.m_maxRawPeakIntensity > b.m_maxRawPeakIntensity;
        return a.m_id < b.m_id;
    });
    // Packed in one go: what a query finds does not depend on how the tree was built, and
    // a candidate's test changes only that candidate, so the order of the finds is free.
    std::vector<std::pair<GeoBox, unsigned long long>> boxes;
    boxes.reserve(n);
    for (std::size_t i : order) boxes.emplace_back(geoBox(records[i].cluster->getBox(false, false)), i);
    const GhostTree tree(boxes.begin(), boxes.end());
    const auto maskPool = std::make_shared<MemoryPool>(1'000'000, 100'000'000);
    for (std::size_t pos = 0; pos < n; ++pos) {
        GhostRecord& ra = records[order[pos]];
        if (!ra.ghost) {
            const RasterCluster& a = *ra.cluster;
            Box3D query = a.getBox(false, false);
            query.mz = {a.getMz() - 2, a.getMz() + 2};
            std::vector<std::pair<GeoBox, unsigned long long>> found;
            tree.query(bgi::intersects(geoBox(query)), std::back_inserter(found));
            for (const auto& [box, index] : found) {
                GhostRecord& rc = records[index];
                if (rc.ghost) continue;
                const float threshold = std::min(ghostFactor(rc.cluster->getMz() - a.getMz()) * multiplier, 0.8f);
                accumulateGhostIntensity(rc, a, threshold, maskPool);
            }
        }
        reportAndPoll(callback, pos, n, 0.48, 0.13);
    }
    for (auto& r : records) r.mask.release();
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
                         float multiplier, const nupf::IAlgorithmCallback* callback) {
    std::vector<GhostRecord> records(container->clusters.size());
    for (std::size_t i = 0; i < records.size(); ++i) records[i].cluster = container->clusters[i];
    markGhosts(records, multiplier, callback);
    auto fresh = std::make_shared<RasterContainer>();
    std::shared_ptr<FlatClusterContainer> freshStore;
    if (peakStore) freshStore = std::make_shared<FlatClusterContainer>();
    const std::size_t n = records.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!records[i].ghost) {
            fresh->store(std::move(*container->clusters[i]));
            if (peakStore) freshStore->copyCluster(*peakStore, i);
        }
        container->destroy(i);
        if (peakStore) peakStore->release(i);
        reportAndPoll(callback, i, n, 0.61, 0.04);
    }
    container = std::move(fresh);
    if (peakStore) peakStore = std::move(freshStore);
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
