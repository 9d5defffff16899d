#include "vexo/diag/stack_trace.hpp"

#include <boost/stacktrace.hpp>

#include <dlfcn.h>

#include <cstdio>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>

namespace vexo::diag {
namespace {

// libbacktrace's state is not safe for concurrent symbolisation: serialise captures.
std::mutex& captureMutex() {
    static std::mutex m;
    return m;
}

std::string modulePath(const void* address) {
    Dl_info info{};
    if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
        return info.dli_fname;
    }
    return "???";
}

std::string frameLine(const boost::stacktrace::frame& f) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    const auto pc = reinterpret_cast<std::uintptr_t>(f.address());
    os << std::uppercase << std::hex << std::setw(16) << std::setfill('0') << pc << std::dec
       << std::nouppercase << std::setfill(' ');
    os << ": " << f.name() << " at line ";
    const std::size_t line = f.source_line();
    if (line == 0) {
        os << "???";
    } else {
        os << line;
    }
    std::string file = f.source_file();
    os << " in " << (file.empty() ? std::string("???") : file);
    os << " in " << modulePath(f.address());
    return os.str();
}

}  // namespace

StackTrace::StackTrace() {
    try {
        std::lock_guard lock(captureMutex());
        boost::stacktrace::stacktrace st;
        frames.reserve(st.size());
        for (const auto& f : st) {
            frames.push_back(frameLine(f));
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
