#pragma once
// The task id under which the host-suite sinks send their results.

#include "vexo/nupf/parameters/parameterset.hpp"

#include <string>

namespace vexo::zarn {

/// Declares "taskId" (text, empty default, required) in a sink's parameter set.
void declareTaskIdParameter(nupf::ParameterSet& set);

/// "taskId" of the set as a wide string (UTF-16 code units). Throws what the native-to-UTF-16
/// conversion throws for invalid text.
std::wstring readTaskId(const nupf::IParameterSet& set);

/// Throws std::runtime_error "Can not accept empty taskId!" (with location and stack trace)
/// for an empty task id.
void requireTaskId(const std::wstring& taskId);

/// The last component of a path ('/' or '\\' separated).
std::string shortFileName(const std::string& path);

}  // namespace vexo::zarn
