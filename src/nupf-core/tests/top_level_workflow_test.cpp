/*
 * Tests whole runs of a top-level workflow: parameters, start, events, cancel, join and
 * destruction. Most tests build a Chain and go through setParameters(), startExecution() and
 * joinAndMaybeRethrow() in this order. A successful setParameters() opens the event queue and the
 * end of a run closes it, so the two must alternate, while further runs can reuse the parameters.
 * Events stay in the queue after the run and are read with drain(). The last tests turn to the
 * queue itself, nodes without a parent and graphs with tasks still pending.
 */
#include "test_nodes.hpp"

#include "vexo/nupf/core/switchable_queue.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/hang_guard.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <future>
#include <thread>

using namespace vexo::nupf;
using namespace vexo::nupf::test;
using vexo::testing::LogCapture;
using vexo::testing::messageOf;

namespace {

// Workflows of this name (and their nodes) log every level into the capture.
const char* const capturedTopName = "Captured";
// Only the call matters, not the value. It happens during static initialization, before a test can
// create a workflow of that name.
const bool logsCaptured = vexo::testing::captureLoggers({{capturedTopName}});

// Stops at the first empty answer and never waits, so the list is complete only once the run has
// been joined.
std::vector<CoreEvent> drain(TopLevelWorkflow& top) {
    std::vector<CoreEvent> events;
    while (auto event = top.tryPopEvent()) events.push_back(*event);
    return events;
}

/// Top -> W -> {Src, N}; Src feeds N.
struct Chain {
    explicit Chain(int count, TestAction::Action action, const std::string& topName = "Top") : top(topName) {
        auto& w = top.addChild(std::make_unique<TestWorkflow>(top, "W"));
        source = &w.addChild(std::make_unique<TestSource>(top, "Src", count));
        node = &w.addChild(std::make_unique<TestAction>(top, "N", std::move(action)));
        // Events outside this list cause a warning. A listed event without a policy of its own,
        // such as "Bad", aborts the workflow.
        node->eventList() = {"Bad", "Note"};
        tbb::flow::make_edge(source->input, node->body);
    }
    // For the first run. Later ones call run() alone, because the parameters stay set and setting
    // them again would open the queue.
    void configureAndRun() {
        top.setParameters(top.getParameters());
        run();
    }
    void run() {
        top.startExecution();
        top.joinAndMaybeRethrow();
    }
    // Owns the whole tree; the two pointers below refer into it.
    TestTopLevel top;
    TestSource* source = nullptr;
    TestAction* node = nullptr;
};

}  // namespace

TEST(TopLevelWorkflow, RunProcessesEveryItemAndRecordsTimes) {
    Chain chain(5, [](const IntItem&, IAlgorithmCallback&) {});
    chain.configureAndRun();
    EXPECT_EQ(chain.node->processed.load(), 5);
    EXPECT_EQ(chain.node->numProcessedItems(), 5u);
    EXPECT_FALSE(chain.top.isExecuting());
    EXPECT_TRUE(drain(chain.top).empty());
    chain.run();  // a second run starts from scratch
    EXPECT_EQ(chain.node->processed.load(), 10);
    // The node's own statistics were reset for the second run, while the test counter went on from
    // 5 to 10.
    EXPECT_EQ(chain.node->numProcessedItems(), 5u);
}

// One body call reports all 2500 events, and nobody reads them before the join. A queue with a
// limit below that would block the body for good. The single item also fixes the order.
TEST(TopLevelWorkflow, ManyEventsNeverBlockAndKeepTheirOrder) {
    Chain chain(1, [](const IntItem&, IAlgorithmCallback& callback) {
        for (int i = 0; i < 2500; ++i) callback.reportEvent(ProcessingEvent("Note", std::to_string(i)));
    });
    // Without a policy the first "Note" would count as an abort.
    chain.node->setEventPolicy("Note", EventPolicy::Continue);
    chain.configureAndRun();
    const auto events = drain(chain.top);
    ASSERT_EQ(events.size(), 2500u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "W.N.Note");
        EXPECT_EQ(events[i].detail, std::to_string(i));
        EXPECT_FALSE(events[i].abortFlag);
    }
}

