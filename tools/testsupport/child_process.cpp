/*
 * Runs code and programs in forked children and bounds the wait for them. runInChild gets the
 * body's text through a pipe, takes the closing of that pipe as the end of the child, and then
 * reaps it for its status and CPU time. startProgram only launches; its process id goes to
 * awaitChild, which polls and, past the limit, kills. createFileAs and LockHolder switch user
 * inside a child, so the calling process keeps its own identity. Children that do not execute a
 * program leave through _exit, so nothing inherited from the parent is flushed or destroyed twice.
 */
#include "vexo/testing/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vexo::testing {

namespace {

// The limits are set before the body runs and so cover all of it. The text is sent only after the
// body returns, so a child that dies inside the body reports none.
[[noreturn]] void childMain(int out, const std::function<int(std::string&)>& body, const ChildLimits& limits) {
    if (limits.cpuSeconds) {
        const auto cpu = static_cast<rlim_t>(*limits.cpuSeconds);
        // The soft limit raises SIGXCPU, and the hard limit one second later kills a child that
        // survives it. Fractions are cut off: 2.7 gives limits of 2 and 3 seconds.
        const rlimit cpuLimit{cpu, cpu + 1};
        ::setrlimit(RLIMIT_CPU, &cpuLimit);
    }
    if (limits.addressSpace && !kAddressSanitizer) {
        const rlimit as{*limits.addressSpace, *limits.addressSpace};
        ::setrlimit(RLIMIT_AS, &as);
    }
    if (limits.fileSize) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Applies to regular files, not to pipes, so the report still reaches the parent.
        const rlimit size{*limits.fileSize, *limits.fileSize};
        ::setrlimit(RLIMIT_FSIZE, &size);
    }
    std::string text;
    const int code = body(text);
    const char* p = text.data();
    std::size_t left = text.size();
    // A pipe may take only part of the text at a time, so the rest is offered again until all is
    // written or a write fails.
    while (left > 0) {
        const ssize_t n = ::write(out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::_exit(code);
}

/// Collects the child's text until it closes the pipe (true) or the deadline passes (false).
bool readUntil(int fd, std::string& text, std::size_t maxText, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        // Worked out anew each round, so that neither interrupted calls nor a child that trickles
        // its output can push the deadline back.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        // The size is tested before appending, so the text can pass maxText by up to 4095 bytes.
        // Reading goes on after that, with the data dropped, because a child facing a full pipe
        // would block until the deadline.
        if (text.size() < maxText) text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// The first number in statm is the total program size in pages. If it cannot be read, the result
// is 0.
std::uint64_t currentAddressSpace() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

ChildResult runInChild(const std::function<int(std::string&)>& body, const ChildLimits& limits) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    // Each side closes the end it does not use. If the parent kept its write end, the pipe would
    // never report its end and readUntil would wait out the deadline.
    if (pid == 0) {
        ::close(fds[0]);
        childMain(fds[1], body, limits);
    }
    ::close(fds[1]);
    ChildResult result;
    // With 30 s and a slowdown of 6 the child gets 180 s, counted from before the fork.
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(limits.wallSeconds * kSanitizerSlowdown));
    // Also true for a child that a signal ended, since its death closes the pipe; status tells the
    // two apart.
    result.finished = readUntil(fds[0], result.text, limits.maxText, deadline);
    ::close(fds[0]);
    if (!result.finished) ::kill(pid, SIGKILL);
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage would add up all children reaped so
    // far.
    while (::wait4(pid, &result.status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

ChildEnd awaitChild(pid_t pid, std::chrono::seconds limit, const std::function<void()>& poll,
                    std::chrono::milliseconds interval) {
    // waitpid takes 0 and negative values as process groups or any child, so it could reap a child
    // that belongs to someone else.
    if (pid <= 0) throw std::invalid_argument("awaitChild: no child (process id " + std::to_string(pid) + ")");
    const auto until = std::chrono::steady_clock::now() + childWait(limit);
    ChildEnd end;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &end.status, WNOHANG);
        if (ended == pid) return end;
        if (ended < 0 && errno != EINTR) {
            throw std::runtime_error("awaitChild: cannot wait for process " + std::to_string(pid) + ": " +
                                     std::strerror(errno));
        }
        // Tested only after waitpid found the child still running, so one that has already ended
        // is never reported as killed.
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
            }
            end.killed = true;
            return end;
        }
        if (poll) poll();
        std::this_thread::sleep_for(interval);
    }
}

pid_t startProgram(const std::vector<std::string>& argv, const ProgramStart& start) {
    // execv wants pointers to writable characters, so the words are copied. The pointers stay
    // valid because words does not change after this.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (auto& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    // The records of an earlier run must not be taken for this one's.
    std::ofstream(start.log, std::ios::trunc).close();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot start a child: ") + std::strerror(errno));
    if (pid != 0) return pid;
    if (start.cpus > 0) {
        cpu_set_t allowed;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(126);
        // Takes the lowest allowed cores: with 2, 3 and 6 allowed and two wanted, it picks 2 and
        // 3. If fewer are allowed than wanted, it takes them all.
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < start.cpus; ++c) {
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &set);
                ++taken;
            }
        }
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    for (const auto& [name, value] : start.environment) ::setenv(name.c_str(), value.c_str(), 1);
    // An ignored signal stays ignored across execv, while a handler would be reset.
    if (start.ignoredSignal != 0) ::signal(start.ignoredSignal, SIG_IGN);
    if (start.umask >= 0) ::umask(static_cast<mode_t>(start.umask));
    const int fd = ::open(start.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    // Runs after the log is open, so the new user needs no right to it. The groups go first,
    // because after setuid the child may no longer change them.
    if (start.user != 0 && (::setgroups(start.groups.size(), start.groups.data()) != 0 || ::setgid(start.group) != 0 ||
                            ::setuid(start.user) != 0)) {
        ::_exit(126);
    }
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
}

int createFileAs(const FileMaker& maker, const std::filesystem::path& file, const std::string& text) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot start a child: ") + std::strerror(errno));
    if (pid == 0) {
        if (::setgroups(maker.groups.size(), maker.groups.data()) != 0 || ::setgid(maker.group) != 0 ||
            ::setuid(maker.user) != 0) {
            ::_exit(126);
        }
        ::umask(maker.umask);
        // O_EXCL makes an existing file fail with EEXIST instead of being overwritten.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, maker.mode);
        if (fd < 0) ::_exit(errno);
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(::close(fd) == 0 && written ? 0 : EIO);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's exit code carries the result; -1 means that a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LockHolder::LockHolder(const std::vector<std::filesystem::path>& directories, uid_t user, gid_t group) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)) ::_exit(1);
        for (const auto& directory : directories) {
            const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
            // LOCK_NB makes a directory locked by another process end the child at once instead of
            // blocking the constructor. The descriptors stay open on purpose, since closing them
            // would drop the locks.
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        }
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child sends its byte, after the last lock, or exits and so closes the pipe.
    // Once the constructor returns with held() true, all the locks are in place.
    const bool locked = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!locked && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!locked) pid_ = -1;
}

// The locks go when the child's death closes its descriptors; waiting for it ensures that they are
// free once the destructor returns.
LockHolder::~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace vexo::testing
