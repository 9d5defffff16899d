#pragma once
// Named loggers with a level check before every record.
//
//   auto log = vexo::logging::Logger::getLogger("vexo.algorithm.Example");
//   VEXO_LOG_INFO(log) << "read " << n << " frames";
//
// Operands of a disabled statement are never formatted.
//
// The configuration (XML, root element "vexo-logconf") is read once, when the
// first logger is obtained, from the first of: the program's exported hooks
// vexo_logging_get_logconf / vexo_logging_get_logconf_path, the file named by
// VEXO_LOGGING_LOGCONF_PATH, "<executable>-vexo-logconf.xml",
// "vexo-logconf.xml" beside the executable, or the built-in default (INFO and
// above to the console: WARN and above on standard error). Problems of the
// logging library itself are written to standard error as diagnostics lines;
// a failing sink never throws into the program.

#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace vexo::logging {

struct Level {
    enum type { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5 };
};

/// Supplies the program's logging configuration as XML text (root element "vexo-logconf"),
/// ahead of every other source. It takes effect only before the configuration is read, that
/// is before the first logger is obtained: call it first thing in main. Returns false when the
/// configuration was read already (the text is then ignored). Thread-safe.
bool useConfiguration(std::string xmlText);

/// The message (the record's text after "<logger name>: ") of the last record at ERROR or above
/// that the calling thread logged since it last called this or forgetThisThreadsError, whether
/// its logger's sinks wrote it or not; "" when there is none. A step that reports a failure in
/// an ERROR record and then as an event leaves that record here for whoever takes the event on
/// the same thread (the dataflow framework, which names it with the event). Thread-safe: each
/// thread has its own.
std::string takeThisThreadsError();

/// Forgets the calling thread's last ERROR record, so that the next takeThisThreadsError names
/// only a later one; a step that begins calls it.
void forgetThisThreadsError() noexcept;

/// What a sink receives: the complete record line (with its final line feed) and its level.
struct LogEvent {
    std::string text;
    Level::type level;
};

class Logger {
public:
    class Impl;

    static Logger getLogger(const char* name);
    static Logger getLogger(const std::string& name) { return getLogger(name.c_str()); }

    bool isEnabled(Level::type level) const;
    /// Whether a record at `level` is made at all: where a sink writes it, and always at ERROR or
    /// above, which the calling thread keeps (takeThisThreadsError) whether a sink writes it or not.
    bool isKept(Level::type level) const;
    /// Level-checked record; never throws a sink's failure into the caller's code path
    /// other than through the documented validation errors.
    void log(Level::type level, const char* message) const;
    /// Hands the text to the sinks without the threshold test (per-sink levels apply).
    void write(Level::type level, const std::string& text) const;

    const std::string& name() const;

    explicit Logger(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

/// One log statement; formats its operands only when enabled.
class LogStream {
public:
    LogStream(const Logger& logger, Level::type level);
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream();

    bool enabled() const { return enabled_; }
    std::ostream& stream();

    template <class T>
    LogStream& operator<<(const T& value) {
        if (enabled_) stream() << value;
        return *this;
    }
    LogStream& operator<<(std::ostream& (*manip)(std::ostream&)) {
        if (enabled_) stream() << manip;
        return *this;
    }

private:
    void reportStreamingException() noexcept;

    const Logger* logger_;
    Level::type level_;
    bool enabled_;
    std::optional<std::ostringstream> stream_;
};

}  // namespace vexo::logging

#define VEXO_LOG(logger, lvl) ::vexo::logging::LogStream((logger), ::vexo::logging::Level::lvl)
#define VEXO_LOG_TRACE(logger) VEXO_LOG(logger, TRACE)
#define VEXO_LOG_DEBUG(logger) VEXO_LOG(logger, DEBUG)
#define VEXO_LOG_INFO(logger) VEXO_LOG(logger, INFO)
#define VEXO_LOG_WARN(logger) VEXO_LOG(logger, WARN)
#define VEXO_LOG_ERROR(logger) VEXO_LOG(logger, ERROR)
#define VEXO_LOG_FATAL(logger) VEXO_LOG(logger, FATAL)
