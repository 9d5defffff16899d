/*
 * Checks how layout rules become colour attributes and terminal sequences, and which stream each
 * kind of console sink writes to. The layout tests parse small XML fragments into a LevelOpcodes
 * table indexed by level and compare it with expected bit patterns; escapeSequence then maps such
 * patterns to terminal text. The sink tests need two ways of redirecting: swapping stream buffers
 * catches std::cout and std::cerr, while CapturedFd replaces the file descriptor below a C stream.
 * Redirection has to be in place before a record is written and is undone before the console
 * results are compared.
 */
#include "test_support.hpp"
#include "vexo/logging/impl/console_sinks.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

namespace {

using namespace vexo::logging;
using namespace vexo::logging::impl;
using logging_test::parseXml;

// Supplies the enclosing element with an accepted class name, so a test passes just its rule
// elements. An empty string gives a layout without rules, which leaves the default colours.
LevelOpcodes opcodesOf(const std::string& rules) {
    const auto doc = parseXml("<layout class=\"vexo.logging.MultiColorLayout\">" + rules + "</layout>");
    return create_level_opcodes(doc.get_child("layout"));
}

TEST(ColourLayout, DefaultColoursWithoutRules) {
    const auto o = opcodesOf("");
    const std::uint16_t attributes[6] = {0x2, 0x5, 0x3, 0x6, 0x4, 0xC};
    // A mask has zeros at the bits a level replaces and ones at the bits it leaves alone. FATAL
    // (index 5) also sets the bright bit 0x8, so its mask clears four foreground bits, the others
    // three.
    const std::uint16_t masks[6] = {0xFFF8, 0xFFF8, 0xFFF8, 0xFFF8, 0xFFF8, 0xFFF0};
    for (int l = 0; l < 6; ++l) {
        EXPECT_EQ(o.attributes[l], attributes[l]) << l;
        EXPECT_EQ(o.masks[l], masks[l]) << l;
    }
}

TEST(ColourLayout, RuleTable) {
    struct Case {
        std::string rule;
        Level::type level;
        std::uint16_t attributes;
        std::uint16_t mask;
    };
    // What a rule leaves out keeps the level's default: a blue background on INFO gives 0x10 | 0x3
    // = 0x13, and the mask loses bits 4 to 6 as well as 0 to 2, 0xFFFF - 0x70 - 0x7 = 0xFF88. The
    // value "none" takes a part out of both words. Black sets no bits either, but its mask bits
    // are cleared, which is how it differs from "none".
    const Case cases[] = {
        {"<rule level=\"INFO\" fg-color=\"none\" bg-color=\"none\"/>", Level::INFO, 0, 0xFFFF},
        {"<rule level=\"FATAL\" fg-style=\"none\"/>", Level::FATAL, 0x4, 0xFFF8},
        {"<rule level=\"INFO\" fg-style=\"bright\"/>", Level::INFO, 0xB, 0xFFF0},
        {"<rule level=\"WARN\" fg-color=\"red\" fg-style=\"bright\"/>", Level::WARN, 0xC, 0xFFF0},
        {"<rule level=\"WARN\" fg-color=\"red\"/>", Level::WARN, 0x4, 0xFFF8},
        {"<rule level=\"INFO\" bg-color=\"blue\"/>", Level::INFO, 0x13, 0xFF88},
        {"<rule level=\"INFO\" bg-color=\"blue\" bg-style=\"bright\"/>", Level::INFO, 0x93, 0xFF08},
        {"<rule level=\"DEBUG\" text-style=\"underline\"/>", Level::DEBUG, 0x8005, 0x7FF8},
        {"<rule level=\"TRACE\" fg-color=\"white\" bg-color=\"black\"/>", Level::TRACE, 0x07, 0xFF88},
    };
    for (const auto& c : cases) {
        const auto o = opcodesOf(c.rule);
        EXPECT_EQ(o.attributes[c.level], c.attributes) << c.rule;
        EXPECT_EQ(o.masks[c.level], c.mask) << c.rule;
    }
}

TEST(ColourLayout, Errors) {
    struct Case {
        std::string layout;
        std::string message;
    };
    // Level names are case-sensitive, so "Info" is refused, and a second rule for a level is
    // refused even when both rules are empty.
    const Case cases[] = {
        {"<layout/>", "<layout> element with missing attribute 'class'"},
        {"<layout class=\"Other\"/>", "<layout> element with unknown class attribute: 'Other'"},
        {"<layout class=\"vexo.logging.MultiColorLayout\"><rule/></layout>",
         "<rule> element with missing attribute 'level'"},
        {"<layout class=\"vexo.logging.MultiColorLayout\"><rule level=\"Info\"/></layout>",
         "<rule> element with invalid level attribute: 'Info'"},
        {"<layout class=\"vexo.logging.MultiColorLayout\"><rule level=\"INFO\"/><rule level=\"INFO\"/></layout>",
         "<rule> element with duplicate level 'INFO' found"},
        {"<layout class=\"vexo.logging.MultiColorLayout\"><rule level=\"INFO\" fg-color=\"pink\"/></layout>",
         "<rule> element with invalid fg-color attribute: 'pink'"},
        {"<layout class=\"vexo.logging.MultiColorLayout\"><rule level=\"INFO\" bg-style=\"dim\"/></layout>",
         "<rule> element with invalid bg-style attribute: 'dim'"},
        {"<layout class=\"vexo.logging.MultiColorLayout\"><rule level=\"INFO\" text-style=\"bold\"/></layout>",
         "<rule> element with invalid text-style attribute: 'bold'"},
    };
    for (const auto& c : cases) {
        const auto doc = parseXml("<sink>" + c.layout + "</sink>");
        std::optional<LevelOpcodes> o;
        try {
            read_formatter(doc.get_child("sink"), o);
            // Reached only when nothing was thrown; the failure is recorded and the remaining
            // cases still run.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ColourLayout, TerminalSequences) {
    EXPECT_EQ(escapeSequence(0, 0xFFFF), "");
    // Attributes count blue as 1, green as 2 and red as 4, terminals count them the other way
    // round: 0x3 is blue and green, terminal colour 2 + 4 = 6, hence 36. The bright bit moves the
    // code from the 30s to the 90s.
    EXPECT_EQ(escapeSequence(0x3, 0xFFF8), "\x1b[36m");       // cyan
    EXPECT_EQ(escapeSequence(0xC, 0xFFF0), "\x1b[91m");       // bright red
    EXPECT_EQ(escapeSequence(0x13, 0xFF88), "\x1b[36;44m");   // cyan on blue
    EXPECT_EQ(escapeSequence(0x8005, 0x7FF8), "\x1b[35;4m");  // underlined magenta
}

// Redirects a C stream's file descriptor into a temporary file for a while.
class CapturedFd {
public:
    // The stream stays redirected until finish() runs; finish() closes the saved descriptor, so it
    // is called once per object.
    CapturedFd(std::FILE* stream) : stream_(stream), fd_(::fileno(stream)) {
        // Text buffered earlier must reach the old target now, or it would end up in the file.
        std::fflush(stream_);
        // Process id and descriptor keep parallel runs and the two streams apart.
        path_ = "/tmp/console-sink-test-" + std::to_string(::getpid()) + "-" + std::to_string(fd_);
        saved_ = ::dup(fd_);
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(f), fd_);
        // Closes just the extra descriptor; fd_ still refers to the open file.
        std::fclose(f);
    }
    std::string finish() {
        // Has to precede the restoring dup2, or captured text still in the buffer would go to the
        // original target.
        std::fflush(stream_);
        ::dup2(saved_, fd_);
        ::close(saved_);
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::remove(path_.c_str());
        return s.str();
    }

private:
    std::FILE* stream_;
    int fd_;
    int saved_;
    std::string path_;
};

TEST(ConsoleSinks, LevelsChooseTheStreamAndRedirectedOutputStaysPlain) {
    std::mutex lock;
    const auto doc = parseXml(
        "<sink><layout class=\"vexo.logging.MultiColorLayout\"><rule level=\"INFO\" "
        "bg-color=\"red\"/></layout></sink>");
    ConsoleSink sink(&lock, doc.get_child("sink"));
    std::ostringstream out, err;
    auto* oldOut = std::cout.rdbuf(out.rdbuf());
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    sink.write({"info line\n", Level::INFO});
    sink.write({"warn line\n", Level::WARN});
    // The explicit length 9 keeps the NUL inside the string; ConsoleSink is expected to write all
    // nine bytes.
    sink.write({std::string("with\0nul\n", 9), Level::DEBUG});
    // The buffers belong to local streams, so the global streams must let go of them before the
    // test returns.
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    EXPECT_EQ(out.str(), std::string("info line\nwith\0nul\n", 19));
    EXPECT_EQ(err.str(), "warn line\n");
}

TEST(ConsoleSinks, CStreamSinksStopAtANul) {
    std::mutex lock;
    const auto doc = parseXml("<sink/>");
    StdOutSink out(&lock, doc.get_child("sink"));
    CapturedFd capture(stdout);
    // This sink takes ERROR on standard output too. Everything from the NUL on is lost, including
    // the line feed, so "second" follows directly after "before".
    out.write({std::string("before\0after\n", 13), Level::ERROR});
    out.write({"second\n", Level::TRACE});
    EXPECT_EQ(capture.finish(), "beforesecond\n");

    StdErrSink err(&lock, doc.get_child("sink"));
    CapturedFd captureErr(stderr);
    err.write({"to stderr\n", Level::INFO});
    EXPECT_EQ(captureErr.finish(), "to stderr\n");
}

TEST(ConsoleSinks, DebugOutputSink) {
    std::mutex lock;
    // Set up before the write, so that the record is caught.
    logging_test::CapturedDiagnostics captured;
    DebugOutputSink sink(&lock);
    sink.write({"to the debugger\n", Level::INFO});
    EXPECT_EQ(captured.text(), "to the debugger\n");
}

}  // namespace
