#pragma once
// The program under a memory or thread limit: a failure that no code can catch (an exception
// leaving a thread of a library, a noexcept path, a destructor) ends the run with exit status 1
// and a message naming what failed, not with an abort; and under an address-space limit the
// program starts no more threads than the limit has room for.
//
//   #include "vexo/zarn/zarn-cmdline/resource_limits.hpp"   // target: zarn-entry
//
//   vexo::zarn::resources::installFatalErrorHandler();      // first thing in main
//   const auto threads = vexo::zarn::resources::limitThreadsToAddressSpace();  // lives while the run does

#include <cstdint>
#include <memory>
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

/// Applies threadCapForAddressSpace to the process's RLIMIT_AS (TBB's parallelism); the cap
/// holds while the returned object lives. Nothing (null) without a limit.
std::shared_ptr<void> limitThreadsToAddressSpace();

}  // namespace vexo::zarn::resources
