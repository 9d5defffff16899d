#pragma once
// What all processing nodes share: declared events and their policies, event
// handling, progress forwarding and the per-item algorithm callback.

#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace vexo::nupf {

class Node;
class Taggable;
class WorkflowItemBase;
class ITopLevelWorkflow;

class IProgressReportReceiver {
public:
    virtual void receiveProgress(const std::string& reporterName, const Taggable& item, double fraction) = 0;
    virtual ~IProgressReportReceiver() = default;
};

class ProgressReporter {
public:
    /// Passes the fraction (0 .. 1 plus rounding) to the receiver, if any.
    void sendProgressReport(const Taggable& item, double fraction) const;

    IProgressReportReceiver* getProgressReceiver() const { return progressReceiver_; }
    void setProgressReceiver(IProgressReportReceiver* receiver) { progressReceiver_ = receiver; }
    const std::string& getProgressReporterName() const { return progressReporterName_; }
    void setProgressReporterName(const std::string& name) { progressReporterName_ = name; }

private:
    IProgressReportReceiver* progressReceiver_ = nullptr;
    std::string progressReporterName_;
};

class IEventReceiver {
public:
    virtual void processEvent(const ProcessingEvent& event) = 0;
    virtual ~IEventReceiver() = default;
};

class EventReporter {
public:
    IEventReceiver* getEventReceiver() const { return eventReceiver_; }
    void setEventReceiver(IEventReceiver* receiver) { eventReceiver_ = receiver; }
    const std::string& getEventReporterName() const { return eventReporterName_; }
    void setEventReporterName(const std::string& name) { eventReporterName_ = name; }

private:
    IEventReceiver* eventReceiver_ = nullptr;
    std::string eventReporterName_;
};

class NodeAlgorithmCallback;
class GenericNodeBaseInternals;

class GenericNodeBase : public IProgressReportReceiver,
                        public ProgressReporter,
                        public IEventReceiver,
                        public EventReporter,
                        public IEventProducer {
public:
    GenericNodeBase(ITopLevelWorkflow& topLevel, Node& node);
    ~GenericNodeBase() override;

    /// The declared events, filled by the node template.
    std::set<std::string>& eventList();
    std::set<std::string> getEventList() const override;
    bool hasEvent(const std::string& name) const override;
    /// The set policy, AbortWorkflow when none is set.
    EventPolicy getEventPolicy(const std::string& name) const override;
    void setEventPolicy(const std::string& name, EventPolicy policy);

    std::unique_ptr<NodeAlgorithmCallback> createCallback(const WorkflowItemBase& item);
    void reportItemDone(const Taggable& item);
    void receiveProgress(const std::string& reporterName, const Taggable& item, double fraction) override;

    /// Records, logs and forwards the event; returns the policy to act on.
    EventPolicy handleProcessingEvent(const ProcessingEvent& event);
    void processEvent(const ProcessingEvent& event) override;

    /// Hands event handling to another node base (used by nodes that live outside the tree).
    void setEventDelegate(GenericNodeBase* delegate);

    Node& node() const;
    const logging::Logger& nodeLogger() const;
    ITopLevelWorkflow& topLevelWorkflow() const;

private:
    std::unique_ptr<GenericNodeBaseInternals> internals_;
};

class NodeAlgorithmCallback : public IAlgorithmCallback, public ProgressReporter, public EventReporter {
public:
    NodeAlgorithmCallback(GenericNodeBase& node, const WorkflowItemBase* item);

    bool isCancelled() const override;
    void reportProgress(double fraction) const override;
    void reportEvent(const ProcessingEvent& event) const override;

    bool itemSet;
    const WorkflowItemBase* item;
};

}  // namespace vexo::nupf
