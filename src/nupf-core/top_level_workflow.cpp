#include "vexo/nupf/core/top_level_workflow.hpp"

#include "vexo/diag/resource_shortage.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/switchable_queue.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace vexo::nupf {

struct TopLevelWorkflow::Impl {
    explicit Impl(const std::string& name)
        : ownGraph(makeGraphIn(arena, context)), graph(*ownGraph), logger(logging::Logger::getLogger(name)) {}

    static std::unique_ptr<tbb::flow::graph> makeGraphIn(tbb::task_arena& arena, tbb::task_group_context& context) {
        arena.initialize();
        std::unique_ptr<tbb::flow::graph> made;
        arena.execute([&made, &context] { made = std::make_unique<tbb::flow::graph>(context); });
        return made;
    }

    // The graph lives in this arena for good: made and reset only inside it. A graph takes the
    // arena of the thread that makes or resets it; reset on the run's own thread, it moved to a
    // new arena and left the tasks that wiring the nodes had spawned in the old one, where with a
    // single CPU (no worker threads) nobody ran them and the run never ended.
    tbb::task_arena arena;
    // The graph's context, ours so that a cancellation (by cancel() or by a task that threw) is
    // seen while the graph still runs; the graph itself tells only once its wait has returned.
    tbb::task_group_context context;
    std::unique_ptr<tbb::flow::graph> ownGraph;
    tbb::flow::graph& graph;
    logging::Logger logger;
    std::future<void> run;
    std::atomic<bool> executing{false};
    std::mutex cancelMutex;
    // Set by cancel() during a run; activate() keeps a cancel that came before the graph's reset.
    bool cancelRequested = false;
    // Unbounded: events are drained after the join, so a full queue must never block a run.
    SwitchableQueue<CoreEvent> coreEventQueue;
    std::shared_ptr<const ParameterSet> parameters;
    int threadCount = 0;
    // Node bodies at work now, and how many ever began: a run waiting with none at work and
    // none begun for a while can no longer end.
    std::atomic<int> bodiesAtWork{0};
    std::atomic<std::uint64_t> bodiesBegun{0};
    std::atomic<bool> abandoned{false};
};

