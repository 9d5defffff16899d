// The program's body with test workflows: stage lines, events, statistics and exit codes.

#include "command_lines.hpp"
#include "test_parameters.hpp"

#include "vexo/diag/resource_shortage.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/test_top_level.hpp"
#include "vexo/zarn/zarn-cmdline/program_entry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace {

using vexo::nupf::CoreEvent;
using vexo::nupf::ParameterSet;
using namespace vexo::zarn::testing;

// The namespace-scope initialiser is what makes this call run at program start, ahead of the test
// bodies, which then read the captured records through their own LogCapture objects.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});

/// A top-level workflow with the parameters of the chosen mode that queues the given events
/// while it runs and may then fail.
class EventWorkflow : public vexo::testing::TestTopLevel {
public:
    // Nothing is queued here. The events and the follow-up are moved into the beforeActivate hook,
    // which also captures this, so the object must stay at its address until the hook has run;
    // run() ensures that by creating it behind a unique_ptr.
    EventWorkflow(bool is4d, std::vector<CoreEvent> events, std::function<void()> thenDo)
        : TestTopLevel("TopLevelZarnWorkflow"), is4d_(is4d) {
        beforeActivate = [this, events = std::move(events), thenDo = std::move(thenDo)] {
            // The second argument ends up in front of the event's name in the output:
            // "ReadTimsData.FrameDataMissing" is expected back as
            // "MerleWorkflow.ReadTimsData.FrameDataMissing", in 3d runs as well as 4d ones.
            for (const CoreEvent& event : events) receiveEvent(event, "MerleWorkflow");
            // Comes after the loop so that an exception thrown here finds every event already
            // queued. The test guards the default case, because calling an empty std::function
            // throws std::bad_function_call.
            if (thenDo) thenDo();
        };
    }
    // The flag is inverted because makeTopLevelParameters asks whether the set is for the 3d
    // finder: is4d_ true passes false and gives the "MerleWorkflow" keys.
    ParameterSet getParameters() override { return makeTopLevelParameters(!is4d_); }

private:
    bool is4d_;
};

// With abort left at false the event is only a message to print; with true it cancels the run,
// which the tests see as exit code 1.
CoreEvent event(const std::string& name, const std::string& detail, bool abort = false) {
    CoreEvent e(name, detail);
    e.abortFlag = abort;
    return e;
}

// What one call of run() left behind. The two flags start as false and are set only when the
// program asks for its workflow, so built4d tells something only if built is true.
struct Outcome {
    int exitCode;
    std::string out;
    bool built = false;
    bool built4d = false;
};

// The baseline command line, which the program accepts as a complete 4d run. Tests that need
// another mode or an extra option derive theirs from it instead of changing it.
const std::vector<std::string> kRun = withRequired({"zarn", "--ff", "4d", "-i", "/data/ex.d"}, kOtherRequired, {});

// Runs the program's body in this process and collects its exit code and standard output. The
// callbacks act at different stages: derive while the parameters are set, thenDo inside the
// running workflow once the events are queued, and finish after the workflow but before "Done." is
// printed. A callback may throw, since runProgram is expected to turn that into an exit code.
Outcome run(std::vector<std::string> tokens, std::vector<CoreEvent> events = {}, std::function<void()> thenDo = {},
            std::function<void()> finish = {}, std::function<void(ParameterSet&)> derive = {}) {
    auto argv = argvOf(tokens);
    Outcome outcome{};
    // GoogleTest allows one capture of standard output at a time, so this must be paired with the
    // GetCapturedStdout below before the next run() starts.
    testing::internal::CaptureStdout();
    // The factory captures by reference, which holds because the locals and parameters it uses
    // outlive the runProgram call.
    outcome.exitCode = vexo::zarn::runProgram(static_cast<int>(argv.size()), argv.data(), [&](bool is4d) {
        // Set before anything is created, so built records that the program got as far as asking
        // for a workflow, even if a later step fails.
        outcome.built = true;
        outcome.built4d = is4d;
        // The constructor takes its arguments by value, so the workflow owns copies of the events
        // and of thenDo.
        auto workflow = std::make_unique<EventWorkflow>(is4d, events, thenDo);
        workflow->derive = derive;
        return vexo::zarn::ProgramWorkflow{std::move(workflow), finish, {}, {}, {}, {}};
    });
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
}

