// The hang guard: a limit that could measure the machine is refused, a step that ends in time
// goes on, and a step that hangs ends the process with a line naming it.

#include "vexo/testing/child_process.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/hang_guard.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace {

using vexo::testing::HangGuard;

TEST(HangGuard, ShortLimitsAreRefusedAndAStepInTimeGoesOn) {
    EXPECT_THROW(HangGuard("a step", std::chrono::seconds(29)), std::invalid_argument);
    int steps = 0;
    for (int i = 0; i < 3; ++i) {
        HangGuard guard("step " + std::to_string(i));
        ++steps;
    }
    EXPECT_EQ(steps, 3);
}

TEST(HangGuard, AHangingStepEndsTheProcessNamingIt) {
    const vexo::testing::ScratchDirectory dir("hang-guard");
    const std::string errors = dir.file("stderr.txt");
    vexo::testing::ChildLimits limits;
    limits.wallSeconds = 4 * vexo::testing::kShortestHangGuard.count();
    const auto child = vexo::testing::runInChild(
        [&errors](std::string&) {
            const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDERR_FILENO);
            HangGuard guard("waiting for nothing", vexo::testing::kShortestHangGuard);
            ::pause();
            return 0;
        },
        limits);
    ASSERT_TRUE(child.finished);
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 1);
    EXPECT_EQ(vexo::testing::readFile(errors),
              "hang guard: waiting for nothing still running after " +
                  std::to_string(vexo::testing::kShortestHangGuard.count() * vexo::testing::kSanitizerSlowdown) +
                  " s\n");
}

}  // namespace