namespace {

/// Writes "begin: <label>" on entry and "  end: <label>" on every exit at TRACE.
class ScopeTrace {
public:
    ScopeTrace(const logging::Logger& logger, const char* label) : logger_(logger), label_(label) {
        VEXO_LOG_TRACE(logger_) << "begin: " << label_;
    }
    ~ScopeTrace() { VEXO_LOG_TRACE(logger_) << "  end: " << label_; }

private:
    const logging::Logger& logger_;
    const char* label_;
};

std::string describeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return boost::diagnostic_information(e);
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

TopLevelWorkflow::TopLevelWorkflow(const std::string& name)
    : Workflow(*this, name), impl_(std::make_unique<Impl>(name)) {
    VEXO_LOG_TRACE(impl_->logger) << "TopLevelWorkflow instantiated.";
}

TopLevelWorkflow::~TopLevelWorkflow() {
    if (impl_->abandoned.load()) {
        // The graph's tasks still wait inside the nodes and the graph: waiting for them would
        // never end and destroying them would pull the memory from under them.
        VEXO_LOG_ERROR(impl_->logger)
            << "~TopLevelWorkflow(): the abandoned run's nodes and flow graph are left in place.";
        abandonChildren();
        static_cast<void>(impl_.release());
        return;
    }
    if (impl_->executing.load()) {
        VEXO_LOG_FATAL(impl_->logger)
            << "~TopLevelWorkflow(): Oops, workflow still executing. Did you forget to joinAndMaybeRethrow()?";
        cancel();
    }
    // No node may die under a running body: wait for a run that was not joined.
    if (impl_->run.valid()) {
        try {
            impl_->run.get();
        } catch (...) {
            VEXO_LOG_ERROR(impl_->logger)
                << "~TopLevelWorkflow(): the unjoined run ended with an exception: " << describeCurrentException();
        }
    }
    try {
        makeSureEventQueueIsClosedAndEmpty();
    } catch (...) {
    }
    // Wiring and filling buffer nodes spawns forwarding tasks that point into the children;
    // a graph that never ran, or was cancelled, may still hold them. Cancelled, they are
    // released without touching a node; the wait returns once none is left.
    try {
        impl_->graph.cancel();
        impl_->graph.wait_for_all();
    } catch (...) {
        VEXO_LOG_ERROR(impl_->logger) << "~TopLevelWorkflow(): waiting for the flow graph failed: "
                                      << describeCurrentException();
    }
    destroyChildren();
}

void TopLevelWorkflow::activate() {
    VEXO_LOG_TRACE(impl_->logger) << "TopLevelWorkflow activating input nodes...";
    {
        // The reset clears the graph's cancellation: a cancel() since startExecution must survive it.
        std::lock_guard lock(impl_->cancelMutex);
        impl_->arena.execute([this] { impl_->graph.reset(); });
        if (impl_->cancelRequested) impl_->graph.cancel();
    }
    Workflow::activate();
}

void TopLevelWorkflow::receiveEvent(CoreEvent event, const std::string& childName) {
    event.prependPath(childName);
    impl_->coreEventQueue.push(std::move(event));
}

void TopLevelWorkflow::determineDependentParameters(ParameterSet&) {}

void TopLevelWorkflow::setParameters(const ParameterSet& parameters) {
    auto copy = std::make_shared<ParameterSet>(parameters);
    makeSureEventQueueIsClosedAndEmpty();
    impl_->coreEventQueue.open();
    std::shared_ptr<const ParameterSet> previous;
    try {
        determineDependentParameters(*copy);
        copy->sanityCheck(ParameterSet::Policy::Throw);
        previous = impl_->parameters;
        impl_->parameters = copy;
    } catch (...) {
        impl_->coreEventQueue.close();
        throw;
    }
    try {
        Workflow::setParameters(impl_->parameters);
    } catch (...) {
        VEXO_LOG_DEBUG(impl_->logger) << "Exception occurred during setParameters(). Rolling back.";
        impl_->parameters = previous;
        if (previous) {
            try {
                Workflow::setParameters(previous);
            } catch (...) {
                VEXO_LOG_ERROR(impl_->logger)
                    << "Rolling back the parameters failed as well: " << describeCurrentException();
            }
        }
        impl_->coreEventQueue.close();
        throw;
    }
}

std::shared_ptr<const ParameterSet> TopLevelWorkflow::getParameterSet() const { return impl_->parameters; }

void TopLevelWorkflow::startExecution() {
    if (impl_->executing.exchange(true)) VEXO_THROW(std::runtime_error("TopLevelWorkflow still executing."));
    if (impl_->run.valid()) {
        impl_->executing = false;
        VEXO_THROW(std::runtime_error("TopLevelWorkflow still executing."));
    }
    try {
        if (!impl_->parameters) VEXO_THROW(std::runtime_error("Parameters have not been set."));
        reset();
        if (!impl_->coreEventQueue.isOpen()) impl_->coreEventQueue.open();
        std::lock_guard lock(impl_->cancelMutex);
        impl_->cancelRequested = false;
        // No thread for the run (a thread limit, no address space for its stack): std::system_error.
        impl_->run = std::async(std::launch::async, [this] { runBody(); });
    } catch (...) {
        impl_->executing = false;
        throw;
    }
}

void TopLevelWorkflow::runBody() {
    ScopeTrace trace(impl_->logger, "Asynchronous execution thread.");
    struct Finish {
        Impl& impl;
        ~Finish() {
            impl.executing = false;
            try {
                if (impl.coreEventQueue.isOpen()) impl.coreEventQueue.close();
            } catch (...) {
            }
        }
    } finish{*impl_};
    activate();
    impl_->graph.wait_for_all();
    if (!impl_->graph.is_cancelled()) checkForUnfinishedItems();
}

void TopLevelWorkflow::checkForUnfinishedItems() {
    forEachDescendant([this](Node& node) {
        for (const auto& finding : node.unfinishedItems()) {
            CoreEvent event(node.getFullName() + ".UnfinishedItems", finding);
            event.abortFlag = true;
            VEXO_LOG_ERROR(impl_->logger) << "Unfinished items at the end of the run: " << event;
            impl_->coreEventQueue.push(std::move(event));
        }
    });
}

void TopLevelWorkflow::joinAndMaybeRethrow() {
    if (impl_->run.valid() && !awaitRun()) {
        // The run's future stays where it is: destroyed, it would wait for the run's thread.
        impl_->abandoned = true;
        VEXO_LOG_ERROR(impl_->logger) << "The run is abandoned: it was cancelled and no processing step is at work, "
                                         "but its flow graph has not ended.";
        diag::noteShortage(diag::Shortage::Memory);
        VEXO_THROW(std::runtime_error(
            "The run can no longer end: it was cancelled (by an error or a request) and no processing step is at "
            "work, but the flow graph's tasks still wait for each other; a memory allocation or a thread creation "
            "failed inside the flow graph."));
    }
    std::future<void> run = std::move(impl_->run);
    run.get();  // std::future_error (no state) without a run
}

bool TopLevelWorkflow::awaitRun() {
    constexpr auto kPoll = std::chrono::milliseconds(50);
    std::uint64_t begun = impl_->bodiesBegun.load();
    std::optional<std::chrono::steady_clock::time_point> idleSince;
    while (impl_->run.wait_for(kPoll) != std::future_status::ready) {
        const std::uint64_t nowBegun = impl_->bodiesBegun.load();
        const bool idle =
            impl_->context.is_group_execution_cancelled() && impl_->bodiesAtWork.load() == 0 && nowBegun == begun;
        begun = nowBegun;
        if (!idle) {
            idleSince.reset();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!idleSince) {
            idleSince = now;
        } else if (now - *idleSince >= kStalledRunLimit) {
            return false;
        }
    }
    return true;
}

bool TopLevelWorkflow::isExecuting() const { return impl_->executing.load(); }
bool TopLevelWorkflow::abandoned() const { return impl_->abandoned.load(); }

void TopLevelWorkflow::bodyStarted() noexcept {
    impl_->bodiesAtWork.fetch_add(1);
    impl_->bodiesBegun.fetch_add(1);
}
void TopLevelWorkflow::bodyEnded() noexcept { impl_->bodiesAtWork.fetch_sub(1); }

boost::optional<CoreEvent> TopLevelWorkflow::tryPopEvent() { return impl_->coreEventQueue.tryPop(); }
boost::optional<CoreEvent> TopLevelWorkflow::popEvent() { return impl_->coreEventQueue.pop(); }
std::size_t TopLevelWorkflow::numQueuedEvents() const { return impl_->coreEventQueue.size(); }

void TopLevelWorkflow::makeSureEventQueueIsClosedAndEmpty() {
    if (impl_->coreEventQueue.isOpen()) {
        VEXO_LOG_WARN(impl_->logger)
            << "nupf-core: TopLevelWorkflow::makeSureEventQueueIsClosedAndEmpty: Oops, event queue still open.";
    }
    while (impl_->coreEventQueue.size() > 0) {
        VEXO_LOG_WARN(impl_->logger)
            << "nupf-core: TopLevelWorkflow::makeSureEventQueueIsClosedAndEmpty: Oops, event queue not empty.";
        impl_->coreEventQueue.tryPop();
    }
}

tbb::flow::graph& TopLevelWorkflow::graph() { return impl_->graph; }
logging::Logger& TopLevelWorkflow::logger() { return impl_->logger; }

void TopLevelWorkflow::cancel() {
    std::lock_guard lock(impl_->cancelMutex);
    impl_->cancelRequested = true;
    impl_->graph.cancel();
}

}  // namespace vexo::nupf
