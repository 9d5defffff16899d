#pragma once
// Association of ion-mobility precursors without a mobility window: at the
// precursor's retention time the candidates' raster intensities inside the isolation
// window form an envelope along mobility, and a candidate is assigned when its own
// intensity is a large enough share of that envelope over its mobility range.

#include "vexo/algorithm/cluster-deisotoping/isotope_cluster_tree.hpp"
#include "vexo/algorithm/cluster-deisotoping/memory_pool.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/logging/logger.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class InputDataBase;
class RasterCluster;

/// A candidate reduced to what the profile needs: its raster components, its
/// mobility range and its id.
struct SimpleIsotopeCluster {
    std::vector<const RasterCluster*> components;
    ClosedInterval<float> mobility;
    std::uint64_t id = 0;
};

/// One entry per cluster, in order. Throws std::logic_error "in createSimpleIsotopeClusters:
/// no mobility interval" and "in createSimpleIsotopeClusters: not a raster cluster".
std::vector<SimpleIsotopeCluster> createSimpleIsotopeClusters(const InputDataBase& input,
                                                              const std::vector<IsotopeClusterPtr>& clusters);

/// Positions (ascending) of the entries whose intensity reaches `minFraction` of the
/// envelope over their mobility range; one entry, or two with disjoint mobility ranges,
/// are all assigned untested. The profile image comes from `pool`. Throws std::logic_error
/// "bad mobility index", "bad mobility index [2]" and "wrong image type in getIntensIntType".
std::vector<std::size_t> selectByMobilityProfile(const std::vector<SimpleIsotopeCluster>& entries,
                                                 const ClosedInterval<double>& isolationWindow, float rt,
                                                 float minFraction, const std::shared_ptr<MemoryAllocator>& pool,
                                                 const logging::Logger& logger, bool traced);

/// The clusters the precursor is assigned to, in assignment order.
std::vector<IsotopeClusterPtr> associateByMobilityProfile(const InputDataBase& input, const IsotpClusterTreeBase& tree,
                                                          const DeisotopingParameters& params,
                                                          const logging::Logger& logger, const PrecursorInfo& precursor,
                                                          const std::shared_ptr<MemoryAllocator>& pool);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
