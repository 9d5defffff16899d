/*
 * Runs the flow-graph nodes in tiny workflows: list sources push prepared items through the node
 * under test into collectors, whose contents are checked after the run. Nodes and edges are put in
 * place before configureAndRun, which runs the graph to its end or throws the error a node raised.
 * A test that sends a message by hand afterwards has to call wait_for_all on the graph before it
 * reads a collector. Checks mostly go by payload value, tag or id, so that they do not depend on
 * the order in which parallel tasks deliver.
 */
#include "vexo/nupf/nodes/function_node.hpp"
#include "vexo/nupf/nodes/limiter_nodes.hpp"
#include "vexo/nupf/nodes/numbering_node.hpp"
#include "vexo/nupf/nodes/repeater_nodes.hpp"
#include "vexo/nupf/nodes/router_node.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/hang_guard.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

using namespace vexo::nupf;
using namespace vexo::nupf::testkit;

// The "TraceTop" loggers write into the log capture.
const bool logsCaptured = captureLogs();

namespace {

// Three types with the same content but different identity, so that the ports and payload
// positions of split and join nodes are told apart by the type lists.
struct A {
    int v = 0;
};
struct B {
    int v = 0;
};
struct C {
    int v = 0;
};
using LA = TypeList<A>;
using LB = TypeList<B>;
using LC = TypeList<C>;
using ItemA = typelist::item_t<LA>;
using ItemB = typelist::item_t<LB>;
using ItemABC = typelist::item_t<TypeList<A, B, C>>;
using vexo::testing::messageOf;

// The value is set after construction, since make_shared could not pass an argument to a plain
// aggregate before C++20.
template <class T>
std::shared_ptr<T> make(int v) {
    auto p = std::make_shared<T>();
    p->v = v;
    return p;
}

}  // namespace

TEST(NumberingNode, NumbersOverAnOldTag) {
    TestTopLevel top;
    auto& numbering = top.addChild(std::make_unique<NumberingNode<LA>>(top));
    // No name was passed to the constructor, so the node goes by this default.
    EXPECT_EQ(numbering.getName(), "[NumberingNode]");
    // The items come with 99 under the node's own tag, which has to be replaced, and with an
    // unrelated tag, which has to stay.
    std::vector<ItemA> items;
    for (int i = 0; i < 3; ++i)
        items.push_back(makeItem<ItemA>({{numbering.getTagName(), 99}, {"other", 7}}, make<A>(i)));
    auto& source = top.addChild(std::make_unique<ItemListSource<LA>>(top, "Src", items));
    auto& sink = top.addChild(std::make_unique<ItemCollector<LA>>(top, "Out"));
    makeEdge<0, 0>(&source, &numbering);
    makeEdge<0, 0>(&numbering, &sink);
    top.configureAndRun();
    auto got = sink.items();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::uint64_t> numbers;
    for (const auto& item : got) {
        numbers.push_back(getTag<std::uint64_t>(item, numbering.getTagName()));
        EXPECT_EQ(getTag<std::uint64_t>(item, "other"), 7u);
        // The payload value is the item's index in the source list, so the id can be compared
        // whatever the order of arrival. Numbering keeps the id.
        const int v = std::get<0>(item.getData())->v;
        EXPECT_EQ(item.getId(), items[static_cast<std::size_t>(v)].getId());
    }
    // Sorted because the test asks that 0, 1 and 2 are each given once, not which item gets which.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(SplitNode, PartsShareOneNumberAndTheTags) {
    TestTopLevel top;
    auto& split = top.addChild(std::make_unique<SplitNode<TypeList<A, B>, LC>>(top));
    auto input = makeItem<ItemABC>({{"t", 5}}, make<A>(1), make<B>(2), make<C>(3));
    auto& source = top.addChild(std::make_unique<ItemListSource<TypeList<A, B, C>>>(top, "Src", std::vector{input}));
    auto& outAB = top.addChild(std::make_unique<ItemCollector<TypeList<A, B>>>(top, "AB"));
    auto& outC = top.addChild(std::make_unique<ItemCollector<LC>>(top, "C"));
    makeEdge<0, 0>(&source, &split);
    makeEdge<0, 0>(&split, &outAB);
    makeEdge<1, 0>(&split, &outC);
    top.configureAndRun();
    top.run();  // numbers go on across runs
    auto ab = outAB.items();
    auto c = outC.items();
    // Two runs with one input each: the source sends its list again in the second run, and the
    // collectors keep what the first one brought.
    ASSERT_EQ(ab.size(), 2u);
    ASSERT_EQ(c.size(), 2u);
    // Same address, not just same value: the parts share the payload objects of the input, so a
    // change through one would be seen through the other.
    EXPECT_EQ(std::get<0>(ab[0].getData()).get(), std::get<0>(input.getData()).get());
    EXPECT_EQ(std::get<1>(ab[0].getData())->v, 2);
    EXPECT_EQ(std::get<0>(c[0].getData())->v, 3);
    // Each part is an item of its own with a new id, so the id cannot bring the parts together
    // again.
    EXPECT_NE(ab[0].getId(), c[0].getId());
    EXPECT_NE(ab[0].getId(), input.getId());
    EXPECT_EQ(getTag<std::uint64_t>(ab[0], "t"), 5u);
    EXPECT_EQ(getTag<std::uint64_t>(c[0], "t"), 5u);
    // Both parts of the first input carry number 0 and the next input gets 1; this common number
    // is what a key matching join can pair them by.
    EXPECT_EQ(getTag<std::uint64_t>(ab[0], split.getTagName()), 0u);
    EXPECT_EQ(getTag<std::uint64_t>(c[0], split.getTagName()), 0u);
    EXPECT_EQ(getTag<std::uint64_t>(ab[1], split.getTagName()), 1u);
    EXPECT_EQ(split.getName(), "<class vexo::nupf::Node#0>");
}

