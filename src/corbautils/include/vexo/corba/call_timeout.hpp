#pragma once
// The process-wide timeout of the CORBA calls that this program makes. A call blocks the
// thread that makes it (a flow-graph worker) until the reply, so without a bound a hanging
// peer would stall the run for good.

#include <omniORB4/CORBA.h>

#include <chrono>

namespace vexo::corba {

/// The timeout used for every object reference obtained from now on (default 60 s;
/// zero means no timeout). Thread-safe. Throws nothing.
void setCallTimeout(std::chrono::milliseconds timeout);

/// The current call timeout. Thread-safe. Throws nothing.
std::chrono::milliseconds getCallTimeout();

/// Applies the current call timeout to one object reference before its first remote call;
/// a nil reference is left alone. A call that times out raises the ORB's CORBA::TIMEOUT
/// (or CORBA::TRANSIENT when the ORB is configured that way). Throws nothing.
void applyCallTimeout(CORBA::Object_ptr object);

}  // namespace vexo::corba
