/*
 * Packs 32-bit integers as differences between neighbours, giving small differences short prefix
 * codes and writing large ones as the full value. A stream is an eight-byte header with a magic
 * and the value count, both little-endian, then the bit codes and an end marker. Signed input is
 * copied bit for bit and takes the same unsigned path. Encoding fills output_ and hands out a
 * pointer into it, so the result must be used before the next compression on the same object.
 * Decoding collects values in scratch_ before copying them to the caller. Floating-point and
 * 64-bit types are refused with an exception.
 */
#include <vexo/compression/CompressorVLC/compress_vlc.hpp>

#include "../bit_stream.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vexo::compression {

namespace {

constexpr std::uint32_t kMagicUInt32 = 0x0000BCA2;
constexpr std::uint32_t kMagicInt32 = 0x0000BCA3;
constexpr std::size_t kHeaderSize = 8;

// One class of magnitudes: they start at base, and valueBits bits hold the offset from it. A code
// consists of leading zeros, a marker bit 1, the offset and the sign bit. The row index equals the
// number of leading zeros, so codeLength is index + valueBits + 2; row 1 has 1 + 5 + 2 = 8.
struct Row {
    std::uint32_t base;
    unsigned valueBits;
    unsigned codeLength;
};
// Difference classes; magnitudes from 2032 on are escaped.
constexpr Row kRows[] = {{0, 4, 6}, {16, 5, 8}, {48, 6, 10}, {112, 7, 12}, {240, 8, 14}, {496, 9, 16}, {1008, 10, 18}};
// The end of the last class, 1008 + 1024. It must follow the table when rows change.
constexpr std::uint32_t kEscapeFrom = 2032;

[[noreturn]] void countMismatch() { VEXO_THROW(std::runtime_error("!(originalSize == *integerInDestination)")); }

}  // namespace

void CompressVLCImpl::encode(const std::uint32_t* values, unsigned int count, std::uint32_t magic, unsigned char** out,
                             unsigned int* outSize) {
    // The worst case is 40 bits per value plus header and end marker, 5 * count + 10 bytes, which
    // fits from one value on.
    output_.assign(std::max<std::size_t>(8 * std::size_t(count) + 8, 4096), 0);
    detail::putLE32(output_, 0, magic);
    detail::putLE32(output_, 4, count);
    // An empty input is the bare header without an end marker; the decoder accepts that.
    if (count == 0) {
        *out = output_.data();
        *outSize = kHeaderSize;
        return;
    }
    detail::BitWriter w(output_, kHeaderSize);
    // The first value has no predecessor, so it is written in full behind the escape code, seven
    // zeros and a one.
    w.put(1, 8);
    w.put(values[0], 32);
    for (unsigned int i = 1; i < count; ++i) {
        // The subtraction wraps modulo 2^32 and the decoder wraps back the same way, so a step
        // from 0xFFFFFFFF to 0 costs no more than a difference of 1.
        const std::uint32_t d = values[i] - values[i - 1];
        const std::uint32_t s = static_cast<std::int32_t>(d) < 0 ? 1u : 0u;
        const std::uint32_t m = s ? 0u - d : d;
        // Escaping first guarantees that the search below finds a row.
        if (m >= kEscapeFrom) {
            w.put(1, 8);
            w.put(values[i], 32);
            continue;
        }
        for (const Row& r : kRows) {
            if (m < r.base + (1u << r.valueBits)) {
                // A difference of +20 falls in row 1: offset 4, with the marker 36, shifted for
                // the sign 72, written in 8 bits as 01001000.
                w.put((((m - r.base) | (1u << r.valueBits)) << 1) | s, r.codeLength);
                break;
            }
        }
    }
    // Eight zeros cannot begin a value code, since the escape has seven. The one that follows
    // completes the end marker.
    w.put(0, 8);
    w.put(1, 8);
    *out = output_.data();
    *outSize = static_cast<unsigned int>(kHeaderSize + (w.bitsWritten() + 7) / 8);
}

void CompressVLCImpl::decode(const unsigned char* source, std::size_t size) {
    scratch_.clear();
    if (size < kHeaderSize) VEXO_THROW(std::runtime_error("!(bytesInSource >= g_compressionOffset)"));
    const std::uint32_t expected = detail::getLE32(source + 4);
    const std::uint64_t payloadBits = 8 * std::uint64_t(size - kHeaderSize);
    // Every value takes at least one bit: a larger count cannot be honest.
    if (expected > payloadBits) countMismatch();
    // The bit count is a multiple of 8, so this skips just an empty payload.
    if (payloadBits >= 2) {
        detail::BitReader r(source + kHeaderSize, size - kHeaderSize);
        std::uint32_t current = 0;
        while (!r.exhausted()) {
            // Six bits are the shortest code. A leading one means row 0, which is then complete.
            std::uint32_t c = r.get(6);
            if (c >= 32) {
                const std::uint32_t m = (c >> 1) & 15u;
                current = (c & 1u) ? current - m : current + m;
            } else {
                // With eight bits the value 1 is the escape, 0 starts the end marker, and
                // otherwise the highest set bit gives the row.
                c = (c << 2) | r.get(2);
                if (c == 1) {
                    current = r.get(32);
                } else if (c == 0) {
                    if (r.get(8) == 1) break;
                    countMismatch();  // no encoder writes this
                } else {
                    std::size_t row;
                    if (c >= 64) row = 1;
                    else if (c >= 32) row = 2;
                    else if (c >= 16) row = 3;
                    else if (c >= 8) row = 4;
                    else if (c >= 4) row = 5;
                    else row = 6;
                    const Row& rr = kRows[row];
                    if (row >= 2) {
                        // The bits still to read, codeLength - 8. Row 6 needs 2 * 10 - 10 = 10
                        // more for its 18.
                        const unsigned extra = 2 * rr.valueBits - 10;
                        c = (c << extra) | r.get(extra);
                    }
                    // The mask removes the marker bit: 72 >> 1 is 36, 36 & 31 is 4, and 16 + 4
                    // restores 20.
                    const std::uint32_t m = rr.base + ((c >> 1) & ((1u << rr.valueBits) - 1));
                    current = (c & 1u) ? current - m : current + m;
                }
            }
            // Checked before storing, so scratch_ does not grow past the count in the header. A
            // stream that ends early is caught after the loop.
            if (scratch_.size() >= expected) countMismatch();
            scratch_.push_back(current);
        }
    }
    if (scratch_.size() != expected) countMismatch();
}