/// The tokens with `more` added; an option of `more` that the tokens give already (with a
/// value) replaces it there.
std::vector<std::string> with(std::vector<std::string> tokens, const std::vector<std::string>& more) {
    // For example, adding {"--ff", "3d"} to kRun removes "--ff" and "4d" from their place and puts
    // the new pair at the end. Tokens of more that do not start with "-" are values and are never
    // searched for.
    for (const std::string& t : more) {
        const auto given = std::find(tokens.begin(), tokens.end(), t);
        // Erases the option together with the token after it, so an option already in tokens must
        // have a value there. A switch such as "--write" may be added only while tokens lacks it.
        // Only the first occurrence is removed.
        if (t.rfind("-", 0) == 0 && given != tokens.end()) tokens.erase(given, given + 2);
    }
    tokens.insert(tokens.end(), more.begin(), more.end());
    return tokens;
}

/// The output lines of the events, each from the "] " after its time on.
std::vector<std::string> eventLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The first "] " on the line closes the time, so brackets within an event's detail stay in
        // the result. Cutting the time off is what lets tests compare whole lines, as it differs
        // from run to run.
        if (line.rfind("   Event during processing: [@", 0) == 0) lines.push_back(line.substr(line.find("] ") + 2));
    }
    return lines;
}

// Its presence tells how far a run got: it is expected after a run that an event aborted, but not
// after one that an exception ended.
const char* const kStatisticsLine = "Time statistics (only listing nodes that collect such statistics):\n";

// Events that do not abort leave the exit code at 0. The second event has an empty detail and must
// be printed without parentheses.
TEST(ProgramEntry, CompleteRun) {
    vexo::testing::LogCapture log;
    const Outcome o = run(kRun, {event("ReadTimsData.FrameDataMissing", "frame 7"), event("Clustering.Empty", "")});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_TRUE(o.built4d);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the output begins with this text. The same idiom is used throughout these tests.
    EXPECT_EQ(o.out.rfind("Setting parameters...\nRunning workflow...  Done.\n   Event during processing: [@", 0), 0u)
        << o.out;
    EXPECT_EQ(eventLines(o.out), (std::vector<std::string>{"MerleWorkflow.ReadTimsData.FrameDataMissing (frame 7)",
                                                           "MerleWorkflow.Clustering.Empty"}));
    // "Empty" ends the last event's line, so this also checks that exactly one blank line
    // separates the event list from the statistics.
    EXPECT_NE(o.out.find(std::string("Empty\n\n") + kStatisticsLine), std::string::npos) << o.out;
    EXPECT_EQ(log.count("ERROR"), 0u);

    // Without events the blank line follows "Done." directly, and the replaced "--ff" must reach
    // the factory as is4d false.
    const Outcome quiet = run(with(kRun, {"--ff", "3d"}));
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_FALSE(quiet.built4d);
    EXPECT_EQ(
        quiet.out.rfind(std::string("Setting parameters...\nRunning workflow...  Done.\n\n") + kStatisticsLine, 0), 0u)
        << quiet.out;
}

TEST(ProgramEntry, EveryOneOfManyEventsIsPrinted) {
    std::vector<CoreEvent> events;
    // The number in the detail identifies each event: with 2500 of them the last is 2499, so the
    // checks below notice a lost event as well as a list that ends with the wrong one.
    for (int k = 0; k < 2500; ++k) events.push_back(event("Node.Warn", std::to_string(k)));
    const Outcome o = run(kRun, events);
    EXPECT_EQ(o.exitCode, 0);
    const auto lines = eventLines(o.out);
    ASSERT_EQ(lines.size(), 2500u);
    EXPECT_EQ(lines.back(), "MerleWorkflow.Node.Warn (2499)");
}

/// The messages of the records of "vexo.zarn.cmdline", in order.
std::vector<std::string> entryRecords(const vexo::testing::LogCapture& log) {
    std::vector<std::string> records;
    for (const auto& line : log.lines()) {
        // The logger's name is searched for anywhere in the line because the level stands before
        // it. The 19 is the length of "vexo.zarn.cmdline: ", including the colon and the space,
        // and must change with that text.
        if (const auto at = line.find("vexo.zarn.cmdline: "); at != std::string::npos)
            records.push_back(line.substr(at + 19));
    }
    return records;
}

