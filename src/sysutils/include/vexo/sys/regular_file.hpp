#pragma once
// Input files that are regular files: a path that names a directory, a FIFO, a device
// (also through a symbolic link) is no input, and opening one must never block.
//
//   std::ifstream in;
//   if (!vexo::sys::openRegularFile(in, path)) throw ...;   // the format's "cannot open" error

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

}  // namespace vexo::sys
