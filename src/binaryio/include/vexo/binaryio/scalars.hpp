#pragma once
// Scalars in binary records: integers of 1, 2, 4 and 8 bytes, float and double
// in their little-endian machine representation; bool as one byte (nonzero is true).

#include "vexo/binaryio/binary_base.hpp"

#include <bit>
#include <concepts>
#include <cstring>

namespace vexo::binaryio {

static_assert(std::endian::native == std::endian::little,
              "binary records are little-endian; this build expects a little-endian machine");

template <class T>
concept BinaryScalar = (std::integral<T> || std::floating_point<T>)&&!std::same_as<T, bool> &&
                       (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <BinaryScalar T>
IBinaryBase& operator>>(IBinaryBase& in, T& value) {
    unsigned char bytes[sizeof(T)];
    in.read(bytes, sizeof(T));
    std::memcpy(&value, bytes, sizeof(T));
    return in;
}

inline IBinaryBase& operator>>(IBinaryBase& in, bool& value) {
    unsigned char byte = 0;
    in.read(&byte, 1);
    value = byte != 0;
    return in;
}

template <BinaryScalar T>
OBinaryBase& operator<<(OBinaryBase& out, T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.write(bytes, sizeof(T));
    return out;
}

inline OBinaryBase& operator<<(OBinaryBase& out, bool value) {
    const unsigned char byte = value ? 1 : 0;
    out.write(&byte, 1);
    return out;
}

/// Reads a container size: 32-bit, or 64-bit when the stream says so.
std::uint64_t readContainerSize(IBinaryBase& in);

/// Writes a container size: 32-bit (a larger size fails), or 64-bit when the stream says so.
void writeContainerSize(OBinaryBase& out, std::uint64_t size);

/// Bytes taken by `count` elements of `elementSize` bytes, checked against the
/// data left in the stream where the stream knows its size. Throws
/// `BinaryFailure` (PositionOutOfBounds) when the product overflows or exceeds
/// what is left, so that no allocation is made for a corrupt count.
std::uint64_t checkedByteCount(IBinaryBase& in, std::uint64_t count, std::uint64_t elementSize);

/// Largest block allocated ahead of the data actually read from a stream of
/// unknown size.
inline constexpr std::uint64_t maxReadAhead = 1u << 20;

}  // namespace vexo::binaryio
