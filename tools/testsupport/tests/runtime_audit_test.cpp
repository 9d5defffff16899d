// The audit module of target testsupport-runtime-audit lets a program use oneTBB and OpenMP on the
// calling thread and ends it, naming the call, at the first use that hands their threads work or
// waits inside them; a program bound at load it ends at once, as it could not see the calls. It
// judges only the programs in the directory that ZARN_TEST_AUDITED_TREE names, and its message
// reaches the standard error a program started with also where the program has put another file
// there since.

#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

// The probe's directory as /proc/self/exe gives the probe's path: with its links resolved.
std::string probeDirectory() { return std::filesystem::canonical(RUNTIME_AUDIT_PROBE_PATH).parent_path().string(); }

std::string audited(const std::string& tree) { return "ZARN_TEST_AUDITED_TREE=" + shellQuoted(tree); }

// Runs the probe with the arguments under the module, its tree unset unless `environment` sets it.
vexo::testing::CommandResult probe(const std::string& arguments, const std::string& environment) {
    return runCommand("env -u ZARN_TEST_AUDITED_TREE " + environment +
                      " GLIBC_TUNABLES=glibc.rtld.optional_static_tls=0x200000 LD_AUDIT=" +
                      shellQuoted(RUNTIME_AUDIT_PATH) + " " + shellQuoted(RUNTIME_AUDIT_PROBE_PATH) + " " + arguments);
}

// The number of times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(RuntimeAudit, EndsAProgramAtItsFirstHandOverToTheRuntimesThreads) {
    struct Row {
        std::string mode;
        std::string call;  // a part of the mangled name the message gives; empty: the program runs to its end
    };
    const Row rows[] = {
        {"calling-thread", ""},
        {"parallel-for", "r15spawn"},
        {"graph", "r16submit"},
        {"openmp", "GOMP_parallel"},
        {"bounded-queue", "bounded_queue_monitor"},
    };
    for (const Row& row : rows) {
        const auto run = probe(row.mode, audited(probeDirectory()));
        if (row.call.empty()) {
            EXPECT_EQ(run.exitCode, 0) << row.mode << "\n" << run.output;
            EXPECT_NE(run.output.find("done\n"), std::string::npos) << row.mode << "\n" << run.output;
            continue;
        }
        EXPECT_EQ(run.exitCode, 97) << row.mode << "\n" << run.output;
        EXPECT_EQ(run.output.find("done\n"), std::string::npos) << row.mode << "\n" << run.output;
        EXPECT_EQ(run.output.rfind(std::string(RUNTIME_AUDIT_PROBE_PATH) + ": calls ", 0), 0u) << row.mode << "\n"
                                                                                               << run.output;
        EXPECT_EQ(occurrences(run.output, ": calls "), 1u) << row.mode << "\n" << run.output;
        EXPECT_NE(run.output.find(row.call), std::string::npos) << row.mode << "\n" << run.output;
        EXPECT_NE(run.output.find("zarn_thread_unjudged_cases"), std::string::npos) << row.mode << "\n" << run.output;
    }
}

TEST(RuntimeAudit, AProgramBoundAtLoadEndsAtItsFirstBindingIntoTheRuntimes) {
    const auto run = probe("calling-thread", audited(probeDirectory()) + " LD_BIND_NOW=1");
    EXPECT_EQ(run.exitCode, 97) << run.output;
    EXPECT_NE(run.output.find("binds its functions at load"), std::string::npos) << run.output;
}

// A program outside the tree (here the probe, with the tree elsewhere) runs as if the module were
// not there: bound at load, as Debian builds its programs, it runs to its end. (The probe uses the
// runtimes on the calling thread only, so that it runs without reports in a thread build.)
TEST(RuntimeAudit, JudgesOnlyTheProgramsInTheAuditedTree) {
    const vexo::testing::ScratchDirectory elsewhere("runtime-audit");
    const std::string directory = probeDirectory();
    struct Row {
        const char* what;
        std::string tree;  // the environment entry; empty: unset
        bool judged;
    };
    const Row rows[] = {
        {"no tree given: every program", "", true},
        {"the probe's directory", audited(directory), true},
        {"the probe's directory with a final slash", audited(directory + "/"), true},
        {"a directory above the probe's", audited(std::filesystem::path(directory).parent_path().string()), true},
        {"a name that the probe's directory begins with", audited(directory.substr(0, directory.size() - 1)), false},
        {"another directory", audited(elsewhere.path().string()), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto run = probe("calling-thread", row.tree + " LD_BIND_NOW=1");
        if (row.judged) {
            EXPECT_EQ(run.exitCode, 97) << run.output;
            EXPECT_NE(run.output.find("binds its functions at load"), std::string::npos) << run.output;
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_EQ(run.output, "done\n");
        }
    }
}

// As a case whose standard error gtest captures: the capture's file at descriptor 2 is lost with
// the process, the standard error it started with is the test's log.
TEST(RuntimeAudit, ItsMessageReachesTheStandardErrorTheProgramStartedWith) {
    const vexo::testing::ScratchDirectory dir("runtime-audit");
    const std::string capture = dir.file("captured");
    const auto run = probe("parallel-for " + shellQuoted(capture), audited(probeDirectory()));
    EXPECT_EQ(run.exitCode, 97) << run.output;
    const std::string message = std::string(RUNTIME_AUDIT_PROBE_PATH) + ": calls ";
    EXPECT_EQ(run.output.rfind(message, 0), 0u) << run.output;
    EXPECT_EQ(occurrences(run.output, ": calls "), 1u) << run.output;
    EXPECT_NE(run.output.find("r15spawn"), std::string::npos) << run.output;
    const std::string captured = vexo::testing::readFile(capture);
    EXPECT_EQ(captured.rfind(message, 0), 0u) << captured;
    EXPECT_EQ(occurrences(captured, ": calls "), 1u) << captured;
}

}  // namespace
