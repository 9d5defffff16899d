#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGQUIT for the program: the first one asks the running workflow
// to cancel (the run then removes its temporary outputs and reports failure), a second one ends
// the process at once. A signal ignored when the program starts (nohup) stays ignored. SIGPIPE
// is ignored: when the reader of standard output or error goes away (a write there fails with
// EPIPE), the run is cancelled as by a first signal and ends by SIGPIPE (status 141). From the
// commit of the outputs on, signals change nothing: the run ends as its commit does. The
// signals are taken by a thread of their own (signalfd), so nothing but plain system calls runs
// in a signal context.
//
//   #include "vexo/zarn/zarn-cmdline/interruption.hpp"   // target: zarn-entry
//
//   vexo::zarn::interruption::install();        // first thing in main, before any thread starts
//   const int code = runProgram(...);           // sets and clears the cancel action itself
//   vexo::zarn::interruption::endLikeTheSignal(); // dies by the signal received, if any
//   return code;

#include <functional>

namespace vexo::zarn::interruption {

/// Blocks the interrupt signals in the calling thread (and so in every thread it starts later),
/// ignores SIGPIPE and starts the thread that waits for them. Once per process; later calls do
/// nothing.
void install();

/// The action the first signal runs (on the signal thread); empty clears it. When a signal
/// has already arrived, a new action runs at once.
void setCancelAction(std::function<void()> action);

/// The signal received (SIGINT, SIGTERM, SIGHUP, SIGQUIT, or SIGPIPE for a closed output), or 0.
int receivedSignal();

/// Called just before the outputs are put in place: false when a signal has already been
/// received (the run is then interrupted); otherwise every later signal of the process is
/// disregarded, so that neither the commit is cut short nor a finished run reported as failed.
bool beginCommit();

/// When a signal was received before the commit: restores its default action and raises it, so
/// that the parent sees the process ended by it (SIGQUIT without a core dump). Returns only when
/// none was received.
void endLikeTheSignal();

}  // namespace vexo::zarn::interruption
