// The outputs of a run appear whole or not at all: a failing, interrupted or killed run leaves
// the outputs of the complete run before it byte for byte as they were and no temporary behind
// (a killed run's are removed by the next run), and complete runs on any number of cores write
// the same files.

#include "vexo/testing/child_process.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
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
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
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

/// The names of `files`, in order.
std::vector<std::string> namesOf(const std::map<std::string, std::string>& files) {
    std::vector<std::string> names;
    for (const auto& [name, text] : files) names.push_back(name);
    return names;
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
    std::vector<std::string> argv = {start.program.empty() ? std::string(ZARN_PATH) : start.program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    vexo::testing::ProgramStart how;
    how.log = log;
    how.cpus = cpus;
    if (!tmpdir.empty()) how.environment.emplace_back("TMPDIR", tmpdir);
    if (!start.holdCommit.empty()) how.environment.emplace_back("ZARN_TEST_HOLD_COMMIT", start.holdCommit);
    if (start.commitStep != 0) how.environment.emplace_back("ZARN_TEST_COMMIT_STEP", std::to_string(start.commitStep));
    if (start.refuseFrom != 0) {
        how.environment.emplace_back("ZARN_TEST_REFUSE_RENAMES_FROM", std::to_string(start.refuseFrom));
    }
    how.environment.insert(how.environment.end(), start.environment.begin(), start.environment.end());
    how.ignoredSignal = start.ignoredSignal;
    how.umask = start.umask;
    how.user = start.user;
    how.group = start.user;
    return vexo::testing::startProgram(argv, how);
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
    constexpr std::chrono::seconds kLimit(120);
    const auto end = vexo::testing::awaitChild(pid, kLimit, {}, std::chrono::milliseconds(5));
    if (end.killed) {
        ADD_FAILURE() << "zarn did not end within " << vexo::testing::childWait(kLimit).count() << " s";
    }
    return end.status;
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

/// The work directories in `dir` ("zarn.work-…"), by name.
std::vector<std::string> workDirectoriesIn(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("zarn.work-", 0) == 0) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

/// The commit record in the one work directory of `dir` that holds one; empty when none does.
fs::path recordIn(const fs::path& dir) {
    fs::path record;
    for (const auto& name : workDirectoriesIn(dir)) {
        if (fs::exists(fs::symlink_status(dir / name / "zarn.commit"))) {
            EXPECT_TRUE(record.empty()) << "two records: " << record << " and " << dir / name;
            record = dir / name / "zarn.commit";
        }
    }
    return record;
}

/// The first file in the work directories of `dir` whose name starts with `prefix` and has only
/// digits after it; empty when there is none.
fs::path temporaryIn(const fs::path& dir, const std::string& prefix) {
    for (const auto& work : workDirectoriesIn(dir)) {
        for (const auto& e : fs::directory_iterator(dir / work)) {
            const std::string name = e.path().filename().string();
            if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
                name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
                return e.path();
            }
        }
    }
    return {};
}

/// Every name in `dir` and in its work directories ("zarn.work-x/name") with its owner, type,
/// mode and bytes: what a run that may not touch another user's files leaves as it is.
std::map<std::string, std::string> listingWithOwners(const fs::path& dir) {
    std::map<std::string, std::string> listed;
    const auto add = [&listed](const fs::path& path, const std::string& name) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        std::string entry = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode)) entry += bytes(path);
        if (S_ISLNK(st.st_mode)) entry += fs::read_symlink(path).string();
        listed[name] = entry;
    };
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        add(e.path(), name);
        if (name.rfind("zarn.work-", 0) == 0 && e.is_directory() && !e.is_symlink()) {
            for (const auto& f : fs::directory_iterator(e.path()))
                add(f.path(), name + "/" + f.path().filename().string());
        }
    }
    return listed;
}

/// The names whose entries differ between `a` and `b`, one per line; empty when none does.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string text;
    for (const auto& [name, entry] : a) {
        if (const auto it = b.find(name); it == b.end() || it->second != entry) text += name + "\n";
    }
    for (const auto& [name, entry] : b) {
        if (a.count(name) == 0) text += name + " (gone)\n";
    }
    return text;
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
    void checkKillsAtEveryStep(const fs::path& set);
    void checkKillsAtRandomMoments(const fs::path& set, int rounds);
    void checkFourRunsAtOnce(const fs::path& set, int rounds);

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
    ASSERT_EQ(workDirectoriesIn(acquisition).size(), 1u);
    // What killed runs leave of the caches and of a new calibration store: in work directories,
    // and beside the outputs as the previous release left them; one of each is still held.
    const std::vector<std::string> cacheAndStore = {
        "analysis.sqlite.partial-0a1b2c", "analysis.sqlite.partial-0a1b2c-journal",
        "calibration.sqlite.0a1b-2c3d-4e5f-6789.tmp", "calibration.sqlite.0a1b-2c3d-4e5f-6789.tmp-wal"};
    fs::create_directory(acquisition / "zarn.work-q1w2e3");
    fs::create_directory(acquisition / "zarn.work-r4t5y6");
    for (const auto& name : cacheAndStore) {
        std::ofstream(acquisition / name) << "left";
        std::ofstream(acquisition / "zarn.work-q1w2e3" / name) << "left";
        std::ofstream(acquisition / "zarn.work-r4t5y6" / name) << "being built";
    }
    const fs::path held = acquisition / "calibration.sqlite.aaaa-bbbb-cccc-dddd.tmp";
    std::ofstream(held) << "being built";
    const int lock = ::open(held.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const int heldWork = ::open((acquisition / "zarn.work-r4t5y6").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(heldWork, LOCK_EX), 0);
    std::vector<std::string> args = startArguments(acquisition);
    args.erase(std::find(args.begin(), args.end(), "-o"));
    const int status = finish(startProgram(args, log));
    ::close(lock);
    ::close(heldWork);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
    auto after = contents(acquisition);
    EXPECT_EQ(after.count(held.filename().string()), 1u);
    after.erase(held.filename().string());
    EXPECT_EQ(after.count("zarn.work-r4t5y6"), 1u);
    after.erase("zarn.work-r4t5y6");
    EXPECT_EQ(contents(acquisition / "zarn.work-r4t5y6").size(), cacheAndStore.size());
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

/// A commit of a run on `set` killed after each of its steps: the next run, which writes nothing,
/// leaves all earlier or all new outputs and nothing else.
void OutputsKept::checkKillsAtEveryStep(const fs::path& set) {
    // Earlier outputs that differ from the new ones; the feature file with a journal of its own.
    const std::map<std::string, std::string> earlier = {
        {"ex.d.features", "earlier features"}, {"ex.d.features-wal", "earlier journal"}, {"ex.mgf", "earlier mgf"}};
    const fs::path hold = dir.file("hold");
    for (int step = 1; step <= kLastStep; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        plant(set, earlier);
        const auto before = contents(set);
        ASSERT_TRUE(killHeldAtStep(startArguments(set), log, hold, step)) << bytes(log);
        const int status = runWritingNothing(set, log);
        EXPECT_TRUE(exitedWith(status, 0)) << bytes(log);
        EXPECT_EQ(contents(set), step < kCommitPoint ? before : complete) << bytes(log);
    }
}

TEST_F(OutputsKept, ACommitKilledAtAnyStepLeavesAllEarlierOrAllNewOutputsAfterTheNextRun) {
    checkKillsAtEveryStep(acquisition);
}

/// Kills at random moments of commits on `set` and of their undo, `rounds` of them.
void OutputsKept::checkKillsAtRandomMoments(const fs::path& set, int rounds) {
    // The commit held once its record is in place, then let go (the hold is looked at every
    // 10 ms) and killed within 16 ms; in every other round the next run, which undoes a commit killed after its
    // first rename, killed too. A complete run afterwards finds all earlier or all new outputs.
    const std::map<std::string, std::string> earlier = {
        {"ex.d.features", "earlier features"}, {"ex.d.features-wal", "earlier journal"}, {"ex.mgf", "earlier mgf"}};
    const fs::path hold = dir.file("hold");
    std::mt19937 random(7301);
    int earlierSeen = 0, newSeen = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool inTheUndo = round % 2 == 1;
        const int delay = std::uniform_int_distribution<int>(0, inTheUndo ? 40000 : 16000)(random);
        SCOPED_TRACE(std::string(inTheUndo ? "the undo" : "the commit") + " killed " + std::to_string(delay) +
                     " us after it was let go");
        for (const auto& e : fs::directory_iterator(set)) {
            if (e.path().filename().string().rfind("ex.", 0) == 0) fs::remove(e.path());
        }
        plant(set, earlier);
        const auto before = contents(set);
        if (inTheUndo) {
            ASSERT_TRUE(killHeldAtStep(startArguments(set), log, hold, 3)) << bytes(log);
            const pid_t undoing = startProgram(writingNothingArguments(set), log);
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            ::kill(undoing, SIGKILL);
            finish(undoing);
        } else {
            Start start{hold.string()};
            start.commitStep = 1;
            const pid_t pid = startZarn(set, log, 0, start);
            ASSERT_TRUE(awaitHold(pid, hold)) << bytes(log);
            fs::remove(hold);
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            ::kill(pid, SIGKILL);
            finish(pid);
        }
        EXPECT_TRUE(exitedWith(finish(startProgram(writingNothingArguments(set), log)), 0)) << bytes(log);
        const auto after = contents(set);
        if (after == before) {
            ++earlierSeen;
        } else {
            EXPECT_EQ(after, complete) << bytes(log);
            ++newSeen;
        }
    }
    std::cout << "all earlier " << earlierSeen << ", all new " << newSeen << "\n";
}

