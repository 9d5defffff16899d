/*
 * Hands out named loggers and turns log statements into record lines for the configured sinks. The
 * first getLogger call builds the registry, which loads the configuration; later calls return the
 * stored logger of that name. A LogStream collects its operands and passes the text on when it is
 * destroyed, and Logger::Impl::log then formats one line and offers it to the sinks. Loggers are
 * immutable once made, so logging takes no registry lock; the last error text is kept per thread.
 */
#include "vexo/logging/logger.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/impl/logger_settings.hpp"
#include "vexo/logging/internal.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/sys/time_text.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <atomic>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace vexo::logging {

class Logger::Impl {
public:
    Impl(std::string n, Level::type t, std::vector<impl::SinkInfo> s)
        : name(std::move(n)), threshold(t), sinks(std::move(s)) {}

    void log(Level::type level, const std::string& message) const;

    const std::string name;
    const Level::type threshold;
    const std::vector<impl::SinkInfo> sinks;
};

namespace {

void checkLevel(Level::type level) {
    if (static_cast<unsigned>(level) > 5u) {
        VEXO_THROW(std::runtime_error(
            "Invalid logging level (ordinal value: " + std::to_string(static_cast<int>(level)) + ")"));
    }
}

// One segment: a letter, then letters, digits, '_' or '-'; segments joined by single dots.
bool isValidLoggerName(const char* name) {
    // Plain ASCII ranges keep the result independent of the locale. "a.b-1" passes; "", "a." and
    // "a..b" fail here, because each segment must begin with a letter.
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto isTail = [&](char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
    const char* p = name;
    for (;;) {
        if (!isLetter(*p)) return false;
        ++p;
        while (isTail(*p)) ++p;
        if (*p == '\0') return true;
        if (*p != '.') return false;
        ++p;
    }
}

std::string recordLine(const std::string& loggerName, Level::type level, const std::string& message) {
    static const char* const paddedNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    std::string line = sys::posix::toIsoExtendedString(sys::posix::currentLocalTime(),
                                                       sys::posix::FormatOption::SpaceSeparatedMicroseconds);
    // The 32 covers the 21 fixed characters and 11 digits of thread id; a longer id merely makes
    // the string grow.
    line.reserve(line.size() + 32 + loggerName.size() + message.size());
    line += " [tid=0x";
    char hex[16];
    // to_chars writes no terminating zero, so the digits are appended as the range up to end.
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, sys::currentThreadId(), 16);
    (void)ec;
    line.append(hex, end);
    line += "] [";
    // Indexing needs a level from 0 to 5, which Impl::log has checked before it calls this.
    line += paddedNames[level];
    line += "] ";
    line += loggerName;
    line += ": ";
    line += message;
    line += '\n';
    return line;
}

// The process-wide registry of loggers. Built on the first getLogger call: it
// loads the configuration, which creates the configured sinks.
// The console lock outlives the registry: a sink that a Logger value keeps alive
// after the registry is gone may still write to the console.
constinit std::mutex consoleLock;

struct Registry {
    // Guards the loggers map; the settings are not changed after construction.
    std::mutex lock;
    impl::LoggerSettings settings{&consoleLock};
    std::unordered_map<std::string, std::shared_ptr<const Logger::Impl>> loggers;
};

// Has no destructor to run and needs no dynamic initialisation, so it can still be read after the
// static holder is gone.
constinit std::atomic<bool> registryDestroyed{false};

struct RegistryHolder {
    // Keeps a failure instead of throwing it. A throwing constructor would leave the static
    // uninitialised, and each later getLogger would load the configuration again; this way they
    // all get the first exception.
    RegistryHolder() {
        try {
            registry = std::make_unique<Registry>();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    ~RegistryHolder() {
        // Set before the registry is freed, so that a getLogger call made during its destruction
        // gets an exception and not a half-destroyed map.
        registryDestroyed.store(true);
        registry.reset();
    }
    std::unique_ptr<Registry> registry;
    std::exception_ptr failure;
};

Registry& registry() {
    if (registryDestroyed.load()) {
        VEXO_THROW(std::logic_error("The logger registry has already been destroyed"));
    }
    static RegistryHolder holder;  // concurrent first callers wait until it is ready
    if (holder.failure) std::rethrow_exception(holder.failure);
    if (!holder.registry) VEXO_THROW(std::logic_error("The logger registry has already been destroyed"));
    return *holder.registry;
}

}  // namespace

namespace {
thread_local std::string thisThreadsError;
}  // namespace

std::string takeThisThreadsError() { return std::exchange(thisThreadsError, std::string()); }

void forgetThisThreadsError() noexcept { thisThreadsError.clear(); }

void Logger::Impl::log(Level::type level, const std::string& message) const {
    checkLevel(level);
    // Must come before the return below: an error is remembered even when the logger has no sinks.
    if (level >= Level::ERROR) thisThreadsError = message;
    // A logger without sinks has threshold FATAL, so a FATAL record passes the first test and is
    // stopped by the second.
    if (level < threshold || sinks.empty()) return;
    // Built once, so that all sinks get the same time and text.
    const LogEvent event{recordLine(name, level, message), level};
    for (const auto& info : sinks) {
        // The threshold admits what the most permissive sink takes. With sinks at INFO and ERROR,
        // a WARN record goes to the first alone.
        if (info.level > level) continue;
        try {
            info.sink->write(event);
        } catch (...) {
            // A failing sink must not take the program (or the other sinks) down.
            impl::report_internal_exception(("Log sink failure for logger '" + name + "'").c_str(), __FILE__, __LINE__,
                                            __func__);
        }
    }
}

Logger Logger::getLogger(const char* name) {
    Registry& reg = registry();
    if (name == nullptr) VEXO_THROW(std::runtime_error("Invalid logger name: <NULL>"));
    // Held until the return, so that two threads asking for the same new name share one Impl.
    std::lock_guard lock(reg.lock);
    // A hit needs no name check, since names are validated before they are stored.
    if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return Logger(it->second);
    if (!isValidLoggerName(name)) {
        VEXO_THROW(std::runtime_error(std::string("Invalid logger name: \"") + name + "\""));
    }
    auto [level, sinks] = reg.settings.get_logger_settings(name);
    // The threshold is the stricter of the logger's level and its lowest sink level: level DEBUG
    // with sinks at INFO and WARN gives INFO. Records that no sink would take are thus refused
    // before they are formatted.
    Level::type lowest = Level::FATAL;
    for (const auto& s : sinks) lowest = std::min(lowest, s.level);
    const Level::type threshold = std::max(level, lowest);
    auto impl = std::make_shared<const Impl>(name, threshold, std::move(sinks));
    reg.loggers.emplace(name, impl);
    return Logger(std::move(impl));
}

bool Logger::isEnabled(Level::type level) const {
    checkLevel(level);
    return level >= impl_->threshold;
}

bool Logger::isKept(Level::type level) const { return level >= Level::ERROR || isEnabled(level); }

void Logger::log(Level::type level, const char* message) const {
    if (isKept(level)) impl_->log(level, message != nullptr ? std::string(message) : std::string());
}

void Logger::write(Level::type level, const std::string& text) const { impl_->log(level, text); }

const std::string& Logger::name() const { return impl_->name; }

// Keeps a pointer to the logger, which must outlive the statement. The decision is taken once,
// here, and holds for all operands.
LogStream::LogStream(const Logger& logger, Level::type level)
    : logger_(&logger), level_(level), enabled_(logger.isKept(level)) {}

std::ostream& LogStream::stream() {
    if (!stream_) stream_.emplace();
    return *stream_;
}

// Writes the record at the end of the statement. If an operand's output operator throws, this runs
// during unwinding and writes the text gathered so far. Nothing may escape, because an exception
// leaving a destructor ends the program.
LogStream::~LogStream() {
    if (enabled_) {
        try {
            // Creates the stream if no operand did, so that an enabled statement without operands
            // gives an empty record.
            stream();
            logger_->write(level_, stream_->str());
        } catch (...) {
            reportStreamingException();
        }
    }
    stream_.reset();
}

// Rethrows the exception in flight to learn its type, so it may be called only from a catch block.
// The description goes to the same logger at ERROR; a second failure while doing so is dropped.
void LogStream::reportStreamingException() noexcept {
    try {
        try {
            throw;
        } catch (const boost::exception& e) {
            logger_->log(Level::ERROR, boost::diagnostic_information(e).c_str());
        } catch (const std::exception& e) {
            logger_->log(Level::ERROR, boost::diagnostic_information(e).c_str());
        } catch (...) {
            logger_->log(Level::ERROR, "Unknown exception during logger IO streaming");
        }
    } catch (...) {
    }
}

}  // namespace vexo::logging
