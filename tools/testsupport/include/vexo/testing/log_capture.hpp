#pragma once
// The log records of chosen loggers, collected for a test to check.
//
//   #include "vexo/testing/log_capture.hpp"             // target: testsupport
//
//   // Once per test program, at namespace scope of one of its sources: which loggers
//   // (a name covers its dotted descendants; "" is every logger) go into the capture,
//   // from which level on. Every other logger writes INFO and above to the console.
//   const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"TraceTop"}});
//
//   TEST(Reader, WarnsOnce) {
//       vexo::testing::LogCapture log;                   // collects while alive
//       readSomething();
//       EXPECT_EQ(log.count("frame 3 is empty"), 1u);
//       EXPECT_TRUE(log.has("WARN", "frame 3 is empty"));
//   }
//
// The logging library reads its configuration once per process, when the first
// logger is obtained; captureLoggers supplies it through the library's ordinary
// lookup (the configuration-file environment variable, set only for that moment),
// so it must run before anything obtains a logger: a namespace-scope initializer
// does. Captured records go only into the capture (records written while no
// LogCapture is alive are dropped), in the library's record format
// "<time> [tid=0x..] [LEVEL] logger.name: message". The logging library's own
// diagnostics lines reach the capture too.

#include "vexo/logging/logger.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vexo::testing {

/// A logger, with its dotted descendants, whose records of `level` and above go into
/// the capture. The empty name stands for every logger (the root).
struct CapturedLogger {
    std::string name;
    logging::Level::type level = logging::Level::TRACE;
};

/// Installs the test program's logging configuration. Returns true, so that a
/// namespace-scope constant can run it before the tests. Calling it again with the
/// same loggers does nothing. Throws std::logic_error when logging was configured
/// before (a logger was obtained first, or the program exports its own configuration
/// hook) or by a call with other loggers; std::invalid_argument for an invalid logger
/// name. Not thread-safe: call it before threads log.
bool captureLoggers(const std::vector<CapturedLogger>& loggers);

/// Collects the captured records while it is alive (several may be alive at once;
/// each sees what is written during its own life). Thread-safe.
class LogCapture {
public:
    LogCapture();
    /// Also hands each record, as it is captured, to `onRecord`: in the thread that logs it and
    /// under the capture's locks, so that what it does happens before the logging call returns
    /// (a test's hold at a given moment of a run). It must not log, nor wait for a thread that logs.
    explicit LogCapture(std::function<void(const std::string&)> onRecord);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Everything collected so far, records with their final line feeds.
    std::string text() const;
    /// The collected lines (a record with line feeds in its message gives several).
    std::vector<std::string> lines() const;
    /// The lines that contain `part`.
    std::size_t count(const std::string& part) const;
    /// Whether a line of the level (e.g. "WARN") contains `part`.
    bool has(const std::string& level, const std::string& part) const;
    /// Forgets what was collected so far.
    void clear();

private:
    friend struct LogCaptureRegistry;
    void append(const char* text);

    mutable std::mutex mutex_;
    std::string text_;
    std::function<void(const std::string&)> onRecord_;
};

}  // namespace vexo::testing
