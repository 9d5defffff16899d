#pragma once
// An algorithm callback that records what a body reports, for tests that run a body
// outside a graph.
//
//   #include "vexo/nupf/testkit/recording_callback.hpp" // target: nupf-testkit
//
//   vexo::nupf::testkit::RecordingCallback callback;
//   callback.cancelAfterPolls(3);                 // polls 1..3 answer "go on", then "cancelled"
//   callback.abortOn({"FileCannotOpen"});         // as a node with policy AbortWorkflow
//   body.callback = &callback;
//   body.process(input, output);
//   EXPECT_EQ(callback.eventNames(), std::vector<std::string>{"FileCannotOpen"});
//   EXPECT_TRUE(callback.events()[0].abortFlag);
//   EXPECT_EQ(callback.progress().back(), 1.0);
//   EXPECT_EQ(callback.polls(), 4);
//
// Every reported event is recorded with its name, detail and abort flag, every
// progress value in order, and every cancellation poll is counted. An event whose
// name was given to `abortOn` is recorded with the abort flag set, and from then on
// every poll answers "cancelled", as inside a node whose policy for it is
// AbortWorkflow; other events only are recorded (policy Continue). Thread-safe: a
// body may report from several threads.

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"

#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace vexo::nupf::testkit {

/// One reported event.
struct RecordedEvent {
    std::string name;
    std::string detail;
    bool abortFlag = false;

    friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

/// "name (detail)" and " [abort]" when the abort flag is set (for test messages).
std::ostream& operator<<(std::ostream& os, const RecordedEvent& event);

class RecordingCallback : public IAlgorithmCallback {
public:
    RecordingCallback() = default;
    RecordingCallback(const RecordingCallback&) = delete;
    RecordingCallback& operator=(const RecordingCallback&) = delete;

    bool isCancelled() const override;
    void reportProgress(double fraction) const override;
    void reportEvent(const ProcessingEvent& event) const override;

    /// Polls after the k-th answer "cancelled" (k = 0: every poll); a negative k
    /// (the default) never cancels.
    void cancelAfterPolls(int k);
    /// Events of these names abort: recorded with the abort flag, and every later
    /// poll answers "cancelled".
    void abortOn(std::set<std::string> names);

    std::vector<RecordedEvent> events() const;
    std::vector<std::string> eventNames() const;
    std::vector<double> progress() const;
    /// How often the body asked whether it is cancelled.
    int polls() const;
    /// Whether an aborting event was reported.
    bool aborted() const;

private:
    mutable std::mutex mutex_;
    int cancelAfter_ = -1;
    std::set<std::string> aborting_;
    mutable int polls_ = 0;
    mutable bool aborted_ = false;
    mutable std::vector<RecordedEvent> events_;
    mutable std::vector<double> progress_;
};

}  // namespace vexo::nupf::testkit
