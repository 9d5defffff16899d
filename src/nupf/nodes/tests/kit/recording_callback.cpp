/*
 * Implements the callback as a recorder behind one mutex: reports append to lists, and a poll
 * answers from the poll count and the abort state. The getters return copies, so a test can
 * inspect them while a body is still reporting.
 */
#include "vexo/nupf/testkit/recording_callback.hpp"

namespace vexo::nupf::testkit {

std::ostream& operator<<(std::ostream& os, const RecordedEvent& event) {
    os << event.name << " (" << event.detail << ")";
    if (event.abortFlag) os << " [abort]";
    return os;
}

bool RecordingCallback::isCancelled() const {
    std::lock_guard lock(mutex_);
    ++polls_;
    // The count already includes this poll: with a limit of 1, the first poll compares 1 > 1 and
    // goes on, the second compares 2 > 1 and cancels.
    return aborted_ || (cancelAfter_ >= 0 && polls_ > cancelAfter_);
}

void RecordingCallback::reportProgress(double fraction) const {
    std::lock_guard lock(mutex_);
    progress_.push_back(fraction);
}

void RecordingCallback::reportEvent(const ProcessingEvent& event) const {
    std::lock_guard lock(mutex_);
    const bool aborting = aborting_.count(event.name) != 0;
    events_.push_back(RecordedEvent{event.name, event.detail, aborting});
    // Once set, the flag stays set; a later event with another name does not clear it.
    aborted_ = aborted_ || aborting;
}

void RecordingCallback::cancelAfterPolls(int k) {
    std::lock_guard lock(mutex_);
    // Earlier polls count as well: after 2 polls, a limit of 3 leaves just one more "go on".
    cancelAfter_ = k;
}

void RecordingCallback::abortOn(std::set<std::string> names) {
    std::lock_guard lock(mutex_);
    // Replaces the previous names; events already recorded keep their flag.
    aborting_ = std::move(names);
}

std::vector<RecordedEvent> RecordingCallback::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingCallback::eventNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(events_.size());
    for (const auto& event : events_) names.push_back(event.name);
    return names;
}

std::vector<double> RecordingCallback::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

int RecordingCallback::polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
}

bool RecordingCallback::aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

}  // namespace vexo::nupf::testkit
