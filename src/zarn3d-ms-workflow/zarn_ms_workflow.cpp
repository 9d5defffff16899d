/*
 * Builds the graph that takes an input through reading, calibration, subset extraction,
 * clustering, de-isotoping and conversion to the gathered result. The constructor first makes the
 * nodes, then connects them and last sets the progress weights. Data that splits into branches
 * meets again in joins, which pair messages by the number given at the entry. The density view and
 * the cluster writer are side branches that end in sinks, so the result has no edge from them.
 */
#include "vexo/zarn/zarn3d-ms-workflow/zarn_ms_workflow.hpp"

#include "vexo/zarn/feature-writer/feature_writer.hpp"

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"
#include "vexo/io/nupf/read_ms_data.hpp"
#include "vexo/nupf/calibration-workflows/lcms_calibration_handling_workflow.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"

#include <memory>
#include <utility>

namespace vexo::zarn {

namespace {

using algorithm::ClosedInterval;
using algorithm::LcmsClusterTable;
using algorithm::LCMSMap;
using algorithm::TrafoPtr;
using io::MsInputInfo;
using nupf::EventPolicy;
using nupf::makeEdge;
using nupf::TypeList;
using nupf_calibration::CalibrationResult;

template <class Body>
using Algorithm = nupf::AlgorithmNode<Body, nupf::detail::NoCacheMaker, 0>;
// Each type list is one input port, counted from 0 in the order written, and connect refers to
// ports by these numbers. Messages are paired by key and not by arrival, so branches may run at
// different speeds.
template <class... V>
using Join = nupf::JoinNode<nupf::keyMatching, V...>;
using Precursors = std::vector<algorithm::PrecursorInfo>;
using Deisotoped = algorithm::DeisotopedClusterMap<LcmsClusterTable>;

// Unreadable or unsuitable data stops the workflow. A missing reference transformator, an empty
// map or a varying acquisition range does not, so later nodes must cope with those.
void setReadMsDataPolicies(nupf::GenericNodeBase& node) {
    const std::pair<const char*, EventPolicy> policies[] = {
        {"FileDoesntExist", EventPolicy::AbortWorkflow},          {"FileCannotOpen", EventPolicy::AbortWorkflow},
        {"FileCannotWriteCache", EventPolicy::AbortWorkflow},     {"DataCorrupt", EventPolicy::AbortWorkflow},
        {"LineSpectraMissing", EventPolicy::AbortWorkflow},       {"UnsuitableData", EventPolicy::AbortWorkflow},
        {"ReferenceTransformatorMissing", EventPolicy::Continue}, {"EmptyLcmsMap", EventPolicy::Continue},
        {"MassAcquisitionRangeVaries", EventPolicy::Continue}};
    for (const auto& [event, policy] : policies) node.setEventPolicy(event, policy);
}

}  // namespace

/// Every node of the graph, made (and added in the order of the table of children) before any edge.
struct ZarnMsWorkflow::Nodes {
    using Numbering = nupf::NumberingNode<TypeList<MsInputInfo>>;
    // S2: the input and its calibration result, apart.
    using InputCalibrationSplit = nupf::SplitNode<TypeList<MsInputInfo>, TypeList<CalibrationResult>>;
    // J1: the input with its LC-MS map and reference transformator, for the calibration.
    using InputMapJoin = Join<TypeList<MsInputInfo>, TypeList<LCMSMap, TrafoPtr>>;
    // J2: the input with the calibrated map, for the density view.
    using DensityViewJoin = Join<TypeList<MsInputInfo>, TypeList<LCMSMap>>;
    // J3: the calibrated map with the ranges of its subset, for the subset extraction.
    using SubsetJoin = Join<TypeList<LCMSMap>, algorithm::SubsetRanges>;
    // J4: the clusters with the precursors, for de-isotoping.
    using ClustersPrecursorsJoin = Join<TypeList<LcmsClusterTable>, TypeList<Precursors>>;
    // J5: the input, the de-isotoped clusters and the precursors, for the writer.
    using WriterInputJoin = Join<TypeList<MsInputInfo>, TypeList<Deisotoped>, TypeList<Precursors>>;
    // J6: the features with the input and its calibration result, for the result.
    using ResultJoin =
        Join<TypeList<ZarnFeatureTable, FeatureClusterAssignments>, TypeList<MsInputInfo>, TypeList<CalibrationResult>>;
    using Clustering = algorithm::ClusteringWithSplitting<LCMSMap, algorithm::clustering::EmptyAttributeTag>;

