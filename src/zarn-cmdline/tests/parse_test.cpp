// Parsing the program's command line with "--write", "--readconfig", "--help" and "--version".

#include "command_lines.hpp"

#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/zarn/tclaps/arg_exception.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace {

using vexo::zarn::ZarnCmdLine;

using vexo::zarn::testing::argvOf;
using vexo::zarn::testing::kOtherRequired;

/// Runs the test in a fresh working directory (the configuration file is written there).
class Parse : public ::testing::Test {
protected:
    // dir_ is already constructed when this body runs, because members are initialised first, so
    // its path can be entered here.
    Parse() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path().string()); }
    // This body runs before the members are destroyed, so the process has left the scratch
    // directory by the time dir_ goes.
    ~Parse() override { std::filesystem::current_path(previous_); }

    /// Parses the tokens (the program's name is added); returns the error text, "exit <n>" for
    /// an ExitException, or "" when it parses. The standard output goes to `out`.
    std::string parse(ZarnCmdLine& cmdLine, std::vector<std::string> tokens) {
        // The parser expects the program's name as the first argument; it also appears in the
        // version and usage texts.
        tokens.insert(tokens.begin(), "zarn");
        auto argv = argvOf(tokens);
        // Without setup() the parse would only log an error and return, which would look like
        // success here.
        cmdLine.setup();
        // From here to GetCapturedStdout nothing may leave the function, or the capture would stay
        // open and the next one would fail. That is why the exceptions are turned into text.
        testing::internal::CaptureStdout();
        std::string result;
        try {
            cmdLine.parse(static_cast<int>(argv.size()), argv.data());
        } catch (const TCLAPS::ExitException& e) {
            // Help, version and write end by throwing the status instead of leaving the process,
            // so a test can see it as "exit 0" or "exit 1".
            result = "exit " + std::to_string(e.getExitStatus());
        } catch (const std::exception& e) {
            result = e.what();
        }
        // Replaced by each call, so a test must look at `out` before it parses again.
        out = testing::internal::GetCapturedStdout();
        return result;
    }

    // Uses a new object per call, so no value or "already set" mark carries over from one parse to
    // the next. Tests that read values afterwards pass their own object to the other overload.
    std::string parse(std::vector<std::string> tokens) {
        ZarnCmdLine cmdLine;
        return parse(cmdLine, std::move(tokens));
    }

    // Takes the first list by value and appends to that copy, so shared lists such as
    // kOtherRequired stay as they are. The order of the two arguments is the order on the command
    // line.
    static std::vector<std::string> with(std::vector<std::string> tokens, const std::vector<std::string>& more) {
        tokens.insert(tokens.end(), more.begin(), more.end());
        return tokens;
    }

    void writeFile(const std::string& name, const std::string& text) { dir_.write(name, text); }

    std::string out;
    vexo::testing::ScratchDirectory dir_{"zarn-parse"};

private:
    std::filesystem::path previous_;
};

// kOtherRequired covers the required options apart from input and ff. A second -i makes nine
// required arguments where the table has eight, hence "Too many arguments!".
TEST_F(Parse, RequiredOptions) {
    EXPECT_EQ(parse(kOtherRequired),
              "undefined -- Required arguments missing: input, ff (give each as --<name> <value>)");
    EXPECT_EQ(parse(with(kOtherRequired, {"-i", "x"})),
              "undefined -- Required argument missing: ff (give it as --ff <value>)");
    EXPECT_EQ(parse(with(kOtherRequired, {"-i", "x", "-i", "y", "--ff", "3d"})), "undefined -- Too many arguments!");
    EXPECT_EQ(parse(with(kOtherRequired, {"-i", "x", "--ff", "3d"})), "");
}

// Both end the run although most required options are absent, so they act before the check for
// missing ones.
TEST_F(Parse, HelpAndVersionEndWithZero) {
    EXPECT_EQ(parse({"--version", "--ff", "3d"}), "exit 0");
    EXPECT_EQ(out, "\nzarn  version: none\n\n");
    EXPECT_EQ(parse({"--ff", "3d", "-h"}), "exit 0");
    // Only the start is compared. It names the option registered last, because usage follows the
    // parser's reversed list.
    EXPECT_EQ(out.rfind("\nUSAGE: \n\n   zarn  [--Dorix.sumPeakFinderResolution <positive double>]", 0), 0u);
}

