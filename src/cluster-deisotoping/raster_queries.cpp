// The PeakCluster queries of a stored raster cluster: geometry, profiles, point and
// area intensities, correlation and the seed test.

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/raster_cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "vexo/diag/stack_trace.hpp"

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// Pixels below this intensity count as empty in getPointAt.
constexpr float kMinIntensity = 1e-5f;

/// Fractional index of `value` on ascending positions; values outside snap to the ends.
double indexAndWeight(std::span<const float> positions, float value) {
    const RangePos p = locateOnAxis(positions, value, std::numeric_limits<double>::infinity());
    if (!p.valid) throwLogic("in getIndexAndWeight: no index");
    return static_cast<double>(p.index) + (p.interpolate ? p.fraction : 0.0);
}

/// First and last index of a clipped range with the weights of its two end cells.
struct WeightedRange {
    long first = 0;
    long last = 0;
    float firstWeight = 1;
    float lastWeight = 1;
};

// Turns the interval from lo to hi into whole cells plus the covered part of the two end cells,
// where cell i spans i - 0.5 to i + 0.5. For fractional indices 1.25 and 3.75 the cells are 1 to
// 4, and both end weights are 0.25.
WeightedRange weightedRange(std::span<const float> positions, float lo, float hi, long count) {
    const auto w = static_cast<float>(indexAndWeight(positions, lo));
    const auto b = static_cast<float>(indexAndWeight(positions, hi));
    WeightedRange r;
    r.first = std::lround(w);
    r.last = std::lround(b);
    // The small tolerance lets two nearly equal limits differ by rounding without counting as
    // reversed.
    if (r.last < r.first || b < w - 1e-5f) throwLogic("in getIndexAndWeight: upper < lower");
    // When both limits fall into one cell the weights stay 1 and the cell counts whole.
    if (r.first != r.last) {
        // Beyond the outermost centre the index snaps to the end, which hides how much of that
        // cell is covered. The first and last cell of the image therefore count in full.
        r.firstWeight = r.first == 0 ? 1.0f : static_cast<float>(r.first) - w + 0.5f;
        r.lastWeight = r.last == count - 1 ? 1.0f : b - static_cast<float>(r.last) + 0.5f;
    }
    return r;
}

}  // namespace

// getApex, getApexPosition and isValidSeed run this before they dereference the raster.
void RasterCluster::requireRaster() const {
    if (!m_raster) VEXO_THROW(std::runtime_error("m_raster is null!"));
}

// The raw interval is the stored one and needs no raster. The other spans the outer edges of the
// image's cells and needs at least one row, since the last cell is offset + rows - 1.
ClosedInterval<float> RasterCluster::getIntervalRt(bool raw) const {
    if (raw) return m_intervalRt;
    return {m_raster->rt.lower(m_rtOffset), m_raster->rt.upper(m_rtOffset + static_cast<std::uint64_t>(rows()) - 1)};
}

ClosedInterval<float> RasterCluster::getIntervalMob(bool raw) const {
    if (raw) return m_intervalMob;
    return {m_raster->mobility.lower(m_mobOffset),
            m_raster->mobility.upper(m_mobOffset + static_cast<std::uint64_t>(cols()) - 1)};
}

Box3D RasterCluster::getBox(bool pointMz, bool raw) const {
    Box3D box;
    box.rt = getIntervalRt(raw);
    // With pointMz the m/z interval shrinks to the single value m_mz, so both of its ends are
    // equal.
    box.mz = pointMz ? ClosedInterval<double>{m_mz, m_mz} : getIntervalMz(raw);
    box.mobility = getIntervalMob(raw);
    return box;
}

// Apex row and column count within the cluster's own image, so the offsets are added to reach the
// shared raster. The m/z is either the cluster's single m_mz or the value stored at the apex
// pixel.
Point4D RasterCluster::getApex(bool weightedMz) const {
    requireRaster();
    Point4D p;
    p.rt = m_raster->rt.centre(m_rtOffset + static_cast<std::uint64_t>(m_apexRow));
    p.mobility = m_raster->mobility.centre(m_mobOffset + static_cast<std::uint64_t>(m_apexCol));
    p.intensity = m_apexIntensity;
    p.mz = weightedMz ? m_mz : getMzAt(m_apexCol, m_apexRow);
    return p;
}

ApexPosition RasterCluster::getApexPosition() const {
    requireRaster();
    return {m_raster->rt.centre(m_rtOffset + static_cast<std::uint64_t>(m_apexRow)),
            m_raster->mobility.centre(m_mobOffset + static_cast<std::uint64_t>(m_apexCol))};
}