TEST(ProgramEntry, AbortingEventsAndAFailedFeatureFileGiveExitCodeOne) {
    {
        vexo::testing::LogCapture log;
        // An aborting event is not an exception: the program still prints "Done.", the event and
        // the statistics, and only the exit code and the closing record show the failure.
        const Outcome o = run(kRun, {event("ReadTimsData.DataCorrupt", "frame 3", true)});
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_NE(o.out.find("Running workflow...  Done.\n"), std::string::npos);
        EXPECT_EQ(eventLines(o.out), (std::vector<std::string>{"MerleWorkflow.ReadTimsData.DataCorrupt (frame 3)"}));
        EXPECT_NE(o.out.find(kStatisticsLine), std::string::npos);
        EXPECT_EQ(entryRecords(log), (std::vector<std::string>{"Run was aborted by a processing event. First "
                                                               "cancelling event: MerleWorkflow.ReadTimsData."
                                                               "DataCorrupt (frame 3)"}));
    }
    // The last record names the first event that cancelled the run, with the ERROR record its step
    // reported it in; the event list stays as it was.
    {
        vexo::testing::LogCapture log;
        CoreEvent cannotOpen = event("InputInfoSource.FileCannotOpen", "x.d/analysis.wmx", true);
        // This text must come back at the end of the closing record, after "; its ERROR record: ".
        cannotOpen.errorRecord = "Could not open analysis 'x.d' in WmxReader: Requested uuid 7 not found";
        CoreEvent later = event("ReadTimsData.DataCorrupt", "frame 3", true);
        later.errorRecord = "frame 3 is damaged";
        // The order matters: a harmless event comes first and a second aborting one last, so the
        // record must pick the first event that carries the abort flag, neither the first in the
        // list nor the latest.
        const Outcome o = run(kRun, {event("ReadTimsData.FrameDataMissing", "frame 1"), cannotOpen, later});
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(eventLines(o.out), (std::vector<std::string>{"MerleWorkflow.ReadTimsData.FrameDataMissing (frame 1)",
                                                               "MerleWorkflow.InputInfoSource.FileCannotOpen "
                                                               "(x.d/analysis.wmx)",
                                                               "MerleWorkflow.ReadTimsData.DataCorrupt (frame 3)"}));
        const auto records = entryRecords(log);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(),
                  "Run was aborted by a processing event. First cancelling event: "
                  "MerleWorkflow.InputInfoSource.FileCannotOpen (x.d/analysis.wmx); its ERROR record: Could not open "
                  "analysis 'x.d' in WmxReader: Requested uuid 7 not found");
    }
    {
        vexo::testing::LogCapture log;
        // This event does not carry the abort flag, yet the run must still end with 1 and log a
        // record of its own.
        const Outcome o = run(kRun, {event("Ms.IsotopeClustersOutput.FeatureWriterError", "disk full[/x.features]")});
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_TRUE(log.has("ERROR", "vexo.zarn.cmdline: Feature file was not written."));
    }
}

TEST(ProgramEntry, EventsQueuedBeforeAnExceptionArePrintedFirst) {
    vexo::testing::LogCapture log;
    // The hook queues the event and then throws, so the program has to print what is waiting
    // before it reports the exception.
    const Outcome o = run(kRun, {event("ReadTimsData.FrameDataMissing", "frame 7")},
                          [] { throw std::runtime_error("the reader broke"); });
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out.find("Done."), std::string::npos);
    // A line break takes the place of "  Done.", so that the first event does not continue the
    // "Running workflow..." line.
    EXPECT_EQ(o.out.rfind("Setting parameters...\nRunning workflow...\n   Event during processing: [@", 0), 0u)
        << o.out;
    EXPECT_EQ(eventLines(o.out), (std::vector<std::string>{"MerleWorkflow.ReadTimsData.FrameDataMissing (frame 7)"}));
    EXPECT_EQ(o.out.find("Time statistics"), std::string::npos);
    const auto lines = log.lines();
    std::vector<std::string> records;
    for (const auto& line : lines) {
        if (line.find("vexo.zarn.cmdline: ") != std::string::npos) {
            records.push_back(line.substr(line.find("vexo.zarn.cmdline: ") + 19));
        }
    }
    // An assertion rather than an expectation, because the three lines below index into the
    // vector. Further records after these are allowed.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0], "*** caught std::exception: ***");
    EXPECT_EQ(records[1], "what() = the reader broke");
    EXPECT_EQ(records[2].rfind("boost::diagnostic_information() = ", 0), 0u);
}

