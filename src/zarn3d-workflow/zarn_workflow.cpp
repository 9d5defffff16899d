/*
 * Builds the graph that finds features in a 3d acquisition and assigns MS/MS spectra to them. The
 * input description goes through the MS part, whose result starts the reading of MS/MS chunks;
 * each chunk is numbered, joined with a copy of the input and split, so that its peak list can be
 * deconvolved while its precursor waits. The compounds then meet their precursor again and, with a
 * copy of the MS result, go to the assignment. The constructor makes all nodes before it draws
 * edges, and only then ties the outer ports and the progress reporting to them.
 */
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

/// Every node of the graph, made (and added in the order of the table of children) before any edge.
struct ZarnWorkflow::Nodes {
    using RepeatedChunk = TypeList<MsInputInfo, PrecursorInfo, MsmsPeaklist>;
    // join A: the input description, repeated once per MS/MS spectrum, with each numbered chunk.
    using InputChunkJoin = nupf::JoinNode<nupf::queueing, TypeList<MsInputInfo>, Chunk>;
    // The first split: the input and precursor apart from the peak list.
    using PeaklistSplit = nupf::SplitNode<TypeList<MsInputInfo, PrecursorInfo>, TypeList<MsmsPeaklist>>;
    // join B: the peak list with its deconvolution parameters, for the deconvolution.
    using PeaklistParametersJoin =
        nupf::JoinNode<nupf::keyMatching, TypeList<MsmsPeaklist>, TypeList<MsDeconvolutionParameters>>;
    // The second split: the precursor apart from the input.
    using PrecursorSplit = nupf::SplitNode<TypeList<MsInputInfo>, TypeList<PrecursorInfo>>;
    // join C: the deconvolved compounds with their precursor.
    using CompoundsPrecursorJoin =
        nupf::JoinNode<nupf::keyMatching, TypeList<MsDeconvolutionCompoundList>, TypeList<PrecursorInfo>>;
    // join D: the MS result, repeated once per MS/MS spectrum, with the compounds and precursor, for
    // the assignment.
    using ResultCompoundsJoin =
        nupf::JoinNode<nupf::queueing, TypeList<ZarnMsResult3d>, TypeList<MsDeconvolutionCompoundList, PrecursorInfo>>;

    // These pointers own nothing, as addChild hands each node to the workflow. The table itself
    // lasts only as long as the constructor, so later access goes through getChildByName.
    Recorder* entry = nullptr;
    ZarnMsWorkflow* ms = nullptr;
    Algorithm<ExtractCalibrationStateSelector>* selector = nullptr;
    nupf::ChunkProducerAlgorithmNode<MSMSDataSource>* source = nullptr;
    nupf::NumberingNode<Chunk>* msmsNumberer = nullptr;
    nupf::RepeaterNode<TypeList<MsInputInfo>>* repeatInput = nullptr;
    InputChunkJoin* inputChunkJoin = nullptr;
    nupf::NumberingNode<RepeatedChunk>* repeatedNumberer = nullptr;
    PeaklistSplit* peaklistSplit = nullptr;
    Algorithm<MakePeaklistInfo>* peaklistInfo = nullptr;
    Algorithm<algorithm::MakeMsDeconvolutionParameters>* deconvolutionParameters = nullptr;
    PeaklistParametersJoin* peaklistParametersJoin = nullptr;
    Algorithm<algorithm::MsDeconvolution<MsmsPeaklist>>* deconvolution = nullptr;
    nupf::RepeaterNode<TypeList<ZarnMsResult3d>>* repeatResult = nullptr;
    PrecursorSplit* precursorSplit = nullptr;
    CompoundsPrecursorJoin* compoundsPrecursorJoin = nullptr;
    ResultCompoundsJoin* resultCompoundsJoin = nullptr;
    Algorithm<TriggerPrecursorAssignment<FeatureFinder3d>>* assignment = nullptr;
    ExitRecorder* exit = nullptr;
};

// The entry time key contains the object's address, so two workflows that handle the same item do
// not overwrite each other's tag.
ZarnWorkflow::ZarnWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name)
    : Workflow(top, name),
      ZarnProgressReporter(*this, name),
      entryTimeKey_("ZarnWorkflow #" + boost::lexical_cast<std::string>(static_cast<const void*>(this))) {
    Nodes nodes;
    makeNodes(top, nodes);
    connect(nodes);
    // The workflow has no ports of its own making: its input is that of the entry recorder and its
    // output that of the exit recorder, so every item passes both time stamps.
    inputPort<0>() = nodes.entry->inputPort<0>();
    outputPort<0>() = nodes.exit->outputPort<0>();
    setProgressNumberFunction(numberFunction());
    // "Ms" is the only watched MS node, so with weight 1.0 its fraction is the whole MS half of
    // the total.
    addProgressNodeMs(*nodes.ms, 1.0);
    // The deconvolution's progress is measured by the number "MsmsNumberer" gave the spectrum, set
    // against numberMsmsSpectra.
    setProgressNumberFunctionMsms(nodes.msmsNumberer->numberFunction());
    setProgressNodeMsms(*nodes.deconvolution);
}

