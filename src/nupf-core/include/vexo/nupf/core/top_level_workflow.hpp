#pragma once
// The root of a workflow tree: flow graph, configuration with roll-back, the
// asynchronous run and the event queue.

#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/workflow.hpp"

#include <boost/optional.hpp>
#include <oneapi/tbb/flow_graph.h>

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

protected:
    ~ITopLevelWorkflow() = default;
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
    /// Waits for the run and rethrows what ended it; std::future_error without a run.
    void joinAndMaybeRethrow();
    bool isExecuting() const;

    boost::optional<CoreEvent> tryPopEvent();
    boost::optional<CoreEvent> popEvent();
    std::size_t numQueuedEvents() const;
    void makeSureEventQueueIsClosedAndEmpty();

    tbb::flow::graph& graph() override;
    logging::Logger& logger() override;
    void cancel() override;

private:
    void runBody();
    void checkForUnfinishedItems();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::nupf
