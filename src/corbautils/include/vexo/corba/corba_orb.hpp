#pragma once
// The process-wide ORB holder: the one place where the process's ORB is kept for the CORBA
// clients of this program. Nothing in the program stores an ORB; a host process that runs the
// workflows stores its own with exchangeOrb.

#include <omniORB4/CORBA.h>

namespace vexo::corba {

/// A duplicate of the ORB in the holder, nil when none is stored; the caller releases it.
/// Thread-safe. Throws nothing.
CORBA::ORB_ptr getOrb();

/// Stores `orb` in the holder and returns the previously stored ORB (nil when there was none).
/// Takes over the caller's reference to `orb`; the caller owns and releases the returned one.
/// When the first non-nil ORB is stored, its destruction at process exit is registered
/// (std::atexit), so it runs before omniORB's own teardown. Thread-safe. Throws nothing.
CORBA::ORB_ptr exchangeOrb(CORBA::ORB_ptr orb);

namespace details {

/// Takes the ORB out of the holder and destroys it. Returns whether there was one.
/// Throws std::runtime_error "<detailed text>: ORB destroy failed" (or the fatal text) when
/// destroying fails; the ORB has left the holder either way. Thread-safe.
bool doDestroyOrb();

}  // namespace details
}  // namespace vexo::corba
