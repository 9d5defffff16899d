#pragma once
// A run's own directory inside a directory that others may share (an acquisition directory):
// whatever a run makes before it is put in place (temporaries, the kept copies of earlier files,
// the commit record) lives there, so that no other user can create, rename or replace a name the
// run uses, whatever the modes and the sticky bit of the shared directory.
//
//   #include "vexo/sys/work_directory.hpp"   // target: sysutils
//
//   auto work = vexo::sys::WorkDirectory::in("x.d");            // one per process and directory
//   auto made = work->create("x.d.features", ".new-", 0600);    // "x.d.features.new-1"
//   write(made.fd(), ...);
//   ... rename(made.access(), "x.d/x.d.features") ...             // the same file system: atomic
//
// Every file in it is made, opened, renamed and removed through the directory itself
// (access(), by the directory's descriptor), never by the directory's name, which another user
// who may write the parent without the sticky bit can give to something else; its name is for
// texts only (path(), shown()). No other user can put a name in it and no other process uses
// it, so the names of its files need no random part: "<base><infix><n>", with n counting in the
// process, made exclusively.
//
// A work directory is "<parent>/zarn.work-XXXXXX", made by mkdtemp (a name no one can take
// first), mode 0755 whatever the umask (others may read what is in it, only its user may write)
// with the setgid bit it took from a setgid parent, so that its files get the parent's group,
// and held under an exclusive flock by the process that made it while any holder uses it, so
// that a later run tells a live run's directory from a killed one's: the files in it need no
// lock of their own. When its last holder lets
// go it is removed with everything in it. A killed run's stays; a later run of its user removes
// it (FoundWorkDirectory::remove). Where the file system takes no locks, it is made without one
// after `onUnlocked(errno)`. Test seam: ZARN_TEST_HOLD_WORK_DIRECTORY (work_directory.cpp). On a file system that keeps
// no owners or modes it protects nothing against other users. Thread-safe.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vexo::sys {

inline constexpr const char* kWorkDirectoryPrefix = "zarn.work-";

/// Whether `name` has the form of a work directory's name ("zarn.work-" and six characters).
bool isWorkDirectoryName(const std::string& name);

/// A file made in a work directory: its descriptor (closed when the object goes; the file stays),
/// the path that reaches it through the directory itself, and its name for texts; or the errno
/// of the creation that failed.
class WorkFile {
public:
    WorkFile() = default;
    WorkFile(int fd, std::filesystem::path access, std::filesystem::path shown)
        : fd_(fd), access_(std::move(access)), shown_(std::move(shown)) {}
    explicit WorkFile(int error) : error_(error) {}
    WorkFile(WorkFile&& other) noexcept;
    WorkFile& operator=(WorkFile&& other) noexcept;
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    ~WorkFile();

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path& access() const { return access_; }
    const std::filesystem::path& shown() const { return shown_; }
    int error() const { return error_; }
    /// Hands the descriptor over to the caller, who closes it.
    int release();

private:
    int fd_ = -1;
    std::filesystem::path access_;
    std::filesystem::path shown_;
    int error_ = 0;
};

class WorkDirectory {
public:
    /// The work directory of this process in `parent`: the one a holder still uses, else a new
    /// one, locked at once after its open. Throws std::runtime_error saying so when the new
    /// directory is taken away before it is held, twice (renamed by another user who may write
    /// `parent` without the sticky bit, or removed by a later run of this user that took it for a
    /// killed run's), and std::system_error with the errno of mkdir, open, flock or chmod when none
    /// can be made (a directory that this user cannot write).
    static std::shared_ptr<WorkDirectory> in(const std::filesystem::path& parent,
                                             const std::function<void(int error)>& onUnlocked = {});

    /// Whether `path` is the work directory of a holder in this process (the same directory).
    static bool belongsToThisProcess(const std::filesystem::path& path);

    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;
    /// Removes what is in the directory and the directory itself unless keep() was called;
    /// errors are ignored.
    ~WorkDirectory();
    /// Leaves the directory with what is in it to a later run (a commit record that must stay);
    /// its lock goes with the last holder.
    void keep() { kept_ = true; }

    /// Its name, for texts and for what others look at.
    const std::filesystem::path& path() const { return path_; }
    /// A new file "<base><infix><n>" in it (n counting in this process), made exclusively with
    /// `mode` whatever the umask (where the file system refuses to set modes, with no more bits
    /// than `mode`). Never throws.
    WorkFile create(const std::string& base, const std::string& infix, mode_t mode) const;
    /// A name "<base><infix><n>" for a file that a rename will bring into it.
    static std::string newName(const std::string& base, const std::string& infix);
    /// The path through which this process reaches the directory itself, whatever its name is by
    /// now: another user who may write the parent (without the sticky bit) can rename it and put
    /// something else at its name. Files are made, renamed and removed in it through this path.
    const std::filesystem::path& access() const { return access_; }

private:
    WorkDirectory(std::filesystem::path path, int fd);
    std::filesystem::path path_;
    int fd_;
    std::filesystem::path access_;
    std::atomic<bool> kept_{false};
};

/// A work directory of `parent` as a listing found it, with what a run may do with it.
class FoundWorkDirectory {
public:
    enum class State {
        NotOne,     // no directory (a file, a link, gone): nothing of this program's
        Live,       // its maker holds it (or it is this process's own)
        Abandoned,  // its maker is gone; this object holds its lock while it lives
        Unknown,    // the file system takes no locks: its maker may live
    };

    /// Opens `parent/name` without following a link and tells whose it is and whether its maker
    /// lives. Never throws.
    FoundWorkDirectory(const std::filesystem::path& parent, const std::string& name);
    ~FoundWorkDirectory();
    FoundWorkDirectory(const FoundWorkDirectory&) = delete;
    FoundWorkDirectory& operator=(const FoundWorkDirectory&) = delete;

    State state() const { return state_; }
    /// Takes a Live directory that another process holds for Abandoned: where the caller holds a
    /// lock that every maker of such a directory holds while it needs it held (the acquisition's
    /// lock during a commit), anyone who may read the directory can hold its own lock, and that
    /// tells nothing. A directory of this process stays Live.
    void disregardLock();
    const std::filesystem::path& path() const { return path_; }
    /// The path that reaches the directory inspected, whatever its name is by now (see
    /// WorkDirectory::access).
    std::filesystem::path access() const;
    /// Its owner (valid unless NotOne).
    uid_t owner() const { return owner_; }
    /// Whether it belongs to the user this process runs as.
    bool own() const;
    /// Removes an own directory with everything in it (its files, not following links), while the
    /// name still leads to the directory inspected; false when something stays. Never throws.
    bool remove() const noexcept;

private:
    std::filesystem::path path_;
    State state_ = State::NotOne;
    uid_t owner_ = 0;
    int fd_ = -1;
    bool ofThisProcess_ = false;
};

}  // namespace vexo::sys
