#include "vexo/nupf/core/top_level_workflow.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/switchable_queue.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

namespace vexo::nupf {

struct TopLevelWorkflow::Impl {
    explicit Impl(const std::string& name)
        : ownGraph(makeGraphIn(arena)), graph(*ownGraph), logger(logging::Logger::getLogger(name)) {}

    static std::unique_ptr<tbb::flow::graph> makeGraphIn(tbb::task_arena& arena) {
        arena.initialize();
        std::unique_ptr<tbb::flow::graph> made;
        arena.execute([&made] { made = std::make_unique<tbb::flow::graph>(); });
        return made;
    }

    // The graph lives in this arena for good: made and reset only inside it. A graph takes the
    // arena of the thread that makes or resets it; reset on the run's own thread, it moved to a
    // new arena and left the tasks that wiring the nodes had spawned in the old one, where with a
    // single CPU (no worker threads) nobody ran them and the run never ended.
    tbb::task_arena arena;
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
            VEXO_LOG_ERROR(impl_->logger) << "~TopLevelWorkflow(): the unjoined run ended with an exception: "
                                          << describeCurrentException();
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
                VEXO_LOG_ERROR(impl_->logger) << "Rolling back the parameters failed as well: "
                                              << describeCurrentException();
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
    } catch (...) {
        impl_->executing = false;
        throw;
    }
    impl_->run = std::async(std::launch::async, [this] { runBody(); });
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
    std::future<void> run = std::move(impl_->run);
    run.get();  // std::future_error (no state) without a run
}

bool TopLevelWorkflow::isExecuting() const { return impl_->executing.load(); }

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