TEST(JoinNode, KeyMatchingPairsByNumberAndHoldsTheRest) {
    TestTopLevel top;
    ItemNumberer numberer;
    // The join looks up its key under this tag, so the sources below set it by hand in place of a
    // numbering node.
    const auto key = numberer.getTagName();
    auto& join = top.addChild(std::make_unique<JoinNode<keyMatching, LA, LB>>(top, numberer));
    std::vector<ItemA> as;
    // The keys are 1, 2, 3 on one port and 3, 1 on the other, so 1 and 3 find a partner in spite
    // of the order and 2 stays behind. For key 1 the tag "shared" is 11 here and 21 on port 1,
    // which shows whose value survives the merge.
    for (std::uint64_t k : {1, 2, 3}) as.push_back(makeItem<ItemA>({{key, k}, {"shared", 10 + k}}, make<A>(int(k))));
    std::vector<ItemB> bs;
    for (std::uint64_t k : {3, 1})
        bs.push_back(makeItem<ItemB>({{key, k}, {"shared", 20 + k}, {"b", k}}, make<B>(int(k))));
    auto& sa = top.addChild(std::make_unique<ItemListSource<LA>>(top, "SA", as));
    auto& sb = top.addChild(std::make_unique<ItemListSource<LB>>(top, "SB", bs));
    auto& out = top.addChild(std::make_unique<ItemCollector<TypeList<A, B>>>(top, "Out"));
    makeEdge<0, 0>(&sa, &join);
    makeEdge<0, 1>(&sb, &join);
    makeEdge<0, 0>(&join, &out);
    top.configureAndRun();
    auto got = out.items();
    ASSERT_EQ(got.size(), 2u);
    std::set<int> keys;
    for (const auto& item : got) {
        const auto& [a, b] = item.getData();
        EXPECT_EQ(a->v, b->v);
        keys.insert(a->v);
        EXPECT_EQ(getTag<std::uint64_t>(item, "shared"), 10u + std::uint64_t(a->v));  // port 0 wins
        // This tag exists on port 1 alone, so the joined item carries the tags of both inputs and
        // not just those of port 0.
        EXPECT_EQ(getTag<std::uint64_t>(item, "b"), std::uint64_t(a->v));
    }
    EXPECT_EQ(keys, (std::set<int>{1, 3}));
    EXPECT_TRUE(top.drainEvents().empty());  // the held item is no finding
}

