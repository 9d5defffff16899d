// Construction and storage of raster clusters, and their container.

#include "vexo/algorithm/cluster-deisotoping/raster_cluster.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <new>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// Projection and m/z statistics treat values at or below this as empty. It also keeps the division
// by intensity in threeDToTwoD away from zero.
constexpr float kMinIntensity = 1e-5f;

}  // namespace

// The order of the steps matters. The projection sets the images and the apex, cropping needs the
// apex and shifts the offsets, smoothing changes the m/z codes that the statistics then read, and
// the size check needs the final offsets and dimensions.
RasterCluster::RasterCluster(const ClusterRasterBlock& block, std::shared_ptr<MemoryAllocator> workPool,
                             const ClusterPreparationParameters& prep, std::shared_ptr<const Raster> raster,
                             std::uint64_t id)
    : m_intervalRt(block.rt),
      m_intervalMob(block.mobility),
      m_intervalMz(block.mz),
      m_imageIntervalMz{-DBL_MAX, DBL_MAX},
      m_raster(std::move(raster)),
      m_rtOffset(block.firstRt),
      m_mobOffset(block.firstMobility),
      m_maxRawPeakIntensity(block.apexIntensity),
      m_numRawPeaks(block.peakCount),
      m_id(id) {
    // In double: the product of six sizes overflows 32 bits once they reach about 40.
    const double volume = static_cast<double>(prep.timsVoxelSzRt) * prep.timsVoxelSzMob * prep.timsVoxelSzMz *
                          prep.timsFilterSzRt * prep.timsFilterSzMob * prep.timsFilterSzMz;
    // The factor is 100 divided by the product of voxel and filter sizes: with all six sizes at 2
    // the product is 64 and the factor 1.5625.
    threeDToTwoD(block, workPool, static_cast<float>(100.0 / volume));
    cropToFraction(prep.timsCutoffFraction);
    smoothMz(prep.timsKSizeMz, workPool);
    computeMzStats();
    checkRasterSize();
}

// Builds one segment of a split parent. Offsets add up, so a parent at row 10 and a box starting
// at y = 3 give row 13. The m/z scale and offset are taken over because the codes are copied
// unchanged and must decode to the same values. The clamping only keeps the unsigned casts from
// wrapping; getPatches rejects negative box positions.
RasterCluster::RasterCluster(const RasterCluster& parent, const OcvMat& idImage,
                             std::shared_ptr<MemoryAllocator> workPool, int label, const cv::Rect& bbox,
                             float cutoffFraction, const SplitPeakTable& peaks, std::uint64_t id)
    : m_intervalRt{-FLT_MAX, FLT_MAX},
      m_intervalMob{-FLT_MAX, FLT_MAX},
      m_intervalMz{-DBL_MAX, DBL_MAX},
      m_imageIntervalMz{-DBL_MAX, DBL_MAX},
      m_raster(parent.m_raster),
      m_rtOffset(parent.m_rtOffset + static_cast<std::uint64_t>(std::max(bbox.y, 0))),
      m_mobOffset(parent.m_mobOffset + static_cast<std::uint64_t>(std::max(bbox.x, 0))),
      m_id(id),
      m_mzScale(parent.m_mzScale),
      m_mzOffset(parent.m_mzOffset) {
    // The minima and maxima below are dereferenced, which needs at least one peak.
    if (peaks.size() == 0) throwLogic("in RasterCluster::ctor: no peaks");
    const auto& rt = peaks.getColumn<tags::RT>();
    const auto& mob = peaks.getColumn<tags::Mobility>();
    const auto& mz = peaks.getColumn<tags::MZ>();
    const auto& in = peaks.getColumn<tags::Intensity>();
    const auto [rtLo, rtHi] = std::minmax_element(rt.begin(), rt.end());
    const auto [mobLo, mobHi] = std::minmax_element(mob.begin(), mob.end());
    const auto [mzLo, mzHi] = std::minmax_element(mz.begin(), mz.end());
    // The intervals come from the peaks assigned to this segment, not from its pixels, so the
    // cropping below does not narrow them.
    m_intervalRt = {*rtLo, *rtHi};
    m_intervalMob = {*mobLo, *mobHi};
    m_intervalMz = {*mzLo, *mzHi};
    m_maxRawPeakIntensity = *std::max_element(in.begin(), in.end());
    m_numRawPeaks = peaks.size();
    getPatches(idImage, workPool, label, bbox, parent);
    cropToFraction(cutoffFraction);
    computeMzStats();
    checkRasterSize();
}

