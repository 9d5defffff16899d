#include "vexo/sys/move_into_place.hpp"

#include "vexo/sys/directory_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexo::sys {

namespace {

/// Errnos of link() on a file system without hard links (EMLINK: the file takes no further one).
bool isHardLinkUnsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EMLINK;
}

/// Errnos of renameat2() where the file system or the kernel lacks RENAME_NOREPLACE.
bool isExclusiveRenameUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

MoveResult failed(int error, std::string reason) { return {MoveOutcome::Failed, error, std::move(reason)}; }

bool occupied(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

MoveResult checkAndRename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (occupied(to)) return {MoveOutcome::Exists, 0, {}};
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        return failed(error, std::strerror(error));
    }
    return {MoveOutcome::Moved, 0, {}};
}

}  // namespace

MoveResult moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::chrono::milliseconds lockTimeout, UnlockedMove unlocked) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {MoveOutcome::Moved, 0, {}};
    const int renameError = errno;
    if (renameError == EEXIST) return {MoveOutcome::Exists, 0, {}};
    if (!isExclusiveRenameUnsupported(renameError)) return failed(renameError, std::strerror(renameError));
    const std::filesystem::path directory = to.has_parent_path() ? to.parent_path() : ".";
    // Between the link and the unlink the file has two links: a reader that meets it so judges it
    // again under this lock. Where the lock cannot be had, the move goes on without it.
    const DirectoryLock lock(directory, lockTimeout);
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {MoveOutcome::Moved, 0, {}};
    }
    const int linkError = errno;
    if (linkError == EEXIST) return {MoveOutcome::Exists, 0, {}};
    if (!isHardLinkUnsupported(linkError)) return failed(linkError, std::strerror(linkError));

    if (lock.held()) return checkAndRename(from, to);
    if (lock.state() == DirectoryLock::State::Refused) {
        if (unlocked == UnlockedMove::CheckAndRename) return checkAndRename(from, to);
        auto result = failed(lock.error(), std::string("the file system refuses link (") + std::strerror(linkError) +
                                               "), renameat2 (" + std::strerror(renameError) + ") and the lock of '" +
                                               directory.string() + "' (" + std::strerror(lock.error()) +
                                               "), so it could replace a file that another run has just put there");
        result.noSafeWay = true;
        return result;
    }
    return failed(lock.error(), "another process held the lock of '" + directory.string() + "' for " +
                                    std::to_string(lockTimeout.count() / 1000) + " s");
}

}  // namespace vexo::sys
