/*
 * Recognises a lack of memory or threads in an exception, remembers the first one for the process,
 * and words the closing record. Detection goes by exception type first and by message text second.
 * The noted shortage lives in one atomic integer, which the program reads back at its end. The
 * record is written piece by piece into a buffer owned by the caller, together with the limits
 * read from the system, so formatting works without the allocator.
 */
#include "vexo/diag/resource_shortage.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace vexo::diag {
namespace {

/// Appends to a fixed buffer, cutting what does not fit; never allocates.
class FixedText {
public:
    // A size of 0 is allowed: the buffer is then not touched at all, here or in later appends.
    FixedText(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {
        if (size_ > 0) buffer_[0] = '\0';
    }

    // One character is kept free for the terminator, so a buffer of 8 takes at most 7 characters.
    // Once it is full, further appends change nothing and length() stays at the cut length.
    FixedText& operator<<(const char* text) {
        while (*text != '\0' && length_ + 1 < size_) buffer_[length_++] = *text++;
        if (size_ > 0) buffer_[length_] = '\0';
        return *this;
    }

    FixedText& operator<<(std::uint64_t value) {
        // The largest 64-bit value has 20 digits, so 24 characters hold it with its terminator.
        // The digits are filled in from the back, lowest first.
        char digits[24];
        char* end = digits + sizeof digits;
        char* first = end;
        *--first = '\0';
        // The body runs at least once, so that 0 is written as "0" and not as an empty text.
        do {
            *--first = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return *this << first;
    }

    std::size_t length() const { return length_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

/// "190 MiB", or the bytes of a limit below one MiB.
void putSize(FixedText& out, std::uint64_t bytes) {
    // The shift below rounds down: 1572864 bytes read "1 MiB". Smaller limits are given in bytes,
    // as they would otherwise show as "0 MiB".
    if (bytes < (std::uint64_t{1} << 20)) {
        out << bytes << " bytes";
    } else {
        out << (bytes >> 20) << " MiB";
    }
}

// A failed query is reported like an unlimited resource, so the record then names no limit.
std::optional<std::uint64_t> softLimit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Accepts a null text, as what() of a foreign exception type might return one.
bool mentions(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// 0: none noted; otherwise 1 + the shortage.
std::atomic<int> noted{0};

void putAddressSpace(FixedText& out, std::uint64_t bytes) {
    out << "address-space limit of ";
    putSize(out, bytes);
    out << " (RLIMIT_AS, ulimit -v)";
}

/// " under the <first> and the <second>. Raise the limits", of the limits that are set (at least
/// one); `putFirst` and `putSecond` write one limit each.
template <class PutFirst, class PutSecond>
void putUnderLimits(FixedText& out, bool first, PutFirst putFirst, bool second, PutSecond putSecond) {
    out << " under the ";
    if (first) putFirst();
    if (first && second) out << " and the ";
    if (second) putSecond();
    out << (first && second ? ". Raise the limits" : ". Raise the limit");
}

void formatMemory(FixedText& out, const ResourceLimits& limits) {
    out << "Out of memory: an allocation failed";
    // Returning here keeps the precondition of putUnderLimits, which needs at least one limit that
    // is set.
    if (!limits.addressSpace && !limits.data) {
        out << " with no address-space or data limit set (the machine had no more memory to give). Give the run "
               "more memory (fewer runs at once on the machine, a larger memory request to the scheduler), then "
               "run it again.";
        return;
    }
    // The lambdas dereference the optionals without a check of their own; putUnderLimits calls one
    // only when the flag passed with it is true.
    putUnderLimits(
        out, limits.addressSpace.has_value(), [&] { putAddressSpace(out, *limits.addressSpace); },
        limits.data.has_value(),
        [&] {
            out << "data limit of ";
            putSize(out, *limits.data);
            out << " (RLIMIT_DATA, ulimit -d)";
        });
    out << " or give the run more memory, then run it again.";
}

// The address-space limit counts here as well as the process limit, since the stack of a new
// thread takes address space.
void formatThreads(FixedText& out, const ResourceLimits& limits) {
    out << "Out of threads: a thread could not be started";
    if (!limits.processes && !limits.addressSpace) {
        out << " with no process or address-space limit set (the system had no more threads to give). Give the "
               "run fewer threads (fewer cores, e.g. taskset -c 0-3) or run fewer programs at once, then run it "
               "again.";
        return;
    }
    putUnderLimits(
        out, limits.processes.has_value(),
        [&] { out << "limit of " << *limits.processes << " processes and threads per user (RLIMIT_NPROC, ulimit -u)"; },
        limits.addressSpace.has_value(),
        [&] {
            putAddressSpace(out, *limits.addressSpace);
            out << ", which must hold the stack of every thread";
        });
    out << " or give the run fewer threads (fewer cores, e.g. taskset -c 0-3), then run it again.";
}

}  // namespace

ResourceLimits currentResourceLimits() noexcept {
    // The process limit does not hold for a process of the real user id 0.
    const auto processes = ::getuid() == 0 ? std::nullopt : softLimit(RLIMIT_NPROC);
    // The order must follow the fields of ResourceLimits: address space, data, processes. All
    // three have the same type, so a swap would compile.
    return {softLimit(RLIMIT_AS), softLimit(RLIMIT_DATA), processes};
}

std::optional<Shortage> shortageOf(const std::exception& e) noexcept {
    // The types come first because they are certain; the text search further down serves failures
    // that were passed on as a message and lost their type.
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return Shortage::Memory;
    if (const auto* system = dynamic_cast<const std::system_error*>(&e);
        system != nullptr && system->code() == std::errc::resource_unavailable_try_again) {
        return Shortage::Threads;
    }
    const char* what = e.what();
    // SQLite's code and text for SQLITE_NOMEM, which its wrapper passes on.
    if (mentions(what, "std::bad_alloc") || mentions(what, "SQLITE_NOMEM") || mentions(what, "out of memory")) {
        return Shortage::Memory;
    }
    if (mentions(what, "pthread_create") || mentions(what, "Resource temporarily unavailable")) {
        return Shortage::Threads;
    }
    return std::nullopt;
}

std::optional<Shortage> shortageOfCurrentException() noexcept {
    // Must come first: a bare throw with no exception being handled ends the program through
    // std::terminate.
    if (!std::current_exception()) return std::nullopt;
    try {
        // Rethrowing is how the current exception regains a type that the handlers can match. It
        // is caught again right here, so the function can stay noexcept.
        throw;
    } catch (const std::exception& e) {
        return shortageOf(e);
    } catch (...) {
        return std::nullopt;
    }
}

void noteShortage(Shortage shortage) noexcept {
    int none = 0;
    // The exchange succeeds only while the value is 0, so of several threads noting at once one
    // wins and later calls have no effect. The 1 is added because Memory has the value 0, which
    // would look like none: Memory is stored as 1, Threads as 2.
    noted.compare_exchange_strong(none, 1 + static_cast<int>(shortage));
}

std::optional<Shortage> noteShortageOf(const std::exception& e) noexcept {
    const auto shortage = shortageOf(e);
    if (shortage) noteShortage(*shortage);
    return shortage;
}

std::optional<Shortage> notedShortage() noexcept {
    const int value = noted.load();
    if (value == 0) return std::nullopt;
    return static_cast<Shortage>(value - 1);
}

void clearNotedShortage() noexcept { noted.store(0); }

std::size_t formatShortageRecord(Shortage shortage, const ResourceLimits& limits, char* buffer,
                                 std::size_t size) noexcept {
    FixedText out(buffer, size);
    if (shortage == Shortage::Memory) {
        formatMemory(out, limits);
    } else {
        formatThreads(out, limits);
    }
    return out.length();
}

// Unlike the formatter it calls, this builds a std::string and may itself throw when memory is
// short. A path that cannot allocate should use formatShortageRecord with its own buffer.
std::string shortageRecord(Shortage shortage) {
    char buffer[512];
    const std::size_t length = formatShortageRecord(shortage, currentResourceLimits(), buffer, sizeof buffer);
    return std::string(buffer, length);
}

}  // namespace vexo::diag
