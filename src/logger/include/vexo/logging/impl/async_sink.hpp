#pragma once
// A sink that hands records to other sinks on a worker thread of its own.

#include "vexo/logging/sink.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vexo::logging::impl {

class AsyncSink final : public ISink {
public:
    /// Reads the element's <sink ref="..."> children, resolves them through the
    /// context, starts the worker and registers the sink for the clean-up at exit.
    explicit AsyncSink(const SinkContext& context);
    ~AsyncSink() override;

    /// Queues a copy of the event; never waits for a target.
    void write(const LogEvent& event) override;

    /// Ends the worker after it has written everything queued so far, reports
    /// events left over, and releases the targets. A second call does nothing.
    void stop() noexcept;

    /// Events waiting in the queue.
    std::size_t size() const;

private:
    void async_write() noexcept;
    void deliver(const LogEvent& event) noexcept;

    std::deque<LogEvent> eventQueue_;
    mutable std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    bool stopRequested_ = false;
    std::thread worker_;
    std::vector<SinkInfo> targets_;
    bool workerFinished_ = false;
    std::mutex stopMutex_;
};

}  // namespace vexo::logging::impl
