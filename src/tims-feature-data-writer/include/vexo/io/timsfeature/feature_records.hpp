#pragma once
// The rows handed to the feature-file writer: clusters with their raw peaks, features with
// their member clusters, precursor assignments and the MS/MS peaks and charge states of one
// spectrum. Plain column-wise records; every column of one record is equally long.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::io::timsfeature {

/// The raw peaks of one cluster, four equally long columns.
struct RawPeakColumns {
    std::vector<double> mz;
    std::vector<double> rt;        ///< seconds
    std::vector<double> mobility;  ///< 1/K0
    std::vector<double> intensity;

    std::size_t size() const { return mz.size(); }
};

/// Clusters to write, one entry per cluster in every column.
struct ClusterBatch {
    std::vector<std::int64_t> id;
    std::vector<double> mz, mzLower, mzUpper;
    std::vector<double> rt, rtLower, rtUpper;                    ///< seconds
    std::vector<double> mobility, mobilityLower, mobilityUpper;  ///< 1/K0
    std::vector<double> intensity;
    std::vector<std::int64_t> rawPeakCount;
    std::vector<RawPeakColumns> rawPeaks;

    std::size_t size() const { return id.size(); }
    void clear() { *this = ClusterBatch(); }
    void append(std::int64_t clusterId, double mzValue, double mzLow, double mzHigh, double rtValue, double rtLow,
                double rtHigh, double mobilityValue, double mobilityLow, double mobilityHigh, double intensityValue,
                std::int64_t peakCount, RawPeakColumns peaks) {
        id.push_back(clusterId);
        mz.push_back(mzValue);
        mzLower.push_back(mzLow);
        mzUpper.push_back(mzHigh);
        rt.push_back(rtValue);
        rtLower.push_back(rtLow);
        rtUpper.push_back(rtHigh);
        mobility.push_back(mobilityValue);
        mobilityLower.push_back(mobilityLow);
        mobilityUpper.push_back(mobilityHigh);
        intensity.push_back(intensityValue);
        rawPeakCount.push_back(peakCount);
        rawPeaks.push_back(std::move(peaks));
    }
};

/// One member cluster of a feature.
struct FeatureClusterEntry {
    bool monoisotopic = false;
    double isotopeIntensity = 0.0;
    std::int64_t clusterId = 0;
};
using FeatureClusterList = std::vector<FeatureClusterEntry>;

/// One feature; its number is the program's own (its position in the result's feature list).
struct FeatureRow {
    std::int64_t number = 0;
    double mz = 0, mzLower = 0, mzUpper = 0;
    double rt = 0, rtLower = 0, rtUpper = 0;                    ///< seconds
    double mobility = 0, mobilityLower = 0, mobilityUpper = 0;  ///< 1/K0
    double intensity = 0;
    std::int64_t charge = 0;
    FeatureClusterList clusters;
};

/// Precursor number -> numbers of the features assigned to it.
using PrecursorAssignments = std::map<std::uint64_t, std::vector<std::uint64_t>>;

/// Processing parameters as (name, value) texts.
using ParameterRows = std::vector<std::pair<std::string, std::string>>;

/// The peaks of one MS/MS spectrum; a peak index is unique among the rows of one spectrum.
struct MsmsPeakRows {
    std::vector<double> intensity;
    std::vector<double> mz;
    std::vector<std::uint64_t> peakIndex;

    std::size_t size() const { return mz.size(); }
    void append(double intensityValue, double mzValue, std::uint64_t index) {
        intensity.push_back(intensityValue);
        mz.push_back(mzValue);
        peakIndex.push_back(index);
    }
};

/// The deisotoped charge states of one MS/MS spectrum; peak indices refer to MsmsPeakRows.
struct ChargeStateRows {
    std::vector<double> mz;
    std::vector<double> intensity;
    std::vector<std::int32_t> charge;
    std::vector<std::optional<std::uint64_t>> mainPeakIndex;
    std::vector<std::vector<std::uint64_t>> peakIndices;

    std::size_t size() const { return mz.size(); }
    void append(double mzValue, double intensityValue, std::int32_t chargeValue, std::optional<std::uint64_t> mainPeak,
                std::vector<std::uint64_t> peaks) {
        mz.push_back(mzValue);
        intensity.push_back(intensityValue);
        charge.push_back(chargeValue);
        mainPeakIndex.push_back(mainPeak);
        peakIndices.push_back(std::move(peaks));
    }
};

}  // namespace vexo::io::timsfeature
