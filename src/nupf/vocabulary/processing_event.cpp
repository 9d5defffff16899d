/*
 * Composes the message of a processing event once, at construction, so changing the public name or
 * detail afterwards does not alter what().
 */
#include "vexo/nupf/vocabulary/processing_event.hpp"

#include "vexo/diag/stack_trace.hpp"

namespace vexo::nupf {

namespace {
std::string eventText(const std::string& name, const std::string& detail) {
    std::string text = "A NuPF-compatible algorithm produced an unhandled event '" + name + "'";
    // "Failed" with "item 2" ends in 'Failed'(item 2). and with no detail in 'Failed'.
    if (!detail.empty()) text += "(" + detail + ")";
    return text + ".";
}
}  // namespace

ProcessingEvent::ProcessingEvent(const std::string& name, const std::string& detail)
    : std::runtime_error(eventText(name, detail)), name(name), detail(detail) {}

void throwProcessingEvent(const std::string& name, const std::string& detail, std::source_location where) {
    // The location was taken at the call site through the default argument.
    diag::throwWithStackTrace(ProcessingEvent(name, detail), where.function_name(), where.file_name(),
                              static_cast<int>(where.line()), diag::StackTrace());
}

}  // namespace vexo::nupf
