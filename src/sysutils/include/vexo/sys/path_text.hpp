#pragma once
// File names as wide text without losing a byte. A POSIX file name is a string of bytes that
// need not be UTF-8 (a directory copied from an older system, a name in Latin-1); the readers
// that take wide paths must still open exactly that file.
//
//   #include "vexo/sys/path_text.hpp"   // target: sysutils
//
//   const std::wstring wide = vexo::sys::pathBytesToWide("caf\xe9.d");   // no exception
//   assert(vexo::sys::wideToPathBytes(wide) == "caf\xe9.d");

#include <string>
#include <string_view>

namespace vexo::sys {

/// Valid UTF-8 sequences become their code points; every other byte b becomes U+DC00 + b, a lone
/// low surrogate, which no valid UTF-8 text decodes to. Never throws for bad bytes (only
/// std::bad_alloc). Thread-safe.
std::wstring pathBytesToWide(std::string_view bytes);

/// The inverse of pathBytesToWide: U+DC80..U+DCFF become their byte again, every other code point
/// its UTF-8 form. A code point that is no character (another surrogate, above U+10FFFF) throws
/// std::invalid_argument. Thread-safe.
std::string wideToPathBytes(std::wstring_view wide);

}  // namespace vexo::sys
