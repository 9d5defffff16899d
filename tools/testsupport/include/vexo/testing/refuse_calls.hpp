#pragma once
// Starting a program under test on what looks like a file system without hard links, exclusive
// renames or flock: the interposer library of target testsupport-refuse-calls, loaded with
// LD_PRELOAD, makes the calls that ZARN_TEST_REFUSE names fail (refuse-calls/refuse_calls.cpp).
//
//   #include "vexo/testing/refuse_calls.hpp"   // target: testsupport
//
//   // REFUSE_CALLS_PATH: "$<TARGET_FILE:testsupport-refuse-calls>", from the test's CMakeLists.txt
//   runCommand(refusingCalls(REFUSE_CALLS_PATH, "link,renameat2") + shellQuoted(program) + " …");

#include <string>

namespace vexo::testing {

/// Shell words to put before a command so that it runs with the calls of the comma-separated
/// `calls` refused ("link,renameat2,flock", "flock=EINVAL"), through the interposer at `library`;
/// AddressSanitizer is told to accept the preloaded library. Ends in a blank.
std::string refusingCalls(const std::string& library, const std::string& calls);

}  // namespace vexo::testing
