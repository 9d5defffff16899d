#pragma once
// A once whose callable may throw, the same on every platform.
//
// std::call_once promises that an exception leaving the callable leaves the flag unset, so that
// the next call runs the callable again. libstdc++ builds it on pthread_once, which keeps that
// promise only where the C library resets the once on unwinding (glibc does; ThreadSanitizer's
// interceptor and other C libraries do not): there the next call waits for ever. Once keeps it
// with a mutex and a flag.
//
//     vexo::diag::Once loaded;
//     loaded.call([&] { table = load(); });  // a load that throws is tried again next time

#include <atomic>
#include <mutex>
#include <utility>

namespace vexo::diag {

class Once {
public:
    /// Runs `f` unless a call of this Once has returned normally; an exception from `f` passes to
    /// the caller and leaves the Once as it was. Concurrent calls wait for the one that runs `f`.
    /// Thread-safe; `f` must not call this Once.
    template <class F>
    void call(F&& f) {
        if (done_.load(std::memory_order_acquire)) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (done_.load(std::memory_order_relaxed)) return;
        std::forward<F>(f)();
        done_.store(true, std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::atomic<bool> done_{false};
};

}  // namespace vexo::diag
