/*
 * Captures the calling thread's stack as bare addresses and turns them into text when somebody
 * first asks for the lines. The StackTrace constructor walks the stack with the unwinder, whose
 * callback collects the addresses, and hands them to a FrameLines. Copies of a FrameLines share
 * one state, so the costly symbol lookup is done once for all of them. Both the capture and the
 * lookup put errno back, and a capture that fails leaves a note in place of the frames.
 */
#include "vexo/diag/stack_trace.hpp"

#include "symbolizer.hpp"
#include "vexo/diag/once.hpp"

#include <unwind.h>

#include <cerrno>
#include <cstdio>

namespace vexo::diag {
namespace {

/// Deeper stacks are cut here: a runaway recursion must not make the throw expensive.
constexpr std::size_t kMaxFrames = 256;

/// Puts errno back as it was when the guard was made.
class ErrnoGuard {
public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    // A copy would write the saved errno back a second time, at the end of its own life.
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

private:
    int saved_;
};

// Carries the result through the unwinder's void pointer. The flag reports a failed append,
// because the callback cannot let the exception out.
struct Capture {
    std::vector<std::uintptr_t>* addresses;
    bool failed = false;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* data) {
    auto& capture = *static_cast<Capture*>(data);
    // Set to nonzero when the address is already that of the interrupted instruction, as in a
    // signal frame; such an address must not be moved back. An ordinary return address 0x1005
    // becomes 0x1004, inside the call, so the lookup finds the line of the call and not the one
    // after it.
    int beforeInstruction = 0;
    std::uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
    // The outermost frame's return address is null: it is not a frame.
    if (pc == 0) return _URC_END_OF_STACK;
    // A return address points behind the call; the call itself is what the frame executes.
    if (beforeInstruction == 0) --pc;
    if (capture.addresses->size() >= kMaxFrames) return _URC_END_OF_STACK;
    // An exception must not travel through the unwinder's own frames, so it is turned into a flag
    // and the walk ends.
    try {
        capture.addresses->push_back(pc);
    } catch (...) {
        capture.failed = true;
        return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

std::string frameLine(std::uintptr_t pc, const detail::SourceLocation& where) {
    char address[32];
    // Padded to 16 hexadecimal digits, so 0x401A3F reads 0000000000401A3F and the lines stay
    // aligned.
    std::snprintf(address, sizeof address, "%016llX", static_cast<unsigned long long>(pc));
    std::string line = address;
    line += ": ";
    line += where.function;
    line += " at line ";
    line += where.line > 0 ? std::to_string(where.line) : std::string("???");
    line += " in ";
    line += where.file.empty() ? std::string("???") : where.file;
    line += " in ";
    line += where.module.empty() ? std::string("???") : where.module;
    return line;
}

// Static, so that the reference handed out for a trace without state stays valid after the call.
const std::vector<std::string>& noLines() {
    static const std::vector<std::string> none;
    return none;
}

const std::vector<std::uintptr_t>& noAddresses() {
    static const std::vector<std::uintptr_t> none;
    return none;
}

}  // namespace

// The flag tells which vector is the source: addresses for a captured trace, lines for one given
// as text. In a captured trace, lines is written inside the once and may be read only after it.
struct FrameLines::State {
    bool fromAddresses = false;
    std::vector<std::uintptr_t> addresses;
    Once symbolized;
    std::vector<std::string> lines;
};

// Leaves the state pointer null and allocates nothing; the readers below treat null as an empty
// trace.
FrameLines::FrameLines() = default;

FrameLines::FrameLines(std::vector<std::string> lines) : state_(std::make_shared<State>()) {
    state_->lines = std::move(lines);
}

FrameLines FrameLines::fromAddresses(std::vector<std::uintptr_t> addresses) {
    FrameLines f;
    f.state_ = std::make_shared<State>();
    f.state_->fromAddresses = true;
    f.state_->addresses = std::move(addresses);
    return f;
}

std::size_t FrameLines::size() const {
    if (!state_) return 0;
    return state_->fromAddresses ? state_->addresses.size() : state_->lines.size();
}

const std::vector<std::uintptr_t>& FrameLines::addresses() const { return state_ ? state_->addresses : noAddresses(); }

const std::vector<std::string>& FrameLines::lines() const {
    if (!state_) return noLines();
    if (state_->fromAddresses) {
        State& s = *state_;
        // Symbolizing short of memory throws; the next call tries again.
        s.symbolized.call([&s] {
            const ErrnoGuard keepErrno;
            const auto where = detail::symbolize(s.addresses);
            // Built aside and moved in as the last step, so a failure halfway leaves the shared
            // lines empty for the next attempt.
            std::vector<std::string> lines;
            lines.reserve(s.addresses.size());
            // A lookup that returns fewer entries is filled up with unknown locations, which keeps
            // the number of lines equal to size().
            for (std::size_t i = 0; i < s.addresses.size(); ++i)
                lines.push_back(frameLine(s.addresses[i], i < where.size() ? where[i] : detail::SourceLocation{}));
            s.lines = std::move(lines);
        });
    }
    return state_->lines;
}

StackTrace::StackTrace() {
    const ErrnoGuard keepErrno;
    try {
        std::vector<std::uintptr_t> addresses;
        // Room for 64 frames up front avoids regrowing while the stack is walked. If even this
        // fails, the handler below leaves the note.
        addresses.reserve(64);
        Capture capture{&addresses};
        // The first frame is this constructor, the caller of the unwinder.
        _Unwind_Backtrace(&onFrame, &capture);
        // The addresses gathered before the failure are dropped in favour of the note.
        if (capture.failed) {
            frames = FrameLines(std::vector<std::string>{"stack trace unavailable: out of memory"});
            return;
        }
        frames = FrameLines::fromAddresses(std::move(addresses));
    } catch (const std::exception& e) {
        // Making the note allocates too. If that also fails, the trace stays empty and the
        // constructor still returns normally.
        try {
            frames = FrameLines(std::vector<std::string>{std::string("stack trace unavailable: ") + e.what()});
        } catch (...) {
        }
    } catch (...) {
        try {
            frames = FrameLines(std::vector<std::string>{"stack trace unavailable"});
        } catch (...) {
        }
    }
}

std::string to_string(const StackTrace& trace) {
    std::string out;
    // Starting the loop triggers the symbol lookup for a captured trace, so this call can throw
    // when memory is short.
    for (const auto& line : trace.frames) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace vexo::diag