// Takes the column first, while the image is addressed by row first. The pixel is a 16-bit code:
// 1000 with scale 0.0001 and offset 500 reads as 500.1.
double RasterCluster::getMzAt(int col, int row) const {
    if (col < 0 || row < 0 || col >= cols() || row >= rows()) throwLogic("checkPoint: not in image");
    return m_mzImage.mat.at<std::uint16_t>(row, col) * m_mzScale + m_mzOffset;
}

// Sums each row over mobility and pairs the sum with the centre time of its cell. The codes are
// added unscaled and the scale is applied once per row. The result is cached in members, which is
// why a const method can fill it.
void RasterCluster::computeRtProfile() const {
    const cv::Mat& intens = getIntensIntType();
    m_rtProfileIntensity.clear();
    m_rtProfileRt.clear();
    for (int r = 0; r < intens.rows; ++r) {
        float sum = 0;
        for (int c = 0; c < intens.cols; ++c) sum += static_cast<float>(intens.at<std::uint16_t>(r, c));
        m_rtProfileIntensity.push_back(sum * static_cast<float>(m_intensScale));
        m_rtProfileRt.push_back(m_raster->rt.centre(m_rtOffset + static_cast<std::uint64_t>(r)));
    }
    // A non-zero count marks the cache as filled, so it is set after both vectors are complete.
    m_rtProfileRows = static_cast<std::uint64_t>(intens.rows);
}

// Counterpart of computeRtProfile along the other axis: one sum per column.
void RasterCluster::computeMobProfile() const {
    const cv::Mat& intens = getIntensIntType();
    m_mobProfileMobility.clear();
    m_mobProfileIntensity.clear();
    for (int c = 0; c < intens.cols; ++c) {
        float sum = 0;
        for (int r = 0; r < intens.rows; ++r) sum += static_cast<float>(intens.at<std::uint16_t>(r, c));
        m_mobProfileIntensity.push_back(sum * static_cast<float>(m_intensScale));
        m_mobProfileMobility.push_back(m_raster->mobility.centre(m_mobOffset + static_cast<std::uint64_t>(c)));
    }
    // Holds the number of columns here, and like its retention time twin serves as the filled
    // mark.
    m_mobProfileRows = static_cast<std::uint64_t>(intens.cols);
}

// The profiles are otherwise built on first use inside const getters, without a lock. Calling this
// before the cluster is shared among threads means that those getters find filled caches and only
// read.
void RasterCluster::prepareConcurrentReading() const {
    if (m_rtProfileRows == 0) computeRtProfile();
    if (m_mobProfileRows == 0) computeMobProfile();
}

// The span looks into the cached vector, so it must not outlive the cluster.
std::span<const float> RasterCluster::getProfilePositionsRt() const {
    if (m_rtProfileRows == 0) computeRtProfile();
    return m_rtProfileRt;
}

std::span<const float> RasterCluster::getProfileIntensitiesRt() const {
    if (m_rtProfileRows == 0) computeRtProfile();
    return m_rtProfileIntensity;
}

float RasterCluster::getProfileApexRt() const {
    const auto values = getProfileIntensitiesRt();
    if (values.empty()) return 0;
    // On equal maxima the earliest time wins, because max_element returns the first one.
    return m_rtProfileRt[static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin())];
}

std::optional<ClosedInterval<float>> RasterCluster::getRangeOverThresholdMob(float fraction, float scale) const {
    if (m_mobProfileRows == 0) computeMobProfile();
    return getRangeOverThreshold(m_mobProfileIntensity, m_mobProfileMobility, fraction, scale, nullptr);
}

// Looks up the one pixel that holds the queried time and mobility. A position outside the image
// and a pixel that is practically empty both give nullopt, while a query without mobility is a
// caller error and throws.
std::optional<std::pair<double, float>> RasterCluster::getPointAt(const ApexPosition& query, float) const {
    if (!query.mobility) throwLogic("in RasterCluster::getPointAt: no mobility");
    const auto row = m_raster->rt.getOffset(query.rt, m_rtOffset, m_rtOffset + static_cast<std::uint64_t>(rows()));
    const auto col =
        m_raster->mobility.getOffset(*query.mobility, m_mobOffset, m_mobOffset + static_cast<std::uint64_t>(cols()));
    if (!row || !col) return std::nullopt;
    const int r = static_cast<int>(*row);
    const int c = static_cast<int>(*col);
    // The image may hold plain floats or 16-bit codes, and only the codes need the scale.
    const float intensity = m_intensImage.mat.type() == CV_32F
                                ? m_intensImage.mat.at<float>(r, c)
                                : static_cast<float>(m_intensImage.mat.at<std::uint16_t>(r, c) * m_intensScale);
    if (intensity < kMinIntensity) return std::nullopt;
    return std::pair<double, float>{getMzAt(c, r), intensity};
}

