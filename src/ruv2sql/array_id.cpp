/*
 * Packs an array's type byte above a 56-bit file offset; larger offsets throw, so the two never
 * overlap.
 */
#include <vexo/io/ruv2sql/array_id.hpp>

#include <vexo/io/ruv2sql/errors.hpp>

#include <vexo/diag/stack_trace.hpp>

namespace vexo::io {

std::uint64_t ArrayId(std::uint64_t offset, std::uint8_t type) {
    if (offset >= (std::uint64_t(1) << 56)) VEXO_THROW(Ruv2SqlFileFormatError("Offset >= (1<<56)."));
    return (std::uint64_t(type) << 56) + offset;
}

}  // namespace vexo::io
