/*
 * Implements a workflow as a node that owns other nodes and passes calls down to them. Activation,
 * reset, parameters and statistics travel from parent to child, while events climb from child to
 * parent and gain a path component at each level. Event queries go the other way: a dotted name
 * loses its first component per level until a child answers. All of this relies on child names
 * being unique within a workflow, which addChild() checks on entry.
 */
#include "vexo/nupf/core/workflow.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace vexo::nupf {

class WorkflowInternals {
public:
    Node* findChild(const std::string& name) const {
        for (const auto& child : children) {
            if (child->getName() == name) return child.get();
        }
        return nullptr;
    }

    /// Splits "child.rest" at the first dot; the child as an event producer (or null) and the rest.
    std::pair<IEventProducer*, std::string> getChildAndPathRemainder(const std::string& name) const {
        // Only the first dot counts: "W.N.E1" yields child W and "N.E1", which W then splits
        // again. Both callers test for a dot first, so they do not run into the exception.
        const auto dot = name.find('.');
        if (dot == std::string::npos) {
            VEXO_THROW(std::invalid_argument("Event name must have at least two components."));
        }
        Node* child = findChild(name.substr(0, dot));
        // The cast of a null child is null too, so an unknown child and one that produces no
        // events look the same to the caller.
        return {dynamic_cast<IEventProducer*>(child), name.substr(dot + 1)};
    }

    // Owns the nodes; references handed out by addChild() and getChildByName() are valid until the
    // child is destroyed.
    std::list<std::unique_ptr<Node>> children;
    // Counts generated names only and is not lowered again, so no number is handed out twice.
    std::int64_t unnamedChildCounter = 0;
};

Workflow::Workflow(ITopLevelWorkflow& topLevel, const std::string& name)
    : Node(topLevel, name), internals_(std::make_unique<WorkflowInternals>()) {}

Workflow::~Workflow() { destroyChildren(); }

// Destroys in the order of insertion. A second call finds an empty list, so a derived destructor
// may call it early, while its own members still exist, as TopLevelWorkflow does.
void Workflow::destroyChildren() {
    auto& children = internals_->children;
    while (!children.empty()) children.pop_front();
}

// Gives up ownership without destroying: the nodes stay in memory on purpose because tasks of an
// abandoned run may still point into them. The emptied list leaves the destructor nothing to
// delete.
void Workflow::abandonChildren() {
    for (auto& child : internals_->children) static_cast<void>(child.release());
    internals_->children.clear();
}

void Workflow::activate() {
    for (auto& child : internals_->children) child->activate();
}

void Workflow::reset() {
    Node::reset();
    for (auto& child : internals_->children) child->reset();
}

// An event from N inside W gets "N" here, then "W" in W's parent. The climb ends at
// TopLevelWorkflow, whose override queues the event; a workflow outside such a tree throws.
void Workflow::receiveEvent(CoreEvent event, const std::string& childName) {
    event.prependPath(childName);
    Workflow* parent = getParent();
    if (parent == nullptr) {
        VEXO_THROW(
            std::logic_error("Workflow '" + getName() + "' has no parent to pass the event '" + event.name + "' to."));
    }
    parent->receiveEvent(event, getName());
}

void Workflow::setOwnParameters(const ParameterSet&) {}
void Workflow::addOwnParameters(ParameterSet&) {}

// Takes ownership of a non-null node. If a check throws, the node is destroyed with the argument
// and the list is unchanged.
Node& Workflow::addChild(std::unique_ptr<Node> node) {
    if (node->getParent() != nullptr) VEXO_THROW(std::runtime_error("Node already has a parent Workflow."));
    // Must precede the duplicate check so that generated names are checked as well.
    if (node->getName().empty()) {
        const std::string name = "<class vexo::nupf::Node#" + std::to_string(internals_->unnamedChildCounter) + ">";
        ++internals_->unnamedChildCounter;
        node->setName(name);
    }
    if (internals_->findChild(node->getName()) != nullptr) {
        VEXO_THROW(
            std::runtime_error("Cannot add child node: The workflow already contains a Node with the same name '" +
                               node->getName() + "'."));
    }
    internals_->children.push_back(std::move(node));
    Node& added = *internals_->children.back();
    added.setParent(this);
    return added;
}

Node& Workflow::getChildByName(const std::string& name) const {
    Node* child = internals_->findChild(name);
    if (child == nullptr) {
        VEXO_THROW(std::runtime_error("No Node with name " + name + " found as direct child of this workflow."));
    }
    return *child;
}

