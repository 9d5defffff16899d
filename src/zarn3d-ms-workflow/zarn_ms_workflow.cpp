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
template <class... V>
using Join = nupf::JoinNode<nupf::keyMatching, V...>;
using Precursors = std::vector<algorithm::PrecursorInfo>;
using Deisotoped = algorithm::DeisotopedClusterMap<LcmsClusterTable>;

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

ZarnMsWorkflow::ZarnMsWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name) : SimpleWorkflow(top, name) {
    using CalibrationSplit2 = nupf::SplitNode<TypeList<MsInputInfo>, TypeList<CalibrationResult>>;
    auto& numbering = addChild(std::make_unique<nupf::NumberingNode<TypeList<MsInputInfo>>>(top));
    makeEdge<0, 0>(&entryRecorder(), &numbering);
    auto& read = addChild(std::make_unique<Algorithm<io::nupf::ReadMsData<LCMSMap>>>(top, "ReadMsData"));
    setReadMsDataPolicies(read);
    makeEdge<0, 0>(&numbering, &read);
    auto j1 = std::make_unique<Join<TypeList<MsInputInfo>, TypeList<LCMSMap, TrafoPtr>>>(top, numbering);
    makeEdge<0, 0>(&numbering, j1.get());
    makeEdge<0, 1>(&read, j1.get());
    auto& join1 = addChild(std::move(j1));
    auto& calibration = addChild(
        std::make_unique<nupf_calibration::lcms::LcmsCalibrationHandlingWorkflow<LCMSMap>>(top, "Calibration"));
    makeEdge<0, 0>(&join1, &calibration);
    auto& resultSplit = addChild(std::make_unique<CalibrationResultSplit>(top));
    makeEdge<0, 0>(&calibration, &resultSplit);
    resultSplit.setName("CalibrationResultNode");
    auto& split2 = addChild(std::make_unique<CalibrationSplit2>(top));
    makeEdge<0, 0>(&resultSplit, &split2);

    auto j2 = std::make_unique<Join<TypeList<MsInputInfo>, TypeList<LCMSMap>>>(top, numbering);
    makeEdge<0, 0>(&split2, j2.get());
    makeEdge<1, 1>(&resultSplit, j2.get());
    auto& join2 = addChild(std::move(j2));
    auto& densityView = addChild(std::make_unique<nupf::SinkNode<DensityViewOutput, 0>>(top, "DensityViewOutput"));
    makeEdge<0, 0>(&join2, &densityView);
    auto& ranges =
        addChild(std::make_unique<Algorithm<algorithm::MakeExtractLcmsSubsetParameters<MsInputInfo, LCMSMap>>>(
            top, "MakeSubsetRanges"));
    makeEdge<0, 0>(&split2, &ranges);
    auto j3 = std::make_unique<Join<TypeList<LCMSMap>, algorithm::SubsetRanges>>(top, numbering);
    makeEdge<1, 0>(&resultSplit, j3.get());
    makeEdge<0, 1>(&ranges, j3.get());
    auto& join3 = addChild(std::move(j3));
    auto& subset =
        addChild(std::make_unique<Algorithm<algorithm::ExtractLCMSMapSubset<LCMSMap>>>(top, "ExtractLCMSMapSubset"));
    makeEdge<0, 0>(&join3, &subset);
    auto& precursors = addChild(std::make_unique<Algorithm<PrecursorInfoSource>>(top, "PrecursorInfoSource"));
    makeEdge<0, 0>(&split2, &precursors);
    auto& clustering =
        addChild(std::make_unique<
                 Algorithm<algorithm::ClusteringWithSplitting<LCMSMap, algorithm::clustering::EmptyAttributeTag>>>(
            top, "Clustering"));
    makeEdge<0, 0>(&subset, &clustering);

    auto j4 = std::make_unique<Join<TypeList<LcmsClusterTable>, TypeList<Precursors>>>(top, numbering);
    makeEdge<0, 0>(&clustering, j4.get());
    makeEdge<0, 1>(&precursors, j4.get());
    auto& join4 = addChild(std::move(j4));
    auto& deisotoping = addChild(
        std::make_unique<Algorithm<algorithm::LcmsClusterDeisotoping<LcmsClusterTable>>>(top, "ClusterDeisotoping"));
    makeEdge<0, 0>(&join4, &deisotoping);
    auto j5 = std::make_unique<Join<TypeList<MsInputInfo>, TypeList<Deisotoped>, TypeList<Precursors>>>(top, numbering);
    makeEdge<0, 0>(&numbering, j5.get());
    makeEdge<0, 1>(&deisotoping, j5.get());
    makeEdge<0, 2>(&precursors, j5.get());
    auto& join5 = addChild(std::move(j5));
    auto& writer =
        addChild(std::make_unique<nupf::SinkNode<FeatureWriter<LcmsClusterTable>, 0>>(top, "IsotopeClustersOutput"));
    writer.setEventPolicy("FeatureWriterError", EventPolicy::Continue);
    makeEdge<0, 0>(&join5, &writer);
    auto& converter = addChild(std::make_unique<Algorithm<MiniFeaturesConverter<FeatureFinder3d, LcmsClusterTable>>>(
        top, "MiniFeatureConverter"));
    makeEdge<0, 0>(&deisotoping, &converter);
    auto j6 = std::make_unique<Join<TypeList<ZarnFeatureTable, FeatureClusterAssignments>, TypeList<MsInputInfo>,
                                    TypeList<CalibrationResult>>>(top, numbering);
    makeEdge<0, 0>(&converter, j6.get());
    makeEdge<0, 1>(&split2, j6.get());
    makeEdge<1, 2>(&split2, j6.get());
    auto& join6 = addChild(std::move(j6));
    auto& gather = addChild(std::make_unique<Algorithm<GatherZarnResult>>(top, "GatherZarnResult"));
    makeEdge<0, 0>(&join6, &gather);

    addProgressGroup("calibration", 0.3);
    addProgressNode(calibration, 1.0, "calibration");
    addProgressGroup("ms", 0.7);
    addProgressNode(read, 0.4, "ms");
    addProgressNode(ranges, 0.05, "ms");
    addProgressNode(clustering, 0.2, "ms");
    addProgressNode(deisotoping, 0.35, "ms");
    makeEdge<0, 0>(&gather, &exitRecorder());
}

ZarnMsWorkflow::~ZarnMsWorkflow() { destroyChildren(); }

void ZarnMsWorkflow::disableCalibrationProgress() {
    setProgressGroupWeight("calibration", 0.0);
    setProgressGroupWeight("ms", 1.0);
}

ZarnMsWorkflow::CalibrationResultSplit& ZarnMsWorkflow::calibrationResultNode() {
    return dynamic_cast<CalibrationResultSplit&>(getChildByName("CalibrationResultNode"));
}

}  // namespace vexo::zarn
