#pragma once
// SIGINT and SIGTERM for the program: the first one asks the running workflow to cancel (the
// run then removes its temporary outputs and reports failure), a second one ends the process
// at once. The signals are taken by a thread of their own (sigwait), so nothing but plain
// system calls runs in a signal context.
//
//   #include "vexo/zarn/zarn-cmdline/interruption.hpp"   // target: zarn-entry
//
//   vexo::zarn::interruption::install();        // first thing in main, before any thread starts
//   const int code = runProgram(...);           // sets and clears the cancel action itself
//   vexo::zarn::interruption::endLikeTheSignal(); // dies by the signal received, if any
//   return code;

#include <functional>

namespace vexo::zarn::interruption {

/// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later)
/// and starts the thread that waits for them. Once per process; later calls do nothing.
void install();

/// The action the first signal runs (on the signal thread); empty clears it. When a signal
/// has already arrived, a new action runs at once.
void setCancelAction(std::function<void()> action);

/// The signal received (SIGINT or SIGTERM), or 0.
int receivedSignal();

/// When a signal was received: restores its default action and raises it, so that the parent
/// sees the process ended by it. Returns only when none was received.
void endLikeTheSignal();

}  // namespace vexo::zarn::interruption