TEST(TopLevelWorkflow, AbortWorkflowEndsTheRunNormallyAndANextRunWorks) {
    std::atomic<bool> fail{true};
    Chain chain(200, [&](const IntItem& item, IAlgorithmCallback&) {
        // The second run emits payload 3 again, so the flag is what lets it pass.
        if (fail && *std::get<0>(item.getData()) == 3) throw ProcessingEvent("Bad", "item 3");
    });
    chain.configureAndRun();
    // Item 3 is not counted and the cancel drops items still waiting. How many is left open, so
    // only an upper bound is checked. The join does not throw: an abort by policy is a normal end.
    EXPECT_LT(chain.node->processed.load(), 200);
    auto events = drain(chain.top);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "W.N.Bad");
    EXPECT_EQ(events[0].detail, "item 3");
    EXPECT_TRUE(events[0].abortFlag);

    fail = false;
    chain.node->processed = 0;
    chain.run();
    EXPECT_EQ(chain.node->processed.load(), 200);
}

TEST(TopLevelWorkflow, PoliciesOfThrownEvents) {
    // Payload 1 of 0, 1, 2 throws. Continue still counts it, giving 3; SuppressOutput skips it,
    // giving 2. After an abort the count depends on how far the run got, so -1 means that it isn't
    // checked.
    struct Case {
        const char* event;
        EventPolicy policy;
        int processed;
        bool warned;
    } cases[] = {
        {"Note", EventPolicy::Continue, 3, false},
        {"Note", EventPolicy::SuppressOutput, 2, false},
        {"Undeclared", EventPolicy::AbortWorkflow, -1, true},
    };
    for (const auto& c : cases) {
        Chain chain(3, [&](const IntItem& item, IAlgorithmCallback&) {
            if (*std::get<0>(item.getData()) == 1) throw ProcessingEvent(c.event, "");
        });
        // "Undeclared" gets no policy on purpose: the abort has to come from the default.
        if (c.policy != EventPolicy::AbortWorkflow) chain.node->setEventPolicy(c.event, c.policy);
        testing::internal::CaptureStderr();
        chain.configureAndRun();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.processed >= 0) {
            EXPECT_EQ(chain.node->processed.load(), c.processed) << c.event;
        }
        EXPECT_EQ(
            err.find("algorithm has thrown an event not listed by getEventList(): Undeclared") != std::string::npos,
            c.warned)
            << err;
        const auto events = drain(chain.top);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, std::string("W.N.") + c.event);
        EXPECT_EQ(events[0].abortFlag, c.policy == EventPolicy::AbortWorkflow);
    }
}

TEST(TopLevelWorkflow, BodyExceptionIsRethrownAndEarlierEventsStay) {
    std::atomic<bool> fail{true};
    Chain chain(3, [&](const IntItem& item, IAlgorithmCallback& callback) {
        callback.reportEvent(ProcessingEvent("Note", ""));
        // Not a ProcessingEvent, so process() lets it through and the join rethrows it with its
        // own type.
        if (fail && *std::get<0>(item.getData()) == 0) throw std::domain_error("broken body");
    });
    chain.node->setEventPolicy("Note", EventPolicy::Continue);
    chain.top.setParameters(chain.top.getParameters());
    chain.top.startExecution();
    EXPECT_EQ(messageOf<std::domain_error>([&] { chain.top.joinAndMaybeRethrow(); }), "broken body");
    // Item 0 reported its event before it threw. Whether other items got that far is open, hence
    // at least one.
    EXPECT_GE(drain(chain.top).size(), 1u);
    fail = false;
    chain.node->processed = 0;
    chain.run();
    EXPECT_EQ(chain.node->processed.load(), 3);
}

