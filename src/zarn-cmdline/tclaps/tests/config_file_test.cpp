// The configuration file: writing every registered option, reading lines back into the
// options, and the messages for missing, existing and unreadable files.

#include "vexo/testing/child_process.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/zarn/tclaps/cmd_line.hpp"
#include "vexo/zarn/tclaps/switch_arg.hpp"
#include "vexo/zarn/tclaps/value_arg.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

using namespace TCLAPS;

// Initialisers at namespace scope run in order within a file, so this call is made before the
// tests below register themselves and before a LogCapture exists.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo.cmdline"}});

using Lists = std::vector<std::vector<double>>;

// A registry with one option for each value kind the file format has to carry: switches, numbers,
// text, flat lists and nested lists. Tests either set options directly through processArg() or go
// through written() and read(), which replace files on disk with string streams.
struct Options {
    Options() : cmd("m") {
        for (const auto& arg : std::vector<std::shared_ptr<Arg>>{on, off, lockMass, largest, charge, input, elements,
                                                                 masses, charges, references}) {
            cmd.add(arg);
        }
    }

    // The writer takes shared ownership of a stream, so the string stream lives in a shared_ptr
    // and its text is fetched after the call.
    std::string written() {
        auto out = std::make_shared<std::ostringstream>();
        EXPECT_TRUE(cmd.writeConfigStream(out));
        return out->str();
    }

    // Errors in a line leave as ArgException; the result alone does not tell whether every line
    // was applied, since unknown lines are warned about and skipped.
    bool read(const std::string& text) {
        std::istringstream in(text);
        return cmd.readConfigStream(in, true, '=');
    }

    CmdLine cmd;
    std::shared_ptr<SwitchArg> on = std::make_shared<SwitchArg>("o", "MgfOutput.enable", "", false);
    std::shared_ptr<SwitchArg> off = std::make_shared<SwitchArg>("", "noFeatureFinding", "", false);
    std::shared_ptr<ValueArg<double>> lockMass =
        std::make_shared<ValueArg<double>>("l", "Workflow.lockMass", "", false, 1221.990637, "double");
    // The largest double is a hard case for the text form: rounded upwards in its last digit it
    // would no longer fit a double when read back.
    std::shared_ptr<ValueArg<double>> largest = std::make_shared<ValueArg<double>>(
        "", "Workflow.clusterAreaMzMax", "", false, std::numeric_limits<double>::max(), "double");
    // Tests use the default 5 as a probe: if it is unchanged after a read, no line of the file was
    // applied.
    std::shared_ptr<ValueArg<int>> charge =
        std::make_shared<ValueArg<int>>("c", "MsDeisotoping.upperCharge", "", true, 5, "int");
    std::shared_ptr<ValueArg<std::string>> input =
        std::make_shared<ValueArg<std::string>>("i", "input", "", true, "", "string");
    std::shared_ptr<ValueArg<std::string>> elements =
        std::make_shared<ValueArg<std::string>>("", "MsDeisotoping.elementsLower", "", false, "C H", "string");
    std::shared_ptr<ValueArg<std::vector<double>>> masses = std::make_shared<ValueArg<std::vector<double>>>(
        "", "Workflow.mobilityReferenceMassList", "", false, std::vector<double>{0.1, 622.029}, "list");
    std::shared_ptr<ValueArg<std::vector<int>>> charges = std::make_shared<ValueArg<std::vector<int>>>(
        "", "Workflow.mobilityReferenceChargeList", "", false, std::vector<int>{1, 2}, "list");
    std::shared_ptr<ValueArg<Lists>> references =
        std::make_shared<ValueArg<Lists>>("r", "Workflow.referenceMassLists", "", false, Lists{}, "list");
};

