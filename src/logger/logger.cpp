// Provisional implementation: default configuration only (INFO to stdout, WARN
// and above to stderr). The configured registry replaces it.
#include "vexo/logging/logger.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <unistd.h>
#include <sys/syscall.h>

namespace vexo::logging {

class Logger::Impl {
public:
    std::string name;
    Level::type threshold = Level::INFO;
};

namespace {
const char* levelName(Level::type l) {
    static const char* names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    return names[l];
}
void checkLevel(Level::type level) {
    if (static_cast<unsigned>(level) > 5u) {
        VEXO_THROW(std::runtime_error("Invalid logging level (ordinal value: " +
                                      std::to_string(static_cast<int>(level)) + ")"));
    }
}
std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}
std::string recordLine(const std::string& logger, Level::type level, const std::string& msg) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    const auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    char head[96];
    std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%06lld [tid=0x%lx] [%s] ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us), static_cast<unsigned long>(syscall(SYS_gettid)),
                  levelName(level));
    return head + logger + ": " + msg + "\n";
}
}  // namespace

Logger Logger::getLogger(const char* name) {
    if (name == nullptr) VEXO_THROW(std::runtime_error("Invalid logger name: <NULL>"));
    static std::mutex m;
    static std::map<std::string, std::shared_ptr<const Impl>> registry;
    static const std::regex pattern(R"([A-Za-z][A-Za-z0-9_\-]*(\.[A-Za-z][A-Za-z0-9_\-]*)*)");
    std::lock_guard lock(m);
    auto it = registry.find(name);
    if (it != registry.end()) return Logger(it->second);
    if (!std::regex_match(name, pattern)) {
        VEXO_THROW(std::runtime_error(std::string("Invalid logger name: \"") + name + "\""));
    }
    auto impl = std::make_shared<Impl>();
    impl->name = name;
    registry.emplace(name, impl);
    return Logger(impl);
}

bool Logger::isEnabled(Level::type level) const {
    checkLevel(level);
    return level >= impl_->threshold;
}

void Logger::log(Level::type level, const char* message) const {
    if (isEnabled(level)) write(level, message);
}

void Logger::write(Level::type level, const std::string& text) const {
    checkLevel(level);
    const std::string line = recordLine(impl_->name, level, text);
    std::lock_guard lock(consoleMutex());
    std::FILE* out = level >= Level::WARN ? stderr : stdout;
    std::fputs(line.c_str(), out);
    std::fflush(out);
}

const std::string& Logger::name() const { return impl_->name; }

LogStream::LogStream(const Logger& logger, Level::type level)
    : logger_(&logger), level_(level), enabled_(logger.isEnabled(level)) {}

std::ostream& LogStream::stream() {
    if (!stream_) stream_.emplace();
    return *stream_;
}

LogStream::~LogStream() {
    if (enabled_) {
        try {
            stream();
            logger_->write(level_, stream_->str());
        } catch (...) {
            reportStreamingException();
        }
    }
    stream_.reset();
}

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
