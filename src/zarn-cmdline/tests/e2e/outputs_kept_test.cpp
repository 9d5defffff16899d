// The outputs of a run appear whole or not at all: a failing, interrupted or killed run leaves
// the outputs of the complete run before it byte for byte as they were and no temporary behind
// (a killed run's are removed by the next run), and complete runs on any number of cores write
// the same files.

#include "vexo/testing/child_process.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// The example options on a 4d set, with raster clusters (the string clusters find almost no
/// isotopes at the default mobility tolerance of 0).
const std::vector<std::string> kOptions = [] {
    std::vector<std::string> options = {"--ff", "4d"};
    const auto example = vexo::zarn::testing::exampleRunOptions();
    options.insert(options.end(), example.begin(), example.end());
    options.push_back("--MsDeisotoping.timsRasterClusters");
    return options;
}();

std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Every file of the directory with its bytes (a directory in it with none).
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        files[e.path().filename().string()] = e.is_directory() ? std::string() : bytes(e.path());
    }
    return files;
}

/// Starts zarn with `arguments` and its output into `log`; `cpus` > 0 pins it to that many cores,
/// a `tmpdir` that is not empty is its TMPDIR.
/// How a child starts besides its arguments.
struct Start {
    std::string holdCommit;    // ZARN_TEST_HOLD_COMMIT when not empty
    int ignoredSignal = 0;     // ignored when the program starts (as nohup does), when not 0
    int umask = -1;            // the umask when not negative
    int commitStep = 0;        // ZARN_TEST_COMMIT_STEP when not 0
    int refuseFrom = 0;        // ZARN_TEST_REFUSE_RENAMES_FROM when not 0
    std::string program = {};  // the program to run instead of ZARN_PATH, when not empty
    uid_t user = 0;            // the user (and group) it runs as when not 0; the caller must be root
    std::vector<std::pair<std::string, std::string>> environment = {};  // set in the child
};

pid_t startProgram(const std::vector<std::string>& arguments, const fs::path& log, int cpus = 0,
                   const std::string& tmpdir = "", const Start& start = {}) {
    std::vector<std::string> args = {start.program.empty() ? std::string(ZARN_PATH) : start.program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The records of an earlier run must not be taken for this one's.
    std::ofstream(log, std::ios::trunc).close();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (cpus > 0) {
        // The first `cpus` of the cores this process may use.
        cpu_set_t allowed;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(126);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &set);
                ++taken;
            }
        }
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
    if (!start.holdCommit.empty()) ::setenv("ZARN_TEST_HOLD_COMMIT", start.holdCommit.c_str(), 1);
    if (start.commitStep != 0) ::setenv("ZARN_TEST_COMMIT_STEP", std::to_string(start.commitStep).c_str(), 1);
    if (start.refuseFrom != 0) {
        ::setenv("ZARN_TEST_REFUSE_RENAMES_FROM", std::to_string(start.refuseFrom).c_str(), 1);
    }
    for (const auto& [name, value] : start.environment) ::setenv(name.c_str(), value.c_str(), 1);
    if (start.ignoredSignal != 0) ::signal(start.ignoredSignal, SIG_IGN);
    if (start.umask >= 0) ::umask(static_cast<mode_t>(start.umask));
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (start.user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(start.user) != 0 || ::setuid(start.user) != 0)) {
        ::_exit(126);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

/// Starts zarn on the acquisition with the options of these runs.
/// The arguments of these runs on the acquisition.
std::vector<std::string> startArguments(const fs::path& acquisition) {
    std::vector<std::string> args = {"-i", acquisition.string()};
    args.insert(args.end(), kOptions.begin(), kOptions.end());
    return args;
}

pid_t startZarn(const fs::path& acquisition, const fs::path& log, int cpus = 0, const Start& start = {}) {
    return startProgram(startArguments(acquisition), log, cpus, "", start);
}

/// Makes an older-format acquisition at `set` with ruv-synth and these `options`; whether it
/// was made.
bool makeLcmsSet(const fs::path& set, const std::string& options) {
    const std::string command =
        std::string("'") + RUV_SYNTH_PATH + "' --out '" + set.string() + "' " + options + " > /dev/null";
    return std::system(command.c_str()) == 0;
}

/// The arguments of a 3d run with the example options on the older-format acquisition `set`.
std::vector<std::string> lcmsArguments(const fs::path& set) {
    std::vector<std::string> args = {"--ff", "3d", "-i", set.string()};
    const auto example = vexo::zarn::testing::exampleRunOptions();
    args.insert(args.end(), example.begin(), example.end());
    return args;
}

/// Waits until the log holds `record` or the child has ended (at most 60 s); whether it holds it.
bool awaitRecord(pid_t pid, const fs::path& log, const std::string& record) {
    const auto until = std::chrono::steady_clock::now() + vexo::testing::childWait(std::chrono::seconds(60));
    const auto running = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    while (running() && std::chrono::steady_clock::now() < until) {
        if (bytes(log).find(record) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return bytes(log).find(record) != std::string::npos;
}

/// Waits for the child; kills it after the hang guard of 120 s (longer under a sanitizer). The
/// raw wait status.
int finish(pid_t pid) {
    const auto wait = vexo::testing::childWait(std::chrono::seconds(120));
    const auto until = std::chrono::steady_clock::now() + wait;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "zarn did not end within " << wait.count() << " s";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

int runZarn(const fs::path& acquisition, const fs::path& log, int cpus = 0) {
    return finish(startZarn(acquisition, log, cpus));
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

/// The arguments of a run on the acquisition that writes nothing (none of "-o", "-f",
/// "--FeatureWriter.enableMsms"), so that what it leaves is what its start made of the directory.
std::vector<std::string> writingNothingArguments(const fs::path& acquisition) {
    std::vector<std::string> args = {"-i", acquisition.string(), "--ff", "4d"};
    const auto& required = vexo::zarn::testing::kOtherRequired;
    args.insert(args.end(), required.begin(), required.end());
    args.insert(args.end(), {"--Workflow.calibrationMode", "off", "--MsDeisotoping.timsRasterClusters"});
    return args;
}

int runWritingNothing(const fs::path& acquisition, const fs::path& log) {
    return finish(startProgram(writingNothingArguments(acquisition), log));
}

/// Waits until the hold file exists or the child has ended (at most 60 s); whether it exists.
bool awaitHold(pid_t pid, const fs::path& hold) {
    const auto until = std::chrono::steady_clock::now() + vexo::testing::childWait(std::chrono::seconds(60));
    siginfo_t info{};
    while (!fs::exists(hold) && std::chrono::steady_clock::now() < until &&
           ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fs::exists(hold);
}

/// Starts zarn with `arguments` (as `start` says otherwise), holds its commit after `step` and
/// kills it there; whether it reached the step.
bool killHeldAtStep(const std::vector<std::string>& arguments, const fs::path& log, const fs::path& hold, int step,
                    Start start = {}) {
    start.holdCommit = hold.string();
    start.commitStep = step;
    const pid_t pid = startProgram(arguments, log, 0, "", start);
    const bool held = awaitHold(pid, hold);
    ::kill(pid, SIGKILL);
    finish(pid);
    fs::remove(hold);
    return held;
}

/// Writes the files of `set` into `dir`, replacing what is there.
void plant(const fs::path& dir, const std::map<std::string, std::string>& set) {
    for (const auto& [name, text] : set) std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
}

/// The steps of a commit of two outputs (see commit_record.hpp): 1 the record is in place, 2 and
/// 4 an earlier output kept, 3 and 5 a temporary renamed onto its name, 6 the record removed
/// (the commit point), 7 and 8 the kept copies removed.
constexpr int kCommitPoint = 6;
constexpr int kLastStep = 8;

class OutputsKept : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string command =
            std::string("'") + MAKE_TIMS_DATASET_PATH + "' --out '" + dir.file("ex") + "' --msms dorix > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const int status = runZarn(acquisition, log);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        complete = contents(acquisition);
        ASSERT_EQ(complete.count("ex.d.features"), 1u);
        ASSERT_EQ(complete.count("ex.mgf"), 1u);
    }

    /// How to start the program as the user nobody (the caller must be root): from a copy that
    /// user can reach, in a scratch directory it may enter.
    Start asNobody() {
        fs::permissions(dir.path().string(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
        Start start;
        start.program = dir.file("zarn");
        start.user = kNobody;
        if (!fs::exists(start.program)) fs::copy_file(ZARN_PATH, start.program);
        return start;
    }
    static constexpr uid_t kNobody = 65534;

    void checkPlantedRecords(bool writes);

    /// Whether the acquisition's file system keeps the sticky bit (FAT and exFAT keep no modes).
    bool keepsModes() {
        std::error_code ec;
        fs::permissions(acquisition, fs::perms::sticky_bit, fs::perm_options::add, ec);
        const bool kept = !ec && (fs::status(acquisition).permissions() & fs::perms::sticky_bit) != fs::perms::none;
        fs::permissions(acquisition, fs::perms::sticky_bit, fs::perm_options::remove, ec);
        return kept;
    }

    vexo::testing::ScratchDirectory dir{"outputs-kept"};
    fs::path acquisition = dir.file("ex.d");
    fs::path log = dir.file("zarn.log");
    std::map<std::string, std::string> complete;  // the directory after the complete run
};

TEST_F(OutputsKept, InterruptedAndKilledRunsLeaveTheCompleteOutputs) {
    struct Case {
        int signal;
        const char* after;  // the log record after which the signal is sent
    };
    // Each signal once each output is opened (the feature file, the MGF file, the MS/MS rows of
    // the feature file), and a kill while the parameters are written.
    std::vector<Case> cases = {{SIGKILL, "FeatureWriter: Writing parameter set"}};
    for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
        for (const char* after :
             {"FeatureWriter: Writing features", "Created MGF file", "MsmsSqliteOutput: Opened file"}) {
            cases.push_back({signal, after});
        }
    }
    int interrupted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " after " + c.after);
        const pid_t pid = startZarn(acquisition, log);
        EXPECT_TRUE(awaitRecord(pid, log, c.after)) << bytes(log);
        ::kill(pid, c.signal);
        const int status = finish(pid);
        // A run that ended before the signal came is complete and wrote the same files.
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.signal);
            ++interrupted;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        }
        auto after = contents(acquisition);
        EXPECT_EQ(after.at("ex.d.features"), complete.at("ex.d.features"));
        EXPECT_EQ(after.at("ex.mgf"), complete.at("ex.mgf"));
        if (c.signal != SIGKILL) {
            EXPECT_EQ(after.size(), complete.size()) << "a temporary is left";
        }
        // The next run removes what a killed run left and writes the same outputs.
        const int again = runZarn(acquisition, log);
        EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << bytes(log);
        EXPECT_EQ(contents(acquisition), complete);
    }
    EXPECT_GT(interrupted, 0) << "every run ended before its signal came";
}

TEST_F(OutputsKept, AFailingRunLeavesTheCompleteOutputs) {
    // Damaged MS/MS data is found after the feature file and part of the MS/MS outputs are written.
    const auto binary = acquisition / "analysis.wmx_bin";
    const std::string original = bytes(binary);
    bool failed = false;
    for (const std::size_t offset : {original.size() / 2, original.size() * 3 / 4, original.size() - 64}) {
        std::string damaged = original;
        damaged[offset] = 0;
        std::ofstream(binary, std::ios::binary | std::ios::trunc) << damaged;
        const int status = runZarn(acquisition, log);
        auto after = contents(acquisition);
        after["analysis.wmx_bin"] = original;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
            failed = true;
            EXPECT_EQ(after, complete) << "offset " << offset;
        }
    }
    std::ofstream(binary, std::ios::binary | std::ios::trunc) << original;
    EXPECT_TRUE(failed) << "no damage made the run fail";
}

