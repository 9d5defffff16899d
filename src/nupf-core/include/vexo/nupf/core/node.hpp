#pragma once
// The base of every element of a workflow tree.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexo::nupf {

class Workflow;
class ITopLevelWorkflow;

class Node {
public:
    using NameChangeHook = std::function<void(const std::string&)>;
    using ParentHook = std::function<void(Workflow*)>;
    using ResetHook = std::function<void()>;

    Node(ITopLevelWorkflow& topLevel, const std::string& name);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node();

    /// Dotted path below the top level.
    virtual std::string getFullName() const;
    virtual void activate();
    /// Clears the wall times, then runs the reset hooks (newest first).
    virtual void reset();
    /// Findings about output lost at the end of a run that was neither cancelled nor failed.
    /// Only nodes whose leftover state means lost output answer; the default has none.
    virtual std::vector<std::string> unfinishedItems() const { return {}; }

    const std::string& getName() const { return name_; }
    Workflow* getParent() const { return parent_; }
    ITopLevelWorkflow& getTopLevelWorkflow() const { return topLevel_; }

    void setName(const std::string& name);
    void setParent(Workflow* parent);

    void addNameChangeHook(NameChangeHook hook);
    void addParentHook(ParentHook hook);
    void addResetHook(ResetHook hook);

    /// Records one item's wall time; safe from several threads at once.
    void addProcessingTime(std::chrono::duration<double> seconds);
    std::size_t numProcessedItems() const;
    /// Mean of the recorded times in seconds, -1.0 when nothing was recorded.
    double averageWallTime() const;

private:
    struct Impl;
    ITopLevelWorkflow& topLevel_;
    std::string name_;
    Workflow* parent_ = nullptr;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::nupf