TEST_F(OutputsKept, KillsAtRandomMomentsOfTheCommitAndOfItsUndoLeaveAllEarlierOrAllNewOutputsAndNothingBehind) {
    checkKillsAtRandomMoments(acquisition, 24);
}

/// Four runs on `set` at once, `rounds` times.
void OutputsKept::checkFourRunsAtOnce(const fs::path& set, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        plant(set, {{"ex.d.features", "earlier features"}, {"ex.mgf", "earlier mgf"}});
        std::vector<std::pair<pid_t, fs::path>> runs;
        for (int i = 0; i < 4; ++i) {
            const fs::path runLog = dir.file("run" + std::to_string(i) + ".log");
            runs.emplace_back(startZarn(set, runLog), runLog);
        }
        for (const auto& [pid, runLog] : runs) EXPECT_TRUE(exitedWith(finish(pid), 0)) << bytes(runLog);
        EXPECT_EQ(contents(set), complete);
    }
}

TEST_F(OutputsKept, FourRunsAtOnceWriteTheOutputsOfALoneRunAndLeaveNothingBehind) {
    checkFourRunsAtOnce(acquisition, 3);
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
        const fs::path record = recordIn(acquisition);
        ASSERT_FALSE(record.empty()) << text;
        const std::string work = record.parent_path().filename().string();
        const std::string features =
            step == 2   ? "'ex.d.features' is the earlier one;"
            : step == 3 ? "'ex.d.features' is absent, the earlier one is kept as '" + work + "/ex.d.features.kept-"
                        : "'ex.d.features' is new, the earlier one is kept as '" + work + "/ex.d.features.kept-";
        EXPECT_NE(text.find(features), std::string::npos) << text;
        EXPECT_NE(text.find("the record '" + record.string() + "' stays"), std::string::npos) << text;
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
                if (row.nobody) {
                    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
                }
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

/// Follows by hand, as root, the mend that a text about another user's killed commit gives ("as
/// root, renaming 'zarn.work-x/a.kept-1' back to 'a' and 'zarn.work-x/a.kept-1-wal' back to
/// 'a-wal' and removing 'b', then removing 'zarn.work-x' restores the earlier outputs"): each
/// rename and removal in its order, the work directory with what is in it. Whether it named one.
bool followTheMend(const fs::path& acquisition, const std::string& text, const std::string& opening = "as root, ") {
    const std::string closing = "' restores the earlier outputs";
    const std::size_t at = text.find(opening);
    const std::size_t end = text.find(closing, at);
    if (at == std::string::npos || end == std::string::npos) return false;
    const std::string mend = text.substr(at + opening.size(), end + 1 - at - opening.size());
    const std::regex step("'([^']+)' back to '([^']+)'|removing '([^']+)'|moving '([^']+)' aside");
    for (std::sregex_iterator it(mend.begin(), mend.end(), step), last; it != last; ++it) {
        if ((*it)[1].matched) {
            fs::rename(acquisition / (*it)[1].str(), acquisition / (*it)[2].str());
        } else if ((*it)[3].matched) {
            fs::remove_all(acquisition / (*it)[3].str());
        } else {
            fs::rename(acquisition / (*it)[4].str(), acquisition.parent_path() / ((*it)[4].str() + ".aside"));
        }
    }
    return true;
}

/// The errno with which the user `user` fails to do `what` (0: it was done), in a child process.
int errnoAs(uid_t user, const std::function<int()>& what) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(126);
        ::_exit(what() == 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OutputsKept, AnotherUsersKilledCommitIsLeftAsItIsDescribedTrulyAndUndoneByHandOrByHisNextRun) {
    // nobody's outputs in a directory that several users share (mode 1777 or 0777), owned by root
    // or by a third user (daemon); nobody's commit killed after each step. The directory's owner and
    // root find it: no file of nobody's is moved or removed, and the text says what each output
    // is. Root's mend by hand, done as the text says, and nobody's own next run each give back
    // all earlier outputs.
    if (::geteuid() != 0) GTEST_SKIP() << "runs of other users need root";
    if (!keepsModes()) GTEST_SKIP() << "the file system keeps no modes (FAT, exFAT)";
    constexpr uid_t kDaemon = 1;
    const Start nobody = asNobody();
    Start daemon = nobody;
    daemon.user = kDaemon;
    const fs::path holds = dir.file("holds");
    fs::create_directory(holds);
    fs::permissions(holds, fs::perms::all | fs::perms::sticky_bit);
    const std::map<std::string, std::string> earlier = {
        {"ex.d.features", "earlier features"}, {"ex.d.features-wal", "earlier journal"}, {"ex.mgf", "earlier mgf"}};
    const std::string who = "another user, nobody (user id 65534)";
    int mendedByHand = 0, undoneByHim = 0;
    for (const bool sticky : {true, false}) {
        for (const uid_t directoryOwner : {uid_t{0}, kDaemon}) {
            ASSERT_EQ(::chown(acquisition.c_str(), directoryOwner, directoryOwner), 0);
            fs::permissions(acquisition, sticky ? fs::perms::all | fs::perms::sticky_bit : fs::perms::all);
            for (int step = 1; step <= kLastStep; ++step) {
                SCOPED_TRACE(std::string("the ") + (sticky ? "1777" : "0777") + " directory " +
                             (directoryOwner == 0 ? "root's" : "daemon's") + ", nobody's commit killed after step " +
                             std::to_string(step));
                for (const auto& [name, text] : earlier) {
                    fs::remove(acquisition / name);
                    plant(acquisition, {{name, text}});
                    ASSERT_EQ(::chown((acquisition / name).c_str(), kNobody, kNobody), 0);
                }
                const auto before = contents(acquisition);
                ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, holds / "hold", step, nobody))
                    << bytes(log);
                const auto killed = listingWithOwners(acquisition);
                const auto works = workDirectoriesIn(acquisition);
                ASSERT_EQ(works.size(), 1u);
                const std::string work = works.front();
                // Nobody else can put, rename or remove anything in his work directory.
                const fs::path inside = acquisition / work / "planted";
                const auto created = [&] {
                    const int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                    return fd < 0 ? -1 : ::close(fd);
                };
                EXPECT_EQ(errnoAs(kDaemon, created), EACCES);
                EXPECT_EQ(errnoAs(kDaemon, [&] { return ::symlink("/etc/passwd", inside.c_str()); }), EACCES);
                if (const fs::path kept = temporaryIn(acquisition, "ex.d.features.kept-"); !kept.empty()) {
                    EXPECT_EQ(errnoAs(kDaemon, [&] { return ::rename(kept.c_str(), (acquisition / "x").c_str()); }),
                              EACCES);
                }
                const bool recorded = step < kCommitPoint;
                ASSERT_EQ(fs::exists(acquisition / work / "zarn.commit"), recorded);
                // After step 1 nothing of his stands at an output's name or is kept, and after step 2 only
                // his kept copy over an empty name, which anyone could have made: the files show no
                // commit of the outputs now there, and his record stops nothing.
                const bool shown = recorded && step > 2;
                // What the text must say of each output, from the files.
                std::string outputsNow;
                for (const std::string name : {"ex.d.features", "ex.mgf"}) {
                    if (!recorded) break;
                    const fs::path kept = temporaryIn(acquisition, name + ".kept-");
                    const bool replaced =
                        fs::exists(acquisition / name) && bytes(acquisition / name) == complete.at(name);
                    if (kept.empty()) {
                        // Not yet kept: the files show nothing of his commit there, and the text names it not.
                        EXPECT_EQ(bytes(acquisition / name), earlier.at(name));
                    } else {
                        EXPECT_EQ(bytes(kept), earlier.at(name));
                        outputsNow += " '" + name + "' " + (replaced ? "is new" : "is absent") +
                                      ", the earlier one is kept as '" + work + "/" + kept.filename().string() + "';";
                    }
                }
                std::string rootsText;
                std::vector<std::pair<std::string, Start>> observers = {{"root", Start{}}};
                if (directoryOwner == kDaemon) observers.push_back({"daemon", daemon});
                for (const auto& [observer, start] : observers) {
                    SCOPED_TRACE("seen by " + observer);
                    const int status = finish(startProgram(writingNothingArguments(acquisition), log, 0, "", start));
                    const std::string text = bytes(log);
                    EXPECT_TRUE(exitedWith(status, 0)) << text;
                    EXPECT_EQ(differences(listingWithOwners(acquisition), killed), "") << text;
                    if (!shown && step == 2) {
                        // His kept copy alone is named in one WARN, and enters no mend.
                        EXPECT_NE(text.find("[WARN ] vexo.zarn.PendingOutputs: Left the work directory '" +
                                            (acquisition / work).string() + "' of " + who + ", as it is: it holds '" +
                                            work + "/ex.d.features.kept-"),
                                  std::string::npos)
                            << text;
                        EXPECT_EQ(text.find("restores the earlier outputs"), std::string::npos) << text;
                        continue;
                    }
                    if (!shown) {
                        EXPECT_EQ(text.find("[WARN ] vexo.zarn.PendingOutputs"), std::string::npos) << text;
                        if (recorded) {
                            EXPECT_NE(text.find("[INFO ] vexo.zarn.PendingOutputs: Left the work directory '" +
                                                (acquisition / work).string() + "' of " + who +
                                                ", as it is: its commit record describes no commit of the outputs now "
                                                "there"),
                                      std::string::npos)
                                << text;
                        }
                        continue;
                    }
                    const std::string said =
                        "the commit of the outputs by " + who + ", was killed: his work directory '" + work +
                        "' holds its record, outputs now:" + outputsNow + " his next run on the acquisition undoes it";
                    EXPECT_NE(text.find("Left the outputs in '" + acquisition.string() + "' as they are: " + said),
                              std::string::npos)
                        << text;
                    if (observer == "root") {
                        rootsText = text;
                        EXPECT_NE(text.find(said + "; as root, "), std::string::npos) << text;
                    } else {
                        EXPECT_NE(text.find(said + "; root can undo it by hand: "), std::string::npos) << text;
                        EXPECT_NE(
                            text.find("the directory is yours, but only he or root may move files out of his work "
                                      "directory"),
                            std::string::npos)
                            << text;
                    }
                    const int writing = finish(startProgram(startArguments(acquisition), log, 0, "", start));
                    EXPECT_TRUE(exitedWith(writing, 1)) << bytes(log);
                    EXPECT_NE(
                        bytes(log).find("Cannot put the outputs in place in '" + acquisition.string() + "': " + said),
                        std::string::npos)
                        << bytes(log);
                    EXPECT_NE(bytes(log).find("; this run changed nothing"), std::string::npos) << bytes(log);
                    EXPECT_EQ(differences(listingWithOwners(acquisition), killed), "") << bytes(log);
                }
                if (shown && directoryOwner == 0) {
                    // Root mends it as his text says.
                    ASSERT_TRUE(followTheMend(acquisition, rootsText)) << rootsText;
                    EXPECT_EQ(contents(acquisition), before) << rootsText;
                    for (const auto& [name, text] : earlier) {
                        struct stat st {};
                        ASSERT_EQ(::lstat((acquisition / name).c_str(), &st), 0) << name;
                        EXPECT_EQ(st.st_uid, kNobody) << name;
                    }
                    ++mendedByHand;
                } else {
                    // His next run undoes it, or finishes the commit that passed its commit point.
                    EXPECT_TRUE(
                        exitedWith(finish(startProgram(writingNothingArguments(acquisition), log, 0, "", nobody)), 0))
                        << bytes(log);
                    EXPECT_EQ(contents(acquisition), recorded ? before : complete) << bytes(log);
                    undoneByHim += recorded ? 1 : 0;
                }
            }
        }
    }
    EXPECT_GT(mendedByHand, 0);
    EXPECT_GT(undoneByHim, 0);
}

