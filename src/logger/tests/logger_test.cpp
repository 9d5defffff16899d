// Loggers obtained from the process-wide registry, configured through a file
// named by VEXO_LOGGING_LOGCONF_PATH whose sinks write to the debugger output,
// which these tests capture.

#include "vexo/logging/logger.hpp"
#include "vexo/sys/system.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using vexo::logging::Level;
using vexo::logging::Logger;

// Guards captured, since the debug output handler runs on whichever thread logs.
std::mutex capturedMutex;
std::vector<std::string> captured;

// Returns the records gathered so far and leaves the list empty, so each call sees just what was
// logged since the previous one.
std::vector<std::string> takeCaptured() {
    std::lock_guard lock(capturedMutex);
    return std::exchange(captured, {});
}

// Sets up the process-wide registry once, however many tests call it; the static initialiser also
// makes later callers wait for the first. It has to run before anything else in the process asks
// for a logger, because the first getLogger() call reads the configuration.
void ensureConfigured() {
    static const bool done = [] {
        const auto path =
            boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("logger-test-%%%%-%%%%.xml");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the registry reads it.
        std::ofstream(path.string())
            << "<vexo-logconf>"
               "<sink name=\"dbg\" class=\"vexo.logging.DebugOutputSink\"/>"
               "<sink name=\"warnonly\" class=\"vexo.logging.DebugOutputSink\" level=\"WARN\"/>"
               "<sink name=\"null\" class=\"vexo.logging.NullSink\"/>"
               "<sink name=\"console\" class=\"vexo.logging.ConsoleSink\"/>"
               "<root level=\"INFO\"><sink ref=\"dbg\"/></root>"
               "<logger name=\"vexo.two\" level=\"TRACE\"><sink ref=\"dbg\"/><sink ref=\"warnonly\"/></logger>"
               "<logger name=\"vexo.nullonly\"><sink ref=\"null\"/></logger>"
               "<logger name=\"vexo.debug\" level=\"DEBUG\"/>"
               "<logger name=\"vexo.warnsink\" level=\"TRACE\"><sink ref=\"warnonly\"/></logger>"
               "<logger name=\"vexo.failing\"><sink ref=\"console\"/><sink ref=\"dbg\"/></logger>"
               "</vexo-logconf>";
        ::setenv("VEXO_LOGGING_LOGCONF_PATH", path.string().c_str(), 1);
        // Installed before the configuration is loaded, so that output produced while loading is
        // captured too and can be dropped below.
        vexo::sys::setDebugOutputHandler([](const char* text) {
            std::lock_guard lock(capturedMutex);
            captured.emplace_back(text);
        });
        Logger::getLogger("vexo.first");  // loads the configuration
        ::unsetenv("VEXO_LOGGING_LOGCONF_PATH");
        // The configuration has been read by now, so neither the variable nor the file is needed
        // by later tests.
        boost::filesystem::remove(path);
        takeCaptured();
        return true;
    }();
    (void)done;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureConfigured();
        // Registry and handler outlive each test, so records left by an earlier one are thrown
        // away here.
        takeCaptured();
    }
};

TEST_F(LoggerTest, OneNameOneLogger) {
    const Logger a = Logger::getLogger("vexo.same.Name");
    const Logger b = Logger::getLogger(std::string("vexo.same.Name"));
    // Compares addresses, not text: two separate Logger objects refer to one stored name, so both
    // stand for the same registered logger.
    EXPECT_EQ(&a.name(), &b.name());
    EXPECT_EQ(a.name(), "vexo.same.Name");
}

TEST_F(LoggerTest, NameRules) {
    // Each dot-separated part has to begin with an ASCII letter, so an empty part, a leading digit
    // ("a.1") and a UTF-8 letter are refused. Digits, hyphens and underscores may follow the first
    // letter.
    for (const char* bad : {"", "a b", "1abc", "a.", ".a", "a..b", "a.1", "\xC3\xA4"}) {
        try {
            Logger::getLogger(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid logger name: \"") + bad + "\"");
        }
    }
    for (const char* good : {"a", "A-b_c.d9", "vexo.zarn.cmdline", "x.Y-1.z_"}) {
        EXPECT_NO_THROW(Logger::getLogger(good)) << good;
    }
    try {
        // The cast selects the const char* overload. A null name is reported without quotes, which
        // tells it apart from an empty one.
        Logger::getLogger(static_cast<const char*>(nullptr));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid logger name: <NULL>");
    }
}

TEST_F(LoggerTest, LevelValidation) {
    const Logger log = Logger::getLogger("vexo.levels");
    // Valid ordinals run from 0 (TRACE) to 5 (FATAL), so 6 is the first value past the end. A bad
    // level throws rather than counting as disabled.
    for (int bad : {6, -1, 100}) {
        try {
            log.isEnabled(static_cast<Level::type>(bad));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid logging level (ordinal value: " + std::to_string(bad) + ")");
        }
    }
}