    // These pointers do not own anything: the nodes belong to the workflow as its children. They
    // are null until makeNodes sets them, and the struct is gone once the constructor ends, so
    // later access to a node goes by its name.
    Numbering* numbering = nullptr;
    Algorithm<io::nupf::ReadMsData<LCMSMap>>* read = nullptr;
    InputMapJoin* inputMapJoin = nullptr;
    nupf_calibration::lcms::LcmsCalibrationHandlingWorkflow<LCMSMap>* calibration = nullptr;
    // Output 0 carries the input together with its calibration result, output 1 the calibrated
    // map.
    CalibrationResultSplit* resultSplit = nullptr;
    InputCalibrationSplit* inputCalibrationSplit = nullptr;
    DensityViewJoin* densityViewJoin = nullptr;
    nupf::SinkNode<DensityViewOutput, 0>* densityView = nullptr;
    Algorithm<algorithm::MakeExtractLcmsSubsetParameters<MsInputInfo, LCMSMap>>* ranges = nullptr;
    SubsetJoin* subsetJoin = nullptr;
    Algorithm<algorithm::ExtractLCMSMapSubset<LCMSMap>>* subset = nullptr;
    Algorithm<PrecursorInfoSource>* precursors = nullptr;
    Algorithm<Clustering>* clustering = nullptr;
    ClustersPrecursorsJoin* clustersPrecursorsJoin = nullptr;
    Algorithm<algorithm::LcmsClusterDeisotoping<LcmsClusterTable>>* deisotoping = nullptr;
    WriterInputJoin* writerInputJoin = nullptr;
    nupf::SinkNode<FeatureWriter<LcmsClusterTable>, 0>* writer = nullptr;
    Algorithm<MiniFeaturesConverter<FeatureFinder3d, LcmsClusterTable>>* converter = nullptr;
    ResultJoin* resultJoin = nullptr;
    Algorithm<GatherZarnResult>* gather = nullptr;
};

ZarnMsWorkflow::ZarnMsWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name) : SimpleWorkflow(top, name) {
    Nodes nodes;
    makeNodes(top, nodes);
    connect(nodes);
    // The two group weights add up to 1, and so do the node weights within each group. Reading,
    // for example, counts for 0.7 * 0.4 = 0.28 of the total progress.
    addProgressGroup("calibration", 0.3);
    addProgressNode(*nodes.calibration, 1.0, "calibration");
    addProgressGroup("ms", 0.7);
    addProgressNode(*nodes.read, 0.4, "ms");
    addProgressNode(*nodes.ranges, 0.05, "ms");
    addProgressNode(*nodes.clustering, 0.2, "ms");
    addProgressNode(*nodes.deisotoping, 0.35, "ms");
}

void ZarnMsWorkflow::makeNodes(nupf::ITopLevelWorkflow& top, Nodes& n) {
    // Made first because each join below takes a reference to it as its source of keys.
    n.numbering = &addChild(std::make_unique<Nodes::Numbering>(top));
    // The joins pair by the number of "[NumberingNode]", which outlives them (both are children).
    const auto& key = *n.numbering;
    n.read = &addChild(std::make_unique<Algorithm<io::nupf::ReadMsData<LCMSMap>>>(top, "ReadMsData"));
    setReadMsDataPolicies(*n.read);
    n.inputMapJoin = &addChild(std::make_unique<Nodes::InputMapJoin>(top, key));
    n.calibration = &addChild(
        std::make_unique<nupf_calibration::lcms::LcmsCalibrationHandlingWorkflow<LCMSMap>>(top, "Calibration"));
    n.resultSplit = &addChild(std::make_unique<CalibrationResultSplit>(top));
    // calibrationResultNode looks the node up by exactly this name, so both places must change
    // together.
    n.resultSplit->setName("CalibrationResultNode");
    n.inputCalibrationSplit = &addChild(std::make_unique<Nodes::InputCalibrationSplit>(top));
    n.densityViewJoin = &addChild(std::make_unique<Nodes::DensityViewJoin>(top, key));
    n.densityView = &addChild(std::make_unique<nupf::SinkNode<DensityViewOutput, 0>>(top, "DensityViewOutput"));
    n.ranges = &addChild(std::make_unique<Algorithm<algorithm::MakeExtractLcmsSubsetParameters<MsInputInfo, LCMSMap>>>(
        top, "MakeSubsetRanges"));
    n.subsetJoin = &addChild(std::make_unique<Nodes::SubsetJoin>(top, key));
    n.subset =
        &addChild(std::make_unique<Algorithm<algorithm::ExtractLCMSMapSubset<LCMSMap>>>(top, "ExtractLCMSMapSubset"));
    n.precursors = &addChild(std::make_unique<Algorithm<PrecursorInfoSource>>(top, "PrecursorInfoSource"));
    n.clustering = &addChild(std::make_unique<Algorithm<Nodes::Clustering>>(top, "Clustering"));
    n.clustersPrecursorsJoin = &addChild(std::make_unique<Nodes::ClustersPrecursorsJoin>(top, key));
    n.deisotoping = &addChild(
        std::make_unique<Algorithm<algorithm::LcmsClusterDeisotoping<LcmsClusterTable>>>(top, "ClusterDeisotoping"));
    n.writerInputJoin = &addChild(std::make_unique<Nodes::WriterInputJoin>(top, key));
    n.writer =
        &addChild(std::make_unique<nupf::SinkNode<FeatureWriter<LcmsClusterTable>, 0>>(top, "IsotopeClustersOutput"));
    // A failed write of this side output does not stop the run, and the result is still produced.
    n.writer->setEventPolicy("FeatureWriterError", EventPolicy::Continue);
    n.converter = &addChild(std::make_unique<Algorithm<MiniFeaturesConverter<FeatureFinder3d, LcmsClusterTable>>>(
        top, "MiniFeatureConverter"));
    n.resultJoin = &addChild(std::make_unique<Nodes::ResultJoin>(top, key));
    n.gather = &addChild(std::make_unique<Algorithm<GatherZarnResult>>(top, "GatherZarnResult"));
}

