#pragma once
// "ZarnWorkflow", the LC-MS (3d) feature finder with MS/MS: one older-format acquisition
// description in, one ZarnCompound per MS/MS spectrum out.
//
//   #include "vexo/zarn/zarn3d-workflow/zarn_workflow.hpp"   // target: zarn3d-workflow
//
//   auto& ff = top.addChild(std::make_unique<ZarnWorkflow>(top, "ZarnWorkflow"));
//   // set "ZarnWorkflow.substanceClass", ".chargeMin", ".chargeMax", ".enableLockMass",
//   // ".numberMsmsSpectra", ".MsmsSource.filename", ".RepeatInputData.N", ".RepeatClusters.N", ...
//
// The MS part "Ms" runs first; its calibration state starts "MsmsSource", which reads the MS/MS
// spectra with it (at most 50 in flight ahead of the limited sinks). Each spectrum is
// deconvoluted and joined with one of N copies of the description and of the MS result (N =
// the run's MS/MS count), and "FeatureMsmsAssignment" attaches the features assigned to its
// precursor. One object serves one run: its repeaters take one acquisition only.

#include "vexo/zarn/results/zarn_compound.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/zarn_ms_workflow.hpp"
#include "vexo/zarn/zarn3d-workflow/zarn_progress_reporter.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/workflow_access.hpp"

#include <string>

namespace vexo::zarn {

class ZarnWorkflow : public nupf::Workflow,
                     public nupf::Inputs<nupf::TypeList<io::MsInputInfo>>,
                     public nupf::Outputs<nupf::TypeList<ZarnCompound>>,
                     public ZarnProgressReporter,
                     public nupf::ItemNumberer,
                     public IMsmsLimitedWorkflow,
                     public IFeatureFinderWorkflow {
public:
    /// Throws std::runtime_error "Can't connect ports that are nullptr." when an edge cannot be made.
    ZarnWorkflow(nupf::ITopLevelWorkflow& topLevel, const std::string& name);
    ~ZarnWorkflow() override;

    /// The in-flight limit of "MsmsSource": each continue message frees one place.
    nupf::ILimiterNode& getMsmsLimiterInput() override;
    /// The child "Ms".
    IMsFeatureFinderWorkflow& getMsWorkflow() override;

    /// Reads "numberMsmsSpectra" into the progress reporter.
    void setOwnParameters(const nupf::ParameterSet& parameters) override;
    /// The workflow's own keys, their forwardings to the children and the fixed child values.
    void addOwnParameters(nupf::ParameterSet& parameters) override;

    /// The tag key under which the entry recorder stores an acquisition's entry time.
    const std::string& entryTimeKey() const { return entryTimeKey_; }

    /// "MSMSDeisotoping.chargeMax" from the workflow's "chargeMax": one less above 1.
    static int msmsChargeMax(int chargeMax) { return chargeMax > 1 ? chargeMax - 1 : chargeMax; }

private:
    struct Nodes;
    using EntryItem = nupf::typelist::item_t<nupf::TypeList<io::MsInputInfo>>;
    using ExitItem = nupf::typelist::item_t<nupf::TypeList<ZarnCompound>>;
    void makeNodes(nupf::ITopLevelWorkflow& top, Nodes& nodes);
    void connect(Nodes& nodes);
    /// A copy stamped with the entry time and the acquisition's number.
    EntryItem recordEntry(const EntryItem& item);
    /// Adds the time since the acquisition entered to the workflow's statistics.
    ExitItem recordExit(const ExitItem& item);

    std::string entryTimeKey_;
};

}  // namespace vexo::zarn