TEST_F(OutputsKept, TheRunsOwnKilledCommitIsUndoneBeforeAPlantedWorkDirectoryListedFirstIsJudged) {
    // Root's feature file alone (no MGF file), root's commit killed after keeping it: its name is
    // empty. nobody plants a directory whose name lists before root's, with his own file at the
    // empty MGF file's name and his kept copy for the feature file's. Root's run undoes its own
    // commit first, so the feature file's name holds root's earlier file again and his copy shows
    // nothing there: the text names him for the MGF file alone, and its mend, done as written,
    // changes no file of root's.
    if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root";
    if (!keepsModes()) GTEST_SKIP() << "the file system keeps no modes (FAT, exFAT)";
    fs::permissions(acquisition, fs::perms::all | fs::perms::sticky_bit);
    fs::remove(acquisition / "ex.mgf");
    const std::string rootsFeatures = bytes(acquisition / "ex.d.features");
    const fs::path hold = dir.file("hold");
    ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, hold, 2)) << bytes(log);
    ASSERT_FALSE(fs::exists(acquisition / "ex.d.features"));
    const fs::path work = acquisition / "zarn.work-000000";
    ASSERT_LT(work.filename().string(), workDirectoriesIn(acquisition).front());
    fs::create_directory(work);
    plant(acquisition, {{"ex.mgf", "his mgf"}});
    plant(work, {{"ex.d.features.kept-2", "his features"}});
    struct stat st {};
    ASSERT_EQ(::lstat((acquisition / "ex.mgf").c_str(), &st), 0);
    const std::string text =
        "zarn commit 3\nearlier\tex.d.features\tex.d.features.new-1\tex.d.features.kept-2\t1:1\n"
        "none\tex.mgf\tex.mgf.new-3\t\t" +
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n";
    char end[32];
    std::snprintf(end, sizeof end, "end\t%08lx\n",
                  ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    plant(work, {{"zarn.commit", text + end}});
    for (const auto& e : fs::directory_iterator(work)) ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((acquisition / "ex.mgf").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
    fs::permissions(work, fs::perms(0755));
    const int status = runZarn(acquisition, log);
    const std::string said = bytes(log);
    EXPECT_TRUE(exitedWith(status, 1)) << said;
    EXPECT_EQ(bytes(acquisition / "ex.d.features"), rootsFeatures) << said;
    EXPECT_NE(said.find("his work directory 'zarn.work-000000' holds its record, outputs now: 'ex.mgf' is new (no "
                        "earlier one); his next run"),
              std::string::npos)
        << said;
    ASSERT_TRUE(followTheMend(acquisition, said)) << said;
    EXPECT_EQ(bytes(acquisition / "ex.d.features"), rootsFeatures) << said;
    EXPECT_FALSE(fs::exists(acquisition / "ex.mgf")) << said;
    EXPECT_EQ(bytes(work / "ex.d.features.kept-2"), "his features") << said;
}

TEST_F(OutputsKept, AnotherUsersLockOnTheWorkDirectoryOfAKilledCommitHoldsNoRunBack) {
    // daemon may read the run's work directory, so he can hold its lock; the run holds the
    // acquisition's lock, which every commit takes, and undoes the killed commit all the same.
    if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
    constexpr uid_t kDaemon = 1;
    fs::permissions(dir.path().string(), fs::perms(0755));
    const fs::path hold = dir.file("hold");
    ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, hold, 3)) << bytes(log);
    const auto works = workDirectoriesIn(acquisition);
    ASSERT_EQ(works.size(), 1u);
    const vexo::testing::LockHolder holder({acquisition / works.front()}, kDaemon, kDaemon);
    ASSERT_TRUE(holder.held());
    for (const bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "a run that writes" : "a run that writes nothing");
        const int status = writes ? runZarn(acquisition, log) : runWritingNothing(acquisition, log);
        EXPECT_TRUE(exitedWith(status, 0)) << bytes(log);
        EXPECT_EQ(contents(acquisition), complete) << bytes(log);
        if (!writes) {
            EXPECT_NE(bytes(log).find("Undid the unfinished commit of the outputs in '" + acquisition.string() + "'"),
                      std::string::npos)
                << bytes(log);
        }
    }
}

