#include "vexo/zarn/zarn3d-workflow/zarn_workflow.hpp"

#include "vexo/zarn/results/trigger_precursor_assignment.hpp"
#include "vexo/zarn/zarn3d-workflow/events.hpp"
#include "vexo/zarn/zarn3d-workflow/msms_bodies.hpp"
#include "vexo/zarn/zarn3d-workflow/msms_data_source.hpp"

#include "vexo/algorithm/ms-deconvolution/make_msdeconvolution_parameters.hpp"
#include "vexo/algorithm/ms-deconvolution/msdeconvolution.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/chunk_producer_algorithm_node.hpp"
#include "vexo/nupf/nodes/function_node.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/repeater_nodes.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/lexical_cast.hpp>

#include <chrono>
#include <memory>

namespace vexo::zarn {

namespace {

using algorithm::MsDeconvolutionCompoundList;
using algorithm::MsDeconvolutionParameters;
using algorithm::MsmsPeaklist;
using algorithm::PrecursorInfo;
using io::MsInputInfo;
using nupf::makeEdge;
using nupf::TypeList;

template <class Body>
using Algorithm = nupf::AlgorithmNode<Body, nupf::detail::NoCacheMaker, 0>;
using Chunk = TypeList<PrecursorInfo, MsmsPeaklist>;
using Recorder = nupf::FunctionNode<TypeList<MsInputInfo>, TypeList<MsInputInfo>>;
using ExitRecorder = nupf::FunctionNode<TypeList<ZarnCompound>, TypeList<ZarnCompound>>;
using TimePoint = std::chrono::system_clock::time_point;

}  // namespace

ZarnWorkflow::ZarnWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name)
    : Workflow(top, name),
      ZarnProgressReporter(*this, name),
      entryTimeKey_("ZarnWorkflow #" + boost::lexical_cast<std::string>(static_cast<const void*>(this))) {
    build(top);
}

ZarnWorkflow::~ZarnWorkflow() { destroyChildren(); }

