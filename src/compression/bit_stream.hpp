#pragma once
// Bit streams of the VLC and VLI2 formats: most significant bit first into 32-bit
// words stored big-endian, which is the same as most significant bit first into
// bytes in file order.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexo::compression::detail {

/// Writes bits into a zero-filled buffer from a start byte on. The caller sizes
/// the buffer for the worst case before writing.
class BitWriter {
public:
    BitWriter(std::vector<unsigned char>& buffer, std::size_t startByte)
        : buffer_(buffer), bitPos_(startByte * 8), start_(startByte * 8) {}

    /// Appends the low `bits` bits of value (bits ≤ 32), highest first.
    void put(std::uint32_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            if ((value >> i) & 1u) buffer_[bitPos_ >> 3] |= static_cast<unsigned char>(0x80u >> (bitPos_ & 7));
            ++bitPos_;
        }
    }
    void putOnes(std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) put(1, 1);
    }

    /// Bits written since the start byte.
    std::size_t bitsWritten() const { return bitPos_ - start_; }

private:
    std::vector<unsigned char>& buffer_;
    std::size_t bitPos_;
    std::size_t start_;
};

/// Reads bits from a byte range; bits past its end read as zero.
class BitReader {
public:
    BitReader(const unsigned char* data, std::size_t size) : data_(data), sizeBits_(size * 8) {}

    std::uint32_t get(unsigned bits) {
        std::uint64_t v = 0;
        while (bits > 0) {
            const unsigned inByte = 8 - static_cast<unsigned>(pos_ & 7);
            const unsigned take = bits < inByte ? bits : inByte;
            const std::uint32_t byte = pos_ < sizeBits_ ? data_[pos_ >> 3] : 0u;
            const std::uint32_t chunk = (byte >> (inByte - take)) & ((1u << take) - 1u);
            v = (v << take) | chunk;
            pos_ += take;
            bits -= take;
        }
        return static_cast<std::uint32_t>(v);
    }
    void seekBits(std::size_t pos) { pos_ = pos; }
    std::size_t position() const { return pos_; }
    /// True once the reader has gone one whole word beyond the data.
    bool exhausted() const { return pos_ > sizeBits_ + 32; }

private:
    const unsigned char* data_;
    std::size_t sizeBits_;
    std::size_t pos_ = 0;
};

inline void putLE32(std::vector<unsigned char>& buf, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint32_t getLE32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace vexo::compression::detail
