#include "vexo/testing/shell_command.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace vexo::testing {

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    // A group, so that the standard error of every command of the line is joined, not only the
    // last one's.
    FILE* pipe = ::popen(("{ " + command + "\n} 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace vexo::testing
