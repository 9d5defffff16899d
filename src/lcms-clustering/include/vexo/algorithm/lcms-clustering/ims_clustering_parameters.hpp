#pragma once
// Settings of the frame-by-frame open-cluster clustering.

#include <cstdint>

namespace vexo::algorithm::timsclustering {

/// The rule that picks one of several candidate clusters for a peak (the numbers are the
/// ones the clustering heuristics set).
enum class ClusterSelectionType : std::int32_t {
    MaxSumIntensity = 2,
    GaussianIntensityMatch = 3,
    GaussianMzMobility = 4,
    GaussianMz = 5,
    NormalizedDistance = 10,
    NormalizedDistanceGaussian = 11,
    NormalizedDistanceMaxIntensity = 12,
    MaxMeanIntensity = 14,
};

struct ImsClusteringParameters {
    double mzTolerance = 0.03;        ///< m/z bin width; exclusive limit of the m/z tolerance test (absolute m/z)
    double mobilityTolerance = 0.01;  ///< exclusive limit of the mobility tolerance test
    double mobilityDistance = 2.0;    ///< widening of the mobility limits; sigma of selection 11
    double rtDistanceInFrames = 2.0;  ///< a cluster stays open while frame ordinal - rtMax <= this
    double mzDistance = 0.001;        ///< widening of the m/z limits; sigma of selection 11
    std::uint64_t minClusterSize = 3;
    bool sortByIntensity = true;
    ClusterSelectionType clusterSelectionType = ClusterSelectionType::MaxSumIntensity;
    double mzSigma = 0.005;
    double mobilitySigma = 0.005;
    std::int32_t mzWindowMode = 0;        ///< 2 or 4: m/z limit test, else tolerance test
    std::int32_t mobilityWindowMode = 3;  ///< 3 (or mzWindowMode 4): mobility limit test, else tolerance test
    std::uint64_t minClusterLength = 1;
};

}  // namespace vexo::algorithm::timsclustering