// A run that ran short of memory or threads, on each way such a failure reaches the program (a
// step that reported an event for it, an error out of a node body, the cache's SQLite error, a
// thread that could not be started), ends with exit status 1 and one closing record naming the
// cause, after the step's own texts and events; any other failure has no such record.
TEST(ProgramEntry, AShortageOfMemoryOrThreadsEndsWithTheRecordThatNamesIt) {
    // The exception is thrown and caught in here, so nothing leaves the workflow. What remains is
    // the note kept by vexo::diag, which the program has to consult after the run.
    const auto readerOpenFails = [] {
        try {
            throw std::bad_alloc();
        } catch (const std::exception& e) {
            vexo::diag::noteShortageOf(e);  // as the reader node does before its event
        }
    };
    // One way for a failure to reach the program, with the records expected for it. Both texts are
    // compared as beginnings of records, and a null before means that no earlier text is checked.
    struct Case {
        const char* what;
        std::vector<CoreEvent> events;
        std::function<void()> thenDo;
        const char* before;  // the step's own text, which comes first
        const char* record;  // the record's beginning; nullptr: none
    };
    // The second row has neither an aborting event nor an escaping exception, so the noted
    // shortage alone must turn the run into exit code 1. The node body row throws a plain
    // runtime_error, which leaves only its text to tell the cause, whereas the cache and thread
    // rows carry an error code. The last row is the counterexample: exit code 1 without a shortage
    // record.
    const std::vector<Case> cases = {
        {"reader open",
         {event("InputInfoSource.FileCannotOpen", "x.d", true)},
         readerOpenFails,
         "Run was aborted by a processing event.",
         "Out of memory: an allocation failed"},
        {"a step that went on",
         {event("PrecursorInfoSource.FileCannotOpen", "x.d")},
         readerOpenFails,
         nullptr,
         "Out of memory: an allocation failed"},
        {"node body",
         {},
         [] { throw std::runtime_error("Out of memory in node 'MerleWorkflow.Ms.ReadTimsData' (std::bad_alloc)."); },
         "what() = Out of memory in node",
         "Out of memory: an allocation failed"},
        {"cache",
         {},
         [] { throw CppSQLite3Exception(SQLITE_NOMEM, "out of memory"); },
         "*** caught CppSQLite3Exception ***",
         "Out of memory: an allocation failed"},
        {"thread",
         {},
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "what() = Resource temporarily unavailable",
         "Out of threads: a thread could not be started"},
        {"damaged data", {}, [] { throw std::runtime_error("Frame time -1 is negative."); }, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The note outlives a run. Without this reset the "damaged data" row could inherit the
        // shortage of an earlier row and fail.
        vexo::diag::clearNotedShortage();
        vexo::testing::LogCapture log;
        const Outcome o = run(kRun, c.events, c.thenDo);
        EXPECT_EQ(o.exitCode, 1) << o.out;
        std::vector<std::string> records;
        for (const auto& line : log.lines()) {
            if (const auto at = line.find("vexo.zarn.cmdline: "); at != std::string::npos) {
                records.push_back(line.substr(at + 19));
            }
        }
        // Counts both kinds together, so a run that named its cause twice, or named memory and
        // threads at once, fails as well.
        const auto shortageRecords = std::count_if(records.begin(), records.end(), [](const std::string& r) {
            return r.rfind("Out of memory: ", 0) == 0 || r.rfind("Out of threads: ", 0) == 0;
        });
        if (c.record == nullptr) {
            EXPECT_EQ(shortageRecords, 0);
            continue;
        }
        EXPECT_EQ(shortageRecords, 1);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().rfind(c.record, 0), 0u) << records.back();
        EXPECT_NE(records.back().find("then run it again."), std::string::npos) << records.back();
        if (c.before != nullptr) {
            // The search stops before the last record, so the step's own text must stand ahead of
            // the closing one. Taking end() - 1 is valid because the vector was asserted to be
            // non-empty.
            EXPECT_NE(std::find_if(records.begin(), records.end() - 1,
                                   [&](const std::string& r) { return r.rfind(c.before, 0) == 0; }),
                      records.end() - 1);
        }
    }
    // Leaves no note behind for tests that run later in the same process.
    vexo::diag::clearNotedShortage();
}

