#pragma once
// The event an algorithm raises: a declared name and a detail, thrown or reported
// through the algorithm callback; the node that runs the algorithm acts on it by the
// policy set for that name.

#include <source_location>
#include <stdexcept>
#include <string>

namespace vexo::nupf {

/// Thrown (or reported through the callback) by an algorithm to raise a declared event.
/// what() is "A NuPF-compatible algorithm produced an unhandled event 'name'(detail)."
/// (without the parenthesis for an empty detail).
class ProcessingEvent : public std::runtime_error {
public:
    ProcessingEvent(const std::string& name, const std::string& detail);

    std::string name;
    std::string detail;
};

/// Throws ProcessingEvent(name, detail) carrying the calling function, file and line and a
/// stack trace, as VEXO_THROW does.
[[noreturn]] void throwProcessingEvent(const std::string& name, const std::string& detail,
                                       std::source_location where = std::source_location::current());

}  // namespace vexo::nupf
