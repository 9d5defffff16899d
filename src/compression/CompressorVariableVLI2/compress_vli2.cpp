/*
 * Codes arrays of 32-bit integers as differences between neighbours. A prefix names the magnitude
 * class of a difference; offset and sign, or the raw 32 bits, follow where the class needs them,
 * and long runs of equal values shrink to one counted code. The public calls check their pointers,
 * then go to encode(), which builds the stream in output_, or to decode(), which leaves the values
 * in scratch_ to be copied out. Both directions take their ranges from vli2Table(), so a change
 * there makes existing streams unreadable.
 */
#include <vexo/compression/CompressorVariableVLI2/compress_vli2.hpp>

#include "../bit_stream.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace vexo::compression {

namespace {

constexpr std::uint32_t kMagic = 0x0000EE77;
constexpr std::size_t kHeaderSize = 8;
constexpr unsigned kZeroRunPrefix = 10;  // nine zero bits and a one bit
constexpr unsigned kEndZeros = 15;       // fifteen zero bits and a one bit
// A run code costs 10 + 32 = 42 bits and a single zero costs one, so 41 zeros still go out as 41
// one bits and 42 become a run.
constexpr std::uint64_t kZeroRunFrom = kZeroRunPrefix + 32;

// Malformed prefixes end here as well as wrong counts, so the text does not tell the two apart.
[[noreturn]] void countMismatch() { VEXO_THROW(std::runtime_error("!(originalSize == *integerInDestination)")); }

}  // namespace

DetermineCodeAndBase::DetermineCodeAndBase(std::vector<unsigned> bitLengths, std::vector<unsigned> prefixLengths)
    : bits_(std::move(bitLengths)), prefix_(std::move(prefixLengths)) {
    base_.assign(bits_.size(), 0);
    end_.assign(bits_.size(), 0);
    for (std::size_t k = 0; k < bits_.size(); ++k) {
        // Shifting a 32-bit one by 32 is undefined, so the raw class gets a fixed range.
        if (bits_[k] >= 32) {
            base_[k] = 0;
            end_[k] = 0xFFFFFFFFu;
        } else {
            // Ranges are half-open and join without gaps: bit lengths 0, 4, 5 give 0, then 1 to
            // 16, then 17 to 48.
            base_[k] = k == 0 ? 0u : end_[k - 1];
            end_[k] = base_[k] + (1u << bits_[k]);
        }
    }
}

namespace {
// Called from the initializer list, so the sizes are compared before the base constructor indexes
// the arrays.
std::vector<unsigned> checkedLengths(std::vector<unsigned> bitLengths, const std::vector<unsigned>& prefixLengths) {
    if (bitLengths.size() != prefixLengths.size()) VEXO_THROW(std::logic_error("representation equal managment!"));
    return bitLengths;
}
}  // namespace

SpecialZeroTable::SpecialZeroTable(std::vector<unsigned> bitLengths, std::vector<unsigned> prefixLengths,
                                   bool specialZero)
    : DetermineCodeAndBase(checkedLengths(std::move(bitLengths), prefixLengths), prefixLengths),
      specialZero_(specialZero) {
    // With the flag, class 0 (zero bits) holds zero alone: base 0, end 1, which the
    // general rule already gives.
}

const SpecialZeroTable& vli2Table() {
    // A prefix is one bit longer than its class index, so the zeros before the one bit equal the
    // index. decode() relies on this.
    static const SpecialZeroTable table({0, 4, 5, 6, 7, 9, 10, 11, 32}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, true);
    return table;
}