TEST_F(OutputsKept, AnMzCalibrationThatHoldsNoIonEndsTheRunAndLeavesTheCompleteOutputs) {
    // The stated m/z range is 100 to 1700; the first scale is of the order of 1e-14, the second a
    // hundredth of the sound one (up to m/z 17).
    const auto database = acquisition / "analysis.wmx";
    const std::string original = bytes(database);
    for (const char* damage :
         {"UPDATE MzCalibration SET C2 = 9223372036854775807", "UPDATE MzCalibration SET C1 = 1700"}) {
        SCOPED_TRACE(damage);
        const std::string command = "sqlite3 '" + database.string() + "' '" + damage + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const int status = runZarn(acquisition, log);
        const std::string text = bytes(log);
        EXPECT_TRUE(exitedWith(status, 1)) << text;
        EXPECT_NE(text.find("CorruptFrameDataError for FrameId="), std::string::npos) << text;
        EXPECT_NE(text.find(": Corrupt m/z calibration: m/z scale from "), std::string::npos) << text;
        std::ofstream(database, std::ios::binary | std::ios::trunc) << original;
        EXPECT_EQ(contents(acquisition), complete);
    }
}

TEST_F(OutputsKept, RunsOnOneOrTwoCoresWriteTheSameFiles) {
    // On one core the run has no worker thread beside its own.
    for (const int cpus : {1, 2}) {
        SCOPED_TRACE(std::to_string(cpus) + " cores");
        const int status = runZarn(acquisition, log, cpus);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        EXPECT_EQ(contents(acquisition), complete);
    }
}

TEST_F(OutputsKept, HangUpAndQuitEndTheRunLikeTerminateAndAnIgnoredSignalStaysIgnored) {
    struct Case {
        int signal;
        bool ignored;  // at the program's start
    };
    for (const Case c : {Case{SIGHUP, false}, Case{SIGQUIT, false}, Case{SIGHUP, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored ? " ignored at start" : ""));
        Start start;
        if (c.ignored) start.ignoredSignal = c.signal;
        const pid_t pid = startZarn(acquisition, log, 0, start);
        EXPECT_TRUE(awaitRecord(pid, log, "Created MGF file")) << bytes(log);
        ::kill(pid, c.signal);
        const int status = finish(pid);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        } else if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.signal);
            EXPECT_FALSE(WCOREDUMP(status));
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        }
        EXPECT_EQ(contents(acquisition), complete) << bytes(log);
    }
}

