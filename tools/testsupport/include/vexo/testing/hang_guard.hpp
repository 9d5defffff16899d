#pragma once
// Ends the test process when a step of a test runs far longer than it ever should: a guard
// against a hang (an open that blocks on a FIFO, a lost wake-up), never a measure of speed.
// Its limit is generous, so that however loaded the machine, a step that works never trips it.
//
//   #include "vexo/testing/hang_guard.hpp"              // target: testsupport
//
//   {
//       vexo::testing::HangGuard guard("opening a FIFO");   // 60 s
//       EXPECT_FALSE(reader.open(fifo));                 // a blocking open ends the process
//   }
//
// When the limit passes, it writes "hang guard: <what> still running after <n> s" to standard
// error and ends the process with exit code 1 (ctest runs each test case in a process of its
// own, so that case fails). A step that must end quickly in resources is checked with the CPU
// time of a child instead (runInChild's cpuSeconds), which other load does not inflate.

#include <chrono>
#include <memory>
#include <string>

namespace vexo::testing {

/// The usual limit of a hang guard, and the shortest one allowed.
inline constexpr std::chrono::seconds kHangGuardLimit{60};
inline constexpr std::chrono::seconds kShortestHangGuard{30};

class HangGuard {
public:
    /// Starts watching (one thread); in a sanitizer build the limit is kSanitizerSlowdown times
    /// longer (child_process.hpp). Throws std::invalid_argument for a limit under
    /// kShortestHangGuard.
    explicit HangGuard(std::string what, std::chrono::seconds limit = kHangGuardLimit);
    /// Stops watching.
    ~HangGuard();
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace vexo::testing
