#pragma once
// The input of one de-isotoping run: the converted clusters ordered by falling
// apex intensity, their R-tree indexes over retention time, m/z (and mobility),
// the cluster-row table and the optional flat raw-peak storage.
//
//   InputData<Cluster3D> input(&table, nullptr, prep, false, callback, logger);
//   input.buildBoxIndex(callback);
//   auto hits = input.getIntersecting(position, tolerance, {mz - tol, mz + tol});

#include "vexo/algorithm/cluster-deisotoping/flat_cluster_container.hpp"
#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/algorithm/cluster-deisotoping/string_cluster.hpp"
#include "vexo/algorithm/cluster-deisotoping/string_cluster_builder.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class RasterContainer;
struct IntensityCube;

/// One cluster present at a query position: its index, its m/z and intensity there.
struct IntersectHit {
    std::uint64_t index = 0;
    double mz = 0;
    float intensity = 0;
};

/// Runs `conversion`, turning a failed allocation (std::bad_alloc, an OpenCV
/// out-of-memory error or a failed image creation) into the event "outOfMemory";
/// every other exception passes unchanged.
void guardOutOfMemory(const std::function<void()>& conversion);

/// 64-bit hash of a 3d peak list: RT, m/z, intensity of every peak in order.
std::uint64_t hashTableRows(const Peaks3dRtMz& peaks);
/// 64-bit hash of a 4d cluster table (null counts 0): per row the peak count, then
/// RT, mobility, m/z and intensity of every peak.
std::uint64_t tableHash(const TimsClusterTable* table);

/// What every stage reads of the input. After construction and indexing it is only
/// read, so several threads may query it at once.
class InputDataBase {
public:
    InputDataBase() = default;
    InputDataBase(const InputDataBase&) = delete;
    InputDataBase& operator=(const InputDataBase&) = delete;
    virtual ~InputDataBase() = default;

    virtual std::size_t size() const = 0;
    /// Clusters present at the position (retention time +-1e-5; 4d: mobility +- tolerance)
    /// whose m/z there lies in the window, in R-tree order. 4d needs a mobility.
    virtual std::vector<IntersectHit> getIntersecting(const ApexPosition& position, float mobilityTolerance,
                                                      const ClosedInterval<double>& mzWindow) const = 0;
    /// Indices of clusters whose box meets the box (4d: no mobility means any mobility).
    virtual std::vector<std::size_t> queryBoxes(const Box3D& box) const = 0;
    /// Indices of clusters whose apex lies in the box (4d: the box needs a mobility).
    virtual std::vector<std::size_t> queryPoints(const Box3D& box) const = 0;
    /// Builds the box index; a cancellation leaves no index and raises nothing.
    virtual void buildBoxIndex(const nupf::IAlgorithmCallback* callback) = 0;
    virtual void buildPointIndex(const nupf::IAlgorithmCallback* callback) = 0;
    /// The precursor's isolation box: [RT, RT] x isolation window (4d: x widened mobility window).
    virtual Box3D precursorBox(const PrecursorInfo& precursor, float mobilityTolerance) const = 0;
    virtual bool hasMobility() const = 0;

    /// Orders the clusters by falling apex intensity and sets the two apex intensities.
    void buildSortOrder();
    /// Apex intensity at quantile q of the apex intensities (0 weakest, 1 strongest); 0 without clusters.
    float intensityQuantile(float q) const;
    /// Flags clusters that reach precursorAssignmentThreshold of the strongest intensity
    /// inside a precursor's isolation box. Precursors without a finite box flag nothing.
    void enforcePrecursors(const std::vector<PrecursorInfo>& precursors, const DeisotopingParameters& params);

    float maxApexIntensity = 0;
    float minApexIntensity = 0;
    /// A cluster's index here is its identity in the whole run.
    std::vector<PeakCluster*> clusters;
    std::vector<std::size_t> order;
    std::shared_ptr<FlatClusterContainer> flatClusters;
};

template <class C>
struct InputTraits;
template <>
struct InputTraits<Cluster3D> {
    using ClusterTable = LcmsClusterTable;
    static constexpr std::size_t dimensions = 2;
};
template <>
struct InputTraits<Cluster4D> {
    using ClusterTable = TimsClusterTable;
    static constexpr std::size_t dimensions = 3;
};

template <class C>
class InputData final : public InputDataBase {
public:
    using Dimensions = C;
    using ClusterTable = typename InputTraits<C>::ClusterTable;
    using RowTable = typename ClusterTraits<C>::RowTable;
    static constexpr std::size_t N = InputTraits<C>::dimensions;
    using GeoPoint = boost::geometry::model::point<double, N, boost::geometry::cs::cartesian>;
    using GeoBox = boost::geometry::model::box<GeoPoint>;
    using BoxTree =
        boost::geometry::index::rtree<std::pair<GeoBox, unsigned long long>, boost::geometry::index::quadratic<16, 4>>;
    using PointTree = boost::geometry::index::rtree<std::pair<GeoPoint, unsigned long long>,
                                                    boost::geometry::index::quadratic<16, 4>>;

    /// Converts exactly one of the two tables (both: std::logic_error "inputConst as well
    /// as inputNonConst valid"); a modifiable table is emptied while it is converted.
    /// Throws CancelRequested when the callback reports a cancellation, the order events
    /// of a 4d peak list, and "outOfMemory".
    InputData(const ClusterTable* inputConst, ClusterTable* inputNonConst, const ClusterPreparationParameters& prep,
              bool timsOutputRawData, const nupf::IAlgorithmCallback* callback, const logging::Logger& logger,
              const SplitPositionFunction& splitPositions = minMaxSplitPositions());
    ~InputData() override;

    std::size_t size() const override { return clusters.size(); }
    std::vector<IntersectHit> getIntersecting(const ApexPosition& position, float mobilityTolerance,
                                              const ClosedInterval<double>& mzWindow) const override;
    std::vector<std::size_t> queryBoxes(const Box3D& box) const override;
    std::vector<std::size_t> queryPoints(const Box3D& box) const override;
    void buildBoxIndex(const nupf::IAlgorithmCallback* callback) override;
    void buildPointIndex(const nupf::IAlgorithmCallback* callback) override;
    Box3D precursorBox(const PrecursorInfo& precursor, float mobilityTolerance) const override;
    bool hasMobility() const override { return ClusterTraits<C>::hasMobility; }

    /// The R-tree box of a query box (4d: std::logic_error "in Box3D::box3d(): mobility not set"
    /// without mobility).
    static GeoBox box3d(const Box3D& box);
    /// The R-tree point of an apex (4d: "in Point4D::point: no mobility" without mobility).
    static GeoPoint point(const Point4D& p);

    bool hasBoxIndex() const { return boxTree_.has_value(); }
    bool hasPointIndex() const { return pointTree_.has_value(); }

    std::shared_ptr<RasterContainer> rasterClusters;
    std::shared_ptr<RowTable> clusterRows;
    std::shared_ptr<std::vector<IntensityCube>> intensityCubes;

private:
    void convertRaster(const ClusterTable* inputConst, ClusterTable* inputNonConst,
                       const ClusterPreparationParameters& prep, const nupf::IAlgorithmCallback* callback,
                       const logging::Logger& logger);
    /// Appends the rasterization's clusters in container order and fills their rows.
    void appendRasterClusters();

    std::optional<BoxTree> boxTree_;
    std::optional<PointTree> pointTree_;
    std::vector<std::unique_ptr<PeakCluster>> ownedClusters_;
};

extern template class InputData<Cluster3D>;
extern template class InputData<Cluster4D>;

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
