#pragma once
// The body of the ion-mobility "Clustering" node: turns the MS1 frames of one
// acquisition into a table of clusters, frame by frame in a table of open clusters,
// optionally cut by DBSCAN and at retention-time valleys, optionally dumping the
// clustered peaks into a raw-peaks file; or, switched to it, by the traced 3D clustering.

#include "vexo/algorithm/lcms-clustering/clustering3d_param.hpp"
#include "vexo/algorithm/lcms-clustering/ims_clustering_parameters.hpp"
#include "vexo/algorithm/lcms-clustering/tims_cluster.hpp"
#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"
#include "vexo/algorithm/lcms-clustering/zor_style_ims_clustering.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <boost/mpl/vector.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vexo::algorithm::timsclustering {

/// The node's settings as the last successful setParameters left them.
struct TimsClusteringNodeParameters {
    bool clustering3d = false;
    std::int32_t minClusterSize = 20;
    std::int32_t minClusterLength = 1;
    double mzTolerance = 0.03;  ///< always an absolute m/z difference (Da): the base unit does not apply
    double mzDistance = 0.006;
    double mobilityDistance = 2.0;
    double rtDistanceInFrames = 2.0;
    // The fields of splitting and DBSCAN stay 0 in a record read with these switched off.
    double minMaxSplitFactor = 0.0;
    double minMaxSplitDelta = 0.0;  ///< replaced by the noise estimate when calculateSplitDelta is set
    double minMaxSplitDeltaFactor = 0.0;
    bool calculateSplitDelta = false;
    bool doSplitting = false;
    bool dbscanSegmentation = false;
    double dbscanEps = 0.0;
    std::int32_t dbscanMinSize = 0;
    double mzDbscanEps = 0.0;
    double mobDbscanEps = 0.0;
    double rtDbscanEps = 0.0;
    bool useIntensities = false;
    std::int32_t minClusterSizeSplitting = 0;  ///< at most minClusterSize; 0 unless splitting or DBSCAN is on
    std::int32_t clusteringHeuristic = 0;
    bool writeClusters = false;

    friend bool operator==(const TimsClusteringNodeParameters&, const TimsClusteringNodeParameters&) = default;
};

template <class Map>
class TimsClustering;

/// One object serves one frame table at a time (the node lends it to one item at a time).
template <>
class TimsClustering<TimsFrameTable> {
public:
    using input_typelist = boost::mpl::vector<TimsFrameTable>;
    using output_typelist = boost::mpl::vector<TimsClusterTable>;
    using CancellationRequested = timsclustering::CancellationRequested;

    TimsClustering();
    ~TimsClustering();

    /// The 26 traced-clustering keys, then the node's 25 keys.
    static void declareParameters(nupf::ParameterSet& set);
    /// "InvalidParameters".
    static void declareEvents(std::set<std::string>& events);
    /// Reads the keys, checks them and, only when all is well, takes them over and configures the
    /// open-cluster settings. Throws nupf::ProcessingEvent "InvalidParameters" with detail
    /// "<key> must be <rule> (<key> = <value>)"; std::invalid_argument "Unexpected mass-tolerance
    /// unit." for "points"; std::runtime_error for another unit text; the set's errors for missing
    /// or mistyped keys. On any failure the earlier settings stay.
    void setParameters(const nupf::IParameterSet& set);
    /// Copies the node settings and the chosen heuristic into the open-cluster settings (which
    /// persist between calls) and hands them to the clustering object.
    void setClusteringParameters();

    /// `frames` is not consumed: the traced clustering gets no modifiable table.
    void process(const TimsFrameTable& frames, TimsClusterTable& out);
    /// `frames` may be consumed.
    void processInPlace(TimsFrameTable& frames, TimsClusterTable& out);
    /// Throws std::runtime_error "Parameters not set." before a successful setParameters; errors
    /// of the clustering steps (frame by frame or traced 3D, see runClustering3D) and of the
    /// raw-peak dump propagate with `out` unchanged. A cancelled run returns normally with `out`
    /// unchanged. With `framesPtr` (the address of `frames`) the traced clustering consumes the input.
    void processMain(const TimsFrameTable& frames, TimsFrameTable* framesPtr, TimsClusterTable& out);
    /// With `consumable` (the address of `frames`), the frames' peaks are freed as they are clustered.
    void clusterFrameByFrame(const TimsFrameTable& frames, TimsClusterTable& out, TimsFrameTable* consumable = nullptr);

    void segmentClustersDbscan(const std::vector<TimsCluster>& clusters, std::vector<std::vector<TimsCluster>>& result);
    static Peaks4d makeFlatTable(const TimsCluster& cluster);
    void makeCluster(const TimsCluster& cluster, const std::vector<std::int32_t>& labels,
                     std::vector<TimsCluster>& out) const;
    bool acceptSubCluster(const TimsCluster& cluster) const;
    void splitClustersMinMax(const std::vector<TimsCluster>& clusters, std::vector<std::vector<TimsCluster>>& result);
    void splittingMinMax(const TimsCluster& cluster, std::vector<TimsCluster>& out);
    /// Fills `out` with one row per cluster and frees each cluster's peaks once its row is
    /// written, so that the clusters' peaks and the table's peak lists are not all held at once.
    void convertTimsClusters2TimsClusteringResultType(std::vector<TimsCluster>& clusters, TimsClusterTable& out);
    Peaks4d imsPeaklist(const TimsCluster& cluster) const;

    const std::optional<TimsClusteringNodeParameters>& nodeParameters() const { return parameters_; }
    const ImsClusteringParameters& clusteringParameters() const { return imsParameters_; }
    const Clustering3DParam& clustering3DParam() const { return clustering3DParam_; }
    const std::vector<double>& rtIndexMap() const { return rtIndexMap_; }
    /// The raw-peaks file of the last run that wrote one (also named in the INFO record).
    const std::string& lastDumpFile() const { return lastDumpFile_; }

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    void pollCancellation() const;
    void replaceByAccepted(std::vector<TimsCluster>& clusters, std::vector<std::vector<TimsCluster>>& groups) const;
    /// DBSCAN segmentation and min/max splitting of the closed clusters, as switched on.
    void segmentAndSplit(std::vector<TimsCluster>& clusters);
    void dumpClusters(const TimsClusterTable& out);

    std::vector<double> rtIndexMap_;
    ZorStyleImsClustering clustering_;
    logging::Logger logger_;
    std::optional<TimsClusteringNodeParameters> parameters_;
    Clustering3DParam clustering3DParam_;
    ImsClusteringParameters imsParameters_;
    std::mutex splittingMutex_;
    std::string lastDumpFile_;
};

}  // namespace vexo::algorithm::timsclustering
