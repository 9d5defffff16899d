#pragma once
// Throwing the standard logic and runtime errors with the caller's function, file and line
// and a stack trace attached, as VEXO_THROW does, for code that names its errors by a call
// rather than a macro.

#include <source_location>
#include <string>

namespace vexo::diag {

/// Throws std::logic_error(message) carrying the calling function, file and line.
[[noreturn]] void throwLogic(const std::string& message, std::source_location where = std::source_location::current());
/// Throws std::runtime_error(message) carrying the calling function, file and line.
[[noreturn]] void throwRuntime(const std::string& message,
                               std::source_location where = std::source_location::current());

}  // namespace vexo::diag
