/*
 * Tests how progress fractions climb from a node to a receiver and how an averaging workflow
 * combines them on the way. The fixture puts a recording workflow above the averaging one,
 * replaces the clock by a counter and tags items with numbers that tell them apart. Nodes report
 * through a callback, reportItemDone() or sendProgressReport(), and whatever the averaging
 * workflow passes on lands in the recorder's list. Only the last test starts a run; the others
 * call the nodes directly, so their results don't depend on timing.
 */
#include "test_nodes.hpp"

#include "vexo/nupf/core/averaging_progress_reporter.hpp"
#include "vexo/nupf/core/item_numberer.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vexo::nupf;
using namespace vexo::nupf::test;
using vexo::testing::messageOf;

namespace {

struct Report {
    std::string name;
    double fraction;
};

class RecordingWorkflow : public Workflow, public IProgressReportReceiver {
public:
    using Workflow::Workflow;
    void receiveProgress(const std::string& name, const Taggable&, double fraction) override {
        reports.push_back({name, fraction});
    }
    std::vector<Report> reports;
};

class AveragingWorkflow : public Workflow, public AveragingProgressReporter {
public:
    // Workflow is the first base and therefore already built when *this is handed to the reporter
    // base.
    AveragingWorkflow(ITopLevelWorkflow& top, const std::string& name)
        : Workflow(top, name), AveragingProgressReporter(*this, top.logger(), name) {}
};

TestAction::Action noop() {
    return [](const IntItem&, IAlgorithmCallback&) {};
}

/// Top -> Rec (records) -> Avg (averages) -> nodes.
struct Fixture {
    // The workflows own their children, so the pointers kept here are valid as long as top lives.
    // No receiver is set by hand: the nesting alone leads the reports of "Avg" to "Rec". The clock
    // lambda holds this, which ties it to the fixture's address.
    Fixture() {
        recorder = &top.addChild(std::make_unique<RecordingWorkflow>(top, "Rec"));
        averaging = &recorder->addChild(std::make_unique<AveragingWorkflow>(top, "Avg"));
        averaging->setClock([this] { return now; });
        averaging->setProgressNumberFunction(numberer.numberFunction());
    }
    TestAction& node(const std::string& name) {
        return averaging->addChild(std::make_unique<TestAction>(top, name, noop()));
    }
    // The payload plays no part. The tag holds a std::uint64_t, the type the number function
    // reads, and items with equal numbers count as the same item.
    IntItem item(std::uint64_t number) {
        IntItem i(std::make_tuple(std::make_shared<int>(0)));
        i.setTagAny(numberer.getTagName(), boost::any(number));
        return i;
    }
    TestTopLevel top;
    ItemNumberer numberer;
    RecordingWorkflow* recorder = nullptr;
    AveragingWorkflow* averaging = nullptr;
    // In ticks of 100 ns, so this is one second. Starting well above 0 lets the first report
    // through the rate limit.
    std::int64_t now = 10'000'000;
};

}  // namespace

TEST(ProgressReporter, RangeCheck) {
    struct Recorder : IProgressReportReceiver {
        void receiveProgress(const std::string&, const Taggable&, double f) override { last = f; }
        double last = -1;
    } recorder;
    ProgressReporter reporter;
    Taggable item;
    reporter.sendProgressReport(item, 0.5);  // no receiver: nothing happens
    reporter.setProgressReceiver(&recorder);
    // The last value is three double steps above 1, so a sum that rounds slightly too high still
    // passes. The nextafter() case below is the first value refused.
    for (double ok : {0.0, 1.0, 1.0000000000000007}) {
        reporter.sendProgressReport(item, ok);
        EXPECT_EQ(recorder.last, ok);
    }
    struct Case {
        double fraction;
        const char* message;
    } cases[] = {
        {1.0001, "fraction out of range:1.000100"},
        {-0.0001, "fraction out of range:-0.000100"},
        {std::nextafter(1.0000000000000007, 2.0), "fraction out of range:1.000000"},
        {std::numeric_limits<double>::quiet_NaN(), "fraction out of range:nan"},
    };
    // Messages print six decimals, which is why the value just past the limit shows up as
    // 1.000000. NaN compares false with everything and must be refused all the same.
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { reporter.sendProgressReport(item, c.fraction); }), c.message);
    }
}

