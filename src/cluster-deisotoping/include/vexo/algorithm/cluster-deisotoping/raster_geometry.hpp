#pragma once
// The common grid of an ion-mobility run's raster clusters: pool-backed OpenCV
// images (OcvMat), the three raster axes (retention time, mobility, m/z) derived
// from the input clusters, one cluster's block of cells on that grid, and the
// three-dimensional box filter that smooths such blocks.
//
//   Raster raster(prep.timsVoxelSzRt);
//   computeRasterGeometry(raster, input, mobility, mz, {2, 2, 2}, logger);
//   ClusterRasterBlock block(reader, raster, pool, prep);

#include "vexo/algorithm/cluster-deisotoping/flat_cluster_container.hpp"
#include "vexo/algorithm/cluster-deisotoping/memory_pool.hpp"
#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// Bytes of one pixel of a one-channel image type; std::logic_error
/// "numBytes: unknown image type" for other types.
std::size_t numBytes(int type);

/// A one-channel, continuous OpenCV image (2-d or 3-d) whose pixels live in a block
/// of a MemoryAllocator; the block goes back when the image dies. Moved, never copied.
/// Not thread-safe; the allocator decides whether two images may be made concurrently.
class OcvMat {
public:
    OcvMat() = default;
    /// rows x cols pixels of `type`; every pixel set to `fill` when given.
    OcvMat(int rows, int cols, int type, std::shared_ptr<MemoryAllocator> pool, std::optional<double> fill = {});
    /// A 3-d array of `sizes` (e.g. RT cells x mobility cells x m/z cells).
    OcvMat(const std::vector<int>& sizes, int type, std::shared_ptr<MemoryAllocator> pool,
           std::optional<double> fill = {});
    OcvMat(OcvMat&& other) noexcept;
    OcvMat& operator=(OcvMat&& other);
    OcvMat(const OcvMat&) = delete;
    OcvMat& operator=(const OcvMat&) = delete;
    ~OcvMat();

    /// Same sizes, type and pool; contents not initialised.
    static OcvMat like(const OcvMat& image);
    /// A copy of `source` with `type` in `pool`, converted with `scale` when the type
    /// differs or the scale is not 1. "unexpected reallocation" if OpenCV replaced the block.
    static OcvMat copyInto(std::shared_ptr<MemoryAllocator> pool, const cv::Mat& source, int type, double scale);

    /// "OcvMat::getPool: not set" for an empty image.
    const std::shared_ptr<MemoryAllocator>& getPool() const;
    bool empty() const { return data_ == nullptr; }
    void release();

    cv::Mat mat;

private:
    void allocate(const std::vector<int>& sizes, int type, std::optional<double> fill);

    std::shared_ptr<MemoryAllocator> pool_;
    void* data_ = nullptr;
};

/// One raster axis: ascending cell upper bounds above an origin. Cell i covers
/// (bound[i-1], bound[i]] with bound[-1] = origin.
template <class T>
struct Raster1D {
    std::vector<T> bounds;
    T origin = 0;

    std::size_t size() const { return bounds.size(); }
    T lower(std::size_t i) const { return i == 0 ? origin : bounds[i - 1]; }
    T upper(std::size_t i) const { return bounds[i]; }
    T centre(std::size_t i) const { return (lower(i) + upper(i)) / 2; }
    /// The cell holding x among cells [first, min(end, size)), relative to `first`;
    /// none when x lies below or above them, or is NaN.
    std::optional<std::size_t> getOffset(double x, std::size_t first, std::size_t end) const;
};

/// The common cell grid of one run; filled once, read by every worker afterwards.
struct Raster {
    explicit Raster(std::int32_t voxelSizeRt = 1) : timsVoxelSzRt(voxelSizeRt) {}

    Raster1D<float> rt;
    Raster1D<float> mobility;
    Raster1D<double> mz;
    std::int32_t timsVoxelSzRt;
};

/// Voxel sizes in cells of the smallest observed spacing (RT: in frames).
struct VoxelSizes {
    std::int32_t rt = 2;
    std::int32_t mobility = 2;
    std::int32_t mz = 2;
};

/// Fills `raster` from the structured blocks of `input`: RT cells from the distinct
/// frame times grouped by the voxel size, mobility and m/z cells from the smallest
/// spacing seen per 0.3 1/K0 or 50 m/z band times the voxel size. An axis without any
/// spacing takes its default (0.0012 or 0.005) with a WARN on `logger`.
void computeRasterGeometry(Raster& raster, const FlatClusterContainer& input, ClosedInterval<float> mobility,
                           ClosedInterval<double> mz, VoxelSizes voxels, const logging::Logger& logger);

/// One cluster's cells on the raster: intensity shares spread linearly over
/// neighbouring mobility and m/z cells, and per cell the intensity-weighted m/z
/// offset from the block's centre m/z, both optionally box-filtered.
struct ClusterRasterBlock {
    /// Reads the cluster (the reader ends at its end). Throws std::logic_error
    /// "RT raster too small", "mobility raster too small" or "M/Z raster too small"
    /// when the cluster reaches beyond an axis.
    ClusterRasterBlock(StructuredClusterReader& reader, const Raster& raster,
                       std::shared_ptr<MemoryAllocator> allocator, const ClusterPreparationParameters& prep);

    ClosedInterval<float> rt;
    ClosedInterval<float> mobility;
    ClosedInterval<double> mz;
    std::uint64_t firstRt = 0;
    std::uint64_t firstMobility = 0;
    std::uint64_t firstMz = 0;
    double centreMz = 0;
    OcvMat intensityCube;  ///< CV_32F, RT cells x mobility cells x m/z cells
    OcvMat offsetCube;     ///< Sum of share x (peak m/z - centreMz) per cell
    float apexIntensity = 0;
    std::uint64_t peakCount = 0;

    int rows() const { return intensityCube.mat.size[0]; }
    int cols() const { return intensityCube.mat.size[1]; }
    int depth() const { return intensityCube.mat.size[2]; }
};

/// Unnormalised box sum of a 3-d CV_32F array over kRt x kMob x kMz cells (cells
/// outside count 0; even sizes reach one cell further down). A new array from the
/// input's allocator. Throws std::logic_error "boxFilter3d: CV_32FC1 expected".
OcvMat boxFilter3d(const OcvMat& input, int kRt, int kMob, int kMz);
/// The same through per-plane 2-d box sums and a running sum over the planes, for
/// every size (boxFilter3d takes a direct path for its default sizes 3, 3, 2).
OcvMat boxFilter3dGeneral(const OcvMat& input, int kRt, int kMob, int kMz);

extern template struct Raster1D<float>;
extern template struct Raster1D<double>;

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