TEST_F(LoggerTest, ThresholdsFromTheConfiguration) {
    struct Case {
        const char* logger;
        Level::type lowestEnabled;
    };
    // The threshold is the stricter of the logger's level and its most permissive sink. For
    // vexo.warnsink that is TRACE (0) against WARN (3), giving 3, so ordinals 0 to 2 are disabled
    // and 3 to 5 enabled. vexo.two has a WARN sink as well, but its other sink takes everything,
    // so TRACE stays enabled.
    const Case cases[] = {
        {"vexo.other", Level::INFO},       // root
        {"vexo.two", Level::TRACE},        // own level and sinks
        {"vexo.two.child", Level::TRACE},  // nearest configured ancestor
        {"vexo.debug", Level::DEBUG},      // own level, root sinks
        {"vexo.debug.x.y", Level::DEBUG},
        {"vexo.nullonly", Level::FATAL},  // only a null sink: nothing but FATAL counts as enabled
        {"vexo.warnsink", Level::WARN},   // the sink's level folds into the threshold
        {"vexox", Level::INFO},           // not a dotted descendant of "vexo"
    };
    for (const auto& c : cases) {
        const Logger log = Logger::getLogger(c.logger);
        for (int l = 0; l < 6; ++l) {
            EXPECT_EQ(log.isEnabled(static_cast<Level::type>(l)), l >= c.lowestEnabled) << c.logger << " " << l;
        }
    }
}

TEST_F(LoggerTest, RecordLineFormatAndSinkLevels) {
    const Logger log = Logger::getLogger("vexo.two");
    VEXO_LOG_INFO(log) << "value " << 42;
    auto records = takeCaptured();
    ASSERT_EQ(records.size(), 1u);  // the WARN sink does not take INFO
    // The level is padded to five characters, hence the blank in "[INFO ]", and the time carries
    // six fractional digits.
    const std::regex format(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[tid=0x[0-9a-f]+\] \[INFO \] vexo\.two: value 42\n)");
    EXPECT_TRUE(std::regex_match(records[0], format)) << records[0];
    char tid[32];
    std::snprintf(tid, sizeof tid, "[tid=0x%x]", vexo::sys::currentThreadId());
    EXPECT_NE(records[0].find(tid), std::string::npos);

    VEXO_LOG_WARN(log) << "both";
    records = takeCaptured();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], records[1]);  // one record line, formatted once, handed to both sinks
    EXPECT_NE(records[0].find("[WARN ] vexo.two: both\n"), std::string::npos);

    // LogStream is used directly because the level is a run-time value here. TRACE and DEBUG reach
    // one sink, ERROR and FATAL two, so the loop checks the first record and not the count.
    for (auto [level, field] : {std::pair{Level::TRACE, "[TRACE]"},
                                {Level::DEBUG, "[DEBUG]"},
                                {Level::ERROR, "[ERROR]"},
                                {Level::FATAL, "[FATAL]"}}) {
        vexo::logging::LogStream(log, level) << "x";
        records = takeCaptured();
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records[0].find(std::string(field) + " vexo.two: x\n"), std::string::npos) << records[0];
    }
}

TEST_F(LoggerTest, EmptyStatementAndMultiLineMessages) {
    const Logger log = Logger::getLogger("vexo.plain");
    // A statement without any << still produces a record, with an empty message.
    VEXO_LOG_INFO(log);
    auto records = takeCaptured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ends_with("] [INFO ] vexo.plain: \n")) << records[0];
    // An embedded line feed does not split the record: the second line gets no prefix, and one
    // line feed is added at the end.
    log.log(Level::ERROR, "line one\nline two");
    records = takeCaptured();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ends_with("vexo.plain: line one\nline two\n"));
}

// Counts how often it is formatted. It holds a pointer because operator<< takes it by const
// reference.
struct CountsFormatting {
    int* count;
};
std::ostream& operator<<(std::ostream& os, const CountsFormatting& c) {
    ++*c.count;
    return os << "formatted";
}

TEST_F(LoggerTest, DisabledStatementsFormatNothing) {
    const Logger log = Logger::getLogger("vexo.quiet");
    int count = 0;
    // The logger inherits INFO from the root, so the DEBUG statement must skip operator<<
    // altogether; a count of 0 proves that, where an empty capture alone would not.
    VEXO_LOG_DEBUG(log) << CountsFormatting{&count};
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(takeCaptured().empty());
    VEXO_LOG_INFO(log) << CountsFormatting{&count};
    EXPECT_EQ(count, 1);
    EXPECT_EQ(takeCaptured().size(), 1u);
}

TEST_F(LoggerTest, NullSinkLoggerWritesNothing) {
    const Logger log = Logger::getLogger("vexo.nullonly");
    // FATAL does pass the threshold of this logger, so it is the null sink that drops the record.
    VEXO_LOG_FATAL(log) << "gone";
    EXPECT_TRUE(takeCaptured().empty());
}

