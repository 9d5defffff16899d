// The kit's recording algorithm callback: what it records and when it cancels.

#include "vexo/nupf/testkit/recording_callback.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vexo::nupf::ProcessingEvent;
using vexo::nupf::testkit::RecordedEvent;
using vexo::nupf::testkit::RecordingCallback;

namespace {

// Each call to isCancelled counts as a poll, so this helper also advances the callback's counter
// by the number of polls asked for.
std::vector<bool> pollAnswers(const RecordingCallback& callback, int polls) {
    std::vector<bool> answers;
    for (int i = 0; i < polls; ++i) answers.push_back(callback.isCancelled());
    return answers;
}

// k is the number of polls still answered with false: 3 gives three times false and then true, 0
// cancels from the first poll, and -1 does not cancel within the four polls.
TEST(RecordingCallback, CancelsFromThePollAfterTheKth) {
    const struct {
        int k;
        std::vector<bool> answers;
    } cases[] = {
        {-1, {false, false, false, false}},
        {0, {true, true, true, true}},
        {1, {false, true, true, true}},
        {3, {false, false, false, true}},
    };
    for (const auto& c : cases) {
        RecordingCallback callback;
        callback.cancelAfterPolls(c.k);
        EXPECT_EQ(pollAnswers(callback, 4), c.answers) << "k = " << c.k;
        // Polls answered with true are counted as well, so the total is 4 in every case.
        EXPECT_EQ(callback.polls(), 4) << "k = " << c.k;
    }
}

TEST(RecordingCallback, RecordsEventsInOrderWithTheAbortFlagOfAbortingNames) {
    RecordingCallback callback;
    // Only the names listed here set the abort flag; "Minor" is recorded with false both before
    // and after "Fatal".
    callback.abortOn({"Fatal"});
    callback.reportEvent(ProcessingEvent("Minor", "first"));
    // An event that is not listed must leave the callback running. This poll is the first of the
    // three counted at the end.
    EXPECT_FALSE(callback.isCancelled());
    callback.reportEvent(ProcessingEvent("Fatal", "second"));
    callback.reportEvent(ProcessingEvent("Minor", ""));
    EXPECT_EQ(callback.events(),
              (std::vector<RecordedEvent>{{"Minor", "first", false}, {"Fatal", "second", true}, {"Minor", "", false}}));
    EXPECT_EQ(callback.eventNames(), (std::vector<std::string>{"Minor", "Fatal", "Minor"}));
    // As inside a node whose policy for the event is AbortWorkflow: every later poll cancels.
    EXPECT_TRUE(callback.aborted());
    EXPECT_EQ(pollAnswers(callback, 2), (std::vector<bool>{true, true}));
    // One poll after the first event and two in pollAnswers make 3; asking aborted() does not
    // count as a poll.
    EXPECT_EQ(callback.polls(), 3);

    std::ostringstream text;
    text << callback.events()[1];
    // The detail stands in parentheses and the marker follows because this event carries the abort
    // flag.
    EXPECT_EQ(text.str(), "Fatal (second) [abort]");
}

// Four threads with 500 rounds each make 2000 calls per method. Lost updates would show up as
// smaller totals.
TEST(RecordingCallback, KeepsEveryProgressValueFromEveryThread) {
    RecordingCallback callback;
    callback.reportProgress(0.0);
    callback.reportProgress(0.5);
    EXPECT_EQ(callback.progress(), (std::vector<double>{0.0, 0.5}));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&callback] {
            for (int i = 0; i < 500; ++i) {
                callback.reportProgress(1.0);
                callback.isCancelled();
                callback.reportEvent(ProcessingEvent("Tick", ""));
            }
        });
    }
    // All threads must be joined before the totals are read and before callback, which they hold
    // by reference, goes out of scope.
    for (auto& thread : threads) thread.join();
    // The 2000 values from the threads come on top of the two reported before they started.
    EXPECT_EQ(callback.progress().size(), 2002u);
    EXPECT_EQ(callback.polls(), 2000);
    EXPECT_EQ(callback.events().size(), 2000u);
}

}  // namespace
