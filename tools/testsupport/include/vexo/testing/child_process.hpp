#pragma once
// Runs code in a forked child process under resource limits and collects what it reports, so
// that tests and the damage runs can show that bad input fails quickly and without a large
// allocation, not with a crash, a hang or an allocation failure.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::testing {

// GCC tells of a sanitizer by a macro of its own, clang by __has_feature.
#if defined(__has_feature)
#define VEXO_TESTING_HAS_FEATURE(feature) __has_feature(feature)
#else
#define VEXO_TESTING_HAS_FEATURE(feature) 0
#endif

/// True when the address sanitizer is on: it reserves more address space than any limit these
/// runs set, so the address-space limit is then not applied.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__) || VEXO_TESTING_HAS_FEATURE(address_sanitizer)
    true;
#else
    false;
#endif

/// True when the thread sanitizer is on: its runtime maps shadow and trace memory as threads
/// start, so a child under a tight address-space limit fails in the runtime, not in the code
/// under test.
constexpr bool kThreadSanitizer =
#if defined(__SANITIZE_THREAD__) || VEXO_TESTING_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif

/// How many times longer a sanitizer build waits for its children and lets its hang guards run:
/// it runs the end-to-end tables several times slower, and ctest's hang guard of its tests is
/// 30 minutes instead of 5 (cmake/ZarnModule.cmake).
inline constexpr int kSanitizerSlowdown = kAddressSanitizer || kThreadSanitizer ? 6 : 1;

/// A wait for a child that takes `normal` in a build without sanitizers.
constexpr std::chrono::seconds childWait(std::chrono::seconds normal) { return normal * kSanitizerSlowdown; }

struct ChildLimits {
    double wallSeconds = 30.0;                  ///< the child is killed after this (kSanitizerSlowdown times it)
    std::optional<double> cpuSeconds;           ///< RLIMIT_CPU (SIGXCPU), whole seconds
    std::optional<std::uint64_t> addressSpace;  ///< RLIMIT_AS in bytes; not under the address sanitizer
    /// RLIMIT_FSIZE in bytes, with SIGXFSZ ignored: a write past it fails (EFBIG) instead of
    /// ending the child, as a full disk would make it fail.
    std::optional<std::uint64_t> fileSize;
    std::size_t maxText = std::string::npos;  ///< the parent keeps at most about this much of the text
};

struct ChildResult {
    bool finished = false;    ///< false: killed at the wall-clock limit
    int status = 0;           ///< as from waitpid
    std::string text;         ///< what the body reported
    double seconds = 0.0;     ///< wall-clock time
    double cpuSeconds = 0.0;  ///< the child's user and system time, which other load does not inflate
};

/// Address space of this process now, in bytes (a base for a limit relative to it).
std::uint64_t currentAddressSpace();

/// Forks; the child applies the limits, runs `body` (which fills the text and returns the exit
/// code) and exits with that code without running destructors or exit handlers. Throws
/// std::runtime_error when no pipe or child can be made.
ChildResult runInChild(const std::function<int(std::string& text)>& body, const ChildLimits& limits);

/// How a child that `awaitChild` waited for ended.
struct ChildEnd {
    int status = 0;       ///< as from waitpid
    bool killed = false;  ///< killed (SIGKILL) when `limit` had passed
};

/// Waits for the child `pid`, calling `poll` (when given) every `interval` meanwhile, and kills it
/// once `limit` has passed (kSanitizerSlowdown times longer in a sanitizer build). Throws
/// std::invalid_argument for a `pid` that is no process id, std::runtime_error when it is no
/// child of this process.
ChildEnd awaitChild(pid_t pid, std::chrono::seconds limit, const std::function<void()>& poll = {},
                    std::chrono::milliseconds interval = std::chrono::milliseconds(1));

/// How startProgram starts a program.
struct ProgramStart {
    std::filesystem::path log;  ///< its standard output and error, emptied first
    int cpus = 0;               ///< > 0: pinned to the first that many cores this process may use
    std::vector<std::pair<std::string, std::string>> environment;  ///< set in the child
    int ignoredSignal = 0;      ///< ignored from its start (as nohup does), when not 0
    int umask = -1;             ///< its umask, when not negative
    uid_t user = 0;             ///< when not 0, the user it runs as (the caller must be root),
    gid_t group = 0;            ///< with this group
    std::vector<gid_t> groups;  ///< and these supplementary groups
};

/// How createFileAs makes a file: as whom (the caller must be root), with which groups, umask and
/// mode.
struct FileMaker {
    uid_t user = 0;
    gid_t group = 0;            ///< the group it runs with
    std::vector<gid_t> groups;  ///< its supplementary groups
    mode_t umask = 0;
    mode_t mode = 0644;  ///< asked of open(), before the umask
};

/// Creates `file` as `maker` would, exclusively and not through a link, with `text`: 0, or the
/// errno of the creation or write that failed (126 where the child could not become the user).
int createFileAs(const FileMaker& maker, const std::filesystem::path& file, const std::string& text);

/// A child process that holds an exclusive flock on each of `directories` until the object goes
/// (then it is killed and reaped), as `user` (with his group `group`, no supplementary one) where
/// `user` is not 0 (the caller must be root). held() is false where the child could not open or
/// lock one of them.
class LockHolder {
public:
    explicit LockHolder(const std::vector<std::filesystem::path>& directories, uid_t user = 0, gid_t group = 0);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

/// Forks and executes `argv` (its first word the program's path) as `start` says; the child's
/// process id, for awaitChild. A child that cannot be set up exits with 126, one that cannot
/// execute the program with 127. Throws std::runtime_error when no child can be made.
pid_t startProgram(const std::vector<std::string>& argv, const ProgramStart& start);

}  // namespace vexo::testing
