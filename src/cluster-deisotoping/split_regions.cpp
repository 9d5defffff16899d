// Splitting a raster cluster at valleys between its summits: smoothing, the
// labelling flood, the merge of small regions and the distribution of the peaks.

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/rasterization.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <queue>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// Divides an intensity raster, with retention time in rows and mobility in columns, into regions
// around its summits and hands out the peaks by region. labelSplitRegions alternates between
// findNextSplitSeed and growSplitRegion, which share one label image; the level map beside it lets
// a later region win pixels from an earlier one. mergeSmallSplitRegions needs the finished labels
// 1 to count and folds narrow regions into larger ones. expandIdImage pads a label image to a
// larger raster, and splitPeakTables looks up each spectrum in such an image, taking label k to
// table k - 1.
struct RegionBox {
    int id = 0;
    int c0 = 0, c1 = 0, r0 = 0, r1 = 0;  // c1, r1 one past the last
    long area() const { return static_cast<long>(c1 - c0) * (r1 - r0); }
};

/// Grows region `label` from `seed` in decreasing order of bottleneck intensity.
void growSplitRegion(cv::Point seed, int label, cv::Mat& level, cv::Mat& labels, const cv::Mat& image,
                     const std::vector<cv::Point>& seeds, float splitFactor, float splitDelta) {
    // The seed starts at its own intensity, the highest level a path can have there, since every
    // step takes the minimum of the path so far and the pixel.
    level.at<float>(seed) = image.at<float>(seed);
    labels.at<std::int32_t>(seed) = label;
    int minR = seed.y, maxR = seed.y, minC = seed.x, maxC = seed.x;
    // The heap orders pixels by their current entry in `level`. That works because a pixel claimed
    // or negated in this call is skipped afterwards, so its level does not change while it is
    // queued.
    const auto lower = [&level](const cv::Point& a, const cv::Point& b) {
        return level.at<float>(a) < level.at<float>(b);
    };
    std::priority_queue<cv::Point, std::vector<cv::Point>, decltype(lower)> heap(lower);
    heap.push(seed);
    const cv::Point steps[4] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
    while (!heap.empty()) {
        const cv::Point p = heap.top();
        heap.pop();
        const float v = level.at<float>(p);
        for (const cv::Point& d : steps) {
            const cv::Point q = p + d;
            if (q.x < 0 || q.y < 0 || q.x >= image.cols || q.y >= image.rows) continue;
            std::int32_t& l = labels.at<std::int32_t>(q);
            // Skips pixels this region already holds and those already marked as tied; without
            // this the flood would keep returning to them.
            if (l == label || l < 0) continue;
            const float e = image.at<float>(q);
            const float m = std::min(v, e);
            // Going down is limited only by the parameters' own tolerance, but a climb must stay
            // within the factor or the delta. With level 10, factor 1.2 and delta 0, a neighbour
            // of 11 is entered at level 10, while 13 is refused as the flank of another summit.
            if (!(e <= m * splitFactor || splitDelta >= e - m)) continue;
            float& lq = level.at<float>(q);
            // A higher level takes the pixel even from an earlier region. In the row 10, 3, 4, 8
            // with factor 1.5 and delta 0, region 1 crosses the 3 and holds the 4 at level 3;
            // region 2, seeded at 8, reaches the 4 at level 4 and takes it over.
            if (m > lq) {
                lq = m;
                l = label;
                heap.push(q);
                minR = std::min(minR, q.y);
                maxR = std::max(maxR, q.y);
                minC = std::min(minC, q.x);
                maxC = std::max(maxC, q.x);
            } else if (m == lq) {
                // A negative label marks a tie and still remembers the earlier owner. In the row
                // 10, 3, 4, 8 this happens at the 3, which both regions reach at level 3. The
                // flood goes on through it, but the extents minR to maxC count only pixels won
                // outright.
                l = -l;
                heap.push(q);
            }
        }
    }
    // Pixels reached at the same level from two regions go by where the other seed lies.
    const cv::Point own = seeds[static_cast<std::size_t>(label)];
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            std::int32_t& l = labels.at<std::int32_t>(r, c);
            if (l >= 0) continue;
            const int j = -l;
            const cv::Point other = seeds[static_cast<std::size_t>(j)];
            const int dx = other.x - own.x;
            const int dy = other.y - own.y;
            bool mine = false;
            // The diagonals through this seed divide the plane into four sectors, and the sector
            // of the other seed picks the extent that decides. If the other seed lies mainly below
            // and this region won rows up to 8, a tied pixel in row 8 is kept and one in row 9
            // goes back.
            if (dy > dx && dy > -dx) {
                mine = r <= maxR;
            } else if (dy > dx) {
                mine = c >= minC;
            } else if (dy > -dx) {
                mine = c <= maxC;
            } else {
                mine = r >= minR;
            }
            // Settles every tie, so no negative label is left for the next seed search or the next
            // region.
            l = mine ? label : j;
        }
    }
}

}  // namespace