TEST(ProgramEntry, OutputsAreFinishedOnceAfterTheRunBeforeDone) {
    // Atomic because it is written from inside the workflow and read in the finish step, so the
    // test need not assume that both run on the same thread.
    std::atomic<bool> ran{false};
    bool ranBeforeFinish = false;
    int finishes = 0;
    const Outcome o = run(
        kRun, {}, [&] { ran = true; },
        [&] {
            ++finishes;
            // Copies the flag at the moment of finishing; checking ran after the run would not
            // show which came first.
            ranBeforeFinish = ran;
            // Goes into the captured output as a marker, which lets the last check place the
            // finish step between "Running workflow..." and "  Done.".
            std::cout << "<finished>";
        });
    EXPECT_EQ(o.exitCode, 0) << o.out;
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(ranBeforeFinish);
    EXPECT_NE(o.out.find("Running workflow...<finished>  Done.\n"), std::string::npos) << o.out;
}

TEST(ProgramEntry, AFailingFinishIsAFailedRun) {
    vexo::testing::LogCapture log;
    // The workflow itself succeeds here and only the finish step throws. That must still suppress
    // "Done." and give exit code 1, while the queued event is printed all the same.
    const Outcome o =
        run(kRun, {event("Msms.Warn", "x")}, {}, [] { throw std::runtime_error("Error writing mgf file 'ex.mgf'"); });
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out.find("Done."), std::string::npos);
    EXPECT_EQ(eventLines(o.out), (std::vector<std::string>{"MerleWorkflow.Msms.Warn (x)"}));
    EXPECT_TRUE(log.has("ERROR", "what() = Error writing mgf file 'ex.mgf'"));
}

TEST(ProgramEntry, FailuresBeforeTheRun) {
    {
        // Refused while the parameters are set: no "Running workflow...".
        vexo::testing::LogCapture log;
        // The derive callback throws after the factory has been called, so the first stage line is
        // already out; the output must be exactly that line.
        const Outcome o = run(kRun, {}, {}, {}, [](ParameterSet&) {
            throw std::runtime_error("The data format of the input is not supported");
        });
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(o.out, "Setting parameters...\n");
        EXPECT_TRUE(log.has("ERROR", "what() = The data format of the input is not supported"));
    }
    {
        vexo::testing::LogCapture log;
        // The allowed values are case-sensitive, so "3D" is refused during parsing, before the
        // factory is called or a stage line printed.
        const Outcome o = run(with(kRun, {"--ff", "3D"}));
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_FALSE(o.built);
        EXPECT_EQ(o.out.find("Setting parameters..."), std::string::npos);
        EXPECT_TRUE(log.has("ERROR", "what() = (--ff) -- Value '3D' does not meet constraint: 3d|4d"));
    }
    // What the parameters would refuse is refused with the command line, in the range they enforce:
    // the option as the user gave it, not the parameter's internals.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--ff", "3d", "--MsmsDeisotoping.upperCharge", "0"},
         "(--MsmsDeisotoping.upperCharge): must be an integer from 1 to 100 (got 0)"},
        {{"--ff", "3d", "-c", "11"}, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 11)"},
        {{"--ff", "4d", "-c", "11"}, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 11)"},
    };
    for (const auto& [tokens, text] : refused) {
        vexo::testing::LogCapture log;
        // The "--ff" in each row replaces the one in kRun, so the option under test is the only
        // fault in the command line.
        const Outcome o = run(with(kRun, tokens));
        EXPECT_EQ(o.exitCode, 1) << text;
        EXPECT_FALSE(o.built) << text;
        EXPECT_EQ(o.out.find("Setting parameters..."), std::string::npos) << text;
        EXPECT_TRUE(log.has("ERROR", "what() = " + text)) << log.text();
        // No record may contain the start of a parameter's serialised description, which would
        // expose internals instead of the option's name.
        EXPECT_EQ(log.count("{\"name\""), 0u) << text;
    }
}

TEST(ProgramEntry, ARequiredOptionGivenTwiceIsNamedBeforeTheCountsError) {
    vexo::testing::LogCapture log;
    std::vector<std::string> tokens = kRun;
    // Inserted directly, because with() would remove the first occurrence and the option would
    // then be given only once.
    tokens.insert(tokens.end(), {"--TimsClustering.mobilityDistance", "0"});
    const Outcome o = run(tokens);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_FALSE(o.built);
    const std::vector<std::string> lines = log.lines();
    // Gives the index of the first line that contains the text, or lines.size() if there is none.
    const auto position = [&](const std::string& part) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(part) != std::string::npos; }) -
               lines.begin();
    };
    const auto named = position(
        "[ERROR] vexo.cmdline.parse: The required option (--TimsClustering.mobilityDistance) was given 2 times; give "
        "it once.");
    const auto counted = position("what() = undefined -- Too many arguments!");
    // The two comparisons work together: the second proves that the count error was found, and the
    // first then proves that the naming record was found and precedes it. A missing naming record
    // would give lines.size() and fail here.
    EXPECT_LT(named, counted) << log.text();
    EXPECT_LT(counted, static_cast<std::ptrdiff_t>(lines.size())) << log.text();
}

