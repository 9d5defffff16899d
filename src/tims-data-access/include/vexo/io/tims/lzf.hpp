#pragma once
// LZF decompression with the error reporting of liblzf made explicit.

#include <cstddef>
#include <stdexcept>

namespace vexo::io::uimf {

/// The input is not a valid LZF stream.
class InvalidInputStream : public std::invalid_argument {
public:
    InvalidInputStream() : std::invalid_argument("Invalid input stream") {}
};

/// Decompresses `inputLength` bytes into at most `outputCapacity` bytes and returns
/// the decompressed length; 0 when the output is too small (or absent). Throws
/// std::invalid_argument for an empty input or lengths beyond 0xFFFFFFFE and
/// InvalidInputStream for corrupt input.
std::size_t decompressLzf(const void* input, std::size_t inputLength, void* output, std::size_t outputCapacity);

}  // namespace vexo::io::uimf