// Sums one row of the image, the one that holds the box's lower retention time, over the mobility
// range, with each pixel capped at limit. The cluster's m_mz must lie inside the box, otherwise
// the result is 0.
float RasterCluster::getIntensityAt(const Box3D& box, float limit) const {
    const cv::Mat& intens = getIntensIntType();
    if (m_mz < box.mz.lower || m_mz > box.mz.upper) return 0;
    const auto row = m_raster->rt.getOffset(box.rt.lower, m_rtOffset, m_rtOffset + static_cast<std::uint64_t>(rows()));
    if (!row) return 0;
    std::size_t begin = 0;
    std::size_t end = static_cast<std::size_t>(cols());
    if (box.mobility) {
        const std::uint64_t last = m_mobOffset + static_cast<std::uint64_t>(cols());
        begin = m_raster->mobility.getOffset(box.mobility->lower, m_mobOffset, last).value_or(0);
        const auto upper = m_raster->mobility.getOffset(box.mobility->upper, m_mobOffset, last);
        // getOffset names the cell that holds the upper limit, so one is added to make the end
        // exclusive. If no cell holds it, the sum runs to the last column.
        end = upper ? *upper + 1 : static_cast<std::size_t>(cols());
        if (end > static_cast<std::size_t>(cols())) throwLogic("mobIEnd out of range");
    }
    // The cap is moved into code units so that it can be compared with the pixels. A limit of 50
    // at scale 0.5 gives 100, so a code of 300 adds 100 * 0.5 = 50.
    const double cap = static_cast<double>(limit) / m_intensScale;
    float sum = 0;
    for (std::size_t c = begin; c < end; ++c) {
        const double code = intens.at<std::uint16_t>(static_cast<int>(*row), static_cast<int>(c));
        sum += static_cast<float>(std::min(cap, code) * m_intensScale);
    }
    return sum;
}

// Intersects the two images as half-open cell ranges, which is meaningful only when both clusters
// lie on the same raster. Columns 10 to 19 and 15 to 24 share five, starting at column 5 of this
// image and column 0 of the other.
RasterOverlap RasterCluster::getOverlap(const RasterCluster& other) const {
    RasterOverlap o;
    const auto c0 = std::max(m_mobOffset, other.m_mobOffset);
    const auto c1 = std::min(m_mobOffset + static_cast<std::uint64_t>(cols()),
                             other.m_mobOffset + static_cast<std::uint64_t>(other.cols()));
    const auto r0 = std::max(m_rtOffset, other.m_rtOffset);
    const auto r1 = std::min(m_rtOffset + static_cast<std::uint64_t>(rows()),
                             other.m_rtOffset + static_cast<std::uint64_t>(other.rows()));
    // Checked before subtracting: the indices are unsigned, and a gap between the images would
    // wrap to a huge size.
    if (c0 >= c1 || r0 >= r1) return o;
    o.width = static_cast<int>(c1 - c0);
    o.height = static_cast<int>(r1 - r0);
    o.pixels = o.width * o.height;
    o.thisCol = static_cast<int>(c0 - m_mobOffset);
    o.thisRow = static_cast<int>(r0 - m_rtOffset);
    o.otherCol = static_cast<int>(c0 - other.m_mobOffset);
    o.otherRow = static_cast<int>(r0 - other.m_rtOffset);
    return o;
}