// Hands over the images, profiles and raster pointer and copies the plain numbers. The source is
// left without a raster, so it should only be destroyed or overwritten afterwards. A new member
// has to be added here too, or a stored cluster would lose its value.
RasterCluster::RasterCluster(RasterCluster&& o) noexcept
    : m_intervalRt(o.m_intervalRt),
      m_intervalMob(o.m_intervalMob),
      m_intervalMz(o.m_intervalMz),
      m_imageIntervalMz(o.m_imageIntervalMz),
      m_raster(std::move(o.m_raster)),
      m_rtOffset(o.m_rtOffset),
      m_mobOffset(o.m_mobOffset),
      m_mz(o.m_mz),
      m_mzImage(std::move(o.m_mzImage)),
      m_intensImage(std::move(o.m_intensImage)),
      m_apexCol(o.m_apexCol),
      m_apexRow(o.m_apexRow),
      m_apexIntensity(o.m_apexIntensity),
      m_maxRawPeakIntensity(o.m_maxRawPeakIntensity),
      m_numRawPeaks(o.m_numRawPeaks),
      m_id(o.m_id),
      m_mzScale(o.m_mzScale),
      m_mzOffset(o.m_mzOffset),
      m_intensScale(o.m_intensScale),
      m_rtProfileIntensity(std::move(o.m_rtProfileIntensity)),
      m_rtProfileRt(std::move(o.m_rtProfileRt)),
      m_rtProfileRows(o.m_rtProfileRows),
      m_mobProfileMobility(std::move(o.m_mobProfileMobility)),
      m_mobProfileIntensity(std::move(o.m_mobProfileIntensity)),
      m_mobProfileRows(o.m_mobProfileRows) {
    enforce = o.enforce;
}

// Reduces each pixel's m/z column to its strongest cell. The cubes are laid out with depth running
// fastest: with 10 columns and depth 4, row 2 and column 3 is pixel 23, whose cells start at 92.
// Intensities are stored scaled, m/z values as 16-bit codes.
void RasterCluster::threeDToTwoD(const ClusterRasterBlock& block, const std::shared_ptr<MemoryAllocator>& workPool,
                                 float scale) {
    const int rows = block.rows();
    const int cols = block.cols();
    const int depth = block.depth();
    if (rows == 0 || cols == 0 || depth == 0) throwLogic("in RasterCluster::_3dTo2d: mat empty");
    m_intensImage = OcvMat(rows, cols, CV_32F, workPool);
    OcvMat relMz(rows, cols, CV_32F, workPool);
    const auto* cube = reinterpret_cast<const float*>(block.intensityCube.mat.data);
    const auto* offsets = reinterpret_cast<const float*>(block.offsetCube.mat.data);
    auto* intens = reinterpret_cast<float*>(m_intensImage.mat.data);
    auto* rel = reinterpret_cast<float*>(relMz.mat.data);
    float best = 0;
    std::size_t bestAt = 0;
    bool any = false;
    float t = 0;
    float v = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(rows) * cols; ++i) {
        const float* cells = cube + i * depth;
        const std::size_t k = static_cast<std::size_t>(std::max_element(cells, cells + depth) - cells);
        const float a = cells[k];
        if (a > kMinIntensity) {
            intens[i] = a * scale;
            // The offset cube holds intensity-weighted offsets, so dividing by the intensity gives
            // the offset from the centre m/z.
            rel[i] = offsets[i * depth + k] / a;
            // The range has to start from a real pixel. Starting at 0 would stretch it whenever
            // all offsets lie on one side of the centre, wasting code resolution.
            if (!any) {
                t = v = rel[i];
            } else {
                t = std::min(t, rel[i]);
                v = std::max(v, rel[i]);
            }
            if (!any || a > best) {
                best = a;
                bestAt = i;
            }
            any = true;
        } else {
            intens[i] = 0;
            rel[i] = 0;
        }
    }
    // Pixel 23 with 10 columns is column 3, row 2.
    m_apexCol = static_cast<std::int32_t>(bestAt % static_cast<std::size_t>(cols));
    m_apexRow = static_cast<std::int32_t>(bestAt / static_cast<std::size_t>(cols));
    m_apexIntensity = best * scale;
    const double diff = static_cast<double>(v) - static_cast<double>(t);
    m_mzOffset = static_cast<double>(t) + block.centreMz;
    m_mzImage = OcvMat(rows, cols, CV_16U, workPool, 0.0);
    // A zero spread (or no pixel with intensity) keeps every code 0 and the scale 0
    // instead of an infinite scale and a NaN offset.
    if (diff > 0) {
        // A code decodes as code * m_mzScale + m_mzOffset. A spread of 0.065535 gives a step of
        // 0.000001, so code 1000 lies 0.001 above the offset.
        m_mzScale = diff / 65535;
        const uchar* before = m_mzImage.mat.data;
        // Empty pixels hold offset 0 and also receive some code, clamped to the 16-bit range. A
        // code therefore means something only where the intensity image shows signal.
        relMz.mat.convertTo(m_mzImage.mat, CV_16U, 65535 / diff, -static_cast<double>(t) / diff * 65535);
        // OpenCV allocates a new buffer when size or type do not fit. A changed pointer would mean
        // that the image no longer lies in its pool memory.
        if (m_mzImage.mat.data != before) throwLogic("unexpected reallocation");
    } else {
        m_mzScale = 0;
    }
}

