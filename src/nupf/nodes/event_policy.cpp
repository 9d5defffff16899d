/*
 * Turns a node's answer to a processing event into what happens to the current item, and a failed
 * allocation into an error that names the node.
 */
#include "vexo/nupf/nodes/internal/event_policy.hpp"

#include "vexo/diag/resource_shortage.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/node.hpp"
#include "vexo/nupf/core/top_level_workflow.hpp"

#include <stdexcept>

namespace vexo::nupf::internal {

EventAction applyEventPolicy(GenericNodeBase& node, const ProcessingEvent& event) {
    switch (node.handleProcessingEvent(event)) {
        case EventPolicy::Continue: return EventAction::Proceed;
        // Cancels the whole top-level workflow, and the current item yields no output either.
        case EventPolicy::AbortWorkflow: node.topLevelWorkflow().cancel(); return EventAction::Drop;
        case EventPolicy::SuppressOutput: return EventAction::Drop;
    }
    // Reached only when the handler returns a value outside the cases above.
    VEXO_THROW(std::logic_error("Unsupported policy."));
}

void throwOutOfMemory(const Node& node) {
    diag::noteShortage(diag::Shortage::Memory);
    VEXO_THROW(std::runtime_error("Out of memory in node '" + node.getFullName() + "' (std::bad_alloc)."));
}

}  // namespace vexo::nupf::internal
