// The log capture: which records reach it, and how a test program installs it.

#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using vexo::logging::Level;
using vexo::logging::Logger;
using vexo::testing::captureLoggers;
using vexo::testing::LogCapture;

namespace {

// Captured names no level, and the first test shows that it then takes records from TRACE up;
// Quiet starts at WARN. The repeat test passes this same list again, so a change here affects
// both.
const std::vector<vexo::testing::CapturedLogger> kLoggers{{"Captured"}, {"Quiet", Level::WARN}};
// Runs during static initialization, before main and so before a test obtains a logger;
// captureLoggers throws std::logic_error once logging is configured. It must stay below kLoggers,
// since globals of one file are initialized in order.
const bool logsCaptured = captureLoggers(kLoggers);

TEST(LogCapture, TakesTheNamedLoggersWithTheirDescendantsFromTheirLevelOn) {
    LogCapture log;
    VEXO_LOG_TRACE(Logger::getLogger("Captured")) << "trace of the named logger";
    VEXO_LOG_DEBUG(Logger::getLogger("Captured.Below.Deeper")) << "debug of a descendant";
    VEXO_LOG_INFO(Logger::getLogger("CapturedNot")) << "a name that only starts alike";
    VEXO_LOG_INFO(Logger::getLogger("Quiet")) << "below the level asked for";
    VEXO_LOG_WARN(Logger::getLogger("Quiet.Child")) << "at the level asked for";
    VEXO_LOG_WARN(Logger::getLogger("Elsewhere")) << "another logger";

    // Three of the six records: the TRACE, the DEBUG and the WARN of Quiet.Child. CapturedNot
    // shares only a prefix, as a descendant needs a dot after the name.
    EXPECT_EQ(log.lines().size(), 3u) << log.text();
    EXPECT_TRUE(log.has("TRACE", "Captured: trace of the named logger"));
    EXPECT_TRUE(log.has("DEBUG", "Captured.Below.Deeper: debug of a descendant"));
    EXPECT_TRUE(log.has("WARN", "Quiet.Child: at the level asked for"));
    // A WARN record and this text are both captured, but in different records; has() needs level
    // and text in the same one.
    EXPECT_FALSE(log.has("WARN", "debug of a descendant"));
    EXPECT_EQ(log.count("only starts alike"), 0u);
    EXPECT_EQ(log.count("below the level"), 0u);
    EXPECT_EQ(log.count("another logger"), 0u);
}

TEST(LogCapture, EachLiveCaptureSeesWhatIsWrittenDuringItsLife) {
    const auto logger = Logger::getLogger("Captured.Life");
    VEXO_LOG_INFO(logger) << "before both";
    LogCapture outer;
    VEXO_LOG_INFO(logger) << "outer only";
    {
        LogCapture inner;
        VEXO_LOG_INFO(logger) << "both";
        EXPECT_EQ(inner.lines().size(), 1u) << inner.text();
        EXPECT_EQ(inner.count("both"), 1u);
    }
    VEXO_LOG_INFO(logger) << "outer again";
    EXPECT_EQ(outer.count("before both"), 0u);
    // "outer only", "both" and "outer again": the inner capture takes nothing away from the outer
    // one.
    EXPECT_EQ(outer.lines().size(), 3u) << outer.text();
    outer.clear();
    EXPECT_EQ(outer.text(), "");
    VEXO_LOG_INFO(logger) << "after clearing";
    EXPECT_EQ(outer.count("after clearing"), 1u);
}

TEST(LogCapture, CollectsRecordsFromSeveralThreads) {
    LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run.
        threads.emplace_back([t] {
            const auto logger = Logger::getLogger("Captured.Threads");
            for (int i = 0; i < 250; ++i) VEXO_LOG_INFO(logger) << "thread " << t << " record " << i;
        });
    }
    // Joining first makes the count final: 4 threads times 250 records are 1000.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(log.count("Captured.Threads: thread "), 1000u);
}

TEST(LogCapture, HandsEachRecordOverBeforeTheLoggingCallReturns) {
    const auto logger = Logger::getLogger("Captured.Hold");
    std::vector<std::string> seen;
    // seen is declared before log, so it outlives the callback that refers to it.
    LogCapture log([&](const std::string& record) { seen.push_back(record); });
    VEXO_LOG_INFO(logger) << "first";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("Captured.Hold: first"), std::string::npos) << seen[0];
    VEXO_LOG_WARN(logger) << "second";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].find("[WARN"), std::string::npos) << seen[1];
    EXPECT_EQ(log.lines().size(), 2u) << log.text();
}

TEST(CaptureLoggers, RepeatingTheSameLoggersIsHarmlessAnyOtherSetIsRefused) {
    EXPECT_TRUE(logsCaptured);
    EXPECT_TRUE(captureLoggers(kLoggers));
    EXPECT_THROW(captureLoggers({{"Captured"}}), std::logic_error);
    // The names match, but DEBUG differs from the level Captured was installed with.
    EXPECT_THROW(captureLoggers({{"Captured", Level::DEBUG}, {"Quiet", Level::WARN}}), std::logic_error);
}

TEST(CaptureLoggers, RefusesNamesThatAreNoLoggerNames) {
    for (const char* name : {"1abc", "a..b", "a.", ".a", "a b", "a\"/><root", "vexo.io.*"}) {
        // std::invalid_argument derives from std::logic_error, and a plain logic_error for a
        // differing set would fail here, so names are checked before sets are compared.
        EXPECT_THROW(captureLoggers({{name}}), std::invalid_argument) << name;
    }
    EXPECT_THROW(captureLoggers({{"Twice"}, {"Twice", Level::INFO}}), std::invalid_argument);
}

TEST(CaptureLoggers, LeavesNoConfigurationBehindForStartedPrograms) {
    // Started programs inherit the environment, and captureLoggers has already run at this point.
    EXPECT_EQ(std::getenv("VEXO_LOGGING_LOGCONF_PATH"), nullptr);
}

}  // namespace