TEST_F(OutputsKept, SignalsHeldIntoTheCommitChangeNothing) {
    // The commit waits after renaming the feature file while the hold file exists; the signals
    // come then, a second one among them.
    const fs::path hold = dir.file("hold");
    std::ofstream(acquisition / "ex.mgf") << "earlier";
    const pid_t pid = startZarn(acquisition, log, 0, Start{hold.string()});
    const auto until = std::chrono::steady_clock::now() + vexo::testing::childWait(std::chrono::seconds(60));
    while (!fs::exists(hold) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(fs::exists(hold)) << bytes(log);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::kill(pid, signal);
    // Time for the signal thread to see them; a slow one sees them after the hold, which
    // changes nothing either.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::remove(hold);
    const int status = finish(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
    EXPECT_EQ(contents(acquisition), complete) << bytes(log);
}

TEST_F(OutputsKept, ACommitThatCannotFinishLeavesTheEarlierFeatureFile) {
    // A directory at the MGF file's name: its rename cannot succeed.
    fs::remove(acquisition / "ex.mgf");
    fs::create_directory(acquisition / "ex.mgf");
    const int status = runZarn(acquisition, log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << bytes(log);
    EXPECT_EQ(bytes(log).find("Committed output file"), std::string::npos) << bytes(log);
    auto after = contents(acquisition);
    EXPECT_EQ(after.at("ex.d.features"), complete.at("ex.d.features"));
    EXPECT_TRUE(fs::is_directory(acquisition / "ex.mgf"));
    EXPECT_EQ(after.size(), complete.size()) << "a temporary is left";
}

TEST_F(OutputsKept, TheNextRunRemovesEveryAbandonedTemporaryWhateverItWrites) {
    // A run killed while it writes both outputs, then a run that writes only the feature file.
    const pid_t pid = startZarn(acquisition, log);
    EXPECT_TRUE(awaitRecord(pid, log, "MsmsSqliteOutput: Opened file")) << bytes(log);
    ::kill(pid, SIGKILL);
    finish(pid);
    // What killed runs leave of the caches and of a new calibration store; one is still held.
    const std::vector<std::string> planted = {
        "analysis.sqlite.partial-0a1b2c", "analysis.sqlite.partial-0a1b2c-journal",
        "calibration.sqlite.0a1b-2c3d-4e5f-6789.tmp", "calibration.sqlite.0a1b-2c3d-4e5f-6789.tmp-wal"};
    for (const auto& name : planted) std::ofstream(acquisition / name) << "left";
    const fs::path held = acquisition / "calibration.sqlite.aaaa-bbbb-cccc-dddd.tmp";
    std::ofstream(held) << "being built";
    const int lock = ::open(held.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::vector<std::string> args = startArguments(acquisition);
    args.erase(std::find(args.begin(), args.end(), "-o"));
    const int status = finish(startProgram(args, log));
    ::close(lock);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
    auto after = contents(acquisition);
    EXPECT_EQ(after.count(held.filename().string()), 1u);
    after.erase(held.filename().string());
    EXPECT_EQ(after, complete);
}

TEST_F(OutputsKept, AClosedStandardOutputEndsTheRunAsABrokenPipeWithoutTemporaries) {
    std::string command = "'" + std::string(ZARN_PATH) + "' -i '" + acquisition.string() + "'";
    for (const auto& o : kOptions) command += " '" + o + "'";
    const fs::path statusFile = dir.file("status");
    const std::string shell = "timeout -s KILL 120 bash -c \"" + command + " 2>'" + log.string() +
                              "' | head -1 >/dev/null; echo \\${PIPESTATUS[0]} >'" + statusFile.string() + "'\"";
    ASSERT_EQ(std::system(shell.c_str()), 0);
    EXPECT_EQ(bytes(statusFile), "141\n") << bytes(log);
    EXPECT_EQ(contents(acquisition), complete) << bytes(log);
}

TEST_F(OutputsKept, ACommitKilledAtAnyStepLeavesAllEarlierOrAllNewOutputsAfterTheNextRun) {
    // Earlier outputs that differ from the new ones; the feature file with a journal of its own.
    const std::map<std::string, std::string> earlier = {
        {"ex.d.features", "earlier features"}, {"ex.d.features-wal", "earlier journal"}, {"ex.mgf", "earlier mgf"}};
    const fs::path hold = dir.file("hold");
    for (int step = 1; step <= kLastStep; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        plant(acquisition, earlier);
        const auto before = contents(acquisition);
        ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, hold, step)) << bytes(log);
        const int status = runWritingNothing(acquisition, log);
        EXPECT_TRUE(exitedWith(status, 0)) << bytes(log);
        EXPECT_EQ(contents(acquisition), step < kCommitPoint ? before : complete) << bytes(log);
    }
}

TEST_F(OutputsKept, ACommitWhoseDirectoryRefusesChangesSaysWhatItLeftAndTheNextRunUndoesIt) {
    const std::map<std::string, std::string> earlier = {{"ex.d.features", "earlier features"},
                                                        {"ex.mgf", "earlier mgf"}};
    for (int step = 1; step <= kCommitPoint; ++step) {
        SCOPED_TRACE("renames refused from step " + std::to_string(step));
        plant(acquisition, earlier);
        const auto before = contents(acquisition);
        Start start;
        start.refuseFrom = step;
        const int status = finish(startZarn(acquisition, log, 0, start));
        EXPECT_TRUE(exitedWith(status, 1)) << bytes(log);
        const std::string text = bytes(log);
        EXPECT_EQ(text.find("Committed output file"), std::string::npos) << text;
        if (step == 1) {
            // The record cannot be put in place: nothing was changed.
            EXPECT_EQ(text.find("Cannot undo the commit"), std::string::npos) << text;
            EXPECT_EQ(contents(acquisition), before);
            continue;
        }
        EXPECT_NE(text.find("Cannot undo the commit of the outputs in '" + acquisition.string() + "'"),
                  std::string::npos)
            << text;
        // Kept from step 2 on, replaced from step 3 on.
        const std::string features = step == 2 ? "'ex.d.features' is the earlier one;"
                                     : step == 3
                                         ? "'ex.d.features' is absent, the earlier one is kept as 'ex.d.features.kept-"
                                         : "'ex.d.features' is new, the earlier one is kept as 'ex.d.features.kept-";
        EXPECT_NE(text.find(features), std::string::npos) << text;
        EXPECT_TRUE(fs::exists(acquisition / "zarn.commit"));
        const int again = runWritingNothing(acquisition, log);
        EXPECT_TRUE(exitedWith(again, 0)) << bytes(log);
        EXPECT_NE(bytes(log).find("Undid the unfinished commit of the outputs in"), std::string::npos) << bytes(log);
        EXPECT_EQ(contents(acquisition), before);
    }
}

TEST_F(OutputsKept, AnotherUsersRunInASharedStickyDirectoryFailsAndLeavesNothing) {
    // A directory that several users write, with the sticky bit: no user may rename or remove
    // another's files, so a second user's run cannot keep the first user's outputs aside. It
    // fails before replacing anything and leaves no name of its own behind.
    if (::geteuid() != 0) GTEST_SKIP() << "starting a run as another user needs root";
    fs::permissions(acquisition, fs::perms::all | fs::perms::sticky_bit);
    const int status = finish(startProgram(startArguments(acquisition), log, 0, "", asNobody()));
    const std::string output = bytes(log);
    EXPECT_TRUE(exitedWith(status, 1)) << output;
    EXPECT_NE(output.find("Cannot put the outputs in place in '" + acquisition.string() +
                          "': the earlier output 'ex.d.features' belongs to root (user id 0), and in a directory "
                          "with the sticky bit only its owner, the directory's owner or root may rename it; this run "
                          "changed nothing"),
              std::string::npos)
        << output;
    // It says so before it writes a record: no undoing of its own record is reported.
    EXPECT_EQ(output.find("Undid the unfinished commit"), std::string::npos) << output;
    EXPECT_EQ(contents(acquisition), complete);
}

TEST_F(OutputsKept, ACommitKilledAtAnyStepInAStickyDirectoryIsUndoneUnderEveryUmask) {
    // A directory that several users share (mode 1777), the outputs and runs of one user: a kept
    // copy has the outputs' mode under that user's umask, 0664 under 002 and 0666 under 000.
    if (!keepsModes()) GTEST_SKIP() << "the file system keeps no modes (FAT, exFAT)";
    const bool root = ::geteuid() == 0;
    struct Row {
        int umask;
        bool nobody;  // the outputs and the runs are nobody's, else this test's user's
    };
    std::vector<Row> rows = {{002, false}, {000, false}};
    if (root) {
        for (const int umask : {022, 002, 000, 077}) rows.push_back({umask, true});
    } else {
        std::cout << "skipped, they need root: the rows of the user nobody\n";
    }
    const fs::path holds = dir.file("holds");
    fs::create_directory(holds);
    fs::permissions(holds, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(acquisition, fs::perms::all | fs::perms::sticky_bit);
    for (const auto& row : rows) {
        Start start = row.nobody ? asNobody() : Start{};
        start.umask = row.umask;
        if (row.nobody) {
            for (const auto& e : fs::directory_iterator(acquisition)) {
                ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
            }
        }
        for (int step = 1; step <= kLastStep; ++step) {
            char mask[8];
            std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(row.umask));
            SCOPED_TRACE(std::string("umask ") + mask + (row.nobody ? ", the user nobody" : "") +
                         ", killed after step " + std::to_string(step));
            for (const auto& [name, text] : std::map<std::string, std::string>{{"ex.d.features", "earlier features"},
                                                                               {"ex.d.features-wal", "earlier journal"},
                                                                               {"ex.mgf", "earlier mgf"}}) {
                const fs::path path = acquisition / name;
                fs::remove(path);
                std::ofstream(path, std::ios::binary) << text;
                ::chmod(path.c_str(), 0666 & ~row.umask);
                if (row.nobody) ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
            }
            const auto before = contents(acquisition);
            ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, holds / "hold", step, start)) << bytes(log);
            const int status = finish(startProgram(writingNothingArguments(acquisition), log, 0, "", start));
            EXPECT_TRUE(exitedWith(status, 0)) << bytes(log);
            EXPECT_EQ(bytes(log).find("[WARN ] vexo.zarn.PendingOutputs"), std::string::npos) << bytes(log);
            EXPECT_EQ(contents(acquisition), step < kCommitPoint ? before : complete) << bytes(log);
        }
    }
}

