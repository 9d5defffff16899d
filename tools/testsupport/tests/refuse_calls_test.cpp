// The interposer of target testsupport-refuse-calls refuses exactly the calls it is told to,
// with the errnos of file systems that lack them, in a program started as the tests start one.

#include "vexo/testing/refuse_calls.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using vexo::testing::refusingCalls;
using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

std::string probe(const std::string& calls, const std::string& dir) {
    return runCommand(refusingCalls(REFUSE_CALLS_PATH, calls) + shellQuoted(REFUSE_CALLS_PROBE_PATH) + " " +
                      shellQuoted(dir))
        .output;
}

std::string expected(int link, int renameat2, int flock) {
    return "link " + std::to_string(link) + " renameat2 " + std::to_string(renameat2) + " flock " +
           std::to_string(flock) + "\n";
}

TEST(RefuseCalls, RefusesTheNamedCallsWithTheirErrnos) {
    struct Row {
        std::string calls;
        std::string output;
    };
    // A link made and a rename onto a free name, when not refused: the probe's files are fresh.
    const Row rows[] = {
        {"", expected(0, 0, 0)},
        {"link,renameat2,flock", expected(EPERM, EINVAL, ENOLCK)},
        {"renameat2", expected(0, EINVAL, 0)},
        {"flock=EINVAL,link=EOPNOTSUPP", expected(EOPNOTSUPP, 0, EINVAL)},
        {"flock=ENOSYS", expected(0, 0, ENOSYS)},
        {"flocks,lin,renameat2=EBOGUS", expected(0, 0, 0)},
    };
    for (const Row& row : rows) {
        vexo::testing::ScratchDirectory dir("refuse-calls");
        EXPECT_EQ(probe(row.calls, dir.path().string()), row.output) << row.calls;
    }
}

}  // namespace