TEST(JoinNode, QueueingPairsInArrivalOrder) {
    TestTopLevel top;
    // This policy takes no numberer, and the items below have no tags at all: pairing goes by
    // position in the queues.
    auto& join = top.addChild(std::make_unique<JoinNode<queueing, LA, LB>>(top));
    std::vector<ItemA> as;
    for (int i = 0; i < 4; ++i) as.push_back(makeItem<ItemA>({}, make<A>(i)));
    std::vector<ItemB> bs;
    for (int i = 0; i < 3; ++i) bs.push_back(makeItem<ItemB>({}, make<B>(i)));
    auto& sa = top.addChild(std::make_unique<ItemListSource<LA>>(top, "SA", as));
    auto& sb = top.addChild(std::make_unique<ItemListSource<LB>>(top, "SB", bs));
    auto& out = top.addChild(std::make_unique<ItemCollector<TypeList<A, B>>>(top, "Out"));
    makeEdge<0, 0>(&sa, &join);
    makeEdge<0, 1>(&sb, &join);
    makeEdge<0, 0>(&join, &out);
    top.configureAndRun();
    // Four items against three give three pairs; the fourth stays in its queue, and the run still
    // ends.
    EXPECT_EQ(out.items().size(), 3u);
}

// An exception inside a join's own bookkeeping (here its key function; under a memory limit an
// allocation) leaves TBB's join locked: every later item offered to it waits for ever. The run
// then has no body at work and cannot end: it is abandoned with an error instead of spinning.
TEST(JoinNode, FailureInsideTheJoinAbandonsTheRunInsteadOfSpinning) {
    // On one thread a gate body would wait for the other item, whose body could not start until
    // the first one returned.
    if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "needs a second thread to wait in the join";
    // The limit lies well above the 60 seconds a gate body waits at most, so a slow gate is not
    // mistaken for a hanging run.
    vexo::testing::HangGuard guard("a run whose join failed inside", std::chrono::seconds(120));
    // The numberer outlives the test: the abandoned run's tasks still use the join and it.
    auto* numberer = new ItemNumberer();
    // Held by pointer so that the test itself decides when the workflow is destroyed, after the
    // messages are checked.
    auto top = std::make_unique<TestTopLevel>();
    const auto key = numberer->getTagName();
    auto& join = top->addChild(std::make_unique<JoinNode<keyMatching, LA, LB>>(*top, *numberer));
    // The item without a number (the join's key function throws) goes on once the numbered one
    // is in the gate; that one goes on, to the locked join, once the failure cancelled the run.
    auto& failing = top->addChild(
        std::make_unique<ItemListSource<LA>>(*top, "Failing", std::vector{makeItem<ItemA>({}, make<A>(1))}));
    auto& waiting = top->addChild(
        std::make_unique<ItemListSource<LA>>(*top, "Waiting", std::vector{makeItem<ItemA>({{key, 2}}, make<A>(2))}));
    // Shared and captured by value, because a task of the abandoned run may still hold the gate's
    // function when the test's locals are gone.
    auto inGate = std::make_shared<std::atomic<bool>>(false);
    // The gate has to work on both items at the same time: each one waits for something the other
    // brings about. A gate that took them one by one would just run into the deadline.
    auto& gate = top->addChild(std::make_unique<FunctionNode<LA, LA>>(
        *top,
        [inGate](const ItemA& item) {
            // The deadline is taken per item on entry, so a condition that is never met delays the
            // test but cannot block it for ever.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            const auto awaitUntil = [&](auto done) {
                while (!done() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            };
            if (std::get<0>(item.getData())->v == 2) {
                *inGate = true;
                // True once the graph's task group is cancelled, which the exception from the
                // join's key function brings about. Until then this item must not reach the join,
                // or it would pass before the lock is left behind.
                awaitUntil([] { return tbb::is_current_task_group_canceling(); });
            } else {
                awaitUntil([&] { return inGate->load(); });
            }
            return item;
        },
        "Gate"));
    auto& out = top->addChild(std::make_unique<ItemCollector<TypeList<A, B>>>(*top, "Out"));
    makeEdge<0, 0>(&failing, &gate);
    makeEdge<0, 0>(&waiting, &gate);
    makeEdge<0, 0>(&gate, &join);
    makeEdge<0, 0>(&join, &out);
    const std::string message = messageOf<std::runtime_error>([&] { top->configureAndRun(); });
    // Tells an abandoned run from one that ended with an ordinary error, which would also have
    // given a message.
    EXPECT_TRUE(top->abandoned()) << message;
    EXPECT_NE(message.find("The run can no longer end"), std::string::npos) << message;
    EXPECT_NE(message.find("a memory allocation or a thread creation failed inside the flow graph"), std::string::npos);
    // Destroyed, the workflow neither waits for the run nor frees the nodes its tasks use.
    top.reset();
}

