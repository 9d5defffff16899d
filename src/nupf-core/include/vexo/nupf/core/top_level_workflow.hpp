#pragma once
// The root of a workflow tree: flow graph, configuration with roll-back, the
// asynchronous run and the event queue.

#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/workflow.hpp"

#include <boost/optional.hpp>
#include <oneapi/tbb/flow_graph.h>

#include <chrono>
#include <memory>
#include <string>

namespace vexo::nupf {

/// What the nodes of a tree need of its root.
class ITopLevelWorkflow {
public:
    virtual tbb::flow::graph& graph() = 0;
    virtual logging::Logger& logger() = 0;
    /// Cancels the run; callable from any thread, node bodies included.
    virtual void cancel() = 0;
    /// A node body begins or ends its work on an item (see RunningBody).
    virtual void bodyStarted() noexcept {}
    virtual void bodyEnded() noexcept {}

protected:
    ~ITopLevelWorkflow() = default;
};

/// Marks a node body as working for as long as it lives. A cancelled run waits only for the
/// bodies at work: when none works and the graph still does not end, the graph's own tasks wait
/// for each other and the run can never end (see joinAndMaybeRethrow). The scope covers the
/// body only, never a try_put to the next node, where such a task would wait. Its thread's last ERROR
/// record is forgotten, so that an event of the body names only a record of its own
/// (CoreEvent::errorRecord).
class RunningBody {
public:
    explicit RunningBody(ITopLevelWorkflow& topLevel) noexcept : topLevel_(topLevel) {
        logging::forgetThisThreadsError();
        topLevel_.bodyStarted();
    }
    ~RunningBody() { topLevel_.bodyEnded(); }
    RunningBody(const RunningBody&) = delete;
    RunningBody& operator=(const RunningBody&) = delete;

private:
    ITopLevelWorkflow& topLevel_;
};

class TopLevelWorkflow : public Workflow, public ITopLevelWorkflow {
public:
    explicit TopLevelWorkflow(const std::string& name);
    ~TopLevelWorkflow() override;

    std::string getFullName() const override { return std::string(); }
    void activate() override;
    void receiveEvent(CoreEvent event, const std::string& childName) override;
    virtual double getProgress() const { return -1.0; }
    /// Derives values from the input before the set is checked; nothing by default.
    virtual void determineDependentParameters(ParameterSet& parameters);

    /// Checks and distributes a complete set; rolls the tree back when distribution fails.
    void setParameters(const ParameterSet& parameters);
    std::shared_ptr<const ParameterSet> getParameterSet() const;

    void startExecution();
    /// Waits for the run and rethrows what ended it; std::future_error without a run. A run that
    /// was cancelled (or failed) and whose graph still has not ended after kStalledRunLimit with
    /// no body at work can never end: a failure inside the flow graph's own bookkeeping (a
    /// memory allocation or a thread creation) leaves its tasks waiting for each other. Such a
    /// run is abandoned: std::runtime_error, and from then on abandoned() is true.
    void joinAndMaybeRethrow();
    bool isExecuting() const;
    /// True once joinAndMaybeRethrow gave up a run that can never end. Its nodes and graph are
    /// still in use by the waiting tasks: the destructor leaves them in place (the process is
    /// expected to end soon) instead of waiting for ever.
    bool abandoned() const;

    /// How long a cancelled run with no body at work may take to end before it is abandoned;
    /// ending such a run takes the graph microseconds.
    static constexpr std::chrono::seconds kStalledRunLimit{3};

    boost::optional<CoreEvent> tryPopEvent();
    boost::optional<CoreEvent> popEvent();
    std::size_t numQueuedEvents() const;
    void makeSureEventQueueIsClosedAndEmpty();

    tbb::flow::graph& graph() override;
    logging::Logger& logger() override;
    void cancel() override;
    void bodyStarted() noexcept override;
    void bodyEnded() noexcept override;

private:
    void runBody();
    void checkForUnfinishedItems();
    /// Waits until the run ends (true) or can no longer end (false).
    bool awaitRun();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::nupf
