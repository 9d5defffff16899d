/*
 * Turns a message into a std::logic_error or std::runtime_error and throws it through
 * diag::throwWithStackTrace, along with a stack trace built at the throw and the function, file
 * and line held in the caller's std::source_location.
 */
#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <stdexcept>

namespace vexo::algorithm::timsclustering {

void throwLogic(const std::string& message, std::source_location where) {
    diag::throwWithStackTrace(std::logic_error(message), where.function_name(), where.file_name(),
                              static_cast<int>(where.line()), diag::StackTrace());
}

void throwRuntime(const std::string& message, std::source_location where) {
    diag::throwWithStackTrace(std::runtime_error(message), where.function_name(), where.file_name(),
                              static_cast<int>(where.line()), diag::StackTrace());
}

}  // namespace vexo::algorithm::timsclustering