TEST(ConfigFile, WritesEveryOptionInListOrder) {
    Options o;
    std::vector<std::string> token{"-o"};
    int i = 0;
    o.on->processArg(&i, token);
    // The lines follow the list order, newest option first. A switch that is on appears as its
    // bare name, one that is off is left out, as noFeatureFinding is here, and the built-in
    // switches are not written. Numbers carry up to 17 significant digits, enough to restore any
    // double exactly, so 0.1 appears as 0.10000000000000001 while 622.029 stays short.
    EXPECT_EQ(o.written(),
              "Workflow.referenceMassLists=()\n"
              "Workflow.mobilityReferenceChargeList=(1,2)\n"
              "Workflow.mobilityReferenceMassList=(0.10000000000000001,622.029)\n"
              "MsDeisotoping.elementsLower=C H\n"
              "input=\n"
              "MsDeisotoping.upperCharge=5\n"
              "Workflow.clusterAreaMzMax=1.7976931348623157e+308\n"
              "Workflow.lockMass=1221.990637\n"
              "MgfOutput.enable\n");
}

TEST(ConfigFile, WrittenValuesReadBackUnchanged) {
    Options source;
    std::vector<std::string> tokens{"-l", "0.1", "-r", "(1.5,2;;3)", "-o"};
    // processArg() gets the address of i so that it can step over a value it consumes: "-l" at 0
    // takes "0.1" at 1, the loop goes on at 2 with "-r" and its list, then at 4 with "-o". The
    // switch is offered just what the two value options have refused.
    for (int i = 0; i < static_cast<int>(tokens.size()); ++i) {
        if (!source.lockMass->processArg(&i, tokens) && !source.references->processArg(&i, tokens)) {
            source.on->processArg(&i, tokens);
        }
    }
    // The command line refuses an empty value; the file's "name=" gives one.
    ASSERT_TRUE(source.read("MsDeisotoping.elementsLower="));
    const std::string text = source.written();

    Options target;
    ASSERT_TRUE(target.read(text));
    // Exact comparison is intended, as a value must survive the trip through text without losing a
    // bit.
    EXPECT_EQ(target.lockMass->getValue(), 0.1);
    EXPECT_EQ(target.largest->getValue(), std::numeric_limits<double>::max());
    // Commas separate numbers and semicolons separate lists, so "(1.5,2;;3)" holds three lists,
    // with an empty one between the two semicolons.
    EXPECT_EQ(target.references->getValue(), (Lists{{1.5, 2}, {}, {3}}));
    EXPECT_EQ(target.elements->getValue(), "");
    EXPECT_EQ(target.input->getValue(), "");
    // The line "input=" counts as giving the option an empty value, which isSet() tells apart from
    // an option that was not mentioned.
    EXPECT_TRUE(target.input->isSet());
    EXPECT_TRUE(target.on->getValue());
    EXPECT_EQ(target.masses->getValue(), (std::vector<double>{0.1, 622.029}));
    // Writing the target again must reproduce the text, which also covers options not compared one
    // by one above.
    EXPECT_EQ(target.written(), text);
}

TEST(ConfigFile, LinesAppliedWarnedOrIgnored) {
    Options o;
    vexo::testing::LogCapture log;
    ASSERT_TRUE(
        o.read("# a comment\n"
               "MsDeisotoping.upperCharge=7\r\n"
               "\n"
               "foo=1\n"
               "input = x\n"
               "noFeatureFinding=1\n"
               "MsDeisotoping.upperCharge=8\n"
               "Workflow.lockMass=2"));
    EXPECT_EQ(o.charge->getValue(), 8);  // the later line wins
    // This line is the last of the text and has no line end, and it must be applied all the same.
    EXPECT_EQ(o.lockMass->getValue(), 2.0);
    EXPECT_FALSE(o.off->getValue());  // matched, but a switch takes no value
    // Blanks around the '=' are not trimmed, so the name "input " matches no option.
    EXPECT_EQ(o.input->getValue(), "");
    // Lines are handed to the options with "--" put in front, as the warnings show. An empty line
    // passed on that way would read as the ignore-rest switch, so it has to be skipped.
    EXPECT_FALSE(Arg::ignoreRest());
    EXPECT_TRUE(log.has("WARN",
                        "'--foo=1' in config file does not match any command line parameter key and is "
                        "ignored."));
    EXPECT_TRUE(log.has("WARN", "'--input = x' in config file does not match"));
    // The two are foo and "input = x"; the switch with a value gets a warning of its own, and the
    // comment and the blank line get none.
    EXPECT_EQ(log.count("does not match"), 2u);
    EXPECT_TRUE(
        log.has("WARN", "'--noFeatureFinding=1' in config file: a switch takes no value; the line is ignored."));
}