/// The restoring mend of a text about a record that is not the run's to undo, done as it says:
/// each kept copy it names renamed back to its name, then the record removed.
void followTheMend(const fs::path& acquisition, const std::string& text) {
    const std::string opening = "renaming '";
    const std::string closing = " and then removing the record restores the earlier outputs";
    const std::size_t at = text.find(opening);
    const std::size_t end = text.find(closing);
    if (at != std::string::npos && end != std::string::npos && at < end) {
        const std::string mend = text.substr(at + opening.size() - 1, end - at - opening.size() + 1);
        const std::regex pair("'([^']+)' back to '([^']+)'");
        for (std::sregex_iterator it(mend.begin(), mend.end(), pair), last; it != last; ++it) {
            fs::rename(acquisition / (*it)[1].str(), acquisition / (*it)[2].str());
        }
    }
    fs::remove(acquisition / "zarn.commit");
}

TEST_F(OutputsKept, AnotherUsersFilesAtARecordsNamesAreNeitherTakenNorRenamedOntoAnOutput) {
    // In a directory several users share with the sticky bit. The owner of the outputs is root or
    // nobody; the other user nobody or daemon.
    if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root";
    if (!keepsModes()) GTEST_SKIP() << "the file system keeps no modes (FAT, exFAT)";
    constexpr uid_t kDaemon = 1;
    struct Row {
        const char* name;
        bool earlierFeatures;  // else only the MGF file had an earlier one: the feature line is "none"
        int step;              // the owner's commit killed after it
        const char* planted;   // the other user's file: a suffix of the feature temporary's name
    };
    const std::vector<Row> rows = {
        {"at the feature temporary's name after a none line", false, 3, ""},
        {"at the feature temporary's name after an earlier line", true, 3, ""},
        {"at the feature temporary's -shm", true, 3, "-shm"},
        {"at the feature temporary's -wal before its rename", false, 2, "-wal"},
    };
    fs::permissions(acquisition, fs::perms::all | fs::perms::sticky_bit);
    const fs::path holds = dir.file("holds");
    fs::create_directory(holds);
    fs::permissions(holds, fs::perms::all | fs::perms::sticky_bit);
    const fs::path record = acquisition / "zarn.commit";
    for (const bool nobodyOwns : {false, true}) {
        const Start start = nobodyOwns ? asNobody() : Start{};
        const uid_t owner = nobodyOwns ? kNobody : 0;
        const uid_t other = nobodyOwns ? kDaemon : kNobody;
        if (nobodyOwns) {
            for (const auto& e : fs::directory_iterator(acquisition)) {
                ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
            }
        }
        const auto plantAs = [&](const std::string& name, const std::string& text, uid_t user) {
            fs::remove(acquisition / name);
            plant(acquisition, {{name, text}});
            ASSERT_EQ(::chown((acquisition / name).c_str(), user, user), 0);
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (nobodyOwns ? ", the outputs nobody's" : ", the outputs root's"));
            fs::remove(acquisition / "ex.d.features");
            if (row.earlierFeatures) plantAs("ex.d.features", "earlier features", owner);
            plantAs("ex.mgf", "earlier mgf", owner);
            const auto earlier = contents(acquisition);
            ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, holds / "hold", row.step, start))
                << bytes(log);
            // The temporary's name, as the record gives it and as the listing showed it meanwhile.
            const std::string text = bytes(record);
            const std::regex line(std::string(row.earlierFeatures ? "earlier" : "none") +
                                  "\tex\\.d\\.features\t(ex\\.d\\.features\\.new-[0-9]+)\t");
            std::smatch found;
            ASSERT_TRUE(std::regex_search(text, found, line)) << text;
            const std::string planted = found[1].str() + row.planted;
            plantAs(planted, "another user's", other);
            const int status = finish(startProgram(writingNothingArguments(acquisition), log, 0, "", start));
            const std::string output = bytes(log);
            EXPECT_TRUE(exitedWith(status, 0)) << output;
            EXPECT_NE(output.find("'" + planted + "' belongs to another user; it was left"), std::string::npos)
                << output;
            EXPECT_NE(output.find("Undid the unfinished commit of the outputs in '" + acquisition.string() + "'"),
                      std::string::npos)
                << output;
            auto after = contents(acquisition);
            EXPECT_EQ(after.at(planted), "another user's");
            after.erase(planted);
            EXPECT_EQ(after, earlier) << output;
            // A run that writes goes on beside it.
            EXPECT_TRUE(exitedWith(finish(startProgram(startArguments(acquisition), log, 0, "", start)), 0))
                << bytes(log);
            after = contents(acquisition);
            EXPECT_EQ(after.at(planted), "another user's");
            after.erase(planted);
            EXPECT_EQ(after, complete) << bytes(log);
            fs::remove(acquisition / planted);
        }
        // Another user's record and kept copy beside complete outputs, and the owner's record that
        // others may write after a kill at the MGF file's keeping: the text's mend, done as it
        // says, gives all earlier outputs and renames no file of another user onto one.
        struct Planted {
            const char* name;
            int step;  // 0: no kill, complete outputs
        };
        for (const Planted p : {Planted{"another user's record with a kept copy", 0},
                                Planted{"the owner's record, writable by others, after a kill at step 4", 4}}) {
            SCOPED_TRACE(std::string(p.name) + (nobodyOwns ? ", the outputs nobody's" : ", the outputs root's"));
            plantAs("ex.d.features", complete.at("ex.d.features"), owner);
            plantAs("ex.mgf", complete.at("ex.mgf"), owner);
            if (p.step == 0) {
                plantAs("zarn.commit", "zarn commit 1\nearlier\tex.d.features\t\tex.d.features.kept-9\n", other);
                ::chmod(record.c_str(), 0600);
                plantAs("ex.d.features.kept-9", "another user's features", other);
            } else {
                plantAs("ex.d.features", "earlier features", owner);
                plantAs("ex.mgf", "earlier mgf", owner);
                ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, holds / "hold", p.step, start))
                    << bytes(log);
                ::chmod(record.c_str(), 0666);
            }
            // The killed run's temporaries go with every next run, the rest stays.
            const auto withoutTemporaries = [](std::map<std::string, std::string> files) {
                std::erase_if(files, [](const auto& f) { return f.first.find(".new-") != std::string::npos; });
                return files;
            };
            const auto killed = withoutTemporaries(contents(acquisition));
            const int status = finish(startProgram(writingNothingArguments(acquisition), log, 0, "", start));
            const std::string output = bytes(log);
            EXPECT_TRUE(exitedWith(status, 0)) << output;
            EXPECT_TRUE(withoutTemporaries(contents(acquisition)) == killed) << output;
            EXPECT_NE(
                output.find("the record belongs to " +
                            std::string(p.step == 0 ? (nobodyOwns ? "daemon (user id 1)" : "nobody (user id 65534)")
                                                    : (nobodyOwns ? "nobody (user id 65534)" : "root (user id 0)"))),
                std::string::npos)
                << output;
            if (p.step == 0) {
                EXPECT_NE(output.find("'ex.d.features.kept-9' belongs to another user"), std::string::npos) << output;
                EXPECT_EQ(output.find("renaming '"), std::string::npos) << output;
                if (nobodyOwns) {
                    EXPECT_NE(output.find("and only its writer, the directory's owner or root may remove it"),
                              std::string::npos)
                        << output;
                }
            } else {
                EXPECT_NE(output.find("removing the record alone keeps the outputs as they are now: 'ex.d.features' "
                                      "new, 'ex.mgf' absent, and lets the next run remove the kept copies"),
                          std::string::npos)
                    << output;
            }
            followTheMend(acquisition, output);
            EXPECT_TRUE(exitedWith(finish(startProgram(writingNothingArguments(acquisition), log, 0, "", start)), 0))
                << bytes(log);
            const auto mended = contents(acquisition);
            const std::string features = p.step == 0 ? complete.at("ex.d.features") : "earlier features";
            const std::string mgf = p.step == 0 ? complete.at("ex.mgf") : "earlier mgf";
            EXPECT_EQ(mended.at("ex.d.features"), features) << bytes(log);
            EXPECT_EQ(mended.at("ex.mgf"), mgf) << bytes(log);
            for (const char* name : {"ex.d.features", "ex.mgf"}) {
                struct stat st {};
                ASSERT_EQ(::lstat((acquisition / name).c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, owner) << name;
            }
            for (const auto& e : fs::directory_iterator(acquisition)) {
                if (e.path().filename().string().find(".kept-") != std::string::npos) fs::remove(e.path());
            }
        }
    }
}

