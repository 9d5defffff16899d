// One flock per process and directory, shared by the threads that take it again.

#include "vexo/sys/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vexo::sys {

namespace {

// One entry per locked directory; depth counts the DirectoryLock objects of the owning thread that
// share the one descriptor.
struct Holder {
    std::thread::id thread;
    int depth = 0;
    int fd = -1;  // -1 while the holding thread still waits for the flock
};

// Guards holders, and is let go while a thread opens the directory or waits for its flock, so that
// locks on other directories are not held up.
std::mutex registryMutex;
std::condition_variable released;
std::map<std::filesystem::path, Holder> holders;

constexpr auto kPoll = std::chrono::milliseconds(5);

std::filesystem::path keyOf(const std::filesystem::path& directory) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(directory.empty() ? "." : directory, ec);
    return ec ? directory.lexically_normal() : canonical;
}

}  // namespace

bool isLockUnsupported(int error) {
    return error == ENOLCK || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Waits in two stages under one deadline: first for other threads of this process through holders,
// then for other processes through flock.
DirectoryLock::DirectoryLock(const std::filesystem::path& directory, std::chrono::milliseconds timeout,
                             std::function<bool()> stop)
    : key_(keyOf(directory)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    const auto giveUp = [&](State state, int error) {
        state_ = state;
        error_ = error;
    };
    std::unique_lock<std::mutex> lock(registryMutex);
    // Another thread of this process holds it: wait as another process would.
    for (;;) {
        const auto found = holders.find(key_);
        if (found == holders.end()) break;
        // A second flock through a new descriptor would conflict with this thread's own first one,
        // so a nested lock only raises the depth.
        if (found->second.thread == std::this_thread::get_id()) {
            ++found->second.depth;
            state_ = State::Held;
            return;
        }
        // Runs with registryMutex held, so stop must not create or destroy a DirectoryLock.
        if (stop && stop()) {
            giveUp(State::Stopped, 0);
            return;
        }
        if (std::chrono::steady_clock::now() >= until) {
            giveUp(State::Busy, EWOULDBLOCK);
            return;
        }
        // A release wakes the wait early; the short limit lets stop and the deadline be looked at
        // again.
        released.wait_for(lock, kPoll);
    }
    // Reserves the directory before the mutex is let go, so that other threads wait in the loop
    // above instead of opening it too.
    holders[key_] = Holder{std::this_thread::get_id(), 1, -1};
    lock.unlock();

    const int fd = ::open(key_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    State state = State::Held;
    if (fd < 0) {
        state = State::Refused;
    } else {
        // Tried without blocking so that stop and the deadline can end the wait; the try comes
        // first, so even a zero timeout gets a free lock.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno;
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK) {
                state = State::Refused;
                break;
            }
            if (stop && stop()) {
                state = State::Stopped;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) {
                state = State::Busy;
                break;
            }
            std::this_thread::sleep_for(kPoll);
        }
    }
    lock.lock();
    if (state == State::Held) {
        holders[key_].fd = fd;
        state_ = State::Held;
        return;
    }
    // Withdraws the reservation and wakes the waiting threads, which may then try for themselves.
    if (fd >= 0) ::close(fd);
    holders.erase(key_);
    released.notify_all();
    giveUp(state, state == State::Stopped ? 0 : error);
}

DirectoryLock::~DirectoryLock() {
    if (state_ != State::Held) return;
    std::lock_guard<std::mutex> lock(registryMutex);
    const auto found = holders.find(key_);
    // After two nested locks the first destructor takes the depth from 2 to 1 and keeps the flock;
    // the second reaches 0 and closes the descriptor.
    if (found == holders.end() || --found->second.depth > 0) return;
    ::close(found->second.fd);  // releases the flock
    holders.erase(found);
    released.notify_all();
}

}  // namespace vexo::sys
