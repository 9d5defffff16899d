/*
 * Builds the node graph that recalibrates an acquisition or passes it on with the calibration it
 * has. An input is numbered, then routed: port 0 leads through reading calibrants, mass
 * recalibration, merging per frame, writing the state and summing up; port 1 leads through two
 * small nodes that supply the result and the metadata. Data split off on the way meets again in
 * joins matched by key, and both routes end in the same triple at the exit. The constructor just
 * wires nodes; they work once inputs arrive.
 */
#include "vexo/nupf/calibration-workflows/tims_calibration_handling_workflow.hpp"

#include "vexo/nupf/calibration-workflows/calibration_events.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/router_node.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"

#include <memory>

namespace vexo::nupf_calibration::tims {

namespace {

using algorithm::LCMSMap;
using algorithm::TrafoByRtMap;
using algorithm::TrafoPtr;
using io::MsInputInfo;
using io::nupf::ScanMetaDataMap;
using nupf::makeEdge;
using nupf::TypeList;
using OptionalMobility = boost::optional<algorithm::CalibrationCharacteristicsMobility>;
// These joins are handed the numbering node, so that parts of one acquisition meet and those of
// different acquisitions in flight stay apart.
template <class... V>
using KeyJoin = nupf::JoinNode<nupf::keyMatching, V...>;
template <class Body, int N = 0>
using Algorithm = nupf::AlgorithmNode<Body, nupf::detail::NoCacheMaker, N>;
using OutputJoin = KeyJoin<TypeList<MsInputInfo>, TypeList<CalibrationResult>, TypeList<ScanMetaDataMap>>;

}  // namespace

TimsCalibrationHandlingWorkflow::TimsCalibrationHandlingWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name)
    : SimpleWorkflow(top, name) {
    auto& numbering = addChild(std::make_unique<nupf::NumberingNode<TypeList<MsInputInfo>>>(top));
    makeEdge<0, 0>(&entryRecorder(), &numbering);
    // Two output ports, matching the 0 and 1 that DecideCalibrationPath::route returns.
    auto& router = addChild(std::make_unique<nupf::RouterNode<DecideCalibrationPath, 2>>(top, "DecideCalibrationPath"));
    makeEdge<0, 0>(&numbering, &router);
    auto& reading = addChild(std::make_unique<Algorithm<io::nupf::ReadTimsCalibrants, 1>>(top, "ReadTimsCalibrants"));
    makeEdge<0, 0>(&router, &reading);
    for (const char* event : events::kReadingAborts) reading.setEventPolicy(event, nupf::EventPolicy::AbortWorkflow);
    for (const char* event : events::kReadingContinues) reading.setEventPolicy(event, nupf::EventPolicy::Continue);

    // Port 0 carries calibrants with their transformator, port 1 the frame list and port 2 the
    // optional mobility result; the edges below address them by these positions.
    auto& calibrantSplit = addChild(
        std::make_unique<
            nupf::SplitNode<TypeList<LCMSMap, TrafoPtr>, TypeList<ScanMetaDataList>, TypeList<OptionalMobility>>>(top));
    makeEdge<0, 0>(&reading, &calibrantSplit);
    auto& recalibration =
        addChild(std::make_unique<lcms::LcmsCalibrationWorkflow<LCMSMap, LCMSMap>>(top, "MassRecalibration"));
    makeEdge<0, 0>(&calibrantSplit, &recalibration);
    auto& recalibrationSplit = addChild(
        std::make_unique<
            nupf::SplitNode<TypeList<LCMSMap>, TypeList<LcmsCalibrationDiagnostics>, TypeList<TrafoByRtMap>>>(top));
    makeEdge<0, 0>(&recalibration, &recalibrationSplit);

    // Port 2 of the recalibration split is the transformators by retention time; with the frame
    // list they become metadata by frame id.
    auto mergeJoin = std::make_unique<KeyJoin<TypeList<TrafoByRtMap>, TypeList<ScanMetaDataList>>>(top, numbering);
    makeEdge<2, 0>(&recalibrationSplit, mergeJoin.get());
    makeEdge<1, 1>(&calibrantSplit, mergeJoin.get());
    auto& merge = addChild(std::move(mergeJoin));
    auto& mergeNode = addChild(std::make_unique<Algorithm<MergeCalibrationDataTims>>(top, "MergeCalibrationData"));
    makeEdge<0, 0>(&merge, &mergeNode);

    auto writeJoin =
        std::make_unique<KeyJoin<TypeList<MsInputInfo>, TypeList<ScanMetaDataMap>, TypeList<LcmsCalibrationDiagnostics>,
                                 TypeList<OptionalMobility>>>(top, numbering);
    // The input comes from the numbering node, as the calibrant reader doesn't pass it on.
    makeEdge<0, 0>(&numbering, writeJoin.get());
    makeEdge<0, 1>(&mergeNode, writeJoin.get());
    makeEdge<1, 2>(&recalibrationSplit, writeJoin.get());
    makeEdge<2, 3>(&calibrantSplit, writeJoin.get());
    auto& write = addChild(std::move(writeJoin));
    auto& writer = addChild(std::make_unique<Algorithm<WriteCalibration>>(top, "WriteCalibration"));
    makeEdge<0, 0>(&write, &writer);
    // The writer reports its failures as this event instead of throwing, so the policy here is
    // what stops the run.
    writer.setEventPolicy(events::kWriteCalibrationIoError, nupf::EventPolicy::AbortWorkflow);

    auto resultJoin = std::make_unique<
        KeyJoin<TypeList<MsInputInfo>, TypeList<LcmsCalibrationDiagnostics>, TypeList<OptionalMobility>>>(top,
                                                                                                          numbering);
    // Taken from the writer and not from the numbering node, so that the result carries the
    // selector of the new state. This also makes the summary wait for the writing.
    makeEdge<0, 0>(&writer, resultJoin.get());
    makeEdge<1, 1>(&recalibrationSplit, resultJoin.get());
    makeEdge<2, 2>(&calibrantSplit, resultJoin.get());
    auto& results = addChild(std::move(resultJoin));
    auto& result =
        addChild(std::make_unique<Algorithm<MakeReCalibrationResultWithMobility>>(top, "MakeReCalibrationResult"));
    makeEdge<0, 0>(&results, &result);

    auto recalibratedJoin = std::make_unique<OutputJoin>(top, numbering);
    makeEdge<0, 0>(&writer, recalibratedJoin.get());
    makeEdge<0, 1>(&result, recalibratedJoin.get());
    makeEdge<0, 2>(&mergeNode, recalibratedJoin.get());
    auto& recalibrated = addChild(std::move(recalibratedJoin));

    auto& keepResult =
        addChild(std::make_unique<Algorithm<MakeCalibrationResultNoRecalibration>>(top, "NoRecalibrationResult"));
    makeEdge<1, 0>(&router, &keepResult);
    auto& emptyMetadata = addChild(std::make_unique<Algorithm<PrepareEmptyMetadata>>(top, "DummyMetadataNode"));
    makeEdge<1, 0>(&router, &emptyMetadata);
    auto keptJoin = std::make_unique<OutputJoin>(top, numbering);
    makeEdge<1, 0>(&router, keptJoin.get());
    makeEdge<0, 1>(&keepResult, keptJoin.get());
    makeEdge<0, 2>(&emptyMetadata, keptJoin.get());
    auto& kept = addChild(std::move(keptJoin));

    // An acquisition takes one route, so one of the two joins completes for it and the exit
    // receives one triple.
    makeEdge<0, 0>(&recalibrated, &exitRecorder());
    makeEdge<0, 0>(&kept, &exitRecorder());

    // The shares add up to 1: 0.9 + 0.05 + 0.05.
    addProgressNode(reading, 0.9, "0");
    addProgressNode(recalibration, 0.05, "0");
    addProgressNode(writer, 0.05, "0");
}

}  // namespace vexo::nupf_calibration::tims
