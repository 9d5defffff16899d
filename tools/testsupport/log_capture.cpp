/*
 * Routes chosen loggers into memory so that a test can examine what they wrote. captureLoggers
 * generates a configuration that sends them to the debugger-output sink and loads it through an
 * environment variable, which works once per process and before any other logger is obtained.
 * While a LogCapture lives, the registry's handler passes it the text that arrives as debugger
 * output, from whichever logger it comes. Each capture keeps its own text under its own mutex, and
 * the queries work on a copy of it.
 */
#include "vexo/testing/log_capture.hpp"

#include "vexo/sys/system.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vexo::testing {

namespace {

const char* const kConfigurationVariable = "VEXO_LOGGING_LOGCONF_PATH";
// Configured only by captureLoggers: finding it enabled proves that the
// configuration in force is ours.
const char* const kProbeLogger = "vexoTestingLogCaptureProbe";

const char* levelText(logging::Level::type level) {
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    // The cast turns a negative level into a huge number, so one comparison rejects both ends of
    // the range.
    if (static_cast<unsigned>(level) > 5u) throw std::invalid_argument("captureLoggers: invalid level");
    return names[level];
}

// The logger-name syntax of the logging library; checked here so that a name can
// never change the configuration text around it.
bool isLoggerName(const std::string& name) {
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto isTail = [&](char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
    std::size_t i = 0;
    // Each pass takes one part between dots, which must begin with a letter: "a.b-1" passes, while
    // "", "a." and "a..b" fail at the start of a part.
    for (;;) {
        if (i >= name.size() || !isLetter(name[i])) return false;
        ++i;
        while (i < name.size() && isTail(name[i])) ++i;
        if (i == name.size()) return true;
        if (name[i] != '.') return false;
        ++i;
    }
}

void checkLoggers(const std::vector<CapturedLogger>& loggers) {
    std::set<std::string> seen;
    for (const auto& logger : loggers) {
        // The empty name stands for the root logger, so it skips the syntax check but may still
        // occur only once.
        if (!logger.name.empty() && !isLoggerName(logger.name)) {
            throw std::invalid_argument("captureLoggers: invalid logger name \"" + logger.name + "\"");
        }
        if (!seen.insert(logger.name).second) {
            throw std::invalid_argument("captureLoggers: logger \"" + logger.name + "\" given twice");
        }
        // Called only for its exception, so that a bad level is reported before anything is
        // configured.
        levelText(logger.level);
    }
}

std::string configurationText(const std::vector<CapturedLogger>& loggers) {
    // Stays in force unless an entry with an empty name replaces it, so loggers that were not
    // asked for go to the console from INFO up.
    std::string root = "<root level=\"INFO\"><sink ref=\"console\"/></root>";
    std::string named;
    for (const auto& logger : loggers) {
        const std::string level = levelText(logger.level);
        if (logger.name.empty()) {
            root = "<root level=\"" + level + "\"><sink ref=\"capture\"/></root>";
        } else {
            named += "<logger name=\"" + logger.name + "\" level=\"" + level + "\"><sink ref=\"capture\"/></logger>";
        }
    }
    return "<vexo-logconf>"
           "<sink name=\"console\" class=\"vexo.logging.ConsoleSink\"/>"
           "<sink name=\"capture\" class=\"vexo.logging.DebugOutputSink\"/>" +
           root + named + "<logger name=\"" + kProbeLogger + "\" level=\"TRACE\"><sink ref=\"capture\"/></logger>" +
           "</vexo-logconf>";
}

// Order counts: {a, b} and {b, a} are different, and captureLoggers then throws on the second
// call.
bool sameLoggers(const std::vector<CapturedLogger>& a, const std::vector<CapturedLogger>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CapturedLogger& x, const CapturedLogger& y) {
        return x.name == y.name && x.level == y.level;
    });
}

