/*
 * Regroups items without changing their payload objects, and holds them back where needed.
 * Splitting cuts the payload tuple at offsets computed at compile time and gives the parts a
 * shared number; a key-matching join that uses the same numberer can bring them together again
 * later. Joining lets a TBB join node pair the inputs, then a function node merges payloads and
 * tags into one item. The synchronizer is a gate made of a buffer and a token source that stays
 * silent until it is triggered.
 */
#pragma once
// Split an item's payloads into groups, join items of several inputs into one,
// hold items until a trigger (synchronizer).

#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/ports.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

namespace vexo::nupf {

namespace detail {
// Copies the elements from Offset on: Offset 2 with indices 0 and 1 gives elements 2 and 3.
template <std::size_t Offset, class Tuple, std::size_t... I>
auto subTuple(const Tuple& tuple, std::index_sequence<I...>) {
    return std::make_tuple(std::get<Offset + I>(tuple)...);
}
// Computes where each list starts in the concatenated payloads as a running sum. Lists of sizes 2,
// 1 and 3 give the offsets 0, 2 and 3.
template <class... V>
constexpr std::array<std::size_t, sizeof...(V)> listOffsets() {
    constexpr std::size_t sizes[] = {typelist::size_v<V>...};
    std::array<std::size_t, sizeof...(V)> offsets{};
    std::size_t sum = 0;
    for (std::size_t i = 0; i < sizeof...(V); ++i) {
        // The offset is stored before the size is added, so the first list starts at 0.
        offsets[i] = sum;
        sum += sizes[i];
    }
    return offsets;
}
}  // namespace detail

/// Takes an item over the concatenation of V... apart into one item per list; all
/// parts of one item carry the same number under the node's numberer.
template <class... V>
class SplitNode : public Inputs<typelist::concat_t<V...>>, public Outputs<V...>, public Node, public ItemNumberer {
public:
    using InItem = typelist::item_t<typelist::concat_t<V...>>;
    using OutputTuple = std::tuple<typelist::item_t<V>...>;
    using MultiNode = tbb::flow::multifunction_node<InItem, OutputTuple, tbb::flow::queueing>;

    // The concurrency is unlimited, so parts of different items may leave in another order than
    // the items came. The shared number, not the position, tells which parts belong together.
    explicit SplitNode(ITopLevelWorkflow& topLevel) : Node(topLevel, ""), logger_(topLevel.logger()) {
        node_ = std::make_unique<MultiNode>(
            topLevel.graph(), tbb::flow::unlimited,
            [this](const InItem& item, typename MultiNode::output_ports_type& ports) { split(item, ports); });
        this->template inputPort<0>() = node_.get();
        setOutputs(std::index_sequence_for<V...>());
    }
    ~SplitNode() override { node_.reset(); }

private:
    template <std::size_t... K>
    void setOutputs(std::index_sequence<K...>) {
        ((this->template outputPort<K>() = &std::get<K>(node_->output_ports())), ...);
    }

    // Adds the index pack, so the overload below can expand over lists and ports together.
    void split(const InItem& item, typename MultiNode::output_ports_type& ports) {
        split(item, ports, std::index_sequence_for<V...>());
    }

    template <std::size_t... K>
    void split(const InItem& item, typename MultiNode::output_ports_type& ports, std::index_sequence<K...>) {
        const auto& payloads = item.getData();
        // Must be constexpr, since offsets[K] is used as a template argument.
        constexpr auto offsets = detail::listOffsets<V...>();
        // Each part is built from its slice of the payloads and from the input item, which it
        // takes as its origin.
        OutputTuple parts(std::tuple_element_t<K, OutputTuple>(
            detail::subTuple<offsets[K]>(payloads, std::make_index_sequence<typelist::size_v<V>>()), item)...);
        if (logger_.isEnabled(logging::Level::TRACE)) {
            std::ostringstream os;
            os << "SplitNode '" << getName() << "': input item = " << item.getId().toString();
            ((os << ", output item #" << K << " = " << std::get<K>(parts).getId().toString()), ...);
            os << ".";
            logger_.write(logging::Level::TRACE, os.str());
        }
        // Drawn once, before the fold, so that all parts get the same number. Within the fold each
        // part is tagged before it is put, because a successor gets its own copy of the item and
        // would miss a later tag.
        const std::uint64_t number = getNextFreeNumber();
        ((std::get<K>(parts).setTagAny(getTagName(), boost::any(number)),
          std::get<K>(ports).try_put(std::get<K>(parts))),
         ...);
    }