void CompressVariableVLI2Impl::encode(const std::uint32_t* values, unsigned int count, unsigned char** out,
                                      unsigned int* outSize) {
    const SpecialZeroTable& t = vli2Table();
    // BitWriter neither grows nor checks the buffer. The longest code is 9 + 32 = 41 bits, so
    // eight bytes a value is enough, and the floor of 4096 covers the table for short inputs. The
    // zero fill matters because put() only sets bits.
    output_.assign(std::max<std::size_t>(8 * std::size_t(count) + 8, 4096), 0);
    detail::putLE32(output_, 0, kMagic);
    detail::putLE32(output_, 4, count);
    detail::BitWriter w(output_, kHeaderSize);
    // Bytes that follow this word up to the first code: 9 + 9 lengths and two 4-byte words, 26 in
    // all.
    w.put(static_cast<std::uint32_t>(2 * t.classes() + 8), 32);
    for (std::size_t k = 0; k < t.classes(); ++k) w.put(t.bits(k), 8);
    for (std::size_t k = 0; k < t.classes(); ++k) w.put(t.prefix(k), 8);
    w.put(t.specialZero() ? 1u : 0u, 32);
    w.put(kZeroRunPrefix, 32);

    std::uint64_t zeros = 0;
    // Has to run before a non-zero code and once after the loop, or pending zeros would be
    // misplaced or lost.
    auto flushZeros = [&] {
        if (zeros >= kZeroRunFrom) {
            w.put(1, kZeroRunPrefix);
            w.put(static_cast<std::uint32_t>(zeros), 32);
        } else {
            w.putOnes(zeros);
        }
        zeros = 0;
    };
    for (unsigned int i = 0; i < count; ++i) {
        // Unsigned subtraction wraps modulo 2^32 and the decoder's sums wrap back, so a step from
        // 0 to 0xFFFFFFFF is simply -1.
        const std::uint32_t d = i == 0 ? values[0] : values[i] - values[i - 1];
        if (d == 0) {
            ++zeros;
            continue;
        }
        flushZeros();
        const std::uint32_t s = static_cast<std::int32_t>(d) < 0 ? 1u : 0u;
        // Defined even for 0x80000000, which negates to itself and falls into the raw class.
        const std::uint32_t m = s ? 0u - d : d;
        // Class 0 is skipped because zeros were handled above. For -20 the search stops at class
        // 2: prefix 001, then (20 - 17) * 2 + 1 = 7 in six bits.
        std::size_t k = 1;
        while (k + 1 < t.classes() && !(t.end(k) > m)) ++k;
        w.put(1, t.prefix(k));
        if (t.bits(k) >= 32) w.put(d, 32);
        else w.put(((m - t.base(k)) << 1) | s, t.bits(k) + 1);
    }
    flushZeros();
    w.put(1, kEndZeros + 1);
    // Rounds up to whole words. Empty input has 240 table bits and 16 end bits, so 8 words and a
    // reported size of 43. The pointer handed out leads into output_ and lasts until the next
    // compression.
    const std::size_t words = (w.bitsWritten() + 31) / 32;
    *out = output_.data();
    *outSize = static_cast<unsigned int>(kHeaderSize + 4 * words + 3);
}

void CompressVariableVLI2Impl::decode(const unsigned char* source, std::size_t size) {
    scratch_.clear();
    if (size < kHeaderSize) VEXO_THROW(std::runtime_error("!(bytesInSource >= g_compressionOffset)"));
    if (detail::getLE32(source) != kMagic) VEXO_THROW(std::runtime_error("!(magic == g_magicNumber)"));
    const std::uint32_t expected = detail::getLE32(source + 4);
    // A zero run costs 42 bits whatever its length, so the header count is the only
    // bound on what this stream may allocate: check it first.
    if (expected > kMaxDecodedValues)
        VEXO_THROW(std::runtime_error("vli2 compressor: declared count " + std::to_string(expected) +
                                      " exceeds the limit of " + std::to_string(kMaxDecodedValues) + " values"));
    const SpecialZeroTable& t = vli2Table();
    detail::BitReader r(source + kHeaderSize, size - kHeaderSize);
    const std::uint32_t tableBytes = r.get(32);
    // Positions count from the end of the header. The stored table is stepped over, not read.
    r.seekBits(8 * (4 + std::size_t(tableBytes)));
    bool ended = false;
    while (!r.exhausted()) {
        unsigned z = 0;
        // Bits past the data read as zero, so a stream cut short hits the limit below and throws.
        while (r.get(1) == 0) {
            if (++z > kEndZeros) countMismatch();  // no encoder writes this
        }
        if (z == kEndZeros) {
            ended = true;
            break;
        }
        if (z == kZeroRunPrefix - 1) {
            const std::uint32_t n = r.get(32);
            // scratch_ never outgrows expected, so the subtraction cannot wrap, and an oversized
            // run is refused before it allocates.
            if (n > expected - scratch_.size()) countMismatch();
            scratch_.insert(scratch_.end(), n, 0u);
            continue;
        }
        if (z >= t.classes()) countMismatch();
        std::uint32_t value;
        if (z == 0) {
            value = 0;
        } else if (t.bits(z) >= 32) {
            value = r.get(32);
        } else {
            // Reverses the encoder: class 2 with bits 7 gives 17 + 3 = 20, and the set low bit
            // makes it -20.
            const std::uint32_t bits = r.get(t.bits(z) + 1);
            const std::uint32_t m = t.base(z) + (bits >> 1);
            value = (bits & 1u) ? 0u - m : m;
        }
        if (scratch_.size() >= expected) countMismatch();
        scratch_.push_back(value);
    }
    (void)ended;
    if (scratch_.size() != expected) countMismatch();
    // Must go forward, as each sum needs the finished value before it.
    for (std::size_t i = 1; i < scratch_.size(); ++i) scratch_[i] += scratch_[i - 1];
}

