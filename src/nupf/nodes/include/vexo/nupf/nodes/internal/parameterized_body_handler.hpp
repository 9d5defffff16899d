#pragma once
// Builds, configures and lends out the processing bodies of a node.

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/nodes/internal/body_traits.hpp"
#include "vexo/nupf/parameters/i_parameterset.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/concurrent_vector.h>
#include <oneapi/tbb/flow_graph.h>

#include <memory>
#include <stdexcept>

namespace vexo::nupf {

/// One lent body; destroying the handle gives a pooled body back.
template <class Body>
struct BodyHandle {
    BodyHandle(Body* body, tbb::concurrent_queue<Body*>* freeList) : body(body), freeList(freeList) {}
    BodyHandle(const BodyHandle&) = delete;
    BodyHandle& operator=(const BodyHandle&) = delete;
    ~BodyHandle() {
        if (freeList != nullptr) freeList->push(body);
    }
    Body* operator->() const { return body; }
    Body& operator*() const { return *body; }

    Body* body;
    tbb::concurrent_queue<Body*>* freeList;
};

namespace internal {
template <class Body>
void configureBody(Body& body, const ParameterSet& parameters) {
    if constexpr (has_set_parameters<Body>::value) body.setParameters(parameters);
}
template <class Body>
ParameterSet declaredParameters() {
    ParameterSet set("");
    if constexpr (has_declare_parameters<Body>::value) Body::declareParameters(set);
    return set;
}
}  // namespace internal

/// One body for nodes that run one invocation at a time.
template <class Body>
class SerialParameterizedBodyHandler : public virtual IParameterized {
public:
    SerialParameterizedBodyHandler() = default;
    virtual ~SerialParameterizedBodyHandler() = default;

    std::unique_ptr<BodyHandle<Body>> getBody() {
        if (!parameters_) VEXO_THROW(std::runtime_error("Programming error."));
        if (!body_) {
            auto body = std::make_unique<Body>();
            internal::configureBody(*body, *parameters_);
            body_ = std::move(body);  // only a configured body is kept
        }
        return std::make_unique<BodyHandle<Body>>(body_.get(), nullptr);
    }

    ParameterSet getParameters() override { return internal::declaredParameters<Body>(); }

    void setParameters(const std::shared_ptr<const ParameterSet>& parameters) override {
        parameters_ = parameters;
        body_.reset();
        getBody();  // trial build: rejected values fail here
        body_.reset();
    }

    /// Drops the body; the next getBody builds and configures a fresh one.
    void discardBody() { body_.reset(); }
    bool hasBody() const { return body_ != nullptr; }
    const std::shared_ptr<const ParameterSet>& parameterSet() const { return parameters_; }

private:
    std::shared_ptr<const ParameterSet> parameters_;
    std::unique_ptr<Body> body_;
};

/// A growing pool of bodies for nodes that run invocations concurrently.
template <class Body>
class ConcurrentParameterizedBodyHandler : public virtual IParameterized {
public:
    ConcurrentParameterizedBodyHandler() = default;
    virtual ~ConcurrentParameterizedBodyHandler() = default;

    std::unique_ptr<BodyHandle<Body>> getBody() {
        if (!parameters_) VEXO_THROW(std::runtime_error("Programming error."));
        Body* body = nullptr;
        if (freeList_.try_pop(body)) return std::make_unique<BodyHandle<Body>>(body, &freeList_);
        Body& created = *pool_.emplace_back();
        // A body whose configuration fails stays in the pool but is never lent.
        internal::configureBody(created, *parameters_);
        return std::make_unique<BodyHandle<Body>>(&created, &freeList_);
    }

    ParameterSet getParameters() override { return internal::declaredParameters<Body>(); }

    void setParameters(const std::shared_ptr<const ParameterSet>& parameters) override {
        clearPool();
        parameters_ = parameters;
        getBody();  // trial build: rejected values fail here
        clearPool();
    }

    std::size_t poolSize() const { return pool_.size(); }
    const std::shared_ptr<const ParameterSet>& parameterSet() const { return parameters_; }

private:
    void clearPool() {
        freeList_.clear();
        pool_.clear();
    }

    tbb::concurrent_vector<Body> pool_;
    tbb::concurrent_queue<Body*> freeList_;
    std::shared_ptr<const ParameterSet> parameters_;
};

namespace internal {
/// The handler of a node of concurrency N: 1 serial, 0 concurrent.
template <class Body, int N>
using body_handler_t =
    std::conditional_t<N == 1, SerialParameterizedBodyHandler<Body>, ConcurrentParameterizedBodyHandler<Body>>;
template <int N>
inline constexpr std::size_t concurrency_v = N == 1 ? tbb::flow::serial : tbb::flow::unlimited;
}  // namespace internal

}  // namespace vexo::nupf
