#pragma once
// Errors of the de-isotoping input conversion: logic errors and processing events
// thrown with the caller's function, file, line and a stack trace attached.

#include "vexo/diag/throw.hpp"

#include <source_location>
#include <string>

namespace vexo::algorithm::lcms_cluster_deisotoping {

using diag::throwLogic;

/// Throws vexo::nupf::ProcessingEvent named `message` with detail `context`, carrying
/// the calling function, file and line.
[[noreturn]] void throwProcessing(const std::string& message, const std::string& context,
                                  std::source_location where = std::source_location::current());

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