TEST_F(OutputsKept, AKeptCopyOverAnEmptyNameStopsNoRunAndItsOwnersNextRunGivesBothWaysOnceAnotherOutputStandsThere) {
    // nobody's commit over an earlier feature file of his (and no MGF file) killed after it kept
    // that file: the name is empty, as a fresh acquisition's is. Root's writing run puts its own
    // outputs in place; nobody's next run cannot give his copy back over root's file, and says
    // both ways: restoring, which needs someone who may move root's file aside, and removing his
    // work directory, which keeps the outputs now there. Done as written, the second changes no
    // file of root's.
    if (::geteuid() != 0) GTEST_SKIP() << "runs of other users need root";
    if (!keepsModes()) GTEST_SKIP() << "the file system keeps no modes (FAT, exFAT)";
    const Start nobody = asNobody();
    const fs::path holds = dir.file("holds");
    fs::create_directory(holds);
    fs::permissions(holds, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(acquisition, fs::perms::all | fs::perms::sticky_bit);
    fs::remove(acquisition / "ex.mgf");
    fs::remove(acquisition / "ex.d.features");
    plant(acquisition, {{"ex.d.features", "his earlier features"}});
    ASSERT_EQ(::chown((acquisition / "ex.d.features").c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(killHeldAtStep(startArguments(acquisition), log, holds / "hold", 2, nobody)) << bytes(log);
    ASSERT_FALSE(fs::exists(acquisition / "ex.d.features"));
    const auto works = workDirectoriesIn(acquisition);
    ASSERT_EQ(works.size(), 1u);
    const std::string work = works.front();
    EXPECT_TRUE(exitedWith(runZarn(acquisition, log), 0)) << bytes(log);
    EXPECT_NE(bytes(log).find("Left the work directory '" + (acquisition / work).string() +
                              "' of another user, nobody (user id 65534), as it is: it holds '" + work +
                              "/ex.d.features.kept-"),
              std::string::npos)
        << bytes(log);
    const auto roots = contents(acquisition);
    for (const char* output : {"ex.d.features", "ex.mgf"}) EXPECT_EQ(roots.at(output), complete.at(output));
    const int his = finish(startProgram(startArguments(acquisition), log, 0, "", nobody));
    const std::string text = bytes(log);
    EXPECT_TRUE(exitedWith(his, 1)) << text;
    EXPECT_EQ(contents(acquisition), roots) << text;
    EXPECT_NE(text.find("restores the earlier outputs (moving 'ex.d.features' aside needs its owner, root (user id "
                        "0), the directory's owner or root); removing '" +
                        work + "' alone keeps the outputs now there"),
              std::string::npos)
        << text;
    // The second way, done as written by him.
    EXPECT_EQ(errnoAs(kNobody,
                      [&] {
                          std::error_code ec;
                          fs::remove_all(acquisition / work, ec);
                          errno = ec.value();
                          return ec ? -1 : 0;
                      }),
              0);
    auto expected = roots;
    expected.erase(work);
    EXPECT_EQ(contents(acquisition), expected);
}

TEST_F(OutputsKept, AnotherUsersPlantedWorkDirectoryStopsARunOnlyWhereTheFilesShowHisCommit) {
    // nobody plants a work directory with a record of this release's form in a directory that
    // others may write (1777 and 0777), beside outputs of root's or of daemon's: made-up records
    // naming the outputs now there by device and inode (with a kept copy of his), a `none` line
    // naming an output he did not make, a record naming nothing, each also held under his flock;
    // and one naming only a file of his own at the MGF file's name, killed or held. What names no
    // file of his blocks nothing and leaves his directory as it is; what does blocks with a text
    // naming him, and root's mend, done as written, gives back the outputs before the plant
    // without moving or removing a file of root's or of the owner's.
    if (::geteuid() != 0) GTEST_SKIP() << "files and runs of other users need root";
    if (!keepsModes()) GTEST_SKIP() << "the file system keeps no modes (FAT, exFAT)";
    constexpr uid_t kDaemon = 1;
    const Start nobody = asNobody();
    const std::string who = "another user, nobody (user id 65534)";
    const fs::path work = acquisition / "zarn.work-pl4nt1";
    const auto fileId = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    const auto record = [](const std::string& body) {
        const std::string text = "zarn commit 3\n" + body;
        char end[32];
        std::snprintf(end, sizeof end, "end\t%08lx\n",
                      ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
        return text + end;
    };
    enum class Plant {
        MadeUp,        // lines naming the owner's outputs now there by device and inode, with a kept copy of his
        Nothing,       // a record naming nothing
        HisMgf,        // a `none` line naming his own file at the MGF file's name (the owner had none)
        HisMgfKept,    // an `earlier` line naming his own file there, its kept copy nowhere
        KeptOverEmpty  // an `earlier` line whose kept copy of his stands over the empty MGF file's name
    };
    struct Row {
        const char* name;
        Plant plant;
        bool held;  // another process holds his work directory (which this run's lock on the acquisition outweighs)
    };
    int blocked = 0, mended = 0;
    for (const bool sticky : {true, false}) {
        for (const uid_t owner : {uid_t{0}, kDaemon}) {
            Start start = nobody;
            start.user = owner;
            if (owner == 0) start = Start{};
            for (const Row row :
                 {Row{"made-up lines naming the outputs now there", Plant::MadeUp, false},
                  Row{"made-up lines naming the outputs now there, held", Plant::MadeUp, true},
                  Row{"a record naming nothing", Plant::Nothing, false},
                  Row{"a line naming only his own file", Plant::HisMgf, false},
                  Row{"a line naming only his own file, held", Plant::HisMgf, true},
                  Row{"an earlier line naming his own file, kept nowhere", Plant::HisMgfKept, false},
                  Row{"his kept copy over the empty MGF file's name", Plant::KeptOverEmpty, false},
                  Row{"his kept copy over the empty MGF file's name, held", Plant::KeptOverEmpty, true}}) {
                SCOPED_TRACE(std::string(row.name) + " in a " + (sticky ? "1777" : "0777") + " directory of " +
                             (owner == 0 ? "root's" : "daemon's"));
                fs::remove_all(work);
                for (const auto& e : fs::directory_iterator(acquisition)) {
                    if (e.path().filename().string().rfind("zarn.work-", 0) == 0) fs::remove_all(e.path());
                }
                for (const char* output : {"ex.d.features", "ex.mgf"}) {
                    fs::remove(acquisition / output);
                    plant(acquisition, {{output, complete.at(output)}});
                    ASSERT_EQ(::chown((acquisition / output).c_str(), owner, owner), 0);
                }
                ASSERT_EQ(::chown(acquisition.c_str(), owner, owner), 0);
                fs::permissions(acquisition, sticky ? fs::perms::all | fs::perms::sticky_bit : fs::perms::all);
                fs::create_directory(work);
                std::string body;
                const bool hisMgf = row.plant == Plant::HisMgf || row.plant == Plant::HisMgfKept;
                // The owner had no MGF file (a fresh acquisition's name, or an MGF never written).
                if (hisMgf || row.plant == Plant::KeptOverEmpty) fs::remove(acquisition / "ex.mgf");
                if (hisMgf) {
                    // nobody puts his own at its name.
                    plant(acquisition, {{"ex.mgf", "his mgf"}});
                    ASSERT_EQ(::chown((acquisition / "ex.mgf").c_str(), kNobody, kNobody), 0);
                    body = std::string(row.plant == Plant::HisMgf ? "none\tex.mgf\tex.mgf.new-3\t\t"
                                                                  : "earlier\tex.mgf\tex.mgf.new-3\tex.mgf.kept-4\t") +
                           fileId(acquisition / "ex.mgf") + "\n";
                } else if (row.plant == Plant::KeptOverEmpty) {
                    body = "earlier\tex.mgf\tex.mgf.new-2\tex.mgf.kept-2\t1:1\n";
                    plant(work, {{"ex.mgf.kept-2", "his mgf"}});
                } else if (row.plant == Plant::MadeUp) {
                    body = "earlier\tex.d.features\tex.d.features.new-7\tex.d.features.kept-5\t" +
                           fileId(acquisition / "ex.d.features") + "\n" + "none\tex.mgf\tex.mgf.new-3\t\t" +
                           fileId(acquisition / "ex.mgf") + "\n";
                    plant(work, {{"ex.d.features.kept-5", "his features"}});
                }
                plant(work, {{"zarn.commit", record(body)}});
                for (const auto& e : fs::directory_iterator(work))
                    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
                ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
                fs::permissions(work, fs::perms(0755));
                const int holder = row.held ? ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
                if (row.held) {
                    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
                }
                const auto planted = listingWithOwners(acquisition);
                std::map<std::string, std::string> his;
                for (const auto& [name, entry] : planted) {
                    if (name.rfind("zarn.work-pl4nt1", 0) == 0) his[name] = entry;
                }
                const auto hisNow = [&] {
                    std::map<std::string, std::string> now;
                    for (const auto& [name, entry] : listingWithOwners(acquisition)) {
                        if (name.rfind("zarn.work-pl4nt1", 0) == 0) now[name] = entry;
                    }
                    return now;
                };
                const int reading = finish(startProgram(writingNothingArguments(acquisition), log, 0, "", start));
                const std::string readingText = bytes(log);
                EXPECT_TRUE(exitedWith(reading, 0)) << readingText;
                EXPECT_EQ(differences(listingWithOwners(acquisition), planted), "") << readingText;
                const int writing = finish(startProgram(startArguments(acquisition), log, 0, "", start));
                const std::string text = bytes(log);
                EXPECT_EQ(differences(hisNow(), his), "") << text;
                if (row.plant == Plant::KeptOverEmpty) {
                    // A kept copy over an empty name alone shows no commit: one WARN names it with his
                    // directory, no mend is given, and the owner's run puts its own outputs in place.
                    for (const std::string& said : {readingText, text}) {
                        EXPECT_NE(
                            said.find("[WARN ] vexo.zarn.PendingOutputs: Left the work directory '" + work.string() +
                                      "' of " + who + ", as it is: it holds 'zarn.work-pl4nt1/ex.mgf.kept-2'"),
                            std::string::npos)
                            << said;
                        EXPECT_EQ(said.find("restores the earlier outputs"), std::string::npos) << said;
                    }
                    EXPECT_TRUE(exitedWith(writing, 0)) << text;
                    for (const char* output : {"ex.d.features", "ex.mgf"}) {
                        EXPECT_EQ(bytes(acquisition / output), complete.at(output)) << output;
                        struct stat st {};
                        ASSERT_EQ(::lstat((acquisition / output).c_str(), &st), 0);
                        EXPECT_EQ(st.st_uid, owner) << output;
                    }
                    if (holder >= 0) ::close(holder);
                    continue;
                }
                if (!hisMgf) {
                    // Nothing of his stands where the record says: it stops nothing.
                    EXPECT_TRUE(exitedWith(writing, 0)) << text;
                    EXPECT_NE(text.find("Left the work directory '" + work.string() + "' of " + who +
                                        ", as it is: its commit record describes no commit of the outputs now there"),
                              std::string::npos)
                        << text;
                    EXPECT_EQ(text.find("[WARN ] vexo.zarn.PendingOutputs"), std::string::npos) << text;
                    for (const char* output : {"ex.d.features", "ex.mgf"})
                        EXPECT_EQ(bytes(acquisition / output), complete.at(output));
                    if (holder >= 0) ::close(holder);
                    continue;
                }
                ++blocked;
                EXPECT_TRUE(exitedWith(writing, 1)) << text;
                EXPECT_EQ(differences(listingWithOwners(acquisition), planted), "") << text;
                // Held or not: every commit holds the acquisition's lock, which this run holds.
                const std::string named = "the commit of the outputs by " + who +
                                          ", was killed: his work directory 'zarn.work-pl4nt1' holds its record, "
                                          "outputs now: 'ex.mgf' " +
                                          (row.plant == Plant::HisMgf ? "is new (no earlier one)"
                                                                      : "is new, and its earlier one is kept nowhere") +
                                          "; his next run on the acquisition undoes it";
                EXPECT_NE(text.find("Cannot put the outputs in place in '" + acquisition.string() + "': " + named),
                          std::string::npos)
                    << text;
                EXPECT_NE(text.find("; this run changed nothing"), std::string::npos) << text;
                if (holder >= 0) ::close(holder);
                // The mend the text gives (to root, whoever reads it), done as written.
                const std::string opening = owner == 0 ? "as root, " : "root can undo it by hand: ";
                ASSERT_TRUE(followTheMend(acquisition, text, opening)) << text;
                EXPECT_FALSE(fs::exists(acquisition / "ex.mgf")) << text;
                EXPECT_EQ(bytes(acquisition / "ex.d.features"), complete.at("ex.d.features"));
                struct stat st {};
                ASSERT_EQ(::lstat((acquisition / "ex.d.features").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, owner);
                EXPECT_EQ(listingWithOwners(acquisition).at("ex.d.features"), planted.at("ex.d.features"));
                ++mended;
            }
        }
    }
    EXPECT_GT(blocked, 0);
    EXPECT_GT(mended, 0);
    ::chown(acquisition.c_str(), 0, 0);
    fs::permissions(acquisition, fs::perms::owner_all);
}

TEST_F(OutputsKept, AWorkDirectorySwappedAtAnyHeldStepOfTheCommitNeitherRemovesHisFilesNorEndsTheRunBadly) {
    // In a directory that others may write without the sticky bit, nobody renames root's work
    // directory aside while its commit is held after each step, and puts his own at its name with
    // a "zarn.commit" and a kept copy's name in it. The commit goes on in its own directory,
    // ends 0 with the new outputs, removes its own directory wherever he put it, and leaves his.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's swaps need root";
    if (!keepsModes()) GTEST_SKIP() << "the file system keeps no modes (FAT, exFAT)";
    asNobody();  // the scratch directory becomes one he may enter
    fs::permissions(acquisition, fs::perms::all);
    const fs::path hold = dir.file("hold");
    const std::map<std::string, std::string> earlier = {{"ex.d.features", "earlier features"},
                                                        {"ex.mgf", "earlier mgf"}};
    for (int step = 1; step <= kLastStep; ++step) {
        SCOPED_TRACE("swapped after step " + std::to_string(step));
        for (const auto& e : fs::directory_iterator(acquisition)) {
            if (e.path().filename().string().rfind("zarn.work-", 0) == 0) fs::remove_all(e.path());
        }
        for (const auto& [name, text] : earlier) {
            fs::remove(acquisition / name);
            plant(acquisition, {{name, text}});
        }
        Start start{hold.string()};
        start.commitStep = step;
        const pid_t pid = startZarn(acquisition, log, 0, start);
        ASSERT_TRUE(awaitHold(pid, hold)) << bytes(log);
        const auto works = workDirectoriesIn(acquisition);
        ASSERT_EQ(works.size(), 1u);
        const fs::path work = acquisition / works.front();
        const pid_t swapper = ::fork();
        if (swapper == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
            if (::rename(work.c_str(), (work.string() + ".aside").c_str()) != 0 || ::mkdir(work.c_str(), 0755) != 0)
                ::_exit(1);
            for (const char* name : {"zarn.commit", "ex.d.features.kept-1", "ex.mgf.new-2"}) {
                const int fd = ::open((work / name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                if (fd < 0 || ::write(fd, "his", 3) != 3) ::_exit(2);
                ::close(fd);
            }
            ::_exit(0);
        }
        int swapped = 0;
        ::waitpid(swapper, &swapped, 0);
        ASSERT_TRUE(exitedWith(swapped, 0)) << swapped;
        fs::remove(hold);
        const int status = finish(pid);
        const std::string text = bytes(log);
        EXPECT_TRUE(exitedWith(status, 0)) << text;
        for (const char* name : {"zarn.commit", "ex.d.features.kept-1", "ex.mgf.new-2"}) {
            EXPECT_EQ(bytes(work / name), "his") << name << "\n" << text;
        }
        EXPECT_FALSE(fs::exists(work.string() + ".aside")) << text;
        for (const char* output : {"ex.d.features", "ex.mgf"})
            EXPECT_EQ(bytes(acquisition / output), complete.at(output));
        fs::remove_all(work);
    }
    fs::permissions(acquisition, fs::perms::owner_all);
}

TEST_F(OutputsKept, AWorkDirectoryRemovedBetweenItsOpenAndItsLockIsMadeAgainAndTheRunEndsWell) {
    // A second run of the same user takes the first run's brand-new, not yet held work directory
    // for a killed run's and removes it; the first run makes another and ends as a lone run does.
    const fs::path hold = dir.file("hold");
    Start start;
    start.environment = {{"ZARN_TEST_HOLD_WORK_DIRECTORY", hold.string()}};
    const pid_t first = startZarn(acquisition, log, 0, start);
    ASSERT_TRUE(awaitHold(first, hold)) << bytes(log);
    const auto made = workDirectoriesIn(acquisition);
    ASSERT_EQ(made.size(), 1u);
    const fs::path secondLog = dir.file("second.log");
    EXPECT_TRUE(exitedWith(runWritingNothing(acquisition, secondLog), 0)) << bytes(secondLog);
    EXPECT_FALSE(fs::exists(acquisition / made.front())) << bytes(secondLog);
    fs::remove(hold);
    const int status = finish(first);
    EXPECT_TRUE(exitedWith(status, 0)) << bytes(log);
    EXPECT_EQ(contents(acquisition), complete) << bytes(log);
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
    // Root may put a link or a file at the MGF file's temporary in the run's work directory while
    // the commit runs (here held after keeping the earlier MGF file): the run ends 1 naming it,
    // gives the earlier outputs back, and the link's target stays as it was.
    const fs::path hold = dir.file("hold"), outside = dir.file("outside");
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a regular file");
        std::ofstream(outside) << "not the run's";
        Start start{hold.string()};
        start.commitStep = 4;
        const pid_t pid = startZarn(acquisition, log, 0, start);
        ASSERT_TRUE(awaitHold(pid, hold)) << bytes(log);
        const fs::path temporary = temporaryIn(acquisition, "ex.mgf.new-");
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
        // The run's work directory goes, with what was put into it.
        EXPECT_EQ(contents(acquisition), complete);
    }
}

TEST_F(OutputsKept, AnotherUsersFileBesideTheFeatureTemporaryIsNamedWithItsOwner) {
    // Root (the only other user who can) puts a file at a side-file name of the feature temporary
    // in the work directory of a run of nobody's, and gives it to a third user (nobody's own file
    // and root's are ones SQLite may use), with a mode that would let nobody write it: SQLite does
    // not use it, and the run ends 1 with an ERROR that names it and its owner, leaving the
    // earlier outputs as they were.
    if (::geteuid() != 0) GTEST_SKIP() << "starting a run as another user needs root";
    // An id Debian reserves and gives no user (its policy: 65000 to 65533).
    constexpr uid_t kStranger = 65533;
    const std::string owner = "another user, an unknown user (user id 65533)";
    const char* const suffixes[] = {"-wal", "-shm", "-journal"};
    // SQLite meets these names first where the finished file switches to its write-ahead log.
    // Written with its raw peaks, the file takes the run hundreds of milliseconds from its
    // opening to that switch, instead of a few: the stop after the opening comes well before it.
    std::vector<std::string> arguments = startArguments(acquisition);
    arguments.push_back("--FeatureWriter.writeRawPeaks");
    fs::permissions(acquisition, fs::perms::all | fs::perms::sticky_bit);
    // The earlier outputs are nobody's: root's in the sticky directory would end his run before
    // it makes a temporary.
    for (const char* name : {"ex.d.features", "ex.mgf"}) {
        ASSERT_EQ(::chown((acquisition / name).c_str(), kNobody, kNobody), 0);
    }
    const Start nobody = asNobody();
    int plantedRows = 0;
    for (const char* suffix : suffixes) {
        SCOPED_TRACE(suffix);
        const pid_t pid = startProgram(arguments, log, 0, "", nobody);
        ASSERT_TRUE(awaitRecord(pid, log, "Trying to open tims feature file")) << bytes(log);
        ::kill(pid, SIGSTOP);
        const fs::path temporary = temporaryIn(acquisition, "ex.d.features.new-");
        ASSERT_FALSE(temporary.empty());
        const fs::path planted = temporary.string() + suffix;
        // A file the run has made already is its own: then the stop came too late for this row.
        const int fd = ::open(planted.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) {
            ::kill(pid, SIGCONT);
            std::cout << "the run had made its " << suffix << " already\n";
            finish(pid);
            continue;
        }
        ++plantedRows;
        EXPECT_EQ(::write(fd, "x", 1), 1);
        EXPECT_EQ(::fchmod(fd, 0666), 0);
        EXPECT_EQ(::fchown(fd, kStranger, kStranger), 0);
        ::close(fd);
        ::kill(pid, SIGCONT);
        const int status = finish(pid);
        const std::string text = bytes(log);
        EXPECT_TRUE(exitedWith(status, 1)) << text;
        EXPECT_EQ(text.find("Committed output file"), std::string::npos) << text;
        EXPECT_NE(text.find("('" + planted.string() + "' belongs to " + owner + ", who may not write '" +
                            temporary.string() + "'; SQLite does not use it; "),
                  std::string::npos)
            << text;
        std::error_code ec;
        fs::remove(planted, ec);
        // The run's work directory goes, with what was put into it.
        EXPECT_EQ(contents(acquisition), complete);
    }
    if (plantedRows == 0) GTEST_SKIP() << "every stop came after the run had made its side files";
}

/// Records a run never undoes. In an abandoned work directory of the run's own user without a
/// kept copy, a record that names what is no output, is damaged, or that the run may not read:
/// the work directory goes with a WARN and the run goes on. Another user's work directory with
/// such a record (one INFO record names it), and another user's record of the previous layout (with a
/// kept copy it names), stay as they are: a run that writes nothing ends 0, one that `writes`
/// ends 1 at the previous layout's record, naming it and its owner, before replacing anything.
void OutputsKept::checkPlantedRecords(bool writes) {
    const std::string header = "zarn commit 2\n";
    const std::string line = "earlier\tex.d.features\tex.d.features.new-5\tex.d.features.kept-4\t1:2\n";
    struct Row {
        const char* name;
        std::string record;       // the text at zarn.commit; empty: a directory is there
        const char* reason;       // why it is not undone, as the run says; empty: it says nothing
        bool nobodyRuns = false;  // the program runs as nobody (and the work directory is his)
        bool nobodyOwns = false;  // the work directory belongs to nobody, the run is root's
        std::map<std::string, std::string> planted = {};  // in the work directory
        mode_t mode = 0644;                               // the record's
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"the raw data named", header + "none\tanalysis.wmx_bin\tanalysis.wmx_bin.new-5\t\t1:2\n",
         "it names 'analysis.wmx_bin', not an output of this acquisition", false, false,
         {{"analysis.wmx_bin.new-5", "planted"}}},
        {"a subdirectory named", header + "none\tsub\tsub.new-3\t\t1:2\n", "it names 'sub', not an output of this acquisition"},
        {"an output named twice", header + line + line, "it names 'ex.d.features' twice"},
        {"a line without the new file", header + "none\tex.mgf\tex.mgf.new-6\t\t\n",
         "it is not a record this program writes: line 2 is malformed"},
        {"cut inside a line", header + "earlier\tex.d.features\tex.d.features.new-5\tex.d.features.ke",
         "it is not a record this program writes: its last line is cut"},
        {"CRLF line ends", "zarn commit 2\r\n" + line, "it is not a record this program writes: its first line is not 'zarn commit 3'"},
        {"the previous layout's form", "zarn commit 1\nearlier\tex.d.features\tex.d.features.new-5\tex.d.features.kept-4\n",
         "it is not a record this program writes: its first line is not 'zarn commit 3'"},
        {"a directory at the record's name", "", "it cannot be read whole"},
        {"a record the run may not read", header + line, "it cannot be read (Permission denied)", true, false, {}, 0},
        {"another user's damaged record", header + line.substr(0, 20), "", false, true},
        {"another user's record naming the raw data", header + "none\tanalysis.wmx\tanalysis.wmx.new-5\t\t1:2\n", "",
         false, true},
    };
    // clang-format on
    const bool root = ::geteuid() == 0;
    const fs::path work = acquisition / "zarn.work-p1a2n3";
    for (const auto& row : rows) {
        if ((row.nobodyRuns || row.nobodyOwns) && !root) {
            std::cout << "skipped, it needs root: " << row.name << "\n";
            continue;
        }
        SCOPED_TRACE(std::string(row.name) + (writes ? ", a run that writes" : ", a run that writes nothing"));
        fs::remove_all(work);
        fs::remove_all(acquisition / "sub");
        fs::permissions(acquisition, row.nobodyRuns ? fs::perms::all : fs::perms::owner_all);
        plant(acquisition, {{"ex.d.features", complete.at("ex.d.features")}, {"ex.mgf", complete.at("ex.mgf")}});
        fs::create_directory(acquisition / "sub");
        plant(acquisition / "sub", {{"inside", "a file"}});
        fs::create_directory(work);
        fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        plant(work, row.planted);
        const fs::path record = work / "zarn.commit";
        if (row.record.empty()) {
            fs::create_directory(record);
        } else {
            plant(work, {{"zarn.commit", row.record}});
            ::chmod(record.c_str(), row.mode);
        }
        if (row.nobodyRuns || row.nobodyOwns) {
            for (const auto& e : fs::directory_iterator(work))
                ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
        }
        const auto before = listingWithOwners(acquisition);
        const int status =
            finish(startProgram(writes ? startArguments(acquisition) : writingNothingArguments(acquisition), log, 0, "",
                                row.nobodyRuns ? asNobody() : Start{}));
        const std::string text = bytes(log);
        EXPECT_TRUE(exitedWith(status, 0)) << text;
        if (row.nobodyOwns) {
            // Another user's: neither read as a record of ours nor changed; one record names it.
            const std::string named = "[INFO ] vexo.zarn.PendingOutputs: Left the work directory '" + work.string() +
                                      "' of another user, nobody (user id 65534), as it is: its commit record "
                                      "describes no commit of the outputs now there\n";
            EXPECT_NE(text.find(named), std::string::npos) << text;
            EXPECT_EQ(text.find("zarn.work-p1a2n3", text.find(named) + named.size()), std::string::npos) << text;
            EXPECT_EQ(text.rfind("zarn.work-p1a2n3", text.find(named)), std::string::npos) << text;
            // A run that writes replaces the outputs beside it.
            auto after = listingWithOwners(acquisition), unchanged = before;
            for (const char* output : {"ex.d.features", "ex.mgf"}) {
                EXPECT_EQ(bytes(acquisition / output), complete.at(output));
                if (writes) after.erase(output), unchanged.erase(output);
            }
            EXPECT_EQ(differences(after, unchanged), "") << text;
            continue;
        }
        EXPECT_NE(text.find("[WARN ] vexo.zarn.PendingOutputs: Removing '" + work.string() +
                            "', whose commit record cannot be used (" + row.reason +
                            "): it holds no kept copy of an earlier output"),
                  std::string::npos)
            << text;
        EXPECT_FALSE(fs::exists(fs::symlink_status(work))) << text;
        auto after = contents(acquisition);
        EXPECT_EQ(after.erase("sub"), 1u);
        EXPECT_EQ(after, complete) << text;
    }
    // Another user's record of the previous layout, with the kept copy it names: his to undo.
    SCOPED_TRACE(std::string("another user's record of the previous layout") +
                 (writes ? ", a run that writes" : ", a run that writes nothing"));
    if (!root) {
        std::cout << "skipped, it needs root: another user's record of the previous layout\n";
        return;
    }
    fs::remove_all(work);
    fs::remove_all(acquisition / "sub");
    fs::permissions(acquisition, fs::perms::all | fs::perms::sticky_bit);
    const fs::path record = acquisition / "zarn.commit";
    plant(acquisition, {{"zarn.commit", "zarn commit 1\nearlier\tex.d.features\t\tex.d.features.kept-9\n"},
                        {"ex.d.features.kept-9", "his earlier features"}});
    for (const char* name : {"zarn.commit", "ex.d.features.kept-9"}) {
        ASSERT_EQ(::chown((acquisition / name).c_str(), kNobody, kNobody), 0);
    }
    const auto before = listingWithOwners(acquisition);
    const int status =
        finish(startProgram(writes ? startArguments(acquisition) : writingNothingArguments(acquisition), log));
    const std::string text = bytes(log);
    const std::string why =
        "it belongs to another user, nobody (user id 65534): only his run undoes it (as the earlier release did), or "
        "he or root removes it after renaming the kept copies it names back";
    if (writes) {
        EXPECT_TRUE(exitedWith(status, 1)) << text;
        EXPECT_NE(text.find("Cannot put the outputs in place in '" + acquisition.string() + "': the commit record '" +
                            record.string() + "' of an earlier release is not this run's to undo (" + why +
                            "); this run changed nothing"),
                  std::string::npos)
            << text;
    } else {
        EXPECT_TRUE(exitedWith(status, 0)) << text;
        EXPECT_NE(text.find("[WARN ] vexo.zarn.PendingOutputs: Left the commit record '" + record.string() +
                            "' of an earlier release as it is: " + why + "; no output was moved or removed"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(differences(listingWithOwners(acquisition), before), "") << text;
    fs::remove(record);
    fs::remove(acquisition / "ex.d.features.kept-9");
    fs::permissions(acquisition, fs::perms::owner_all);
}

TEST_F(OutputsKept, APlantedOrDamagedRecordMovesNoOutputAndARunThatWritesNothingEndsWell) {
    checkPlantedRecords(false);
}

TEST_F(OutputsKept, APlantedOrDamagedRecordMovesNoOutputAndOnlyAnotherUsersOldRecordStopsARunThatWrites) {
    checkPlantedRecords(true);
}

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
    EXPECT_NE(bytes(log).find("/zarn.commit' as it is: the file system takes no locks, so another run's commit in "
                              "progress cannot be told from a killed one"),
              std::string::npos)
        << bytes(log);
    EXPECT_EQ(contents(acquisition), killed);
    EXPECT_TRUE(exitedWith(finish(startProgram(startArguments(acquisition), log, 0, "", start)), 0)) << bytes(log);
    EXPECT_NE(bytes(log).find("Undid the unfinished commit of the outputs in"), std::string::npos) << bytes(log);
    // One record of what the run did with the record: its commit's.
    EXPECT_EQ(bytes(log).find("Left the commit record"), std::string::npos) << bytes(log);
    EXPECT_EQ(contents(acquisition), complete);
}

/// An exFAT volume of FUSE's driver on a loop device over an image file in `scratch`, mounted
/// at "<scratch>/volume" until destroyed: a file system that keeps no owners or modes and takes
/// no hard links, no unnamed files and no exclusive renames. Needs root, a loop device, /dev/fuse
/// and the exfatprogs and exfat-fuse packages; `unavailable()` says which one is missing.
class ExfatVolume {
public:
    explicit ExfatVolume(const fs::path& scratch) : mountPoint_(scratch / "volume") {
        using vexo::testing::runCommand;
        using vexo::testing::shellQuoted;
        if (::geteuid() != 0) {
            unavailable_ = "mounting a volume needs root";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            unavailable_ = "no /dev/fuse";
            return;
        }
        const fs::path image = scratch / "exfat.img";
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, 64u << 20);
        const auto attached = runCommand("losetup --find --show " + shellQuoted(image.string()) + " 2>&1");
        if (attached.exitCode != 0) {
            unavailable_ = "no loop device: " + attached.output;
            return;
        }
        device_ = attached.output.substr(0, attached.output.find('\n'));
        fs::create_directory(mountPoint_);
        for (const std::string& command :
             {"mkfs.exfat " + shellQuoted(device_),
              "mount.exfat-fuse " + shellQuoted(device_) + " " + shellQuoted(mountPoint_.string())}) {
            const auto run = runCommand(command + " 2>&1");
            if (run.exitCode != 0) {
                unavailable_ = command + ": " + run.output;
                return;
            }
        }
        mounted_ = true;
    }
    ~ExfatVolume() {
        if (mounted_) vexo::testing::runCommand("umount " + vexo::testing::shellQuoted(mountPoint_.string()));
        if (!device_.empty()) vexo::testing::runCommand("losetup --detach " + vexo::testing::shellQuoted(device_));
    }
    ExfatVolume(const ExfatVolume&) = delete;
    ExfatVolume& operator=(const ExfatVolume&) = delete;

    const std::string& unavailable() const { return unavailable_; }
    const fs::path& mountPoint() const { return mountPoint_; }

private:
    fs::path mountPoint_;
    std::string device_;
    bool mounted_ = false;
    std::string unavailable_;
};

// On exFAT, which keeps no owners or modes and takes no hard links or exclusive renames, the
// commit's tables hold as on the scratch directory's file system: the lone run's outputs byte for
// byte, all earlier or all new outputs after a kill at each step or at random, four runs at once,
// and nothing left behind.
TEST_F(OutputsKept, OnAFuseExfatVolumeTheCommitsTablesHold) {
    const ExfatVolume volume(dir.path().string());
    if (!volume.unavailable().empty()) GTEST_SKIP() << volume.unavailable();
    const fs::path set = volume.mountPoint() / "ex.d";
    const std::string make = std::string("'") + MAKE_TIMS_DATASET_PATH + "' --out '" +
                             (volume.mountPoint() / "ex").string() + "' --msms dorix > /dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // The outputs name the acquisition's path: a lone run on the volume is what the others must
    // leave, with the files and names of the lone run on the scratch directory.
    EXPECT_TRUE(exitedWith(runZarn(set, log), 0)) << bytes(log);
    const auto lone = contents(set);
    EXPECT_EQ(namesOf(lone), namesOf(complete));
    complete = lone;
    {
        SCOPED_TRACE("kills at each step");
        checkKillsAtEveryStep(set);
    }
    {
        SCOPED_TRACE("kills at random moments");
        checkKillsAtRandomMoments(set, 8);
    }
    {
        SCOPED_TRACE("four runs at once");
        checkFourRunsAtOnce(set, 1);
    }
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

TEST(TemporaryModes, TemporariesAreTheOwnersOnlyInAWorkDirectoryOthersMayReadAndOutputsGetTheUmasksMode) {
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
        const auto works = workDirectoriesIn(set);
        EXPECT_EQ(works.size(), 1u);
        for (const auto& work : works) {
            struct stat st {};
            if (::lstat((set / work).c_str(), &st) == 0) {
                EXPECT_EQ(st.st_mode & 07777, 0755u) << work;
            }
            for (const auto& e : fs::directory_iterator(set / work)) {
                if (!isTemporary(e.path().filename().string()) || ::lstat(e.path().c_str(), &st) != 0) continue;
                EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
                ++seen;
            }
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

TEST_F(OutputsKept, AParentAfterALinkIntoAnotherAcquisitionNamesTheOutputsAfterTheDirectoryReached) {
    // ex.d/ylink -> ../y.d/sub: "ex.d/ylink/.." is y.d for the kernel, which the run reads.
    const fs::path other = dir.file("y.d");
    fs::create_directory(other);
    for (const auto& [name, text] : complete) {
        if (name.rfind("ex.", 0) != 0 && !fs::is_directory(acquisition / name)) plant(other, {{name, text}});
    }
    fs::create_directory(other / "sub");
    fs::create_directory_symlink("../y.d/sub", acquisition / "ylink");
    const WorkingDirectory in(dir.path().string(), dir.path().string());
    std::vector<std::string> arguments = startArguments(acquisition);
    arguments.at(1) = "ex.d/ylink/..";
    ASSERT_TRUE(exitedWith(finish(startProgram(arguments, log)), 0)) << bytes(log);
    EXPECT_TRUE(fs::is_regular_file(other / "y.d.features")) << bytes(log);
    EXPECT_TRUE(fs::is_regular_file(other / "y.mgf")) << bytes(log);
    EXPECT_FALSE(fs::exists(other / "ex.d.features")) << bytes(log);
    EXPECT_FALSE(fs::exists(other / "ex.mgf")) << bytes(log);
    fs::remove(acquisition / "ylink");
    EXPECT_EQ(contents(acquisition), complete);
    EXPECT_EQ(workDirectoriesIn(other), std::vector<std::string>{});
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

// ---------------------------------------------------------------------------------------------
// Another user's swaps at the names a run makes or renames in the acquisition directory.

namespace {

enum class Swap { SymbolicLink, HardLink, Fifo, File };

const char* swapName(Swap s) {
    switch (s) {
        case Swap::SymbolicLink: return "a symbolic link";
        case Swap::HardLink: return "a hard link";
        case Swap::Fifo: return "a fifo";
        case Swap::File: return "his file";
    }
    return "";
}

/// Starts a process of the user `user` that watches `dir`: the first time `name` appears there
/// or holds another file than at the start (for "zarn.work-": the first work directory that
/// appears), it renames it to "<name>.aside" and puts `swap` at the name: a link to `outside` (a
/// symbolic link to `outsideDirectory` for a work directory), a fifo, or a file (a directory) of
/// his own. With `before`, where the name is free at the start, it puts it there at once. Its
/// status: 0 swapped, 1 the rename was refused, 2 planted before, 3 the name never appeared.
pid_t startSwapper(uid_t user, const fs::path& dir, const std::string& name, Swap swap, bool before,
                   const fs::path& outside, const fs::path& outsideDirectory) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(126);
    const bool work = name == "zarn.work-";
    const auto put = [&](const std::string& path) {
        switch (swap) {
            case Swap::SymbolicLink: return ::symlink((work ? outsideDirectory : outside).c_str(), path.c_str());
            case Swap::HardLink: return ::link(outside.c_str(), path.c_str());
            case Swap::Fifo: return ::mkfifo(path.c_str(), 0666);
            case Swap::File: {
                if (work) return ::mkdir(path.c_str(), 0777);
                const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
                if (fd < 0) return -1;
                const ssize_t n = ::write(fd, "his", 3);
                ::close(fd);
                return n == 3 ? 0 : -1;
            }
        }
        return -1;
    };
    const std::string fixed = (dir / name).string();
    struct stat start {};
    const bool existed = !work && ::lstat(fixed.c_str(), &start) == 0;
    if (before && !work && !existed) ::_exit(put(fixed) == 0 ? 2 : 4);
    for (int i = 0; i < 2'000'000; ++i) {
        std::string found;
        if (work) {
            if (DIR* d = ::opendir(dir.c_str())) {
                while (const dirent* e = ::readdir(d)) {
                    const std::string n = e->d_name;
                    if (n.rfind(name, 0) == 0 && n.size() == 16) found = (dir / n).string();
                }
                ::closedir(d);
            }
        } else {
            struct stat now {};
            if (::lstat(fixed.c_str(), &now) == 0 && (!existed || now.st_ino != start.st_ino)) found = fixed;
        }
        if (!found.empty()) {
            if (::rename(found.c_str(), (found + ".aside").c_str()) != 0) ::_exit(1);
            ::_exit(put(found) == 0 ? 0 : 5);
        }
        ::usleep(100);
    }
    ::_exit(3);
}

/// A set, the arguments of a run on it, and the names that run makes or renames there.
struct SwapSet {
    fs::path pristine;  // earlier outputs in place, no store and no cache
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;
    std::string sqlite;  // the store or the cache the run makes
};

/// The swaps table at the names `atWorkDirectory` says: the work directory's, or the outputs' and
/// the store's or the cache's.
void checkSwaps(bool atWorkDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's swaps need root";
    constexpr uid_t kNobody = 65534;
    vexo::testing::ScratchDirectory dir{"swaps"};
    fs::permissions(dir.path().string(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path base = dir.path().string(), log = dir.file("zarn.log");
    // A recalibration of a 4d set (it makes calibration.sqlite) and a 3d run (it makes analysis.sqlite).
    const std::string calibrants =
        "(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,1246.7628,1382.7377,"
        "1518.7125,1654.6874)";
    const std::string made = std::string("'") + MAKE_TIMS_DATASET_PATH + "' --out '" + (base / "cal").string() +
                             "' --compounds 20 --msms dorix --calibrants --mass-error-ppm 8 > /dev/null";
    ASSERT_EQ(std::system(made.c_str()), 0);
    ASSERT_TRUE(makeLcmsSet(base / "lcms.d", "--spectra 200 --compounds 20 --msms 3"));
    std::vector<std::string> recalibration = {"--ff", "4d", "-i", (base / "run" / "cal.d").string()};
    const auto& required = vexo::zarn::testing::kOtherRequired;
    recalibration.insert(recalibration.end(), required.begin(), required.end());
    recalibration.insert(recalibration.end(),
                         {"-o", "-f", "--FeatureWriter.enableMsms", "--MsDeisotoping.timsRasterClusters",
                          "--Workflow.calibrationMode", "doRecalibration", "-r", calibrants});
    std::vector<SwapSet> sets = {
        {base / "cal.d", recalibration, {"cal.d.features", "cal.mgf"}, "calibration.sqlite"},
        {base / "lcms.d", lcmsArguments(base / "run" / "lcms.d"), {"lcms.d.features", "lcms.mgf"}, "analysis.sqlite"},
    };
    const fs::path tmp = dir.file("tmp");
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    // Each set's lone run, twice: the second, with the first's outputs in place as every row has
    // them, writes what a row's run must write.
    std::map<std::string, std::string> lone;
    for (const auto& set : sets) {
        const fs::path run = base / "run" / set.pristine.filename();
        fs::create_directories(run.parent_path());
        fs::copy(set.pristine, run, fs::copy_options::recursive);
        for (int i = 0; i < 2; ++i) {
            fs::remove(run / set.sqlite);
            ASSERT_TRUE(exitedWith(finish(startProgram(set.arguments, log, 0, tmp.string())), 0)) << bytes(log);
        }
        for (const auto& o : set.outputs) lone[o] = bytes(run / o);
        fs::remove(set.pristine / set.sqlite);
        for (const auto& o : set.outputs) fs::copy_file(run / o, set.pristine / o);
        fs::remove_all(run);
    }
    const fs::path outsideDirectory = dir.file("outside");
    const fs::path outside = outsideDirectory / "target";
    int swaps = 0, refused = 0;
    for (const auto& set : sets) {
        std::vector<std::string> names = set.outputs;
        names.push_back(set.sqlite);
        const std::vector<std::string> swapped = atWorkDirectory ? std::vector<std::string>{"zarn.work-"} : names;
        for (const fs::perms mode : {fs::perms::all, fs::perms::all | fs::perms::sticky_bit}) {
            const bool sticky = (mode & fs::perms::sticky_bit) != fs::perms::none;
            for (const auto& name : swapped) {
                for (const Swap swap : {Swap::SymbolicLink, Swap::HardLink, Swap::Fifo, Swap::File}) {
                    if (swap == Swap::HardLink && name == "zarn.work-") continue;  // no hard link to a directory
                    // In a sticky directory he cannot move the run's files: he puts his at a name first.
                    const bool before = sticky && name == set.sqlite;
                    SCOPED_TRACE(std::string(swapName(swap)) + " at '" + name + "' " +
                                 (before ? "before the run" : "right after it appears") + " in a " +
                                 (sticky ? "1777" : "0777") + " directory, " + set.pristine.filename().string());
                    const fs::path run = base / "run" / set.pristine.filename();
                    fs::remove_all(base / "run");
                    fs::create_directories(run.parent_path());
                    fs::copy(set.pristine, run, fs::copy_options::recursive);
                    fs::permissions(run, mode);
                    fs::remove_all(outsideDirectory);
                    fs::create_directory(outsideDirectory);
                    std::ofstream(outside) << "outside";
                    ASSERT_EQ(::chown(outsideDirectory.c_str(), kNobody, kNobody), 0);
                    ASSERT_EQ(::chown(outside.c_str(), kNobody, kNobody), 0);
                    fs::permissions(outsideDirectory, fs::perms::all);
                    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::group_write | fs::perms::others_read |
                                                 fs::perms::others_write);
                    const pid_t swapper = startSwapper(kNobody, run, name, swap, before, outside, outsideDirectory);
                    if (before) {
                        int planted = 0;
                        ::waitpid(swapper, &planted, 0);
                        ASSERT_TRUE(exitedWith(planted, 2)) << planted;
                    }
                    const int status = finish(startProgram(set.arguments, log, 0, tmp.string()));
                    int swapStatus = 0;
                    if (!before) {
                        ::kill(swapper, SIGKILL);
                        ::waitpid(swapper, &swapStatus, 0);
                        if (exitedWith(swapStatus, 0)) ++swaps;
                        if (exitedWith(swapStatus, 1)) ++refused;
                    }
                    const std::string text = bytes(log);
                    EXPECT_TRUE(exitedWith(status, 0) || exitedWith(status, 1)) << status << "\n" << text;
                    // Nothing outside the acquisition written.
                    std::vector<std::string> outsideNames;
                    for (const auto& e : fs::directory_iterator(outsideDirectory)) {
                        outsideNames.push_back(e.path().filename().string());
                    }
                    EXPECT_EQ(outsideNames, std::vector<std::string>{"target"}) << text;
                    EXPECT_EQ(bytes(outside), "outside") << text;
                    // At each name the run's own file, or what he put there with the run's file beside it.
                    const auto runs = [](const fs::path& p) {
                        struct stat st {};
                        return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                               st.st_nlink == 1;
                    };
                    const auto his = [kNobody](const fs::path& p) {
                        struct stat st {};
                        return ::lstat(p.c_str(), &st) == 0 && st.st_uid == kNobody;
                    };
                    for (const auto& n : names) {
                        const fs::path at = run / n;
                        if (!fs::exists(fs::symlink_status(at))) continue;
                        EXPECT_TRUE(runs(at) || his(at)) << at << "\n" << text;
                    }
                    if (exitedWith(status, 0)) {
                        for (const auto& o : set.outputs) {
                            const fs::path mine = runs(run / o) ? run / o : run / (o + ".aside");
                            EXPECT_TRUE(runs(mine)) << o << "\n" << text;
                            EXPECT_EQ(bytes(mine), lone.at(o)) << o << "\n" << text;
                        }
                    }
                    // No record is left beside the outputs, and the run's work directory only
                    // with the record of an undo it could not finish (his file at an output's
                    // name), as its ERROR says.
                    const bool undoLeft =
                        exitedWith(status, 1) && text.find("/zarn.commit' stays, and ") != std::string::npos &&
                        text.find("the next run that can write the directory finishes undoing the commit") !=
                            std::string::npos;
                    for (const auto& e : fs::directory_iterator(run)) {
                        const std::string n = e.path().filename().string();
                        EXPECT_NE(n, "zarn.commit") << text;
                        // Where others may rename anything (no sticky bit), he can keep the run's
                        // emptied work directory under a name he gave it, as he could an output.
                        const bool hiddenByHim = !sticky && n.find(".aside") != std::string::npos &&
                                                 fs::is_directory(e.path()) && fs::is_empty(e.path());
                        if (n.rfind("zarn.work-", 0) == 0 && !his(e.path()) && !hiddenByHim &&
                            !(undoLeft && fs::exists(e.path() / "zarn.commit"))) {
                            ADD_FAILURE() << "the run left its work directory " << n << "\n" << text;
                        }
                    }
                    std::cout << swapName(swap) << " at '" << name << "' " << (sticky ? "1777" : "0777") << " "
                              << set.pristine.filename().string() << ": exit "
                              << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", swapper "
                              << (before                  ? 2
                                  : WIFEXITED(swapStatus) ? WEXITSTATUS(swapStatus)
                                                          : -1);
                    if (const auto at = text.find("[ERROR]"); at != std::string::npos) {
                        std::cout << ", " << text.substr(at, text.find('\n', at) - at);
                    }
                    std::cout << "\n";
                }
            }
        }
    }
    // The table means something only where he could swap.
    EXPECT_GT(swaps, 0);
    EXPECT_GT(refused, 0);
}

TEST(Swaps, AtTheOutputsTheStoreAndTheCacheNeitherLeadARunOutsideTheAcquisitionNorEndItWellWithOutputsNotItsOwn) {
    checkSwaps(false);
}

TEST(Swaps, AtTheWorkDirectorysNameNeitherLeadARunOutsideTheAcquisitionNorHoldItNorLeaveItsFiles) { checkSwaps(true); }

}  // namespace