void CompressVariableVLI2Impl::CompressUInt32(const std::uint32_t* values, unsigned int count, unsigned char** out,
                                              unsigned int* outSize) {
    if ((values == nullptr && count > 0) || out == nullptr || outSize == nullptr)
        VEXO_THROW(std::invalid_argument("vli2 compressor - invalid compression input"));
    encode(values, count, out, outSize);
}

void CompressVariableVLI2Impl::CompressInt32(const std::int32_t* values, unsigned int count, unsigned char** out,
                                             unsigned int* outSize) {
    if ((values == nullptr && count > 0) || out == nullptr || outSize == nullptr)
        VEXO_THROW(std::invalid_argument("vli2 compressor - invalid compression input"));
    // Copied to unsigned because signed differences could overflow, which is undefined.
    std::vector<std::uint32_t> u(count);
    if (count) std::memcpy(u.data(), values, 4 * std::size_t(count));
    encode(u.data(), count, out, outSize);
}

void CompressVariableVLI2Impl::decompressInt32(const unsigned char* source, std::size_t size,
                                               std::vector<std::int32_t>* values) {
    if (source == nullptr || values == nullptr)
        VEXO_THROW(std::invalid_argument("vli2 compressor - invalid decompression input"));
    decode(source, size);
    values->resize(scratch_.size());
    if (!scratch_.empty()) std::memcpy(values->data(), scratch_.data(), 4 * scratch_.size());
}

void CompressVariableVLI2Impl::decompressUInt32(const unsigned char* source, std::size_t size,
                                                std::vector<std::uint32_t>* values) {
    if (source == nullptr || values == nullptr)
        VEXO_THROW(std::invalid_argument("vli2 compressor - invalid decompression input"));
    decode(source, size);
    values->assign(scratch_.begin(), scratch_.end());
}

void CompressVariableVLI2Impl::DecompressInt32(const std::vector<unsigned char>& source,
                                               std::vector<std::int32_t>& values) {
    // data() of an empty vector may be null, so this check comes first and names the element type.
    if (source.empty()) VEXO_THROW(std::invalid_argument("vli2 compressor: int32_t decompression invalid source data"));
    decompressInt32(source.data(), source.size(), &values);
}

void CompressVariableVLI2Impl::DecompressUInt32(const std::vector<unsigned char>& source,
                                                std::vector<std::uint32_t>& values) {
    if (source.empty())
        VEXO_THROW(std::invalid_argument("vli2 compressor: uint32_t decompression invalid source data"));
    decompressUInt32(source.data(), source.size(), &values);
}

// IsSupported() answers false for these element types; calling anyway throws.
void CompressVariableVLI2Impl::CompressDouble(const double*, unsigned int, unsigned char**, unsigned int*) {
    VEXO_THROW(std::runtime_error("vli2 compressor: double compression not supported"));
}
void CompressVariableVLI2Impl::CompressFloat(const float*, unsigned int, unsigned char**, unsigned int*) {
    VEXO_THROW(std::runtime_error("vli2 compressor: float compression not supported"));
}
void CompressVariableVLI2Impl::CompressInt64(const std::int64_t*, unsigned int, unsigned char**, unsigned int*) {
    VEXO_THROW(std::runtime_error("vli2 compressor: int64_t compression not supported"));
}
void CompressVariableVLI2Impl::DecompressDouble(const std::vector<unsigned char>&, std::vector<double>&) {
    VEXO_THROW(std::runtime_error("vli2 compressor: double decompression not supported"));
}
void CompressVariableVLI2Impl::DecompressFloat(const std::vector<unsigned char>&, std::vector<float>&) {
    VEXO_THROW(std::runtime_error("vli2 compressor: float decompression not supported"));
}
void CompressVariableVLI2Impl::DecompressInt64(const std::vector<unsigned char>&, std::vector<std::int64_t>&) {
    VEXO_THROW(std::runtime_error("vli2 compressor: int64_t decompression not supported"));
}

}  // namespace vexo::compression