TEST(ProgramEntry, ASpecialFileAsConfigurationFileIsUnreadableAndTheRunGoesOn) {
    vexo::testing::ScratchDirectory dir("zarn-entry-special");
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO for reading blocks until a writer appears, and none does here. The other
    // path, /dev/urandom, opens at once but never reaches an end of file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/urandom")}) {
        std::vector<std::string> tokens = kRun;
        tokens.insert(tokens.end(), {"--readconfig", path});
        // A blocked open or read uses no CPU time: only the wall clock finds it.
        const vexo::testing::ChildResult child = vexo::testing::runInChild(
            [&](std::string& text) {
                const Outcome o = run(tokens);
                text = o.out;
                return o.exitCode;
            },
            vexo::testing::ChildLimits{});
        // Must come first, as the exit status checked below means something only for a child that
        // ended by itself.
        ASSERT_TRUE(child.finished) << path << " still blocks after " << child.seconds << " s";
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << path << ": " << child.text;
        EXPECT_EQ(child.text.rfind("Could not read file '" + path + "' (but it does exist).\n", 0), 0u) << child.text;
        EXPECT_NE(child.text.find("Setting parameters...\nRunning workflow...  Done.\n"), std::string::npos)
            << child.text;
    }
}

TEST(ProgramEntry, ARunFromAWrittenConfigurationFile) {
    vexo::testing::ScratchDirectory dir("zarn-entry");
    // The configuration file is written to and read from the current directory, which belongs to
    // the whole process. It is restored before the first expectation, so a failing check cannot
    // leave later tests in the scratch directory.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path().string());
    // The three runs depend on their order: the first creates zarn.config, the second must refuse
    // to overwrite it, and the third takes all its options from it.
    const Outcome written = run(with(kRun, {"--write", "-r", "()", "-l", "1221.990637"}));
    const Outcome again = run(with(kRun, {"--write"}));
    const Outcome fromFile = run({"zarn", "--readconfig", "zarn.config"});
    std::filesystem::current_path(previous);

    EXPECT_EQ(written.exitCode, 0);
    // Writing the file replaces the run, so no workflow is asked for.
    EXPECT_FALSE(written.built);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "Config file 'zarn.config' exists already. Exiting without write.\n");
    EXPECT_EQ(fromFile.exitCode, 0);
    EXPECT_TRUE(fromFile.built4d);
    // The second pass over the command line takes "--readconfig" again.
    EXPECT_EQ(fromFile.out.rfind("Argument already set - overwriting: (--readconfig)\n"
                                 "Setting parameters...\nRunning workflow...  Done.\n",
                                 0),
              0u)
        << fromFile.out;
}

TEST(ProgramEntry, HelpAndVersion) {
    const Outcome help = run({"zarn", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_FALSE(help.built);
    std::vector<std::string> ids;
    // Starts at the option descriptions, so that options listed in the usage text before them are
    // not counted. If "Where: " were missing, substr would throw and the test would fail.
    std::istringstream in(help.out.substr(help.out.find("Where: ")));
    for (std::string line; std::getline(in, line);) {
        // Lines that name an option are indented by three spaces and go on with a dash; cutting
        // three characters keeps the dash. Description lines do not match.
        if (line.rfind("   -", 0) == 0) ids.push_back(line.substr(3));
    }
    // Guards the indexing from the end below, and has to be adjusted whenever an option is added
    // or removed.
    ASSERT_EQ(ids.size(), 114u);
    EXPECT_EQ(ids.front(), "--Dorix.sumPeakFinderResolution <positive double>");
    EXPECT_EQ(ids[ids.size() - 4], "--write");
    EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
              (std::vector<std::string>{"--,  --ignore_rest", "--version", "-h,  --help"}));

    const Outcome version = run({"zarn", "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "\nzarn  version: none\n\n");
}

}  // namespace
