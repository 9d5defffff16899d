// The outputs of a run appear whole or not at all: a failing, interrupted or killed run leaves
// the outputs of the complete run before it byte for byte as they were and no temporary behind
// (a killed run's are removed by the next run), and complete runs on any number of cores write
// the same files.

#include "vexo/testing/scratch_directory.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

/// Every file of the directory with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = bytes(e.path());
    return files;
}

/// Starts zarn with `arguments` and its output into `log`; `cpus` > 0 pins it to that many cores,
/// a `tmpdir` that is not empty is its TMPDIR.
pid_t startProgram(const std::vector<std::string>& arguments, const fs::path& log, int cpus = 0,
                   const std::string& tmpdir = "") {
    std::vector<std::string> args = {ZARN_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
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
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

/// Starts zarn on the acquisition with the options of these runs.
pid_t startZarn(const fs::path& acquisition, const fs::path& log, int cpus = 0) {
    std::vector<std::string> args = {"-i", acquisition.string()};
    args.insert(args.end(), kOptions.begin(), kOptions.end());
    return startProgram(args, log, cpus);
}

/// Waits until the log holds `record` or the child has ended (at most 60 s); whether it holds it.
bool awaitRecord(pid_t pid, const fs::path& log, const std::string& record) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

/// Waits for the child; kills it after the hang guard of 120 s. The raw wait status.
int finish(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "zarn did not end within 120 s";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

int runZarn(const fs::path& acquisition, const fs::path& log, int cpus = 0) {
    return finish(startZarn(acquisition, log, cpus));
}

class OutputsKept : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string command = std::string("'") + MAKE_TIMS_DATASET_PATH + "' --out '" + dir.file("ex") +
                                    "' --msms dorix > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const int status = runZarn(acquisition, log);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        complete = contents(acquisition);
        ASSERT_EQ(complete.count("ex.d.features"), 1u);
        ASSERT_EQ(complete.count("ex.mgf"), 1u);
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

TEST_F(OutputsKept, RunsOnOneOrTwoCoresWriteTheSameFiles) {
    // On one core the run has no worker thread beside its own.
    for (const int cpus : {1, 2}) {
        SCOPED_TRACE(std::to_string(cpus) + " cores");
        const int status = runZarn(acquisition, log, cpus);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes(log);
        EXPECT_EQ(contents(acquisition), complete);
    }
}

TEST(TemporaryCaches, AreTheOwnersOnlyAndGoAfterAnInterruption) {
    // An older-format acquisition whose cache cannot be made beside it (a directory holds the
    // cache's name) is read through temporary caches in TMPDIR.
    vexo::testing::ScratchDirectory dir{"temporary-caches"};
    const fs::path set = dir.file("lcms.d"), tmp = dir.file("tmp"), log = dir.file("zarn.log");
    const std::string command = std::string("'") + RUV_SYNTH_PATH + "' --out '" + set.string() +
                                "' --spectra 400 --compounds 40 --msms 3 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::create_directory(set / "analysis.sqlite");
    fs::create_directory(tmp);
    std::vector<std::string> arguments = {"--ff", "3d", "-i", set.string()};
    const auto example = vexo::zarn::testing::exampleRunOptions();
    arguments.insert(arguments.end(), example.begin(), example.end());
    struct Case {
        int signal;
        const char* after;
    };
    const std::vector<Case> cases = {
        {SIGINT, "Generating new SQLite cache in tmpdir: "},  {SIGTERM, "Generating new SQLite cache in tmpdir: "},
        {SIGINT, "Created MGF file"},                         {SIGTERM, "MsmsSqliteOutput: Opened file"},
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

}  // namespace