TEST(SynchronizerNode, HoldsItemsUntilTriggeredEveryRun) {
    TestTopLevel top;
    auto& sync = top.addChild(std::make_unique<SynchronizerNode<LA>>(top));
    std::vector<ItemA> items;
    for (int i = 0; i < 3; ++i) items.push_back(makeItem<ItemA>({}, make<A>(i)));
    auto& source = top.addChild(std::make_unique<ItemListSource<LA>>(top, "Src", items));
    auto& out = top.addChild(std::make_unique<ItemCollector<LA>>(top, "Out"));
    makeEdge<0, 0>(&source, &sync);
    makeEdge<0, 0>(&sync, &out);
    top.configureAndRun();
    // The run ends although three items are held: waiting items are not running tasks, so the
    // graph counts as idle.
    EXPECT_TRUE(out.items().empty());
    // try_put merely starts the work, so the wait on the next line is needed before the collector
    // is read.
    sync.getTriggerInput().try_put(tbb::flow::continue_msg());  // opens the gate for the held items
    top.graph().wait_for_all();
    EXPECT_EQ(out.items().size(), 3u);
    out.clear();
    top.run();  // a new run starts closed again
    // The source has sent its three items again, so an empty collector shows that the earlier
    // trigger does not carry over.
    EXPECT_TRUE(out.items().empty());
}

TEST(FunctionNode, OutputWithoutIdFails) {
    TestTopLevel top;
    // A default constructed item has no id. The node checks what the function returns, and the
    // error reaches the caller of the run.
    auto& fn = top.addChild(std::make_unique<FunctionNode<LA, LA>>(
        top, [](const ItemA&) { return ItemA(); }, "F"));
    auto& source =
        top.addChild(std::make_unique<ItemListSource<LA>>(top, "Src", std::vector{makeItem<ItemA>({}, make<A>(1))}));
    makeEdge<0, 0>(&source, &fn);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { top.configureAndRun(); }), "Item was not initialized");
}

TEST(MultiLimiter, EmitsWhatTheSlowestSinkConsumed) {
    TestTopLevel top;
    auto& limiter = top.addChild(std::make_unique<MultiLimiter<3>>(top));
    // A message comes out once every sink has contributed one, so 5, 3 and 4 consumed items give
    // min(5, 3, 4) = 3. The surplus of the faster sinks waits inside the limiter.
    const int consumed[] = {5, 3, 4};
    std::vector<ItemCollector<LA>*> sinks;
    for (int s = 0; s < 3; ++s) {
        std::vector<ItemA> items;
        for (int i = 0; i < consumed[s]; ++i) items.push_back(makeItem<ItemA>({}, make<A>(i)));
        auto& source = top.addChild(std::make_unique<ItemListSource<LA>>(top, "S" + std::to_string(s), items));
        sinks.push_back(&top.addChild(std::make_unique<ItemCollector<LA>>(top, "K" + std::to_string(s))));
        makeEdge<0, 0>(&source, sinks.back());
    }
    // Lends a collector the interface that connectSink expects. It holds a reference, so the
    // collector has to outlive it.
    struct Notifier : IContinueNotifier {
        explicit Notifier(ItemCollector<LA>& c) : collector(c) {}
        tbb::flow::sender<tbb::flow::continue_msg>& getContinuePort() override { return collector.continuePort(); }
        ItemCollector<LA>& collector;
    };
    Notifier n0(*sinks[0]), n1(*sinks[1]), n2(*sinks[2]);
    // The refused call leaves the count of connected sinks at 0, so connecting from port 0 on
    // still works afterwards.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { limiter.connectSink<1>(n1); }),
              "Must connect limiter system in order of ports. (numConnected = 0, NPort = 1)");
    limiter.connectSink<0>(n0);
    limiter.connectSink<1>(n1);
    limiter.connectSink<2>(n2);
    // With all three ports taken a further call is refused, even for a port number that is valid
    // in itself.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { limiter.connectSink<2>(n2); }),
              "Number of connected sink nodes (=3) cannot be > N (N=3)");
    // A queue keeps the messages until they are counted after the run, and it has to be linked
    // before the run starts.
    tbb::flow::queue_node<tbb::flow::continue_msg> released(top.graph());
    tbb::flow::make_edge(limiter.output<0>(), released);
    top.configureAndRun();
    int count = 0;
    tbb::flow::continue_msg msg;
    while (released.try_get(msg)) ++count;
    EXPECT_EQ(count, 3);
}

