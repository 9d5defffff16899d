#pragma once
// Runs a piece of reader code in a child process under an address-space limit relative to
// this process and the child's hang guard, so that a test can show that bad input fails
// without a large allocation and without a hang; the child's CPU time (which other load does
// not inflate) shows that it failed quickly.

#include "vexo/testing/child_process.hpp"

#include <sys/wait.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace vexo::testing {

struct BoundedOutcome {
    bool finished = false;    ///< false: killed by the hang guard (ChildLimits' wall-clock limit)
    std::string text;         ///< what the body returned, "error: <what>", or "allocation failure"
    double cpuSeconds = 0.0;  ///< the child's user and system time, which other load does not inflate
};

/// Runs `body` in a child that may use `extraBytes` of address space beyond what this
/// process has now.
inline BoundedOutcome runBounded(const std::function<std::string()>& body, std::uint64_t extraBytes) {
    ChildLimits limits;
    limits.addressSpace = currentAddressSpace() + extraBytes;
    const ChildResult child = runInChild(
        [&body](std::string& text) {
            try {
                text = body();
            } catch (const std::bad_alloc&) {
                text = "allocation failure";
            } catch (const std::length_error&) {
                text = "allocation failure";
            } catch (const std::exception& e) {
                text = std::string("error: ") + e.what();
            }
            return 0;
        },
        limits);
    BoundedOutcome out{child.finished, child.text, child.cpuSeconds};
    if (out.finished && !(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)) {
        out.finished = false;
        out.text += " (child ended abnormally)";
    }
    return out;
}

}  // namespace vexo::testing