TEST(TopLevelWorkflow, EndOfRunFindingsBecomeAbortEvents) {
    Chain chain(2, [](const IntItem&, IAlgorithmCallback&) {});
    chain.node->findings = {"2 items lost"};
    // Items waiting in a join are normal and never reported.
    using Join = tbb::flow::join_node<std::tuple<IntItem, IntItem>, tbb::flow::queueing>;
    // Only port 0 gets an edge, so both items wait here for partners that never come. The source
    // sends each item to the join and to N. As a local declared after the chain, the join is
    // destroyed before the graph.
    Join join(chain.top.graph());
    tbb::flow::make_edge(chain.source->input, tbb::flow::input_port<0>(join));
    chain.configureAndRun();
    const auto events = drain(chain.top);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "W.N.UnfinishedItems");
    EXPECT_EQ(events[0].detail, "2 items lost");
    EXPECT_TRUE(events[0].abortFlag);
}

TEST(TopLevelWorkflow, NoFindingsAfterACancelledRun) {
    Chain chain(2, [](const IntItem&, IAlgorithmCallback&) { throw ProcessingEvent("Bad", ""); });
    chain.node->findings = {"lost"};
    chain.configureAndRun();
    // A cancelled run leaves items behind by its nature, so the finding "lost" is not turned into
    // an event and the abort stands alone.
    const auto events = drain(chain.top);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "W.N.Bad");
}

TEST(TopLevelWorkflow, StartAndJoinRefusals) {
    Chain chain(1, [](const IntItem&, IAlgorithmCallback&) {});
    EXPECT_EQ(messageOf<std::runtime_error>([&] { chain.top.startExecution(); }), "Parameters have not been set.");
    EXPECT_FALSE(chain.top.isExecuting());
    // There is no run to wait for, so the future behind the join is not valid.
    EXPECT_THROW(chain.top.joinAndMaybeRethrow(), std::future_error);
    chain.top.setParameters(chain.top.getParameters());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { chain.top.setParameters(chain.top.getParameters()); }),
              "Queue already open!");
    chain.top.startExecution();
    // The single item may be done by now. A run still counts as executing until it has been
    // joined.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { chain.top.startExecution(); }), "TopLevelWorkflow still executing.");
    chain.top.joinAndMaybeRethrow();
    // The first join used up the run's result, so a second one finds nothing, just as before the
    // start.
    EXPECT_THROW(chain.top.joinAndMaybeRethrow(), std::future_error);
    // No setParameters() in between: a start also works from the closed queue that the last run
    // left. Two runs of one item make 2.
    chain.run();
    EXPECT_EQ(chain.node->processed.load(), 2);
}

TEST(TopLevelWorkflow, FailedDerivationKeepsOldParametersAndClosedQueue) {
    Chain chain(1, [](const IntItem&, IAlgorithmCallback&) {});
    chain.node->declare = [] {
        ParameterSet s("");
        s.addParameter("k", "d", boost::any(1), false);
        return s;
    };
    ParameterSet first = chain.top.getParameters();
    chain.top.setParameters(first);
    chain.run();
    const auto old = chain.top.getParameterSet();
    // Throws from the derivation step, before a node has seen the new values.
    chain.top.derive = [](ParameterSet&) { throw ProcessingEvent("FileFormatNotSupported", "3d needs .ruv"); };
    ParameterSet second = chain.top.getParameters();
    second.setParameterValue("W.N.k", boost::any(2));
    EXPECT_EQ(messageOf<ProcessingEvent>([&] { chain.top.setParameters(second); }),
              "A NuPF-compatible algorithm produced an unhandled event 'FileFormatNotSupported'(3d needs .ruv).");
    // Compares pointers: the very same set is still in place, not an equal copy.
    EXPECT_EQ(chain.top.getParameterSet(), old);
    EXPECT_EQ(chain.node->configured->getParameterValue<int>("k"), 1);
    // The event came out of setParameters() as an exception and was not queued as well.
    EXPECT_THROW(chain.top.tryPopEvent().value(), boost::bad_optional_access);
    EXPECT_FALSE(chain.top.popEvent());  // closed and empty: returns at once

    // Derivation works on the values passed in, so its 3 replaces the 2 and is what the node
    // receives.
    chain.top.derive = [](ParameterSet& s) { s.setParameterValue("W.N.k", boost::any(3)); };
    chain.top.setParameters(second);
    EXPECT_EQ(chain.node->configured->getParameterValue<int>("k"), 3);
    chain.run();
}

