#pragma once
// The ion-mobility cluster as two small images over retention-time x mobility cells
// of the run's Raster: intensities (float while built, 16-bit codes with one scale
// once stored) and 16-bit m/z codes with one scale and offset; and the container
// that owns the raster clusters of a run.

#include "vexo/algorithm/cluster-deisotoping/custom_pool.hpp"
#include "vexo/algorithm/cluster-deisotoping/raster_geometry.hpp"
#include "vexo/algorithm/cluster-deisotoping/string_cluster.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// The raw peaks assigned to one part of a split cluster.
using SplitPeakTable = Peaks4dRtMobilityMz;

/// Overlap of two raster clusters on the global cells, in each one's image coordinates.
struct RasterOverlap {
    int pixels = 0;
    int thisRow = 0, thisCol = 0, otherRow = 0, otherCol = 0;
    int height = 0, width = 0;
};

/// A PeakCluster held as images on the raster. Built on one rasterization thread;
/// once stored it is read-only except for the profiles filled on first use, so calls
/// that may fill a profile must not run concurrently on one cluster.
class RasterCluster final : public PeakCluster {
public:
    /// The whole cluster of one block, with images in `workPool`. Throws std::logic_error
    /// "in RasterCluster::_3dTo2d: mat empty" and the raster size errors.
    RasterCluster(const ClusterRasterBlock& block, std::shared_ptr<MemoryAllocator> workPool,
                  const ClusterPreparationParameters& prep, std::shared_ptr<const Raster> raster, std::uint64_t id);
    /// The part of a split (still float) parent labelled `label` inside `bbox` (x =
    /// first column, y = first row). Throws "in RasterCluster::ctor: no peaks",
    /// "RasterCluster::_getPatches: bad bbox" and the raster size errors.
    RasterCluster(const RasterCluster& parent, const OcvMat& idImage, std::shared_ptr<MemoryAllocator> workPool,
                  int label, const cv::Rect& bbox, float cutoffFraction, const SplitPeakTable& peaks, std::uint64_t id);
    RasterCluster(RasterCluster&& other) noexcept;
    ~RasterCluster() override = default;

    /// Converts the intensity image to 16-bit codes (apex 65535) and moves both images
    /// into `containerPool`.
    void moveToStorage(std::shared_ptr<MemoryAllocator> containerPool);

    bool hasMobility() const override { return true; }
    bool hasEnoughRawPeaks(std::uint64_t n) const override { return m_numRawPeaks >= n; }
    bool isValidSeed(const DeisotopingParameters& params) const override;
    void printSeed(const DeisotopingParameters& params, std::ostream& text) const override;
    ClosedInterval<float> getIntervalRt(bool raw) const override;
    ClosedInterval<double> getIntervalMz(bool raw) const override { return raw ? m_intervalMz : m_imageIntervalMz; }
    ClosedInterval<float> getIntervalMob(bool raw) const override;
    double getMz() const override { return m_mz; }
    std::span<const float> getRangeRt() const override { return {}; }
    std::span<const float> getRangeMob() const override { return {}; }
    std::span<const double> getRangeMz() const override { return {}; }
    std::span<const float> getRangeIntensity() const override { return {}; }
    Box3D getBox(bool pointMz, bool raw) const override;
    Point4D getApex(bool weightedMz) const override;
    ApexPosition getApexPosition() const override;
    float getApexIntensity() const override { return m_apexIntensity; }
    std::span<const float> getProfilePositionsRt() const override;
    std::span<const float> getProfileIntensitiesRt() const override;
    float getProfileApexRt() const override;
    std::optional<std::pair<double, float>> getPointAt(const ApexPosition& query,
                                                       float mobilityTolerance) const override;
    float getIntensityAt(const Box3D& box, float limit) const override;
    /// Throws std::bad_cast when `other` is not a RasterCluster.
    double getCorrelation(const PeakCluster& other, const DeisotopingParameters& params) const override;
    Point4D getPointBelow(float level) const override;
    /// Brighter first; equal apex intensities by rising id. std::bad_cast for a non-raster cluster.
    bool isBefore(const PeakCluster& other) const override;
    /// Computes the RT and mobility profiles that the queries otherwise compute on first use.
    void prepareConcurrentReading() const override;
    std::optional<ClosedInterval<float>> getRangeOverThresholdMob(float fraction, float scale) const override;
    double getAreaIntensity(const ClosedInterval<float>& rtInterval,
                            const std::optional<ClosedInterval<float>>& mobilityInterval,
                            bool normalize) const override;