// The recorder nodes hold functions that capture this and use entryTimeKey_, so the children must
// go before the members do.
ZarnWorkflow::~ZarnWorkflow() { destroyChildren(); }

// Works on a copy, since the incoming item is const, and gives it two tags: the entry time, which
// recordExit reads back, and a running number under the workflow's own tag name, by which progress
// reports tell items apart.
ZarnWorkflow::EntryItem ZarnWorkflow::recordEntry(const EntryItem& item) {
    Recorder::InItem copy(item);
    copy.setTagAny(entryTimeKey_, boost::any(std::chrono::system_clock::now()));
    // The braces fix the type inside the any as uint64_t; boost::any_cast finds a value only under
    // its exact type.
    copy.setTagAny(getTagName(), boost::any(std::uint64_t{getNextFreeNumber()}));
    return copy;
}

// Needs the tag from recordEntry to have come along through all joins and splits. TimePoint must
// stay the type that system_clock::now() returns, or the cast throws.
ZarnWorkflow::ExitItem ZarnWorkflow::recordExit(const ExitItem& item) {
    const auto entered = boost::any_cast<TimePoint>(item.getTagAny(entryTimeKey_));
    addProcessingTime(std::chrono::system_clock::now() - entered);
    return ExitRecorder::InItem(item);
}

// The order of the addChild calls is the order of the child list, which the graph test compares
// name by name. Names also serve as parameter prefixes and as lookup keys, so renaming a node
// breaks keys such as "MsmsSource.filename".
void ZarnWorkflow::makeNodes(nupf::ITopLevelWorkflow& top, Nodes& n) {
    n.entry = &addChild(std::make_unique<Recorder>(
        top, [this](const Recorder::InItem& item) { return recordEntry(item); }, "EntryTimeRecorder"));
    n.ms = &addChild(std::make_unique<ZarnMsWorkflow>(top, "Ms"));
    n.selector =
        &addChild(std::make_unique<Algorithm<ExtractCalibrationStateSelector>>(top, "ExtractCalibrationStateSelector"));
    n.source = &addChild(std::make_unique<nupf::ChunkProducerAlgorithmNode<MSMSDataSource>>(top, 50, "MsmsSource"));
    // Any of these events ends the whole run, so no result is made from partly read MS/MS data.
    for (const char* event : zarn3d_events::kMsmsSourceEvents) {
        n.source->setEventPolicy(event, nupf::EventPolicy::AbortWorkflow);
    }
    n.msmsNumberer = &addChild(std::make_unique<nupf::NumberingNode<Chunk>>(top, "MsmsNumberer"));
    // Join A uses up one copy for each chunk, so N has to match the number of spectra. The same
    // holds for "RepeatClusters" and join D.
    n.repeatInput = &addChild(std::make_unique<nupf::RepeaterNode<TypeList<MsInputInfo>>>(top, "RepeatInputData"));
    n.inputChunkJoin = &addChild(std::make_unique<Nodes::InputChunkJoin>(top));
    // The chunks get a second number after join A, and this is the one that joins B and C use as
    // their key. Both are therefore constructed with this node.
    n.repeatedNumberer =
        &addChild(std::make_unique<nupf::NumberingNode<Nodes::RepeatedChunk>>(top, "RepeatedMsmsNumberer"));
    n.peaklistSplit = &addChild(std::make_unique<Nodes::PeaklistSplit>(top));
    n.peaklistInfo = &addChild(std::make_unique<Algorithm<MakePeaklistInfo>>(top, "MakePeaklistInfo"));
    n.deconvolutionParameters =
        &addChild(std::make_unique<Algorithm<algorithm::MakeMsDeconvolutionParameters>>(top, "MSMSDeisotoping"));
    // Joins B and C pair a spectrum's parts by the number "RepeatedMsmsNumberer" gave the spectrum.
    n.peaklistParametersJoin = &addChild(std::make_unique<Nodes::PeaklistParametersJoin>(top, *n.repeatedNumberer));
    n.deconvolution =
        &addChild(std::make_unique<Algorithm<algorithm::MsDeconvolution<MsmsPeaklist>>>(top, "MSMSDeisotopingAlgo"));
    n.repeatResult = &addChild(std::make_unique<nupf::RepeaterNode<TypeList<ZarnMsResult3d>>>(top, "RepeatClusters"));
    n.precursorSplit = &addChild(std::make_unique<Nodes::PrecursorSplit>(top));
    n.compoundsPrecursorJoin = &addChild(std::make_unique<Nodes::CompoundsPrecursorJoin>(top, *n.repeatedNumberer));
    // This join pairs by arrival and not by key, which is enough because the copies of one MS
    // result are interchangeable.
    n.resultCompoundsJoin = &addChild(std::make_unique<Nodes::ResultCompoundsJoin>(top));
    n.assignment = &addChild(
        std::make_unique<Algorithm<TriggerPrecursorAssignment<FeatureFinder3d>>>(top, "FeatureMsmsAssignment"));
    n.exit = &addChild(std::make_unique<ExitRecorder>(
        top, [this](const ExitRecorder::InItem& item) { return recordExit(item); }, "ExitTimeRecorder"));
}