void ZarnWorkflow::build(nupf::ITopLevelWorkflow& top) {
    auto& entry = addChild(std::make_unique<Recorder>(
        top,
        [this](const Recorder::InItem& item) {
            Recorder::InItem copy(item);
            copy.setTagAny(entryTimeKey_, boost::any(std::chrono::system_clock::now()));
            copy.setTagAny(getTagName(), boost::any(std::uint64_t{getNextFreeNumber()}));
            return copy;
        },
        "EntryTimeRecorder"));
    inputPort<0>() = entry.inputPort<0>();
    setProgressNumberFunction(numberFunction());

    auto& ms = addChild(std::make_unique<ZarnMsWorkflow>(top, "Ms"));
    makeEdge<0, 0>(&entry, &ms);
    addProgressNodeMs(ms, 1.0);
    auto& selector =
        addChild(std::make_unique<Algorithm<ExtractCalibrationStateSelector>>(top, "ExtractCalibrationStateSelector"));
    makeEdge<0, 0>(&ms, &selector);
    auto& source = addChild(std::make_unique<nupf::ChunkProducerAlgorithmNode<MSMSDataSource>>(top, 50, "MsmsSource"));
    makeEdge<0, 0>(&selector, &source);
    for (const char* event : zarn3d_events::kMsmsSourceEvents) {
        source.setEventPolicy(event, nupf::EventPolicy::AbortWorkflow);
    }
    auto& msmsNumberer = addChild(std::make_unique<nupf::NumberingNode<Chunk>>(top, "MsmsNumberer"));
    makeEdge<0, 0>(&source, &msmsNumberer);
    setProgressNumberFunctionMsms(msmsNumberer.numberFunction());
    auto& repeatInput = addChild(std::make_unique<nupf::RepeaterNode<TypeList<MsInputInfo>>>(top, "RepeatInputData"));
    makeEdge<0, 0>(&entry, &repeatInput);

    auto j1 = std::make_unique<nupf::JoinNode<nupf::queueing, TypeList<MsInputInfo>, Chunk>>(top);
    makeEdge<0, 0>(&repeatInput, j1.get());
    makeEdge<0, 1>(&msmsNumberer, j1.get());
    auto& join1 = addChild(std::move(j1));
    auto& repeatedNumberer =
        addChild(std::make_unique<nupf::NumberingNode<TypeList<MsInputInfo, PrecursorInfo, MsmsPeaklist>>>(
            top, "RepeatedMsmsNumberer"));
    makeEdge<0, 0>(&join1, &repeatedNumberer);
    auto& split1 =
        addChild(std::make_unique<nupf::SplitNode<TypeList<MsInputInfo, PrecursorInfo>, TypeList<MsmsPeaklist>>>(top));
    makeEdge<0, 0>(&repeatedNumberer, &split1);
    auto& peaklistInfo = addChild(std::make_unique<Algorithm<MakePeaklistInfo>>(top, "MakePeaklistInfo"));
    makeEdge<0, 0>(&split1, &peaklistInfo);
    auto& deconvolutionParameters =
        addChild(std::make_unique<Algorithm<algorithm::MakeMsDeconvolutionParameters>>(top, "MSMSDeisotoping"));
    makeEdge<0, 0>(&peaklistInfo, &deconvolutionParameters);
    auto j2 = std::make_unique<
        nupf::JoinNode<nupf::keyMatching, TypeList<MsmsPeaklist>, TypeList<MsDeconvolutionParameters>>>(
        top, repeatedNumberer);
    makeEdge<1, 0>(&split1, j2.get());
    makeEdge<0, 1>(&deconvolutionParameters, j2.get());
    auto& join2 = addChild(std::move(j2));
    auto& deconvolution =
        addChild(std::make_unique<Algorithm<algorithm::MsDeconvolution<MsmsPeaklist>>>(top, "MSMSDeisotopingAlgo"));
    makeEdge<0, 0>(&join2, &deconvolution);
    setProgressNodeMsms(deconvolution);

    auto& repeatResult =
        addChild(std::make_unique<nupf::RepeaterNode<TypeList<ZarnMsResult3d>>>(top, "RepeatClusters"));
    makeEdge<0, 0>(&ms, &repeatResult);
    auto& split2 = addChild(std::make_unique<nupf::SplitNode<TypeList<MsInputInfo>, TypeList<PrecursorInfo>>>(top));
    makeEdge<0, 0>(&split1, &split2);
    auto j3 = std::make_unique<
        nupf::JoinNode<nupf::keyMatching, TypeList<MsDeconvolutionCompoundList>, TypeList<PrecursorInfo>>>(
        top, repeatedNumberer);
    makeEdge<0, 0>(&deconvolution, j3.get());
    makeEdge<1, 1>(&split2, j3.get());
    auto& join3 = addChild(std::move(j3));
    auto j4 = std::make_unique<
        nupf::JoinNode<nupf::queueing, TypeList<ZarnMsResult3d>, TypeList<MsDeconvolutionCompoundList, PrecursorInfo>>>(
        top);
    makeEdge<0, 0>(&repeatResult, j4.get());
    makeEdge<0, 1>(&join3, j4.get());
    auto& join4 = addChild(std::move(j4));
    auto& assignment = addChild(
        std::make_unique<Algorithm<TriggerPrecursorAssignment<FeatureFinder3d>>>(top, "FeatureMsmsAssignment"));
    makeEdge<0, 0>(&join4, &assignment);
    auto& exit = addChild(std::make_unique<ExitRecorder>(
        top,
        [this](const ExitRecorder::InItem& item) {
            const auto entered = boost::any_cast<TimePoint>(item.getTagAny(entryTimeKey_));
            addProcessingTime(std::chrono::system_clock::now() - entered);
            return ExitRecorder::InItem(item);
        },
        "ExitTimeRecorder"));
    makeEdge<0, 0>(&assignment, &exit);
    outputPort<0>() = exit.outputPort<0>();
}

nupf::ILimiterNode& ZarnWorkflow::getMsmsLimiterInput() {
    return dynamic_cast<nupf::ILimiterNode&>(getChildByName("MsmsSource"));
}

IMsFeatureFinderWorkflow& ZarnWorkflow::getMsWorkflow() {
    return dynamic_cast<IMsFeatureFinderWorkflow&>(getChildByName("Ms"));
}

void ZarnWorkflow::setOwnParameters(const nupf::ParameterSet& parameters) {
    // A negative count widens with its sign, as the reporter's unsigned total.
    setNumberMsmsSpectra(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(parameters.getParameterValue<int>("numberMsmsSpectra"))));
}

}  // namespace vexo::zarn
