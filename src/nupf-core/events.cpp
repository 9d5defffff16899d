/*
 * Supplies the tick clock, stamps event records with it on construction, and renders records and
 * policies as text.
 */
#include "vexo/nupf/core/events.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <chrono>
#include <ctime>

namespace vexo::nupf {

std::int64_t currentTicks() {
    using namespace std::chrono;
    return duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch())
        .count();
}

CoreEvent::CoreEvent() : time(0), name("<Uninitialized CoreEvent>"), abortFlag(false) {}

CoreEvent::CoreEvent(const std::string& name, const std::string& detail)
    : time(currentTicks()), name(name), detail(detail), abortFlag(false) {}

// Repeated calls build the path from the inside out: "c" prefixed with "b" and then "a" becomes
// "a.b.c".
void CoreEvent::prependPath(const std::string& prefix) { name = name.empty() ? prefix : prefix + "." + name; }

std::ostream& operator<<(std::ostream& os, const CoreEvent& event) {
    // Integer division drops the part below a second: 15000000 ticks become 1 s.
    const std::time_t seconds = static_cast<std::time_t>(event.time / 10000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[256];
    // strftime returns 0 when the text does not fit, and taking n as the length then prints an
    // empty time instead of undefined buffer contents.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%c", &local);
    os << "[@" << std::string(buffer, n) << "] " << event.name;
    if (!event.detail.empty()) os << " (" << event.detail << ")";
    return os;
}

std::ostream& operator<<(std::ostream& os, EventPolicy policy) {
    switch (policy) {
        case EventPolicy::Continue: return os << "Continue";
        case EventPolicy::AbortWorkflow: return os << "AbortWorkflow";
        case EventPolicy::SuppressOutput: return os << "SuppressOutput";
    }
    // Reached only by a value cast from outside the enumerators, since each of them returns above.
    VEXO_THROW(std::runtime_error("Unknown policy."));
}

}  // namespace vexo::nupf
