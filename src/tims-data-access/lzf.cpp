/*
 * Wraps lzf_decompress so that corrupt input becomes an exception and a full output buffer a plain
 * return of 0.
 */
#include "vexo/io/tims/lzf.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <lzf.h>

#include <cerrno>

namespace vexo::io::uimf {

std::size_t decompressLzf(const void* input, std::size_t inputLength, void* output, std::size_t outputCapacity) {
    if (inputLength == 0) VEXO_THROW(std::invalid_argument("Must provide non-empty input stream."));
    if (output == nullptr || outputCapacity == 0) return 0;
    // Both lengths are narrowed to unsigned below, where a larger value would be cut silently.
    constexpr std::size_t maxLength = 0xFFFFFFFEu;
    if (inputLength > maxLength || outputCapacity > maxLength) {
        VEXO_THROW(std::invalid_argument("Input or output length exceeds maximum value of unsigned."));
    }
    // lzf_decompress returns 0 for both failures and tells them apart through errno, so a stale
    // EINVAL must go first.
    errno = 0;
    const unsigned n =
        lzf_decompress(input, static_cast<unsigned>(inputLength), output, static_cast<unsigned>(outputCapacity));
    if (n != 0) return n;
    if (errno == EINVAL) VEXO_THROW(InvalidInputStream());
    return 0;
}

}  // namespace vexo::io::uimf
