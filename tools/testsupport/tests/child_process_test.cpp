// The resource-limited child: its exit code and text reach the parent, a hang is cut at the
// wall-clock limit, a crash shows as a signal, the CPU limit ends a busy loop, the
// address-space limit makes a large allocation fail inside the child and the file-size limit a
// long write. A child that must finish
// keeps the default wall-clock limit, a hang guard that a loaded machine never reaches.

#include "vexo/testing/child_process.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using vexo::testing::ChildLimits;
using vexo::testing::runInChild;

TEST(ChildProcess, ExitCodeTextHangAndCrash) {
    ChildLimits limits;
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

    ChildLimits hangLimits;
    hangLimits.wallSeconds = 0.2;
    const auto hung = runInChild(
        [](std::string&) {
            ::pause();
            return 0;
        },
        hangLimits);
    EXPECT_FALSE(hung.finished);
    ASSERT_TRUE(WIFSIGNALED(hung.status));
    EXPECT_EQ(WTERMSIG(hung.status), SIGKILL);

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

// awaitChild: a child's own end, a kill at the limit, and no wait that passes for an exit 0.
TEST(ChildProcess, AwaitChildTellsAnEndFromAKillAndRefusesWhatIsNoChild) {
    const auto start = [](bool hang) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (hang) ::pause();
            ::_exit(3);
        }
        return pid;
    };
    int polls = 0;
    const auto ended = vexo::testing::awaitChild(start(false), std::chrono::seconds(30), [&] { ++polls; });
    EXPECT_FALSE(ended.killed);
    ASSERT_TRUE(WIFEXITED(ended.status));
    EXPECT_EQ(WEXITSTATUS(ended.status), 3);

    const auto hung = vexo::testing::awaitChild(start(true), std::chrono::seconds(1), [&] { ++polls; });
    EXPECT_TRUE(hung.killed);
    ASSERT_TRUE(WIFSIGNALED(hung.status));
    EXPECT_EQ(WTERMSIG(hung.status), SIGKILL);
    EXPECT_GT(polls, 0);

    EXPECT_THROW(vexo::testing::awaitChild(-1, std::chrono::seconds(30)), std::invalid_argument);
    EXPECT_THROW(vexo::testing::awaitChild(::getpid(), std::chrono::seconds(30)), std::runtime_error);
}

TEST(ChildProcess, TheCpuLimitEndsABusyChildAndItsCpuTimeIsReported) {
    ChildLimits limits;
    limits.cpuSeconds = 1.0;
    const auto busy = runInChild(
        [](std::string&) {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            for (volatile unsigned long i = 0;; i = i + 1) {
            }
            return 0;
        },
        limits);
    EXPECT_TRUE(busy.finished);
    ASSERT_TRUE(WIFSIGNALED(busy.status));
    EXPECT_EQ(WTERMSIG(busy.status), SIGXCPU);
    // About the limit: the kernel's sampled user and system times need not add up to it exactly.
    EXPECT_GT(busy.cpuSeconds, 0.5);
    EXPECT_LT(busy.cpuSeconds, 3.0);
}

TEST(ChildProcess, TheAddressSpaceLimitHoldsInTheChild) {
    if (vexo::testing::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more than any limit";
    // Its allocator ends the process where the limit refuses an allocation, instead of throwing.
    if (vexo::testing::kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer's allocator dies at the limit";
    ChildLimits limits;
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

TEST(ChildProcess, TheFileSizeLimitMakesALongWriteFailWithoutEndingTheChild) {
    const vexo::testing::ScratchDirectory dir("child-file-size");
    const std::string file = dir.file("long.bin");
    ChildLimits limits;
    limits.fileSize = 4096;
    const auto result = runInChild(
        [&file](std::string& text) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const std::string block(8192, 'x');
            const ssize_t written = ::write(fd, block.data(), block.size());
            const ssize_t more = ::write(fd, block.data(), block.size());
            text = std::to_string(written) + " " + std::to_string(more) + (more < 0 && errno == EFBIG ? " EFBIG" : "");
            return 0;
        },
        limits);
    ASSERT_TRUE(result.finished);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(result.text, "4096 -1 EFBIG");
    EXPECT_EQ(boost::filesystem::file_size(file), 4096u);
}

}  // namespace
