#pragma once
// An exclusive lock on a directory, for the steps that change several files in it together
// (setting up a calibration store, putting a run's outputs in place): an flock on a descriptor
// of the directory, taken once per process and directory.
//
//   #include "vexo/sys/directory_lock.hpp"   // target: sysutils
//
//   vexo::sys::DirectoryLock lock(directory, vexo::sys::kDirectoryLockWait, [] { return cancelled(); });
//   if (lock.state() == vexo::sys::DirectoryLock::State::Held) { ... }
//
// flock belongs to an open file description, so a second descriptor of the same directory in
// the same process would wait for the first. Every lock of a directory in a process therefore
// goes through one shared descriptor: a thread that holds the lock may take it again (it is
// released when its last holder ends), and other threads of the process wait as other processes
// do. Thread-safe.

#include <chrono>
#include <filesystem>
#include <functional>

namespace vexo::sys {

/// How long a writer waits for a directory's lock that another run holds: the commit of a run's
/// outputs, and putting a new calibration store or 3d cache in place where that needs the lock.
inline constexpr std::chrono::milliseconds kDirectoryLockWait{60000};

/// Whether an errno of flock() says that the file system takes no such lock at all (ENOLCK,
/// EINVAL, ENOSYS, EOPNOTSUPP), as opposed to another holder (EWOULDBLOCK) or an interruption.
bool isLockUnsupported(int error);

class DirectoryLock {
public:
    enum class State {
        Held,     // this object holds the lock
        Busy,     // another process or thread held it for the whole wait
        Refused,  // the directory cannot be opened or the file system refuses flock (error())
        Stopped,  // `stop` returned true while waiting
    };

    /// Takes the lock of `directory`, waiting at most `timeout` and asking `stop` (when given)
    /// every few milliseconds whether to give up. Never throws for a lock that cannot be taken:
    /// see state().
    DirectoryLock(const std::filesystem::path& directory, std::chrono::milliseconds timeout,
                  std::function<bool()> stop = {});
    /// Releases the lock when this was its last holder in the process.
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    State state() const { return state_; }
    bool held() const { return state_ == State::Held; }
    /// The errno of a Refused or Busy lock, else 0.
    int error() const { return error_; }

private:
    State state_ = State::Refused;
    int error_ = 0;
    std::filesystem::path key_;
};

}  // namespace vexo::sys