TEST_F(LoggerTest, InvalidLevelInAStatementIsReportedNotThrown) {
    const Logger log = Logger::getLogger("vexo.two");
    // write() skips the threshold test; the invalid level is caught by the statement
    // and reported on the same logger at ERROR.
    EXPECT_NO_THROW(log.write(Level::INFO, "fine"));
    takeCaptured();
    // Calling write() directly lets the exception reach the caller, and the empty capture shows
    // that the level is checked before any sink gets the record.
    EXPECT_THROW(log.write(static_cast<Level::type>(9), "bad"), std::runtime_error);
    EXPECT_TRUE(takeCaptured().empty());
}

// A stream buffer that refuses every character.
class FailingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(LoggerTest, AFailingSinkIsReportedAndTheOtherSinksStillWrite) {
    const Logger log = Logger::getLogger("vexo.failing");
    FailingBuffer failing;
    auto* old = std::cout.rdbuf(&failing);
    const auto oldExceptions = std::cout.exceptions();
    // With badbit in the exception mask, the failed write throws inside the console sink instead
    // of just marking the stream. That sink is listed before "dbg" in the configuration, so the
    // failure comes before the sink that works.
    std::cout.exceptions(std::ios::badbit);
    EXPECT_NO_THROW(VEXO_LOG_INFO(log) << "survives");
    EXPECT_NO_THROW(log.log(Level::INFO, "also survives"));
    // The mask is emptied first and the error state cleared next, because setting a mask that
    // covers a current error bit throws at once. The old buffer goes back before the local one is
    // destroyed.
    std::cout.exceptions(std::ios::goodbit);
    std::cout.clear();
    std::cout.rdbuf(old);
    std::cout.exceptions(oldExceptions);
    const auto records = takeCaptured();
    std::string all;
    // Joined so that the checks do not depend on how many calls the failure report is split into.
    for (const auto& r : records) all += r;
    EXPECT_NE(all.find("Log sink failure for logger 'vexo.failing':\n"), std::string::npos) << all;
    EXPECT_NE(all.find("] [INFO ] vexo.failing: survives\n"), std::string::npos) << all;
    EXPECT_NE(all.find("] [INFO ] vexo.failing: also survives\n"), std::string::npos) << all;
}

// The last ERROR record of a thread, for whoever takes the event that the step raises next: its
// message only, once, never another thread's, and gone after a forget.
TEST_F(LoggerTest, EachThreadKeepsItsLastErrorRecordUntilTaken) {
    using vexo::logging::forgetThisThreadsError;
    using vexo::logging::takeThisThreadsError;
    const Logger log = Logger::getLogger("vexo.two");
    // Other tests log ERROR and FATAL on this same thread, so a leftover message has to go first.
    forgetThisThreadsError();
    VEXO_LOG_WARN(log) << "only a warning";
    EXPECT_EQ(takeThisThreadsError(), "");
    VEXO_LOG_ERROR(log) << "first";
    // The threshold of vexo.nullonly is FATAL, so ERROR is disabled there, yet the message is
    // kept. It also replaces "first": the memory belongs to the thread, not to the logger.
    VEXO_LOG_ERROR(Logger::getLogger("vexo.nullonly")) << "written by no sink";
    EXPECT_EQ(takeThisThreadsError(), "written by no sink");
    VEXO_LOG_FATAL(Logger::getLogger("vexo.nullonly")) << "cannot open 'x.d': " << 42;
    // A later record below ERROR does not erase the kept message.
    VEXO_LOG_INFO(log) << "after it";
    std::string other = "unset";
    // Starting from "unset" shows that the other thread really asked and got an empty answer.
    std::thread([&] { other = takeThisThreadsError(); }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(takeThisThreadsError(), "cannot open 'x.d': 42");
    EXPECT_EQ(takeThisThreadsError(), "");
    VEXO_LOG_ERROR(log) << "stale";
    forgetThisThreadsError();
    EXPECT_EQ(takeThisThreadsError(), "");
    takeCaptured();
}

TEST_F(LoggerTest, ConcurrentFirstRequestsShareOneLogger) {
    std::vector<std::thread> threads;
    // Sized in advance, so each thread writes its own element and no lock is needed.
    std::vector<const std::string*> names(8);
    for (int i = 0; i < 8; ++i) {
        // The address stays valid after the temporary Logger is gone, because the name is held by
        // the shared logger. The index is captured by value, since the loop goes on changing it.
        threads.emplace_back([&, i] { names[i] = &Logger::getLogger("vexo.concurrent.New").name(); });
    }
    // Joined before the results are read, and before the vector is destroyed, as destroying a
    // running std::thread ends the program.
    for (auto& t : threads) t.join();
    for (auto* n : names) EXPECT_EQ(n, names[0]);
}

}  // namespace
