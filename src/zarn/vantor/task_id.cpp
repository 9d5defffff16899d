// The task id of the host-suite sinks.

#include "vexo/zarn/vantor/task_id.hpp"

#include <vexo/diag/stack_trace.hpp>
#include <vexo/sys/time_text.hpp>

#include <boost/any.hpp>

#include <stdexcept>

namespace vexo::zarn {

// The default is wrapped as a std::string, the same type readTaskId asks for. It is empty, which
// requireTaskId refuses.
void declareTaskIdParameter(nupf::ParameterSet& set) {
    set.addParameter("taskId",
                     "an ID that the algorithm uses to identify the current analysis result when outputting data",
                     boost::any(std::string()), true);
}

std::wstring readTaskId(const nupf::IParameterSet& set) {
    const auto narrow = set.getParameterValue<std::string>("taskId");
    return sys::native_to_utf16(narrow.data(), narrow.data() + narrow.size());
}

void requireTaskId(const std::wstring& taskId) {
    if (taskId.empty()) VEXO_THROW(std::runtime_error("Can not accept empty taskId!"));
}

// Cuts after the last slash or backslash, whichever comes later: "a/b\c.d" gives "c.d". A path
// ending in a separator gives an empty name.
std::string shortFileName(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace vexo::zarn
