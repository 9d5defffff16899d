// The records of a failing run name source files relative to the source tree: the throw record
// and the frame lines carry no directory of the machine that built the program. Only the module
// of a frame is a full path, the one the program runs from.

#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

/// The options of every run, as shell words after a blank each.
const std::string kOptions = vexo::zarn::testing::asShellWords(vexo::zarn::testing::exampleRunOptions());

/// The output with the module of each frame line cut off: "<pc>: <symbol> at line <n> in <file>"
/// (the first line of a trace follows the name of its record).
std::string withoutModules(const std::string& output) {
    static const std::regex frame(
        "^(\\[vexo::diag::StackTraceTag\\*\\] = )?[0-9A-F]{16}: .* at line (\\d+|\\?\\?\\?) in .* in .*$");
    std::istringstream in(output);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, frame)) line.erase(line.rfind(" in "));
        kept += line + "\n";
    }
    return kept;
}

TEST(SourcePaths, FailingRunsNameSourceFilesWithinTheSourceTree) {
    const vexo::testing::ScratchDirectory dir("zarn-source-paths");
    ASSERT_EQ(runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(dir.file("bad")) +
                         " --compounds 20 --corrupt corrupt-zstd")
                  .exitCode,
              0);
    ASSERT_EQ(runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(dir.file("cut.d")) +
                         " --compounds 20 --spectra 30 --msms 1 && truncate -s 2000 " +
                         shellQuoted(dir.file("cut.d/analysis.ruv_idx")))
                  .exitCode,
              0);

    struct Case {
        std::string what;
        std::string arguments;
        bool traced;  // the error ends the run with a throw record and a stack trace
    };
    const std::vector<Case> cases = {
        {"missing acquisition", "--ff 4d -i " + shellQuoted(dir.file("missing.d")) + kOptions, true},
        {"acquisition of the other mode", "--ff 3d -i " + shellQuoted(dir.file("bad.d")) + kOptions, true},
        {"damaged frame data", "--ff 4d -i " + shellQuoted(dir.file("bad.d")) + kOptions, false},
        {"index cut short", "--ff 3d -i " + shellQuoted(dir.file("cut.d")) + kOptions, true},
        {"unknown option", "--ff 4d --no-such-option", false},
    };
    const std::regex throwRecord("(^|\\n)[^\\n]*= src/[^\\n]*\\.(cpp|hpp)\\(\\d+\\): Throw in function ");
    const std::regex knownLine(": main at line \\d+ in ");
    const std::regex sourceLine(" at line \\d+ in src/[^ ]+\\.(cpp|hpp) in ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = runCommand(shellQuoted(ZARN_PATH) + " " + c.arguments);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        const std::string records = withoutModules(run.output);
        EXPECT_EQ(records.find(ZARN_SOURCE_ROOT), std::string::npos) << records;
        EXPECT_EQ(records.find("../src/"), std::string::npos) << records;
        if (c.traced) {
            EXPECT_TRUE(std::regex_search(records, throwRecord)) << records;
            // Frame lines name source files where the program has debug information (its main has).
            if (std::regex_search(run.output, knownLine)) {
                EXPECT_TRUE(std::regex_search(run.output, sourceLine)) << run.output;
            }
        }
    }
}

}  // namespace
