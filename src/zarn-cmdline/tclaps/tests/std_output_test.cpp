// The usage, version and parse-error texts byte for byte, and the wrapping of spacePrint.

#include "vexo/zarn/tclaps/constraint.hpp"
#include "vexo/zarn/tclaps/std_output.hpp"
#include "vexo/zarn/tclaps/switch_arg.hpp"
#include "vexo/zarn/tclaps/value_arg.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace TCLAPS;

/// The four options "write", "readconfig", "ff" and "input", registered in that order, with
/// the program started as "prog".
struct Example {
    // The options are owned through the registry alone. Parsing a complete line at the end gives
    // it the name "prog" for the usage text and satisfies both required options.
    explicit Example(const std::string& message = "the message") : cmd(message) {
        cmd.add(std::make_shared<SwitchArg>(
            "", "write", "if this is set, exe writes parameters to config file 'zarn.config'.", false));
        cmd.add(std::make_shared<ValueArg<std::string>>("", "readconfig",
                                                        "read parameters from config file given by this parameter",
                                                        false, "zarn.config", "string"));
        cmd.add(std::make_shared<ValueArg<std::string>>(
            "", "ff", "Which feature finder? 3d or 4d", true, "4d",
            std::make_shared<ValuesConstraint<std::string>>(std::vector<std::string>{"3d", "4d"})));
        cmd.add(std::make_shared<ValueArg<std::string>>("i", "input", "location for the input (ruv / wmx) file", true,
                                                        "", "string"));
        std::vector<const char*> tokens{"prog", "--ff", "3d", "-i", "x"};
        cmd.parse(static_cast<int>(tokens.size()), tokens.data());
    }
    CmdLine cmd;
};

// Required options come first, then the optional ones in list order, each by its flag if it has
// one and by its name otherwise. The first line has 72 characters, and " [--version]" would bring
// it to 84, beyond 75, so it moves down. Continuation lines start at column 9: three blanks, the
// four letters of "prog" and two more blanks.
const char* const kSynopsis =
    "   prog  -i <string> --ff <3d|4d> [--readconfig <string>] [--write] [--]\n"
    "         [--version] [-h]\n";

TEST(StdOutput, UsageOfTheWorkedExample) {
    Example example;
    StdOutput output;
    testing::internal::CaptureStdout();
    // Usage goes to standard output, the failure report below to standard error.
    output.usage(example.cmd);
    const std::string expected = std::string("\nUSAGE: \n\n") + kSynopsis +
                                 "\n\nWhere: \n\n"
                                 "   -i <string>,  --input <string>\n"
                                 "     (required)  location for the input (ruv / wmx) file\n\n"
                                 "   --ff <3d|4d>\n"
                                 "     (required)  Which feature finder? 3d or 4d\n\n"
                                 "   --readconfig <string>\n"
                                 "     read parameters from config file given by this parameter\n\n"
                                 "   --write\n"
                                 "     if this is set, exe writes parameters to config file 'zarn.config'.\n\n"
                                 "   --,  --ignore_rest\n"
                                 "     Ignores the rest of the labeled arguments following this flag.\n\n"
                                 "   --version\n"
                                 "     Displays version information and exits.\n\n"
                                 "   -h,  --help\n"
                                 "     Displays usage information and exits.\n\n"
                                 "\n"
                                 "   the message\n"
                                 "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(StdOutput, FailureReportOfTheWorkedExample) {
    Example example;
    StdOutput output;
    // The text comes first and the argument id second; the report prints them in the opposite
    // order.
    ArgException e("Value '5d' does not meet constraint: 3d|4d", "(--ff)");
    testing::internal::CaptureStderr();
    try {
        output.failure(example.cmd, e);
    } catch (const ExitException& exit) {
        // failure() does not return normally: it prints the report and then leaves with status 1,
        // where help and version leave with 0.
        EXPECT_EQ(exit.getExitStatus(), 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("PARSE ERROR: Argument: (--ff)\n"
                          "             Value '5d' does not meet constraint: 3d|4d\n\n"
                          "Brief USAGE: \n") +
                  kSynopsis +
                  "\nFor complete USAGE and HELP type: \n"
                  "   prog --help\n\n");

    // Without an id the header line ends after the blanks instead of naming an argument.
    ArgException undefined("Too many arguments!");
    testing::internal::CaptureStderr();
    EXPECT_THROW(output.failure(example.cmd, undefined), ExitException);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("PARSE ERROR:  \n", 0), 0u);
}

