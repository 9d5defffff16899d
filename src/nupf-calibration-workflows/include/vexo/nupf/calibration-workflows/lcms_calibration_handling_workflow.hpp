#pragma once
// The calibration stage of the LC-MS (3d) feature finder: per acquisition, a router decides
// whether to recalibrate. The recalibration path runs "MassRecalibration", merges the new
// transformators into per-spectrum metadata ("MergeCalibrationData"), writes a calibration state
// ("WriteCalibration") and builds the result ("MakeReCalibrationResult"); the other path builds a
// result saying that nothing was recalibrated ("NoRecalibrationResult") and passes the map on
// unchanged. Every acquisition leaves as one item (input description, result, map).
//
//   LcmsCalibrationHandlingWorkflow<LCMSMap> calibration(topLevel, "Calibration");
//   // parameters: "Calibration.DecideCalibrationPath.enableRecalibration", "Calibration.MassRecalibration.…"
//
// All pieces of one acquisition carry the number that "[NumberingNode]" writes, and every join
// pairs by that number, so acquisitions in flight at the same time never mix.

#include "vexo/nupf/calibration-workflows/calibration_events.hpp"
#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/nupf/calibration-workflows/decide_calibration_path.hpp"
#include "vexo/nupf/calibration-workflows/mass_recalibration_workflow.hpp"
#include "vexo/nupf/calibration-workflows/merge_calibration_data.hpp"
#include "vexo/nupf/calibration-workflows/write_calibration.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/router_node.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"

#include <memory>
#include <string>

