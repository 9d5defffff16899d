/*
 * Checks how a shortage of memory or threads is worded, recognised and remembered. The record
 * tests format a shortage and a set of limits into a char buffer and compare the text. The
 * recognition test throws exceptions of different types and asks, inside the handler, which
 * shortage they stand for. The last test uses a note that outlives the single calls, so it clears
 * that note before and after its checks.
 */
#include "vexo/diag/resource_shortage.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

using vexo::diag::ResourceLimits;
using vexo::diag::Shortage;

// Limits are given in bytes, so 190 * kMiB is 199229440 and has to be printed as 190 MiB.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Formats into a buffer that is larger than the longest expected record, so nothing is cut here.
// The returned length must leave out the terminating zero, which the comparison with strlen checks
// for every case.
std::string record(Shortage shortage, const ResourceLimits& limits) {
    char buffer[512];
    const std::size_t length = vexo::diag::formatShortageRecord(shortage, limits, buffer, sizeof buffer);
    EXPECT_EQ(length, std::strlen(buffer));
    return std::string(buffer, length);
}

// Each record names the cause, every limit that is set with its knob, and what to do.
TEST(ResourceShortage, RecordNamesTheCauseTheLimitAndWhatToDo) {
    // The limits are listed as address space, data, then processes and threads; empty braces mean
    // that the limit is not set.
    struct Case {
        Shortage shortage;
        ResourceLimits limits;
        std::string expected;
    };
    // The cases also fix which limits a record leaves out: a memory record ignores the process
    // limit of 18, and a thread record ignores the data limit. Sizes are rounded down to whole
    // MiB, so 64 MiB + 5 bytes prints as 64 MiB, while 4096 bytes, less than one MiB, prints in
    // bytes. Two named limits turn "Raise the limit" into "Raise the limits".
    const std::vector<Case> cases = {
        {Shortage::Memory,
         {190 * kMiB, {}, {}},
         "Out of memory: an allocation failed under the address-space limit of 190 MiB (RLIMIT_AS, ulimit -v). "
         "Raise the limit or give the run more memory, then run it again."},
        {Shortage::Memory,
         {{}, 64 * kMiB + 5, 18},
         "Out of memory: an allocation failed under the data limit of 64 MiB (RLIMIT_DATA, ulimit -d). Raise the "
         "limit or give the run more memory, then run it again."},
        {Shortage::Memory,
         {kMiB * 1024, 4096, {}},
         "Out of memory: an allocation failed under the address-space limit of 1024 MiB (RLIMIT_AS, ulimit -v) "
         "and the data limit of 4096 bytes (RLIMIT_DATA, ulimit -d). Raise the limits or give the run more "
         "memory, then run it again."},
        {Shortage::Memory,
         {{}, {}, 18},
         "Out of memory: an allocation failed with no address-space or data limit set (the machine had no more "
         "memory to give). Give the run more memory (fewer runs at once on the machine, a larger memory request "
         "to the scheduler), then run it again."},
        {Shortage::Threads,
         {{}, 64 * kMiB, 18},
         "Out of threads: a thread could not be started under the limit of 18 processes and threads per user "
         "(RLIMIT_NPROC, ulimit -u). Raise the limit or give the run fewer threads (fewer cores, e.g. taskset -c "
         "0-3), then run it again."},
        {Shortage::Threads,
         {200 * kMiB, {}, {}},
         "Out of threads: a thread could not be started under the address-space limit of 200 MiB (RLIMIT_AS, "
         "ulimit -v), which must hold the stack of every thread. Raise the limit or give the run fewer threads "
         "(fewer cores, e.g. taskset -c 0-3), then run it again."},
        {Shortage::Threads,
         {200 * kMiB, {}, 18},
         "Out of threads: a thread could not be started under the limit of 18 processes and threads per user "
         "(RLIMIT_NPROC, ulimit -u) and the address-space limit of 200 MiB (RLIMIT_AS, ulimit -v), which must "
         "hold the stack of every thread. Raise the limits or give the run fewer threads (fewer cores, e.g. "
         "taskset -c 0-3), then run it again."},
        {Shortage::Threads,
         {},
         "Out of threads: a thread could not be started with no process or address-space limit set (the system "
         "had no more threads to give). Give the run fewer threads (fewer cores, e.g. taskset -c 0-3) or run "
         "fewer programs at once, then run it again."},
    };
    for (const auto& c : cases) EXPECT_EQ(record(c.shortage, c.limits), c.expected);
}