TEST(LimiterNode, HoldsItemsUntilDecremented) {
    TestTopLevel top;
    auto& limiter = top.addChild(std::make_unique<LimiterNode<LA>>(top, 1, "Limit"));
    // A limiter does not store what it refuses. The buffer in front keeps the second item, and the
    // limiter fetches it from there when a slot becomes free.
    auto& buffer = top.addChild(std::make_unique<BufferNode<LA>>(top, "Buffer"));
    auto& source = top.addChild(std::make_unique<ItemListSource<LA>>(
        top, "Src", std::vector{makeItem<ItemA>({}, make<A>(1)), makeItem<ItemA>({}, make<A>(2))}));
    auto& out = top.addChild(std::make_unique<ItemCollector<LA>>(top, "Out"));
    makeEdge<0, 0>(&source, &buffer);
    makeEdge<0, 0>(&buffer, &limiter);
    makeEdge<0, 0>(&limiter, &out);
    top.configureAndRun();
    EXPECT_EQ(out.items().size(), 1u);
    // One decrement frees one slot of the threshold 1, which lets exactly the second item through.
    limiter.getLimiterInput().try_put(tbb::flow::continue_msg());
    top.graph().wait_for_all();
    EXPECT_EQ(out.items().size(), 2u);
}

namespace {
struct Decider {
    using input_typelist = LA;
    static void declareEvents(std::set<std::string>& events) { events.insert("NoRoute"); }
    // The payload value is the port number. Negative values leave by the event, which also keeps
    // them out of the cast, where -1 would become a huge index.
    std::size_t route(const A& a) {
        if (a.v < 0) throw ProcessingEvent("NoRoute", "");
        return static_cast<std::size_t>(a.v);
    }
};
}  // namespace

TEST(RouterNode, RoutesDropsAndRejectsUnknownPorts) {
    // A row holds the values sent, the policy for NoRoute, the items expected at port 0, the error
    // text or null, and the number of events. In the third row -1 raises the event and goes on to
    // port 0, while 1 goes to the unconnected port 1, so one item arrives. In the last row 2 is
    // refused where 1 was not: the router has two ports.
    struct Case {
        std::vector<int> values;
        EventPolicy policy;
        std::size_t port0;
        const char* error;
        std::size_t events;
    } cases[] = {
        {{0, 1, 0}, EventPolicy::SuppressOutput, 2, nullptr, 0},  // port 1 has no successor: dropped
        {{-1, 0}, EventPolicy::SuppressOutput, 1, nullptr, 1},    // nothing routed for the event
        {{-1, 1}, EventPolicy::Continue, 1, nullptr, 1},          // goes on with port 0
        {{2}, EventPolicy::SuppressOutput, 0, "Index out of range.", 0},
    };
    for (const auto& c : cases) {
        // Every row gets a new workflow, so neither collected items nor events of one row reach
        // the next.
        TestTopLevel top;
        auto& router = top.addChild(std::make_unique<RouterNode<Decider>>(top, "Decide"));
        router.setEventPolicy("NoRoute", c.policy);
        std::vector<ItemA> items;
        for (int v : c.values) items.push_back(makeItem<ItemA>({{"t", 1}}, make<A>(v)));
        auto& source = top.addChild(std::make_unique<ItemListSource<LA>>(top, "Src", items));
        auto& out = top.addChild(std::make_unique<ItemCollector<LA>>(top, "Out"));
        makeEdge<0, 0>(&source, &router);
        makeEdge<0, 0>(&router, &out);
        // messageOf returns "<no exception>" when nothing is thrown, so one comparison covers the
        // rows with and without an error.
        EXPECT_EQ(messageOf<std::out_of_range>([&] { top.configureAndRun(); }), c.error ? c.error : "<no exception>");
        EXPECT_EQ(out.items().size(), c.port0);
        for (const auto& item : out.items()) EXPECT_EQ(getTag<std::uint64_t>(item, "t"), 1u);
        EXPECT_EQ(top.drainEvents().size(), c.events);
    }
}

