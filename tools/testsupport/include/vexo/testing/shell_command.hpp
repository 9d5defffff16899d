#pragma once
// Runs a command line through the shell and collects what it writes, for end-to-end tests that
// start programs as a user would.
//
//   #include "vexo/testing/shell_command.hpp"   // target: testsupport
//
//   const auto run = vexo::testing::runCommand(vexo::testing::shellQuoted(program) + " --help");
//   EXPECT_EQ(run.exitCode, 0) << run.output;

#include <string>

namespace vexo::testing {

struct CommandResult {
    int exitCode = -1;   ///< the shell's exit status; -1 when it did not exit normally or did not start
    std::string output;  ///< standard output and standard error together
};

/// Runs the command line with /bin/sh, the standard error of all its commands joined to the
/// standard output, and waits for it to end. Not thread-safe with other code that waits for children of this process.
CommandResult runCommand(const std::string& command);

/// The text as one shell word: in single quotes, a single quote within it written as '\''.
std::string shellQuoted(const std::string& text);

}  // namespace vexo::testing