TEST(GenericNodeBase, CallbacksReportUnderTheCurrentName) {
    Fixture f;
    auto& n = f.averaging->addChild(std::make_unique<TestAction>(f.top, "N", noop()));
    f.averaging->addProgressNode(n, 1.0);
    n.setName("Renamed");  // the reporter was registered under the old name
    auto item = f.item(0);
    auto callback = n.createCallback(item);
    callback->reportProgress(0.5);
    // The averaging workflow knows this node as "N", so a report sent as "Renamed" matches no
    // entry and is dropped without an error. After the second registration the same callback gets
    // through.
    EXPECT_TRUE(f.recorder->reports.empty());
    f.averaging->addProgressNode(n, 1.0);
    callback->reportProgress(0.25);
    ASSERT_EQ(f.recorder->reports.size(), 1u);
    EXPECT_EQ(f.recorder->reports[0].name, "Avg");
    EXPECT_EQ(f.recorder->reports[0].fraction, 0.25);

    // A default-built item carries no id, and without one no callback is made.
    EXPECT_EQ(messageOf<std::logic_error>([&] { n.createCallback(IntItem()); }),
              "Cannot get algorithm callback: item has no id");
    NodeAlgorithmCallback unbound(n, nullptr);
    EXPECT_EQ(messageOf<std::logic_error>([&] { unbound.reportProgress(0.1); }),
              "NodeAlgorithmCallback::item not initialized.");
    // Asking for the cancel state needs no item, unlike reporting progress.
    EXPECT_FALSE(unbound.isCancelled());
}

TEST(AveragingProgressReporter, WeightedGroupsReachOne) {
    Fixture f;
    // Group weights add up to 1, and so do the node weights inside each group. A node's share is
    // the product of both: A gives 1.0 * 0.3 = 0.3, B adds 0.4 * 0.7 = 0.28, then C 0.035, D 0.14
    // and E 0.245, which makes 1.0.
    f.averaging->addProgressGroup("first", 0.3);
    f.averaging->addProgressGroup("second", 0.7);
    struct Entry {
        const char* node;
        double weight;
        const char* group;
    } entries[] = {
        {"A", 1.0, "first"}, {"B", 0.4, "second"}, {"C", 0.05, "second"}, {"D", 0.2, "second"}, {"E", 0.35, "second"},
    };
    std::vector<TestAction*> nodes;
    for (const auto& e : entries) {
        nodes.push_back(&f.node(e.node));
        f.averaging->addProgressNode(*nodes.back(), e.weight, e.group);
    }
    auto item = f.item(4);
    for (auto* n : nodes) {
        f.now += 2'000'000;  // 200 ms between reports: every report is combined
        n->reportItemDone(item);
    }
    ASSERT_EQ(f.recorder->reports.size(), 5u);
    EXPECT_NEAR(f.recorder->reports[0].fraction, 0.3, 1e-12);
    EXPECT_DOUBLE_EQ(f.recorder->reports.back().fraction, 1.0);
    // EXPECT_DOUBLE_EQ also accepts a value a few steps above 1; this line rules that out.
    EXPECT_LE(f.recorder->reports.back().fraction, 1.0);
}