void RasterCluster::getPatches(const OcvMat& idImage, const std::shared_ptr<MemoryAllocator>& workPool, int label,
                               const cv::Rect& bbox, const RasterCluster& parent) {
    if (bbox.width <= 0 || bbox.height <= 0 || bbox.x < 0 || bbox.y < 0 || bbox.x + bbox.width > idImage.mat.cols ||
        bbox.y + bbox.height > idImage.mat.rows) {
        throwLogic("RasterCluster::_getPatches: bad bbox");
    }
    // Throws if the parent's intensities are already 16-bit, so a parent has to be split before
    // moveToStorage.
    const cv::Mat& parentIntens = parent.getIntensFloat();
    m_intensImage = OcvMat(bbox.height, bbox.width, CV_32F, workPool);
    m_mzImage = OcvMat(bbox.height, bbox.width, CV_16U, workPool);
    m_apexIntensity = 0;
    m_apexRow = m_apexCol = 0;
    for (int r = 0; r < bbox.height; ++r) {
        for (int c = 0; c < bbox.width; ++c) {
            // The box may also contain pixels of other segments. They are set to 0 in both images
            // so that they do not count towards this cluster.
            const bool mine = idImage.mat.at<std::int32_t>(bbox.y + r, bbox.x + c) == label;
            const float value = mine ? parentIntens.at<float>(bbox.y + r, bbox.x + c) : 0.0f;
            m_intensImage.mat.at<float>(r, c) = value;
            m_mzImage.mat.at<std::uint16_t>(r, c) =
                mine ? parent.m_mzImage.mat.at<std::uint16_t>(bbox.y + r, bbox.x + c) : 0;
            // The first of several equal maxima in row order becomes the apex. Without any
            // positive pixel it stays at (0, 0) with intensity 0.
            if (value > m_apexIntensity) {
                m_apexIntensity = value;
                m_apexRow = r;
                m_apexCol = c;
            }
        }
    }
}