TEST_F(OutputsKept, ASecondRunOnTheAcquisitionWaitsForTheCommitOfTheFirst) {
    const fs::path hold = dir.file("hold"), secondLog = dir.file("second.log");
    std::ofstream(acquisition / "ex.mgf") << "earlier";
    const pid_t first = startZarn(acquisition, log, 0, Start{hold.string()});
    ASSERT_TRUE(awaitHold(first, hold)) << bytes(log);
    const pid_t second = startZarn(acquisition, secondLog);
    EXPECT_TRUE(awaitRecord(second, secondLog, "Waiting for the lock on '" + acquisition.string() + "'"))
        << bytes(secondLog);
    fs::remove(hold);
    EXPECT_TRUE(exitedWith(finish(first), 0)) << bytes(log);
    EXPECT_TRUE(exitedWith(finish(second), 0)) << bytes(secondLog);
    EXPECT_EQ(contents(acquisition), complete);
}

TEST_F(OutputsKept, AnMgfTemporaryReplacedBeforeItsRenameIsNotPutInPlaceAndTheRunEnds1) {
    // Where others may write the directory, they may put a link or a file of their own at the MGF
    // file's temporary while the commit runs (here held after keeping the earlier MGF file): the
    // run ends 1 naming it, gives the earlier outputs back, and the link's target stays as it was.
    const fs::path hold = dir.file("hold"), outside = dir.file("outside");
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a regular file");
        std::ofstream(outside) << "not the run's";
        Start start{hold.string()};
        start.commitStep = 4;
        const pid_t pid = startZarn(acquisition, log, 0, start);
        ASSERT_TRUE(awaitHold(pid, hold)) << bytes(log);
        fs::path temporary;
        for (const auto& e : fs::directory_iterator(acquisition)) {
            if (e.path().filename().string().rfind("ex.mgf.new-", 0) == 0) temporary = e.path();
        }
        ASSERT_FALSE(temporary.empty());
        fs::remove(temporary);
        if (link) {
            fs::create_symlink(outside, temporary);
        } else {
            std::ofstream(temporary) << "theirs";
        }
        fs::remove(hold);
        EXPECT_TRUE(exitedWith(finish(pid), 1)) << bytes(log);
        const std::string text = bytes(log);
        EXPECT_NE(text.find("Cannot put the output file '" + (acquisition / "ex.mgf").string() +
                            "' in place: its temporary '" + temporary.string() + "' was replaced by another file"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Committed output file"), std::string::npos) << text;
        EXPECT_EQ(bytes(outside), "not the run's");
        EXPECT_FALSE(fs::is_symlink(acquisition / "ex.mgf"));
        // What stands at the temporary's name is the planter's to remove.
        fs::remove(temporary);
        EXPECT_EQ(contents(acquisition), complete);
    }
}

TEST_F(OutputsKept, AnotherUsersFileBesideTheFeatureTemporaryIsNamedWithItsOwner) {
    // In a shared directory with the sticky bit, root puts a file at a side-file name of the
    // feature temporary that a run of nobody writes: SQLite cannot open it, and the ERROR names it
    // and its owner.
    if (::geteuid() != 0) GTEST_SKIP() << "starting a run as another user needs root";
    fs::permissions(acquisition, fs::perms::all | fs::perms::sticky_bit);
    const Start nobody = asNobody();
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        SCOPED_TRACE(suffix);
        const pid_t pid = startProgram(startArguments(acquisition), log, 0, "", nobody);
        ASSERT_TRUE(awaitRecord(pid, log, "Trying to open tims feature file")) << bytes(log);
        ::kill(pid, SIGSTOP);
        fs::path temporary;
        for (const auto& e : fs::directory_iterator(acquisition)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("ex.d.features.new-", 0) == 0 &&
                name.find_first_not_of("0123456789", 18) == std::string::npos) {
                temporary = e.path();
            }
        }
        ASSERT_FALSE(temporary.empty());
        const fs::path planted = temporary.string() + suffix;
        std::ofstream(planted) << "x";
        ::kill(pid, SIGCONT);
        EXPECT_TRUE(exitedWith(finish(pid), 1)) << bytes(log);
        EXPECT_NE(bytes(log).find("('" + planted.string() + "' belongs to another user, root (user id 0))"),
                  std::string::npos)
            << bytes(log);
        fs::remove(planted);
        EXPECT_EQ(contents(acquisition), complete);
    }
}

