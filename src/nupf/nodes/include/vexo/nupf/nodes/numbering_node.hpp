#pragma once
// Stamps every passing item with the next number of the node's own numberer.

#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/scope_tracer.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vexo::nupf {

template <class V>
class NumberingNode : public Node, public Inputs<V>, public Outputs<V>, public ItemNumberer {
public:
    using Item = typelist::item_t<V>;

    explicit NumberingNode(ITopLevelWorkflow& topLevel, const std::string& name = "[NumberingNode]")
        : Node(topLevel, name), logger_(topLevel.logger()) {
        node_ = std::make_unique<tbb::flow::function_node<Item, Item, tbb::flow::queueing>>(
            topLevel.graph(), tbb::flow::unlimited, [this](const Item& item) { return number(item); });
        this->template inputPort<0>() = node_.get();
        this->template outputPort<0>() = node_.get();
    }
    ~NumberingNode() override { node_.reset(); }

    /// A copy of the item (same id) carrying the next number under the numberer's name.
    Item number(const Item& item) {
        Item copy(item);
        ScopeTracer trace(logger_, logging::Level::TRACE, [&] {
            return "Node '" + getName() + "', Input Item = Output Item = " + item.getId().toString();
        });
        copy.setTagAny(getTagName(), boost::any(std::uint64_t{getNextFreeNumber()}));
        return copy;
    }

private:
    logging::Logger logger_;
    std::unique_ptr<tbb::flow::function_node<Item, Item, tbb::flow::queueing>> node_;
};

}  // namespace vexo::nupf
