/*
 * Passes log records to other sinks on a worker thread, so that the logging thread only has to
 * queue them. The constructor resolves the targets and starts the worker; write() appends to
 * eventQueue_ under queueMutex_ and wakes async_write(), which takes out one event at a time and
 * gives it to deliver(). stop() sets stopRequested_, upon which the worker empties the queue and
 * ends, and the targets are released after the join. A registry of running sinks stops those left
 * at process exit.
 */
#include "vexo/logging/impl/async_sink.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/internal.hpp"
#include "vexo/sys/system.hpp"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <set>
#include <stdexcept>
#include <system_error>

namespace vexo::logging::impl {
namespace {

// The asynchronous sinks whose worker is running; the ones still registered at
// process exit are stopped (and drained) when the registry goes away.
class AsyncSinkRegistry {
public:
    static AsyncSinkRegistry* instance() {
        // The flag is initialized at compile time and needs no destructor, so it can still be read
        // after the registry is gone. Sinks stopped later get a null pointer and skip the
        // registry.
        if (destroyed.load()) return nullptr;
        static AsyncSinkRegistry registry;
        return &registry;
    }

    void add(AsyncSink* sink) {
        std::lock_guard lock(mutex_);
        sinks_.insert(sink);
    }
    void remove(AsyncSink* sink) {
        std::lock_guard lock(mutex_);
        sinks_.erase(sink);
    }

    ~AsyncSinkRegistry() {
        // The set is swapped out so that mutex_ is free during the loop: stop() calls remove(),
        // which locks the same mutex and would otherwise deadlock.
        std::set<AsyncSink*> remaining;
        {
            std::lock_guard lock(mutex_);
            remaining.swap(sinks_);
        }
        for (AsyncSink* sink : remaining) sink->stop();
        destroyed.store(true);
    }

private:
    static constinit inline std::atomic<bool> destroyed{false};
    std::mutex mutex_;
    std::set<AsyncSink*> sinks_;
};

}  // namespace

AsyncSink::AsyncSink(const SinkContext& context) {
    const auto& element = context.element();
    const std::string name = element.get_child("<xmlattr>.name").data();
    bool anyReference = false;
    for (const auto& [kind, child] : element) {
        if (kind != "sink") continue;
        anyReference = true;
        const std::string ref = child.get_child("<xmlattr>.ref").data();
        // A sink that was its own target would queue each delivered event again, without end.
        if (ref == name) {
            VEXO_THROW(std::runtime_error("Invalid self-reference within <sink> reference of sink '" + name + "'"));
        }
        SinkInfo info = context.get_sink_info(ref);
        // A reference that resolves to no sink is skipped without an error, yet it counts as a
        // reference, so targets_ may stay empty.
        if (info.sink) targets_.push_back(std::move(info));
    }
    if (!anyReference) VEXO_THROW(std::runtime_error("No <sink> reference within sink '" + name + "' element"));
    try {
        // Comes after targets_ is filled, because the worker reads it without a lock. Starting in
        // the body also ensures that members declared after worker_ are already initialized.
        worker_ = std::thread([this] { async_write(); });
    } catch (const std::system_error& e) {
        // A thread limit, or no address space left for the thread's stack.
        VEXO_THROW(
            std::runtime_error("Cannot start the worker thread of the asynchronous sink '" + name + "': " + e.what()));
    }
    if (auto* registry = AsyncSinkRegistry::instance()) registry->add(this);
}

// The worker must be joined by now, as destroying a joinable std::thread ends the process.
AsyncSink::~AsyncSink() { stop(); }

// The queue has no upper limit and grows while the targets are slower than the callers. Notifying
// after the lock is released keeps the worker from waking up to a mutex that is still held.
void AsyncSink::write(const LogEvent& event) {
    {
        std::lock_guard lock(queueMutex_);
        eventQueue_.push_back(event);
    }
    queueCondition_.notify_one();
}

std::size_t AsyncSink::size() const {
    std::lock_guard lock(queueMutex_);
    return eventQueue_.size();
}

void AsyncSink::deliver(const LogEvent& event) noexcept {
    for (const auto& target : targets_) {
        // Each target has its own threshold, so one event may reach some targets and not others.
        if (event.level < target.level) continue;
        try {
            target.sink->write(event);
        } catch (...) {
            // One failing target neither stops the worker nor keeps the record from the others.
            report_internal_exception_formatted(__FILE__, __LINE__, __func__, "[tid=%llu] Worker thread exception\n",
                                                static_cast<unsigned long long>(sys::currentThreadId()));
        }
    }
}

void AsyncSink::async_write() noexcept {
    try {
        for (;;) {
            LogEvent event;
            {
                std::unique_lock lock(queueMutex_);
                // The predicate covers spurious wake-ups and notifications sent before the wait
                // began.
                queueCondition_.wait(lock, [this] { return stopRequested_ || !eventQueue_.empty(); });
                // Events still queued are left to the second loop, which never waits.
                if (stopRequested_) break;
                event = std::move(eventQueue_.front());
                eventQueue_.pop_front();
            }
            // Delivered outside the lock, so that a slow target does not hold up write().
            deliver(event);
        }
        for (;;) {
            LogEvent event;
            {
                std::lock_guard lock(queueMutex_);
                if (eventQueue_.empty()) break;
                event = std::move(eventQueue_.front());
                eventQueue_.pop_front();
            }
            deliver(event);
        }
    } catch (...) {
        report_internal_exception_formatted(__FILE__, __LINE__, __func__, "[tid=%llu] Worker thread exception\n",
                                            static_cast<unsigned long long>(sys::currentThreadId()));
    }
    // Reached after a caught exception as well as after a normal end.
    std::lock_guard lock(queueMutex_);
    workerFinished_ = true;
}

void AsyncSink::stop() noexcept {
    try {
        // Callers take turns here: a second one waits for the join and then finds the thread no
        // longer joinable.
        std::lock_guard stopLock(stopMutex_);
        if (!worker_.joinable()) return;
        if (auto* registry = AsyncSinkRegistry::instance()) registry->remove(this);
        {
            std::lock_guard lock(queueMutex_);
            // Set under the queue's mutex, so the worker cannot miss it between testing the
            // predicate and going to sleep.
            stopRequested_ = true;
        }
        queueCondition_.notify_all();
        // A thread cannot join itself. The exception goes no further than the catch below, which
        // reports it.
        if (worker_.get_id() == std::this_thread::get_id()) {
            throw std::logic_error("An asynchronous sink cannot be stopped from its own worker thread");
        }
        worker_.join();
        std::size_t remaining;
        bool finished;
        {
            std::lock_guard lock(queueMutex_);
            remaining = eventQueue_.size();
            finished = workerFinished_;
        }
        if (!finished) {
            report_internal_formatted(InternalWarn, __FILE__, __LINE__, __func__,
                                      "Irregular worker thread join, some logging events might got lost!\n");
        }
        // Events can be left over if they were queued after the worker last found the queue empty.
        if (remaining != 0) {
            report_internal_formatted(InternalError, __FILE__, __LINE__, __func__, "There are %lu remaining events\n",
                                      static_cast<unsigned long>(static_cast<std::uint32_t>(remaining)));
        }
        // Must follow the join, since deliver() walks targets_ without a lock.
        targets_.clear();
    } catch (...) {
        report_internal_exception_formatted(__FILE__, __LINE__, __func__, "AsyncSink::stop: Caught exception!\n");
    }
}

}  // namespace vexo::logging::impl
