#include "vexo/diag/stack_trace.hpp"

#include <boost/core/demangle.hpp>

#include <backtrace.h>
#include <dlfcn.h>

#include <cstdint>
#include <iomanip>
#include <locale>
#include <mutex>
#include <vector>
#include <sstream>

namespace vexo::diag {
namespace {

// Captures are serialised by one process-wide lock. The symbolizer state (the
// parsed debug information of the executable and its libraries) is built once,
// on the first capture, and kept for the life of the process: reading the debug
// information is by far the most expensive part of a capture.
std::mutex& captureMutex() {
    static std::mutex m;
    return m;
}

void ignoreError(void*, const char*, int) {}

backtrace_state* symbolizer() {
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, &ignoreError, nullptr);
    return state;
}

struct FrameInfo {
    std::string function;
    std::string file;
    int line = 0;
    bool found = false;
};

int onFrame(void* data, std::uintptr_t pc) {
    // The unwinder ends with the outermost frame's null return address (seen here
    // as 0 or as 0 minus one); it is not a frame.
    if (pc == 0 || pc == ~std::uintptr_t{0}) return 0;
    static_cast<std::vector<std::uintptr_t>*>(data)->push_back(pc);
    return 0;
}

int onPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& info = *static_cast<FrameInfo*>(data);
    if (info.found) return 0;
    info.found = true;
    if (file != nullptr) info.file = file;
    if (function != nullptr) info.function = function;
    info.line = line;
    return 0;
}

void onSymInfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    auto& info = *static_cast<FrameInfo*>(data);
    if (symbol != nullptr && info.function.empty()) info.function = symbol;
}

std::string frameLine(backtrace_state* state, const void* address) {
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    FrameInfo info;
    Dl_info dl{};
    const bool inModule = address != nullptr && dladdr(address, &dl) != 0;
    if (state != nullptr && pc != 0) {
        backtrace_pcinfo(state, pc, &onPcInfo, &ignoreError, &info);
        if (info.function.empty()) backtrace_syminfo(state, pc, &onSymInfo, &ignoreError, &info);
    }
    if (info.function.empty() && inModule && dl.dli_sname != nullptr) info.function = dl.dli_sname;

    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << std::uppercase << std::hex << std::setw(16) << std::setfill('0') << pc << std::dec << std::nouppercase
       << std::setfill(' ');
    os << ": " << (info.function.empty() ? std::string() : boost::core::demangle(info.function.c_str()))
       << " at line ";
    if (info.line <= 0) {
        os << "???";
    } else {
        os << info.line;
    }
    os << " in " << (info.file.empty() ? std::string("???") : info.file);
    os << " in "
       << (inModule && dl.dli_fname != nullptr && dl.dli_fname[0] != '\0' ? std::string(dl.dli_fname)
                                                                          : std::string("???"));
    return os.str();
}

}  // namespace

StackTrace::StackTrace() {
    try {
        std::lock_guard lock(captureMutex());
        backtrace_state* state = symbolizer();
        if (state == nullptr) {
            frames.assign(1, "stack trace unavailable: no symbolizer");
            return;
        }
        // All frames, innermost (this constructor) first.
        std::vector<std::uintptr_t> pcs;
        pcs.reserve(64);
        backtrace_simple(state, 0, &onFrame, &ignoreError, &pcs);
        frames.reserve(pcs.size());
        for (const auto pc : pcs) {
            frames.push_back(frameLine(state, reinterpret_cast<const void*>(pc)));
        }
    } catch (const std::exception& e) {
        frames.assign(1, std::string("stack trace unavailable: ") + e.what());
    } catch (...) {
        frames.assign(1, "stack trace unavailable");
    }
}

std::string to_string(const StackTrace& trace) {
    std::string out;
    for (const auto& line : trace.frames) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace vexo::diag
