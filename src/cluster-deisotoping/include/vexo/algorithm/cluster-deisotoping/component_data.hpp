#pragma once
// One candidate input cluster at one isotope position of a seed, and the helpers
// over lists of such candidates.

#include "vexo/algorithm/cluster-deisotoping/string_cluster.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class InputDataBase;

/// A candidate input cluster for one isotope position.
struct ComponentData {
    std::int32_t pos = 0;  ///< isotope offset of its grid row from the seed's row
    double mz = 0;         ///< m/z of the cluster at the seed's apex position
    float intensity = 0;   ///< its intensity there: the observed intensity of the isotope
    std::uint64_t id = 0;  ///< index of the cluster in the input data
    std::optional<bool> correlation;

    /// Whether the cluster correlates with the seed; std::logic_error
    /// "ComponentData::correlates: attribute not set" before the main loop set it.
    bool correlates() const;
};

/// One entry per pattern peak; empty where the isotope has no candidate.
using Components = std::vector<std::optional<ComponentData>>;

/// The union of the references' cluster boxes (a zero box without mobility for none).
Box3D boundingBox(const std::vector<ComponentData>& refs, const std::vector<PeakCluster*>& clusters, bool pointMz,
                  bool raw);
/// One line per reference: position, cluster index, m/z, RT range with profile apex, intensity.
void printComponents(std::ostream& os, const std::vector<ComponentData>& refs,
                     const std::vector<PeakCluster*>& clusters, int indent);
/// The lists concatenated in order.
std::vector<ComponentData> flatten(const std::vector<std::vector<ComponentData>>& lists);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
