// The audit module of target testsupport-runtime-audit lets a program use oneTBB and OpenMP on the
// calling thread and ends it, naming the call, at the first use that hands their threads work or
// waits inside them; a program bound at load it ends at once, as it could not see the calls.

#include "vexo/testing/shell_command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

vexo::testing::CommandResult probe(const std::string& mode, const std::string& environment = "") {
    return runCommand("env " + environment + " GLIBC_TUNABLES=glibc.rtld.optional_static_tls=0x200000 LD_AUDIT=" +
                      shellQuoted(RUNTIME_AUDIT_PATH) + " " + shellQuoted(RUNTIME_AUDIT_PROBE_PATH) + " " + mode);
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
        const auto run = probe(row.mode);
        if (row.call.empty()) {
            EXPECT_EQ(run.exitCode, 0) << row.mode << "\n" << run.output;
            EXPECT_NE(run.output.find("done\n"), std::string::npos) << row.mode << "\n" << run.output;
            continue;
        }
        EXPECT_EQ(run.exitCode, 97) << row.mode << "\n" << run.output;
        EXPECT_EQ(run.output.find("done\n"), std::string::npos) << row.mode << "\n" << run.output;
        EXPECT_EQ(run.output.rfind(std::string(RUNTIME_AUDIT_PROBE_PATH) + ": calls ", 0), 0u) << row.mode << "\n"
                                                                                               << run.output;
        EXPECT_NE(run.output.find(row.call), std::string::npos) << row.mode << "\n" << run.output;
        EXPECT_NE(run.output.find("zarn_thread_unjudged_cases"), std::string::npos) << row.mode << "\n" << run.output;
    }
}

TEST(RuntimeAudit, AProgramBoundAtLoadEndsAtItsFirstBindingIntoTheRuntimes) {
    const auto run = probe("calling-thread", "LD_BIND_NOW=1");
    EXPECT_EQ(run.exitCode, 97) << run.output;
    EXPECT_NE(run.output.find("binds its functions at load"), std::string::npos) << run.output;
}

}  // namespace
