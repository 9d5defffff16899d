// The resource-limited child: its exit code and text reach the parent, a hang is cut at the
// wall-clock limit, a crash shows as a signal, and the address-space limit makes a large
// allocation fail inside the child.

#include "vexo/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace {

using vexo::testing::ChildLimits;
using vexo::testing::runInChild;

TEST(ChildProcess, ExitCodeTextHangAndCrash) {
    ChildLimits limits;
    limits.wallSeconds = 1.0;
    const auto reported = runInChild(
        [](std::string& text) {
            text = std::string(10000, 'x') + "end";
            return 3;
        },
        limits);
    ASSERT_TRUE(reported.finished);
    ASSERT_TRUE(WIFEXITED(reported.status));
    EXPECT_EQ(WEXITSTATUS(reported.status), 3);
    EXPECT_EQ(reported.text.size(), 10003u);

    limits.wallSeconds = 0.2;
    const auto hung = runInChild(
        [](std::string&) {
            ::pause();
            return 0;
        },
        limits);
    EXPECT_FALSE(hung.finished);
    EXPECT_LT(hung.seconds, 5.0);

    limits.wallSeconds = 5.0;
    const auto crashed = runInChild(
        [](std::string&) {
            ::raise(SIGABRT);
            return 0;
        },
        limits);
    EXPECT_TRUE(crashed.finished);  // the pipe closes when the child dies
    ASSERT_TRUE(WIFSIGNALED(crashed.status));
    EXPECT_EQ(WTERMSIG(crashed.status), SIGABRT);
}

TEST(ChildProcess, TheAddressSpaceLimitHoldsInTheChild) {
    if (vexo::testing::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more than any limit";
    ChildLimits limits;
    limits.wallSeconds = 10.0;
    limits.addressSpace = vexo::testing::currentAddressSpace() + (256u << 20);
    const auto result = runInChild(
        [](std::string& text) {
            try {
                auto big = std::make_unique<char[]>(std::size_t{1} << 30);
                big[0] = 1;
                text = "allocated";
            } catch (const std::bad_alloc&) {
                text = "refused";
            }
            return 0;
        },
        limits);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.text, "refused");
}

}  // namespace
