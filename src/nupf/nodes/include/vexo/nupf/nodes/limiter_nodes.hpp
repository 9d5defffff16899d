#pragma once
// Throttling: the multi-limiter that counts items every sink has consumed, a
// limiter node with a decrement input, and an unbounded buffer node.

#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"

#include <oneapi/tbb/flow_graph.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace vexo::nupf {

/// Nodes whose output passes a limiter; each continue message on the limiter
/// input lets one more item pass.
class ILimiterNode {
public:
    virtual tbb::flow::receiver<tbb::flow::continue_msg>& getLimiterInput() = 0;

protected:
    ~ILimiterNode() = default;
};

/// One message on each output per item that all N connected sinks have consumed.
template <std::size_t N>
class MultiLimiter : public Node {
public:
    using Signals = typelist::repeat_tuple_t<tbb::flow::continue_msg, N>;

    explicit MultiLimiter(ITopLevelWorkflow& topLevel) : Node(topLevel, ""), graph_(topLevel.graph()) {
        split_ = std::make_unique<tbb::flow::split_node<Signals>>(graph_);
        join_ = std::make_unique<tbb::flow::join_node<Signals, tbb::flow::reserving>>(graph_);
        tbb::flow::make_edge(*join_, *split_);
    }
    ~MultiLimiter() override {
        for (auto& buffer : buffers_) buffer.reset();
        join_.reset();
        split_.reset();
    }

    /// Connects sink K; sinks must be connected in port order 0, 1, ..., N-1.
    template <std::size_t K>
    void connectSink(IContinueNotifier& sink) {
        static_assert(K < N, "port index beyond the limiter's ports");
        if (numConnected_ >= N) {
            throw std::runtime_error("Number of connected sink nodes (=" + std::to_string(numConnected_) +
                                     ") cannot be > N (N=" + std::to_string(N) + ")");
        }
        if (numConnected_ != K) {
            throw std::runtime_error("Must connect limiter system in order of ports. (numConnected = " +
                                     std::to_string(numConnected_) + ", NPort = " + std::to_string(K) + ")");
        }
        buffers_[K] = std::make_unique<tbb::flow::buffer_node<tbb::flow::continue_msg>>(graph_);
        tbb::flow::make_edge(sink.getContinuePort(), *buffers_[K]);
        tbb::flow::make_edge(*buffers_[K], tbb::flow::input_port<K>(*join_));
        ++numConnected_;
    }

    std::uint64_t numConnected() const { return numConnected_; }

    template <std::size_t I>
    tbb::flow::sender<tbb::flow::continue_msg>& output() {
        return tbb::flow::output_port<I>(*split_);
    }

private:
    tbb::flow::graph& graph_;
    std::unique_ptr<tbb::flow::split_node<Signals>> split_;
    std::unique_ptr<tbb::flow::join_node<Signals, tbb::flow::reserving>> join_;
    std::array<std::unique_ptr<tbb::flow::buffer_node<tbb::flow::continue_msg>>, N> buffers_;
    std::uint64_t numConnected_ = 0;
};

/// Passes items while fewer than `threshold` passed items are unreleased.
template <class V>
class LimiterNode : public Node, public Inputs<V>, public Outputs<V>, public ILimiterNode {
public:
    using Item = typelist::item_t<V>;

    LimiterNode(ITopLevelWorkflow& topLevel, std::uint64_t threshold, const std::string& name) : Node(topLevel, name) {
        limiter_ =
            std::make_unique<tbb::flow::limiter_node<Item>>(topLevel.graph(), static_cast<std::size_t>(threshold));
        this->template inputPort<0>() = limiter_.get();
        this->template outputPort<0>() = limiter_.get();
    }
    ~LimiterNode() override { limiter_.reset(); }

    tbb::flow::receiver<tbb::flow::continue_msg>& getLimiterInput() override { return limiter_->decrementer(); }

private:
    std::unique_ptr<tbb::flow::limiter_node<Item>> limiter_;
};

/// Keeps items its successors reject and hands them on later, in no promised order.
template <class V>
class BufferNode : public Node, public Inputs<V>, public Outputs<V> {
public:
    using Item = typelist::item_t<V>;

    BufferNode(ITopLevelWorkflow& topLevel, const std::string& name) : Node(topLevel, name) {
        buffer_ = std::make_unique<tbb::flow::buffer_node<Item>>(topLevel.graph());
        this->template inputPort<0>() = buffer_.get();
        this->template outputPort<0>() = buffer_.get();
    }
    ~BufferNode() override { buffer_.reset(); }

private:
    std::unique_ptr<tbb::flow::buffer_node<Item>> buffer_;
};

}  // namespace vexo::nupf
