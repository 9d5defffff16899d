#pragma once
// What a node does with a ProcessingEvent its body raised.

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"

namespace vexo::nupf::internal {

enum class EventAction {
    Proceed,  ///< Continue: finish the item as if the body had returned
    Drop      ///< AbortWorkflow (run cancelled) or SuppressOutput: no output for the item
};

/// Handles the event on the node (log, forward, queue), cancels the run for
/// AbortWorkflow, and says how to go on; "Unsupported policy." for any other policy.
EventAction applyEventPolicy(GenericNodeBase& node, const ProcessingEvent& event);

}  // namespace vexo::nupf::internal
