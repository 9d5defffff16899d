#pragma once
// The MS/MS part "Msms" of the ion-mobility feature finder: per acquisition with precursors, the
// MS/MS reader delivers one precursor's peak list per chunk, at most ten chunks ahead of the
// sinks that release them through getMsmsLimiterInput(); every chunk is split, gets its
// deconvolution parameters and leaves deconvoluted, paired with its own precursor.
//
//   #include "vexo/zarn/merle-ms-workflow/tims_msms_workflow.hpp"   // target: merle-ms-workflow
//
//   auto& msms = addChild(std::make_unique<TimsMsmsWorkflow>(top, "Msms"));
//   tbb::flow::make_edge(sinksConsumed, msms.getMsmsLimiterInput().getLimiterInput());
//
// Each chunk is joined with the reader input stored under the first split's number (waiting for
// it if need be) and numbered by the second split; the later joins pair by that number, so
// every output pairs a compound list with the precursor of the same chunk.

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/nodes/workflow_access.hpp"

#include <cstdint>
#include <string>

namespace vexo::zarn::merle {

class TimsMsmsWorkflow
    : public nupf::SimpleWorkflow<nupf::TypeList<io::MsInputInfo, io::nupf::DorixReaderConfig>,
                                  nupf::TypeList<algorithm::MsDeconvolutionCompoundList, algorithm::PrecursorInfo>>,
      public IMsmsLimitedWorkflow {
public:
    /// Chunks that may be on their way from the reader to the limited sinks.
    static constexpr std::uint64_t kChunksAhead = 10;

    /// Builds the whole graph; throws std::runtime_error "Can't connect ports that are nullptr."
    /// when an edge cannot be made.
    TimsMsmsWorkflow(nupf::ITopLevelWorkflow& topLevel, const std::string& name);
    ~TimsMsmsWorkflow() override;

    /// Sets "MsmsSource.useAreaAsIntensity" to true (the reader's own default is false).
    void addOwnParameters(nupf::ParameterSet& parameters) override;

    /// The reader node "MsmsSource"; each continue message on its limiter input lets one more
    /// chunk pass.
    nupf::ILimiterNode& getMsmsLimiterInput() override;
};

}  // namespace vexo::zarn::merle