// Makes the logging library read `text` as its configuration: it looks the
// variable up once, when the first logger is obtained, which happens here.
void loadConfiguration(const std::string& text) {
    // The directory goes when this function ends, so the file can be read only during the
    // getLogger call below.
    const ScratchDirectory directory("vexo-logconf");
    const std::string file = directory.write("logconf.xml", text).string();
    std::optional<std::string> previous;
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    if (const char* value = std::getenv(kConfigurationVariable)) previous = value;
    ::setenv(kConfigurationVariable, file.c_str(), 1);
    try {
        logging::Logger::getLogger(kProbeLogger);
    } catch (...) {
        previous ? ::setenv(kConfigurationVariable, previous->c_str(), 1) : ::unsetenv(kConfigurationVariable);
        throw;
    }
    // Programs that the test starts must not inherit the test's configuration.
    previous ? ::setenv(kConfigurationVariable, previous->c_str(), 1) : ::unsetenv(kConfigurationVariable);
}

}  // namespace

bool captureLoggers(const std::vector<CapturedLogger>& loggers) {
    static std::optional<std::vector<CapturedLogger>> installed;
    checkLoggers(loggers);
    if (installed) {
        if (sameLoggers(*installed, loggers)) return true;
        throw std::logic_error("captureLoggers: the test program's logging is already configured for other loggers");
    }
    loadConfiguration(configurationText(loggers));
    if (!logging::Logger::getLogger(kProbeLogger).isEnabled(logging::Level::TRACE)) {
        throw std::logic_error(
            "captureLoggers: logging was configured before (a logger was obtained first, or the program exports a "
            "configuration hook)");
    }
    // Recorded only once the probe has answered, so a call that threw is not taken for a success
    // by the next one.
    installed = loggers;
    return true;
}

// The live captures. The debugger-output handler is installed while there is one;
// the handler appends under `lock`, so a capture is never written after it left.
struct LogCaptureRegistry {
    // The first capture's constructor creates the registry, which therefore outlives even captures
    // of static storage duration.
    static LogCaptureRegistry& instance() {
        static LogCaptureRegistry registry;
        return registry;
    }

    void add(LogCapture* capture) {
        std::lock_guard handlerLock(handlerMutex);
        {
            std::lock_guard listLock(lock);
            captures.push_back(capture);
        }
        sys::setDebugOutputHandler([this](const char* text) { dispatch(text); });
    }

    void remove(LogCapture* capture) {
        // Held over both the list change and the handler change. Otherwise a capture added after
        // the list was found empty could lose the handler it had just installed.
        std::lock_guard handlerLock(handlerMutex);
        bool empty = false;
        {
            std::lock_guard listLock(lock);
            captures.erase(std::remove(captures.begin(), captures.end(), capture), captures.end());
            empty = captures.empty();
        }
        // Outside `lock`: the handler runs under the debugger-output lock and takes `lock`.
        if (empty) sys::setDebugOutputHandler({});
    }

    void dispatch(const char* text) {
        // Held while the captures' callbacks run, so a callback must not create or destroy a
        // LogCapture: that would take `lock` again on the same thread.
        std::lock_guard listLock(lock);
        for (LogCapture* capture : captures) capture->append(text);
    }

    std::mutex handlerMutex;  // orders installing and removing the handler
    std::mutex lock;          // guards `captures`
    std::vector<LogCapture*> captures;
};

LogCapture::LogCapture() { LogCaptureRegistry::instance().add(this); }

// The callback is stored before registration, since another thread's record may arrive as soon as
// add has run.
LogCapture::LogCapture(std::function<void(const std::string&)> onRecord) : onRecord_(std::move(onRecord)) {
    LogCaptureRegistry::instance().add(this);
}

LogCapture::~LogCapture() { LogCaptureRegistry::instance().remove(this); }

void LogCapture::append(const char* text) {
    {
        std::lock_guard lock(mutex_);
        text_ += text;
    }
    // Called after mutex_ is released, so the callback may query or clear this capture, whose text
    // already includes the record.
    if (onRecord_) onRecord_(text);
}

std::string LogCapture::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::vector<std::string> LogCapture::lines() const {
    std::istringstream in(text());
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Counts lines, not occurrences: a line holding `part` twice counts once, and an empty `part`
// matches each line.
std::size_t LogCapture::count(const std::string& part) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

bool LogCapture::has(const std::string& level, const std::string& part) const {
    for (const auto& line : lines()) {
        // The bracket is left open after the level, so padding may follow it: "WARN" matches
        // "[WARN ]" as well as "[WARN]".
        if (line.find("[" + level) != std::string::npos && line.find(part) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
}

}  // namespace vexo::testing
