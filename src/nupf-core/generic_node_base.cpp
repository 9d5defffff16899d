/*
 * Connects a node's algorithm to the workflow around it. An algorithm reports through a
 * NodeAlgorithmCallback, which hands progress and events to its GenericNodeBase. Progress is
 * range-checked and sent on under the node's name to the parent. An event is turned into a
 * CoreEvent, matched with its policy and given to the parent workflow, after which processEvent
 * cancels the top-level workflow if the policy asks for it. Hooks on the node keep names and
 * receivers in step with its current name and parent.
 */
#include "vexo/nupf/core/generic_node_base.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/datatypes/workflow_item.hpp"

#include <oneapi/tbb/task_group.h>

#include <cmath>
#include <stdexcept>

namespace vexo::nupf {

void ProgressReporter::sendProgressReport(const Taggable& item, double fraction) const {
    // The negated form also rejects NaN, for which both comparisons are false. The upper limit
    // lies a few rounding steps above 1.0, so a sum of fractions that lands just over it still
    // passes. The check runs even when there is no receiver.
    if (!(fraction >= 0.0 && fraction <= 1.0000000000000007)) {
        VEXO_THROW(std::runtime_error("fraction out of range:" + std::to_string(fraction)));
    }
    if (progressReceiver_ != nullptr) progressReceiver_->receiveProgress(progressReporterName_, item, fraction);
}

class GenericNodeBaseInternals {
public:
    GenericNodeBaseInternals(Node& node, ITopLevelWorkflow& topLevel)
        : node(node), logger(topLevel.logger()), topLevel(&topLevel) {}

