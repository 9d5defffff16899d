// Shell command lines: a quoted word reaches the program as written, whatever it holds; the exit
// status and both output streams come back.

#include "vexo/testing/shell_command.hpp"

#include <gtest/gtest.h>

namespace {

using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

TEST(ShellCommand, QuotedWordsReachTheProgramUnchanged) {
    for (const std::string text : {"plain", "two words", "it's", "''", "$HOME `id` $(id) \\n \"x\" *", ""}) {
        const auto run = runCommand("printf '%s|' " + shellQuoted(text) + " " + shellQuoted(text));
        EXPECT_EQ(run.exitCode, 0) << text;
        EXPECT_EQ(run.output, text + "|" + text + "|");
    }
}

TEST(ShellCommand, ExitStatusAndBothStreams) {
    const auto run = runCommand("echo out; echo err >&2; exit 3");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.output, "out\nerr\n");
    EXPECT_EQ(runCommand("kill -9 $$").exitCode, -1);
}

}  // namespace
