#include "vexo/zarn/zarn-cmdline/program_entry.hpp"

#include "cluster_advice.hpp"
#include "option_advice.hpp"
#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/diag/resource_shortage.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/zarn/tclaps/arg_exception.hpp"
#include "vexo/zarn/zarn-cmdline/interruption.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::zarn {
namespace {

constexpr std::string_view kFeatureWriterError = "FeatureWriterError";

/// What the printed events say about the run.
struct EventSummary {
    std::optional<nupf::CoreEvent> firstAbort;  // the first event that cancelled the run
    bool featureFileFailed = false;
    bool aborted() const { return firstAbort.has_value(); }
};

bool isFeatureWriterError(const std::string& name) {
    if (name.size() < kFeatureWriterError.size()) return false;
    const std::string_view tail = std::string_view(name).substr(name.size() - kFeatureWriterError.size());
    return tail == kFeatureWriterError &&
           (name.size() == kFeatureWriterError.size() || name[name.size() - kFeatureWriterError.size() - 1] == '.');
}

/// Prints every queued event, oldest first.
EventSummary printEvents(nupf::TopLevelWorkflow& workflow) {
    EventSummary summary;
    while (auto event = workflow.tryPopEvent()) {
        std::cout << "   Event during processing: " << *event << std::endl;
        if (event->abortFlag && !summary.firstAbort) summary.firstAbort = *event;
        summary.featureFileFailed = summary.featureFileFailed || isFeatureWriterError(event->name);
    }
    return summary;
}

/// The closing record of a run that a processing event cancelled. The event list may show only an
/// event's name and file ("FileCannotOpen (x.d/analysis.wmx)") and the ERROR record that says why
/// stands in the middle of the log: this record names both at the end, where a user looks first.
std::string abortRecord(const nupf::CoreEvent& first) {
    std::string text = "Run was aborted by a processing event. First cancelling event: " + first.name;
    if (!first.detail.empty()) text += " (" + first.detail + ")";
    if (!first.errorRecord.empty()) text += "; its ERROR record: " + first.errorRecord;
    return text;
}

/// The state of one run, kept outside the guarded block so that the handlers can still print
/// the events that the run queued before it failed.
struct Run {
    ProgramWorkflow program;
    bool lineOpen = false;  // "Running workflow..." waits for its "  Done."

    void discardOutputs() noexcept {
        if (program.discardOutputs) program.discardOutputs();
    }

    void printPendingEvents() {
        if (!program.workflow) return;
        if (lineOpen) std::cout << std::endl;
        lineOpen = false;
        printEvents(*program.workflow);
    }
};

/// Steps of a run that ends normally; returns the exit code.
int runWorkflow(ZarnCmdLine& cmdLine, Run& run, const WorkflowFactory& makeWorkflow, const logging::Logger& log) {
    const bool is4d = cmdLine.getFeatureFinderType() != "3d";
    run.program = makeWorkflow(is4d);
    nupf::TopLevelWorkflow& workflow = *run.program.workflow;

    nupf::ParameterSet parameters = workflow.getParameters();
    std::cout << "Setting parameters..." << std::endl;
    cmdLine.fillParameterSet(parameters);
    workflow.setParameters(parameters);
    const std::optional<MzRange> acquired =
        run.program.acquiredMzRange ? run.program.acquiredMzRange() : std::optional<MzRange>();
    // Beside the WARNs of the workflow's own derivation, which read the same acquisition.
    warnAboutTolerances(cmdLine, acquired,
                        logging::Logger::getLogger("vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters"));

    std::cout << "Running workflow..." << std::flush;
    run.lineOpen = true;
    // SIGINT or SIGTERM cancels the run; its outputs are then removed.
    struct CancelOnSignal {
        explicit CancelOnSignal(nupf::TopLevelWorkflow& w) {
            interruption::setCancelAction([&w] { w.cancel(); });
        }
        ~CancelOnSignal() { interruption::setCancelAction({}); }
    } cancelOnSignal(workflow);
    const std::uint64_t emptyClusterListsBefore = algorithm::emptyClusterListCount();
    workflow.startExecution();
    workflow.joinAndMaybeRethrow();
    if (run.program.finishOutputs) run.program.finishOutputs();
    std::cout << "  Done." << std::endl;
    run.lineOpen = false;

    const EventSummary summary = printEvents(workflow);
    // After the de-isotoping's own WARN, which names no option: the settings that left no cluster.
    if (!summary.aborted() && algorithm::emptyClusterListCount() != emptyClusterListsBefore) {
        VEXO_LOG_WARN(log) << emptyClusterListAdvice(cmdLine, is4d, acquired);
    }
    std::cout << std::endl;
    workflow.printTimeStatistics(std::cout, 0);

    if (summary.aborted()) VEXO_LOG_ERROR(log) << abortRecord(*summary.firstAbort);
    if (summary.featureFileFailed) VEXO_LOG_ERROR(log) << "Feature file was not written.";
    const auto interrupted = [&] {
        VEXO_LOG_ERROR(log) << "Run was interrupted by signal " << interruption::receivedSignal()
                            << "; no output was written.";
        run.discardOutputs();
        return 1;
    };
    if (interruption::receivedSignal() != 0) return interrupted();
    // A step that ran out of memory or threads and went on may have left results out.
    if (summary.aborted() || summary.featureFileFailed || diag::notedShortage()) {
        run.discardOutputs();
        return 1;
    }
    // Waiting for another run's commit on the same acquisition can still be interrupted.
    const auto signalled = [] { return interruption::receivedSignal() != 0; };
    if (run.program.lockOutputs && !run.program.lockOutputs(signalled)) return interrupted();
    // From here on a signal neither cuts the commit short nor makes a finished run fail.
    if (!interruption::beginCommit()) return interrupted();
    if (run.program.commitOutputs) run.program.commitOutputs();
    return 0;
}

}  // namespace

int runProgram(int argc, const char** argv, const WorkflowFactory& makeWorkflow) {
    const logging::Logger log = logging::Logger::getLogger("vexo.zarn.cmdline");
    int exitCode = 1;
    ZarnCmdLine cmdLine;
    Run run;
    try {
        cmdLine.setup();
        cmdLine.parse(argc, argv);
        exitCode = runWorkflow(cmdLine, run, makeWorkflow, log);
    } catch (const TCLAPS::ExitException& e) {
        exitCode = e.getExitStatus();
    } catch (const CppSQLite3Exception& e) {
        run.discardOutputs();
        run.printPendingEvents();
        VEXO_LOG_ERROR(log) << "*** caught CppSQLite3Exception ***";
        VEXO_LOG_ERROR(log) << "errorMessage() = " << e.errorMessage();
        diag::noteShortageOf(e);
    } catch (const std::exception& e) {
        run.discardOutputs();
        run.printPendingEvents();
        VEXO_LOG_ERROR(log) << "*** caught std::exception: ***";
        VEXO_LOG_ERROR(log) << "what() = " << e.what();
        VEXO_LOG_ERROR(log) << "boost::diagnostic_information() = " << boost::diagnostic_information(e);
        diag::noteShortageOf(e);
    } catch (...) {
        run.discardOutputs();
        run.printPendingEvents();
        VEXO_LOG_ERROR(log) << "*** caught unknown exception ***";
    }
    // A step that ran out of memory or threads said so in its own words (an event such as
    // FileCannotOpen, an ERROR record); this one record says that a limit was the cause and
    // what to do.
    if (const auto shortage = diag::notedShortage()) VEXO_LOG_ERROR(log) << diag::shortageRecord(*shortage);
    return exitCode;
}

}  // namespace vexo::zarn
