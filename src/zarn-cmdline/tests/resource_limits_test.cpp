// The program under memory and thread limits: what ends a thread where nothing can catch it
// ends the process with exit status 1 and a message, and the thread cap under an address-space
// limit.

#include "vexo/diag/resource_shortage.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/zarn/zarn-cmdline/resource_limits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using vexo::zarn::resources::threadCapForAddressSpace;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(ThreadCap, OnePerFortyEightMiBOfTheLimit) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> limit;
        int cores;
        std::optional<int> cap;
    } cases[] = {
        {"no limit", std::nullopt, 16, std::nullopt},
        {"150 MB", 150'000'000, 16, 2},
        {"250 MB", 250'000'000, 16, 4},
        {"350 MB", 350'000'000, 16, 6},
        {"tiny limit: still two", 10 * kMiB, 16, 2},
        {"1 GB has room for 16", 1'000'000'000, 16, std::nullopt},
        {"fewer cores than the cap", 350'000'000, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(threadCapForAddressSpace(c.limit, c.cores), c.cap);
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An exception that leaves a thread (as TBB's "pthread_create has failed" leaves its workers),
// one from a noexcept path and std::terminate without one: exit status 1, the type and the text
// on standard error, never SIGABRT; a failure for want of threads or memory adds the record that
// names it (a line of its own before the last).
TEST(FatalErrorHandler, EndsWithStatusOneAndTheMessage) {
    struct Case {
        const char* what;
        void (*fail)();
        std::string expected;
    } cases[] = {
        {"exception leaving a thread",
         [] {
             std::thread([] {
                 throw std::runtime_error("pthread_create has failed: Resource temporarily unavailable");
             }).join();
         },
         "*** fatal error: std::runtime_error ***\nwhat() = pthread_create has failed: Resource temporarily "
         "unavailable\nOut of threads: a thread could not be started"},
        {"exception in a noexcept function",
         [] {
             const auto noThrow = []() noexcept { throw std::bad_alloc(); };
             noThrow();
         },
         "*** fatal error: std::bad_alloc ***\nwhat() = std::bad_alloc\nOut of memory: an allocation failed"},
        {"two threads at once",
         [] {
             std::thread a([] { throw std::logic_error("first"); });
             std::thread b([] { throw std::logic_error("second"); });
             a.join();
             b.join();
         },
         "*** fatal error: std::logic_error ***\n"},
        {"std::terminate without an exception", [] { std::terminate(); },
         "*** fatal error: no exception ***\nwhat() = std::terminate was called without an exception\n"},
    };
    vexo::testing::ScratchDirectory dir("fatal-error");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string errors = dir.file("stderr.txt");
        const auto result = vexo::testing::runInChild(
            [&](std::string&) {
                const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, STDERR_FILENO);
                vexo::zarn::resources::installFatalErrorHandler();
                vexo::diag::clearNotedShortage();
                c.fail();
                return 0;
            },
            {});
        ASSERT_TRUE(result.finished);
        ASSERT_TRUE(WIFEXITED(result.status)) << "ended by signal " << WTERMSIG(result.status);
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        const std::string text = readAll(errors);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_EQ(text.find("terminate called"), std::string::npos) << text;
        const bool shortage = c.expected.find("Out of ") != std::string::npos;
        EXPECT_EQ(text.find("then run it again.\nThe run ends here with exit status 1.\n") != std::string::npos,
                  shortage)
            << text;
    }
}

}  // namespace
