/*
 * Builds the graph that turns an ion-mobility acquisition into its MS result. An acquisition waits
 * in a buffer until the limiter admits it, then gets a number, is calibrated, read, clustered and
 * de-isotoped, and its features are joined with the input and the calibration result. Branches
 * that run side by side meet again in joins that match by that number. The end of the de-isotoping
 * frees the limiter for the next acquisition. Outside consumers tap the calibration and
 * de-isotoping outputs through children that are looked up by name.
 */
#include "vexo/zarn/merle-ms-workflow/tims_feature_finder_ms_workflow.hpp"

#include "vexo/nupf/calibration-workflows/tims_calibration_handling_workflow.hpp"

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/io/nupf/read_tims_data.hpp"
#include "vexo/io/nupf/tims_precursor_info_source.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/limiter_nodes.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"
#include "vexo/zarn/feature-writer/events.hpp"
#include "vexo/zarn/feature-writer/feature_writer.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <memory>
#include <vector>

namespace vexo::zarn::merle {

namespace {

using algorithm::PrecursorInfo;
using algorithm::TimsClusterTable;
using algorithm::TimsFrameTable;
using io::MsInputInfo;
using io::nupf::ScanMetaDataMap;
using nupf::TypeList;
using nupf_calibration::CalibrationResult;
using ClusterMap = algorithm::DeisotopedClusterMap<TimsClusterTable>;
using Precursors = std::vector<PrecursorInfo>;
template <class Body, int N = 0>
using Algorithm = nupf::AlgorithmNode<Body, nupf::detail::NoCacheMaker, N>;
// Partners are matched by the number from the numbering node and not by arrival, so results of two
// acquisitions cannot be mixed when their branches finish in a different order.
template <class... V>
using KeyJoin = nupf::JoinNode<nupf::keyMatching, V...>;
using CalibrationSplit = nupf::SplitNode<TypeList<MsInputInfo, CalibrationResult>, TypeList<ScanMetaDataMap>>;

// Each of these reader events is given the abort policy in build.
const char* const kReaderAborts[] = {"FileDoesntExist",  "FileCannotOpen", "DataCorrupt",
                                     "FrameDataMissing", "UnsuitableData", "ReaderException"};

}  // namespace

TimsFeatureFinderMsWorkflow::TimsFeatureFinderMsWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name,
                                                         std::uint64_t limiterThreshold)
    : SimpleWorkflow(top, name),
      limiterThreshold_(limiterThreshold),
      logger_(logging::Logger::getLogger("vexo.merle.TimsFeatureFinderMsWorkflow")) {
    // build reads limiterThreshold_, so that member has to be initialised before this call.
    build(top);
}

TimsFeatureFinderMsWorkflow::~TimsFeatureFinderMsWorkflow() {
    // Connecting "Buffer" to the limiter queued a forwarding task in the graph; in a graph that
    // never ran it is still pending and would run on the destroyed buffer when the graph is
    // destroyed after its children. Let it finish while the buffer exists.
    getTopLevelWorkflow().graph().wait_for_all();
}