    // The node, the top-level workflow and the delegate are referenced, not owned, so they must
    // outlive their use here.
    Node& node;
    std::set<std::string> eventList;
    std::map<std::string, EventPolicy> policies;
    logging::Logger logger;
    ITopLevelWorkflow* topLevel;
    GenericNodeBase* delegate = nullptr;
};

namespace {
/// The policy's name, or its number when it is no valid policy (logging must not throw).
std::string policyText(EventPolicy policy) {
    switch (policy) {
        case EventPolicy::Continue: return "Continue";
        case EventPolicy::AbortWorkflow: return "AbortWorkflow";
        case EventPolicy::SuppressOutput: return "SuppressOutput";
    }
    return std::to_string(static_cast<int>(policy));
}
}  // namespace

GenericNodeBase::GenericNodeBase(ITopLevelWorkflow& topLevel, Node& node)
    : internals_(std::make_unique<GenericNodeBaseInternals>(node, topLevel)) {
    setProgressReporterName(node.getName());
    setEventReporterName(node.getName());
    // Receivers are set only when this hook runs. A parent lacking one of the interfaces leaves
    // that receiver null, and sendProgressReport then drops the report silently.
    node.addParentHook([this](Workflow* parent) {
        setProgressReceiver(dynamic_cast<IProgressReportReceiver*>(parent));
        setEventReceiver(dynamic_cast<IEventReceiver*>(parent));
    });
    node.addNameChangeHook([this](const std::string& name) {
        setProgressReporterName(name);
        setEventReporterName(name);
    });
}

GenericNodeBase::~GenericNodeBase() = default;

std::set<std::string>& GenericNodeBase::eventList() { return internals_->eventList; }
std::set<std::string> GenericNodeBase::getEventList() const { return internals_->eventList; }
bool GenericNodeBase::hasEvent(const std::string& name) const { return internals_->eventList.count(name) != 0; }

EventPolicy GenericNodeBase::getEventPolicy(const std::string& name) const {
    auto it = internals_->policies.find(name);
    // An event without an explicit policy aborts the workflow. Since setEventPolicy refuses names
    // missing from the event list, this default is also what an event never listed gets.
    return it == internals_->policies.end() ? EventPolicy::AbortWorkflow : it->second;
}

void GenericNodeBase::setEventPolicy(const std::string& name, EventPolicy policy) {
    if (!hasEvent(name)) VEXO_THROW(std::runtime_error(name + ": not listed by getEventList()."));
    internals_->policies[name] = policy;
}

// The callback is given only the item's address, so the item must outlive it.
std::unique_ptr<NodeAlgorithmCallback> GenericNodeBase::createCallback(const WorkflowItemBase& item) {
    if (!item.hasId()) VEXO_THROW(std::logic_error("Cannot get algorithm callback: item has no id"));
    return std::make_unique<NodeAlgorithmCallback>(*this, &item);
}

void GenericNodeBase::reportItemDone(const Taggable& item) { sendProgressReport(item, 1.0); }

// The incoming reporter name is dropped, because sendProgressReport puts this node's own name on
// the outgoing report. AveragingProgressReporter looks nodes up by that name.
void GenericNodeBase::receiveProgress(const std::string&, const Taggable& item, double fraction) {
    sendProgressReport(item, fraction);
}

// Builds the record, delivers it to the parent and returns the policy without acting on it;
// processEvent does the cancelling. It must run on the thread that raised the event, since the
// error text is fetched per thread.
EventPolicy GenericNodeBase::handleProcessingEvent(const ProcessingEvent& event) {
    // With a delegate, the policy, event list, node name and parent all come from the delegate.
    // Delegates must not form a cycle, or this call would recurse without end.
    if (internals_->delegate != nullptr) return internals_->delegate->handleProcessingEvent(event);
    Node& node = internals_->node;
    CoreEvent coreEvent(event.name, event.detail);
    // Taken before this node's own record below, which is not the step's.
    coreEvent.errorRecord = logging::takeThisThreadsError();
    const EventPolicy policy = getEventPolicy(event.name);
    if (policy == EventPolicy::AbortWorkflow) coreEvent.abortFlag = true;
    VEXO_LOG_INFO(internals_->logger) << node.getFullName() << " produced event: " << coreEvent
                                      << "; proceeding according to policy: " << policyText(policy);
    Workflow* parent = node.getParent();
    // The node has to be placed in a workflow before its algorithm raises events, because the
    // parent is dereferenced next.
    if (parent == nullptr) {
        VEXO_THROW(std::logic_error("Node '" + node.getName() + "' has no parent workflow to receive its event '" +
                                    event.name + "'."));
    }
    parent->receiveEvent(coreEvent, node.getName());
    // An unlisted event is still delivered with its policy; the mismatch only adds a warning.
    if (!hasEvent(event.name)) {
        VEXO_LOG_WARN(internals_->logger)
            << "algorithm has thrown an event not listed by getEventList(): " << event.name;
    }
    return policy;
}

void GenericNodeBase::processEvent(const ProcessingEvent& event) {
    // The parent has received the event by the time cancel() is called. Continue and
    // SuppressOutput are alike here; only a caller of handleProcessingEvent can tell them apart by
    // the returned value.
    switch (handleProcessingEvent(event)) {
        case EventPolicy::AbortWorkflow: internals_->topLevel->cancel(); return;
        case EventPolicy::Continue:
        case EventPolicy::SuppressOutput: return;
    }
    // setEventPolicy stores a policy without checking its value, so one outside the enumerators
    // ends up here, after the event was delivered.
    VEXO_THROW(std::logic_error("Unsupported policy."));
}

// Passing null restores the node's own event handling.
void GenericNodeBase::setEventDelegate(GenericNodeBase* delegate) { internals_->delegate = delegate; }

Node& GenericNodeBase::node() const { return internals_->node; }
const logging::Logger& GenericNodeBase::nodeLogger() const { return internals_->logger; }
ITopLevelWorkflow& GenericNodeBase::topLevelWorkflow() const { return *internals_->topLevel; }

// The name is copied from the node at construction and no hook is registered here, so create the
// callback after the node has its final name. A null item is accepted, but reportProgress then
// throws.
NodeAlgorithmCallback::NodeAlgorithmCallback(GenericNodeBase& node, const WorkflowItemBase* item)
    : itemSet(item != nullptr), item(item) {
    setProgressReceiver(&node);
    setProgressReporterName(node.node().getName());
    setEventReceiver(&node);
    setEventReporterName(node.node().getName());
}

// Asks about the task group of the task running on the calling thread, so the answer is meaningful
// only when called from inside the algorithm's own task.
bool NodeAlgorithmCallback::isCancelled() const { return tbb::is_current_task_group_canceling(); }

void NodeAlgorithmCallback::reportProgress(double fraction) const {
    if (!itemSet) VEXO_THROW(std::logic_error("NodeAlgorithmCallback::item not initialized."));
    sendProgressReport(*item, fraction);
}

void NodeAlgorithmCallback::reportEvent(const ProcessingEvent& event) const {
    // Runs the whole event handling on the calling thread before returning, including a possible
    // cancel(). The algorithm itself is not interrupted and can notice cancellation through
    // isCancelled().
    if (getEventReceiver() != nullptr) getEventReceiver()->processEvent(event);
}

}  // namespace vexo::nupf