    logging::Logger logger_;
    std::unique_ptr<MultiNode> node_;
};

/// Join modes: items paired by their number under a numberer, or in arrival order.
inline constexpr int keyMatching = 0;
// Shares its name with the TBB policy, which is why the code below writes tbb::flow::queueing in
// full.
inline constexpr int queueing = 1;

/// Puts one item of every input together into one item over all payloads
/// (input 0's first); where inputs share a tag key, input 0's value wins.
template <int K, class... V>
class JoinNode : public Inputs<V...>, public Outputs<typelist::concat_t<V...>>, public Node {
    static_assert(K == keyMatching || K == queueing, "join mode is key matching (0) or queueing (1)");

public:
    using InTuple = std::tuple<typelist::item_t<V>...>;
    using OutItem = typelist::item_t<typelist::concat_t<V...>>;
    using Matcher =
        std::conditional_t<K == keyMatching, tbb::flow::join_node<InTuple, tbb::flow::key_matching<std::uint64_t>>,
                           tbb::flow::join_node<InTuple, tbb::flow::queueing>>;

    /// Queueing join.
    template <int M = K, std::enable_if_t<M == queueing, int> = 0>
    explicit JoinNode(ITopLevelWorkflow& topLevel) : Node(topLevel, "") {
        // The matcher must exist before build(), which connects it and takes the addresses of its
        // ports.
        matcher_ = std::make_unique<Matcher>(topLevel.graph());
        build(topLevel);
    }

    /// Key-matching join; the numberer must outlive the node.
    template <int M = K, std::enable_if_t<M == keyMatching, int> = 0>
    JoinNode(ITopLevelWorkflow& topLevel, const ItemNumberer& numberer) : Node(topLevel, "") {
        auto number = numberer.numberFunction();
        // Makes one key function per input, each with its own copy of the number function. Items
        // with equal numbers are matched, whatever order they arrive in.
        matcher_ = std::make_unique<Matcher>(topLevel.graph(), KeyFunction<typelist::item_t<V>>{number}...);
        build(topLevel);
    }

    ~JoinNode() override {
        rewrapper_.reset();
        matcher_.reset();
    }

private:
    // Gives the shared number function a call operator for one exact item type, since the inputs
    // of a key-matching join differ in type.
    template <class Item>
    struct KeyFunction {
        std::function<std::uint64_t(const Taggable&)> number;
        std::uint64_t operator()(const Item& item) const { return number(item); }
    };

    // Shared by both constructors. It links the matcher to the rewrapper, so a matched tuple goes
    // straight on to be merged.
    void build(ITopLevelWorkflow& topLevel) {
        logger_ = std::make_unique<logging::Logger>(topLevel.logger());
        // With unlimited concurrency, merged items may leave in another order than they were
        // matched, also in queueing mode.
        rewrapper_ = std::make_unique<tbb::flow::function_node<InTuple, OutItem, tbb::flow::queueing>>(
            topLevel.graph(), tbb::flow::unlimited, [this](const InTuple& items) { return rewrap(items); });
        tbb::flow::make_edge(*matcher_, *rewrapper_);
        setInputs(std::index_sequence_for<V...>());
        this->template outputPort<0>() = rewrapper_.get();
    }

    template <std::size_t... I>
    void setInputs(std::index_sequence<I...>) {
        ((this->template inputPort<I>() = &tbb::flow::input_port<I>(*matcher_)), ...);
    }

    OutItem rewrap(const InTuple& items) { return rewrap(items, std::index_sequence_for<V...>()); }

