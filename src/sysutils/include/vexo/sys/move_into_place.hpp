#pragma once
// Giving a finished file its final name without replacing a file that appeared there meanwhile
// (another run's), also on file systems without exclusive renames or hard links (exFAT through
// FUSE refuses both).
//
//   #include "vexo/sys/move_into_place.hpp"   // target: sysutils
//
//   const auto moved = vexo::sys::moveWithoutReplacing(temporary, store, vexo::sys::kDirectoryLockWait,
//                                                      vexo::sys::UnlockedMove::Refuse);
//   if (moved.outcome == vexo::sys::MoveOutcome::Failed) throw std::runtime_error(moved.reason);

#include <chrono>
#include <filesystem>
#include <string>

namespace vexo::sys {

enum class MoveOutcome {
    Moved,   // `from` has the name `to` now, and its own name is gone
    Exists,  // something exists at `to`; nothing was changed
    Failed,  // nothing was changed; see reason
};

struct MoveResult {
    MoveOutcome outcome = MoveOutcome::Failed;
    int error = 0;           ///< Failed: the errno of the call that failed last
    std::string reason;      ///< Failed: what failed, for a message ("Permission denied", or the refused calls)
    bool noSafeWay = false;  ///< Failed because the file system refuses link, renameat2 and the lock alike
};

/// What moveWithoutReplacing does where neither an exclusive rename nor a hard link nor the
/// directory lock is supported.
enum class UnlockedMove {
    Refuse,          // fail: a check and a plain rename could replace a file another writer just put there
    CheckAndRename,  // check and rename all the same: for files that every writer writes equal
};

/// Gives the file `from` the name `to` unless something (also a dangling link) exists at `to`:
/// by renameat2(RENAME_NOREPLACE), else by a hard link and the removal of `from`, made with the
/// directory lock of `to`'s directory held where it can be had within `lockTimeout` (a reader that
/// meets the file with two links judges it again under that lock). Where the file
/// system supports neither, `to` is checked to be free and `from` renamed onto it with the
/// directory lock of `to`'s directory held (vexo::sys::DirectoryLock, so concurrent movers that
/// also take it cannot both find the name free), waiting at most `lockTimeout` for it. Where the
/// lock is refused too, `unlocked` decides. Never throws; thread-safe.
MoveResult moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::chrono::milliseconds lockTimeout, UnlockedMove unlocked);

}  // namespace vexo::sys
