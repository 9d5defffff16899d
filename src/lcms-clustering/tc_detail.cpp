#include "vexo/algorithm/lcms-clustering/tc_detail.hpp"

#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

namespace vexo::algorithm::timsclustering::tc_detail {

RtTrace makeRtTrace(const std::vector<TimsCluster::TimsPeak>& peaks, const logging::Logger& logger) {
    RtTrace trace;
    if (peaks.empty()) return trace;
    const bool tracing = logger.isEnabled(logging::Level::TRACE);
    TimsCluster::TimsPeak run{peaks[0].indexRt, 0.0, peaks[0].mz, 0.0};
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const auto& p = peaks[i];
        if (tracing) VEXO_LOG_TRACE(logger) << p.toString();
        if (p.indexRt != run.indexRt) {
            trace.points.push_back(run);
            trace.runEnds.push_back(i - 1);
            run = {p.indexRt, 0.0, p.mz, 0.0};
        }
        run.intensity += p.intensity;
    }
    trace.points.push_back(run);
    trace.runEnds.push_back(peaks.size() - 1);
    return trace;
}

TimsCluster makeSubCluster(const TimsCluster& c, std::uint64_t begin, std::uint64_t end,
                           const logging::Logger& logger) {
    VEXO_LOG_TRACE(logger) << "TimsClustering::makeSubCluster()";
    VEXO_LOG_TRACE(logger) << "ind_begin: " << begin;
    VEXO_LOG_TRACE(logger) << "ind_end: " << end;
    if (end < begin) {
        VEXO_LOG_ERROR(logger) << "TimsClustering::makeSubCluster(): expected ind_end >= ind_begin (" << end
                               << ">=" << begin << ")";
        throwRuntime("TimsClustering::makeSubCluster(): expected ind_end >= ind_begin");
    }
    if (end > c.peaks.size()) throwRuntime("TimsClustering::makeSubCluster(): ind_end beyond the cluster's peaks");
    TimsCluster piece;
    for (std::uint64_t i = begin; i < end; ++i) piece.addPeak(c.peaks[i]);
    piece.parentId = c.id;
    return piece;
}

}  // namespace vexo::algorithm::timsclustering::tc_detail