// Pearson correlation over the pixels that are non-zero in both images. It works on the codes
// directly, because a positive scale factor cancels out of the quotient. Another kind of
// PeakCluster makes the reference cast throw std::bad_cast.
double RasterCluster::getCorrelation(const PeakCluster& otherCluster, const DeisotopingParameters& params) const {
    const auto& other = dynamic_cast<const RasterCluster&>(otherCluster);
    const cv::Mat& a = getIntensIntType();
    const cv::Mat& b = other.getIntensIntType();
    const RasterOverlap o = getOverlap(other);
    // Cheap way out: the overlap cannot contain more common points than it has pixels.
    if (static_cast<std::uint64_t>(o.pixels) < params.minPointsInCommon) return 0;
    // Two passes over the pixels both images hold: the means, then the moments about
    // them, summed in the same order as over a list of the pairs.
    const auto forEachPair = [&](auto&& f) {
        for (int r = 0; r < o.height; ++r) {
            const auto* rowA = a.ptr<std::uint16_t>(o.thisRow + r) + o.thisCol;
            const auto* rowB = b.ptr<std::uint16_t>(o.otherRow + r) + o.otherCol;
            for (int c = 0; c < o.width; ++c) {
                if (rowA[c] != 0 && rowB[c] != 0) f(static_cast<double>(rowA[c]), static_cast<double>(rowB[c]));
            }
        }
    };
    std::uint64_t count = 0;
    double mx = 0, my = 0;
    forEachPair([&](double x, double y) {
        ++count;
        mx += x;
        my += y;
    });
    // The test for zero matters when minPointsInCommon is 0, as the means would otherwise be
    // divided by zero.
    if (count < params.minPointsInCommon || count == 0) return 0;
    const auto n = static_cast<double>(count);
    mx /= n;
    my /= n;
    double sxx = 0, syy = 0, sxy = 0;
    forEachPair([&](double x, double y) {
        sxx += (x - mx) * (x - mx);
        syy += (y - my) * (y - my);
        sxy += (x - mx) * (y - my);
    });
    sxx /= n;
    syy /= n;
    sxy /= n;
    // If one image is constant over the common pixels its variance is zero and the quotient
    // undefined, so such pairs count as uncorrelated.
    if (sxx * syy <= 1e-10) return 0;
    return sxy / std::sqrt(sxx * syy);
}

// Finds the brightest pixel whose intensity does not exceed level. On equal codes the first in row
// order wins, and when no pixel qualifies the apex is returned, whose intensity may lie above
// level.
Point4D RasterCluster::getPointBelow(float level) const {
    const cv::Mat& intens = getIntensIntType();
    const double ratio = m_intensScale > 0 ? static_cast<double>(level) / m_intensScale : 65535.0;
    // Clamping comes before the cast, since converting a negative or too large double to an
    // unsigned integer is undefined. Truncation keeps the cap at or below level: 12.3 at scale 0.5
    // gives 24.
    const auto cap = static_cast<std::uint32_t>(std::min(65535.0, std::max(ratio, 0.0)));
    std::uint32_t best = 0;
    int br = -1, bc = -1;
    for (int r = 0; r < intens.rows; ++r) {
        for (int c = 0; c < intens.cols; ++c) {
            const std::uint32_t code = intens.at<std::uint16_t>(r, c);
            if (code > 0 && code <= cap && code > best) {
                best = code;
                br = r;
                bc = c;
            }
        }
    }
    if (br < 0) return getApex(false);
    Point4D p;
    p.rt = m_raster->rt.centre(m_rtOffset + static_cast<std::uint64_t>(br));
    p.mobility = m_raster->mobility.centre(m_mobOffset + static_cast<std::uint64_t>(bc));
    p.mz = getMzAt(bc, br);
    p.intensity = static_cast<float>(best * m_intensScale);
    return p;
}

// Sorts by falling apex intensity. The id decides between equal ones, so the order does not depend
// on how the clusters were arranged before.
bool RasterCluster::isBefore(const PeakCluster& otherCluster) const {
    const auto& other = dynamic_cast<const RasterCluster&>(otherCluster);
    if (m_apexIntensity != other.m_apexIntensity) return m_apexIntensity > other.m_apexIntensity;
    return m_id < other.m_id;
}

