// Costs of the framework core's per-item operations.
#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/averaging_progress_reporter.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/datatypes/workflow_item.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

using namespace vexo::nupf;

namespace {

using Item = WorkflowItem<std::tuple<std::shared_ptr<int>, std::shared_ptr<double>>>;

// Measures three per-item costs of the workflow core: copying a tagged item, throwing and handling
// a processing event, and averaging progress over several nodes. The small classes here are the
// least that can be put into a workflow tree; parents own their children, and the benchmarks keep
// the references that addChild returns. Events and progress end in a counting or recording parent,
// whose result is read after the loop.
class Top : public TopLevelWorkflow {
public:
    Top() : TopLevelWorkflow("BenchTop") {}
};

class PlainNode : public Node, public GenericNodeBase {
public:
    // Node is the first base and so is built first; GenericNodeBase is then handed a reference to
    // this object as its node.
    PlainNode(ITopLevelWorkflow& top, const std::string& name) : Node(top, name), GenericNodeBase(top, *this) {}
};

class Collector : public Workflow, public IProgressReportReceiver {
public:
    using Workflow::Workflow;
    void receiveProgress(const std::string&, const Taggable&, double fraction) override { last = fraction; }
    double last = 0;
};

/// Counts the events of its children instead of passing them up.
class CountingWorkflow : public Workflow {
public:
    using Workflow::Workflow;
    // The event arrives by value, so adding the child's name changes this copy and leaves the
    // sender's event as it was.
    void receiveEvent(CoreEvent event, const std::string& childName) override {
        event.prependPath(childName);
        ++received;
    }
    std::size_t received = 0;
};

class Averaging : public Workflow, public AveragingProgressReporter {
public:
    Averaging(ITopLevelWorkflow& top, const std::string& name)
        : Workflow(top, name), AveragingProgressReporter(*this, top.logger(), name) {}
};

/// Sends stdout to /dev/null while alive (event handling logs every event at INFO).
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        // Text already buffered must go out before descriptor 1 is redirected, or it would end up
        // in /dev/null.
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // Descriptor 1 now refers to /dev/null by itself, so the extra descriptor can go.
        close(null);
    }
    ~QuietStdout() {
        // Flushes while stdout still points to /dev/null; after the dup2 the buffered log lines
        // would appear on the real output.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void BM_ItemCopy(benchmark::State& state) {
    Item item(std::make_tuple(std::make_shared<int>(1), std::make_shared<double>(2.0)));
    for (int i = 0; i < state.range(0); ++i) {
        item.setTagAny("ItemNumberer #tag" + std::to_string(i), boost::any(std::uint64_t(i)));
    }
    for (auto _ : state) {
        // The copy dies at the end of the iteration, so the time covers destroying it as well as
        // making it. The run with 0 tags is the base cost of an item with two shared pointers.
        Item copy(item);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ItemCopy)->Arg(0)->Arg(4)->Arg(16);

void BM_ThrowAndHandleProcessingEvent(benchmark::State& state) {
    // Declared before the workflow so that it is destroyed after it, which keeps output from the
    // teardown quiet too. Stdout is back when the function returns, in time for the benchmark's
    // report.
    QuietStdout quiet;
    Top top;
    auto& w = top.addChild(std::make_unique<CountingWorkflow>(top, "W"));
    auto& node = w.addChild(std::make_unique<PlainNode>(top, "N"));
    node.eventList() = {"DataCorrupt"};
    node.setEventPolicy("DataCorrupt", EventPolicy::Continue);
    for (auto _ : state) {
        try {
            VEXO_THROW(ProcessingEvent("DataCorrupt", "frame 12"));
        } catch (const ProcessingEvent& event) {
            benchmark::DoNotOptimize(node.handleProcessingEvent(event));
        }
    }
    benchmark::DoNotOptimize(w.received);
}
BENCHMARK(BM_ThrowAndHandleProcessingEvent);

void BM_AveragedReportOverFiveNodes(benchmark::State& state) {
    Top top;
    ItemNumberer numberer;
    auto& collector = top.addChild(std::make_unique<Collector>(top, "C"));
    auto& avg = collector.addChild(std::make_unique<Averaging>(top, "Avg"));
    avg.setProgressNumberFunction(numberer.numberFunction());
    std::int64_t now = 0;
    avg.setClock([&now] { return now += 2'000'000; });  // every report is combined
    std::vector<PlainNode*> nodes;
    for (int i = 0; i < 5; ++i) {
        nodes.push_back(&avg.addChild(std::make_unique<PlainNode>(top, "N" + std::to_string(i))));
        // Five weights of 0.2 add up to 1.
        avg.addProgressNode(*nodes.back(), 0.2);
    }
    Taggable item;
    // The tag name comes from the same numberer as the number function given to the reporter.
    // boost::any keeps the exact type, so a plain 7 would be stored as an int and not as a 64-bit
    // number.
    item.setTagAny(numberer.getTagName(), boost::any(std::uint64_t{7}));
    std::size_t i = 0;
    for (auto _ : state) {
        // Takes the nodes in turn, 0 to 4 and then 0 again, so successive reports come from
        // different children.
        nodes[i++ % 5]->sendProgressReport(item, 0.5);
    }
    benchmark::DoNotOptimize(collector.last);
}
BENCHMARK(BM_AveragedReportOverFiveNodes);

}  // namespace

BENCHMARK_MAIN();
