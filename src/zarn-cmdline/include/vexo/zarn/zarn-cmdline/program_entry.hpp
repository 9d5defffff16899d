#pragma once
// The body of the program `zarn`: parse the command line, build and configure the top-level
// workflow of the chosen mode, run it, print the stages, the processing events and the time
// statistics, and turn the outcome into the exit code.

#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/zarn/zarn-cmdline/mz_range.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace vexo::zarn {

/// The top-level workflow of one run, as the program entry uses it.
struct ProgramWorkflow {
    std::unique_ptr<nupf::TopLevelWorkflow> workflow;
    /// Finishes the outputs that are written at the end of the run (may be empty); called
    /// after the run has been joined, before "  Done.". Throws when an output fails.
    std::function<void()> finishOutputs;
    /// Puts the outputs of a run that ended well in place (may be empty); throws on failure.
    std::function<void()> commitOutputs;
    /// Removes the outputs of a run that failed (may be empty); never throws.
    std::function<void()> discardOutputs;
    /// Takes what the commit needs before commitOutputs begins, asking the function given whether
    /// a signal came meanwhile (may be empty); false when one did. Throws when it cannot be had.
    std::function<bool(const std::function<bool()>&)> lockOutputs;
    /// The acquisition's m/z range, which the workflow read while its parameters were set (may be
    /// empty); nothing when the acquisition does not say it.
    std::function<std::optional<MzRange>()> acquiredMzRange;
};

/// Builds the top-level workflow: the ion-mobility (4d) mode when `is4d`, else LC-MS (3d).
using WorkflowFactory = std::function<ProgramWorkflow(bool is4d)>;

/// Runs the program on its arguments (the program's name first) and returns the exit code:
/// 0 after a complete run, after "--help", "--version" or a written "zarn.config"; 1 when
/// an exception ended the run (logged on "vexo.zarn.cmdline" at ERROR after the queued events
/// are printed), when a printed event aborted the run (an ERROR "Run was aborted by a processing
/// event. First cancelling event: <name> (<detail>); its ERROR record: <message>" names the first
/// that did, with the record its node body reported it in) or the feature file was not written.
/// The outputs are committed only after a run that ends with 0; otherwise they are discarded.
/// Writes to std::cout. Call it on the main thread.
int runProgram(int argc, const char** argv, const WorkflowFactory& makeWorkflow);

}  // namespace vexo::zarn