// Writes a file from two given values plus the defaults, then reads it back into a fresh object.
// What the file's format can't carry exactly would show up as a changed value.
TEST_F(Parse, WrittenFileGivesEveryValueBack) {
    ASSERT_EQ(parse({"--write", "--ff", "3d", "--MsDeisotoping.elementsLower", "C2"}), "exit 0");
    ASSERT_TRUE(std::filesystem::exists("zarn.config"));
    const std::string file = vexo::testing::readFile("zarn.config");
    // Each entry ends in a newline, so "=150" can't match a longer number such as 1500. Empty
    // values keep their key, as in "input=", and a switch that was given is a bare key.
    for (const char* line :
         {"ff=3d\n", "input=\n", "Workflow.lockMass=1221.990637\n", "write\n",
          "Workflow.calibrantRegionUpperInSeconds=1.7976931348623157e+308\n", "Workflow.referenceMassLists=()\n",
          "MsDeisotoping.elementsUpper=\n", "Mgf.fillNonDeconvolutedValue=150\n", "MsDeisotoping.elementsLower=C2\n",
          "MsmsDeisotoping.maxIsotopePatternError=0.2\n"}) {
        EXPECT_NE(file.find(line), std::string::npos) << line;
    }
    // Options that the parser doesn't know are left out, since reading them back would only bring
    // a warning.
    EXPECT_EQ(file.find("Workflow.enableMobilityRecalibration"), std::string::npos);
    EXPECT_EQ(file.find("MgfOutput.enable"), std::string::npos);

    // A second write refuses to replace the file.
    EXPECT_EQ(parse({"--write", "--ff", "4d"}), "exit 1");
    EXPECT_EQ(out, "Config file 'zarn.config' exists already. Exiting without write.\n");

    // The file contains a bare "write" line, yet this parse succeeds instead of exiting: the
    // switch is not acted on when it comes from a file. The empty "input=" gives way to the path
    // on the command line.
    ZarnCmdLine cmdLine;
    ASSERT_EQ(parse(cmdLine, with(kOtherRequired, {"--readconfig", "zarn.config", "-i", "/data/a.d"})), "");
    EXPECT_EQ(cmdLine.getFeatureFinderType(), "3d");
    EXPECT_EQ(cmdLine.value<double>("Workflow.lockMass"), 1221.990637);
    EXPECT_EQ(cmdLine.value<double>("Workflow.calibrantRegionUpperInSeconds"), std::numeric_limits<double>::max());
    EXPECT_TRUE(cmdLine.value<std::vector<std::vector<double>>>("Workflow.referenceMassLists").empty());
    EXPECT_EQ(cmdLine.value<std::string>("MsDeisotoping.elementsUpper"), "");
    EXPECT_EQ(cmdLine.value<std::string>("MsDeisotoping.elementsLower"), "C2");
    EXPECT_EQ(cmdLine.value<std::string>("input"), "/data/a.d");
}

// A file may be written from an incomplete command line, as a template to fill in, but not from
// one with a wrong value or an unknown option.
TEST_F(Parse, WriteRefusesBadValuesButNotMissingOnes) {
    EXPECT_EQ(parse({"--write", "--ff", "5d"}), "(--ff) -- Value '5d' does not meet constraint: 3d|4d");
    EXPECT_FALSE(std::filesystem::exists("zarn.config"));
    EXPECT_EQ(parse({"--write", "--foo"}), "--foo -- Couldn't find match for argument");
    EXPECT_FALSE(std::filesystem::exists("zarn.config"));

    // Any entry with that name blocks the write, a directory as much as a file.
    std::filesystem::create_directory("zarn.config");
    EXPECT_EQ(parse({"--write"}), "exit 1");
    EXPECT_EQ(out, "Config file 'zarn.config' exists already. Exiting without write.\n");
}