// One place for the whole graph: the nodes and their edges in the order items are offered.
void TimsFeatureFinderMsWorkflow::build(nupf::ITopLevelWorkflow& top) {
    using nupf::makeEdge;
    // Holds the acquisitions that the limiter does not admit yet.
    auto& buffer = addChild(std::make_unique<nupf::BufferNode<TypeList<MsInputInfo>>>(top, "Buffer"));
    makeEdge<0, 0>(&entryRecorder(), &buffer);
    auto& limiter = addChild(std::make_unique<nupf::LimiterNode<TypeList<MsInputInfo>>>(top, limiterThreshold_, ""));
    makeEdge<0, 0>(&buffer, &limiter);
    // The number is given after admission and before the graph branches, so each path carries the
    // same key into the joins below.
    auto& numbering = addChild(std::make_unique<nupf::NumberingNode<TypeList<MsInputInfo>>>(top));
    makeEdge<0, 0>(&limiter, &numbering);
    auto& calibration =
        addChild(std::make_unique<nupf_calibration::tims::TimsCalibrationHandlingWorkflow>(top, "Calibration"));
    makeEdge<0, 0>(&numbering, &calibration);
    auto& calibrationSplit = addChild(std::make_unique<CalibrationSplit>(top));
    // connectCalibrationResult finds the node by this name; the two have to be changed together.
    calibrationSplit.setName("CalibrationResultNode");
    makeEdge<0, 0>(&calibration, &calibrationSplit);
    // s2: the input and its calibration result, apart.
    auto& inputCalibrationSplit =
        addChild(std::make_unique<nupf::SplitNode<TypeList<MsInputInfo>, TypeList<CalibrationResult>>>(top));
    makeEdge<0, 0>(&calibrationSplit, &inputCalibrationSplit);
    // j1: the input with the scan metadata of its calibration, for the reader.
    auto& metadataJoin =
        addChild(std::make_unique<KeyJoin<TypeList<MsInputInfo>, TypeList<ScanMetaDataMap>>>(top, numbering));
    makeEdge<0, 0>(&inputCalibrationSplit, &metadataJoin);
    makeEdge<1, 1>(&calibrationSplit, &metadataJoin);
    auto& reader = addChild(std::make_unique<Algorithm<io::nupf::ReadTimsData>>(top, "ReadTimsData"));
    makeEdge<0, 0>(&metadataJoin, &reader);
    for (const char* event : kReaderAborts) reader.setEventPolicy(event, nupf::EventPolicy::AbortWorkflow);
    reader.setEventPolicy("MassAcquisitionRangeVaries", nupf::EventPolicy::Continue);
    // Needs only the input, so it can run beside the reader and the clustering. Its output goes to
    // both the de-isotoping and the writer.
    auto& precursors =
        addChild(std::make_unique<Algorithm<io::nupf::TimsPrecursorInfoSource, 1>>(top, "PrecursorInfoSource"));
    makeEdge<0, 0>(&inputCalibrationSplit, &precursors);
    auto& clustering = addChild(
        std::make_unique<Algorithm<algorithm::timsclustering::TimsClustering<TimsFrameTable>>>(top, "Clustering"));
    makeEdge<0, 0>(&reader, &clustering);
    // j2: the clusters with the precursors, for de-isotoping.
    auto& clustersPrecursorsJoin =
        addChild(std::make_unique<KeyJoin<TypeList<TimsClusterTable>, TypeList<Precursors>>>(top, numbering));
    makeEdge<0, 0>(&clustering, &clustersPrecursorsJoin);
    makeEdge<0, 1>(&precursors, &clustersPrecursorsJoin);
    auto& deisotoping = addChild(
        std::make_unique<Algorithm<algorithm::LcmsClusterDeisotoping<TimsClusterTable>>>(top, "ClusterDeisotoping"));
    makeEdge<0, 0>(&clustersPrecursorsJoin, &deisotoping);
    // The completion signal gives the slot back to the limiter. With threshold 1 the next
    // acquisition can enter now, while the writer, the converter and the result join may still be
    // busy with the previous one; their joins therefore depend on the number as key.
    tbb::flow::make_edge(deisotoping.getCompletionPort(), limiter.getLimiterInput());
    // j3: the input, the de-isotoped clusters and the precursors, for the writer.
    auto& writerInputJoin = addChild(
        std::make_unique<KeyJoin<TypeList<MsInputInfo>, TypeList<ClusterMap>, TypeList<Precursors>>>(top, numbering));
    makeEdge<0, 0>(&numbering, &writerInputJoin);
    makeEdge<0, 1>(&deisotoping, &writerInputJoin);
    makeEdge<0, 2>(&precursors, &writerInputJoin);
    auto& writer =
        addChild(std::make_unique<nupf::SinkNode<FeatureWriter<TimsClusterTable>, 0>>(top, "IsotopeClustersOutput"));
    makeEdge<0, 0>(&writerInputJoin, &writer);
    // The writer is a side branch that ends in a sink. A write error must not stop the run,
    // because the MS result does not depend on the written output.
    writer.setEventPolicy(feature_writer_events::kFeatureWriterError, nupf::EventPolicy::Continue);
    auto& converter = addChild(std::make_unique<Algorithm<MiniFeaturesConverter<FeatureFinder4d, TimsClusterTable>>>(
        top, "MiniFeatureConverter"));
    makeEdge<0, 0>(&deisotoping, &converter);
    // j4: the features with the input and its calibration result, for the result.
    auto& resultJoin =
        addChild(std::make_unique<KeyJoin<TypeList<ZarnFeatureTable4d, FeatureClusterAssignments>,
                                          TypeList<MsInputInfo>, TypeList<CalibrationResult>>>(top, numbering));
    makeEdge<0, 0>(&converter, &resultJoin);
    makeEdge<0, 1>(&inputCalibrationSplit, &resultJoin);
    makeEdge<1, 2>(&inputCalibrationSplit, &resultJoin);
    auto& gather = addChild(std::make_unique<Algorithm<GatherMerleResult>>(top, "GatherMerleResult"));
    makeEdge<0, 0>(&resultJoin, &gather);

    // A node's share of the total is its weight times that of its group: the reader contributes
    // 0.4 * 0.5 = 0.2 and the calibration at most 0.5 * 0.5 = 0.25. The "ms" weights add up to 1
    // and should keep doing so when a node is added.
    addProgressGroup("calibration", 0.5);
    addProgressNode(calibration, 0.5, "calibration");
    addProgressGroup("ms", 0.5);
    addProgressNode(reader, 0.4, "ms");
    addProgressNode(clustering, 0.22, "ms");
    addProgressNode(deisotoping, 0.35, "ms");
    addProgressNode(precursors, 0.01, "ms");
    addProgressNode(converter, 0.02, "ms");
    makeEdge<0, 0>(&gather, &exitRecorder());
}

void TimsFeatureFinderMsWorkflow::addOwnParameters(nupf::ParameterSet& parameters) {
    declareRawPeaksSwitch(parameters);
    // Comes after the declaration so that the new switch's default is passed on as well.
    parameters.propagateOptionalDefaultValues();
}

// Taps output 0 of the split, where input and calibration result are still one item. It is an
// additional edge, so the workflow's own path is unchanged. Connect before the run, or earlier
// results are missed.
void TimsFeatureFinderMsWorkflow::connectCalibrationResult(CalibrationTarget& target) {
    auto& split = dynamic_cast<CalibrationSplit&>(getChildByName("CalibrationResultNode"));
    nupf::makeEdge<0, 0>(&split, &target);
}

TimsFeatureFinderMsWorkflow::DeisotopingOutputs& TimsFeatureFinderMsWorkflow::getDeisotopingOutputs() {
    // The lookup goes by child name, and the cast throws std::bad_cast if a node of another type
    // is registered under it.
    return dynamic_cast<DeisotopingOutputs&>(getChildByName("ClusterDeisotoping"));
}

// Gives the whole range to the "ms" group, whose node weights add up to 1, so that progress can
// reach 1 without any report from the calibration. The calibration itself still runs.
void TimsFeatureFinderMsWorkflow::disableCalibrationProgress() {
    setProgressGroupWeight("calibration", 0.0);
    setProgressGroupWeight("ms", 1.0);
}

}  // namespace vexo::zarn::merle
