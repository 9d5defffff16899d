#pragma once
// The ion-mobility (4d) feature finder "MerleWorkflow": per acquisition, "Ms" finds the features
// (and writes the feature file); the MS/MS reading is prepared from the MS result and, when the
// acquisition has precursors, "Msms" reads and deconvolutes the spectra; each spectrum leaves as
// one ZarnCompound with the features de-isotoping assigned to its precursor.
//
//   #include "vexo/zarn/merle-ms-workflow/tims_feature_finder_workflow.hpp"   // target: merle-ms-workflow
//
//   auto& merle = top.addChild(std::make_unique<TimsFeatureFinderWorkflow>(top, "MerleWorkflow"));
//   merle.setProgressWeights(info.numberMsSpectra, info.numberPrecursors);
//   // keys: "MerleWorkflow.rtMinInSeconds", "MerleWorkflow.massToleranceUnit", … (forwarded inside)
//
// The workflow-level keys are forwarded to the inner keys and their defaults pushed down, so the
// inner keys start from this workflow's defaults.

#include "vexo/zarn/merle-ms-workflow/tims_feature_finder_ms_workflow.hpp"
#include "vexo/zarn/merle-ms-workflow/tims_msms_workflow.hpp"
#include "vexo/zarn/results/zarn_compound.hpp"

#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"
#include "vexo/nupf/nodes/workflow_access.hpp"

#include <cstdint>
#include <string>

namespace vexo::zarn::merle {

class TimsFeatureFinderWorkflow
    : public nupf::SimpleWorkflow<nupf::TypeList<io::MsInputInfo>, nupf::TypeList<ZarnCompound>>,
      public IMsmsLimitedWorkflow,
      public IFeatureFinderWorkflow {
public:
    /// Builds the whole graph; throws what the children's constructors and makeEdge throw.
    TimsFeatureFinderWorkflow(nupf::ITopLevelWorkflow& topLevel, const std::string& name);
    ~TimsFeatureFinderWorkflow() override;

    /// Declares the thirteen workflow-level keys, forwards them, fixes four hidden inner values
    /// and pushes the defaults down. Throws when a forwarding target does not exist.
    void addOwnParameters(nupf::ParameterSet& parameters) override;

    /// The limiter input of "Msms".
    nupf::ILimiterNode& getMsmsLimiterInput() override;
    /// The child "Ms".
    IMsFeatureFinderWorkflow& getMsWorkflow() override;

    /// Progress split between the MS part ("ms") and the MS/MS part ("dorix") in proportion to
    /// the MS1 frames and the precursors. Both 0 keeps the current weights. Call before the run.
    void setProgressWeights(std::uint64_t numberMs, std::uint64_t numberMsms);

private:
    logging::Logger logger_;
};

}  // namespace vexo::zarn::merle
