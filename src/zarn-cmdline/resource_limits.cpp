// Ending the program cleanly when a limit makes a thread fail where nothing can catch it.

#include "vexo/zarn/zarn-cmdline/resource_limits.hpp"

#include "vexo/diag/resource_shortage.hpp"

#include <cxxabi.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <typeinfo>

namespace vexo::zarn::resources {
namespace {

/// Writes the text to standard error with plain system calls: the handler runs while other
/// threads may hold the locks of the streams and the allocator may have nothing left.
void writeError(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::atomic<bool> ending{false};

[[noreturn]] void endOnFatalError() noexcept {
    if (ending.exchange(true)) {
        // Another thread is already ending the process (TBB's workers often fail together).
        for (;;) ::pause();
    }
    const char* what = "std::terminate was called without an exception";
    const char* type = nullptr;
    std::optional<diag::Shortage> shortage = diag::shortageOfCurrentException();
    char* demangled = nullptr;
    if (std::current_exception()) {
        if (const std::type_info* info = abi::__cxa_current_exception_type()) {
            int status = 0;
            demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
            type = demangled != nullptr ? demangled : info->name();
        }
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "(not a std::exception)";
        }
    }
    writeError("\n*** fatal error: ");
    writeError(type != nullptr ? type : "no exception");
    writeError(" ***\nwhat() = ");
    writeError(what);
    writeError("\n");
    if (!shortage) shortage = diag::notedShortage();
    if (shortage) {
        char record[512];
        diag::formatShortageRecord(*shortage, diag::currentResourceLimits(), record, sizeof record);
        writeError(record);
        writeError("\n");
    }
    writeError("The run ends here with exit status 1.\n");
    ::_exit(1);
}

/// Keeps `threads` tasks waiting for each other until all have begun (or 5 s passed, on a
/// machine too busy to run them all), so that TBB starts that many threads now. Its workers
/// stay for the life of the process.
void startWorkers(int threads) {
    std::atomic<int> begun{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    tbb::parallel_for(
        tbb::blocked_range<int>(0, threads, 1),
        [&](const tbb::blocked_range<int>&) {
            ++begun;
            while (begun.load() < threads && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        },
        tbb::simple_partitioner());
}

}  // namespace

void installFatalErrorHandler() { std::set_terminate(endOnFatalError); }

std::optional<int> threadCapForAddressSpace(std::optional<std::uint64_t> limitBytes, int cores) {
    if (!limitBytes) return std::nullopt;
    constexpr std::uint64_t kPerThread = std::uint64_t{48} << 20;
    const std::uint64_t threads = std::max<std::uint64_t>(*limitBytes / kPerThread, 2);
    if (threads >= static_cast<std::uint64_t>(cores)) return std::nullopt;
    return static_cast<int>(threads);
}

void limitThreadsToAddressSpace() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const int cores = std::max(1, tbb::info::default_concurrency());
    const auto cap = threadCapForAddressSpace(static_cast<std::uint64_t>(limit.rlim_cur), cores);
    if (cap) {
        // Never destroyed (see the header).
        static const auto* const control =
            new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(*cap));
        static_cast<void>(control);
    }
    startWorkers(cap.value_or(cores));
}

}  // namespace vexo::zarn::resources
