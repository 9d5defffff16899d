#pragma once
// Input files that are regular files: a path that names a directory, a FIFO, a device
// (also through a symbolic link) is no input, and opening one must never block. And the facts of
// new files: the mode an ordinary one gets, and whether a name still leads to a file made.
//
//   std::ifstream in;
//   if (!vexo::sys::openRegularFile(in, path)) throw ...;   // the format's "cannot open" error

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vexo::sys {

/// Whether `path` names a regular file once symbolic links are followed. Never throws.
bool isRegularFile(const std::string& path);

/// Opens `path` for binary reading into `stream` only when it is a regular file after
/// following symbolic links. The file is first opened without blocking and checked, and
/// the stream then opens that same file, so that a FIFO or device put in its place
/// between check and open is never opened. False (stream closed) when the path is no
/// regular file or cannot be opened. Never throws.
bool openRegularFile(std::ifstream& stream, const std::string& path);

/// The mode an ordinary new file gets: 0666 less the umask, read without changing it (where
/// /proc is not mounted, by setting it and back: not while another thread sets it then).
mode_t ordinaryFileMode();

/// Whether the descriptor `fd` and the name `path` (not following a link) are the same file.
bool isSameFile(int fd, const std::filesystem::path& path);

}  // namespace vexo::sys
