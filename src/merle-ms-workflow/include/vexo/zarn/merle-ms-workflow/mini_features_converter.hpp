#pragma once
// The ion-mobility feature-table conversion: every de-isotoped isotope cluster of an acquisition
// becomes one row of the 4d feature table, with its isotope details copied out of the cluster
// rows, and the precursor assignments are carried over (their values are record positions, which
// are the feature IDs).
//
//   #include "vexo/zarn/merle-ms-workflow/mini_features_converter.hpp"   // target: merle-ms-workflow
//
//   MiniFeaturesConverter<FeatureFinder4d, algorithm::TimsClusterTable> converter;
//   converter.process(deisotoped, table, assignments);   // row j has ID j

#include "vexo/zarn/results/zarn_ms_result.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoped_cluster_map.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

namespace vexo::zarn {

/// Body of "MiniFeatureConverter" in the ion-mobility MS workflow. Holds only its logger; one
/// body per item, bodies share nothing.
template <>
class MiniFeaturesConverter<FeatureFinder4d, algorithm::TimsClusterTable> {
public:
    using ClusterMap = algorithm::DeisotopedClusterMap<algorithm::TimsClusterTable>;
    using input_typelist = nupf::TypeList<ClusterMap>;
    using output_typelist = nupf::TypeList<ZarnFeatureTable4d, FeatureClusterAssignments>;

    MiniFeaturesConverter();

    /// Appends one row per record of `clusters` (ID = record position) and replaces
    /// `assignments` by the map's precursor assignments. Throws std::out_of_range
    /// "RowwiseHandleTable<T>::getRow: i >= rows->size()" for a record with more isotope
    /// intensities than cluster handles; `features` may then hold the rows converted so far.
    void process(const ClusterMap& clusters, ZarnFeatureTable4d& features,
                 FeatureClusterAssignments& assignments) const;

    /// The row of record `id` (see process).
    static ZarnFeatureTable4d::row_type convertRecord(const ClusterMap::Record& record, std::uint64_t id);

private:
    logging::Logger logger_;
};

}  // namespace vexo::zarn
