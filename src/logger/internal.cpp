#include "vexo/logging/internal.hpp"

#include "vexo/diag/resource_shortage.hpp"
#include "vexo/sys/system.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace vexo::logging::impl {
namespace {

const char* severityName(int severity) {
    switch (severity) {
        case InternalInfo: return "INFO";
        case InternalWarn: return "WARN";
        case InternalError: return "ERROR";
        default: return "???";
    }
}

const char* baseName(const char* file) {
    if (file == nullptr) return "";
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

}  // namespace

void write_internal(int /*severity*/, const char* text) noexcept {
    // Every diagnostics line goes to standard error, whatever its severity, so
    // that the program's own standard output stays clean; and to the debugger.
    if (text == nullptr) return;
    try {
        std::fputs(text, stderr);
        std::fflush(stderr);
        sys::debugOutput(text);
    } catch (...) {
    }
}

void report_internal(int severity, const char* message, const char* file, long line, const char*) noexcept {
    char buffer[4096];
    const int n = std::snprintf(buffer, sizeof buffer, ">>>>>>>>|- %s in [vexo-logconf:%s:%ld] - %s",
                                severityName(severity), baseName(file), line, message != nullptr ? message : "");
    // A cut line still ends with its line feed, so that the next output starts on a line of its own.
    if (n >= static_cast<int>(sizeof buffer)) buffer[sizeof buffer - 2] = '\n';
    write_internal(severity, buffer);
}

void report_internal_exception(const char* message, const char* file, long line, const char* function) noexcept {
    try {
        std::string text = std::string(message != nullptr ? message : "") + ":\n";
        if (!std::current_exception()) {
            text += " unknown exception.\n";
            report_internal(InternalError, text.c_str(), file, line, function);
            return;
        }
        try {
            throw;
        } catch (const boost::exception& e) {
            text += boost::diagnostic_information(e);
            text += '\n';
        } catch (const std::exception& e) {
            text += boost::diagnostic_information(e);
            text += '\n';
        } catch (...) {
            text += " unknown exception.\n";
        }
        report_internal(InternalError, text.c_str(), file, line, function);
        // A worker thread that could not be started, a record that could not be queued: the
        // cause and what to do, as the program says it for its own failures.
        if (const auto shortage = diag::shortageOfCurrentException()) {
            char record[512];
            diag::formatShortageRecord(*shortage, diag::currentResourceLimits(), record, sizeof record - 1);
            std::strcat(record, "\n");
            write_internal(InternalError, record);
        }
    } catch (...) {
    }
}

void report_internal_formatted(int severity, const char* file, long line, const char* function, const char* format,
                               ...) noexcept {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    report_internal(severity, buffer, file, line, function);
}

void report_internal_exception_formatted(const char* file, long line, const char* function, const char* format,
                                         ...) noexcept {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    report_internal_exception(buffer, file, line, function);
}

}  // namespace vexo::logging::impl