const std::list<std::unique_ptr<Node>>& Workflow::children() const { return internals_->children; }

// Visits a parent before its children and enters nested workflows, but does not visit this
// workflow itself.
void Workflow::forEachDescendant(const std::function<void(Node&)>& visit) const {
    for (const auto& child : internals_->children) {
        visit(*child);
        if (auto* workflow = dynamic_cast<Workflow*>(child.get())) workflow->forEachDescendant(visit);
    }
}

ParameterSet Workflow::getParameters() {
    ParameterSet set(getName());
    for (auto& child : internals_->children) {
        auto* parameterized = dynamic_cast<IParameterized*>(child.get());
        if (parameterized == nullptr) continue;
        ParameterSet childSet = parameterized->getParameters();
        // Leaving out empty sets is matched in setParameters(), which accepts a missing entry from
        // a child that declares nothing.
        if (childSet.isEmpty()) continue;
        childSet.setName(child->getName());
        set.addChildParameterSet(childSet);
    }
    // Runs last, so an override sees the children's entries already in the set.
    addOwnParameters(set);
    return set;
}

// Configures children in order and stops at the first failure, leaving earlier ones with the new
// values; TopLevelWorkflow::setParameters() rolls back by calling this again with the previous
// set.
void Workflow::setParameters(const std::shared_ptr<const ParameterSet>& parameters) {
    for (auto& child : internals_->children) {
        auto* parameterized = dynamic_cast<IParameterized*>(child.get());
        if (parameterized == nullptr) continue;
        std::shared_ptr<const ParameterSet> childSet = parameters->getChildParameterSet(child->getName());
        if (!childSet) {
            if (!parameterized->getParameters().isEmpty()) {
                VEXO_THROW(std::runtime_error("Parameter set lacks entry for " + child->getName()));
            }
            childSet = std::make_shared<const ParameterSet>("");
        }
        parameterized->setParameters(childSet);
    }
    setOwnParameters(*parameters);
}

std::set<std::string> Workflow::getEventList() const {
    std::set<std::string> events;
    for (const auto& child : internals_->children) {
        const auto* producer = dynamic_cast<const IEventProducer*>(child.get());
        if (producer == nullptr) continue;
        for (const auto& name : producer->getEventList()) events.insert(child->getName() + "." + name);
    }
    return events;
}

bool Workflow::hasEvent(const std::string& name) const {
    // Without this test a name such as "E1" would throw in the split instead of giving false.
    if (name.find('.') == std::string::npos) return false;
    auto [child, rest] = internals_->getChildAndPathRemainder(name);
    return child != nullptr && child->hasEvent(rest);
}

EventPolicy Workflow::getEventPolicy(const std::string& name) const {
    if (name.find('.') != std::string::npos) {
        auto [child, rest] = internals_->getChildAndPathRemainder(name);
        // The child sees only the remainder, so an error from deeper down names that: "W.X.E1"
        // with no X in W reports "Event X.E1 not found."
        if (child != nullptr) return child->getEventPolicy(rest);
    }
    VEXO_THROW(std::runtime_error("Event " + name + " not found."));
}

void Workflow::printTimeStatistics(int indentation) const { printTimeStatistics(std::cout, indentation); }

namespace {
void statisticsSuffix(std::ostream& os, const Node& node) {
    os << " [NUM PROCESSED ITEMS = " << node.numProcessedItems()
       << "; AVG WALLTIME PER ITEM = " << node.averageWallTime() << "s]";
}
}  // namespace

void Workflow::printTimeStatistics(std::ostream& os, int indentation) const {
    // Indentation 0 marks the outermost call, which alone writes the heading and the final blank
    // line; nested workflows get at least 2. The value must not be negative, as it becomes a
    // string length.
    if (indentation == 0) os << "Time statistics (only listing nodes that collect such statistics):" << std::endl;
    os << std::string(static_cast<std::size_t>(indentation), ' ') << getName();
    // An average of exactly -1.0 means that no time was collected.
    if (averageWallTime() != -1.0) statisticsSuffix(os, *this);
    os << std::endl;
    for (const auto& child : internals_->children) {
        if (const auto* workflow = dynamic_cast<const Workflow*>(child.get())) {
            workflow->printTimeStatistics(os, indentation + 2);
        } else if (child->averageWallTime() != -1.0) {
            os << std::string(static_cast<std::size_t>(indentation + 2), ' ') << child->getName();
            statisticsSuffix(os, *child);
            os << std::endl;
        }
    }
    if (indentation == 0) os << std::endl;
}

}  // namespace vexo::nupf
