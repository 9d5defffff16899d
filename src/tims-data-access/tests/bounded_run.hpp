#pragma once
// Runs a piece of reader code in a child process under a time limit and an
// address-space limit relative to this process, so that a test can show that bad
// input fails quickly and without a large allocation (not with a hang or an
// allocation failure).

#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace vexo::testing {

struct BoundedOutcome {
    bool finished = false;  ///< false: killed at the time limit
    std::string text;       ///< what the body returned, "error: <what>", or "allocation failure"
    double seconds = 0.0;     ///< wall-clock time
    double cpuSeconds = 0.0;  ///< the child's user and system time, which other load does not inflate
};

/// True when the address sanitizer is on: it reserves more address space than any
/// limit these tests set, so the memory bound is then not enforced.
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

inline std::uint64_t currentAddressSpace() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

/// Runs `body` in a child that may use `extraBytes` of address space beyond what this
/// process has now and is killed after `seconds`.
inline BoundedOutcome runBounded(const std::function<std::string()>& body, std::uint64_t extraBytes, double seconds) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::uint64_t limit = currentAddressSpace() + extraBytes;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        if (!kAddressSanitizer) {
            const rlimit as{limit, limit};
            ::setrlimit(RLIMIT_AS, &as);
        }
        std::string text;
        try {
            text = body();
        } catch (const std::bad_alloc&) {
            text = "allocation failure";
        } catch (const std::length_error&) {
            text = "allocation failure";
        } catch (const std::exception& e) {
            text = std::string("error: ") + e.what();
        }
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    BoundedOutcome out;
    const auto deadline = start + std::chrono::duration<double>(seconds);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            out.finished = true;
            break;
        }
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!out.finished) ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    out.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    if (out.finished && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        out.finished = false;
        out.text += " (child ended abnormally)";
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

}  // namespace vexo::testing
