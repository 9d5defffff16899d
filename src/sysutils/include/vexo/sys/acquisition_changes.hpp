#pragma once
// What this process changed in a directory besides the outputs it puts in place there (a
// calibration state stored, a 3d cache kept), so that a later failure does not say that the run
// changed nothing.
//
//   #include "vexo/sys/acquisition_changes.hpp"   // target: sysutils
//
//   vexo::sys::noteChangeIn(directory);           // once the change is there to stay
//   ... + vexo::sys::changedNothing(directory)     // the end of the text of a failure

#include <filesystem>
#include <string>

namespace vexo::sys {

/// Notes that this process changed a file of `directory` for good. Never throws; thread-safe.
void noteChangeIn(const std::filesystem::path& directory) noexcept;

/// Whether noteChangeIn() named `directory` (the same directory by any name) in this process.
/// Thread-safe.
bool changedIn(const std::filesystem::path& directory);

/// The end of a text of a run that stops before it puts an output in place in `directory`:
/// "; this run changed nothing", or "; this run changed no output" where changedIn(directory).
std::string changedNothing(const std::filesystem::path& directory);

}  // namespace vexo::sys
