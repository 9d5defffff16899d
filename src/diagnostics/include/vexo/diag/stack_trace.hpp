#pragma once
// Call stacks captured where an exception is thrown, and the throw helper that
// attaches them (with function, file and line) as Boost error information.

#include <boost/exception/error_info.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <string>
#include <vector>

namespace vexo::diag {

/// The calling thread's call stack as text lines, innermost frame first:
/// "<pc>: <symbol> at line <line|???> in <file|???> in <module|???>".
class StackTrace {
public:
    /// Captures the calling thread's stack. Never throws: a failed capture
    /// leaves a single note line instead, so it cannot replace the exception
    /// that is about to be thrown.
    StackTrace();

    /// A trace of the given lines (no capture).
    explicit StackTrace(std::vector<std::string> lines) : frames(std::move(lines)) {}

    std::vector<std::string> frames;
};

/// Every frame line followed by "\n".
std::string to_string(const StackTrace& trace);

struct StackTraceTag {};
using StackTraceInfo = boost::error_info<StackTraceTag, StackTrace>;

/// Throws `exception` (catchable as E and as boost::exception) carrying the
/// throwing function, file, line and the captured trace.
template <class E>
[[noreturn]] void throwWithStackTrace(E exception, const char* function, const char* file, int line,
                                      StackTrace trace) {
    boost::throw_exception(boost::enable_error_info(std::move(exception))
                           << boost::throw_function(function) << boost::throw_file(file)
                           << boost::throw_line(line) << StackTraceInfo(std::move(trace)));
}

/// The trace attached to an exception, or nullptr.
inline const StackTrace* getStackTrace(const boost::exception& e) {
    return boost::get_error_info<StackTraceInfo>(e);
}

}  // namespace vexo::diag

/// Throws an exception object with the current function, file, line and stack attached.
#define VEXO_THROW(exception)                                                                     \
    ::vexo::diag::throwWithStackTrace((exception), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__, \
                                      ::vexo::diag::StackTrace())