TEST(ConfigFile, ForeignLinesAreEchoedEscapedAndAFewAtMost) {
    struct Case {
        std::string line;
        // The expected echo with its quotes; an escaped byte appears as a backslash, an x and two
        // hex digits.
        std::string shown;
    };
    // clang-format off
    const Case cases[] = {
        {"foo=\x1b[2J\x07", "'--foo=\\x1b[2J\\x07'"},                  // terminal control bytes
        {"bar=\xff\xfe\x80", "'--bar=\\xff\\xfe\\x80'"},            // no UTF-8
        {"baz=\xc3\xa9t\xc3", "'--baz=\xc3\xa9t\\xc3'"},           // UTF-8 stays, a cut-off sequence not
        {"qux=\xed\xa0\x80\xc0\xaf", "'--qux=\\xed\\xa0\\x80\\xc0\\xaf'"},  // a surrogate, an overlong form
        {"tab\tand\x7f", "'--tab\\x09and\\x7f'"},
    };
    // clang-format on
    std::string text;
    for (const Case& c : cases) text += c.line + "\n";
    // Together with the five cases this makes eight unknown lines. The first five are echoed one
    // by one and the other three are summed up in a single warning.
    for (int i = 0; i < 3; ++i) text += "more" + std::to_string(i) + "\n";
    Options o;
    vexo::testing::LogCapture log;
    ASSERT_TRUE(o.read(text));
    for (const Case& c : cases) {
        EXPECT_TRUE(log.has("WARN", c.shown + " in config file does not match")) << c.shown;
    }
    // The summary is worded differently, so it does not add to this count.
    EXPECT_EQ(log.count("in config file does not match"), 5u);
    EXPECT_TRUE(log.has("WARN", "3 more lines of the config file match no command line parameter key and are ignored"));
    EXPECT_EQ(log.text().find('\x1b'), std::string::npos);
}

TEST(ConfigFile, ABadLineStopsTheReading) {
    Options o;
    try {
        o.read("Workflow.lockMass=-x\nMsDeisotoping.upperCharge=9\n");
        FAIL();
    } catch (const ArgException& e) {
        // The message names the option by its own flag and name, although the line used just the
        // name.
        EXPECT_STREQ(e.what(), "-l (--Workflow.lockMass) -- Couldn't read argument value from string '-x'");
    }
    // The reader switches the delimiter to '=' while it works. It has to restore the blank when an
    // exception leaves as well, or later command lines would be split wrongly.
    EXPECT_EQ(o.lockMass->getDelimiter(), ' ');
    try {
        // A value option without '=' in its line is an error, whereas a switch is written in
        // exactly this form.
        o.read("input\n");
        FAIL();
    } catch (const ArgException& e) {
        EXPECT_STREQ(e.what(), "-i (--input) -- Couldn't find delimiter for this argument!");
    }
}