TEST_F(Parse, ReadConfigCases) {
    // The "\r\n" line checks that the carriage return doesn't become part of the value. Blanks
    // around "=" are not trimmed, so "ff = 4d" matches no key and the earlier 3d stays. Unknown
    // and unregistered keys bring a warning and do not stop the parse.
    writeFile("c.config",
              "# comment\n"
              "ff=3d\r\n"
              "\n"
              "MsDeisotoping.upperCharge=7\n"
              "foo=1\n"
              "input = x\n"
              "ff = 4d\n"
              "Workflow.enableMobilityRecalibration\n");
    // The other required options without "-c" (the first of them), which the file gives.
    std::vector<std::string> rest{"-i", "a.d"};
    // Skips two entries, the flag "-c" and its value, so kOtherRequired has to keep that pair at
    // its front.
    rest.insert(rest.end(), kOtherRequired.begin() + 2, kOtherRequired.end());
    vexo::testing::LogCapture log;
    ZarnCmdLine fromFile;
    ASSERT_EQ(parse(fromFile, with({"--readconfig", "c.config"}, rest)), "");
    EXPECT_EQ(fromFile.getFeatureFinderType(), "3d");
    EXPECT_EQ(fromFile.value<int>("MsDeisotoping.upperCharge"), 7);
    EXPECT_TRUE(log.has("WARN", "'--foo=1' in config file does not match any command line parameter key"));
    EXPECT_TRUE(log.has("WARN", "'--input = x' in config file does not match"));
    EXPECT_TRUE(log.has("WARN", "'--ff = 4d' in config file does not match"));
    EXPECT_TRUE(log.has("WARN", "'--Workflow.enableMobilityRecalibration' in config file does not match"));
    // Comment lines are dropped silently; if one were treated as a key, its text would appear in a
    // warning.
    EXPECT_EQ(log.count("comment"), 0u);

    // The command line wins, before and after a switch.
    for (const auto& tokens : {with({"--readconfig", "c.config", "-c", "5", "-f"}, rest),
                               with({"--readconfig", "c.config", "-f", "-c", "5"}, rest),
                               with({"-f", "-c", "5", "--readconfig", "c.config", "-o"}, rest)}) {
        ZarnCmdLine cmdLine;
        ASSERT_EQ(parse(cmdLine, tokens), "");
        // 5 is also the default, so this value alone shows only that the file's 7 did not win. The
        // overwriting message checked below shows that both sources were read.
        EXPECT_EQ(cmdLine.value<int>("MsDeisotoping.upperCharge"), 5);
        EXPECT_TRUE(cmdLine.isOn("FeatureWriter.enable"));
        EXPECT_NE(out.find("Argument already set - overwriting: -c (--MsDeisotoping.upperCharge)"), std::string::npos);
    }

    // Bad values and unknown options on the command line are reported, not dropped.
    EXPECT_EQ(parse(with({"--readconfig", "c.config", "--ff", "5d"}, rest)),
              "(--ff) -- Value '5d' does not meet constraint: 3d|4d");
    EXPECT_EQ(parse(with({"--readconfig", "c.config", "--bar"}, rest)), "--bar -- Couldn't find match for argument");
}

// A missing file is reported on standard output and the parse goes on with the command line alone,
// so it fails only if a required option is then absent.
TEST_F(Parse, ReadConfigWithoutFile) {
    const std::vector<std::string> rest = with(kOtherRequired, {"-i", "a.d"});
    EXPECT_EQ(parse(with({"--readconfig", "missing.config", "--ff", "4d"}, rest)), "");
    EXPECT_EQ(out.rfind("Config file 'missing.config' does not exist.\n", 0), 0u);
    EXPECT_EQ(parse(with({"--readconfig", "missing.config"}, rest)),
              "undefined -- Required argument missing: ff (give it as --ff <value>)");

    writeFile("bad.config", "MsDeisotoping.upperCharge=seven\n");
    // A value that can't be converted is an error even from a file, unlike an unknown key, which
    // is only warned about.
    EXPECT_EQ(parse(with({"--readconfig", "bad.config", "--ff", "4d"}, rest)),
              "-c (--MsDeisotoping.upperCharge) -- Couldn't read argument value from string 'seven'");
}

// The arguments lack most required options, so a real parse would throw. Returning quietly with a
// logged error shows that they were not looked at.
TEST_F(Parse, BeforeSetupNothingIsParsed) {
    ZarnCmdLine cmdLine;
    vexo::testing::LogCapture log;
    const char* argv[] = {"zarn", "--ff", "3d"};
    EXPECT_NO_THROW(cmdLine.parse(3, argv));
    EXPECT_TRUE(log.has("ERROR", "Cmdline object ptr not initialized. Can't parse."));
}

}  // namespace
