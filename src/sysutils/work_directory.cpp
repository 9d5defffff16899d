// Work directories: made by mkdtemp, held under flock, found and removed by later runs.

#include "vexo/sys/work_directory.hpp"

#include "vexo/sys/descriptor_path.hpp"
#include "vexo/sys/directory_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vexo::sys {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRandomPart = 6;  // mkdtemp's XXXXXX

std::mutex registryMutex;
// Parent (as given, normalised) -> the work directory a holder of this process uses there.
std::map<std::string, std::weak_ptr<WorkDirectory>>& registry() {
    static std::map<std::string, std::weak_ptr<WorkDirectory>> directories;
    return directories;
}

std::string keyOf(const fs::path& parent) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(parent, ec);
    return (ec ? fs::absolute(parent, ec) : canonical).lexically_normal().string();
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// Test seam: ZARN_TEST_HOLD_WORK_DIRECTORY=<file> holds the first new work directory of the
/// process between its open and its lock: the file is made there, and the process waits while it
/// exists (at most 120 s), so that a test can let another run take the directory away meanwhile.
void holdBeforeLock() {
    const char* hold = std::getenv("ZARN_TEST_HOLD_WORK_DIRECTORY");
    if (hold == nullptr || *hold == '\0') return;
    { std::ofstream(hold) << "held before the work directory's lock\n"; }
    for (int i = 0; i < 12000 && ::access(hold, F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

/// The names in the directory behind `fd` but "." and ".."; nullopt where it cannot be read.
std::optional<std::vector<std::string>> namesIn(int fd) {
    const int listed = ::dup(fd);
    if (listed < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return std::nullopt;
    }
    ::rewinddir(dir);  // the offset is shared with `fd`
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::rewinddir(dir);
    ::closedir(dir);
    return names;
}

/// Removes every entry of the directory behind `fd` that is not a directory, and empty
/// directories; true when it is empty then.
bool emptyDirectory(int fd) {
    const auto names = namesIn(fd);
    if (!names) return false;
    bool empty = true;
    for (const auto& name : *names) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if ((errno == EISDIR || errno == EPERM) && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
        empty = false;
    }
    return empty;
}

/// Whether the directory behind `fd` holds nothing.
bool isEmptyDirectory(int fd) {
    const auto names = namesIn(fd);
    return names && names->empty();
}

/// The path that reaches the directory of `fd` itself; `fallback` where /proc is not mounted.
fs::path accessOf(int fd, const fs::path& fallback) {
    const fs::path through = throughDescriptor(fd);
    return through.empty() ? fallback : through;
}

/// Removes the directory opened as `fd` with what is in it: from `path`, or from wherever another
/// user renamed it to (as the kernel tells it), while that name leads to it.
bool removeDirectory(const fs::path& path, int fd) {
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !emptyDirectory(fd)) return false;
    // A rename between looking the name up and removing it moves the directory on: look again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::vector<fs::path> names = {path};
        if (const fs::path now = nameNow(fd); !now.empty()) names.push_back(now);
        for (const auto& name : names) {
            struct stat named {};
            if (::lstat(name.c_str(), &named) == 0 && sameFile(held, named) && ::rmdir(name.c_str()) == 0) return true;
        }
    }
    return false;
}

}  // namespace

bool isWorkDirectoryName(const std::string& name) {
    const std::size_t prefix = std::strlen(kWorkDirectoryPrefix);
    return name.size() == prefix + kRandomPart && name.compare(0, prefix, kWorkDirectoryPrefix) == 0 &&
           name.find('/') == std::string::npos;
}

WorkFile::WorkFile(WorkFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      access_(std::move(other.access_)),
      shown_(std::move(other.shown_)),
      error_(other.error_) {}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        access_ = std::move(other.access_);
        shown_ = std::move(other.shown_);
        error_ = other.error_;
    }
    return *this;
}

WorkFile::~WorkFile() {
    if (fd_ >= 0) ::close(fd_);
}

int WorkFile::release() { return std::exchange(fd_, -1); }

std::string WorkDirectory::newName(const std::string& base, const std::string& infix) {
    static std::atomic<unsigned long long> counter{0};
    return base + infix + std::to_string(++counter);
}

WorkFile WorkDirectory::create(const std::string& base, const std::string& infix, mode_t mode) const {
    const std::string name = newName(base, infix);
    const int fd = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return WorkFile(errno);
    // The umask may have taken bits; a file system that keeps no modes may refuse to give them
    // back, which leaves the file fewer bits, never more.
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0 && (st.st_mode & 07777 & ~mode) != 0)) {
        const int error = errno;
        ::unlinkat(fd_, name.c_str(), 0);
        ::close(fd);
        return WorkFile(error);
    }
    return WorkFile(fd, access_ / name, path_ / name);
}

