// The process-wide CORBA call timeout.

#include "vexo/corba/call_timeout.hpp"

#include <atomic>
#include <limits>

namespace vexo::corba {
namespace {

// Atomic, so that it can be changed while other threads obtain references. The default of 60'000
// ms is 60 s.
std::atomic<std::int64_t> callTimeoutMs{60'000};

}  // namespace

void setCallTimeout(std::chrono::milliseconds timeout) {
    // A negative duration is stored as 0, which means no timeout.
    callTimeoutMs.store(timeout.count() < 0 ? 0 : timeout.count());
}

std::chrono::milliseconds getCallTimeout() { return std::chrono::milliseconds(callTimeoutMs.load()); }

void applyCallTimeout(CORBA::Object_ptr object) {
    if (CORBA::is_nil(object)) return;
    const auto ms = callTimeoutMs.load();
    const auto limit = static_cast<std::int64_t>(std::numeric_limits<CORBA::ULong>::max());
    // Capped at 4294967295 ms, about 49.7 days. Without the cap, 4294967296 would be cut to 0 and
    // switch the timeout off.
    omniORB::setClientCallTimeout(object, static_cast<CORBA::ULong>(ms > limit ? limit : ms));
}

}  // namespace vexo::corba
