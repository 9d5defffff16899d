/*
 * Checks how an XML document becomes logger settings, and how the logging library words its own
 * diagnostics. The configuration tests go through parse(), which returns the settings together
 * with everything reported while they were built. A broken document does not throw: it yields the
 * default configuration plus a report, so those tests check both halves, while valid documents
 * must report nothing. The diagnostics tests call the report functions directly and compare the
 * captured text.
 */
#include "test_support.hpp"
#include "vexo/logging/impl/console_sinks.hpp"
#include "vexo/logging/impl/logger_settings.hpp"
#include "vexo/logging/internal.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

using namespace vexo::logging;
using namespace vexo::logging::impl;
using logging_test::CapturedDiagnostics;
using logging_test::parseXml;

const char* const fallbackText =
    "XML analysis error: The resulting configuration is unusable - Falling back to default configuration";

struct Parsed {
    std::unique_ptr<LoggerSettings> settings;
    std::string diagnostics;
};

Parsed parse(const std::string& xml) {
    // Static because the settings receive its address and are returned to the caller, so the mutex
    // has to outlive this call.
    static std::mutex consoleLock;
    CapturedDiagnostics captured;
    Parsed p;
    p.settings = std::make_unique<LoggerSettings>(&consoleLock, parseXml(xml));
    p.diagnostics = captured.text();
    return p;
}

// The default is a root at INFO with a single console sink that lets TRACE through, and no
// loggers. The cast checks the sink's actual type.
bool isDefault(const LoggerSettings& s) {
    return s.rootLevel == Level::INFO && s.rootSinks.size() == 1 && s.loggers.empty() &&
           dynamic_cast<ConsoleSink*>(s.rootSinks[0].sink.get()) != nullptr && s.rootSinks[0].level == Level::TRACE;
}

