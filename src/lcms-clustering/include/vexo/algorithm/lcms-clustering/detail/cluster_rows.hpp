#pragma once
// Closed clusters turned into rows of the cluster table as they close, so that a run never
// holds the clustered peaks twice: the open clusters' peaks go straight into the rows'
// peak tables and their chunks serve the next clusters.

#include "vexo/algorithm/lcms-clustering/detail/open_clusters_unique_table.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"

#include <cstdint>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// One closed cluster as a row of the cluster table (TimsClusterTable).
struct ClusterRow {
    std::uint64_t id = 0;
    std::uint64_t parentId = 0;
    double rtMax = 0.0;      ///< frame ordinal of its last peak: the closing order is (rtMax, id)
    double mz = 0.0;         ///< intensity-weighted mean m/z
    double rt = 0.0;         ///< retention time of the frame of its most intense peak (the first such peak)
    double mobility = 0.0;   ///< intensity-weighted mean mobility
    double intensity = 0.0;  ///< the most intense peak's intensity
    Peaks4d peaks;           ///< m/z, mobility, retention time of the peak's frame, intensity
};

/// Turns closed clusters into rows: a peak's retention time is rtIndexMap[its frame ordinal].
/// Throws std::runtime_error "infeasible size of RtIndexMap" for a frame ordinal beyond the map.
class ClusterRowSink final : public ClosedClusterSink {
public:
    ClusterRowSink(const std::vector<double>& rtIndexMap, std::vector<ClusterRow>& out);
    void take(TimsCluster&& cluster, const PeakChunks& chunks, const PeakChunks::List& peaks) override;

private:
    const std::vector<double>& rtIndexMap_;
    std::vector<ClusterRow>& out_;
    logging::Logger logger_;
};

/// Moves the rows into `out` (resized to hold exactly them), in their order.
void fillClusterTable(std::vector<ClusterRow>& rows, TimsClusterTable& out);

}  // namespace vexo::algorithm::timsclustering