TEST(TopLevelWorkflow, FailedDistributionRollsBack) {
    // Built before the chain, so it also outlives it. The message looked for below has level
    // DEBUG, which is why the workflow takes the captured name.
    LogCapture capture;
    Chain chain(
        1, [](const IntItem&, IAlgorithmCallback&) {}, capturedTopName);
    chain.node->declare = [] {
        ParameterSet s("");
        s.addParameter("k", "d", boost::any(1), false);
        return s;
    };
    chain.node->configure = [](const ParameterSet& s) {
        // Lets the distribution fail at the node itself, after the new set has passed the checks:
        // 7 is accepted, 13 is not.
        if (s.getParameterValue<int>("k") == 13) throw std::invalid_argument("unlucky");
    };
    ParameterSet good = chain.top.getParameters();
    good.setParameterValue("W.N.k", boost::any(7));
    chain.top.setParameters(good);
    chain.run();
    ParameterSet bad = chain.top.getParameters();
    bad.setParameterValue("W.N.k", boost::any(13));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { chain.top.setParameters(bad); }), "unlucky");
    // The workflow's set and the node's own part must go back together, or they would disagree
    // about "k".
    EXPECT_EQ(chain.top.getParameterSet()->getParameterValue<int>("W.N.k"), 7);
    EXPECT_EQ(chain.node->configured->getParameterValue<int>("k"), 7);
    EXPECT_NE(capture.text().find("[DEBUG] Captured: Exception occurred during setParameters(). Rolling back."),
              std::string::npos)
        << capture.text();
    chain.top.setParameters(good);  // the queue was closed again
}

TEST(TopLevelWorkflow, RequiredParameterMissingFailsTheCheck) {
    Chain chain(1, [](const IntItem&, IAlgorithmCallback&) {});
    chain.node->declare = [] {
        ParameterSet s("");
        // The last argument makes the parameter required. The 1 given here does not count as a
        // value set by the user, so the check fails.
        s.addParameter("req", "d", boost::any(1), true);
        return s;
    };
    EXPECT_THROW(chain.top.setParameters(chain.top.getParameters()), std::invalid_argument);
    // There was no earlier set to return to, so the start is refused as if setParameters() had
    // never been called.
    EXPECT_EQ(chain.top.getParameterSet(), nullptr);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { chain.top.startExecution(); }), "Parameters have not been set.");
}