// The result is the number of characters written, not the length the whole record would need: 16
// bytes hold the 15 characters of "Out of memory: " and the terminating zero.
TEST(ResourceShortage, RecordIsCutToTheBuffer) {
    char buffer[16];
    EXPECT_EQ(vexo::diag::formatShortageRecord(Shortage::Memory, {}, buffer, sizeof buffer), 15u);
    EXPECT_STREQ(buffer, "Out of memory: ");
    // One byte has room for the terminating zero alone. It starts as 'x' so that the check below
    // proves that the zero was written.
    char none[1] = {'x'};
    EXPECT_EQ(vexo::diag::formatShortageRecord(Shortage::Threads, {}, none, sizeof none), 0u);
    EXPECT_EQ(none[0], '\0');
}

// A shortage is recognised by the exception's type or, for a runtime_error, by its message, since
// some errors reach the caller only as text. A system_error counts by its code, so a missing file
// is no shortage.
TEST(ResourceShortage, FailuresOfMemoryAndThreadsAreRecognised) {
    struct Case {
        std::exception_ptr error;
        std::optional<Shortage> expected;
    };
    // Exception pointers let one table hold unrelated types, among them an int, which has no
    // message to look at.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(std::bad_alloc()), Shortage::Memory},
        {std::make_exception_ptr(std::bad_array_new_length()), Shortage::Memory},
        {std::make_exception_ptr(std::runtime_error("Out of memory in node 'W.Src' (std::bad_alloc).")),
         Shortage::Memory},
        {std::make_exception_ptr(std::runtime_error("Caught unexpected CppSQLite3Exception: out of memory")),
         Shortage::Memory},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
         Shortage::Threads},
        {std::make_exception_ptr(std::runtime_error("pthread_create has failed: Resource temporarily unavailable")),
         Shortage::Threads},
        {std::make_exception_ptr(std::runtime_error("Cannot start the worker thread of the asynchronous sink 'a': "
                                                    "Resource temporarily unavailable")),
         Shortage::Threads},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory))),
         std::nullopt},
        {std::make_exception_ptr(std::runtime_error("Frame time -1 is negative.")), std::nullopt},
        {std::make_exception_ptr(42), std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            // The function under test takes no argument and looks at the exception being handled,
            // so each one is rethrown and the question asked inside the handler. The handler
            // catches everything because of the int.
            std::rethrow_exception(c.error);
        } catch (...) {
            EXPECT_EQ(vexo::diag::shortageOfCurrentException(), c.expected);
        }
    }
    EXPECT_EQ(vexo::diag::shortageOfCurrentException(), std::nullopt);  // outside a handler
}

// noteShortageOf notes what it recognises and returns it; an unrelated error returns nothing and
// leaves the note empty. A later shortage of threads does not replace the memory shortage noted
// first.
TEST(ResourceShortage, TheFirstShortageNotedStays) {
    vexo::diag::clearNotedShortage();
    EXPECT_EQ(vexo::diag::notedShortage(), std::nullopt);
    EXPECT_EQ(vexo::diag::noteShortageOf(std::runtime_error("damaged")), std::nullopt);
    EXPECT_EQ(vexo::diag::notedShortage(), std::nullopt);
    EXPECT_EQ(vexo::diag::noteShortageOf(std::bad_alloc()), Shortage::Memory);
    vexo::diag::noteShortage(Shortage::Threads);
    EXPECT_EQ(vexo::diag::notedShortage(), Shortage::Memory);
    // Leaves no note behind for tests that run later in the same process.
    vexo::diag::clearNotedShortage();
    EXPECT_EQ(vexo::diag::notedShortage(), std::nullopt);
}

}  // namespace
