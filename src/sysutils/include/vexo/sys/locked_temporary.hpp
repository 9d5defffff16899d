#pragma once
// A new file beside a final name, made for one writer: created exclusively under a name that
// is free with the names of its companions, with a given mode whatever the umask, and held
// under an exclusive flock from its creation on, so that a clean-up can tell a killed writer's
// file (lock free) from one being written. Where the file system takes no locks at all, the
// file is used without one (a clean-up cannot lock it either, and leaves it).
//
//   #include "vexo/sys/locked_temporary.hpp"   // target: sysutils
//
//   auto made = vexo::sys::createLockedTemporary(final, vexo::sys::numberedName(".new-"), 0600,
//                                                vexo::sqlite::kSideFiles, [](int e) { warn(e); });
//   if (!made) throw std::runtime_error(std::strerror(made.error()));
//   write(made.fd(), ...);   // the file made, whatever its name leads to by then

#include "vexo/sys/regular_file.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace vexo::sys {

/// An open descriptor of a file that createLockedTemporary made, or the reason it made none.
/// Closes the descriptor (dropping its lock) when it goes; the file stays.
class LockedTemporary {
public:
    LockedTemporary() = default;
    LockedTemporary(std::filesystem::path path, int fd, bool locked)
        : path_(std::move(path)), fd_(fd), locked_(locked) {}
    explicit LockedTemporary(int error) : error_(error) {}
    LockedTemporary(LockedTemporary&& other) noexcept;
    LockedTemporary& operator=(LockedTemporary&& other) noexcept;
    LockedTemporary(const LockedTemporary&) = delete;
    LockedTemporary& operator=(const LockedTemporary&) = delete;
    ~LockedTemporary();

    explicit operator bool() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    /// Whether the flock is held (false where the file system takes none).
    bool locked() const { return locked_; }
    /// Without a file: the errno of the creation that failed, EEXIST when no free name was found.
    int error() const { return error_; }
    /// Hands the descriptor over to the caller, who closes it.
    int release();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool locked_ = false;
    int error_ = 0;
};

/// Makes the name of a candidate: what follows the final name ("." + "0a1b-...", ".new-123").
using TemporaryName = std::function<std::string()>;

/// `infix` followed by a random decimal number below 10^9 (".new-" gives ".new-52718").
TemporaryName numberedName(std::string infix);

/// A new file "<finalPath><name()>", created exclusively (a link at the name is not followed)
/// with `mode` whatever the umask (where the file system refuses to set modes, with no more bits
/// than `mode`) and locked with an exclusive flock. A candidate whose name, or
/// one of whose companions' names ("<candidate><companion>" for each of `companions`), is
/// taken is not used: a file there may be another user's, which a writer of the candidate would
/// open or a clean-up remove. A candidate that a clean-up took between its creation and the lock
/// is not used either; one this call made and cannot use is removed. Tries 100 names. Where the
/// file system refuses flock as unsupported, the file is used without a lock, after
/// `onUnlocked(errno)` (when given). Never throws.
LockedTemporary createLockedTemporary(const std::filesystem::path& finalPath, const TemporaryName& name, mode_t mode,
                                      std::span<const char* const> companions = {},
                                      const std::function<void(int error)>& onUnlocked = {});

}  // namespace vexo::sys