OcvMat smoothForSplit(const RasterCluster& cluster, const ClusterPreparationParameters& prep,
                      std::shared_ptr<MemoryAllocator> pool) {
    const cv::Mat& image = cluster.getIntensFloat();
    OcvMat out(image.rows, image.cols, CV_32F, std::move(pool));
    // With both sigmas off the result is still a copy in pool memory, so the caller gets its own
    // image either way.
    if (prep.timsSplitSigmaMob_ <= 0 && prep.timsSplitSigmaRt_ <= 0) {
        image.copyTo(out.mat);
        return out;
    }
    // A sigma at or below 0 smooths nothing along its axis; OpenCV would reject a
    // negative one in X and take the X sigma for a negative one in Y.
    const double sx = prep.timsSplitSigmaMob_ <= 0 ? 1e-5 : prep.timsSplitSigmaMob_;
    const double sy = prep.timsSplitSigmaRt_ <= 0 ? 1e-5 : prep.timsSplitSigmaRt_;
    const uchar* before = out.mat.data;
    // The empty size makes OpenCV derive the kernel from each sigma; 1e-5 gives a kernel one pixel
    // wide, which leaves that axis unchanged. X runs over mobility and Y over retention time.
    cv::GaussianBlur(image, out.mat, cv::Size(0, 0), sx, sy, cv::BORDER_REFLECT_101);
    // OpenCV allocates a new buffer when the output's size or type does not fit. The result would
    // then no longer lie in the memory obtained from the pool, so a changed pointer is treated as
    // an error.
    if (out.mat.data != before) throwLogic("unexpected reallocation");
    return out;
}

// Scans for the brightest pixel still labelled 0. Starting from 0 with a strict comparison means
// that zero and negative pixels never become seeds, and among equals the first in row order wins.
// The point (-1, -1) means that no seed is left.
cv::Point findNextSplitSeed(const cv::Mat& image, const cv::Mat& labels) {
    cv::Point best(-1, -1);
    float bestValue = 0;
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) {
            if (labels.at<std::int32_t>(r, c) != 0) continue;
            const float v = image.at<float>(r, c);
            if (v > bestValue) {
                bestValue = v;
                best = {c, r};
            }
        }
    }
    return best;
}

int labelSplitRegions(const cv::Mat& image, OcvMat& labels, std::shared_ptr<MemoryAllocator> pool, float splitFactor,
                      float splitDelta) {
    // Kept across all regions, so that each flood can compare its path with the best earlier one;
    // the lowest float lets the first arrival win.
    cv::Mat level(image.rows, image.cols, CV_32F, cv::Scalar(-FLT_MAX));
    labels = OcvMat(image.rows, image.cols, CV_32S, std::move(pool), 0.0);
    if (image.empty()) return 0;
    cv::Point maxAt(-1, -1);
    cv::minMaxLoc(image, nullptr, nullptr, nullptr, &maxAt);
    if (maxAt.x < 0 || maxAt.y < 0) return 0;
    // Index 0 is only a placeholder, so that region k finds its seed at seeds[k]; the return value
    // subtracts it again.
    std::vector<cv::Point> seeds{maxAt};
    cv::Point seed = maxAt;
    for (int k = 1;; ++k) {
        seeds.push_back(seed);
        growSplitRegion(seed, k, level, labels.mat, image, seeds, splitFactor, splitDelta);
        // The loop ends because each round labels at least its own seed and no labelled pixel
        // returns to 0.
        seed = findNextSplitSeed(image, labels.mat);
        if (seed.x < 0) break;
    }
    return static_cast<int>(seeds.size()) - 1;
}

