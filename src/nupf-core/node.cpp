/*
 * Keeps a node's name, parent, hooks and wall times. Each change is stored first and then
 * announced to the matching hooks, newest first, so a hook already finds the new state in the
 * node. Only the recording of times is meant for several threads at once; names, parents and hooks
 * have no lock.
 */
#include "vexo/nupf/core/node.hpp"

#include "vexo/nupf/core/workflow.hpp"

#include <oneapi/tbb/concurrent_vector.h>

#include <forward_list>

namespace vexo::nupf {

struct Node::Impl {
    // Supports concurrent appends, but clearing is not safe beside them, so reset must not overlap
    // addProcessingTime.
    tbb::concurrent_vector<double> wallTimes;
    std::forward_list<NameChangeHook> nameChangeHooks;
    std::forward_list<ParentHook> parentHooks;
    std::forward_list<ResetHook> resetHooks;
};

Node::Node(ITopLevelWorkflow& topLevel, const std::string& name)
    : topLevel_(topLevel), name_(name), impl_(std::make_unique<Impl>()) {}

Node::~Node() = default;

std::string Node::getFullName() const {
    if (parent_ != nullptr) {
        const std::string parentName = parent_->getFullName();
        // The root's full name is empty and adds no leading dot: node N in workflow W below the
        // root becomes "W.N".
        if (!parentName.empty()) return parentName + "." + name_;
    }
    return name_;
}

void Node::activate() {}

void Node::reset() {
    impl_->wallTimes.clear();
    for (auto& hook : impl_->resetHooks) hook();
}

void Node::setName(const std::string& name) {
    name_ = name;
    for (auto& hook : impl_->nameChangeHooks) hook(name_);
}

void Node::setParent(Workflow* parent) {
    parent_ = parent;
    for (auto& hook : impl_->parentHooks) hook(parent);
}

void Node::addNameChangeHook(NameChangeHook hook) { impl_->nameChangeHooks.push_front(std::move(hook)); }
void Node::addParentHook(ParentHook hook) { impl_->parentHooks.push_front(std::move(hook)); }
void Node::addResetHook(ResetHook hook) { impl_->resetHooks.push_front(std::move(hook)); }

void Node::addProcessingTime(std::chrono::duration<double> seconds) { impl_->wallTimes.push_back(seconds.count()); }

std::size_t Node::numProcessedItems() const { return impl_->wallTimes.size(); }

double Node::averageWallTime() const {
    const auto& times = impl_->wallTimes;
    if (times.empty()) return -1.0;
    double sum = 0.0;
    for (double t : times) sum += t;
    return sum / static_cast<double>(times.size());
}

}  // namespace vexo::nupf