TEST(Configuration, ErrorsFallBackToTheDefaultWithTheirMessage) {
    // In the order s + r these two form a complete valid document, so the cases below mostly break
    // it in one place: r + s has the wrong order, s + s + r a duplicate name.
    const std::string s = "<sink name=\"s\" class=\"vexo.logging.DebugOutputSink\"/>";
    const std::string r = "<root level=\"DEBUG\"><sink ref=\"s\"/></root>";
    struct Case {
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {r + s, "No <sink> element before <root> element"},
        {s + r + s, "<root> element before <sink> element"},
        {s + r + "<logger name=\"a\"/>" + s, "<root> element before <sink> element"},
        {"<sink name=\"a b\" class=\"vexo.logging.NullSink\"/>" + r, "Invalid sink name provided: 'a b'"},
        {s + s + r, "<sink> element with duplicate name 's' found"},
        {"<sink name=\"s\" class=\"Nope\"/>" + r, "<sink> element with unknown class attribute 'Nope'"},
        {s + r + r, "Duplicate <root> element found"},
        {s + "<root level=\"INFO\"><sink ref=\"t\"/></root>", "Unknown <sink> reference 't'"},
        {s + "<root level=\"INFO\"/>", "No <sink> reference within <root> element"},
        {s + "<logger name=\"a\"/>" + r, "No <root> element before <logger> element"},
        {s + r + "<logger name=\"a\"/><logger name=\"a\"/>", "<logger> element with duplicate name 'a' found"},
        {"", "No <sink> element found"},
        {s, "No <root> element found"},
        {s + "<root><sink ref=\"s\"/></root>", "No such node (<xmlattr>.level)"},
        {"<sink class=\"vexo.logging.NullSink\"/>" + r, "No such node (<xmlattr>.name)"},
        {s + "<root level=\"info\"><sink ref=\"s\"/></root>",
         "conversion of data to type \"vexo::logging::Level::type\" failed"},
        {"<sink name=\"s\" class=\"vexo.logging.NullSink\" level=\" INFO\"/>" + r,
         "conversion of data to type \"vexo::logging::Level::type\" failed"},
        {s + r + "<logger name=\"a\" level=\"Warn\"/>", "conversion of data to type"},
        {"<sink name=\"s\" class=\"vexo.logging.ConsoleSink\"><layout/></sink>" + r,
         "<layout> element with missing attribute 'class'"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse("<vexo-logconf>" + c.body + "</vexo-logconf>");
        EXPECT_TRUE(isDefault(*p.settings)) << c.message;
        EXPECT_NE(p.diagnostics.find(fallbackText), std::string::npos) << c.message;
        EXPECT_NE(p.diagnostics.find(c.message), std::string::npos) << c.message << "\n"
                                                                    << p.diagnostics.substr(0, 600);
    }
    // Kept outside the table because the loop wraps each body in the root element that is absent
    // here.
    const Parsed missing = parse("<other/>");
    EXPECT_TRUE(isDefault(*missing.settings));
    EXPECT_NE(missing.diagnostics.find("No such node (vexo-logconf)"), std::string::npos) << missing.diagnostics;
}

TEST(Configuration, ValidDocumentsAndTheirLookups) {
    const Parsed p = parse(
        "<vexo-logconf><!-- comment --><filter/>"
        "<sink name=\"x:y.z-w_ok\" class=\"vexo.logging.DebugOutputSink\"/>"
        "<sink name=\"warn\" class=\"vexo.logging.DebugOutputSink\" level=\"WARN\"/>"
        "<sink name=\"null\" class=\"vexo.logging.NullSink\"/>"
        "<root level=\"ERROR\"><sink ref=\"x:y.z-w_ok\"/></root>"
        "<logger name=\"vexo.zarn\" level=\"DEBUG\"><sink ref=\"x:y.z-w_ok\"/><sink ref=\"warn\"/></logger>"
        "<logger name=\"vexo.zarn.quiet\"/>"
        "<logger name=\"vexo.none\"><sink ref=\"null\"/></logger>"
        "</vexo-logconf>");
    // The comment and the <filter/> element are skipped without any report.
    ASSERT_EQ(p.diagnostics, "");
    const auto& s = *p.settings;
    EXPECT_EQ(s.rootLevel, Level::ERROR);
    ASSERT_EQ(s.rootSinks.size(), 1u);
    EXPECT_EQ(s.rootSinks[0].level, Level::TRACE);

    // This name has no element of its own, so the settings come from its nearest configured
    // ancestor, vexo.zarn.
    auto [level, sinks] = s.get_logger_settings("vexo.zarn.cmdline");
    EXPECT_EQ(level, Level::DEBUG);
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[0].sink, s.rootSinks[0].sink);  // one object per sink element
    EXPECT_EQ(sinks[1].level, Level::WARN);

    std::tie(level, sinks) = s.get_logger_settings("vexo.zarn.quiet");
    EXPECT_EQ(level, Level::ERROR);  // the root level as parsed, not the ancestor's level
    EXPECT_EQ(sinks.size(), 1u);     // no sink children: the root's sinks

    std::tie(level, sinks) = s.get_logger_settings("vexo.none.deeper");
    // The ancestor vexo.none names a sink, but it is a null sink, which drops out of the list. The
    // list stays empty and the root's sinks are not used instead.
    EXPECT_TRUE(sinks.empty());

    // Inheritance goes from shorter names to longer ones, so vexo takes nothing from vexo.zarn and
    // gets the root's settings.
    std::tie(level, sinks) = s.get_logger_settings("vexo");
    EXPECT_EQ(level, Level::ERROR);
    EXPECT_EQ(sinks.size(), 1u);
}

TEST(Configuration, UnreferencedSinksAreNeverCreated) {
    // A random name that is not created here. Constructing a RollingFileSink creates the folder of
    // its file, so the folder's absence at the end proves that the sink was not made.
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("conf-%%%%-%%%%");
    const Parsed p = parse("<vexo-logconf><sink name=\"file\" class=\"vexo.logging.RollingFileSink\"><file-path>" +
                           (dir / "never.log").string() +
                           "</file-path></sink><sink name=\"s\" class=\"vexo.logging.NullSink\"/>"
                           "<root level=\"INFO\"><sink ref=\"s\"/></root></vexo-logconf>");
    EXPECT_EQ(p.diagnostics, "");
    // The one sink that the root references is a null sink, so no entry remains.
    EXPECT_TRUE(p.settings->rootSinks.empty());
    EXPECT_FALSE(boost::filesystem::exists(dir));
}

TEST(Configuration, AsynchronousSinkMayReferenceALaterSink) {
    // The reference points forward in the document, so resolving sinks strictly in document order
    // would fail with an unknown reference.
    const Parsed p = parse(
        "<vexo-logconf><sink name=\"async\" class=\"vexo.logging.AsyncSink\"><sink ref=\"late\"/></sink>"
        "<sink name=\"late\" class=\"vexo.logging.DebugOutputSink\"/>"
        "<root level=\"INFO\"><sink ref=\"async\"/></root></vexo-logconf>");
    EXPECT_EQ(p.diagnostics, "");
    EXPECT_EQ(p.settings->rootSinks.size(), 1u);
}

