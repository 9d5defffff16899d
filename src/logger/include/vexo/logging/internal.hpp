#pragma once
// The logging library's own diagnostics channel. The library cannot log its own
// problems through itself; they are written here instead (standard error and the
// debugger output). None of these functions throws.

namespace vexo::logging::impl {

/// Severities of diagnostics lines.
enum InternalSeverity { InternalInfo = 0, InternalWarn = 1, InternalError = 2 };

/// Writes ">>>>>>>>|- SEVERITY in [vexo-logconf:FILE:LINE] - MESSAGE" (FILE is the
/// base name of `file`). The message carries its own final line feed.
void report_internal(int severity, const char* message, const char* file, long line, const char* function) noexcept;

/// Reports the exception being handled: the message, ":" and a line feed, then
/// the exception's diagnostic information. Call only inside a catch block.
void report_internal_exception(const char* message, const char* file, long line, const char* function) noexcept;

/// printf-style forms of the two functions above (4096-byte buffer, longer text is cut).
void report_internal_formatted(int severity, const char* file, long line, const char* function, const char* format,
                               ...) noexcept __attribute__((format(printf, 5, 6)));
void report_internal_exception_formatted(const char* file, long line, const char* function, const char* format,
                                         ...) noexcept __attribute__((format(printf, 4, 5)));

/// Writes the text as it is, without prefix.
void write_internal(int severity, const char* text) noexcept;

}  // namespace vexo::logging::impl

#define VEXO_LOGGING_REPORT(severity, message) \
    ::vexo::logging::impl::report_internal((severity), (message), __FILE__, __LINE__, __func__)
#define VEXO_LOGGING_REPORT_EXCEPTION(message) \
    ::vexo::logging::impl::report_internal_exception((message), __FILE__, __LINE__, __func__)
