/*
 * Wraps a message and its context in a nupf::ProcessingEvent and throws it with a stack trace and
 * the function, file and line of the given source location.
 */
#include "vexo/algorithm/lcms-clustering/deisotoping_errors.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

namespace vexo::algorithm::lcms_cluster_deisotoping {

void throwProcessing(const std::string& message, const std::string& context, std::source_location where) {
    diag::throwWithStackTrace(nupf::ProcessingEvent(message, context), where.function_name(), where.file_name(),
                              static_cast<int>(where.line()), diag::StackTrace());
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
