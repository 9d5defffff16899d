/*
 * Each trait pairs a false default with a specialisation that is viable only if the tested
 * expression compiles for the body type. The two helpers at the end use such traits to call or
 * assign optional members, and do nothing for bodies without them. A misspelled, inaccessible or
 * differently typed member therefore gives false rather than a compile error.
 */
#pragma once
// What a processing body offers, detected at compile time.

#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <set>
#include <string>
#include <type_traits>
#include <utility>

namespace vexo::nupf::internal {

template <class Body, class = void>
struct has_declare_parameters : std::false_type {};
// Called without an object, so only a static declareParameters matches.
template <class Body>
struct has_declare_parameters<Body, std::void_t<decltype(Body::declareParameters(std::declval<ParameterSet&>()))>>
    : std::true_type {};

template <class Body, class = void>
struct has_set_parameters : std::false_type {};
// Tested with a const set: a setParameters taking a non-const reference is not detected.
template <class Body>
struct has_set_parameters<
    Body, std::void_t<decltype(std::declval<Body&>().setParameters(std::declval<const ParameterSet&>()))>>
    : std::true_type {};

template <class Body, class = void>
struct has_declare_events : std::false_type {};
template <class Body>
struct has_declare_events<Body, std::void_t<decltype(Body::declareEvents(std::declval<std::set<std::string>&>()))>>
    : std::true_type {};

template <class Body, class = void>
struct has_callback_member : std::false_type {};
template <class Body>
struct has_callback_member<Body,
                           std::void_t<decltype(std::declval<Body&>().callback = std::declval<IAlgorithmCallback*>())>>
    : std::true_type {};

template <class Body, class = void>
struct has_finish : std::false_type {};
template <class Body>
struct has_finish<Body, std::void_t<decltype(std::declval<Body&>().finish())>> : std::true_type {};

/// Adds the body type's declared events to a node's event list.
template <class Body>
void declareEventsOf(std::set<std::string>& events) {
    if constexpr (has_declare_events<Body>::value) Body::declareEvents(events);
}

/// Hands the item's callback to a body that holds one.
template <class Body>
void setCallbackOf(Body& body, IAlgorithmCallback* callback) {
    // The body gets a plain pointer without ownership; whoever calls must keep the callback alive
    // while the body uses it.
    if constexpr (has_callback_member<Body>::value) body.callback = callback;
}

}  // namespace vexo::nupf::internal
