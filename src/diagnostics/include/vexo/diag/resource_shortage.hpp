#pragma once
// A run that failed for want of memory or threads: recognising such a failure in an exception,
// noting it where the failure is turned into an event or a message of its own, and the one
// record that names the cause, the limit the process runs under and what to do.
//
//   #include "vexo/diag/resource_shortage.hpp"   // target: diagnostics
//
//   } catch (const std::exception& e) {
//       log << "Could not open ...: " << e.what();  // the failure's own text first
//       vexo::diag::noteShortageOf(e);              // the program's closing record names it
//   }
//   ...
//   if (auto shortage = vexo::diag::notedShortage()) log << vexo::diag::shortageRecord(*shortage);
//
// The record begins "Out of memory: " or "Out of threads: ", so that a batch can tell a run
// that may pass with more memory or fewer threads from one that fails again.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace vexo::diag {

enum class Shortage {
    Memory,  ///< an allocation failed (std::bad_alloc)
    Threads  ///< a thread could not be started (EAGAIN from thread creation)
};

/// The limits of the process that bear on a shortage; empty where none is set.
struct ResourceLimits {
    std::optional<std::uint64_t> addressSpace;  ///< RLIMIT_AS, bytes
    std::optional<std::uint64_t> data;          ///< RLIMIT_DATA, bytes
    std::optional<std::uint64_t> processes;     ///< RLIMIT_NPROC, processes and threads of the user
};

/// The process's current soft limits (getrlimit); no process limit for the real user id 0, for
/// which the system does not apply it. Allocates nothing.
ResourceLimits currentResourceLimits() noexcept;

/// What ran short, when the exception says so: std::bad_alloc; a std::system_error whose code is
/// EAGAIN (std::thread); a text naming "std::bad_alloc", "SQLITE_NOMEM" or "out of memory" (SQLite), "pthread_create"
/// or "Resource temporarily unavailable" (a failure passed on as text by a library or a step).
/// Allocates nothing.
std::optional<Shortage> shortageOf(const std::exception& e) noexcept;
/// The same for the exception being handled (none, or not a std::exception: empty).
std::optional<Shortage> shortageOfCurrentException() noexcept;

/// Notes a shortage for the record at the run's end; the first one noted stays. Thread-safe,
/// allocates nothing.
void noteShortage(Shortage shortage) noexcept;
/// Notes shortageOf(e) when there is one; returns it.
std::optional<Shortage> noteShortageOf(const std::exception& e) noexcept;
/// The first shortage noted in this process, if any.
std::optional<Shortage> notedShortage() noexcept;
/// Forgets the noted shortage (for a process that runs several times, such as a test).
void clearNotedShortage() noexcept;

/// Writes the record for the shortage under `limits` into `buffer` (NUL-terminated, cut at
/// `size` - 1 characters) and returns its length. Allocates nothing and takes no lock, so that
/// the fatal-error path can write it while the allocator has nothing left. For example:
/// "Out of memory: an allocation failed under the address-space limit of 190 MiB (RLIMIT_AS,
/// ulimit -v). Raise the limit or give the run more memory, then run it again."
std::size_t formatShortageRecord(Shortage shortage, const ResourceLimits& limits, char* buffer,
                                 std::size_t size) noexcept;
/// The record under the process's current limits.
std::string shortageRecord(Shortage shortage);

}  // namespace vexo::diag
