// Raster axes from input clusters, the placement of a cluster on them and the 3-d box filter.

#include "vexo/algorithm/cluster-deisotoping/custom_pool.hpp"
#include "vexo/algorithm/cluster-deisotoping/raster_geometry.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;

using P = vexo::algorithm::deisotoping_testkit::Peak4;

// The logger is made on the first call and kept in a function-local static, so the returned
// reference stays valid and every Geometry logs through the same object.
const vexo::logging::Logger& logger() {
    static const auto l = vexo::logging::Logger::getLogger("vexo.algorithm.LcmsClusterDeisotoping");
    return l;
}

/// Peaks in RT order and, within one RT, by falling mobility.
Peaks4d table(const std::vector<P>& peaks) { return vexo::algorithm::deisotoping_testkit::peakTable(peaks); }

// Each call makes a new pool, so cubes built by separate calls do not share one. Ownership goes to
// whoever holds the returned pointer.
std::shared_ptr<MemoryAllocator> pool() { return std::make_shared<CustomPool>(); }

// Runs the axis computation on hand-written clusters. The constructor does all the work, so a test
// creates its LogCapture before the Geometry and afterwards only reads the raster or the captured
// lines.
struct Geometry {
    FlatClusterContainer input;
    Raster raster;
    explicit Geometry(const std::vector<std::vector<P>>& clusters, VoxelSizes v = {2, 2, 2}) : raster(v.rt) {
        // Both ranges start inverted, so the first peak replaces both ends whatever its value.
        // Without any peak they would stay inverted.
        ClosedInterval<float> mob{1e9f, -1e9f};
        ClosedInterval<double> mz{1e9, -1e9};
        for (const auto& c : clusters) {
            input.writeStructured(table(c), 0.001f, 1e-5f);
            for (const auto& p : c) {
                mob = {std::min(mob.lower, p.mobility), std::max(mob.upper, p.mobility)};
                mz = {std::min(mz.lower, p.mz), std::max(mz.upper, p.mz)};
            }
        }
        // Called after the loop because the axes need every cluster in the container and the full
        // mobility and m/z ranges; the ranges are handed in by the caller.
        computeRasterGeometry(raster, input, mob, mz, v, logger());
    }
};

TEST(RasterGeometry, RetentionTimeCellsGroupDistinctFrameTimes) {
    // 3.0 appears in two clusters and adds no cell.
    Geometry g({{{1, 1.0f, 500, 10}, {2, 1.0f, 500, 10}, {3, 1.0f, 500, 10}},
                {{3, 1.0f, 501, 10}, {4, 1.0f, 501, 10}, {5, 1.0f, 501, 10}}});
    // With the default RT size of 2, the five distinct times form the cells {1, 2}, {3, 4} and
    // {5}. An inner bound lies halfway between the neighbouring times, 2.5 and 4.5, while the last
    // bound is the last time itself, 5.0.
    EXPECT_FLOAT_EQ(g.raster.rt.origin, 1.0f);
    EXPECT_EQ(g.raster.rt.bounds, (std::vector<float>{2.5f, 4.5f, 5.0f}));
}

TEST(RasterGeometry, SpacingsPerBandAreFilledFromTheirNeighboursAndDefaultWithAWarning) {
    vexo::testing::LogCapture log;
    // Mobility 0.6 to 2.1: bands up to 0.9, 1.2, 1.5, 1.8, 2.1; spectrum pairs only in
    // the second (0.002 apart) and the fourth (0.004 apart).
    Geometry g({{{1, 0.6f, 500, 10}, {1.5f, 2.1f, 500, 10}},
                {{2, 1.002f, 600, 10}, {2, 1.0f, 600, 10}},
                {{3, 1.604f, 700, 10}, {3, 1.6f, 700, 10}}});
    std::vector<std::string> lines;
    // The flag is raised by the mobility heading and dropped by the m/z heading, so only the table
    // rows between them are collected. The headings stay out because the branches exclude each
    // other.
    bool inMobility = false;
    for (const auto& l : log.lines()) {
        if (l.find("mobility raw deltas (upper 1/k0 | delta):") != std::string::npos) {
            inMobility = true;
        } else if (l.find("m/z raw deltas") != std::string::npos) {
            inMobility = false;
        } else if (inMobility) {
            lines.push_back(l);
        }
    }
    ASSERT_EQ(lines.size(), 5u);
    // Bands 1, 3 and 5 have no spacing of their own. Band 1 takes 0.002 from band 2, band 5 takes
    // 0.004 from band 4, and band 3, which lies between both, takes the lower neighbour's 0.002.
    const float expected[5] = {0.002f, 0.002f, 0.002f, 0.004f, 0.004f};
    const float uppers[5] = {0.9f, 1.2f, 1.5f, 1.8f, 2.1f};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto tab = lines[i].find('\t');
        ASSERT_NE(tab, std::string::npos) << lines[i];
        // The upper limit is the last word before the tab. If no space precedes it, rfind gives
        // npos, and npos + 1 wraps to 0, so parsing starts at the beginning of the line.
        EXPECT_NEAR(std::stod(lines[i].substr(lines[i].rfind(' ', tab) + 1)), uppers[i], 1e-5);
        EXPECT_NEAR(std::stod(lines[i].substr(tab + 1)), expected[i], 1e-5) << lines[i];
    }
    // No m/z neighbours anywhere: the m/z axis takes its default.
    EXPECT_TRUE(log.has("WARN", "could not determine delta for m/z raster. Take default: 0.005"));
    // Two bands with measured spacings are enough to fill the rest, so the mobility axis must not
    // fall back to its default.
    EXPECT_FALSE(log.has("WARN", "mobility raster"));
}