TEST(TopLevelWorkflow, DestroyingARunningWorkflowCancelsAndWaits) {
    std::promise<void> started;
    std::atomic<bool> sawCancel{false};
    LogCapture capture;
    {
        Chain chain(
            1,
            [&](const IntItem&, IAlgorithmCallback& callback) {
                // Works for one item only, as a promise can be set just once; this is why the
                // chain's count is 1.
                started.set_value();
                while (!callback.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sawCancel = true;
            },
            capturedTopName);
        chain.top.setParameters(chain.top.getParameters());
        chain.top.startExecution();
        // Makes sure the body is running before the chain goes out of scope. Otherwise the
        // destructor might find nothing to cancel.
        started.get_future().wait();
        EXPECT_TRUE(chain.top.isExecuting());
    }
    // Read after the block, since the destructor writes the message. The same goes for sawCancel:
    // it is true only if the destructor waited for the body to leave its loop.
    const std::string log = capture.text();
    EXPECT_TRUE(sawCancel.load());
    EXPECT_NE(log.find("[FATAL] Captured: ~TopLevelWorkflow(): Oops, workflow still executing. Did you forget to "
                       "joinAndMaybeRethrow()?"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;  // the body ended normally after the cancel
}

TEST(TopLevelWorkflow, CancelBeforeTheGraphStartsIsKept) {
    Chain chain(3, [](const IntItem&, IAlgorithmCallback&) {});
    std::promise<void> cancelled;
    std::shared_future<void> release = cancelled.get_future().share();
    // Holds the run back until the cancel has been made. The hook must run on another thread than
    // the test's, which goes on to release it. The future is shared because std::function needs a
    // copyable callable.
    chain.top.beforeActivate = [release] { release.wait(); };
    chain.top.setParameters(chain.top.getParameters());
    chain.top.startExecution();
    chain.top.cancel();  // the run has not reset its graph yet
    cancelled.set_value();
    chain.top.joinAndMaybeRethrow();
    // Had the reset at the start of the run wiped out the cancel, the 3 items would have been
    // processed.
    EXPECT_EQ(chain.node->processed.load(), 0);
    chain.top.beforeActivate = nullptr;
    chain.run();  // the cancel belonged to that run only
    EXPECT_EQ(chain.node->processed.load(), 3);
}

TEST(TopLevelWorkflow, ConfiguredButNeverStartedWarnsAboutTheOpenQueue) {
    testing::internal::CaptureStderr();
    {
        // Without setParameters() the queue was never opened, so the destructor has nothing to
        // complain about. The inner blocks end each chain before the captured text is read.
        Chain chain(1, [](const IntItem&, IAlgorithmCallback&) {});
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Oops"), std::string::npos);
    testing::internal::CaptureStderr();
    {
        Chain chain(1, [](const IntItem&, IAlgorithmCallback&) {});
        chain.top.setParameters(chain.top.getParameters());
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "nupf-core: TopLevelWorkflow::makeSureEventQueueIsClosedAndEmpty: Oops, event queue still open."),
              std::string::npos);
}

TEST(SwitchableQueue, OpenCloseAndWaiting) {
    SwitchableQueue<int> queue;
    // A new queue starts out closed.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { queue.push(1); }), "trying to push to closed queue");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { queue.close(); }), "Queue already closed!");
    // On a closed, empty queue pop() gives an empty result at once; on an open one it would wait.
    EXPECT_FALSE(queue.pop());
    queue.open();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { queue.open(); }), "Queue already open!");
    EXPECT_FALSE(queue.tryPop());
    // The push may come before or after the other thread begins to wait, and both orders must give
    // 5.
    auto waiter = std::async(std::launch::async, [&] { return queue.pop(); });
    queue.push(5);
    EXPECT_EQ(waiter.get().value(), 5);
    auto closed = std::async(std::launch::async, [&] { return queue.pop(); });
    // Has to wake a waiting pop() with an empty result, or closed.get() would never return.
    queue.close();
    EXPECT_FALSE(closed.get());
    queue.open();
    queue.push(6);
    queue.close();
    EXPECT_EQ(queue.pop().value(), 6);  // a closed queue still gives what it holds
}

TEST(GenericNodeBase, EventsOfNodesWithoutParent) {
    TestTopLevel top;
    TestAction loose(top, "Loose", [](const IntItem&, IAlgorithmCallback&) {});
    EXPECT_EQ(messageOf<std::logic_error>([&] { loose.handleProcessingEvent(ProcessingEvent("E", "")); }),
              "Node 'Loose' has no parent workflow to receive its event 'E'.");
    auto& owner = top.addChild(std::make_unique<TestAction>(top, "Owner", [](const IntItem&, IAlgorithmCallback&) {}));
    owner.eventList() = {"E"};
    owner.setEventPolicy("E", EventPolicy::SuppressOutput);
    // The delegate lends its policy and its name: the event of "Loose" is judged by the owner's
    // SuppressOutput and queued as "Owner.E".
    loose.setEventDelegate(&owner);
    // Needed only to open the queue, which refuses events while closed.
    top.setParameters(top.getParameters());
    EXPECT_EQ(loose.handleProcessingEvent(ProcessingEvent("E", "")), EventPolicy::SuppressOutput);
    EXPECT_EQ(top.tryPopEvent()->name, "Owner.E");
    // No run follows that would close the queue, so the test does it before the destructor looks.
    top.makeSureEventQueueIsClosedAndEmpty();
}

namespace {

/// A buffer wired to a serial body when built: the wiring, and every item put, spawns a
/// forwarding task of the buffer into the graph.
class BufferedStage : public Node, public GenericNodeBase {
public:
    BufferedStage(ITopLevelWorkflow& top, const std::string& name, std::atomic<int>& seen)
        : Node(top, name),
          GenericNodeBase(top, *this),
          buffer(top.graph()),
          body(top.graph(), tbb::flow::serial, [&seen](const IntItem&) { ++seen; }) {
        // Both nodes must exist first, so the edge is made in the constructor body. The counter is
        // held by reference and has to outlive the stage.
        tbb::flow::make_edge(buffer, body);
    }
    tbb::flow::buffer_node<IntItem> buffer;
    tbb::flow::function_node<IntItem> body;
};

}  // namespace

TEST(TopLevelWorkflow, DestroyingAGraphWithPendingForwardsIsSafe) {
    enum class Before { Nothing, Cancel, CancelledRun };
    for (const auto before : {Before::Nothing, Before::Cancel, Before::CancelledRun}) {
        SCOPED_TRACE(static_cast<int>(before));
        // Repeated: the forwarding tasks race the destruction.
        for (int round = 0; round < 50; ++round) {
            // Declared before the workflow, so a body still running during the destruction finds
            // it alive.
            std::atomic<int> seen{0};
            auto top = std::make_unique<TestTopLevel>("Top");
            auto& w = top->addChild(std::make_unique<TestWorkflow>(*top, "W"));
            auto& stage = w.addChild(std::make_unique<BufferedStage>(*top, "Buffered", seen));
            if (before == Before::CancelledRun) {
                auto& source = w.addChild(std::make_unique<TestSource>(*top, "Src", 1000));
                auto& cancelling = w.addChild(
                    std::make_unique<TestAction>(*top, "Cancel", [&](const IntItem& item, IAlgorithmCallback&) {
                        // Puts items into the buffer from inside a running body, so new forwarding
                        // tasks appear right up to the cancel at payload 3.
                        stage.buffer.try_put(item);
                        if (*std::get<0>(item.getData()) == 3) top->cancel();
                    }));
                tbb::flow::make_edge(source.input, cancelling.body);
                top->setParameters(top->getParameters());
                top->startExecution();
                top->joinAndMaybeRethrow();
            } else {
                for (int i = 0; i < 3; ++i) stage.buffer.try_put(IntItem(std::make_tuple(std::make_shared<int>(i))));
                if (before == Before::Cancel) top->cancel();
            }
            // No value is checked here or after it: `seen` may end anywhere. The test passes if
            // the destruction returns each time without a crash or a hang.
            top.reset();
        }
    }
}

TEST(TopLevelWorkflow, RunsWithoutWorkerThreads) {
    // One thread in all, as on a single CPU: no worker thread runs what the run's own thread
    // leaves. Wiring the buffer to its successor spawns a forwarding task before any run.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    // If the lone thread left a task undone, the join would wait forever; the guard is there for
    // that case.
    vexo::testing::HangGuard guard("runs of a graph without worker threads");
    std::atomic<int> seen{0};
    TestTopLevel top("Top");
    auto& w = top.addChild(std::make_unique<TestWorkflow>(top, "W"));
    auto& stage = w.addChild(std::make_unique<BufferedStage>(top, "Buffered", seen));
    auto& source = w.addChild(std::make_unique<TestSource>(top, "Src", 20));
    tbb::flow::make_edge(source.input, stage.buffer);
    top.setParameters(top.getParameters());
    for (int run = 1; run <= 2; ++run) {
        top.startExecution();
        top.joinAndMaybeRethrow();
        // `seen` is never reset, so it reads 20 after the first run and 40 after the second.
        EXPECT_EQ(seen.load(), 20 * run);
    }
    // Items put in from outside a run reach the nodes as well.
    stage.buffer.try_put(IntItem(std::make_tuple(std::make_shared<int>(-1))));
    // The waiting thread runs the forwarding task and the body itself, as no worker could. The
    // extra item brings 40 to 41.
    top.graph().wait_for_all();
    EXPECT_EQ(seen.load(), 41);
}