// Integrates the image over a rectangle, with cells at its border weighted by their covered part.
// Without a mobility interval the full width of the image is used. With normalize the sum is
// divided by the area of the clipped rectangle.
double RasterCluster::getAreaIntensity(const ClosedInterval<float>& rtInterval,
                                       const std::optional<ClosedInterval<float>>& mobilityInterval,
                                       bool normalize) const {
    const ClosedInterval<float> mob = mobilityInterval ? *mobilityInterval : getIntervalMob(false);
    const cv::Mat& intens = getIntensIntType();
    const auto rtPos = getProfilePositionsRt();
    // The mobility centres are read straight from the cached vector, so the cache has to be filled
    // before the span is taken.
    if (m_mobProfileRows == 0) computeMobProfile();
    const std::span<const float> mobPos = m_mobProfileMobility;
    // The limits are compared with cell centres, not edges. An interval lying wholly between the
    // last centre and the outer edge therefore gives 0.
    if (rtPos.empty() || mobPos.empty() || rtInterval.lower > rtPos.back() || rtPos.front() > rtInterval.upper ||
        mob.lower > mobPos.back() || mobPos.front() > mob.upper) {
        return 0;
    }
    const std::uint64_t lastRow = m_rtOffset + static_cast<std::uint64_t>(rows()) - 1;
    const std::uint64_t lastCol = m_mobOffset + static_cast<std::uint64_t>(cols()) - 1;
    // The limits are clipped to the outer cell edges, so that neither the weights nor the
    // normalizing area include space outside the image.
    const float f = std::max(m_raster->rt.lower(m_rtOffset), rtInterval.lower);
    const float g = std::min(m_raster->rt.upper(lastRow), rtInterval.upper);
    const float h = std::max(m_raster->mobility.lower(m_mobOffset), mob.lower);
    const float m = std::min(m_raster->mobility.upper(lastCol), mob.upper);
    const WeightedRange rr = weightedRange(rtPos, f, g, rows());
    const WeightedRange cr = weightedRange(mobPos, h, m, cols());
    if (rr.first < 0 || rr.last >= rows() || cr.first < 0 || cr.last >= cols()) {
        throwLogic("in RasterCluster::getAreaIntensity: range not in image");
    }
    double sum = 0;
    for (long i = rr.first; i <= rr.last; ++i) {
        // If the range is a single row the first case applies, and weightedRange has left that
        // weight at 1.
        const double z = i == rr.first ? rr.firstWeight : (i == rr.last ? rr.lastWeight : 1.0);
        const auto code = [&](long c) {
            return static_cast<double>(intens.at<std::uint16_t>(static_cast<int>(i), static_cast<int>(c)));
        };
        if (cr.first == cr.last) {
            sum += z * code(cr.first);
            continue;
        }
        // The end columns are weighted and the inner ones added whole. Codes 4, 10, 8 with end
        // weights 0.5 and 0.25 give 2 + 2 + 10 = 14. A single column is handled above because it
        // would be counted twice here.
        double row = cr.firstWeight * code(cr.first) + cr.lastWeight * code(cr.last);
        for (long c = cr.first + 1; c < cr.last; ++c) row += code(c);
        sum += z * row;
    }
    double result = sum * m_intensScale;
    if (normalize) {
        const double area = static_cast<double>(g - f) * static_cast<double>(m - h);
        // A zero-width clipped range holds no intensity per area, as for string clusters.
        result = area > 0 ? result / area : 0.0;
    }
    return result;
}

// An enforced cluster passes at once. Others need enough raw peaks, a strong enough highest raw
// peak and a sufficient length in retention time, where 4 rows at a voxel size of 3 count as 12.
bool RasterCluster::isValidSeed(const DeisotopingParameters& params) const {
    requireRaster();
    if (enforce) return true;
    // A negative setting is raised to 0 first, because the unsigned conversion would turn it into
    // an enormous minimum.
    return hasEnoughRawPeaks(static_cast<std::uint64_t>(std::max(params.minNumRawPeaks, 0))) &&
           m_maxRawPeakIntensity >= params.absoluteAbundanceThreshold &&
           static_cast<std::int64_t>(rows()) * m_raster->timsVoxelSzRt >= params.minSeedClusterLength;
}

void RasterCluster::printSeed(const DeisotopingParameters& params, std::ostream& text) const {
    // Runs first and throws on a missing raster, before the lines below dereference it.
    const Point4D apex = getApex(true);
    const auto rt = getIntervalRt(false);
    text << "\n>>>>>>>>>>>>>> found seed component (RasterCluster):\n";
    text << "   mz: " << apex.mz << ", rt: " << apex.rt;
    if (apex.mobility) text << ", mobility: " << *apex.mobility;
    text << ", intensity: " << apex.intensity << ", rt range: [" << rt.lower << ", " << rt.upper << "]" << std::endl;
    text << "   enforce: " << (enforce ? 1 : 0) << std::endl;
    text << "   max raw peak intensity: " << m_maxRawPeakIntensity
         << " (threshold: " << params.absoluteAbundanceThreshold << ")" << std::endl;
    text << "   rows: " << rows() << ", rt voxel size: " << m_raster->timsVoxelSzRt
         << " (threshold rows x voxel size: " << params.minSeedClusterLength << ")" << std::endl;
    // Evaluates the real test again, so the printed verdict cannot drift from the rule in
    // isValidSeed.
    text << "   => valid seed: " << (isValidSeed(params) ? 1 : 0) << std::endl;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
