#pragma once
// What a node does with a ProcessingEvent its body raised.

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"

#include <new>

namespace vexo::nupf::internal {

enum class EventAction {
    Proceed,  ///< Continue: finish the item as if the body had returned
    Drop      ///< AbortWorkflow (run cancelled) or SuppressOutput: no output for the item
};

/// Handles the event on the node (log, forward, queue), cancels the run for
/// AbortWorkflow, and says how to go on; "Unsupported policy." for any other policy.
EventAction applyEventPolicy(GenericNodeBase& node, const ProcessingEvent& event);

/// For a body whose allocation failed: std::runtime_error "Out of memory in node '<full name>'
/// (std::bad_alloc).", so that the run's error names the step; std::bad_alloc again when even
/// that text cannot be made.
[[noreturn]] void throwOutOfMemory(const Node& node);

}  // namespace vexo::nupf::internal