// Boxes cover only pixels with positive intensity. `ids` and `rects` are refilled in parallel, and
// surviving labels keep their numbers, so ids can have gaps.
void mergeSmallSplitRegions(const cv::Mat& image, int count, int minRtExtent, int minMobExtent, cv::Mat& labels,
                            std::vector<int>& ids, std::vector<cv::Rect>& rects) {
    std::vector<RegionBox> boxes(static_cast<std::size_t>(std::max(count, 0)) + 1);
    // Inverted limits let the first pixel set all four sides; a c1 still at -1 later shows a label
    // without any positive pixel.
    for (int k = 1; k <= count; ++k) boxes[static_cast<std::size_t>(k)] = {k, image.cols + 1, -1, image.rows + 1, -1};
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            const int l = labels.at<std::int32_t>(r, c);
            if (l < 1 || l > count || !(image.at<float>(r, c) > 0)) continue;
            RegionBox& b = boxes[static_cast<std::size_t>(l)];
            b.c0 = std::min(b.c0, c);
            b.c1 = std::max(b.c1, c + 1);
            b.r0 = std::min(b.r0, r);
            b.r1 = std::max(b.r1, r + 1);
        }
    }
    std::vector<RegionBox> large;
    std::vector<RegionBox> small;
    for (int k = 1; k <= count; ++k) {
        const RegionBox& b = boxes[static_cast<std::size_t>(k)];
        if (b.c1 < 0) continue;
        ((b.c1 - b.c0) < minMobExtent || (b.r1 - b.r0) < minRtExtent ? small : large).push_back(b);
    }
    ids.clear();
    rects.clear();
    // With no region large enough in both axes there is nothing to merge into, so the whole raster
    // becomes region 1.
    if (large.empty()) {
        labels.setTo(1);
        ids.push_back(1);
        rects.emplace_back(0, 0, labels.cols, labels.rows);
        return;
    }
    std::vector<int> relabel(static_cast<std::size_t>(count) + 1);
    for (int k = 0; k <= count; ++k) relabel[static_cast<std::size_t>(k)] = k;
    const auto byArea = [](const RegionBox& a, const RegionBox& b) { return a.area() > b.area(); };
    // The order matters, because each merge enlarges a box that later small regions are measured
    // against. Stable sorting keeps equal areas in label order.
    std::stable_sort(large.begin(), large.end(), byArea);
    std::stable_sort(small.begin(), small.end(), byArea);
    for (const RegionBox& s : small) {
        std::size_t best = 0;
        long bestGrowth = 0;
        for (std::size_t i = 0; i < large.size(); ++i) {
            const RegionBox& l = large[i];
            const RegionBox u{0, std::min(l.c0, s.c0), std::max(l.c1, s.c1), std::min(l.r0, s.r0),
                              std::max(l.r1, s.r1)};
            // The cost is the area added to the large box. A box of 10 by 10 that must stretch to
            // 12 by 10 grows by 20. On equal growth the earlier box, larger at the time of
            // sorting, wins.
            const long growth = u.area() - l.area();
            if (i == 0 || growth < bestGrowth) {
                best = i;
                bestGrowth = growth;
            }
        }
        RegionBox& l = large[best];
        l = {l.id, std::min(l.c0, s.c0), std::max(l.c1, s.c1), std::min(l.r0, s.r0), std::max(l.r1, s.r1)};
        // The target is always a large region, which maps to itself, so one lookup per pixel is
        // enough.
        relabel[static_cast<std::size_t>(s.id)] = l.id;
    }
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            std::int32_t& l = labels.at<std::int32_t>(r, c);
            if (l >= 0 && l <= count) l = relabel[static_cast<std::size_t>(l)];
        }
    }
    for (const RegionBox& l : large) {
        ids.push_back(l.id);
        rects.emplace_back(l.c0, l.r0, l.c1 - l.c0, l.r1 - l.r0);
    }
}