// The first index of makeEdge is the sender's output port and the second the receiver's input
// port. Both follow the order of the TypeLists in Nodes.
void ZarnWorkflow::connect(Nodes& n) {
    makeEdge<0, 0>(n.entry, n.ms);
    makeEdge<0, 0>(n.ms, n.selector);
    // The source is fed from the MS result by way of the selector, so MS/MS reading cannot start
    // before the MS part has delivered.
    makeEdge<0, 0>(n.selector, n.source);
    makeEdge<0, 0>(n.source, n.msmsNumberer);
    makeEdge<0, 0>(n.entry, n.repeatInput);
    makeEdge<0, 0>(n.repeatInput, n.inputChunkJoin);
    makeEdge<0, 1>(n.msmsNumberer, n.inputChunkJoin);
    makeEdge<0, 0>(n.inputChunkJoin, n.repeatedNumberer);
    // Numbering has to come before this split, so that all parts of a spectrum carry the same key
    // when joins B and C bring them together.
    makeEdge<0, 0>(n.repeatedNumberer, n.peaklistSplit);
    makeEdge<0, 0>(n.peaklistSplit, n.peaklistInfo);
    makeEdge<0, 0>(n.peaklistInfo, n.deconvolutionParameters);
    // The peak list goes straight to join B and waits there for its parameters, which take the
    // longer way through the two nodes above.
    makeEdge<1, 0>(n.peaklistSplit, n.peaklistParametersJoin);
    makeEdge<0, 1>(n.deconvolutionParameters, n.peaklistParametersJoin);
    makeEdge<0, 0>(n.peaklistParametersJoin, n.deconvolution);
    makeEdge<0, 0>(n.ms, n.repeatResult);
    makeEdge<0, 0>(n.peaklistSplit, n.precursorSplit);
    makeEdge<0, 0>(n.deconvolution, n.compoundsPrecursorJoin);
    // Only the precursor is taken on from the second split; the input description on port 0 has no
    // further use.
    makeEdge<1, 1>(n.precursorSplit, n.compoundsPrecursorJoin);
    makeEdge<0, 0>(n.repeatResult, n.resultCompoundsJoin);
    makeEdge<0, 1>(n.compoundsPrecursorJoin, n.resultCompoundsJoin);
    makeEdge<0, 0>(n.resultCompoundsJoin, n.assignment);
    makeEdge<0, 0>(n.assignment, n.exit);
}

// The child is found by name and cast by reference, so a node of another type ends in
// std::bad_cast and not in a null pointer.
nupf::ILimiterNode& ZarnWorkflow::getMsmsLimiterInput() {
    return dynamic_cast<nupf::ILimiterNode&>(getChildByName("MsmsSource"));
}

IMsFeatureFinderWorkflow& ZarnWorkflow::getMsWorkflow() {
    return dynamic_cast<IMsFeatureFinderWorkflow&>(getChildByName("Ms"));
}

// The count is the divisor in receiveProgress; with 0, the MS/MS path counts as complete there.
void ZarnWorkflow::setOwnParameters(const nupf::ParameterSet& parameters) {
    // A negative count widens with its sign, as the reporter's unsigned total.
    setNumberMsmsSpectra(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(parameters.getParameterValue<int>("numberMsmsSpectra"))));
}

}  // namespace vexo::zarn
