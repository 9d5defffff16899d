#pragma once
// Conversion of input clusters into string clusters: 3d clusters are cut at deep
// enough minima of their intensity trace and optionally smoothed; 4d clusters are
// reduced to one point per frame. Each string cluster gets its row in the run's
// cluster-row table.

#include "vexo/algorithm/cluster-deisotoping/flat_cluster_container.hpp"
#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/algorithm/cluster-deisotoping/string_cluster.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// Fills `positions` (emptied first) with the ascending cut positions of an intensity
/// trace: split factor, minimum difference, minimum part size.
using SplitPositionFunction = std::function<void(std::span<const float> trace, double factor, double delta,
                                                 std::uint64_t minSize, std::vector<std::uint64_t>& positions)>;
/// True when the run is being cancelled.
using CancelQuery = std::function<bool()>;

/// The min/max splitting of feature clustering.
SplitPositionFunction minMaxSplitPositions();

/// Smallest and largest value of a column; throws std::logic_error "in getInterval: no peaks" when empty.
template <class T>
ClosedInterval<T> getInterval(std::span<const T> column);

/// Sum w x / sum w.
double weightedMean(std::span<const double> x, std::span<const float> w);

/// Robust noise level of a trace from its lag-k differences (needs 4k - 1 values,
/// else std::logic_error "data.size() < k*4-1").
float estimateNoiseSigma(std::span<const float> trace, std::size_t k);

/// The minimum intensity difference for splitting, from the noise of 30-point chunks
/// of all clusters with at least 15 peaks; none when no chunk has mean and noise above 1.
std::optional<double> estimateSplitDelta(const std::vector<Peaks3dRtMz>& clusters,
                                         const ClusterPreparationParameters& params);

/// The parts of a 3d cluster between its cut positions (one copy when there is no cut).
std::vector<Peaks3dRtMz> splitCluster(const Peaks3dRtMz& cluster, const ClusterPreparationParameters& params,
                                      double delta, const SplitPositionFunction& splitPositions);

/// Normalised Gaussian kernel of odd length at most `maxLength` (the single value 1
/// for a length that comes out 0 or less).
std::vector<float> gaussianKernel(float sigma, std::size_t maxLength);
std::vector<double> gaussianKernel(double sigma, std::size_t maxLength);

/// Gaussian smoothing with the end values repeated; sigma <= 0 copies.
std::vector<float> smoothTrace(std::span<const float> trace, float sigma);
std::vector<double> smoothTrace(std::span<const double> trace, double sigma);

/// RT kept, m/z smoothed with smoothTraceSigmaMz, intensities with smoothTraceSigma.
Peaks3dRtMz smoothPeakTable(const Peaks3dRtMz& peaks, const ClusterPreparationParameters& params);

/// One point per frame of a 4d cluster, with the intervals of the cluster.
struct ReducedString {
    Peaks4dRtMobilityMz string;
    ClosedInterval<float> rtInterval;
    ClosedInterval<float> rawMobilityInterval;
    ClosedInterval<double> rawMzInterval;
    ClosedInterval<float> mobilityInterval;  ///< over the frame points, before smoothing
    ClosedInterval<double> mzInterval;       ///< over the frame points, before smoothing
    float maxRawIntensity = 0;
};
/// Throws std::logic_error "in reduceToString: peaks empty" for an empty table.
ReducedString reduceToString(const Peaks4dRtMobilityMz& peaks, const ClusterPreparationParameters& params);

/// Validates the order of one 4d peak list (RT rising at least 0.001 between frames,
/// mobility falling at least 1e-5 between spectra of one frame); throws the events
/// "wrongRtOrder", "smallRtDelta", "wrongMobilityOrder" or "smallMobilityDelta".
void checkPeakOrder(const Peaks4dRtMobilityMz& peaks);

/// 3d: cuts, optionally smooths and appends string clusters and rows; every input
/// table is emptied once its clusters exist. Throws CancelRequested when `cancelled`
/// reports a cancellation before a cluster.
void createStringClusters(std::vector<Peaks3dRtMz>& clusters, std::vector<std::unique_ptr<PeakCluster>>& out,
                          const std::shared_ptr<ClusterRows3d>& rows, const ClusterPreparationParameters& params,
                          const CancelQuery& cancelled, const SplitPositionFunction& splitPositions);

/// 4d: one string cluster per non-empty input cluster; the raw peaks are also
/// appended to `flat` when given. Order errors are the events of checkPeakOrder.
void createStringClusters(std::vector<Peaks4dRtMobilityMz>& clusters, std::vector<std::unique_ptr<PeakCluster>>& out,
                          const std::shared_ptr<ClusterRows4d>& rows, const ClusterPreparationParameters& params,
                          const CancelQuery& cancelled, FlatClusterContainer* flat);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
