#pragma once
// Call stacks captured where an exception is thrown, and the throw helper that
// attaches them (with function, file and line) as Boost error information.
//
// A capture records only the return addresses: it reads no debug information and
// leaves errno as it found it, so that a throw site may still format strerror(errno)
// and an error that is caught and handled costs next to nothing. The addresses become
// text lines when the trace is first read (its frame lines or its text form).

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::diag {

/// The frame lines of a trace, innermost frame first:
/// "<pc>: <symbol> at line <line|???> in <file|???> in <module|???>".
/// Captured addresses are symbolised on the first read of a line (or of the size of a
/// trace given as lines); copies share that work. Reading is thread-safe.
class FrameLines {
public:
    using const_iterator = std::vector<std::string>::const_iterator;

    FrameLines();
    explicit FrameLines(std::vector<std::string> lines);
    /// Lines still to be made from code addresses (addresses inside the calling instruction).
    static FrameLines fromAddresses(std::vector<std::uintptr_t> addresses);

    /// The number of frames; needs no symbolisation.
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const std::vector<std::string>& lines() const;
    const std::string& operator[](std::size_t i) const { return lines()[i]; }
    const std::string& at(std::size_t i) const { return lines().at(i); }
    const std::string& front() const { return lines().front(); }
    const std::string& back() const { return lines().back(); }
    const_iterator begin() const { return lines().begin(); }
    const_iterator end() const { return lines().end(); }
    /// The captured addresses; empty for a trace given as lines.
    const std::vector<std::uintptr_t>& addresses() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// The calling thread's call stack.
class StackTrace {
public:
    /// Captures the calling thread's return addresses. Never throws (a failed capture
    /// leaves a single note line instead, so it cannot replace the exception that is about
    /// to be thrown) and leaves errno unchanged.
    StackTrace();

    /// A trace of the given lines (no capture).
    explicit StackTrace(std::vector<std::string> lines) : frames(std::move(lines)) {}

    FrameLines frames;
};

/// Every frame line followed by "\n". Symbolises a captured trace (once per trace); the
/// cost is one pass over each module's line table, with memory bounded by its largest unit.
std::string to_string(const StackTrace& trace);

struct StackTraceTag {};
using StackTraceInfo = boost::error_info<StackTraceTag, StackTrace>;

/// Throws `exception` (catchable as E and as boost::exception) carrying the
/// throwing function, file, line and the captured trace.
template <class E>
[[noreturn]] void throwWithStackTrace(E exception, const char* function, const char* file, int line, StackTrace trace) {
    boost::throw_exception(boost::enable_error_info(std::move(exception))
                           << boost::throw_function(function) << boost::throw_file(file) << boost::throw_line(line)
                           << StackTraceInfo(std::move(trace)));
}

/// The trace attached to an exception, or nullptr.
inline const StackTrace* getStackTrace(const boost::exception& e) { return boost::get_error_info<StackTraceInfo>(e); }

}  // namespace vexo::diag

/// Throws an exception object with the current function, file, line and stack attached.
/// The stack capture leaves errno alone, so `exception` may be built from strerror(errno).
#define VEXO_THROW(exception)                                                                  \
    ::vexo::diag::throwWithStackTrace((exception), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__, \
                                      ::vexo::diag::StackTrace())