TEST(StdOutput, EmptyMessageAndEmptyHelp) {
    Example example("");
    // An option may still be added after a parse, and it then appears in the usage text.
    example.cmd.add(std::make_shared<SwitchArg>("", "quiet", "", false));
    StdOutput output;
    testing::internal::CaptureStdout();
    output.usage(example.cmd);
    const std::string out = testing::internal::GetCapturedStdout();
    // An empty description still gets its own line, made of the five blanks of indentation.
    EXPECT_NE(out.find("   --quiet\n     \n"), std::string::npos);
    // The last six characters are a line end, three blanks and two line ends: the message
    // paragraph is printed even when it is empty.
    EXPECT_EQ(out.substr(out.size() - 6), "\n   \n\n");
}

TEST(StdOutput, SpacePrintWidths) {
    struct Case {
        std::string text;
        int width, indent, offset;
        std::string expected;
    };
    const std::string seventy(70, 'x');
    const std::string words70 = std::string(30, 'a') + " " + std::string(39, 'b');
    // The room for text is the width less the indent: 75 - 5 = 70. Lines break at the last blank,
    // comma or bar that fits; the blank is dropped, the other two open the next line. Without such
    // a place the text is cut hard, as in "abcd". "bb cccc" fills all 7 columns and is still
    // split, while "bb ccc" with 6 stays whole. Width 0 turns wrapping off. With offset 3, the
    // second line has indent 6.
    const Case cases[] = {
        {seventy, 75, 5, 0, "     " + seventy + "\n"},
        {seventy + "y", 75, 5, 0, "     " + seventy + "\n     y\n"},
        {words70 + "c", 75, 5, 0, "     " + std::string(30, 'a') + "\n     " + std::string(39, 'b') + "c\n"},
        {"aaaaaaa bb cccc", 7, 0, 0, "aaaaaaa\nbb\ncccc\n"},
        {"aaaaaaa bb ccc", 7, 0, 0, "aaaaaaa\nbb ccc\n"},
        {"aaaa,bbbbbb", 7, 0, 0, "aaaa\n,bbbbbb\n"},
        {"aaaa|bbbbbb", 7, 0, 0, "aaaa\n|bbbbbb\n"},
        {"abcdefghij", 4, 0, 0, "abcd\nefgh\nij\n"},
        {"anything", 0, 2, 0, "  anything\n"},
        // Later lines are indented by the offset more and hold that much less.
        {std::string(73, 'x'), 75, 3, 3, "   " + std::string(72, 'x') + "\n      x\n"},
        {"aaa bbb ccc ddd", 8, 1, 3, " aaa bbb\n    ccc\n    ddd\n"},
    };
    StdOutput output;
    for (const Case& c : cases) {
        std::ostringstream os;
        output.spacePrint(os, c.text, c.width, c.indent, c.offset);
        EXPECT_EQ(os.str(), c.expected) << c.text;
    }
}

TEST(StdOutput, LongProgramNameIndentsTheSynopsisByAtMost37) {
    CmdLine cmd("m");
    // No option is required, so the bare program name below parses, and the eight entries are long
    // enough to force several lines. The newest, option7, leads the synopsis.
    for (int k = 0; k < 8; ++k) {
        cmd.add(std::make_shared<ValueArg<int>>("", "option" + std::to_string(k), "", false, 0, "int"));
    }
    const std::string name(40, 'p');
    std::vector<const char*> tokens{name.c_str()};
    cmd.parse(1, tokens.data());
    std::ostringstream os;
    StdOutput().shortUsage(cmd, os);
    std::istringstream lines(os.str());
    std::string line;
    // The first line is taken out separately because it starts with the program name, not with the
    // continuation indent.
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("   " + name + "  [--option7 <int>]", 0), 0u);
    while (std::getline(lines, line)) {
        // Following the name, the indent would be 3 + 40 + 2 = 45 columns. The part after the
        // first three blanks is capped at 37, so the text starts at column 40 and keeps room for
        // options.
        EXPECT_EQ(line.find_first_not_of(' '), 40u) << line;
        EXPECT_LE(line.size(), 75u) << line;
    }
}

}  // namespace