TEST(RasterGeometry, WithoutSpectrumPairsTheMobilityDefaultIsTaken) {
    vexo::testing::LogCapture log;
    // The two peaks have different retention times and so form no pair within one spectrum. Voxel
    // sizes of 1 make a cell exactly one spacing wide, which lets the default be read off the
    // first cell.
    Geometry g({{{1, 0.8f, 500, 10}, {2, 0.9f, 500, 10}}}, {1, 1, 1});
    EXPECT_TRUE(log.has("WARN", "could not determine delta for mobility raster. Take default: 0.0012"));
    ASSERT_FALSE(g.raster.mobility.bounds.empty());
    // The axis starts half a cell below the lowest mobility: 0.8 - 0.0006 = 0.7994. The first cell
    // then ends at 0.8006 and has the lowest peak at its centre.
    EXPECT_NEAR(g.raster.mobility.origin, 0.8f - 0.0006f, 1e-6);
    EXPECT_NEAR(g.raster.mobility.upper(0) - g.raster.mobility.lower(0), 0.0012f, 1e-6);
    EXPECT_GE(g.raster.mobility.bounds.back(), 0.9f);
}

TEST(RasterGeometry, EqualNeighbouringMzDoNotStallTheAxis) {
    // Duplicate m/z values give a spacing of 0, which is not recorded.
    Geometry g({{{1, 1.0f, 500.0, 10}, {1, 1.0f, 500.0, 20}, {1, 1.0f, 500.01, 5}}}, {1, 1, 1});
    // A fatal assertion, because back() on an empty vector is undefined.
    ASSERT_FALSE(g.raster.mz.bounds.empty());
    EXPECT_GE(g.raster.mz.bounds.back(), 500.01);
    // The sorted m/z values 500.0, 500.0 and 500.01 have the spacings 0 and 0.01. With only the
    // second recorded and a voxel size of 1, the cell is 0.01 wide.
    EXPECT_NEAR(g.raster.mz.upper(0) - g.raster.mz.lower(0), 0.01, 1e-9);
}

TEST(RasterGeometry, GetOffsetFindsTheCellRelativeToTheFirst) {
    Raster1D<float> axis{{1.0f, 2.0f, 3.0f, 4.0f}, 0.0f};
    struct Case {
        double x;
        std::size_t first, end;
        std::optional<std::size_t> expected;
    };
    // A cell excludes its lower bound and includes its upper one: 1.0 is in cell 0, but the origin
    // 0.0 is in none. The result counts from first, so 2.5 in cell 2 gives 1 when first is 1.
    // Cells before first or from end onwards give nothing, as does NaN. An end beyond the axis is
    // allowed: 4.0 in cell 3 with first 2 gives 1.
    const Case cases[] = {{0.5, 0, 4, 0},  {1.0, 0, 4, 0},           {1.5, 0, 4, 1},  {2.5, 1, 4, 1},  {1.0, 1, 4, {}},
                          {3.5, 0, 3, {}}, {std::nan(""), 0, 4, {}}, {0.0, 0, 4, {}}, {2.0, 4, 9, {}}, {4.0, 2, 9, 1}};
    for (const auto& c : cases) EXPECT_EQ(axis.getOffset(c.x, c.first, c.end), c.expected) << c.x << " " << c.first;
}