/// Records that name what is no output, that another user could have written or rewritten, that
/// are damaged, or that the run may not read: none is undone. A run that writes nothing ends 0; a
/// run that `writes` ends 1 before replacing anything. Each on two states: complete earlier
/// outputs, and what a kill after the first rename leaves (the new feature file in place, the
/// earlier one kept, the earlier MGF file).
void OutputsKept::checkPlantedRecords(bool writes) {
    const std::string killed = "earlier\tex.d.features\tex.d.features.new-5\tex.d.features.kept-4\n";
    struct Row {
        const char* name;
        std::string record;       // the text at zarn.commit; empty: a directory with a file is there
        const char* reason;       // why it is not undone, as the run says
        bool nobodyRuns = false;  // the program runs as nobody
        bool nobodyOwns = false;  // the record and the planted files belong to nobody
        bool sticky = false;      // the acquisition has the sticky bit
        std::map<std::string, std::string> planted = {};
        mode_t mode = 0600;  // the record's
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"the raw data named", "zarn commit 1\nnone\tanalysis.wmx_bin\tanalysis.wmx_bin.new-5\t\n",
         "it names 'analysis.wmx_bin', not an output of this acquisition"},
        {"a planted copy of the raw data", "zarn commit 1\nearlier\tanalysis.wmx\t\tanalysis.wmx.kept-7\n",
         "it names 'analysis.wmx', not an output of this acquisition", false, false, false,
         {{"analysis.wmx.kept-7", "planted"}}},
        {"the outputs removed by another user's record",
         "zarn commit 1\nnone\tex.d.features\tex.d.features.new-5\t\nnone\tex.mgf\tex.mgf.new-6\t\n",
         "it was written by another user (user id 65534)", false, true},
        {"a planted journal beside the kept copy", "zarn commit 1\n" + killed,
         "'ex.d.features.kept-4-wal' belongs to another user", false, false, true,
         {{"ex.d.features.kept-4-wal", "planted journal"}}},
        {"a subdirectory named", "zarn commit 1\nnone\tsub\tsub.new-3\t\n",
         "it names 'sub', not an output of this acquisition"},
        {"cut inside a line", "zarn commit 1\nearlier\tex.d.features\tex.d.features.new-5\tex.d.features.ke",
         "it is not a record this program writes: its last line is cut"},
        {"CRLF line ends", "zarn commit 1\r\nearlier\tex.d.features\tex.d.features.new-5\tex.d.features.kept-4\r\n",
         "it is not a record this program writes: its first line is not 'zarn commit 1'"},
        {"a record the run may not read", "zarn commit 1\n" + killed, "it cannot be read (Permission denied)", true,
         false, false, {}, 0},
        {"a directory at the record's name", "", "it is a directory"},
    };
    // clang-format on
    const bool root = ::geteuid() == 0;
    const fs::path record = acquisition / "zarn.commit";
    for (const auto& row : rows) {
        if ((row.nobodyRuns || row.nobodyOwns || row.sticky) && !root) {
            std::cout << "skipped, it needs root: " << row.name << "\n";
            continue;
        }
        for (const bool afterKill : {false, true}) {
            {
                SCOPED_TRACE(std::string(row.name) + (afterKill ? ", after a kill" : ", earlier outputs complete") +
                             (writes ? ", a run that writes" : ", a run that writes nothing"));
                fs::remove_all(record);
                fs::remove_all(acquisition / "sub");
                for (const auto& e : fs::directory_iterator(acquisition)) {
                    if (e.path().filename().string().find(".kept-") != std::string::npos) fs::remove(e.path());
                }
                // Others may write where nobody runs or the sticky bit is set.
                fs::permissions(acquisition, row.nobodyRuns || row.sticky ? fs::perms::all : fs::perms::owner_all);
                if (row.sticky) fs::permissions(acquisition, fs::perms::sticky_bit, fs::perm_options::add);
                plant(acquisition,
                      {{"ex.d.features", complete.at("ex.d.features")}, {"ex.mgf", complete.at("ex.mgf")}});
                if (afterKill) {
                    fs::rename(acquisition / "ex.d.features", acquisition / "ex.d.features.kept-4");
                    plant(acquisition, {{"ex.d.features", "the new features"}});
                }
                fs::create_directory(acquisition / "sub");
                plant(acquisition / "sub", {{"inside", "a file"}});
                plant(acquisition, row.planted);
                if (row.record.empty()) {
                    fs::create_directory(record);
                    plant(record, {{"inside", "a file"}});
                } else {
                    plant(acquisition, {{"zarn.commit", row.record}});
                    ::chmod(record.c_str(), row.mode);
                }
                if (row.nobodyOwns || row.sticky) {
                    for (const auto& [name, text] : row.planted) {
                        ASSERT_EQ(::chown((acquisition / name).c_str(), kNobody, kNobody), 0);
                    }
                }
                if (row.nobodyOwns) {
                    ASSERT_EQ(::chown(record.c_str(), kNobody, kNobody), 0);
                }
                const auto before = contents(acquisition);
                const int status =
                    finish(startProgram(writes ? startArguments(acquisition) : writingNothingArguments(acquisition),
                                        log, 0, "", row.nobodyRuns ? asNobody() : Start{}));
                const std::string text = bytes(log);
                EXPECT_TRUE(exitedWith(status, writes ? 1 : 0)) << text;
                EXPECT_NE(text.find("Left the commit record '" + record.string() + "' as it is: " + row.reason),
                          std::string::npos)
                    << text;
                if (writes) {
                    EXPECT_NE(text.find("Cannot put the outputs in place in '" + acquisition.string() +
                                        "': the commit record '" + record.string() + "' is not this run's to undo (" +
                                        row.reason + ")"),
                              std::string::npos)
                        << text;
                }
                EXPECT_EQ(contents(acquisition), before);
            }
        }
    }
}

TEST_F(OutputsKept, APlantedOrDamagedRecordMovesNoFileAndARunThatWritesNothingEndsWell) { checkPlantedRecords(false); }

TEST_F(OutputsKept, APlantedOrDamagedRecordMovesNoFileAndStopsARunThatWrites) { checkPlantedRecords(true); }

TEST_F(OutputsKept, WithoutFileLocksRunsCommitAndLeaveNoNameBehind) {
    // Every flock() fails as on file systems that take no locks.
    Start start;
    start.environment = {
        {"LD_PRELOAD", REFUSE_CALLS_PATH}, {"ZARN_TEST_REFUSE", "flock"}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    // Three runs, each with one of the refusals such file systems give.
    for (const auto& [refusal, reason] :
         std::vector<std::pair<std::string, std::string>>{{"flock", "No locks available"},
                                                          {"flock=EINVAL", "Invalid argument"},
                                                          {"flock=EOPNOTSUPP", "Operation not supported"}}) {
        SCOPED_TRACE(refusal);
        Start refused = start;
        refused.environment[1].second = refusal;
        plant(acquisition, {{"ex.d.features", "earlier features"}, {"ex.mgf", "earlier mgf"}});
        const int status = finish(startProgram(startArguments(acquisition), log, 0, "", refused));
        const std::string text = bytes(log);
        EXPECT_TRUE(exitedWith(status, 0)) << text;
        EXPECT_NE(text.find("Writing the outputs in '" + acquisition.string() + "' without file locks: " + reason +
                            "; on such a file system only one run at a time may work on an acquisition"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("without a lock on the directory"), std::string::npos) << "a second WARN\n" << text;
        EXPECT_EQ(contents(acquisition), complete) << text;
    }
    // A killed commit is undone by the next run that commits, and by it only: without locks, a
    // run that writes nothing cannot tell it from a live one.
    plant(acquisition, {{"ex.d.features", "earlier features"}, {"ex.mgf", "earlier mgf"}});
    ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, dir.file("hold"), 3, start)) << bytes(log);
    const auto killed = contents(acquisition);
    EXPECT_TRUE(exitedWith(finish(startProgram(writingNothingArguments(acquisition), log, 0, "", start)), 0))
        << bytes(log);
    EXPECT_NE(bytes(log).find("as it is: the file system takes no locks (No locks available)"), std::string::npos)
        << bytes(log);
    EXPECT_EQ(contents(acquisition), killed);
    EXPECT_TRUE(exitedWith(finish(startProgram(startArguments(acquisition), log, 0, "", start)), 0)) << bytes(log);
    EXPECT_NE(bytes(log).find("Undid the unfinished commit of the outputs in"), std::string::npos) << bytes(log);
    // One record of what the run did with the record: its commit's.
    EXPECT_EQ(bytes(log).find("Left the commit record"), std::string::npos) << bytes(log);
    EXPECT_EQ(contents(acquisition), complete);
}