namespace vexo::nupf_calibration::lcms {

namespace detail {
using algorithm::TrafoByRtMap;
using algorithm::TrafoPtr;
using io::MsInputInfo;
using io::nupf::ScanMetaDataMap;
using nupf::TypeList;
using OptionalMobility = boost::optional<algorithm::CalibrationCharacteristicsMobility>;
template <class... V>
using KeyJoin = nupf::JoinNode<nupf::keyMatching, V...>;
template <class Body>
using Algorithm = nupf::AlgorithmNode<Body, nupf::detail::NoCacheMaker, 0>;
}  // namespace detail

/// Builds its graph in the constructor; owns all nodes. Items may be pushed concurrently.
template <class Map>
class LcmsCalibrationHandlingWorkflow
    : public nupf::SimpleWorkflow<nupf::TypeList<io::MsInputInfo, Map, algorithm::TrafoPtr>,
                                  nupf::TypeList<io::MsInputInfo, CalibrationResult, Map>> {
    using In = nupf::TypeList<io::MsInputInfo, Map, algorithm::TrafoPtr>;
    using Out = nupf::TypeList<io::MsInputInfo, CalibrationResult, Map>;
    using Base = nupf::SimpleWorkflow<In, Out>;

public:
    /// Throws std::runtime_error "Can't connect ports that are nullptr." when an edge cannot be made.
    LcmsCalibrationHandlingWorkflow(nupf::ITopLevelWorkflow& topLevel, const std::string& name);
    ~LcmsCalibrationHandlingWorkflow() override = default;
};

template <class Map>
LcmsCalibrationHandlingWorkflow<Map>::LcmsCalibrationHandlingWorkflow(nupf::ITopLevelWorkflow& top,
                                                                      const std::string& name)
    : Base(top, name) {
    using namespace detail;
    using nupf::makeEdge;
    using InputSplit = nupf::SplitNode<TypeList<MsInputInfo>, TypeList<Map, TrafoPtr>>;
    using ExitJoin = KeyJoin<TypeList<MsInputInfo>, TypeList<CalibrationResult>, TypeList<Map>>;

    auto& numbering = this->addChild(std::make_unique<nupf::NumberingNode<In>>(top));
    makeEdge<0, 0>(&this->entryRecorder(), &numbering);
    auto& router =
        this->addChild(std::make_unique<nupf::RouterNode<DecideCalibrationPath<Map>, 2>>(top, "DecideCalibrationPath"));
    makeEdge<0, 0>(&numbering, &router);

    // Recalibration path.
    auto& inputSplit = this->addChild(std::make_unique<InputSplit>(top));
    makeEdge<0, 0>(&router, &inputSplit);
    auto& recalibration = this->addChild(std::make_unique<LcmsCalibrationWorkflow<Map, Map>>(top, "MassRecalibration"));
    makeEdge<1, 0>(&inputSplit, &recalibration);
    auto& recalibrationSplit = this->addChild(
        std::make_unique<nupf::SplitNode<TypeList<Map>, TypeList<LcmsCalibrationDiagnostics>, TypeList<TrafoByRtMap>>>(
            top));
    makeEdge<0, 0>(&recalibration, &recalibrationSplit);
    auto& mergeJoin = this->addChild(std::make_unique<KeyJoin<TypeList<TrafoByRtMap>, TypeList<Map>>>(top, numbering));
    makeEdge<2, 0>(&recalibrationSplit, &mergeJoin);
    makeEdge<0, 1>(&recalibrationSplit, &mergeJoin);
    auto& merge =
        this->addChild(std::make_unique<Algorithm<MergeCalibrationDataNonTims<Map>>>(top, "MergeCalibrationData"));
    makeEdge<0, 0>(&mergeJoin, &merge);
    auto& metadataSplit =
        this->addChild(std::make_unique<nupf::SplitNode<TypeList<ScanMetaDataMap>, TypeList<OptionalMobility>>>(top));
    metadataSplit.setName("SplitScanMetaData");
    makeEdge<0, 0>(&merge, &metadataSplit);
    auto& writeJoin = this->addChild(
        std::make_unique<KeyJoin<TypeList<MsInputInfo>, TypeList<ScanMetaDataMap>, TypeList<LcmsCalibrationDiagnostics>,
                                 TypeList<OptionalMobility>>>(top, numbering));
    makeEdge<0, 0>(&inputSplit, &writeJoin);
    makeEdge<0, 1>(&metadataSplit, &writeJoin);
    makeEdge<1, 2>(&recalibrationSplit, &writeJoin);
    makeEdge<1, 3>(&metadataSplit, &writeJoin);
    auto& writer = this->addChild(std::make_unique<Algorithm<WriteCalibration>>(top, "WriteCalibration"));
    makeEdge<0, 0>(&writeJoin, &writer);
    writer.setEventPolicy(events::kWriteCalibrationIoError, nupf::EventPolicy::AbortWorkflow);
    auto& resultJoin = this->addChild(
        std::make_unique<KeyJoin<TypeList<MsInputInfo>, TypeList<LcmsCalibrationDiagnostics>>>(top, numbering));
    makeEdge<0, 0>(&writer, &resultJoin);
    makeEdge<1, 1>(&recalibrationSplit, &resultJoin);
    auto& result = this->addChild(std::make_unique<Algorithm<MakeReCalibrationResult>>(top, "MakeReCalibrationResult"));
    makeEdge<0, 0>(&resultJoin, &result);
    auto& recalibrationExit = this->addChild(std::make_unique<ExitJoin>(top, numbering));
    makeEdge<0, 0>(&writer, &recalibrationExit);
    makeEdge<0, 1>(&result, &recalibrationExit);
    makeEdge<0, 2>(&recalibrationSplit, &recalibrationExit);

    // Path that keeps the calibration: the map leaves as it entered, the reference ends here.
    auto& keepSplit = this->addChild(std::make_unique<InputSplit>(top));
    makeEdge<1, 0>(&router, &keepSplit);
    auto& mapSplit = this->addChild(std::make_unique<nupf::SplitNode<TypeList<Map>, TypeList<TrafoPtr>>>(top));
    makeEdge<1, 0>(&keepSplit, &mapSplit);
    auto& keepResult =
        this->addChild(std::make_unique<Algorithm<MakeCalibrationResultNoRecalibration>>(top, "NoRecalibrationResult"));
    makeEdge<0, 0>(&keepSplit, &keepResult);
    auto& keepExit = this->addChild(std::make_unique<ExitJoin>(top, numbering));
    makeEdge<0, 0>(&keepSplit, &keepExit);
    makeEdge<0, 1>(&keepResult, &keepExit);
    makeEdge<0, 2>(&mapSplit, &keepExit);

    makeEdge<0, 0>(&recalibrationExit, &this->exitRecorder());
    makeEdge<0, 0>(&keepExit, &this->exitRecorder());

    this->addProgressNode(recalibration, 0.95, "0");
    this->addProgressNode(writer, 0.05, "0");
}

extern template class LcmsCalibrationHandlingWorkflow<algorithm::LCMSMap>;

}  // namespace vexo::nupf_calibration::lcms
