/*
 * Throws standard errors that carry the place given in `where` and a stack trace captured at the
 * throw.
 */
#include "vexo/diag/throw.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <stdexcept>

namespace vexo::diag {

void throwLogic(const std::string& message, std::source_location where) {
    // The cast is needed because source_location gives the line as an unsigned number.
    throwWithStackTrace(std::logic_error(message), where.function_name(), where.file_name(),
                        static_cast<int>(where.line()), StackTrace());
}

void throwRuntime(const std::string& message, std::source_location where) {
    throwWithStackTrace(std::runtime_error(message), where.function_name(), where.file_name(),
                        static_cast<int>(where.line()), StackTrace());
}

}  // namespace vexo::diag