// Shrinks the images to the smallest rectangle around all pixels that reach the given fraction of
// the apex. With an apex of 200 and a fraction of 0.05 the limit is 10. Weaker pixels inside the
// rectangle keep their values. A fraction of 0 or less turns cropping off.
void RasterCluster::cropToFraction(float fraction) {
    if (fraction <= 0) return;
    const cv::Mat& intens = getIntensFloat();
    const float threshold = fraction * m_apexIntensity;
    // Starting at the apex keeps the rectangle non-empty even if no pixel reaches the threshold.
    int r0 = m_apexRow, r1 = m_apexRow, c0 = m_apexCol, c1 = m_apexCol;
    for (int r = 0; r < intens.rows; ++r) {
        for (int c = 0; c < intens.cols; ++c) {
            if (intens.at<float>(r, c) >= threshold) {
                r0 = std::min(r0, r);
                r1 = std::max(r1, r);
                c0 = std::min(c0, c);
                c1 = std::max(c1, c);
            }
        }
    }
    const cv::Rect keep(c0, r0, c1 - c0 + 1, r1 - r0 + 1);
    m_intensImage = OcvMat::copyInto(m_intensImage.getPool(), m_intensImage.mat(keep), CV_32F, 1);
    m_mzImage = OcvMat::copyInto(m_mzImage.getPool(), m_mzImage.mat(keep), CV_16U, 1);
    // Apex and offsets move in opposite directions, so their sum still names the same raster
    // position: with r0 = 3, apex row 5 becomes 2 and offset 10 becomes 13.
    m_apexCol -= c0;
    m_apexRow -= r0;
    m_rtOffset += static_cast<std::uint64_t>(r0);
    m_mobOffset += static_cast<std::uint64_t>(c0);
    // Profiles made for the old dimensions would no longer fit the cropped images.
    m_rtProfileRows = 0;
    m_mobProfileRows = 0;
}

