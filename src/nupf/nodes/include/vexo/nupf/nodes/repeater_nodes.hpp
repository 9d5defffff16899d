/*
 * Both nodes here turn kept items into a stream and are built from TBB nodes whose bodies call
 * back into the class. RepeaterNode keeps the item it receives and wakes an inactive input node,
 * which copies it out until the configured count is reached, so setParameters has to run before
 * the item arrives. RepeaterNodeV2 has two inputs that can run at the same time and share two maps
 * under one mutex: the half that comes first is kept, and the other half completes the pair. Its
 * repeat items enter through makeRepeatItemEdge, because that input is not one of the numbered
 * ports.
 */
#pragma once
// Repeaters: one item emitted N times (RepeaterNode), and incoming items paired
// with the repeat item of the same number (RepeaterNodeV2).

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vexo::nupf {

/// Emits its first input item "N" times. One activation per node lifetime.
template <class V>
class RepeaterNode : public Node, public Inputs<V>, public Outputs<V>, public IParameterized {
public:
    using Item = typelist::item_t<V>;

    // The two TBB nodes have no edge between them. The numbered input leads to trigger_, the
    // numbered output comes from emitter_, and the link is trigger() activating the emitter.
    RepeaterNode(ITopLevelWorkflow& topLevel, const std::string& name) : Node(topLevel, name) {
        auto& g = topLevel.graph();
        trigger_ = std::make_unique<tbb::flow::function_node<Item, tbb::flow::continue_msg>>(
            g, tbb::flow::serial, [this](const Item& item) {
                trigger(item);
                return tbb::flow::continue_msg();
            });
        // An input_node starts inactive and, once activated, calls this body until fc.stop(). The
        // Item returned after stop() is a placeholder that TBB does not send on.
        emitter_ = std::make_unique<tbb::flow::input_node<Item>>(g, [this](tbb::flow_control& fc) {
            Item out;
            if (!emit(out)) {
                fc.stop();
                return Item();
            }
            return out;
        });
        this->template inputPort<0>() = trigger_.get();
        this->template outputPort<0>() = emitter_.get();
    }
    // Resetting here ends the TBB nodes before the plain members go. Left to the reverse member
    // order, stored_ would be destroyed while emitter_, whose body reads it, still existed.
    ~RepeaterNode() override {
        emitter_.reset();
        trigger_.reset();
    }

    ParameterSet getParameters() override {
        ParameterSet set("");
        // The default is wrapped as an int, the type that setParameters asks for.
        set.addParameter("N", "Number of times the repeater must repeat its input item.", boost::any(1), true);
        return set;
    }

    void setParameters(const std::shared_ptr<const ParameterSet>& parameters) override {
        if (!parameters) {
            VEXO_THROW(
                std::runtime_error("Programming error: ParameterSet pointer of Repeater Node not instantiated."));
        }
        const int n = parameters->getParameterValue<int>("N");
        // The check has to come before the cast below, which would turn -1 into a huge unsigned
        // count.
        if (n < 0) {
            VEXO_THROW(std::invalid_argument("Repeater node '" + getName() +
                                             "': N must not be negative (N = " + std::to_string(n) + ")."));
        }
        n_ = static_cast<std::uint64_t>(n);
        VEXO_LOG_DEBUG(getTopLevelWorkflow().logger())
            << "Repeater node '" << getName() << "' configured to repeat " << n_ << " times.\n";
    }

    // Gives 0 until setParameters has run.
    std::uint64_t repeatCount() const { return n_; }

private:
    // Runs in a serial node, so activated_ is read and written by one call at a time. A second
    // item throws, even after the first has been fully repeated, because nothing in this class
    // clears the flag.
    void trigger(const Item& item) {
        if (activated_) VEXO_THROW(std::runtime_error("RepeaterNode can only be activated once (NuPF V2 limitation)"));
        activated_ = true;
        emitted_ = 0;
        stored_ = item;
        // Activation comes last: emit() may start on another thread at once and reads stored_ and
        // emitted_.
        emitter_->activate();
    }

    // Gives one copy per call and false when the count is used up. With N = 2 the calls see
    // emitted_ as 0 and 1 and each give a copy; the third sees 2 and ends the flow. With N = 0 the
    // first call already ends it.
    bool emit(Item& out) {
        if (emitted_ >= n_) return false;
        const WorkflowItemId& storedId = stored_.getId();  // an item without identity is refused
        auto& logger = getTopLevelWorkflow().logger();
        if (logger.isEnabled(logging::Level::TRACE)) {
            logger.write(logging::Level::TRACE, "Repeater node '" + getName() + "' repeating  input item = '" +
                                                    storedId.toString() + "' " + std::to_string(emitted_ + 1) + " of " +
                                                    std::to_string(n_) + " times.");
        }
        out = stored_;
        ++emitted_;
        return true;
    }

    std::unique_ptr<tbb::flow::function_node<Item, tbb::flow::continue_msg>> trigger_;
    std::unique_ptr<tbb::flow::input_node<Item>> emitter_;
    // A value of 0 makes emit() stop at once, so a node that was never configured takes its item
    // and sends nothing.
    std::uint64_t n_ = 0;
    std::uint64_t emitted_ = 0;
    Item stored_;
    bool activated_ = false;
};

/// Pairs every incoming item (types VI) with the repeat item (types VR) of the same
/// number under `numberer`; the output carries VR's payloads, then VI's. An
/// incoming item that arrives before its repeat item waits for it.
template <class VR, class VI>
class RepeaterNodeV2 : public Node, public Inputs<VI>, public Outputs<typelist::concat_t<VR, VI>> {
public:
    using RepeatItem = typelist::item_t<VR>;
    using InItem = typelist::item_t<VI>;
    using OutItem = typelist::item_t<typelist::concat_t<VR, VI>>;

    // Builds two serial entry nodes that feed one broadcast node. Each entry node handles its own
    // items one by one, but the two can overlap, which is why the maps need the mutex.
    RepeaterNodeV2(ITopLevelWorkflow& topLevel, const ItemNumberer& numberer, const std::string& name)
        : Node(topLevel, name), numberer_(numberer) {
        auto& g = topLevel.graph();
        output_ = std::make_unique<tbb::flow::broadcast_node<OutItem>>(g);
        pairing_ = std::make_unique<tbb::flow::function_node<InItem, tbb::flow::continue_msg>>(
            g, tbb::flow::serial, [this](const InItem& item) {
                // The item is sent after handleItem has returned and released the mutex, so no
                // successor is called under the lock.
                if (auto paired = handleItem(item)) output_->try_put(*paired);
                return tbb::flow::continue_msg();
            });
        repeats_ = std::make_unique<tbb::flow::function_node<RepeatItem, tbb::flow::continue_msg>>(
            g, tbb::flow::serial, [this](const RepeatItem& item) {
                // One repeat item can release several waiting items. They are collected first and
                // sent here, outside the lock.
                for (const auto& paired : storeRepeatItem(item)) output_->try_put(paired);
                return tbb::flow::continue_msg();
            });
        this->template inputPort<0>() = pairing_.get();
        this->template outputPort<0>() = output_.get();
    }
    // Both entry nodes go before output_, since their bodies call output_->try_put.
    ~RepeaterNodeV2() override {
        repeats_.reset();
        pairing_.reset();
        output_.reset();
    }

    tbb::flow::receiver<RepeatItem>& getRepeatItemInput() { return *repeats_; }

    /// The paired item, or nothing while the item waits for its repeat item.
    std::optional<OutItem> handleItem(const InItem& item) {
        const std::uint64_t number = numberOf(item);
        // The lookup and the push into pending_ have to share one lock. If a repeat item were
        // stored between them, it would find nothing waiting, and this item would then wait with
        // nobody left to release it.
        std::lock_guard lock(mutex_);
        auto stored = store_.find(number);
        if (stored == store_.end()) {
            pending_[number].push_back(item);
            return std::nullopt;
        }
        return pair(stored->second, item);
    }

    // Empties both maps so that a number used again in the next run can't pair with an item of the
    // previous one.
    void reset() override {
        Node::reset();
        std::lock_guard lock(mutex_);
        store_.clear();
        pending_.clear();
    }

    /// Incoming items still waiting for their repeat item.
    std::vector<std::string> unfinishedItems() const override {
        std::vector<std::string> findings;
        std::lock_guard lock(mutex_);
        // Reports one finding per number, not per item: three items waiting for number 7 give one
        // text that ends in "(3 waiting items)".
        for (const auto& [number, items] : pending_) {
            const std::string text = "RepeaterNodeV2::handleItem: Could not find matching repeatable item for tag '" +
                                     std::to_string(number) + "'. Repeat item must be set BEFORE it can be repeated!";
            VEXO_LOG_ERROR(getTopLevelWorkflow().logger()) << text;
            findings.push_back(text + " (" + std::to_string(items.size()) + " waiting items)");
        }
        return findings;
    }

private:
    // The tag under the numberer's name must hold a std::uint64_t, for repeat items and incoming
    // items alike.
    std::uint64_t numberOf(const Taggable& item) const { return getTag<std::uint64_t>(item, numberer_.getTagName()); }

    // Stores the repeat item under its number and returns the pairs for the items that were
    // already waiting, in their order of arrival. The result is empty when none waited or when the
    // number was already stored.
    std::vector<OutItem> storeRepeatItem(const RepeatItem& item) {
        const std::uint64_t number = numberOf(item);
        auto& logger = getTopLevelWorkflow().logger();
        if (logger.isEnabled(logging::Level::TRACE)) {
            logger.write(logging::Level::TRACE, "RepeaterNodeV2 '" + getName() + "' received repeatable item #" +
                                                    std::to_string(number) + ".");
        }
        std::vector<OutItem> paired;
        std::lock_guard lock(mutex_);
        if (!store_.emplace(number, item).second) return paired;  // the first repeat item stays
        auto waiting = pending_.find(number);
        if (waiting == pending_.end()) return paired;
        for (const auto& incoming : waiting->second) paired.push_back(pair(item, incoming));
        // Removes the released items, so unfinishedItems() no longer reports them and they are not
        // sent twice.
        pending_.erase(waiting);
        return paired;
    }

    // Builds a new item and leaves both inputs unchanged, so a stored repeat item can serve
    // further incoming items. Payloads and tags are both taken from the repeat item first, as
    // OutItem's type list demands for the payloads. Both callers hold mutex_, so this must not
    // lock it again.
    OutItem pair(const RepeatItem& repeat, const InItem& item) const {
        OutItem output(std::tuple_cat(repeat.getData(), item.getData()));
        output.inheritTags(repeat);
        output.inheritTags(item);
        auto& logger = getTopLevelWorkflow().logger();
        if (logger.isEnabled(logging::Level::TRACE)) {
            logger.write(logging::Level::TRACE, "RepeaterNodeV2 '" + getName() +
                                                    "': input item = " + item.getId().toString() +
                                                    ", repeat item = " + repeat.getId().toString() +
                                                    ", output item = " + output.getId().toString() + ".");
        }
        return output;
    }

    // Held by reference: the numberer must outlive this node.
    const ItemNumberer& numberer_;
    // Guards store_ and pending_; mutable so that the const unfinishedItems() can lock it.
    mutable std::mutex mutex_;
    // Entries stay until reset(), because later items with the same number may still need them.
    std::map<std::uint64_t, RepeatItem> store_;
    // Holds items whose number is not in store_ yet. Storing the repeat item empties that number's
    // entry under the same lock, so a number is never in both maps between calls.
    std::map<std::uint64_t, std::vector<InItem>> pending_;
    std::unique_ptr<tbb::flow::broadcast_node<OutItem>> output_;
    std::unique_ptr<tbb::flow::function_node<InItem, tbb::flow::continue_msg>> pairing_;
    std::unique_ptr<tbb::flow::function_node<RepeatItem, tbb::flow::continue_msg>> repeats_;
};

/// Connects output port outIdx of `from` to the repeat-item input of `repeater`.
template <std::size_t outIdx, class From, class VR, class VI>
void makeRepeatItemEdge(From* from, RepeaterNodeV2<VR, VI>* repeater) {
    // Compares the item types at compile time, so a wrong port gives this message instead of a
    // long TBB template error.
    static_assert(
        std::is_same_v<typename From::template OutputItem<outIdx>, typename RepeaterNodeV2<VR, VI>::RepeatItem>,
        "makeRepeatItemEdge: the output port does not carry the repeat item type");
    if (from == nullptr || repeater == nullptr) VEXO_THROW(std::runtime_error("Can't connect ports that are nullptr."));
    auto& out = from->template outputPortRecord<outIdx>();
    if (out.sender == nullptr) VEXO_THROW(std::runtime_error("Can't connect ports that are nullptr."));
    tbb::flow::make_edge(*out.sender, repeater->getRepeatItemInput());
    // Counts the edge on the sender as makeEdge does. There is no InputPort record to mark as
    // connected, since the repeat input lies outside Inputs.
    ++out.edgeCount;
}

}  // namespace vexo::nupf