    // Merges one matched tuple: inputs with 2 and 1 payloads give an item with 3. The fold
    // inherits tags from input 0 onwards, and this order decides whose value stays for a shared
    // key.
    template <std::size_t... I>
    OutItem rewrap(const InTuple& items, std::index_sequence<I...>) {
        OutItem output(std::tuple_cat(std::get<I>(items).getData()...));
        (output.inheritTags(std::get<I>(items)), ...);
        const std::string ids[] = {std::get<I>(items).getId().toString()...};
        if (logger_->isEnabled(logging::Level::TRACE)) {
            std::ostringstream os;
            os << "JoinNode '" << getName() << "': ";
            for (std::size_t i = 0; i < sizeof...(V); ++i) os << "input item #" << i << " = " << ids[i] << ", ";
            os << "output item = " << output.getId().toString() << ".";
            logger_->write(logging::Level::TRACE, os.str());
        }
        return output;
    }

    std::unique_ptr<Matcher> matcher_;
    std::unique_ptr<logging::Logger> logger_;
    std::unique_ptr<tbb::flow::function_node<InTuple, OutItem, tbb::flow::queueing>> rewrapper_;
};

/// Holds every item until a continue message arrives on the trigger input; from
/// then on (until the graph is reset for the next run) every item passes.
template <class V>
class SynchronizerNode : public Node, public Inputs<V>, public Outputs<V> {
public:
    // Carries no data; its arrival at the gate is what counts.
    struct Token {};
    using Item = typelist::item_t<V>;
    using Pair = std::tuple<Item, Token>;

    // Items wait in buffer_ because a reserving join takes nothing until it can reserve from both
    // inputs, and tokens_ offers nothing while inactive. Once triggered, each item is paired with
    // a token and split off again. A buffer_node promises no order, so the held items may leave in
    // another order than they came.
    explicit SynchronizerNode(ITopLevelWorkflow& topLevel) : Node(topLevel, "") {
        auto& g = topLevel.graph();
        buffer_ = std::make_unique<tbb::flow::buffer_node<Item>>(g);
        gate_ = std::make_unique<tbb::flow::join_node<Pair, tbb::flow::reserving>>(g);
        splitter_ = std::make_unique<tbb::flow::split_node<Pair>>(g);
        // Never calls stop(), so after activation there is a token for every further item and the
        // gate stays open.
        tokens_ = std::make_shared<tbb::flow::input_node<Token>>(g, [](tbb::flow_control&) { return Token{}; });
        // The trigger does not keep the token source alive; if the source is gone, a late message
        // does nothing.
        std::weak_ptr<tbb::flow::input_node<Token>> weakTokens = tokens_;
        // A function_node runs for every message, unlike a continue_node, which waits for all its
        // predecessors. With several predecessors the first message already opens the gate.
        trigger_ = std::make_unique<tbb::flow::function_node<tbb::flow::continue_msg, tbb::flow::continue_msg>>(
            g, tbb::flow::serial, [weakTokens](const tbb::flow::continue_msg&) {
                if (auto tokens = weakTokens.lock()) tokens->activate();
                return tbb::flow::continue_msg();
            });
        tbb::flow::make_edge(*tokens_, tbb::flow::input_port<1>(*gate_));
        tbb::flow::make_edge(*buffer_, tbb::flow::input_port<0>(*gate_));
        tbb::flow::make_edge(*gate_, *splitter_);
        this->template inputPort<0>() = buffer_.get();
        // Port 1, which carries the tokens, has no successor, so they vanish here.
        this->template outputPort<0>() = &tbb::flow::output_port<0>(*splitter_);
    }
    // Takes the chain down from the trigger to the buffer, so that nothing can activate the token
    // source while the rest is being removed.
    ~SynchronizerNode() override {
        trigger_.reset();
        tokens_.reset();
        splitter_.reset();
        gate_.reset();
        buffer_.reset();
    }

    // Lies outside the numbered ports, so an edge to it is made with TBB directly, for example
    // from a sink's getContinuePort().
    tbb::flow::receiver<tbb::flow::continue_msg>& getTriggerInput() { return *trigger_; }

private:
    std::unique_ptr<tbb::flow::buffer_node<Item>> buffer_;
    std::unique_ptr<tbb::flow::join_node<Pair, tbb::flow::reserving>> gate_;
    std::unique_ptr<tbb::flow::split_node<Pair>> splitter_;
    std::shared_ptr<tbb::flow::input_node<Token>> tokens_;
    std::unique_ptr<tbb::flow::function_node<tbb::flow::continue_msg, tbb::flow::continue_msg>> trigger_;
};

}  // namespace vexo::nupf
