#pragma once
// What this process changed in a directory besides the outputs it puts in place there (a
// calibration state stored, a 3d cache kept), so that a later failure does not say that the run
// changed nothing.
//
//   #include "vexo/sys/acquisition_changes.hpp"   // target: sysutils
//
//   vexo::sys::noteChangeIn(directory);           // once the change is there to stay
//   if (vexo::sys::changedIn(directory)) ...      // in the text of a failure

#include <filesystem>

namespace vexo::sys {

/// Notes that this process changed a file of `directory` for good. Never throws; thread-safe.
void noteChangeIn(const std::filesystem::path& directory) noexcept;

/// Whether noteChangeIn() named `directory` (the same directory by any name) in this process.
/// Thread-safe.
bool changedIn(const std::filesystem::path& directory);

}  // namespace vexo::sys