TEST(AveragingProgressReporter, RateLimitStoresAndSumsLater) {
    Fixture f;
    auto& a = f.node("A");
    auto& b = f.node("B");
    // Weights are not divided by their sum: A's 0.5 * 1.0 is passed on as 0.5, not as 0.25,
    // although B has the same weight.
    f.averaging->addProgressNode(a, 1.0);
    f.averaging->addProgressNode(b, 1.0);
    auto item = f.item(1);
    a.sendProgressReport(item, 0.5);  // first report: long after tick 0
    ASSERT_EQ(f.recorder->reports.size(), 1u);
    EXPECT_EQ(f.recorder->reports[0].fraction, 0.5);
    f.now += 1'000'000;  // exactly 100 ms: stored only
    b.sendProgressReport(item, 0.25);
    EXPECT_EQ(f.recorder->reports.size(), 1u);
    // The limit has to be exceeded, not just reached: 1'000'000 ticks after the last forwarded
    // report was too early, one tick more is enough.
    f.now += 1;
    a.sendProgressReport(item, 1.0);
    ASSERT_EQ(f.recorder->reports.size(), 2u);
    EXPECT_EQ(f.recorder->reports[1].fraction, 1.0);  // 1.0 + 0.25, clamped
    f.now += 2'000'000;
    b.sendProgressReport(f.item(2), 0.25);  // another item: only its own entries count
    EXPECT_EQ(f.recorder->reports.back().fraction, 0.25);
}

TEST(AveragingProgressReporter, SingleNodePassesThrough) {
    Fixture f;
    auto& a = f.node("A");
    auto& ignored = f.node("Ignored");
    f.averaging->addProgressNode(a, 0.1);
    // With a single registered node nothing is combined. The weight 0.1 has no effect, the items
    // need no number tag, the clock stands still without holding a report back, and the last value
    // arrives unclamped.
    for (double fraction : {0.2, 0.3, 1.0000000000000007}) a.sendProgressReport(IntItem(), fraction);
    // This node was never registered, so its report goes nowhere.
    ignored.sendProgressReport(IntItem(), 0.9);
    ASSERT_EQ(f.recorder->reports.size(), 3u);
    EXPECT_EQ(f.recorder->reports[2].fraction, 1.0000000000000007);
}

TEST(AveragingProgressReporter, SetUpErrors) {
    Fixture f;
    auto& a = f.node("A");
    TimedNode plain(f.top, "plain");
    // A TimedNode is a Node but no ProgressReporter, which shows only at run time.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { f.averaging->addProgressNode(plain, 1.0); }),
              "Trying to add node that isn't a ProgressReporter.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { f.averaging->addProgressGroup("0", 1.0); }),
              "Trying to add progress group '0', but it exists already ('0' is a reserved name).");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { f.averaging->setProgressGroupWeight("g", 1.0); }),
              "Trying to set weight of progress group 'g', but there is no such group.");
    f.averaging->addProgressGroup("g", 1.0);
    // The name "0" is taken only while no named group exists. After "g" it can be added like
    // another group.
    EXPECT_NO_THROW(f.averaging->addProgressGroup("0", 1.0));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { f.averaging->addProgressNode(a, 1.0, "h"); }),
              "Trying to add a progress node for group 'h', but there is no group with that name");
    f.averaging->addProgressNode(a, 0.5, "g");
    f.averaging->addProgressNode(a, 0.9, "0");  // the first registration stays
}

TEST(AveragingProgressReporter, TwoNodesNeedANumberFunctionBeforeARun) {
    TestTopLevel top;
    auto& avg = top.addChild(std::make_unique<AveragingWorkflow>(top, "Avg"));
    auto& a = avg.addChild(std::make_unique<TestAction>(top, "A", noop()));
    auto& b = avg.addChild(std::make_unique<TestAction>(top, "B", noop()));
    avg.addProgressNode(a, 0.5);
    avg.addProgressNode(b, 0.5);
    // Without parameters the start would already be refused for that reason, and the missing
    // number function would not be reached.
    top.setParameters(top.getParameters());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { top.startExecution(); }),
              "For averaging progress of > 1 node you need to setProgressNumberFunction().");
    // The refused start leaves the workflow idle with its parameters in place, so the next start
    // needs only the number function.
    EXPECT_FALSE(top.isExecuting());
    ItemNumberer numberer;
    avg.setProgressNumberFunction(numberer.numberFunction());
    top.startExecution();
    top.joinAndMaybeRethrow();
}
