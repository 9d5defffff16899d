#pragma once
// The main de-isotoping loop: seeds by falling apex intensity, per charge the
// candidate grid around the seed, the best accepted pattern match, and the
// accepted isotope clusters with overlap resolution into the tree.

#include "vexo/algorithm/cluster-deisotoping/feature_comparison.hpp"
#include "vexo/algorithm/cluster-deisotoping/isotope_cluster_tree.hpp"
#include "vexo/algorithm/cluster-deisotoping/match.hpp"
#include "vexo/algorithm/cluster-deisotoping/pattern_source.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class InputDataBase;

/// chargeMax, ..., chargeMin, each times the polarity.
std::vector<int> makeChargeList(int chargeMin, int chargeMax, int polarity);
/// Small molecules may bridge smallMoleculesAllowedGaps empty positions; other classes none.
int allowedGaps(const DeisotopingParameters& params);
/// Whether the debug-trace settings select this cluster.
bool isDebugTraceTarget(const PeakCluster& cluster, const DeisotopingParameters& params);

/// Appends the rows of one search direction (|length| - 1 positions at most).
/// `placed` holds the indices of the clusters already in the grid, sorted: they are
/// no candidates of these rows, whose clusters are added to it.
void collectIsotopeCandidates(const InputDataBase& input, CandidateGrid& grid, const MzPredictor& predictor,
                              const ApexPosition& position, int length, const DeisotopingParameters& params,
                              std::vector<std::uint64_t>& placed);
/// 2p - 1 rows around the seed row p - 1 for a predictor of p isotopes; an input
/// cluster stands in one row at most (the seed's own, then the nearest to the seed,
/// the lighter side searched first).
CandidateGrid buildCandidateGrid(const InputDataBase& input, const ComponentData& seed, const MzPredictor& predictor,
                                 const ApexPosition& position, const DeisotopingParameters& params);

/// The best accepted match of a grid, or none.
std::optional<Match> selectBestMatch(PatternSource& patterns, const CandidateGrid& grid,
                                     const std::shared_ptr<const DeisotopingParameters>& params, float reference,
                                     double seedMz, int charge, int minNumClusters, bool enforced, std::ostream* trace);

/// Fills the tree; a cancellation ends the run quietly.
void findIsotopeClusters(const std::shared_ptr<const InputDataBase>& input,
                         const std::shared_ptr<IsotpClusterTreeBase>& tree, const DeisotopingParameters& params,
                         const nupf::IAlgorithmCallback* callback, const logging::Logger& logger);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