TEST(RepeaterNode, RepeatsNTimesOncePerLifetime) {
    // N and the copies expected. N counts the items that come out, not extra copies after the
    // input: 1 gives a single item and 0 gives none.
    struct Case {
        int n;
        std::size_t copies;
    } cases[] = {{3, 3}, {0, 0}, {1, 1}};
    for (const auto& c : cases) {
        LogCapture capture;
        // The top level needs this name, otherwise the log lines counted below would not reach the
        // capture.
        TestTopLevel top(traceTopName);
        auto& repeater = top.addChild(std::make_unique<RepeaterNode<LA>>(top, "Rep"));
        auto input = makeItem<ItemA>({{"t", 4}}, make<A>(8));
        auto& source = top.addChild(std::make_unique<ItemListSource<LA>>(top, "Src", std::vector{input}));
        auto& out = top.addChild(std::make_unique<ItemCollector<LA>>(top, "Out"));
        makeEdge<0, 0>(&source, &repeater);
        makeEdge<0, 0>(&repeater, &out);
        // The node sits directly below the top level, so the parameter path is just node name and
        // parameter name.
        top.configureAndRun([&](ParameterSet& set) { set.setParameterValue("Rep.N", boost::any(c.n)); });
        const auto copies = out.items();
        ASSERT_EQ(copies.size(), c.copies);
        for (const auto& copy : copies) {
            // Copies keep the id of the input, unlike the parts of a split, so they cannot be told
            // apart by id.
            EXPECT_EQ(copy.getId(), input.getId());
            EXPECT_EQ(getTag<std::uint64_t>(copy, "t"), 4u);
        }
        if (c.n == 3) {
            EXPECT_EQ(capture.count("Repeater node 'Rep' repeating  input item = '" + input.getId().toString() +
                                    "' 1 of 3 times."),
                      1u);
            EXPECT_EQ(capture.count("' 3 of 3 times."), 1u);
        }
        // The second run sends the input again, and that is refused even for N = 0: what counts is
        // that an item has come in, not that copies went out.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { top.run(); }),
                  "RepeaterNode can only be activated once (NuPF V2 limitation)");
    }
}

TEST(RepeaterNode, SecondItemAndNegativeCount) {
    TestTopLevel top;
    auto& repeater = top.addChild(std::make_unique<RepeaterNode<LA>>(top, "Rep"));
    // Two items in a single run: the second one breaks the once per lifetime rule without any
    // second run.
    auto& source = top.addChild(std::make_unique<ItemListSource<LA>>(
        top, "Src", std::vector{makeItem<ItemA>({}, make<A>(1)), makeItem<ItemA>({}, make<A>(2))}));
    makeEdge<0, 0>(&source, &repeater);
    ParameterSet set = top.getParameters();
    // N has no usable default, so a workflow with this node has to set it before it runs.
    EXPECT_TRUE(set.findParameter("Rep.N")->isRequired());
    set.setParameterValue("Rep.N", boost::any(-1));
    // A negative count is refused while the parameters are set, before any item moves; the text
    // names the node and the value.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { top.setParameters(set); }),
              "Repeater node 'Rep': N must not be negative (N = -1).");
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { top.configureAndRun([](ParameterSet& s) { s.setParameterValue("Rep.N", boost::any(1)); }); }),
              "RepeaterNode can only be activated once (NuPF V2 limitation)");
    // A null parameter set raises a runtime_error and not the invalid_argument used for a bad
    // value.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { repeater.setParameters(nullptr); }),
              "Programming error: ParameterSet pointer of Repeater Node not instantiated.");
}

