/*
 * Each guard runs a watcher thread that waits until the destructor sets done or the limit passes.
 * In the first case the destructor joins it; in the second the watcher ends the whole process.
 */
#include "vexo/testing/hang_guard.hpp"

#include "vexo/testing/child_process.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vexo::testing {

struct HangGuard::Watch {
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    std::thread thread;
};

HangGuard::HangGuard(std::string what, std::chrono::seconds limit) : watch_(std::make_unique<Watch>()) {
    // Checked before the thread starts and before the sanitizer factor applies, so 20 s is refused
    // in every build.
    if (limit < kShortestHangGuard) {
        throw std::invalid_argument("HangGuard: a limit under " + std::to_string(kShortestHangGuard.count()) +
                                    " s measures the machine, not a hang");
    }
    Watch& watch = *watch_;
    limit *= kSanitizerSlowdown;
    watch.thread = std::thread([&watch, what = std::move(what), limit] {
        std::unique_lock lock(watch.mutex);
        // The predicate ignores spurious wake-ups and catches a done set before the wait began.
        if (watch.stopped.wait_for(lock, limit, [&watch] { return watch.done; })) return;
        const std::string text =
            "hang guard: " + what + " still running after " + std::to_string(limit.count()) + " s\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
        // Skips destructors and exit handlers, which might wait for the step that hangs.
        std::_Exit(1);
    });
}

HangGuard::~HangGuard() {
    {
        std::lock_guard lock(watch_->mutex);
        watch_->done = true;
    }
    watch_->stopped.notify_one();
    watch_->thread.join();
}

}  // namespace vexo::testing
