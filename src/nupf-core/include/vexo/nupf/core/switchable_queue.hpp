/*
 * A mutex-guarded deque hands items from producers to consumers, with one condition variable for
 * each side to wait on. Pushing is refused unless the queue is open on entry, while consumers
 * still receive what is left after close. An empty optional from pop therefore means closed and
 * drained, which is how a consumer loop learns to stop.
 */
#pragma once
// A queue that can be opened and closed; pop waits while the queue is open and empty.

#include "vexo/diag/stack_trace.hpp"

#include <boost/optional.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace vexo::nupf {

template <class T>
class SwitchableQueue {
public:
    // No deque can grow to this size, so with it the wait in push never blocks.
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    /// Closed at construction. With a finite capacity, push waits for space.
    explicit SwitchableQueue(std::size_t capacity = unbounded) : capacity_(capacity) {}

    void open() {
        std::lock_guard lock(mutex_);
        if (isOpen_) VEXO_THROW(std::runtime_error("Queue already open!"));
        isOpen_ = true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            if (!isOpen_) VEXO_THROW(std::runtime_error("Queue already closed!"));
            isOpen_ = false;
        }
        // Every waiting consumer must wake, since each has to see the closed flag for itself;
        // waking one would leave the others asleep.
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    void push(T&& item) {
        {
            std::unique_lock lock(mutex_);
            if (!isOpen_) VEXO_THROW(std::runtime_error("trying to push to closed queue"));
            notFull_.wait(lock, [this] { return items_.size() < capacity_; });
            items_.push_back(std::move(item));
        }
        notEmpty_.notify_one();
    }

    boost::optional<T> pop() {
        boost::optional<T> result;
        {
            std::unique_lock lock(mutex_);
            // Closing does not discard items: with two left, two more pops succeed and the third
            // returns empty.
            notEmpty_.wait(lock, [this] { return !items_.empty() || !isOpen_; });
            if (items_.empty()) return result;
            result.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        notFull_.notify_one();
        return result;
    }

    // Does not wait for an item, so an empty result says nothing about whether the queue is open.
    boost::optional<T> tryPop() {
        boost::optional<T> result;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return result;
            result.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        notFull_.notify_one();
        return result;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return isOpen_;
    }

private:
    std::deque<T> items_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    bool isOpen_ = false;
};

}  // namespace vexo::nupf
