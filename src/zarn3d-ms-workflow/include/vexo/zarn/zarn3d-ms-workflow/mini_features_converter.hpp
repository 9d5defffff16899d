#pragma once
// Body of "MiniFeatureConverter" of the 3d feature finder: the de-isotoping result as the
// LC-MS feature table, with the precursor-to-feature assignments handed on unchanged.
//
//   #include "vexo/zarn/zarn3d-ms-workflow/mini_features_converter.hpp"  // target: zarn3d-ms-workflow
//
//   MiniFeaturesConverter<FeatureFinder3d, LcmsClusterTable> converter;
//   converter.process(deisotoped, features, assignments);

#include "vexo/zarn/results/zarn_ms_result.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoped_cluster_map.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

namespace vexo::zarn {

/// One row per isotope cluster, ID = its position in the record list. No parameters, no
/// events, no state. Throws std::out_of_range "RowwiseHandleTable<T>::getRow: i >= rows->size()"
/// when a record lists more component intensities than component clusters.
template <>
class MiniFeaturesConverter<FeatureFinder3d, algorithm::LcmsClusterTable> {
public:
    using Map = algorithm::DeisotopedClusterMap<algorithm::LcmsClusterTable>;
    using input_typelist = nupf::TypeList<Map>;
    using output_typelist = nupf::TypeList<ZarnFeatureTable, FeatureClusterAssignments>;

    MiniFeaturesConverter();
    /// Appends to `features` and replaces `assignments` by the map's.
    void process(const Map& map, ZarnFeatureTable& features, FeatureClusterAssignments& assignments) const;

    /// The feature details of one record.
    static FeatureMoreInfo moreInfo(const Map::Record& record);

private:
    logging::Logger logger_;
};

}  // namespace vexo::zarn