TEST(RecordTemporaries, GoWithEveryRunAlsoOneThatFailsOnItsInput) {
    // What a kill between the record temporary's creation and its rename leaves, in a directory
    // that holds no acquisition: the run fails on its input and still removes it, but not one
    // that a live run holds.
    vexo::testing::ScratchDirectory dir{"record-temporaries"};
    const fs::path set = dir.file("bad.d"), log = dir.file("zarn.log");
    fs::create_directory(set);
    plant(set, {{"zarn.commit.new-77", "zarn commit 1\n"}, {"zarn.commit.new-78", "zarn commit 1\n"}});
    const int held = ::open((set / "zarn.commit.new-78").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const int status = finish(startProgram(writingNothingArguments(set), log));
    ::close(held);
    EXPECT_TRUE(exitedWith(status, 1)) << bytes(log);
    EXPECT_NE(bytes(log).find("Supported file formats are"), std::string::npos) << bytes(log);
    EXPECT_EQ(contents(set), (std::map<std::string, std::string>{{"zarn.commit.new-78", "zarn commit 1\n"}}));
}

TEST(NoMgfBlock, ARunThatWritesNoMgfBlockRemovesTheEarlierMgfFileAndAKilledOneGivesItBack) {
    // An older-format acquisition whose precursors all lack their isolation m/z (in the cache the
    // first run makes): no spectrum gives an MGF block.
    vexo::testing::ScratchDirectory dir{"no-mgf-block"};
    const fs::path set = dir.file("e.d"), log = dir.file("zarn.log"), hold = dir.file("hold");
    ASSERT_TRUE(makeLcmsSet(set, "--compounds 40 --spectra 60 --msms 2"));
    const std::vector<std::string> run = lcmsArguments(set);
    std::vector<std::string> nothing = {"--ff", "3d", "-i", set.string()};
    const auto& required = vexo::zarn::testing::kOtherRequired;
    nothing.insert(nothing.end(), required.begin(), required.end());
    nothing.insert(nothing.end(), {"--Workflow.calibrationMode", "off"});
    ASSERT_TRUE(exitedWith(finish(startProgram(run, log)), 0)) << bytes(log);
    ASSERT_TRUE(fs::exists(set / "e.mgf"));
    const std::string update =
        "sqlite3 '" + (set / "analysis.sqlite").string() + "' 'UPDATE PerSpectrumVariables SET Value = NULL'";
    ASSERT_EQ(std::system(update.c_str()), 0);
    ASSERT_TRUE(exitedWith(finish(startProgram(run, log)), 0)) << bytes(log);
    EXPECT_NE(
        bytes(log).find("Removed existing mgf file '" + (set / "e.mgf").string() + "': this run wrote no MGF block"),
        std::string::npos)
        << bytes(log);
    const auto fresh = contents(set);
    EXPECT_EQ(fresh.count("e.mgf"), 0u);
    for (int step = 1; step <= kLastStep; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        plant(set, {{"e.d.features", "earlier features"}, {"e.mgf", "earlier mgf"}});
        const auto before = contents(set);
        ASSERT_TRUE(killHeldAtStep(run, log, hold, step)) << bytes(log);
        EXPECT_TRUE(exitedWith(finish(startProgram(nothing, log)), 0)) << bytes(log);
        EXPECT_EQ(contents(set), step < kCommitPoint ? before : fresh) << bytes(log);
    }
}

TEST(EmptyCalibrationStore, IsRecalibratedIntoAsAStoreThatDoesNotExistYet) {
    // As the SQLite shell or touch leave it when a store that does not exist yet is queried.
    vexo::testing::ScratchDirectory dir{"empty-store"};
    const fs::path set = dir.file("c.d"), log = dir.file("zarn.log");
    const std::string command = std::string("'") + MAKE_TIMS_DATASET_PATH + "' --out '" + dir.file("c") +
                                "' --compounds 50 --minutes 1 --seed 914 --calibrants --mass-error-ppm 8 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const fs::path store = set / "calibration.sqlite";
    std::ofstream(store).close();
    std::vector<std::string> arguments = {"--ff", "4d", "-i", set.string()};
    const auto& required = vexo::zarn::testing::kOtherRequired;
    arguments.insert(arguments.end(), required.begin(), required.end());
    arguments.insert(arguments.end(),
                     {"-f", "--MsDeisotoping.timsRasterClusters", "--Workflow.calibrationMode", "doRecalibration", "-r",
                      "(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,"
                      "1246.7628,1382.7377,1518.7125,1654.6874)"});
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const int status = finish(startProgram(arguments, log));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        const std::string states = "sqlite3 '" + store.string() +
                                   "' 'PRAGMA integrity_check; SELECT COUNT(*) FROM CalibrationState;' > '" +
                                   dir.file("states") + "'";
        ASSERT_EQ(std::system(states.c_str()), 0);
        EXPECT_EQ(bytes(dir.file("states")), "ok\n" + std::to_string(run) + "\n");
    }
}

TEST(TemporaryModes, TemporariesAreTheOwnersOnlyAndOutputsGetTheUmasksMode) {
    // Under umask 000, an older-format acquisition recalibrated into a new store.
    vexo::testing::ScratchDirectory dir{"temporary-modes"};
    const fs::path set = dir.file("lcms.d"), log = dir.file("zarn.log");
    ASSERT_TRUE(makeLcmsSet(set, "--spectra 400 --compounds 40 --msms 3"));
    std::vector<std::string> arguments = lcmsArguments(set);
    Start start;
    start.umask = 0;
    const pid_t pid = startProgram(arguments, log, 0, "", start);
    const auto isTemporary = [](const std::string& name) {
        return name.find(".partial-") != std::string::npos || name.find(".new-") != std::string::npos ||
               name.find(".tmp") != std::string::npos;
    };
    int seen = 0;
    for (const char* after : {"Generating new SQLite cache in analysis directory", "Created MGF file"}) {
        SCOPED_TRACE(after);
        if (!awaitRecord(pid, log, after)) continue;
        ::kill(pid, SIGSTOP);
        for (const auto& e : fs::directory_iterator(set)) {
            struct stat st {};
            if (!isTemporary(e.path().filename().string()) || ::lstat(e.path().c_str(), &st) != 0) continue;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
            ++seen;
        }
        ::kill(pid, SIGCONT);
    }
    const int status = finish(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
    EXPECT_GT(seen, 0) << "no temporary was seen";
    for (const char* output : {"analysis.sqlite", "lcms.d.features", "lcms.mgf"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((set / output).c_str(), &st), 0) << output;
        EXPECT_EQ(st.st_mode & 07777, 0666u) << output;
    }
}

TEST(TemporaryCaches, AreTheOwnersOnlyAndGoAfterAnInterruption) {
    // An older-format acquisition whose cache cannot be made beside it (a directory holds the
    // cache's name) is read through temporary caches in TMPDIR.
    vexo::testing::ScratchDirectory dir{"temporary-caches"};
    const fs::path set = dir.file("lcms.d"), tmp = dir.file("tmp"), log = dir.file("zarn.log");
    ASSERT_TRUE(makeLcmsSet(set, "--spectra 400 --compounds 40 --msms 3"));
    fs::create_directory(set / "analysis.sqlite");
    fs::create_directory(tmp);
    std::vector<std::string> arguments = lcmsArguments(set);
    struct Case {
        int signal;
        const char* after;
    };
    const std::vector<Case> cases = {
        {SIGINT, "Generating new SQLite cache in tmpdir: "},
        {SIGTERM, "Generating new SQLite cache in tmpdir: "},
        {SIGINT, "Created MGF file"},
        {SIGTERM, "MsmsSqliteOutput: Opened file"},
    };
    int interrupted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " after " + c.after);
        const pid_t pid = startProgram(arguments, log, 0, tmp.string());
        const bool seen = awaitRecord(pid, log, c.after);
        // While the run goes, each of its caches is readable and writable by its owner only.
        for (const auto& e : fs::directory_iterator(tmp)) {
            std::error_code ec;
            const auto perms = fs::status(e.path(), ec).permissions();
            if (!ec) {
                EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << e.path();
            }
        }
        ::kill(pid, c.signal);
        const int status = finish(pid);
        EXPECT_TRUE(seen) << bytes(log);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.signal);
            ++interrupted;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << bytes(log);
    }
    EXPECT_GT(interrupted, 0) << "every run ended before its signal came";
}