WorkDirectory::WorkDirectory(fs::path path, int fd) : path_(std::move(path)), fd_(fd), access_(accessOf(fd_, path_)) {}

WorkDirectory::~WorkDirectory() {
    if (!kept_) removeDirectory(path_, fd_);
    ::close(fd_);
}

std::shared_ptr<WorkDirectory> WorkDirectory::in(const fs::path& parent, const std::function<void(int)>& onUnlocked) {
    const std::string key = keyOf(parent);
    std::lock_guard<std::mutex> guard(registryMutex);
    if (auto held = registry()[key].lock()) return held;
    // Where others may write the parent without the sticky bit, one of them can rename the new
    // directory away before it is opened and put something of his at its name; a later run of this
    // user takes an unheld directory for a killed run's and removes it. Either way it is made again
    // once, and then the run says so.
    fs::path path;
    int fd = -1;
    int lockError = 0;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        std::string templ = (parent / (std::string(kWorkDirectoryPrefix) + std::string(kRandomPart, 'X'))).string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::system_error(errno, std::generic_category(), templ);
        path = templ;
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        if (fd < 0) continue;
        if (attempt == 0) holdBeforeLock();
        lockError = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        if (lockError != 0 && lockError != EWOULDBLOCK && !isLockUnsupported(lockError)) {
            ::close(fd);
            throw std::system_error(lockError, std::generic_category(), path.string());
        }
        // What it holds is the new directory if it is this user's, empty and still at its name: no
        // one else can make a directory of his, any other of his holds something or is not worth
        // keeping, and one that a later run holds or has removed is that run's to remove.
        struct stat st {};
        struct stat named {};
        if (lockError != EWOULDBLOCK && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            ::lstat(path.c_str(), &named) == 0 && sameFile(st, named) && isEmptyDirectory(fd)) {
            break;
        }
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        throw std::runtime_error("the work directory '" + path.string() +
                                 "' that this run made was taken away before this run could hold it, twice: a "
                                 "process that may write '" +
                                 parent.string() + "' renamed or removed it");
    }
    // Others may read the record of a commit in it; only its user may write. The setgid bit it
    // took from its parent stays, so that what is made in it gets the parent's group, as it would
    // beside it (the kernel drops the bit where the user is neither root nor of that group). A
    // file system that keeps no modes refuses nothing here.
    struct stat inherited {};
    const mode_t setgid = ::fstat(fd, &inherited) == 0 ? (inherited.st_mode & S_ISGID) : 0;
    if ((::fchmod(fd, 0755 | setgid) != 0 && errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)) {
        const int error = errno;
        ::close(fd);
        ::rmdir(path.c_str());
        throw std::system_error(error, std::generic_category(), path.string());
    }
    if (lockError != 0 && onUnlocked) onUnlocked(lockError);
    std::shared_ptr<WorkDirectory> made(new WorkDirectory(path, fd));
    registry()[key] = made;
    return made;
}

bool WorkDirectory::belongsToThisProcess(const fs::path& path) {
    struct stat asked {};
    if (::lstat(path.c_str(), &asked) != 0) return false;
    std::lock_guard<std::mutex> guard(registryMutex);
    for (const auto& [key, weak] : registry()) {
        const auto held = weak.lock();
        struct stat st {};
        if (held && ::fstat(held->fd_, &st) == 0 && sameFile(st, asked)) return true;
    }
    return false;
}

FoundWorkDirectory::FoundWorkDirectory(const fs::path& parent, const std::string& name) : path_(parent / name) {
    if (!isWorkDirectoryName(name)) return;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    owner_ = st.st_uid;
    if (WorkDirectory::belongsToThisProcess(path_)) {
        state_ = State::Live;
        ofThisProcess_ = true;
        return;
    }
    // Another user's is only looked at: a shared lock taken and dropped at once.
    const bool mine = owner_ == ::geteuid();
    if (::flock(fd_, (mine ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        state_ = isLockUnsupported(errno) ? State::Unknown : State::Live;
        return;
    }
    if (!mine) ::flock(fd_, LOCK_UN);
    state_ = State::Abandoned;
}

FoundWorkDirectory::~FoundWorkDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

void FoundWorkDirectory::disregardLock() {
    if (state_ == State::Live && !ofThisProcess_) state_ = State::Abandoned;
}

fs::path FoundWorkDirectory::access() const { return fd_ >= 0 ? accessOf(fd_, path_) : path_; }

bool FoundWorkDirectory::own() const { return state_ != State::NotOne && owner_ == ::geteuid(); }

bool FoundWorkDirectory::remove() const noexcept {
    if (fd_ < 0 || !own() || state_ == State::Live || state_ == State::NotOne) return false;
    return removeDirectory(path_, fd_);
}

}  // namespace vexo::sys