/// A raster with unit cells: RT cells from frames 1, 2, 3; mobility and m/z cells of width 1.
Raster unitRaster() {
    Raster r(1);
    // The bounds are written by hand so that the expected shares are exact. As on a computed axis,
    // the inner RT bounds are midpoints and the last one is the last frame time, so 3.5 already
    // lies outside.
    r.rt = {{1.5f, 2.5f, 3.0f}, 1.0f};
    r.mobility = {{1.0f, 2.0f, 3.0f, 4.0f}, 0.0f};
    r.mz = {{101.0, 102.0, 103.0, 104.0}, 100.0};
    return r;
}

ClusterRasterBlock place(const std::vector<P>& peaks, const Raster& raster) {
    FlatClusterContainer c;
    c.writeStructured(table(peaks), 0.001f, 1e-5f);
    StructuredClusterReader reader(c.block(0));
    ClusterPreparationParameters prep;
    // A box of one cell sums nothing but that cell, so with these sizes the smoothing cannot blur
    // the shares that the tests compare.
    prep.timsFilterSzRt = prep.timsFilterSzMob = prep.timsFilterSzMz = 1;
    return ClusterRasterBlock(reader, raster, pool(), prep);
}

// cv::sum returns one total per channel and the cube has a single channel. Comparing the total
// with the planted intensities shows how much was lost at the borders.
double cubeSum(const ClusterRasterBlock& b) { return cv::sum(b.intensityCube.mat)[0]; }

TEST(ClusterRasterBlock, PeaksAtCellCentresStayWholeAndBorderSharesAreLost) {
    const Raster r = unitRaster();
    // Centres: mobility 1.5 and 2.5, m/z 101.5 and 102.5.
    const auto centred = place({{1, 2.5f, 101.5, 10}, {1, 1.5f, 102.5, 20}}, r);
    EXPECT_EQ(centred.rows(), 1);
    // The lowest mobility 1.5 lies in raster cell 1, between 1 and 2, and the lowest m/z 101.5 in
    // cell 1, between 101 and 102. Indices into the cube count from these first cells.
    EXPECT_EQ(centred.firstMobility, 1u);
    EXPECT_EQ(centred.firstMz, 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(cubeSum(centred)), 30.0f);
    EXPECT_FLOAT_EQ(centred.apexIntensity, 20.0f);
    EXPECT_EQ(centred.peakCount, 2u);
    EXPECT_FLOAT_EQ(centred.intensityCube.mat.at<float>(0, 1, 0), 10.0f);
    // The first peak lies a quarter cell below its m/z cell's centre in the block's
    // first m/z cell: its low share (a quarter) has nowhere to go.
    const auto border = place({{1, 1.5f, 101.25, 8}, {1, 1.5f, 102.5, 4}}, r);
    // The first peak keeps 6 of its 8 and loses 2, so the cube holds 10 of the 12 planted.
    EXPECT_NEAR(cubeSum(border), 8 * 0.75 + 4, 1e-5);
    // Between two mobility cells of the block the share is split.
    const auto split = place({{1, 2.25f, 101.5, 8}, {1, 1.5f, 101.5, 1}}, r);
    // Mobility 2.25 lies a quarter cell below the centre 2.5, so 6 of the 8 stay in that cell and
    // 2 go to the cell below, which already holds the other peak's 1.
    EXPECT_NEAR(split.intensityCube.mat.at<float>(0, 1, 0), 6.0, 1e-5);
    EXPECT_NEAR(split.intensityCube.mat.at<float>(0, 0, 0), 1.0 + 2.0, 1e-5);
    // The offset cube holds share x (m/z - centre m/z).
    EXPECT_NEAR(border.offsetCube.mat.at<float>(0, 0, 0), 6 * (101.25 - 101.875), 1e-4);
}

TEST(ClusterRasterBlock, ClustersBeyondAnAxisFail) {
    const Raster r = unitRaster();
    // Each case leaves the raster on one axis only, so the message must name that axis: m/z 104.5
    // is above 104, mobility 4.5 above 4 and RT 3.5 above 3.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] {
                  place({{1, 1.5f, 104.5, 1}}, r);
              }),
              "M/Z raster too small");
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] {
                  place({{1, 4.5f, 101.5, 1}}, r);
              }),
              "mobility raster too small");
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] {
                  place({{3.5f, 1.5f, 101.5, 1}}, r);
              }),
              "RT raster too small");
}

