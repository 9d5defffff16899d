/*
 * Builds the environment assignments for one shell command, quoting both arguments and extending
 * an ASAN_OPTIONS already set instead of replacing it.
 */
#include "vexo/testing/refuse_calls.hpp"

#include "vexo/testing/shell_command.hpp"

namespace vexo::testing {

std::string refusingCalls(const std::string& library, const std::string& calls) {
    return "ZARN_TEST_REFUSE=" + shellQuoted(calls) + " LD_PRELOAD=" + shellQuoted(library) +
           " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
}

}  // namespace vexo::testing
