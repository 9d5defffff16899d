#pragma once
// Helpers of the ion-mobility cluster splitting: a cluster's retention-time trace and
// the sub-cluster of a run of its peaks.

#include "vexo/algorithm/lcms-clustering/tims_cluster.hpp"
#include "vexo/logging/logger.hpp"

#include <cstdint>
#include <vector>

namespace vexo::algorithm::timsclustering::tc_detail {

/// One point per run of consecutive peaks with the same frame ordinal: mobility 0, the m/z
/// of the run's first peak, the summed intensity; runEnds[k] is the position of the last
/// peak of run k in the cluster's peaks.
struct RtTrace {
    std::vector<TimsCluster::TimsPeak> points;
    std::vector<std::uint64_t> runEnds;
};

RtTrace makeRtTrace(const std::vector<TimsCluster::TimsPeak>& peaks, const logging::Logger& logger);

/// A new cluster of the peaks [begin, end) of `c`, with c's id as its parent. Throws
/// std::runtime_error "TimsClustering::makeSubCluster(): expected ind_end >= ind_begin".
TimsCluster makeSubCluster(const TimsCluster& c, std::uint64_t begin, std::uint64_t end, const logging::Logger& logger);

}  // namespace vexo::algorithm::timsclustering::tc_detail