TEST(RepeaterNodeV2, PairsLateRepeatItemsAndKeepsTheFirst) {
    TestTopLevel top;
    ItemNumberer numberer;
    const auto key = numberer.getTagName();
    auto& repeater = top.addChild(std::make_unique<RepeaterNodeV2<LA, LB>>(top, numberer, "Pair"));
    // 200 items over the keys 0 to 19 make ten per key. The fixed seed 7 gives the same order on
    // every run with the same library.
    std::vector<std::uint64_t> order(200);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i % 20;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<ItemB> incoming;
    for (auto k : order) incoming.push_back(makeItem<ItemB>({{key, k}}, make<B>(int(k))));
    std::vector<ItemA> repeats;
    for (std::uint64_t k = 0; k < 20; ++k) repeats.push_back(makeItem<ItemA>({{key, k}, {"r", k}}, make<A>(int(k))));
    // It carries -1 and no tag "r", so if it took the place of the first one, both checks in the
    // loop below would fail for key 0.
    repeats.push_back(makeItem<ItemA>({{key, 0}}, make<A>(-1)));  // a second repeat item for 0: ignored
    auto& sb = top.addChild(std::make_unique<ItemListSource<LB>>(top, "In", incoming));
    auto& sa = top.addChild(std::make_unique<ItemListSource<LA>>(top, "Rep", repeats));
    auto& out = top.addChild(std::make_unique<ItemCollector<TypeList<A, B>>>(top, "Out"));
    // The two sources are not ordered against each other, so an incoming item may arrive before
    // the repeat item of its key and has to wait for it.
    makeEdge<0, 0>(&sb, &repeater);
    makeRepeatItemEdge<0>(&sa, &repeater);
    makeEdge<0, 0>(&repeater, &out);
    top.configureAndRun();
    const auto got = out.items();
    // Each of the 20 repeat items is used ten times, so every incoming item leaves in exactly one
    // pair.
    ASSERT_EQ(got.size(), 200u);
    for (const auto& item : got) {
        const auto& [a, b] = item.getData();
        EXPECT_EQ(a->v, b->v);
        EXPECT_EQ(getTag<std::uint64_t>(item, "r"), std::uint64_t(a->v));
    }
    EXPECT_TRUE(top.drainEvents().empty());
    // The extra parentheses are needed: without them the macro would split its argument at the
    // comma between the template arguments.
    EXPECT_THROW((makeRepeatItemEdge<0>(&sa, static_cast<RepeaterNodeV2<LA, LB>*>(nullptr))), std::runtime_error);
}

TEST(RepeaterNodeV2, ItemsWithoutRepeatItemAreReported) {
    TestTopLevel top;
    ItemNumberer numberer;
    auto& repeater = top.addChild(std::make_unique<RepeaterNodeV2<LA, LB>>(top, numberer, "Pair"));
    auto& sb = top.addChild(std::make_unique<ItemListSource<LB>>(
        top, "In", std::vector{makeItem<ItemB>({{numberer.getTagName(), 1}}, make<B>(1))}));
    // No repeat item edge is made, so the item with number 1 can find no partner.
    makeEdge<0, 0>(&sb, &repeater);
    top.configureAndRun();
    const auto events = top.drainEvents();
    // Unlike an item held in a key matching join, which is no finding, an item left here is
    // reported after the run with the abort flag set.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "Pair.UnfinishedItems");
    EXPECT_TRUE(events[0].abortFlag);
    EXPECT_NE(events[0].detail.find("Could not find matching repeatable item for tag '1'"), std::string::npos);
}

