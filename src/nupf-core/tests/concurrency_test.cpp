// Concurrency checks driven by plain std::threads, which a thread build judges in full: they hand
// no work to oneTBB (a top-level workflow's graph is made but never run), so every access and every
// synchronisation between their threads is one ThreadSanitizer sees.
#include "test_nodes.hpp"

#include "vexo/nupf/core/averaging_progress_reporter.hpp"
#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/switchable_queue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace vexo::nupf;
using namespace vexo::nupf::test;

namespace {
constexpr int kThreads = 8;

// Runs f(0) to f(kThreads - 1), each on its own thread, and returns once all are joined, so the
// caller can then read their results without a lock. The threads share one f, whose body must
// tolerate concurrent calls.
template <class F>
void onThreads(F&& f) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&f, t] { f(t); });
    for (auto& thread : threads) thread.join();
}

class Sink : public Workflow, public IProgressReportReceiver {
public:
    using Workflow::Workflow;
    // Reports can arrive from several threads at once, hence the lock around the vector.
    void receiveProgress(const std::string&, const Taggable&, double fraction) override {
        std::lock_guard lock(mutex);
        fractions.push_back(fraction);
    }
    std::mutex mutex;
    std::vector<double> fractions;
};

// Workflow has to stay the first base: it is then fully constructed when its reference is handed
// to the reporter base.
class Averaging : public Workflow, public AveragingProgressReporter {
public:
    Averaging(ITopLevelWorkflow& top, const std::string& name)
        : Workflow(top, name), AveragingProgressReporter(*this, top.logger(), name) {}
};
}  // namespace

// The consumer starts before the producers, so pop may meet an empty open queue. Each value
// encodes its origin: 3007 is item 7 of thread 3.
TEST(Concurrency, QueueProducersAndConsumer) {
    SwitchableQueue<int> queue;
    queue.open();
    std::vector<int> received;
    std::thread consumer([&] {
        while (auto value = queue.pop()) received.push_back(*value);
    });
    onThreads([&](int t) {
        for (int i = 0; i < 500; ++i) queue.push(t * 1000 + i);
    });
    // Closing after the producers have joined keeps push from throwing. It also ends the
    // consumer's loop, though only once the remaining items are taken.
    queue.close();
    consumer.join();
    ASSERT_EQ(received.size(), 500u * kThreads);
    // Starting at -1 lets position 0 pass the strict comparison, which also fails on a repeated
    // value.
    std::vector<int> last(kThreads, -1);
    for (int v : received) {  // each producer's values arrive in its order
        EXPECT_GT(v % 1000, last[static_cast<std::size_t>(v / 1000)]);
        last[static_cast<std::size_t>(v / 1000)] = v % 1000;
    }
}

TEST(Concurrency, EventsFromManyThreadsReachTheQueue) {
    TestTopLevel top;
    auto& w = top.addChild(std::make_unique<TestWorkflow>(top, "W"));
    auto& n = w.addChild(std::make_unique<TestAction>(top, "N", [](const IntItem&, IAlgorithmCallback&) {}));
    n.eventList() = {"E"};
    // Without this the policy would be the default, AbortWorkflow.
    n.setEventPolicy("E", EventPolicy::Continue);
    top.setParameters(top.getParameters());
    onThreads([&](int) {
        for (int i = 0; i < 200; ++i) n.processEvent(ProcessingEvent("E", ""));
    });
    // Nothing pops in the meantime, so all 8 * 200 = 1600 events must still be there.
    EXPECT_EQ(top.numQueuedEvents(), 200u * kThreads);
    top.makeSureEventQueueIsClosedAndEmpty();
}

// Sets drop duplicates, so a size of 8 * 300 = 2400 proves that no id and no number was given out
// twice. Should a thread id be reused, its sequence continues and the pairs still differ.
TEST(Concurrency, IdsTimesAndNumbers) {
    TestTopLevel top;
    TimedNode node(top, "n");
    ItemNumberer numberer;
    std::mutex mutex;
    std::set<std::pair<std::uint32_t, std::uint64_t>> ids;
    std::set<std::uint64_t> numbers;
    onThreads([&](int) {
        // Results are gathered locally and merged under the lock once per thread, so that the lock
        // does not serialize the draws being tested.
        std::vector<std::pair<std::uint32_t, std::uint64_t>> mine;
        std::vector<std::uint64_t> myNumbers;
        for (int i = 0; i < 300; ++i) {
            WorkflowItemId id;
            mine.emplace_back(id.threadId, id.sequence);
            myNumbers.push_back(numberer.getNextFreeNumber());
            node.addProcessingTime(std::chrono::duration<double>(2.0));
        }
        std::lock_guard lock(mutex);
        ids.insert(mine.begin(), mine.end());
        numbers.insert(myNumbers.begin(), myNumbers.end());
    });
    EXPECT_EQ(ids.size(), 300u * kThreads);
    EXPECT_EQ(numbers.size(), 300u * kThreads);
    EXPECT_EQ(node.numProcessedItems(), 300u * kThreads);
    // Exact equality is sound here: 2400 times 2.0 sums to 4800 without rounding.
    EXPECT_EQ(node.averageWallTime(), 2.0);
}

TEST(Concurrency, AveragedProgressFromManyThreads) {
    TestTopLevel top;
    ItemNumberer numberer;
    auto& sink = top.addChild(std::make_unique<Sink>(top, "Sink"));
    auto& avg = sink.addChild(std::make_unique<Averaging>(top, "Avg"));
    avg.setProgressNumberFunction(numberer.numberFunction());
    std::vector<TestAction*> nodes;
    for (int t = 0; t < kThreads; ++t) {
        nodes.push_back(&avg.addChild(
            std::make_unique<TestAction>(top, "N" + std::to_string(t), [](const IntItem&, IAlgorithmCallback&) {})));
        avg.addProgressNode(*nodes.back(), 1.0 / kThreads);
    }
    onThreads([&](int t) {
        for (std::uint64_t i = 0; i < 2000; ++i) {
            Taggable item;
            // The counter i is a std::uint64_t, so the tag holds the very type that numberFunction
            // casts to. The modulus makes all threads report on the same 16 numbers.
            item.setTagAny(numberer.getTagName(), boost::any(i % 16));
            nodes[static_cast<std::size_t>(t)]->sendProgressReport(item, 0.5);
        }
    });
    std::lock_guard lock(sink.mutex);
    EXPECT_GE(sink.fractions.size(), 1u);
    // Eight weights of 1/8 with every report at 0.5 give a weighted sum of at most 0.5; the margin
    // allows for rounding.
    for (double f : sink.fractions) EXPECT_LE(f, 0.5 + 1e-12);
}
