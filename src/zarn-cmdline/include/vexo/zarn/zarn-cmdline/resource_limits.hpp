#pragma once
// The program under a memory or thread limit: a failure that no code can catch (an exception
// leaving a thread of a library, a noexcept path, a destructor) ends the run with exit status 1
// and a message naming what failed, not with an abort; and under an address-space limit the
// program starts no more threads than the limit has room for.
//
//   #include "vexo/zarn/zarn-cmdline/resource_limits.hpp"   // target: zarn-entry
//
//   vexo::zarn::resources::installFatalErrorHandler();      // first thing in main
//   vexo::zarn::resources::limitThreadsToAddressSpace();    // before the first parallel work

#include <cstdint>
#include <optional>

namespace vexo::zarn::resources {

/// Replaces the terminate handler: the first thread that calls std::terminate writes
/// "*** fatal error: <type> ***", "what() = <text>" and "The run ends here with exit status 1."
/// to standard error and ends the process with exit status 1 at once (no destructors: other
/// threads may still use what they would destroy); a thread that comes later waits for that end.
void installFatalErrorHandler();

/// The most threads the dataflow graph may use under an address-space limit of `limitBytes`
/// (each thread reserves its stack and its share of the allocator's arenas): one per 48 MiB of
/// the limit, at least 2; no cap (empty) without a limit or when the machine has fewer cores.
std::optional<int> threadCapForAddressSpace(std::optional<std::uint64_t> limitBytes, int cores);

/// Under the process's RLIMIT_AS: applies threadCapForAddressSpace (TBB's parallelism), and starts
/// TBB's workers at once, while the address space still has room for their stacks. Started
/// later, in the middle of a run, a worker that cannot be made fails in TBB's own thread, where
/// nothing can catch it (the run would end by the fatal-error handler, its temporaries left for
/// the next run to remove); now it fails before anything is written. The cap holds for the rest
/// of the process: lifted at the end of main, it let TBB start further workers for the graph's
/// arena while the process ended, and they failed. Nothing happens without a limit.
void limitThreadsToAddressSpace();

}  // namespace vexo::zarn::resources