namespace {
/// An envelope whose inside holds each item for `delay`.
class Envelope : public SimpleWorkflow<LA, LA> {
public:
    // Without a callback the chain is entry, Wait, exit. With one, the constructor stops after
    // Wait, and the callback has to lead on from there to the exit recorder, or no item leaves the
    // envelope.
    Envelope(ITopLevelWorkflow& top, const std::string& name, std::chrono::milliseconds delay,
             std::function<void(Envelope&)> inside = {})
        : SimpleWorkflow<LA, LA>(top, name) {
        auto& wait = addChild(std::make_unique<FunctionNode<LA, LA>>(
            top,
            [delay](const ItemA& item) {
                std::this_thread::sleep_for(delay);
                return item;
            },
            "Wait"));
        makeEdge<0, 0>(&entryRecorder(), &wait);
        if (inside) {
            // Set before the callback runs, because the callback uses it as the start of its
            // edges.
            inner = &wait;
            inside(*this);
        } else {
            makeEdge<0, 0>(&wait, &exitRecorder());
        }
    }
    // Does not own the node, and stays null in an envelope built without a callback.
    FunctionNode<LA, LA>* inner = nullptr;
};
}  // namespace

TEST(SimpleWorkflow, NestedEnvelopesTimeTheirOwnItems) {
    TestTopLevel top;
    Envelope* innerEnvelope = nullptr;
    auto& outer =
        top.addChild(std::make_unique<Envelope>(top, "Outer", std::chrono::milliseconds(60), [&](Envelope& self) {
            // Runs inside the constructor of the outer envelope, so the captured pointer is filled
            // by the time addChild returns. The path becomes entry, Wait (60 ms), inner envelope
            // (20 ms), exit.
            innerEnvelope = &self.addChild(std::make_unique<Envelope>(top, "Inner", std::chrono::milliseconds(20)));
            makeEdge<0, 0>(self.inner, innerEnvelope);
            makeEdge<0, 0>(innerEnvelope, &self.exitRecorder());
        }));
    auto& source =
        top.addChild(std::make_unique<ItemListSource<LA>>(top, "Src", std::vector{makeItem<ItemA>({}, make<A>(1))}));
    auto& out = top.addChild(std::make_unique<ItemCollector<LA>>(top, "Out"));
    makeEdge<0, 0>(&source, &outer);
    makeEdge<0, 0>(&outer, &out);
    top.configureAndRun();
    ASSERT_EQ(out.items().size(), 1u);
    // Each envelope keeps its entry time in a tag on the item. With a common key the inner one
    // would overwrite the outer start, and the outer time would lose its first 60 ms.
    EXPECT_NE(outer.entryTimeKey(), innerEnvelope->entryTimeKey());
    // rfind with position 0 matches at the very beginning or not at all, so this checks the prefix
    // of the key.
    EXPECT_EQ(outer.entryTimeKey().rfind("SimpleWorkflow #", 0), 0u);
    // In seconds: 60 + 20 ms make at least 0.080, less 1 ms of tolerance for the clock. No fixed
    // upper bound is set, as a busy machine may take longer; the outer time just has to exceed the
    // inner one.
    EXPECT_GE(outer.averageWallTime(), 0.079);
    EXPECT_GE(innerEnvelope->averageWallTime(), 0.019);
    EXPECT_LT(innerEnvelope->averageWallTime(), outer.averageWallTime());
    // The outer number 0 is still on the item after the inner envelope has added its own tags.
    EXPECT_EQ(getTag<std::uint64_t>(out.items()[0], outer.getTagName()), 0u);
}

TEST(SimpleWorkflow, MissingEntryTagFailsNamingTheKey) {
    TestTopLevel top;
    auto& envelope = top.addChild(std::make_unique<SimpleWorkflow<LA, LA>>(top, "Env"));
    auto& source =
        top.addChild(std::make_unique<ItemListSource<LA>>(top, "Src", std::vector{makeItem<ItemA>({}, make<A>(1))}));
    // The edge goes around the entry recorder, which would set the entry time, so the exit
    // recorder looks for a tag that is not there.
    makeEdge<0, 0>(&source, &envelope.exitRecorder());
    EXPECT_EQ(messageOf<std::out_of_range>([&] { top.configureAndRun(); }),
              "requested non-existing tag \"" + envelope.entryTimeKey() + "\".");
}
