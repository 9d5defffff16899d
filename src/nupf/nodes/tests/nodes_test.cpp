/*
 * Builds small flow graphs out of source, algorithm and sink nodes and checks what each run
 * records. Most tests follow one path: numbers set as a parameter leave the source, the algorithm
 * doubles them and the sink hands the results to a recorder guarded by a mutex. Queues attached to
 * ports before the run catch the traffic between nodes and are emptied after it. Other tests use
 * algorithms of their own that count calls, raise events or allow skipping, wired to the same
 * source.
 */
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/source_node.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

using namespace vexo::nupf;
using namespace vexo::nupf::testkit;

namespace {

using IntItem = typelist::item_t<TypeList<int>>;
using Source = SourceNode<ListSource>;
// N is the concurrency limit passed to the node: 1 runs one body at a time, and 0 is TBB's value
// for unlimited.
template <int N>
using Scale = AlgorithmNode<ScaleAlgorithm, detail::NoCacheMaker, N>;
using Sink = SinkNode<RecordingSink, 1>;

/// Items that reach a buffer synchronously, so cancellation cannot lose them.
template <class T>
class Collector {
public:
    explicit Collector(tbb::flow::graph& g) : queue(g) {}
    // Drains the queue, so a second call returns nothing new. Call it after the run has ended;
    // during a run it returns just what has arrived so far.
    std::vector<T> take() {
        std::vector<T> items;
        T item;
        while (queue.try_get(item)) items.push_back(item);
        return items;
    }
    tbb::flow::queue_node<T> queue;
};

// The mutex guards items while the sink records from a worker thread. A test that reads items
// directly, without values(), may do so only once the run has ended.
struct Recorded {
    std::mutex mutex;
    std::vector<IntItem> items;
    void record(const IntItem& item) {
        std::lock_guard lock(mutex);
        items.push_back(item);
    }
    std::vector<int> values() {
        std::lock_guard lock(mutex);
        std::vector<int> v;
        // Copies the number out of the shared payload. Every recorded item must carry a payload,
        // since the pointer is dereferenced unchecked.
        for (const auto& item : items) v.push_back(*std::get<0>(item.getData()));
        return v;
    }
};

// The nodes sit in a workflow "W" below the top level, so their parameters and events carry the
// prefix "W.", as in "W.Src.values".
template <int N>
struct Chain {
    Chain() {
        w = &top.addChild(std::make_unique<RecordingWorkflow>(top, "W"));
        source = &w->addChild(std::make_unique<Source>(top, "Src"));
        scale = &w->addChild(std::make_unique<Scale<N>>(top, "Scale"));
        sink = &w->addChild(std::make_unique<Sink>(top, "Out"));
        makeEdge<0, 0>(source, scale);
        makeEdge<0, 0>(scale, sink);
        // The recorder keeps a pointer to this Chain, which therefore has to stay at its address.
        // The mutex inside Recorded already rules out copying and moving it.
        sink->setItemRecorder([this](const IntItem& item) { recorded.record(item); });
    }
    void run(std::vector<int> values, const std::function<void(ParameterSet&)>& adjust = {}) {
        top.configureAndRun([&](ParameterSet& set) {
            set.setParameterValue("W.Src.values", boost::any(values));
            // The adjustment runs after the values are set, so a test can add parameters or
            // override the values before the run starts.
            if (adjust) adjust(set);
        });
    }
    std::size_t doneReports(const std::string& node) {
        std::size_t n = 0;
        for (const auto& [name, fraction] : w->reports()) {
            // The exact comparison with 1.0 leaves out partial progress, so the result is the
            // number of finished-item reports of that node.
            if (name == node && fraction == 1.0) ++n;
        }
        return n;
    }
    TestTopLevel top;
    // These four pointers do not own anything. The nodes were handed to their parents as
    // unique_ptr and live as long as top does.
    RecordingWorkflow* w;
    Source* source;
    Scale<N>* scale;
    Sink* sink;
    Recorded recorded;
};

}  // namespace

