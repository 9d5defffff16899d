#pragma once
// 64-bit ids of spectrum arrays: type in bits 56..63, main-file offset of the block below.

#include <cstdint>

namespace vexo::io {

/// Array types.
enum ArrayType : std::uint8_t {
    kLineIndex = 0x10,
    kLineIntensity = 0x11,
    kLineIndexWidth = 0x12,
    kLinePeakArea = 0x13,
    kLineSnr = 0x14,
    kLineLastField = 0x15,
    kLineMz = 0x16,
    kProfileIntensity = 0x42,
    kProfileMz = 0x43,
};

/// type × 2^56 + offset; Ruv2SqlFileFormatError "Offset >= (1<<56)." when the offset
/// does not fit in 56 bits.
std::uint64_t ArrayId(std::uint64_t offset, std::uint8_t type);

}  // namespace vexo::io
