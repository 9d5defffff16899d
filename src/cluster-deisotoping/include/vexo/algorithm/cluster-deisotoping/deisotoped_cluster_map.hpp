#pragma once
// The output of the de-isotoping: one record per feature, the table of converted
// input clusters the records refer to, the clusters' raw peaks (4d, on request)
// and the assignment of features to MS/MS precursors.

#include "vexo/algorithm/cluster-deisotoping/flat_cluster_container.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vexo::algorithm {

/// One feature (isotope cluster). Handles point into the map's cluster-row table.
template <class RowTable>
struct LcmsIsotopeCluster {
    std::int32_t charge = 0;
    double mzMono = 0;
    float seedRt = 0;
    float rt = 0;
    std::optional<float> mobility;
    ClosedInterval<float> rtInterval;
    ClosedInterval<double> mzInterval;
    std::optional<ClosedInterval<float>> mobilityInterval;
    float rtFwhm = 0;
    float intensity = 0;
    std::optional<float> areaIntensity;
    bool enforced = false;
    RowwiseHandleTable<RowTable> clusters;
    std::optional<TableRowHandle<RowTable>> monoisotopicCluster;
    TableC<Attribute<tags::RT, float>, Attribute<tags::Intensity, float>> monoisotopicPeaks;
    std::vector<float> clusterIntensities;
    TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>> fineStructure;
};

template <class ClusterTable>
struct DeisotopedClusterRows;
template <>
struct DeisotopedClusterRows<LcmsClusterTable> {
    using type = ClusterRows3d;
};
template <>
struct DeisotopedClusterRows<TimsClusterTable> {
    using type = ClusterRows4d;
};

/// Built by one de-isotoping call, then only read; keeps the cluster rows and the
/// flat clusters alive as long as any record may refer to them.
template <class ClusterTable>
struct DeisotopedClusterMap {
    using RowTable = typename DeisotopedClusterRows<ClusterTable>::type;
    using Record = LcmsIsotopeCluster<RowTable>;

    std::vector<Record> isotopeClusters;
    std::shared_ptr<RowTable> clusterRows;
    std::shared_ptr<lcms_cluster_deisotoping::FlatClusterContainer> flatClusters;
    /// Precursor number -> indices in isotopeClusters, in order of assignment.
    std::map<std::uint64_t, std::vector<std::uint64_t>> precursorAssignments;

    /// Drops the records and the assignments and empties the shared cluster rows;
    /// the pointers stay set and the flat clusters are kept.
    void clear() {
        isotopeClusters.clear();
        precursorAssignments.clear();
        if (clusterRows) clusterRows->clear();
    }
};

}  // namespace vexo::algorithm
