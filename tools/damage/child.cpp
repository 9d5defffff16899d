#include "damage.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vexo::damage {

namespace {

constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Child exit codes.
constexpr int kPlausible = 0;
constexpr int kReaderError = 10;
constexpr int kImplausible = 11;
constexpr int kAllocation = 12;
constexpr int kUnknownThrow = 13;

[[noreturn]] void childMain(int out, const std::function<std::string()>& read, const Limits& limits) {
    const rlim_t cpu = static_cast<rlim_t>(limits.cpuSeconds);
    const rlimit cpuLimit{cpu, cpu + 1};
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
    if (!kAddressSanitizer) {
        const rlimit as{limits.addressSpace, limits.addressSpace};
        ::setrlimit(RLIMIT_AS, &as);
    }
    int code = kPlausible;
    std::string text;
    try {
        text = read();
        code = text.empty() ? kPlausible : kImplausible;
    } catch (const std::bad_alloc& e) {
        code = kAllocation;
        text = std::string("allocation failure: ") + e.what();
    } catch (const std::length_error& e) {
        code = kAllocation;
        text = std::string("allocation failure: ") + e.what();
    } catch (const std::exception& e) {
        code = kReaderError;
        text = e.what();
    } catch (...) {
        code = kUnknownThrow;
        text = "an exception that is no std::exception";
    }
    const std::string line = text.substr(0, 2000);
    [[maybe_unused]] const auto n = ::write(out, line.data(), line.size());
    ::_exit(code);
}

/// Collects the child's text until it closes the pipe or the deadline passes.
bool readUntil(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return true;
        if (text.size() < 4000) text.append(buffer, static_cast<std::size_t>(n));
    }
}

Verdict classify(int status, bool finished, const std::string& text, double wallSeconds) {
    if (!finished) return {Outcome::Failure, "timeout after " + std::to_string(int(wallSeconds)) + " s"};
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return {Outcome::Failure, std::string("signal ") + ::strsignal(sig) + (sig == SIGXCPU ? " (CPU limit)" : "")};
    }
    switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
        case kPlausible: return {Outcome::Plausible, ""};
        case kReaderError: return {Outcome::CleanError, text};
        case kImplausible: return {Outcome::Failure, "implausible output: " + text};
        case kAllocation: return {Outcome::Failure, text};
        default: return {Outcome::Failure, "abnormal exit " + std::to_string(WEXITSTATUS(status)) + ": " + text};
    }
}

}  // namespace

Verdict runChild(const std::function<std::string()>& read, const Limits& limits) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        childMain(fds[1], read, limits);
    }
    ::close(fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(limits.wallSeconds));
    const bool finished = readUntil(fds[0], text, deadline);
    ::close(fds[0]);
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return classify(status, finished, text, limits.wallSeconds);
}

}  // namespace vexo::damage