// ---------------------------------------------------------------------------------------------
// Outputs named after the acquisition however -i spells it.

/// The working directory `directory` and $PWD `pwd` (unset when empty) while it lives; then the
/// earlier ones again.
class WorkingDirectory {
public:
    WorkingDirectory(const fs::path& directory, const std::string& pwd) : earlier_(fs::current_path()) {
        if (const char* p = std::getenv("PWD")) earlierPwd_ = p;
        fs::current_path(directory);
        if (pwd.empty()) {
            ::unsetenv("PWD");
        } else {
            ::setenv("PWD", pwd.c_str(), 1);
        }
    }
    ~WorkingDirectory() {
        fs::current_path(earlier_);
        if (earlierPwd_) {
            ::setenv("PWD", earlierPwd_->c_str(), 1);
        } else {
            ::unsetenv("PWD");
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path earlier_;
    std::optional<std::string> earlierPwd_;
};

std::vector<std::string> namesOf(const std::map<std::string, std::string>& files) {
    std::vector<std::string> names;
    for (const auto& [name, text] : files) names.push_back(name);
    return names;
}

TEST_F(OutputsKept, EverySpellingOfTheInputNamesTheSameOutputsAndUndoesAnotherSpellingsCommit) {
    struct Spelling {
        fs::path from;  // the working directory, also $PWD
        std::string input;
    };
    const fs::path here = dir.path().string();
    const std::vector<Spelling> spellings = {
        {acquisition, "."},
        {here, "ex.d/."},
        {here, "ex.d//"},
        {here, "./ex.d/"},
        {here, "ex.d/../ex.d"},
        {here, acquisition.string()},
        {here, acquisition.string() + "/."},
    };
    const auto spelt = [](std::vector<std::string> arguments, const std::string& input) {
        arguments.at(1) = input;
        return arguments;
    };
    const std::map<std::string, std::string> earlier = {{"ex.d.features", "earlier features"},
                                                        {"ex.mgf", "earlier mgf"}};
    const fs::path hold = dir.file("hold");
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        const Spelling& s = spellings[i];
        const Spelling& next = spellings[(i + 1) % spellings.size()];
        SCOPED_TRACE("-i '" + s.input + "' in " + s.from.string() + ", then -i '" + next.input + "'");
        {
            // The outputs' names and the MGF (its titles name the acquisition) are those of the
            // plain spelling; the feature file holds the path as given.
            const WorkingDirectory in(s.from, s.from.string());
            const int status = finish(startProgram(spelt(startArguments(acquisition), s.input), log));
            ASSERT_TRUE(exitedWith(status, 0)) << bytes(log);
            const auto after = contents(acquisition);
            EXPECT_EQ(namesOf(after), namesOf(complete));
            EXPECT_EQ(after.at("ex.mgf"), complete.at("ex.mgf"));
        }
        // A commit killed under this spelling, with the new feature file in place, is undone by a
        // run under the next one.
        plant(acquisition, earlier);
        const auto before = contents(acquisition);
        {
            const WorkingDirectory in(s.from, s.from.string());
            ASSERT_TRUE(killHeldAtStep(spelt(startArguments(acquisition), s.input), log, hold, 3)) << bytes(log);
        }
        const WorkingDirectory in(next.from, next.from.string());
        const int status = finish(startProgram(spelt(writingNothingArguments(acquisition), next.input), log));
        EXPECT_TRUE(exitedWith(status, 0)) << bytes(log);
        EXPECT_EQ(contents(acquisition), before) << bytes(log);
    }
}

TEST_F(OutputsKept, AnInputThroughALinkIsNamedAfterTheLinkAsPwdShowsIt) {
    const fs::path link = dir.file("link.d");
    fs::create_directory_symlink(acquisition, link);
    struct Case {
        fs::path from;
        std::string pwd, input, features, mgf;
    };
    const fs::path here = dir.path().string();
    const Case cases[] = {
        {here, here.string(), "link.d//", "link.d.features", "link.mgf"},
        // cd link.d; zarn -i .
        {link, link.string(), ".", "link.d.features", "link.mgf"},
        // Without a $PWD that names the working directory, the physical directory names it.
        {link, "", ".", "ex.d.features", "ex.mgf"},
        {link, here.string(), ".", "ex.d.features", "ex.mgf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("-i '" + c.input + "' in " + c.from.string() + " with PWD '" + c.pwd + "'");
        for (const auto& name : {"ex.d.features", "ex.mgf"}) fs::remove(acquisition / name);
        const WorkingDirectory in(c.from, c.pwd);
        std::vector<std::string> arguments = startArguments(acquisition);
        arguments.at(1) = c.input;
        ASSERT_TRUE(exitedWith(finish(startProgram(arguments, log)), 0)) << bytes(log);
        EXPECT_TRUE(fs::is_regular_file(acquisition / c.features)) << bytes(log);
        EXPECT_TRUE(fs::is_regular_file(acquisition / c.mgf)) << bytes(log);
        for (const auto& name : {c.features, c.mgf}) fs::remove(acquisition / name);
    }
}

}  // namespace

namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(TemporaryCaches, AreNamedOnceAndReadAsAKeptCacheIs) {
    // A cache that cannot be kept (a directory holds its name) is named in one WARN, though each
    // reader of the run makes a temporary cache of its own, and read as a kept cache is: the same
    // outputs, and no WARN that a run with a kept cache does not log.
    vexo::testing::ScratchDirectory dir{"temporary-caches"};
    const fs::path set = dir.file("lcms.d"), tmp = dir.file("tmp"), log = dir.file("zarn.log");
    ASSERT_TRUE(makeLcmsSet(set, "--spectra 400 --compounds 40 --msms 3"));
    fs::create_directory(tmp);
    ASSERT_TRUE(exitedWith(finish(startProgram(lcmsArguments(set), log, 0, tmp.string())), 0)) << bytes(log);
    const std::string kept = bytes(log);
    const std::string features = bytes(set / "lcms.d.features"), mgf = bytes(set / "lcms.mgf");
    fs::remove(set / "analysis.sqlite");
    fs::create_directory(set / "analysis.sqlite");
    ASSERT_TRUE(exitedWith(finish(startProgram(lcmsArguments(set), log, 0, tmp.string())), 0)) << bytes(log);
    const std::string text = bytes(log);
    EXPECT_GT(countOf(text, "Generating new SQLite cache in tmpdir: "), 1u) << text;
    EXPECT_EQ(countOf(text, "[WARN ] vexo.io.ruv2sql: Not replacing \"" + (set / "analysis.sqlite").string() +
                                "\", which is no SQLite cache of this program; using a temporary cache instead."),
              1u)
        << text;
    // Besides that WARN, only the note that the earlier feature file is replaced.
    EXPECT_EQ(countOf(text, "[WARN"), countOf(kept, "[WARN") + 2) << text;
    EXPECT_EQ(countOf(text, "unknown fragmentation mode"), 0u) << text;
    EXPECT_EQ(bytes(set / "lcms.d.features"), features);
    EXPECT_EQ(bytes(set / "lcms.mgf"), mgf);
    EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
