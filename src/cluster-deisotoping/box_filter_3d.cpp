// Unnormalised three-dimensional box sum of raster blocks.

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/cluster-deisotoping/raster_geometry.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

/// Plane i of a continuous 3-d array as a 2-d header (mobility rows x m/z columns).
cv::Mat plane(const cv::Mat& cube, int i) {
    // The result shares the memory of the cube, so writing to it changes the cube;
    // boxFilter3dGeneral relies on this for its output. The offset is in bytes, 4 per float, and
    // is computed in size_t to avoid int overflow.
    const int rows = cube.size[1];
    const int cols = cube.size[2];
    return cv::Mat(rows, cols, CV_32F, const_cast<uchar*>(cube.data) + static_cast<std::size_t>(i) * rows * cols * 4);
}

/// The default sizes (3, 3, 2): each cell sums RT planes i-1..i+1, mobility rows
/// j-1..j+1 and m/z cells l-1..l, computed column by column from the neighbourhood
/// sum of the column and the one before it.
OcvMat boxFilter332(const OcvMat& input) {
    OcvMat out = OcvMat::like(input);
    const int nRt = input.mat.size[0];
    const int nMob = input.mat.size[1];
    const int nMz = input.mat.size[2];
    const auto* in = reinterpret_cast<const float*>(input.mat.data);
    auto* r = reinterpret_cast<float*>(out.mat.data);
    const auto at = [&](int i, int j, int l) { return (static_cast<std::size_t>(i) * nMob + j) * nMz + l; };
    for (int i = 0; i < nRt; ++i) {
        // Clamping the neighbourhood to the array has the same effect as zeros outside it.
        const int i0 = std::max(i - 1, 0);
        const int i1 = std::min(i + 1, nRt - 1);
        for (int j = 0; j < nMob; ++j) {
            const int j0 = std::max(j - 1, 0);
            const int j1 = std::min(j + 1, nMob - 1);
            // Stands for the missing column left of the first m/z cell.
            float previous = 0;
            for (int l = 0; l < nMz; ++l) {
                float column = 0;
                for (int a = i0; a <= i1; ++a) {
                    for (int b = j0; b <= j1; ++b) column += in[at(a, b, l)];
                }
                // Each column sum is used for two cells, so it is computed once. With one RT plane
                // and one mobility row, the input 1, 2, 3 gives 1, 3, 5.
                r[at(i, j, l)] = column + previous;
                previous = column;
            }
        }
    }
    return out;
}

}  // namespace

OcvMat boxFilter3d(const OcvMat& input, int kRt, int kMob, int kMz) {
    if (input.mat.type() != CV_32FC1) throwLogic("boxFilter3d: CV_32FC1 expected");
    if (kRt == 3 && kMob == 3 && kMz == 2) return boxFilter332(input);
    return boxFilter3dGeneral(input, kRt, kMob, kMz);
}

OcvMat boxFilter3dGeneral(const OcvMat& input, int kRt, int kMob, int kMz) {
    if (input.mat.type() != CV_32FC1) throwLogic("boxFilter3d: CV_32FC1 expected");
    const int nRt = input.mat.size[0];
    const int nMob = input.mat.size[1];
    const int nMz = input.mat.size[2];
    // A window of twice the extent already covers the whole axis from each cell, so larger sizes
    // would change nothing.
    kRt = std::min(kRt, 2 * nRt);
    kMob = std::min(kMob, 2 * nMob);
    kMz = std::min(kMz, 2 * nMz);
    OcvMat p = OcvMat::like(input);
    OcvMat result = OcvMat::like(input);
    // Output plane m sums the planes m - h to m + r - 1. Size 3 gives h = 1 and r = 2, so m - 1 to
    // m + 1; size 2 gives m - 1 and m.
    const int h = kRt / 2;
    const int r = kRt - h;
    for (int i = 0; i < nRt; ++i) {
        cv::Mat pi = plane(p.mat, i);
        // Sums within one RT plane, without normalising and with zeros beyond the border. The
        // result stays in p because it is subtracted again when the plane leaves the window.
        cv::boxFilter(plane(input.mat, i), pi, -1, cv::Size(kMz, kMob), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
        // Plane i is the last one that output m needs, so m is finished in this step from m - 1.
        const int m = i - r + 1;
        if (m > 0) {
            cv::Mat rm = plane(result.mat, m);
            // For i below kRt no plane has left the window yet; after that, plane i - kRt drops
            // out.
            if (i < kRt) {
                cv::add(plane(result.mat, m - 1), pi, rm);
            } else {
                cv::add(plane(result.mat, m - 1), pi, rm);
                cv::subtract(rm, plane(p.mat, i - kRt), rm);
            }
        } else if (i > 0) {
            // The first r planes all belong to output 0 and are accumulated there, starting from
            // the copy made for i = 0.
            cv::Mat r0 = plane(result.mat, 0);
            cv::add(r0, pi, r0);
        } else {
            pi.copyTo(plane(result.mat, 0));
        }
    }
    // No new planes enter for the last r - 1 outputs, so they take over their predecessor and at
    // most lose plane n - 1 - h.
    for (int n = nRt - r + 1; n < nRt; ++n) {
        if (n <= 0) continue;
        cv::Mat rn = plane(result.mat, n);
        if (n - 1 - h >= 0) {
            cv::subtract(plane(result.mat, n - 1), plane(p.mat, n - 1 - h), rn);
        } else {
            plane(result.mat, n - 1).copyTo(rn);
        }
    }
    return result;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