TEST(ConfigFile, FilesOnDisk) {
    vexo::testing::ScratchDirectory dir("tclaps-config");
    const std::string path = dir.file("zarn.config");
    Options o;

    testing::internal::CaptureStdout();
    EXPECT_FALSE(o.cmd.readConfigFile(path, true, '='));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Config file '" + path + "' does not exist.\n");

    // The refusal below depends on this call having created the file.
    EXPECT_TRUE(o.cmd.writeConfigFile(path));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(o.cmd.writeConfigFile(path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Config file '" + path + "' exists already. Exiting without write.\n");
    // The file just written must be readable by the same options, including the empty "input=".
    EXPECT_TRUE(o.cmd.readConfigFile(path, true, '='));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(o.cmd.readConfigFile(dir.path().string(), true, '='));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not read file '" + dir.path().string() + "' (but it does exist).\n");

    // Missing parent directories are not created. The path itself does not exist, so the check for
    // existing files passes and the failure comes from opening the stream.
    const std::string inMissingDirectory = dir.file("no/such/dir/zarn.config");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(o.cmd.writeConfigFile(inMissingDirectory));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not open output stream for config file '" + inMissingDirectory + "'.\n");
}

TEST(ConfigFile, OnlyRegularFilesOfAtMostOneMegabyteAreRead) {
    vexo::testing::ScratchDirectory dir("tclaps-special");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir.file("large.config");
    // The first line alone would set the charge to 7, so a reader that stopped at the limit
    // instead of refusing the file would be noticed. The temporary stream is closed at the end of
    // the statement, before anything reads the file.
    std::ofstream(large) << "MsDeisotoping.upperCharge=7\n" << std::string(kMaxConfigFileBytes, '#') << "\n";
    const std::string limit = dir.file("limit.config");
    const std::string firstLine = "MsDeisotoping.upperCharge=7\n";
    // The first line, the padding and the final line end add up to exactly kMaxConfigFileBytes:
    // size + (max - size - 1) + 1. This is the largest file that is still accepted.
    std::ofstream(limit) << firstLine << std::string(kMaxConfigFileBytes - firstLine.size() - 1, '#') << "\n";
    const std::string linked = dir.file("linked.config");
    // A link is judged by its target: the one to a regular file is read, the one to the pipe is
    // refused.
    std::filesystem::create_symlink(limit, linked);
    const std::string linkedFifo = dir.file("linked-fifo");
    std::filesystem::create_symlink(fifo, linkedFifo);

    struct Case {
        std::string path;
        bool read;
    };
    const Case cases[] = {
        {fifo, false},            // the open would wait for a writer, the read for its data
        {linkedFifo, false},      //
        {"/dev/urandom", false},  // never ends
        {"/dev/zero", false},     //
        {dir.path().string(), false},
        {large, false},
        {limit, true},
        {linked, true},
    };
    for (const Case& c : cases) {
        // A blocked open or read uses no CPU time: only the wall clock finds it.
        const vexo::testing::ChildResult child = vexo::testing::runInChild(
            [&](std::string& text) {
                // Options and captures are built inside the child, and everything worth checking
                // is put into the text, which the parent compares afterwards.
                Options o;
                vexo::testing::LogCapture log;
                testing::internal::CaptureStdout();
                const bool read = o.cmd.readConfigFile(c.path, true, '=');
                // The charge after the read shows whether the file had an effect: 7 when it was
                // applied, 5 when it was refused.
                text = testing::internal::GetCapturedStdout() + (read ? "read " : "refused ") +
                       std::to_string(o.charge->getValue()) + "\n" + log.text();
                return 0;
            },
            vexo::testing::ChildLimits{});
        ASSERT_TRUE(child.finished) << c.path << " still blocks after " << child.seconds << " s";
        EXPECT_EQ(child.status, 0) << c.path;
        if (c.read) {
            EXPECT_EQ(child.text.rfind("read 7\n", 0), 0u) << c.path << ": " << child.text;
        } else {
            // Searching backwards from position 0 can match just at the start, so this is a prefix
            // test. The 5 shows that a refused file changes no option.
            EXPECT_EQ(child.text.rfind("Could not read file '" + c.path + "' (but it does exist).\nrefused 5\n", 0), 0u)
                << c.path << ": " << child.text;
            EXPECT_NE(child.text.find("[WARN ] vexo.cmdline.readconfig: Config file '" + c.path + "' "),
                      std::string::npos)
                << child.text;
        }
    }
}

TEST(ConfigFile, AFullDeviceIsNoWrittenFile) {
    if (!std::ifstream("/dev/full").good()) GTEST_SKIP() << "no /dev/full";
    Options o;
    testing::internal::CaptureStdout();
    // /dev/full exists, so the refusal for existing paths answers first; the stream form fails on flush.
    EXPECT_FALSE(o.cmd.writeConfigFile("/dev/full"));
    testing::internal::GetCapturedStdout();
    auto full = std::make_shared<std::ofstream>("/dev/full");
    // The text is short enough to stay in the stream's buffer, so the full device shows up when
    // the writer flushes. Without that flush the stream would still look good here.
    o.cmd.writeConfigStream(full);
    EXPECT_FALSE(full->good());
}

}  // namespace
