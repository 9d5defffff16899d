// Locked temporaries: exclusive creation under a free name, mode, lock, and the rule without locks.

#include "vexo/sys/locked_temporary.hpp"

#include "vexo/sys/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>

namespace vexo::sys {

LockedTemporary::LockedTemporary(LockedTemporary&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), locked_(other.locked_), error_(other.error_) {}

LockedTemporary& LockedTemporary::operator=(LockedTemporary&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        locked_ = other.locked_;
        error_ = other.error_;
    }
    return *this;
}

LockedTemporary::~LockedTemporary() {
    if (fd_ >= 0) ::close(fd_);
}

int LockedTemporary::release() { return std::exchange(fd_, -1); }

TemporaryName numberedName(std::string infix) {
    return [infix = std::move(infix)] {
        static thread_local std::mt19937_64 random{std::random_device{}()};
        return infix + std::to_string(random() % 1000000000ull);
    };
}

namespace {

bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

LockedTemporary createLockedTemporary(const std::filesystem::path& finalPath, const TemporaryName& name, mode_t mode,
                                      std::span<const char* const> companions,
                                      const std::function<void(int error)>& onUnlocked) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = finalPath.string() + name();
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return LockedTemporary(errno);
        }
        // Removes what this call made, while the name still leads to it.
        const auto drop = [&] {
            if (isSameFile(fd, candidate)) ::unlink(candidate.c_str());
            ::close(fd);
        };
        // The umask may have taken bits; a file system that keeps no modes may refuse to give
        // them back, which leaves the file fewer bits, never more.
        struct stat st {};
        if (::fstat(fd, &st) != 0 ||
            ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0 && (st.st_mode & 07777 & ~mode) != 0)) {
            const int error = errno;
            drop();
            return LockedTemporary(error);
        }
        bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        const int lockError = locked ? 0 : errno;
        if (!locked && !isLockUnsupported(lockError)) {
            ::close(fd);  // another run's clean-up took it between its creation and the lock, and removes it
            continue;
        }
        // A clean-up that took the name before the lock leaves it to a file of its own, or none.
        if (!isSameFile(fd, candidate)) {
            ::close(fd);
            continue;
        }
        bool free = true;
        for (const char* companion : companions) free = free && !present(candidate + companion);
        if (!free) {
            drop();
            continue;
        }
        if (!locked && onUnlocked) onUnlocked(lockError);
        return LockedTemporary(candidate, fd, locked);
    }
    return LockedTemporary(EEXIST);
}

}  // namespace vexo::sys
