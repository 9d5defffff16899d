#pragma once
// Errors of the ion-mobility clustering, thrown with the caller's function, file,
// line and a stack trace attached, and the empty type a cancelled run leaves by.

#include <source_location>
#include <string>

namespace vexo::algorithm::timsclustering {

/// Throws std::logic_error(message) carrying the calling function, file and line.
[[noreturn]] void throwLogic(const std::string& message, std::source_location where = std::source_location::current());
/// Throws std::runtime_error(message) carrying the calling function, file and line.
[[noreturn]] void throwRuntime(const std::string& message,
                               std::source_location where = std::source_location::current());

/// Thrown (and caught by the clustering driver) when the item's callback asks to cancel.
struct CancellationRequested {};

}  // namespace vexo::algorithm::timsclustering