/// The definition: cells in [i - k/2, i - k/2 + k - 1] on each axis, outside cells 0.
cv::Mat bruteForce(const cv::Mat& in, int kr, int km, int kz) {
    const int n0 = in.size[0], n1 = in.size[1], n2 = in.size[2];
    cv::Mat out(3, in.size.p, CV_32F, cv::Scalar(0));
    for (int i = 0; i < n0; ++i)
        for (int j = 0; j < n1; ++j)
            for (int l = 0; l < n2; ++l) {
                // Summed in double and rounded to float once at the end, so the reference carries
                // little rounding error of its own.
                double s = 0;
                // An even kernel reaches one cell further down than up: size 2 covers i - 1 and i,
                // size 4 covers i - 2 to i + 1, and size 3 is symmetric.
                for (int a = i - kr / 2; a < i - kr / 2 + kr; ++a)
                    for (int b = j - km / 2; b < j - km / 2 + km; ++b)
                        for (int c = l - kz / 2; c < l - kz / 2 + kz; ++c)
                            if (a >= 0 && a < n0 && b >= 0 && b < n1 && c >= 0 && c < n2) s += in.at<float>(a, b, c);
                out.at<float>(i, j, l) = static_cast<float>(s);
            }
    return out;
}

TEST(BoxFilter3d, EqualsTheBruteForceSumOnRandomCubes) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(0, 100);
    // The shapes include axes of length 1, and the kernels include even sizes and sizes far larger
    // than the cube, where the window hangs over both ends.
    const int shapes[][3] = {{5, 4, 6}, {1, 3, 2}, {2, 1, 7}, {6, 6, 1}};
    const int kernels[][3] = {{1, 1, 1}, {1, 1, 2}, {2, 4, 1}, {3, 3, 2}, {13, 9, 20}, {2, 2, 2}};
    for (const auto& s : shapes) {
        OcvMat in(std::vector<int>{s[0], s[1], s[2]}, CV_32F, pool());
        // Cells are written by flat index through a raw float pointer, which relies on the cube
        // being stored without gaps.
        for (std::size_t i = 0; i < in.mat.total(); ++i) reinterpret_cast<float*>(in.mat.data)[i] = value(random);
        for (const auto& k : kernels) {
            const OcvMat out = boxFilter3d(in, k[0], k[1], k[2]);
            // Capping a kernel at twice the axis length changes no sum, since that window already
            // covers the whole axis from every cell. For length 5 and size 10, cell 0 covers -5 to
            // 4 and cell 4 covers -1 to 8.
            const cv::Mat expected =
                bruteForce(in.mat, std::min(k[0], 2 * s[0]), std::min(k[1], 2 * s[1]), std::min(k[2], 2 * s[2]));
            double worst = 0;
            for (std::size_t i = 0; i < expected.total(); ++i) {
                worst =
                    std::max(worst, std::abs(static_cast<double>(reinterpret_cast<const float*>(out.mat.data)[i] -
                                                                 reinterpret_cast<const float*>(expected.data)[i])));
            }
            EXPECT_LT(worst, 1e-2) << s[0] << "x" << s[1] << "x" << s[2] << " kernel " << k[0] << k[1] << k[2];
        }
    }
}

TEST(BoxFilter3d, TheDirectPathEqualsTheGeneralOne) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(0, 100);
    // On an axis of length 1 both outer cells of a size-3 window fall outside the cube, so these
    // shapes exercise the border handling of both implementations.
    for (const auto& s : std::vector<std::vector<int>>{{1, 1, 1}, {1, 4, 3}, {4, 1, 2}, {5, 6, 7}}) {
        OcvMat in(s, CV_32F, pool());
        for (std::size_t i = 0; i < in.mat.total(); ++i) reinterpret_cast<float*>(in.mat.data)[i] = value(random);
        const OcvMat direct = boxFilter3d(in, 3, 3, 2);
        const OcvMat general = boxFilter3dGeneral(in, 3, 3, 2);
        for (std::size_t i = 0; i < in.mat.total(); ++i) {
            EXPECT_NEAR(reinterpret_cast<const float*>(direct.mat.data)[i],
                        reinterpret_cast<const float*>(general.mat.data)[i], 1e-2);
        }
    }
}

TEST(BoxFilter3d, OnlySinglePrecisionCubes) {
    // Shape and kernel are ordinary, which leaves the element type as the only reason for the
    // refusal.
    const OcvMat in(std::vector<int>{2, 3, 2}, CV_64F, pool(), 0.0);
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { boxFilter3d(in, 3, 3, 2); }),
              "boxFilter3d: CV_32FC1 expected");
}

}  // namespace
