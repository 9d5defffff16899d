// The directory lock: taken again by its holder, waited for by other threads and processes,
// given up when asked, refused for what cannot be locked.

#include "vexo/sys/directory_lock.hpp"

#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using vexo::sys::DirectoryLock;
using namespace std::chrono_literals;

TEST(DirectoryLock, ItsHolderTakesItAgainAndOthersWaitUntilTheLastHolderEnds) {
    vexo::testing::ScratchDirectory dir("dirlock");
    const std::filesystem::path path = dir.path().string();
    auto outer = std::make_unique<DirectoryLock>(path, 0ms);
    ASSERT_TRUE(outer->held());
    {
        // The same thread, also through another spelling of the path: no wait on itself.
        const DirectoryLock inner(path / "." / "", 0ms);
        EXPECT_TRUE(inner.held());
    }
    std::atomic<int> state{-1};
    std::thread other([&] { state = static_cast<int>(DirectoryLock(path, 100ms).state()); });
    other.join();
    EXPECT_EQ(state.load(), static_cast<int>(DirectoryLock::State::Busy));
    // Another process sees the lock as long as the outer holder lives.
    const auto otherProcess = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
            ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(otherProcess(), 1);
    std::thread waiter([&] { state = static_cast<int>(DirectoryLock(path, 30s).state()); });
    std::this_thread::sleep_for(20ms);
    outer.reset();
    waiter.join();
    EXPECT_EQ(state.load(), static_cast<int>(DirectoryLock::State::Held));
    EXPECT_EQ(otherProcess(), 0);
}

TEST(DirectoryLock, AWaitEndsWhenAskedOrWhenTheLockIsRefused) {
    vexo::testing::ScratchDirectory dir("dirlock");
    const std::filesystem::path path = dir.path().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another open file description: as another process
    int asked = 0;
    const DirectoryLock stopped(path, 30s, [&] { return ++asked == 3; });
    EXPECT_EQ(stopped.state(), DirectoryLock::State::Stopped);
    const DirectoryLock busy(path, 20ms);
    EXPECT_EQ(busy.state(), DirectoryLock::State::Busy);
    ::close(fd);
    const DirectoryLock missing(path / "absent", 30s);
    EXPECT_EQ(missing.state(), DirectoryLock::State::Refused);
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_TRUE(DirectoryLock(path, 0ms).held());
}

TEST(IsLockUnsupported, TellsAFileSystemWithoutLocksFromAnotherHolder) {
    for (const int error : {ENOLCK, EINVAL, ENOSYS, EOPNOTSUPP}) EXPECT_TRUE(vexo::sys::isLockUnsupported(error));
    for (const int error : {EWOULDBLOCK, EINTR, EBADF, 0}) EXPECT_FALSE(vexo::sys::isLockUnsupported(error));
}

}  // namespace
