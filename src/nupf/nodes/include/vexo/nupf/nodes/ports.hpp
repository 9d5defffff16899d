#pragma once
// Typed ports over oneTBB flow nodes and the edge operation between them.

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <cstddef>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace vexo::nupf {

/// Lets code refer to any node with inputs without its type lists.
class InputsBase {};
/// Lets code refer to any node with outputs without its type lists.
class OutputsBase {};

template <class Item>
struct InputPort {
    tbb::flow::receiver<Item>* receiver = nullptr;
    /// Set by makeEdge.
    bool connected = false;
    /// The edge count of the output port that feeds this input (the last edge made).
    const std::size_t* upstreamEdgeCount = nullptr;
};

template <class Item>
struct OutputPort {
    tbb::flow::sender<Item>* sender = nullptr;
    std::size_t edgeCount = 0;
};

/// Input ports, one per type list, numbered from 0.
template <class... Lists>
class Inputs : public InputsBase {
public:
    static constexpr std::size_t numInputPorts = sizeof...(Lists);
    template <std::size_t I>
    using InputItem = std::tuple_element_t<I, std::tuple<typelist::item_t<Lists>...>>;

    template <std::size_t I>
    tbb::flow::receiver<InputItem<I>>*& inputPort() {
        return std::get<I>(inputs_).receiver;
    }
    template <std::size_t I>
    InputPort<InputItem<I>>& inputPortRecord() {
        return std::get<I>(inputs_);
    }

private:
    std::tuple<InputPort<typelist::item_t<Lists>>...> inputs_;
};

/// Output ports, one per type list, numbered from 0.
template <class... Lists>
class Outputs : public OutputsBase {
public:
    static constexpr std::size_t numOutputPorts = sizeof...(Lists);
    template <std::size_t I>
    using OutputItem = std::tuple_element_t<I, std::tuple<typelist::item_t<Lists>...>>;

    template <std::size_t I>
    tbb::flow::sender<OutputItem<I>>*& outputPort() {
        return std::get<I>(outputs_).sender;
    }
    template <std::size_t I>
    OutputPort<OutputItem<I>>& outputPortRecord() {
        return std::get<I>(outputs_);
    }

private:
    std::tuple<OutputPort<typelist::item_t<Lists>>...> outputs_;
};

namespace ports_details {

/// Whether output port outIdx of From and input port inIdx of To carry the same item type.
template <std::size_t outIdx, std::size_t inIdx, class From, class To>
struct edge_compatible
    : std::is_same<typename From::template OutputItem<outIdx>, typename To::template InputItem<inIdx>> {};

/// Connects output port outIdx of `from` to input port inIdx of `to`.
template <std::size_t outIdx, std::size_t inIdx, class From, class To>
void makeEdge(From* from, To* to) {
    static_assert(edge_compatible<outIdx, inIdx, From, To>::value,
                  "makeEdge: the output port and the input port carry different item types");
    if (from == nullptr || to == nullptr) VEXO_THROW(std::runtime_error("Can't connect ports that are nullptr."));
    auto& out = from->template outputPortRecord<outIdx>();
    auto& in = to->template inputPortRecord<inIdx>();
    if (out.sender == nullptr || in.receiver == nullptr) {
        VEXO_THROW(std::runtime_error("Can't connect ports that are nullptr."));
    }
    tbb::flow::make_edge(*out.sender, *in.receiver);
    ++out.edgeCount;
    in.connected = true;
    in.upstreamEdgeCount = &out.edgeCount;
}

}  // namespace ports_details

using ports_details::makeEdge;

}  // namespace vexo::nupf