void CompressVLCImpl::CompressUInt32(const std::uint32_t* values, unsigned int count, unsigned char** out,
                                     unsigned int* outSize) {
    // A null input is accepted as long as the count is zero.
    if ((values == nullptr && count > 0) || out == nullptr || outSize == nullptr)
        VEXO_THROW(std::invalid_argument("vlc compressor - invalid uint32 compression input"));
    encode(values, count, kMagicUInt32, out, outSize);
}

void CompressVLCImpl::CompressInt32(const std::int32_t* values, unsigned int count, unsigned char** out,
                                    unsigned int* outSize) {
    if ((values == nullptr && count > 0) || out == nullptr || outSize == nullptr)
        VEXO_THROW(std::invalid_argument("vlc compressor - invalid int32 compression input"));
    std::vector<std::uint32_t> u(count);
    // Copying the bytes keeps the bit pattern of negative values. The guard avoids passing a null
    // pointer to memcpy, which is undefined even for zero bytes.
    if (count) std::memcpy(u.data(), values, 4 * std::size_t(count));
    encode(u.data(), count, kMagicInt32, out, outSize);
}

void CompressVLCImpl::decompressInt32(const unsigned char* source, std::size_t size,
                                      std::vector<std::int32_t>* values) {
    if (source == nullptr || values == nullptr)
        VEXO_THROW(std::invalid_argument("vlc compressor - invalid int32 decompression input"));
    // Decoding comes first, so the caller's vector stays untouched if it throws.
    decode(source, size);
    values->resize(scratch_.size());
    if (!scratch_.empty()) std::memcpy(values->data(), scratch_.data(), 4 * scratch_.size());
}

void CompressVLCImpl::decompressUInt32(const unsigned char* source, std::size_t size,
                                       std::vector<std::uint32_t>* values) {
    if (source == nullptr || values == nullptr)
        VEXO_THROW(std::invalid_argument("vlc compressor - invalid uint32 decompression input"));
    decode(source, size);
    values->assign(scratch_.begin(), scratch_.end());
}

void CompressVLCImpl::DecompressInt32(const std::vector<unsigned char>& source, std::vector<std::int32_t>& values) {
    // An empty vector may have a null data pointer; rejecting it here gives a message about the
    // source.
    if (source.empty()) VEXO_THROW(std::invalid_argument("vlc compressor: int32_t decompression invalid source data"));
    decompressInt32(source.data(), source.size(), &values);
}

void CompressVLCImpl::DecompressUInt32(const std::vector<unsigned char>& source, std::vector<std::uint32_t>& values) {
    if (source.empty()) VEXO_THROW(std::invalid_argument("vlc compressor: uint32_t decompression invalid source data"));
    decompressUInt32(source.data(), source.size(), &values);
}

void CompressVLCImpl::CompressDouble(const double*, unsigned int, unsigned char**, unsigned int*) {
    VEXO_THROW(std::runtime_error("vlc compressor: double compression not supported"));
}
void CompressVLCImpl::CompressFloat(const float*, unsigned int, unsigned char**, unsigned int*) {
    VEXO_THROW(std::runtime_error("vlc compressor: float compression not supported"));
}
void CompressVLCImpl::CompressInt64(const std::int64_t*, unsigned int, unsigned char**, unsigned int*) {
    VEXO_THROW(std::runtime_error("vlc compressor: int64_t compression not supported"));
}
void CompressVLCImpl::DecompressDouble(const std::vector<unsigned char>&, std::vector<double>&) {
    VEXO_THROW(std::runtime_error("vlc compressor: double decompression not supported"));
}
void CompressVLCImpl::DecompressFloat(const std::vector<unsigned char>&, std::vector<float>&) {
    VEXO_THROW(std::runtime_error("vlc compressor: float decompression not supported"));
}
void CompressVLCImpl::DecompressInt64(const std::vector<unsigned char>&, std::vector<std::int64_t>&) {
    VEXO_THROW(std::runtime_error("vlc compressor: int64_t decompression not supported"));
}

}  // namespace vexo::compression
