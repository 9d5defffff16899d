#pragma once
// Facilities shared by the stages: the comparison of two runs' features, the plot
// stubs (plots are not built in; the first call warns once per process), the trace
// flush, and the selection of one candidate per isotope position.

#include "vexo/algorithm/cluster-deisotoping/component_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/isotope_cluster.hpp"
#include "vexo/algorithm/cluster-deisotoping/pattern_source.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/logging/logger.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vexo::algorithm::lcms_cluster_deisotoping {

class InputDataBase;
class IsotpClusterTreeBase;
using CandidateGrid = std::vector<std::vector<ComponentData>>;

/// Writes "define PYTHON_ENABLED must be set to enable python plots" to standard
/// error on the first call in the process, from whichever thread; nothing later.
void warnPlotsUnavailable();

void plotSeed(const InputDataBase& input, const CandidateGrid& grid, const std::string& name,
              const DeisotopingParameters& params);
void plotRegion(const InputDataBase& input, const ClosedInterval<float>& rt, const ClosedInterval<double>& mz,
                const std::string& name);
void plotCluster(const InputDataBase& input, const IsotopeCluster& cluster, const std::string& name,
                 const DeisotopingParameters& params, const std::optional<PrecursorInfo>& precursor);
void plotGroup(const std::vector<IsotopeClusterPtr>& clusters, const std::vector<std::string>& names,
               const std::vector<std::string>& colours, const DeisotopingParameters& params);

/// "plot cluster j of n..." at INFO for every reported cluster.
void plotResultClusters(const InputDataBase& input, const std::vector<IsotopeClusterPtr>& result,
                        const logging::Logger& logger, const DeisotopingParameters& params);

/// Counts the features found by only one of two runs (TRACE records) and plots their groups.
void compareFeatures(const InputDataBase& input, const IsotpClusterTreeBase& first, const IsotpClusterTreeBase& second,
                     const DeisotopingParameters& params, const logging::Logger& logger);

/// Logs the collected trace text as one TRACE record when there is any.
void flushTrace(const std::stringstream& trace, const logging::Logger& logger);

/// One entry per position first .. end - 1: a candidate of the position's list (by the
/// pattern's m/z intervals when it has them) or nothing. Returns how many were chosen.
int selectComponents(Components& selection, const CandidateGrid& candidates, std::size_t first, std::size_t end,
                     const IsotpPattern& pattern, double tolerance);
/// Throws std::logic_error "in selectComponentsInMassIntervals: intervals vector too small".
int selectComponentsInMassIntervals(Components& selection, const CandidateGrid& candidates, std::size_t first,
                                    std::size_t end, const IsotpPattern& pattern, double tolerance);

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