// Places the label image at (left, top) in a raster of rows by cols and fills the margins with the
// nearest edge label, so peaks there join the adjacent region. With 20 columns, left 3 and 12
// label columns, 5 remain on the right.
OcvMat expandIdImage(const OcvMat& ids, int cols, int rows, int left, int top) {
    const int right = cols - left - ids.mat.cols;
    const int bottom = rows - top - ids.mat.rows;
    if (left < 0 || right < 0 || top < 0 || bottom < 0) throwLogic("in expandIdImage: negative border");
    OcvMat out(top + ids.mat.rows + bottom, left + ids.mat.cols + right, ids.mat.type(), ids.getPool());
    const uchar* before = out.mat.data;
    cv::copyMakeBorder(ids.mat, out.mat, top, bottom, left, right, cv::BORDER_REPLICATE);
    if (out.mat.data != before) throwLogic("unexpected reallocation");
    return out;
}

void splitPeakTables(StructuredClusterReader& reader, const ClusterRasterBlock& block, const OcvMat& expanded,
                     std::vector<SplitPeakTable>& tables, const Raster& raster) {
    const auto rows = static_cast<std::uint64_t>(block.rows());
    const auto cols = static_cast<std::uint64_t>(block.cols());
    if (block.firstRt + rows - 1 == raster.rt.size()) throwLogic("in splitPeakTables: RT raster too small");
    if (block.firstMobility + cols - 1 == raster.mobility.size()) {
        throwLogic("in splitPeakTables: mobility raster too small");
    }
    if (rows != static_cast<std::uint64_t>(expanded.mat.rows)) throwLogic("in splitPeakTables: sizeRt != idImg.rows");
    if (cols != static_cast<std::uint64_t>(expanded.mat.cols)) throwLogic("in splitPeakTables: sizeMob == idImg.cols");
    std::vector<std::vector<float>> rt(tables.size()), mob(tables.size()), in(tables.size());
    std::vector<std::vector<double>> mz(tables.size());
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    float t = 0;
    // Step 0 opens a frame, 2 ends the data, and other steps are read as a spectrum. Row and
    // column only move forward, so frames must come in ascending retention time and spectra in
    // ascending mobility within a frame. With upper limits 1, 2 and 3, a time of 2 falls in row 1,
    // and one of 9.5 stays in the last row.
    for (int step = reader.next(); step != 2; step = reader.next()) {
        if (step == 0) {
            t = reader.frameRt();
            while (row + 1 < rows && t > raster.rt.upper(block.firstRt + row)) ++row;
            // Mobility starts again with each frame, so the column search must too.
            col = 0;
            continue;
        }
        const float m = reader.spectrumMobility();
        while (col + 1 < cols && m > raster.mobility.upper(block.firstMobility + col)) ++col;
        const int label = expanded.mat.at<std::int32_t>(static_cast<int>(row), static_cast<int>(col));
        // Peaks under a label below 1 belong to no region and are left out of all tables.
        if (label < 1) continue;
        const auto k = static_cast<std::size_t>(label - 1);
        if (k >= tables.size()) throwLogic("in splitPeakTables: index too big");
        for (std::uint64_t j = 0; j < reader.spectrumSize(); ++j) {
            rt[k].push_back(t);
            mob[k].push_back(m);
            mz[k].push_back(reader.mz(j));
            in[k].push_back(reader.intensity(j));
        }
    }
    for (std::size_t k = 0; k < tables.size(); ++k) {
        tables[k] = SplitPeakTable(std::move(rt[k]), std::move(mob[k]), std::move(mz[k]), std::move(in[k]));
    }
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