// Averages the m/z codes over a k by k window, counting only pixels with signal. For codes 100 and
// 200 among seven empty pixels the result is 300 / 2 = 150, where a plain mean would give 33.
// Intensities are not used as weights and stay unchanged.
void RasterCluster::smoothMz(int k, const std::shared_ptr<MemoryAllocator>& workPool) {
    if (k <= 1) return;
    const cv::Mat& intens = getIntensFloat();
    OcvMat mask(intens.rows, intens.cols, CV_32F, workPool);
    OcvMat codes(intens.rows, intens.cols, CV_32F, workPool);
    for (int r = 0; r < intens.rows; ++r) {
        for (int c = 0; c < intens.cols; ++c) {
            const bool set = intens.at<float>(r, c) >= kMinIntensity;
            mask.mat.at<float>(r, c) = set ? 1.0f : 0.0f;
            codes.mat.at<float>(r, c) = set ? static_cast<float>(m_mzImage.mat.at<std::uint16_t>(r, c)) : 0.0f;
        }
    }
    OcvMat filteredMask = OcvMat::like(mask);
    OcvMat filteredCodes = OcvMat::like(codes);
    // Unnormalised filters return sums, here the number of set pixels and below the sum of their
    // codes. The constant border adds zero to both, so image edges do not pull the mean down. A
    // pixel with signal lies in its own window, so its count is at least 1.
    cv::boxFilter(mask.mat, filteredMask.mat, -1, cv::Size(k, k), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
    cv::boxFilter(codes.mat, filteredCodes.mat, -1, cv::Size(k, k), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
    cv::divide(filteredCodes.mat, filteredMask.mat, codes.mat);
    const uchar* before = m_mzImage.mat.data;
    codes.mat.convertTo(m_mzImage.mat, CV_16U);
    if (m_mzImage.mat.data != before) throwLogic("unexpected reallocation");
}

// Takes the intensity-weighted mean and the range of the codes and decodes them only at the end.
// Code 100 with intensity 1 and code 200 with intensity 3 give 175. An image without signal leaves
// m/z and interval at 0.
void RasterCluster::computeMzStats() {
    const cv::Mat& intens = getIntensFloat();
    m_imageIntervalMz = {0, 0};
    m_mz = 0;
    double sumCI = 0;
    double sumI = 0;
    std::uint16_t lo = 65535;
    std::uint16_t hi = 0;
    for (int r = 0; r < intens.rows; ++r) {
        for (int c = 0; c < intens.cols; ++c) {
            const float i = intens.at<float>(r, c);
            if (!(i > kMinIntensity)) continue;
            const std::uint16_t code = m_mzImage.mat.at<std::uint16_t>(r, c);
            lo = std::min(lo, code);
            hi = std::max(hi, code);
            sumCI += static_cast<double>(code) * i;
            sumI += i;
        }
    }
    if (sumI == 0) return;
    m_imageIntervalMz = {lo * m_mzScale + m_mzOffset, hi * m_mzScale + m_mzOffset};
    m_mz = sumCI / sumI * m_mzScale + m_mzOffset;
}

// Ensures that each image row and column has a raster entry. With 100 retention times and offset
// 95, five rows pass and six throw.
void RasterCluster::checkRasterSize() const {
    if (m_raster->rt.size() < m_rtOffset + static_cast<std::uint64_t>(rows())) {
        throwLogic("in RasterCluster: rt raster too small");
    }
    if (m_raster->mobility.size() < m_mobOffset + static_cast<std::uint64_t>(cols())) {
        throwLogic("in RasterCluster: mobility raster too small");
    }
}

// Quantises the intensities so that the apex becomes 65535: an apex of 131070 gives a scale of 2,
// and 1000 is stored as 500. Cropping, smoothing and statistics need the float image, so they have
// to be finished before this call.
void RasterCluster::moveToStorage(std::shared_ptr<MemoryAllocator> containerPool) {
    if (m_intensImage.mat.type() == CV_32F) {
        m_intensScale = m_apexIntensity / 65535.0;
        // An all-zero image keeps its zero codes and scale 0 instead of dividing by 0.
        const double scale = m_intensScale > 0 ? 1.0 / m_intensScale : 0.0;
        m_intensImage = OcvMat::copyInto(containerPool, m_intensImage.mat, CV_16U, scale);
    } else {
        // An image that is already 16-bit is only copied, since rescaling it would no longer match
        // its m_intensScale.
        m_intensImage = OcvMat::copyInto(containerPool, m_intensImage.mat, m_intensImage.mat.type(), 1);
    }
    m_mzImage = OcvMat::copyInto(containerPool, m_mzImage.mat, CV_16U, 1);
}

const cv::Mat& RasterCluster::getIntensIntType() const {
    if (m_intensImage.mat.type() != CV_16U) throwLogic("wrong image type in getIntensIntType");
    return m_intensImage.mat;
}

// The type check stops 16-bit codes from being read as floats once the cluster has been moved to
// storage.
const cv::Mat& RasterCluster::getIntensFloat() const {
    if (m_intensImage.mat.type() != CV_32F) throwLogic("wrong image type in getIntensFloat");
    return m_intensImage.mat;
}

RasterContainer::RasterContainer() : pool(std::make_shared<MemoryPool>(1'000'000, 100'000'000)) {}

RasterContainer::~RasterContainer() {
    for (RasterCluster* c : clusters) {
        if (c == nullptr) continue;
        // The clusters were built by placement new in pool memory, so they need an explicit
        // destructor call before the memory goes back. The pool member is still alive here, as
        // members are destroyed after this body.
        c->~RasterCluster();
        pool->free(c);
    }
}

// Moves the cluster into pool memory and copies its images there as well. The container owns the
// result; the returned pointer is valid until destroy is called for it or the container ends. If
// the copying throws, the passed cluster has already been emptied.
RasterCluster* RasterContainer::store(RasterCluster&& cluster) {
    void* memory = pool->alloc(sizeof(RasterCluster));
    RasterCluster* stored = nullptr;
    try {
        stored = new (memory) RasterCluster(std::move(cluster));
        stored->moveToStorage(pool);
    } catch (...) {
        // Only a cluster whose constructor has finished may be destroyed; the raw memory is
        // returned in either case.
        if (stored != nullptr) stored->~RasterCluster();
        pool->free(memory);
        throw;
    }
    // Locked only for the list, so threads storing clusters do not wait for each other's image
    // copies.
    std::lock_guard lock(mutex);
    clusters.push_back(stored);
    return stored;
}

// Leaves a null entry so that the indices of the other clusters stay valid. Destroying the same
// index twice does nothing, and an index out of range throws.
void RasterContainer::destroy(std::size_t index) {
    std::lock_guard lock(mutex);
    RasterCluster*& c = clusters.at(index);
    if (c == nullptr) return;
    c->~RasterCluster();
    pool->free(c);
    c = nullptr;
}

// Closes the gaps left by destroy. Later clusters move forward, so indices taken before this call
// must not be used after it.
void RasterContainer::dropDestroyed() {
    std::lock_guard lock(mutex);
    clusters.erase(std::remove(clusters.begin(), clusters.end(), nullptr), clusters.end());
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