// The two numbers of an edge are the output port of the source and the input port of the target. A
// new type list in a join shifts the ports after it, and the edges here must follow.
void ZarnMsWorkflow::connect(Nodes& n) {
    makeEdge<0, 0>(&entryRecorder(), n.numbering);
    makeEdge<0, 0>(n.numbering, n.read);
    // The input goes straight to the join and waits there for its map, since the reader passes on
    // only what it has read.
    makeEdge<0, 0>(n.numbering, n.inputMapJoin);
    makeEdge<0, 1>(n.read, n.inputMapJoin);
    makeEdge<0, 0>(n.inputMapJoin, n.calibration);
    makeEdge<0, 0>(n.calibration, n.resultSplit);
    makeEdge<0, 0>(n.resultSplit, n.inputCalibrationSplit);
    makeEdge<0, 0>(n.inputCalibrationSplit, n.densityViewJoin);
    // The map and the input both stem from the same calibration result, one directly and one
    // through the second split, so their numbers match.
    makeEdge<1, 1>(n.resultSplit, n.densityViewJoin);
    makeEdge<0, 0>(n.densityViewJoin, n.densityView);
    makeEdge<0, 0>(n.inputCalibrationSplit, n.ranges);
    makeEdge<1, 0>(n.resultSplit, n.subsetJoin);
    makeEdge<0, 1>(n.ranges, n.subsetJoin);
    makeEdge<0, 0>(n.subsetJoin, n.subset);
    // Precursors are looked up once and then feed two joins, the one before de-isotoping and the
    // one before the writer.
    makeEdge<0, 0>(n.inputCalibrationSplit, n.precursors);
    makeEdge<0, 0>(n.subset, n.clustering);
    makeEdge<0, 0>(n.clustering, n.clustersPrecursorsJoin);
    makeEdge<0, 1>(n.precursors, n.clustersPrecursorsJoin);
    makeEdge<0, 0>(n.clustersPrecursorsJoin, n.deisotoping);
    // The writer takes the input directly from the numbering node, as it needs no calibration
    // result.
    makeEdge<0, 0>(n.numbering, n.writerInputJoin);
    makeEdge<0, 1>(n.deisotoping, n.writerInputJoin);
    makeEdge<0, 2>(n.precursors, n.writerInputJoin);
    makeEdge<0, 0>(n.writerInputJoin, n.writer);
    // The converter is fed by de-isotoping itself and so does not wait for the writer.
    makeEdge<0, 0>(n.deisotoping, n.converter);
    makeEdge<0, 0>(n.converter, n.resultJoin);
    makeEdge<0, 1>(n.inputCalibrationSplit, n.resultJoin);
    // Both halves of the split are needed again here: gathering compares the selector requested in
    // the input with the one the calibration used.
    makeEdge<1, 2>(n.inputCalibrationSplit, n.resultJoin);
    makeEdge<0, 0>(n.resultJoin, n.gather);
    makeEdge<0, 0>(n.gather, &exitRecorder());
}

// Run in the destructor's body, so the children go while the members of this class still exist.
ZarnMsWorkflow::~ZarnMsWorkflow() { destroyChildren(); }

void ZarnMsWorkflow::addOwnParameters(nupf::ParameterSet& parameters) {
    declareRawPeaksSwitch(parameters);
    // Comes after the declaration, so that the switch is already in the set when defaults are
    // propagated.
    parameters.propagateOptionalDefaultValues();
}

void ZarnMsWorkflow::disableCalibrationProgress() {
    setProgressGroupWeight("calibration", 0.0);
    setProgressGroupWeight("ms", 1.0);
}

ZarnMsWorkflow::CalibrationResultSplit& ZarnMsWorkflow::calibrationResultNode() {
    // The cast to a reference throws std::bad_cast if the child of this name has another type, so
    // there is no null to check for.
    return dynamic_cast<CalibrationResultSplit&>(getChildByName("CalibrationResultNode"));
}

}  // namespace vexo::zarn
