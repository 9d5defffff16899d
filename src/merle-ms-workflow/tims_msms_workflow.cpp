/*
 * Wires a fixed node graph that turns an input description and a reader configuration into a
 * compound list with its precursor info for each spectrum. The input is split: one copy starts the
 * reader, the other waits in a repeater that attaches it to the chunks read. A second split sends
 * each chunk down separate branches, which key-matching joins bring together again around the
 * settings and the deconvolution. The constructor does all the wiring, while the later methods
 * refer to the reader by its child name.
 */
#include "vexo/zarn/merle-ms-workflow/tims_msms_workflow.hpp"

#include "vexo/zarn/merle-ms-workflow/msms_chunk_bodies.hpp"

#include "vexo/algorithm/ms-deconvolution/make_msdeconvolution_parameters.hpp"
#include "vexo/algorithm/ms-deconvolution/msdeconvolution.hpp"
#include "vexo/io/nupf/tims_dorix_input_algo.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/chunk_producer_algorithm_node.hpp"
#include "vexo/nupf/nodes/repeater_nodes.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"

#include <memory>

namespace vexo::zarn::merle {

namespace {

using algorithm::MsDeconvolutionCompoundList;
using algorithm::MsDeconvolutionParameters;
using algorithm::MsmsPeaklist;
using algorithm::PrecursorInfo;
using io::MsInputInfo;
using io::nupf::DorixReaderConfig;
using nupf::TypeList;
template <class Body>
using Algorithm = nupf::AlgorithmNode<Body, nupf::detail::NoCacheMaker, 0>;
template <class... V>
using KeyJoin = nupf::JoinNode<nupf::keyMatching, V...>;
using Source = nupf::ChunkProducerAlgorithmNode<io::nupf::TimsDorixInputAlgo>;

const char* const kSourceEvents[] = {"FileCannotOpen", "DataCorrupt", "NoPrecursors", "ReaderException"};

}  // namespace

// One place for the whole graph: the nodes and their edges in the order items are offered.
TimsMsmsWorkflow::TimsMsmsWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name) : SimpleWorkflow(top, name) {
    using nupf::makeEdge;
    auto& inputSplit =
        addChild(std::make_unique<nupf::SplitNode<TypeList<MsInputInfo>, TypeList<DorixReaderConfig>>>(top));
    makeEdge<0, 0>(&entryRecorder(), &inputSplit);
    // The reader's output no longer carries the MsInputInfo, so the repeater puts it back in front
    // of each peaklist and precursor info, in the order chunkSplit takes apart.
    auto& repeat =
        addChild(std::make_unique<nupf::RepeaterNodeV2<TypeList<MsInputInfo>, TypeList<MsmsPeaklist, PrecursorInfo>>>(
            top, inputSplit, "RepeatDorixInput"));
    // The repeat item is offered before the reader can start, so chunks rarely have to wait.
    nupf::makeRepeatItemEdge<0>(&inputSplit, &repeat);
    auto& inputJoin =
        addChild(std::make_unique<KeyJoin<TypeList<MsInputInfo>, TypeList<DorixReaderConfig>>>(top, inputSplit));
    makeEdge<0, 0>(&inputSplit, &inputJoin);
    makeEdge<1, 1>(&inputSplit, &inputJoin);
    // The name is also the key prefix in addOwnParameters and the lookup key in
    // getMsmsLimiterInput, so all three must change together.
    auto& source = addChild(std::make_unique<Source>(top, kChunksAhead, "MsmsSource"));
    makeEdge<0, 0>(&inputJoin, &source);
    for (const char* event : kSourceEvents) source.setEventPolicy(event, nupf::EventPolicy::AbortWorkflow);
    auto& split = addChild(std::make_unique<Algorithm<SplitDorixData>>(top, "SplitDorixData"));
    makeEdge<0, 0>(&source, &split);
    makeEdge<0, 0>(&split, &repeat);
    auto& chunkSplit = addChild(
        std::make_unique<nupf::SplitNode<TypeList<MsInputInfo>, TypeList<MsmsPeaklist>, TypeList<PrecursorInfo>>>(top));
    makeEdge<0, 0>(&repeat, &chunkSplit);
    auto& infoJoin =
        addChild(std::make_unique<KeyJoin<TypeList<MsInputInfo>, TypeList<PrecursorInfo>>>(top, chunkSplit));
    makeEdge<0, 0>(&chunkSplit, &infoJoin);
    makeEdge<2, 1>(&chunkSplit, &infoJoin);
    auto& info = addChild(std::make_unique<Algorithm<MakePeaklistInfo>>(top, "MakePeaklistInfo"));
    makeEdge<0, 0>(&infoJoin, &info);
    auto& parameters =
        addChild(std::make_unique<Algorithm<algorithm::MakeMsDeconvolutionParameters>>(top, "MSMSDeisotoping"));
    makeEdge<0, 0>(&info, &parameters);
    // The peaklist bypasses the settings branch and waits here for the parameters made from the
    // same spectrum's precursor info. Pairing by arrival instead of by key could mix spectra.
    auto& peaksJoin = addChild(
        std::make_unique<KeyJoin<TypeList<MsmsPeaklist>, TypeList<MsDeconvolutionParameters>>>(top, chunkSplit));
    makeEdge<1, 0>(&chunkSplit, &peaksJoin);
    makeEdge<0, 1>(&parameters, &peaksJoin);
    auto& deconvolution =
        addChild(std::make_unique<Algorithm<algorithm::MsDeconvolution<MsmsPeaklist>>>(top, "MSMSDeisotopingAlgo"));
    makeEdge<0, 0>(&peaksJoin, &deconvolution);
    // Output 2 of chunkSplit is used a second time, so the compounds leave with the precursor they
    // belong to.
    auto& exitJoin = addChild(
        std::make_unique<KeyJoin<TypeList<MsDeconvolutionCompoundList>, TypeList<PrecursorInfo>>>(top, chunkSplit));
    makeEdge<0, 0>(&deconvolution, &exitJoin);
    makeEdge<2, 1>(&chunkSplit, &exitJoin);
    makeEdge<0, 0>(&exitJoin, &exitRecorder());

    // The weights add up to 1, with reading counted as four fifths of the work.
    addProgressNode(source, 0.8);
    addProgressNode(deconvolution, 0.2);
}

TimsMsmsWorkflow::~TimsMsmsWorkflow() = default;

void TimsMsmsWorkflow::addOwnParameters(nupf::ParameterSet& parameters) {
    parameters.setParameterValue("MsmsSource.useAreaAsIntensity", boost::any(true));
}

nupf::ILimiterNode& TimsMsmsWorkflow::getMsmsLimiterInput() {
    // The reference cast throws std::bad_cast if the child of this name is not a Source, so the
    // alias must match the node built in the constructor.
    return dynamic_cast<Source&>(getChildByName("MsmsSource"));
}

}  // namespace vexo::zarn::merle