    /// "wrong image type in getIntensIntType" unless the intensity image is 16-bit.
    const cv::Mat& getIntensIntType() const;
    /// "wrong image type in getIntensFloat" unless the intensity image is float.
    const cv::Mat& getIntensFloat() const;
    /// m/z of a pixel; "checkPoint: not in image" outside the image.
    double getMzAt(int col, int row) const;
    /// Shared cells with `other`; an empty overlap gives pixels 0.
    RasterOverlap getOverlap(const RasterCluster& other) const;
    int rows() const { return m_mzImage.mat.rows; }
    int cols() const { return m_mzImage.mat.cols; }
    const Raster& raster() const { return *m_raster; }

    ClosedInterval<float> m_intervalRt;
    ClosedInterval<float> m_intervalMob;
    ClosedInterval<double> m_intervalMz;
    ClosedInterval<double> m_imageIntervalMz;
    std::shared_ptr<const Raster> m_raster;
    std::uint64_t m_rtOffset = 0;
    std::uint64_t m_mobOffset = 0;
    double m_mz = 0;
    OcvMat m_mzImage;
    OcvMat m_intensImage;
    std::int32_t m_apexCol = 0;
    std::int32_t m_apexRow = 0;
    float m_apexIntensity = 0;
    float m_maxRawPeakIntensity = 0;
    std::uint64_t m_numRawPeaks = 0;
    std::uint64_t m_id = 0;
    double m_mzScale = 0;
    double m_mzOffset = 0;
    double m_intensScale = 0;

private:
    void threeDToTwoD(const ClusterRasterBlock& block, const std::shared_ptr<MemoryAllocator>& workPool, float scale);
    void getPatches(const OcvMat& idImage, const std::shared_ptr<MemoryAllocator>& workPool, int label,
                    const cv::Rect& bbox, const RasterCluster& parent);
    void cropToFraction(float fraction);
    void smoothMz(int k, const std::shared_ptr<MemoryAllocator>& workPool);
    void computeMzStats();
    void checkRasterSize() const;
    void computeRtProfile() const;
    void computeMobProfile() const;
    void requireRaster() const;

    mutable std::vector<float> m_rtProfileIntensity;
    mutable std::vector<float> m_rtProfileRt;
    mutable std::uint64_t m_rtProfileRows = 0;
    mutable std::vector<float> m_mobProfileMobility;
    mutable std::vector<float> m_mobProfileIntensity;
    mutable std::uint64_t m_mobProfileRows = 0;
};

/// Owner of a run's raster clusters: each lives in a block of the container's pool.
/// `clusters` is guarded by `mutex` while the rasterization appends to it.
class RasterContainer {
public:
    RasterContainer();
    RasterContainer(const RasterContainer&) = delete;
    RasterContainer& operator=(const RasterContainer&) = delete;
    ~RasterContainer();

    /// Moves `cluster` into a block of the pool, stores its images there and appends
    /// it under the mutex. Not locked against other callers of the pool otherwise.
    RasterCluster* store(RasterCluster&& cluster);
    /// Destroys cluster `index` and leaves its slot empty (under the mutex).
    void destroy(std::size_t index);
    /// Removes the empty slots; the clusters keep their order (under the mutex).
    void dropDestroyed();

    std::mutex mutex;
    std::shared_ptr<MemoryAllocator> pool;
    std::vector<RasterCluster*> clusters;
};

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
