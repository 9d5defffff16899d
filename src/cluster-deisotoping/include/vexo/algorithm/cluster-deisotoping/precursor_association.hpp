#pragma once
// Which accepted isotope clusters are reported, in which order, and which of them
// explain each MS/MS precursor.

#include "vexo/algorithm/cluster-deisotoping/isotope_cluster_tree.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/logging/logger.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class InputDataBase;

/// A candidate of a precursor with its intensity inside the precursor's box.
struct CandidateWithIntensity {
    IsotopeClusterPtr cluster;
    double intensity = 0;
};

bool matchesPrecursor(IsotopeCluster& cluster, const InputDataBase& input, const Box3D& box,
                      const DeisotopingParameters& params);
std::vector<CandidateWithIntensity> getPrecursorCandidatesWithIntensity(const InputDataBase& input,
                                                                        const IsotpClusterTreeBase& tree,
                                                                        const PrecursorInfo& precursor,
                                                                        const DeisotopingParameters& params);
/// The clusters assigned to the precursor by their intensity in its box, strongest first.
std::vector<IsotopeClusterPtr> associateByIntensity(const InputDataBase& input, const IsotpClusterTreeBase& tree,
                                                    const DeisotopingParameters& params, const logging::Logger& logger,
                                                    const PrecursorInfo& precursor);

/// Appends the assigned clusters to `result` (each once) and their positions to the
/// precursors' entries of `assignments`; `assigned` maps cluster id -> position.
void associatePrecursors(const InputDataBase& input, const std::vector<PrecursorInfo>& precursors,
                         const IsotpClusterTreeBase& tree, std::vector<IsotopeClusterPtr>& result,
                         std::map<std::uint64_t, std::vector<std::uint64_t>>& assignments,
                         std::map<std::uint64_t, std::uint64_t>& assigned, const DeisotopingParameters& params,
                         const logging::Logger& logger);
/// Appends the other reported clusters: not enforced, not assigned, and not beaten by
/// an overlapping better or assigned cluster.
void addUnassociatedClusters(const IsotpClusterTreeBase& tree, std::vector<IsotopeClusterPtr>& result,
                             const DeisotopingParameters& params,
                             const std::map<std::uint64_t, std::uint64_t>& assigned);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
