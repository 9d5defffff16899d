#pragma once
// Paths that reach a file or a directory through an open descriptor of this process, whatever its
// name is by now: the one place that knows how (Linux's "/proc/self/fd/<n>"). A run reaches the
// files of its work directory this way, so that no step reaches a name another user swapped.
//
//   #include "vexo/sys/descriptor_path.hpp"   // target: sysutils
//
//   const auto dir = vexo::sys::throughDescriptor(fd);   // "/proc/self/fd/7"
//   open((dir / "x.new-1").c_str(), ...);               // in the very directory of fd
//   vexo::sys::shownPath(dir / "x.new-1");                // "/data/x.d/zarn.work-a1B2c3/x.new-1"

#include <filesystem>
#include <string>

namespace vexo::sys {

/// The path that reaches what `fd` is open on itself; empty where /proc is not mounted or does
/// not lead there.
std::filesystem::path throughDescriptor(int fd);

/// Whether `path` names one file in a directory reached through a descriptor, as
/// throughDescriptor(fd) / "<file>" gives it (no further directory).
bool isThroughDescriptor(const std::string& path);

/// The name by which what `fd` is open on is reached now (as the kernel tells it); empty where
/// it cannot tell.
std::filesystem::path nameNow(int fd);

/// `path` as a user finds it: a file reached through a directory's descriptor named by the
/// directory's name now; any other path as it is.
std::string shownPath(const std::string& path);

}  // namespace vexo::sys