TEST(Configuration, LongerAsynchronousCyclesAreRejected) {
    const Parsed p = parse(
        "<vexo-logconf><sink name=\"a\" class=\"vexo.logging.AsyncSink\"><sink ref=\"b\"/></sink>"
        "<sink name=\"b\" class=\"vexo.logging.AsyncSink\"><sink ref=\"c\"/></sink>"
        "<sink name=\"c\" class=\"vexo.logging.AsyncSink\"><sink ref=\"a\"/></sink>"
        "<root level=\"INFO\"><sink ref=\"b\"/></root></vexo-logconf>");
    EXPECT_TRUE(isDefault(*p.settings));
    // The root enters the cycle at b, so the path is b, c, a and back to b. That is why the
    // message names b, although a comes first in the document.
    EXPECT_NE(p.diagnostics.find("Cyclic <sink> reference to sink 'b'"), std::string::npos) << p.diagnostics;
}

TEST(InternalDiagnostics, LineFormat) {
    CapturedDiagnostics captured;
    // The path is cut after its last slash or backslash, whichever platform the test runs on;
    // a/b\c.cpp below mixes the two and gives c.cpp.
    report_internal(InternalWarn, "text\n", "C:\\src\\dir\\file.cpp", 42, "f");
    report_internal(InternalError, "more\n", "/src/dir/other.cpp", 7, "f");
    report_internal(InternalInfo, "info\n", "plain.cpp", 1, "f");
    report_internal(9, "odd\n", "a/b\\c.cpp", 2, "f");
    EXPECT_EQ(captured.text(),
              ">>>>>>>>|- WARN in [vexo-logconf:file.cpp:42] - text\n"
              ">>>>>>>>|- ERROR in [vexo-logconf:other.cpp:7] - more\n"
              ">>>>>>>>|- INFO in [vexo-logconf:plain.cpp:1] - info\n"
              ">>>>>>>>|- ??? in [vexo-logconf:c.cpp:2] - odd\n");
    captured.clear();
    report_internal(InternalError, std::string(5000, 'x').c_str(), "long.cpp", 1, "f");
    // The 5000 characters are cut so that prefix, text and the final line feed together make 4095.
    EXPECT_EQ(captured.text().size(), 4095u);
    EXPECT_EQ(captured.text().back(), '\n');
    captured.clear();
    try {
        throw std::runtime_error("why");
    } catch (...) {
        // Called inside the handler because the exception is not passed as an argument: the
        // function has to get it from the one currently being handled.
        report_internal_exception("context", "x.cpp", 3, "f");
    }
    EXPECT_EQ(captured.text().rfind(">>>>>>>>|- ERROR in [vexo-logconf:x.cpp:3] - context:\n", 0), 0u);
    EXPECT_NE(captured.text().find("why"), std::string::npos);
    captured.clear();
    try {
        throw 5;
    } catch (...) {
        report_internal_exception("context", "x.cpp", 3, "f");
    }
    // An int has no what(), so a fixed text takes the place of the message.
    EXPECT_EQ(captured.text(), ">>>>>>>>|- ERROR in [vexo-logconf:x.cpp:3] - context:\n unknown exception.\n");
}

// The logging library's own failures for want of threads (an asynchronous sink's worker) or memory
// (a record that could not be queued) end their report with the record that names the cause.
TEST(InternalDiagnostics, ShortageOfThreadsOrMemoryIsNamed) {
    CapturedDiagnostics captured;
    // Takes any callable, throws through it and returns the report of that single failure;
    // clearing first keeps the earlier reports out.
    const auto reportOf = [&](auto failure) {
        captured.clear();
        try {
            failure();
        } catch (...) {
            report_internal_exception("XML analysis error", "x.cpp", 3, "f");
        }
        return captured.text();
    };
    const std::string threads = reportOf([] {
        // The shortage arrives as a plain runtime_error, so its type does not tell the cause; the
        // system's wording at the end of the message does.
        throw std::runtime_error(
            "Cannot start the worker thread of the asynchronous sink 'a': Resource temporarily unavailable");
    });
    EXPECT_NE(threads.find("Resource temporarily unavailable\n"), std::string::npos) << threads;
    EXPECT_NE(threads.find("\nOut of threads: a thread could not be started"), std::string::npos) << threads;
    EXPECT_EQ(threads.back(), '\n');
    const std::string memory = reportOf([] { throw std::bad_alloc(); });
    EXPECT_NE(memory.find("\nOut of memory: an allocation failed"), std::string::npos) << memory;
    // An ordinary error must not get the extra record about a shortage.
    EXPECT_EQ(reportOf([] { throw std::runtime_error("why"); }).find("Out of "), std::string::npos);
}

}  // namespace
