#pragma once
// Nodes that contain nodes: naming, parameters, events, activation and statistics of a subtree.

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/parameters/i_parameterset.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <string>

namespace vexo::nupf {

class WorkflowInternals;

class Workflow : public Node, public IParameterized, public IEventProducer {
public:
    Workflow(ITopLevelWorkflow& topLevel, const std::string& name);
    ~Workflow() override;

    void activate() override;
    void reset() override;
    /// Prefixes the child's name and passes the event to the parent.
    virtual void receiveEvent(CoreEvent event, const std::string& childName);
    virtual void setOwnParameters(const ParameterSet& parameters);
    virtual void addOwnParameters(ParameterSet& parameters);

    /// Takes ownership; names an unnamed node "<class vexo::nupf::Node#n>".
    Node& addChild(std::unique_ptr<Node> node);
    template <class T>
    T& addChild(std::unique_ptr<T> node) {
        return static_cast<T&>(addChild(std::unique_ptr<Node>(std::move(node))));
    }
    Node& getChildByName(const std::string& name) const;
    const std::list<std::unique_ptr<Node>>& children() const;
    /// Calls `visit` for every node below this workflow, depth first, in child order.
    void forEachDescendant(const std::function<void(Node&)>& visit) const;

    ParameterSet getParameters() override;
    void setParameters(const std::shared_ptr<const ParameterSet>& parameters) override;

    std::set<std::string> getEventList() const override;
    bool hasEvent(const std::string& name) const override;
    EventPolicy getEventPolicy(const std::string& name) const override;

    /// Wall-time statistics of the subtree on std::cout.
    void printTimeStatistics(int indentation) const;
    void printTimeStatistics(std::ostream& os, int indentation) const;

protected:
    /// Destroys the children front to back (before resources they rely on go away).
    void destroyChildren();
    /// Gives the children up without destroying them: for a run that can never end, whose
    /// tasks still use them.
    void abandonChildren();

private:
    std::unique_ptr<WorkflowInternals> internals_;
};

}  // namespace vexo::nupf