TEST(NodeChain, EveryItemOnceWithNewIdsAndInheritedTags) {
    Chain<0> chain;
    Collector<IntItem> fromSource(chain.top.graph());
    // A second successor on the source's output: each item goes to the algorithm and to this
    // queue, which lets the test compare ids and tags before and after scaling.
    tbb::flow::make_edge(*chain.source->outputPort<0>(), fromSource.queue);
    std::vector<int> values(40);
    for (int i = 0; i < 40; ++i) values[static_cast<std::size_t>(i)] = i;
    chain.run(values);
    auto got = chain.recorded.values();
    // With unlimited concurrency the results may arrive in any order. The expected list is
    // ascending already, 0, 2, 4 up to 78, so sorting one side is enough.
    std::sort(got.begin(), got.end());
    std::vector<int> expected;
    for (int v : values) expected.push_back(2 * v);
    EXPECT_EQ(got, expected);

    std::map<std::size_t, WorkflowItemId> sourceIds;
    std::map<std::size_t, std::set<std::string>> sourceTags;
    for (const auto& item : fromSource.take()) {
        // The "index" tag ties an output item to the source item it came from, because the ids
        // differ by design.
        const auto index = getTag<std::size_t>(item, "index");
        sourceIds.emplace(index, item.getId());
        for (const auto& [key, value] : item.tags()) sourceTags[index].insert(key);
    }
    // emplace ignores a repeated key, so 40 entries prove 40 distinct indices. Stopping here on a
    // mismatch also keeps the later at() lookups from throwing.
    ASSERT_EQ(sourceIds.size(), 40u);
    ASSERT_EQ(chain.recorded.items.size(), 40u);
    for (const auto& item : chain.recorded.items) {
        const auto index = getTag<std::size_t>(item, "index");
        EXPECT_NE(item.getId(), sourceIds.at(index));
        // Position i holds the value i, so the payload can be checked from the index alone: index
        // 7 must give 14.
        EXPECT_EQ(*std::get<0>(item.getData()), 2 * static_cast<int>(index));
        for (const auto& key : sourceTags.at(index)) EXPECT_TRUE(item.hasTag(key)) << key;
    }

    std::ostringstream os;
    chain.top.printTimeStatistics(os, 0);
    const std::string text = os.str();
    // The leading spaces belong to the searched text, so the nesting of the nodes below "W" is
    // checked together with the counts.
    for (const char* line : {"    Src [NUM PROCESSED ITEMS = 40; ", "    Scale [NUM PROCESSED ITEMS = 40; ",
                             "    Out [NUM PROCESSED ITEMS = 40; "}) {
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

TEST(NodeChain, SerialAlgorithmKeepsOrderWithOneBody) {
    Chain<1> chain;
    // The counter is static and shared by all tests, so only its growth means something. Reading
    // it after the Chain is built keeps constructions made during wiring out of the difference.
    const int before = ScaleAlgorithm::constructed;
    chain.run({1, 2, 3});
    // No sorting here: with one body at a time, the results must come out in the order of the
    // input.
    EXPECT_EQ(chain.recorded.values(), (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(ScaleAlgorithm::constructed - before, 2);  // the trial body and the run's body
}

TEST(NodeChain, SourceStartsAfreshOnEveryActivation) {
    Chain<0> chain;
    chain.run({5});
    EXPECT_EQ(chain.recorded.values(), std::vector<int>{10});
    EXPECT_EQ(chain.source->numProcessedItems(), 1u);
    // Runs again with the parameters already set. The source has to emit 5 once more, which adds a
    // second 10 to the recorder, while its processed count is 1 again and not 2.
    chain.top.run();
    EXPECT_EQ(chain.recorded.values(), (std::vector<int>{10, 10}));
    EXPECT_EQ(chain.source->numProcessedItems(), 1u);
    EXPECT_EQ(chain.source->getEventList(), std::set<std::string>{"SourceEvent"});
    EXPECT_EQ(chain.sink->getEventList(), std::set<std::string>{"SinkEvent"});
}

namespace {
enum class Kind { Source, Algorithm, Sink };
const char* kindName(Kind k) { return k == Kind::Source ? "source" : k == Kind::Algorithm ? "algorithm" : "sink"; }
}  // namespace

// Runs every row three times, letting a different node fail on the third of three items each time,
// and compares outputs, progress, time entries, cancellations, events and the final error. Each
// combination gets a fresh Chain, so no policy or count carries over.
TEST(NodeEvents, PolicyTable) {
    struct Expect {
        std::size_t sent;       // source/algorithm: items put on output 0; sink: continue messages
        std::size_t completed;  // algorithm: completion messages
        std::size_t done;       // progress 1.0 reports of the node
        std::size_t times;      // time entries of the node
        int cancels;
        bool event;
        bool abortFlag;
        const char* error;  // what ends the run, or nullptr
    };
    // isEvent tells a declared event from a plain exception. The policy value is used only for
    // events, so the exception rows carry Continue without effect.
    struct Row {
        const char* policy;
        bool isEvent;
        EventPolicy value;
        Expect source, algorithm, sink;
    };
    // Two successes come before the failure, hence the 2s. Continue still delivers the third item,
    // giving 3. A sink under AbortWorkflow or SuppressOutput sends 3 continue messages but has
    // only 2 time entries, since the message goes out even for the failed item; when the run ends
    // with an error, that third message is absent.
    const Row rows[] = {
        {"Continue",
         true,
         EventPolicy::Continue,
         {3, 0, 3, 3, 0, true, false, nullptr},
         {3, 3, 3, 3, 0, true, false, nullptr},
         {3, 0, 3, 3, 0, true, false, nullptr}},
        {"AbortWorkflow",
         true,
         EventPolicy::AbortWorkflow,
         {2, 0, 2, 2, 1, true, true, nullptr},
         {2, 2, 2, 2, 1, true, true, nullptr},
         {3, 0, 2, 2, 1, true, true, nullptr}},
        {"SuppressOutput",
         true,
         EventPolicy::SuppressOutput,
         {2, 0, 2, 2, 0, true, false, nullptr},
         {2, 2, 2, 2, 0, true, false, nullptr},
         {3, 0, 2, 2, 0, true, false, nullptr}},
        {"99",
         true,
         static_cast<EventPolicy>(99),
         {2, 0, 2, 2, 0, true, false, "Unsupported policy."},
         {2, 2, 2, 2, 0, true, false, "Unsupported policy."},
         {2, 0, 2, 2, 0, true, false, "Unsupported policy."}},
        {"non-event exception",
         false,
         EventPolicy::Continue,
         {2, 0, 2, 2, 0, false, false, "body failed on 3"},
         {2, 2, 2, 2, 0, false, false, "body failed on 3"},
         {2, 0, 2, 2, 0, false, false, "body failed on 6"}},
        // The run's error names the node whose allocation failed.
        {"failed allocation",
         false,
         EventPolicy::Continue,
         {2, 0, 2, 2, 0, false, false, "Out of memory in node 'W.Src' (std::bad_alloc)."},
         {2, 2, 2, 2, 0, false, false, "Out of memory in node 'W.Scale' (std::bad_alloc)."},
         {2, 0, 2, 2, 0, false, false, "Out of memory in node 'W.Out' (std::bad_alloc)."}},
    };
    for (const auto& row : rows) {
        for (Kind kind : {Kind::Source, Kind::Algorithm, Kind::Sink}) {
            SCOPED_TRACE(std::string(row.policy) + " / " + kindName(kind));
            const Expect& want = kind == Kind::Source ? row.source : kind == Kind::Algorithm ? row.algorithm : row.sink;
            Chain<1> chain;
            // The queues register with the graph inside chain.top. Being declared after chain,
            // they are destroyed before it.
            Collector<IntItem> fromSource(chain.top.graph());
            Collector<IntItem> fromScale(chain.top.graph());
            Collector<tbb::flow::continue_msg> completions(chain.top.graph());
            Collector<tbb::flow::continue_msg> continues(chain.top.graph());
            tbb::flow::make_edge(*chain.source->outputPort<0>(), fromSource.queue);
            tbb::flow::make_edge(*chain.scale->outputPort<0>(), fromScale.queue);
            tbb::flow::make_edge(chain.scale->getCompletionPort(), completions.queue);
            tbb::flow::make_edge(chain.sink->getContinuePort(), continues.queue);

            const std::string prefix = kind == Kind::Source ? "Src" : kind == Kind::Algorithm ? "Scale" : "Out";
            const std::string event = kind == Kind::Source      ? "SourceEvent"
                                      : kind == Kind::Algorithm ? "AlgoEvent"
                                                                : "SinkEvent";
            // The policy setter is reached through GenericNodeBase and the item count through
            // Node, so the chosen node is viewed through both. The casts give the branches of each
            // conditional a common type.
            GenericNodeBase& node = kind == Kind::Source      ? static_cast<GenericNodeBase&>(*chain.source)
                                    : kind == Kind::Algorithm ? static_cast<GenericNodeBase&>(*chain.scale)
                                                              : static_cast<GenericNodeBase&>(*chain.sink);
            Node& plain = kind == Kind::Source      ? static_cast<Node&>(*chain.source)
                          : kind == Kind::Algorithm ? static_cast<Node&>(*chain.scale)
                                                    : static_cast<Node&>(*chain.sink);
            // The AbortWorkflow row sets no policy on purpose of the check: its expected values
            // hold only if aborting is the default for an event.
            if (row.isEvent && row.value != EventPolicy::AbortWorkflow) node.setEventPolicy(event, row.value);
            std::string error;
            try {
                chain.run({1, 2, 3}, [&](ParameterSet& set) {
                    // The sink sees doubled numbers, so it has to fail on 6 to hit the same third
                    // item as the other two nodes do on 3.
                    set.setParameterValue("W." + prefix + ".throwOn", boost::any(kind == Kind::Sink ? 6 : 3));
                    const std::string throwKind = std::string(row.policy) == "failed allocation" ? "memory" : "error";
                    if (!row.isEvent) set.setParameterValue("W." + prefix + ".throwKind", boost::any(throwKind));
                });
            } catch (const std::exception& e) {
                error = e.what();
            }
            // A run that ends without an exception leaves error empty, which is what a null
            // expectation stands for.
            EXPECT_EQ(error, want.error ? want.error : "");
            // Picks the queue behind the failing node. A sink has no item output, so its continue
            // messages are counted instead.
            const std::size_t sent = kind == Kind::Source      ? fromSource.take().size()
                                     : kind == Kind::Algorithm ? fromScale.take().size()
                                                               : continues.take().size();
            EXPECT_EQ(sent, want.sent);
            if (kind == Kind::Algorithm) {
                EXPECT_EQ(completions.take().size(), want.completed);
            }
            EXPECT_EQ(chain.doneReports(prefix), want.done);
            EXPECT_EQ(plain.numProcessedItems(), want.times);
            EXPECT_EQ(chain.top.cancelCalls.load(), want.cancels);
            const auto events = chain.top.drainEvents();
            // Must hold before events[0] is read. As an ASSERT it leaves the whole test on
            // failure, so the remaining rows and kinds are not run.
            ASSERT_EQ(events.size(), want.event ? 1u : 0u);
            if (want.event) {
                EXPECT_EQ(events[0].name, "W." + prefix + "." + event);
                EXPECT_EQ(events[0].abortFlag, want.abortFlag);
            }
        }
    }
}

namespace {
// The node creates its algorithm bodies itself, so calls are counted in globals. They are atomic
// because unlimited concurrency allows bodies on several threads.
std::atomic<int> inPlaceCalls{0};
std::atomic<int> processCalls{0};

// Both methods produce the same output, so only the counters reveal which of them the node chose.
struct InPlaceAlgorithm {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<int>;
    void process(const int& in, int& out) {
        ++processCalls;
        out = in;
    }
    void processInPlace(int& in, int& out) {
        ++inPlaceCalls;
        out = in;
    }
};
using InPlace = AlgorithmNode<InPlaceAlgorithm, detail::NoCacheMaker, 0>;
}  // namespace

// One item with the value 4 is sent per case. With a single makeEdge the consumer may reuse the
// input; with two, A and B share the payload and each calls process, giving 2.
TEST(AlgorithmNode, InPlaceOnlyForTheSoleConsumer) {
    struct Case {
        const char* wiring;
        int inPlace;
        int process;
    } cases[] = {
        {"one edge", 1, 0},
        {"two edges", 0, 2},
        {"not connected by makeEdge", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wiring);
        // The counters outlive the loop body, so each case has to start them at zero.
        inPlaceCalls = 0;
        processCalls = 0;
        TestTopLevel top;
        auto& source = top.addChild(std::make_unique<Source>(top, "Src"));
        auto& a = top.addChild(std::make_unique<InPlace>(top, "A"));
        auto& b = top.addChild(std::make_unique<InPlace>(top, "B"));
        const std::string wiring = c.wiring;
        if (wiring == "one edge") makeEdge<0, 0>(&source, &a);
        if (wiring == "two edges") {
            makeEdge<0, 0>(&source, &a);
            makeEdge<0, 0>(&source, &b);
        }
        // An edge made directly in TBB bypasses the bookkeeping of makeEdge. The node then cannot
        // know that it is the sole consumer and has to leave the input untouched.
        if (wiring == "not connected by makeEdge") tbb::flow::make_edge(*source.outputPort<0>(), *a.inputPort<0>());
        top.configureAndRun(
            [](ParameterSet& set) { set.setParameterValue("Src.values", boost::any(std::vector<int>{4})); });
        EXPECT_EQ(inPlaceCalls.load(), c.inPlace);
        EXPECT_EQ(processCalls.load(), c.process);
    }
}

namespace {
/// Logs an ERROR on 1 and goes on; raises "Failed" on 2 without a record and on 3 after one.
struct ReportingAlgorithm {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<int>;
    static void declareEvents(std::set<std::string>& events) { events.insert("Failed"); }
    void process(const int& in, int& out) {
        out = in;
        const auto log = vexo::logging::Logger::getLogger("vexo.test.Reporting");
        if (in == 1) VEXO_LOG_ERROR(log) << "item 1 is odd; going on";
        if (in == 3) VEXO_LOG_ERROR(log) << "cannot read item 3";
        // Items 2 and 3 both throw, but only item 3 logged an error first. Item 1 logs and returns
        // normally, leaving a record that must not show up in a later event.
        if (in != 1) throw ProcessingEvent("Failed", "item " + std::to_string(in));
    }
};
using Reporting = AlgorithmNode<ReportingAlgorithm, detail::NoCacheMaker, 1>;
}  // namespace

// An event names the ERROR record in which its body reported it, never one of an earlier body.
TEST(AlgorithmNode, AnEventNamesTheErrorRecordOfItsBody) {
    TestTopLevel top;
    auto& source = top.addChild(std::make_unique<Source>(top, "Src"));
    auto& reporting = top.addChild(std::make_unique<Reporting>(top, "Reporting"));
    makeEdge<0, 0>(&source, &reporting);
    // Without Continue, the event of item 2 would abort the run before item 3 was reached.
    reporting.setEventPolicy("Failed", EventPolicy::Continue);
    top.configureAndRun([](ParameterSet& set) {
        set.setParameterValue("Src.values", boost::any(std::vector<int>{1, 2, 3}));
    });
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& event : top.drainEvents()) events.emplace_back(event.detail, event.errorRecord);
    // Sorting by detail makes the comparison independent of the order in which the events are
    // drained.
    std::sort(events.begin(), events.end());
    // Item 2 comes right after the error logged for item 1, yet its record must be empty.
    EXPECT_EQ(events,
              (std::vector<std::pair<std::string, std::string>>{{"item 2", ""}, {"item 3", "cannot read item 3"}}));
}

namespace {
/// Emits one item without payload when activated.
class EmptyItemSource : public Node {
public:
    // TBB calls the body until it stops the flow: the first call sets done and yields the empty
    // item, the second stops, and its return value is discarded. The flag lives in the node, not
    // in the lambda, so that activate() can reset it.
    EmptyItemSource(ITopLevelWorkflow& top, const std::string& name)
        : Node(top, name), input(top.graph(), [this](tbb::flow_control& fc) {
              if (done) fc.stop();
              done = true;
              return IntItem();
          }) {}
    void activate() override {
        // Reset before the input node is activated, because its body may start on another thread
        // at once and would stop immediately if it saw the old value.
        done = false;
        input.activate();
    }
    bool done = false;
    tbb::flow::input_node<IntItem> input;
};
}  // namespace

TEST(AlgorithmNode, ItemWithoutPayloadEndsTheRunBeforeAnyBody) {
    TestTopLevel top;
    auto& empty = top.addChild(std::make_unique<EmptyItemSource>(top, "Empty"));
    auto& scale = top.addChild(std::make_unique<Scale<0>>(top, "Scale"));
    // The input node is a plain TBB node, so the edge is made directly.
    tbb::flow::make_edge(empty.input, *scale.inputPort<0>());
    top.setParameters(top.getParameters());
    const int before = ScaleAlgorithm::constructed;
    top.startExecution();
    try {
        // The failure happens inside the graph and surfaces only when the run is joined.
        top.joinAndMaybeRethrow();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Item carries no payload.");
    }
    // No growth at all, not even a trial body: the payload check comes before any algorithm is
    // constructed.
    EXPECT_EQ(ScaleAlgorithm::constructed, before);
    EXPECT_EQ(scale.numProcessedItems(), 0u);
}

namespace {
std::atomic<int> copyProcessCalls{0};
// Adding 100 would turn 7 into 107 in a new payload, so a skipped computation is easy to tell from
// one that ran.
struct CopyAlgorithm {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<int>;
    void process(const int& in, int& out) {
        ++copyProcessCalls;
        out = in + 100;
    }
};
struct MismatchAlgorithm {
    using input_typelist = TypeList<int>;
    using output_typelist = TypeList<double>;
    void process(const int& in, double& out) { out = in; }
};
}  // namespace

// Opting in through this trait is what gives the node its "skip_computation" parameter. The
// specialization has to precede the first use of the node with this algorithm.
template <>
struct vexo::nupf::skippable_algorithm<CopyAlgorithm> : std::true_type {};
template <>
struct vexo::nupf::skippable_algorithm<MismatchAlgorithm> : std::true_type {};

TEST(AlgorithmNode, SkippingCopiesInputPayloads) {
    TestTopLevel top;
    auto& source = top.addChild(std::make_unique<Source>(top, "Src"));
    auto& copy = top.addChild(std::make_unique<AlgorithmNode<CopyAlgorithm, detail::NoCacheMaker, 1>>(top, "Copy"));
    auto& scale = top.addChild(std::make_unique<Scale<0>>(top, "Scale"));
    makeEdge<0, 0>(&source, &copy);
    Collector<IntItem> in(top.graph()), out(top.graph());
    tbb::flow::make_edge(*source.outputPort<0>(), in.queue);
    tbb::flow::make_edge(*copy.outputPort<0>(), out.queue);
    ParameterSet set = top.getParameters();
    EXPECT_NE(set.findParameter("Copy.skip_computation"), nullptr);
    // The unconnected Scale node is here for this line alone: an algorithm that has not opted in
    // must not offer the parameter.
    EXPECT_EQ(set.findParameter("Scale.skip_computation"), nullptr);
    EXPECT_FALSE(set.getParameterValue<bool>("Copy.skip_computation"));
    set.setParameterValue("Src.values", boost::any(std::vector<int>{7}));
    set.setParameterValue("Copy.skip_computation", boost::any(true));
    top.setParameters(set);
    top.run();
    const auto inputs = in.take();
    const auto outputs = out.take();
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(copyProcessCalls.load(), 0);
    // Equal addresses show that the output item shares the input's payload and that the number was
    // not copied. The item around it is still new, hence the different id.
    EXPECT_EQ(std::get<0>(outputs[0].getData()).get(), std::get<0>(inputs[0].getData()).get());
    EXPECT_NE(outputs[0].getId(), inputs[0].getId());
    (void)scale;
}

// The trait offers the parameter even though int goes in and double comes out, so the mismatch is
// reported as an error when skipping is requested.
TEST(AlgorithmNode, SkippingDifferentListsFails) {
    TestTopLevel top;
    auto& source = top.addChild(std::make_unique<Source>(top, "Src"));
    auto& node = top.addChild(std::make_unique<AlgorithmNode<MismatchAlgorithm, detail::NoCacheMaker, 0>>(top, "M"));
    makeEdge<0, 0>(&source, &node);
    try {
        top.configureAndRun([](ParameterSet& set) {
            set.setParameterValue("Src.values", boost::any(std::vector<int>{1}));
            set.setParameterValue("M.skip_computation", boost::any(true));
        });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "can not skip node, where input_typelist is not equal output_typelist");
    }
}

// Failing on the first of two items separates stopping from merely dropping one: if the source
// went on, 6 would arrive as 12. Nothing is recorded, and the single event shows that the body did
// run.
TEST(SourceNode, SuppressedItemStopsProduction) {
    Chain<0> chain;
    chain.source->setEventPolicy("SourceEvent", EventPolicy::SuppressOutput);
    chain.run({5, 6}, [](ParameterSet& set) { set.setParameterValue("W.Src.throwOn", boost::any(5)); });
    EXPECT_TRUE(chain.recorded.values().empty());
    EXPECT_EQ(chain.source->numProcessedItems(), 0u);
    EXPECT_EQ(chain.doneReports("Src"), 0u);
    EXPECT_EQ(chain.top.drainEvents().size(), 1u);
}
