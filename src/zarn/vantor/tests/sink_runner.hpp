#pragma once
// Runs one host-suite sink in its node under a test top-level workflow, fed with prepared
// payloads, with the event policy the top-level workflow sets for it (abort the workflow).
// `beforeDestruction` runs after the run, while the workflow and the sink's body still live.

#include <vexo/nupf/nodes/sink_node.hpp>
#include <vexo/nupf/testkit/flow_helpers.hpp>
#include <vexo/testing/test_top_level.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexo::zarn::testing {

template <class Body, int N, class Payload>
std::vector<nupf::CoreEvent> runSink(const std::string& nodeName, const std::string& eventName,
                                     const std::vector<std::shared_ptr<Payload>>& payloads,
                                     const std::function<void(nupf::ParameterSet&)>& adjust,
                                     const std::function<void()>& beforeDestruction = {}) {
    using Source = nupf::testkit::ItemListSource<nupf::TypeList<Payload>>;
    vexo::testing::TestTopLevel top("Top");
    std::vector<typename Source::Item> items;
    for (const auto& payload : payloads) items.emplace_back(std::make_tuple(payload));
    auto* source = &top.addChild(std::make_unique<Source>(top, "Inputs", items));
    auto* sink = &top.addChild(std::make_unique<nupf::SinkNode<Body, N>>(top, nodeName));
    sink->setEventPolicy(eventName, nupf::EventPolicy::AbortWorkflow);
    nupf::makeEdge<0, 0>(source, sink);
    top.configureAndRun(adjust);
    auto events = top.drainEvents();
    if (beforeDestruction) beforeDestruction();
    return events;
}

/// The same for a sink over several payloads: one tuple of payloads per item.
template <class Body, int N, class... Payload>
std::vector<nupf::CoreEvent> runSinkTuples(const std::string& nodeName, const std::string& eventName,
                                           const std::vector<std::tuple<std::shared_ptr<Payload>...>>& payloads,
                                           const std::function<void(nupf::ParameterSet&)>& adjust) {
    using Source = nupf::testkit::ItemListSource<nupf::TypeList<Payload...>>;
    vexo::testing::TestTopLevel top("Top");
    std::vector<typename Source::Item> items;
    for (const auto& payload : payloads) items.emplace_back(payload);
    auto* source = &top.addChild(std::make_unique<Source>(top, "Inputs", items));
    auto* sink = &top.addChild(std::make_unique<nupf::SinkNode<Body, N>>(top, nodeName));
    sink->setEventPolicy(eventName, nupf::EventPolicy::AbortWorkflow);
    nupf::makeEdge<0, 0>(source, sink);
    top.configureAndRun(adjust);
    return top.drainEvents();
}

}  // namespace vexo::zarn::testing
