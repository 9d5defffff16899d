#pragma once
// One run of "ZarnWorkflow" under a test top level: a generated acquisition's description in,
// the compounds collected by a sink that (optionally) frees the MS/MS in-flight limit.

#include "ruv_sets.hpp"

#include "vexo/zarn/zarn3d-workflow/zarn_workflow.hpp"

#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vexo::zarn::testing3d {

/// Sets every required, unset key of the tree to its current value.
void fillRequiredDefaults(nupf::ParameterSet& set);

/// The keys the top level sets for a 3d run with n MS/MS spectra, and every other required key
/// of the tree at its default, as the program's option table fills them.
void setRunParameters(nupf::ParameterSet& set, const io::MsInputInfo& info, int n);

struct ZarnRun {
    using Source = nupf::testkit::ItemListSource<nupf::TypeList<io::MsInputInfo>>;
    using Sink = nupf::testkit::ItemCollector<nupf::TypeList<ZarnCompound>>;

    /// `inputs` descriptions enter the workflow; `limited`: the sink frees the in-flight limit.
    ZarnRun(const std::string& topName, std::vector<io::MsInputInfo> inputs, bool limited = true);
    /// Runs with the run parameters of the first input (n = its MS/MS count) and `adjust`.
    void run(const std::function<void(nupf::ParameterSet&)>& adjust = {});
    std::vector<ZarnCompound> compounds() const;

    nupf::testkit::TestTopLevel top;
    std::vector<io::MsInputInfo> inputs;
    Source* source = nullptr;
    ZarnWorkflow* workflow = nullptr;
    Sink* sink = nullptr;
    std::vector<nupf::CoreEvent> events;
};

}  // namespace vexo::zarn::testing3d
