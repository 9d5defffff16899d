/*
 * Wraps two oneTBB flow graph nodes so that a test can drive a graph from a vector and compare
 * what came out. Each wrapper owns its TBB node and publishes a raw pointer to it in its port
 * slot, so the wrapper has to live as long as the graph uses that port. Activation rewinds the
 * source and starts the emission; the collected list is complete once the graph is idle.
 */
#pragma once
// Test nodes that feed prepared items into a graph and collect what arrives.

#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/ports.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexo::nupf::testkit {

/// Emits the prepared items, in order, every time it is activated.
template <class V>
class ItemListSource : public Node, public Outputs<V> {
public:
    using Item = typelist::item_t<V>;

    ItemListSource(ITopLevelWorkflow& topLevel, const std::string& name, std::vector<Item> items = {})
        : Node(topLevel, name), items(std::move(items)) {
        // An input_node is created inactive, so nothing flows before activate. TBB runs its body
        // serially, which is why next_ has no lock.
        input_ = std::make_unique<tbb::flow::input_node<Item>>(topLevel.graph(), [this](tbb::flow_control& fc) {
            if (next_ >= this->items.size()) {
                fc.stop();
                // TBB ignores the value returned after stop, but the signature needs one, so Item
                // must be default constructible.
                return Item();
            }
            return this->items[next_++];
        });
        this->template outputPort<0>() = input_.get();
    }
    ~ItemListSource() override { input_.reset(); }

    void activate() override {
        // Rewound first, because a worker thread may run the body as soon as the node is active.
        // Activate again only after the previous run has finished.
        next_ = 0;
        input_->activate();
    }

    std::vector<Item> items;

private:
    std::size_t next_ = 0;
    std::unique_ptr<tbb::flow::input_node<Item>> input_;
};

/// Collects every item that reaches its input (serially, in arrival order).
template <class V>
class ItemCollector : public Node, public Inputs<V> {
public:
    using Item = typelist::item_t<V>;

    ItemCollector(ITopLevelWorkflow& topLevel, const std::string& name) : Node(topLevel, name) {
        node_ = std::make_unique<tbb::flow::function_node<Item, tbb::flow::continue_msg>>(
            topLevel.graph(), tbb::flow::serial, [this](const Item& item) {
                // The serial node already keeps arrivals apart; the lock protects against a test
                // thread calling items or clear during the run.
                std::lock_guard lock(mutex_);
                items_.push_back(item);
                return tbb::flow::continue_msg();
            });
        this->template inputPort<0>() = node_.get();
    }
    ~ItemCollector() override { node_.reset(); }

    std::vector<Item> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }
    tbb::flow::sender<tbb::flow::continue_msg>& continuePort() { return *node_; }

private:
    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::unique_ptr<tbb::flow::function_node<Item, tbb::flow::continue_msg>> node_;
};

/// An item over the given payloads (fresh id) with the given uint64 tags.
template <class Item, class... T>
Item makeItem(std::initializer_list<std::pair<std::string, std::uint64_t>> tags, std::shared_ptr<T>... payloads) {
    Item item(std::make_tuple(std::move(payloads)...));
    // The any holds exactly a std::uint64_t, so a boost::any_cast to another integer type fails.
    for (const auto& [key, value] : tags) item.setTagAny(key, boost::any(value));
    return item;
}

}  // namespace vexo::nupf::testkit
