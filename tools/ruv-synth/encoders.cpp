// The generator's own encoders: bit formats built with a 64-bit accumulator that
// is flushed in 32-bit words, most significant byte first.

#include <ruv_synth/ruv_synth.hpp>

#include <zlib.h>

#include <stdexcept>

namespace ruvsynth {

namespace {

// Turns lists of 32-bit values into the byte streams of three codecs. Both bit formats start with
// an eight-byte header and code the differences between neighbouring values, so small steps take
// few bits; the zlib one compresses the plain values without a header. WordSink gathers the bits
// for the first two: fields are appended with bits(), close() is called once at the end, and only
// then does the byte vector hold the last, partly filled word.
class WordSink {
public:
    // Writes the low n bits of value, highest first. A width beyond the value's own bits gives
    // leading zeros, which is how the prefixes are made: bits(1, 8) writes 00000001. A width of 0
    // writes nothing.
    void bits(std::uint64_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = (acc_ << 1) | ((value >> i) & 1u);
            ++pending_;
            ++total_;
            if (pending_ == 32) flushWord();
        }
    }
    /// Completes the last word with zero bits.
    void close() {
        if (pending_ > 0) {
            // Moves the pending bits to the top of the word: 5 bits shift left by 27. The padding
            // is not added to total_, so totalBits() still gives the bits really written.
            acc_ <<= (32 - pending_);
            pending_ = 32;
            flushWord();
        }
    }
    std::uint64_t totalBits() const { return total_; }
    std::vector<unsigned char> bytes;

private:
    void flushWord() {
        const auto w = static_cast<std::uint32_t>(acc_);
        bytes.push_back(static_cast<unsigned char>(w >> 24));
        bytes.push_back(static_cast<unsigned char>(w >> 16));
        bytes.push_back(static_cast<unsigned char>(w >> 8));
        bytes.push_back(static_cast<unsigned char>(w));
        acc_ = 0;
        pending_ = 0;
    }
    // Between calls this holds the pending_ newest bits, 0 to 31 of them.
    std::uint64_t acc_ = 0;
    int pending_ = 0;
    std::uint64_t total_ = 0;
};

// Low byte first, the opposite of WordSink's words: 0xBCA2 becomes A2 BC 00 00.
void header(std::vector<unsigned char>& out, std::uint32_t magic, std::uint32_t count) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(magic >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(count >> (8 * i)));
}

}  // namespace

std::vector<unsigned char> encodeVlc(const std::vector<std::uint32_t>& values, bool signedData) {
    std::vector<unsigned char> out;
    header(out, signedData ? 0xBCA3u : 0xBCA2u, static_cast<std::uint32_t>(values.size()));
    // An empty list is the header alone, with no end marker.
    if (values.empty()) return out;
    WordSink s;
    // The first value has no predecessor and goes out whole, in the same form as the escape
    // further down.
    s.bits(1, 8);
    s.bits(values[0], 32);
    // (upper bound of the magnitude, base, value bits)
    static const struct {
        // Each row covers base up to base + 2^b, and the next begins there: 16 + 32 = 48, 48 + 64
        // = 112. The first match wins, so the rows must stay in ascending order.
        std::uint32_t below, base;
        int b;
    } rows[] = {{16, 0, 4}, {48, 16, 5}, {112, 48, 6}, {240, 112, 7}, {496, 240, 8}, {1008, 496, 9}, {2032, 1008, 10}};
    for (std::size_t i = 1; i < values.size(); ++i) {
        // The unsigned subtraction wraps and is then read as signed: 5 followed by 3 gives -2. The
        // 64-bit type lets the most negative 32-bit difference be negated without overflow.
        const std::int64_t d = static_cast<std::int32_t>(values[i] - values[i - 1]);
        const std::uint64_t mag = d < 0 ? static_cast<std::uint64_t>(-d) : static_cast<std::uint64_t>(d);
        bool coded = false;
        for (const auto& r : rows) {
            if (mag < r.below) {
                // leading zeros (row number), a one, b bits, sign
                const int row = static_cast<int>(&r - rows);
                // A difference of -20 falls in row 1: one zero, a one, 20 - 16 = 4 in five bits,
                // sign 1, together 01001001.
                s.bits(0, row);
                s.bits(1, 1);
                s.bits(mag - r.base, r.b);
                s.bits(d < 0 ? 1 : 0, 1);
                coded = true;
                break;
            }
        }
        if (!coded) {
            // Seven zeros and a one lie just past the last row's six zeros. The value itself
            // follows, not the difference.
            s.bits(1, 8);
            s.bits(values[i], 32);
        }
    }
    // Together fifteen zeros and a one, a longer run of zeros than any value's prefix.
    s.bits(0, 8);
    s.bits(1, 8);
    // Whole bytes in use, without the word padding: a single value takes 8 + 32 + 16 = 56 bits, so
    // 7 of the 8 bytes are kept.
    const std::uint64_t payload = (s.totalBits() + 7) / 8;
    s.close();
    out.insert(out.end(), s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(payload));
    return out;
}

std::vector<unsigned char> encodeVli2(const std::vector<std::uint32_t>& values) {
    std::vector<unsigned char> out;
    header(out, 0xEE77u, static_cast<std::uint32_t>(values.size()));
    WordSink s;
    const int bitLengths[9] = {0, 4, 5, 6, 7, 9, 10, 11, 32};
    s.bits(26, 32);
    for (int b : bitLengths) s.bits(static_cast<std::uint64_t>(b), 8);
    for (int p = 1; p <= 9; ++p) s.bits(static_cast<std::uint64_t>(p), 8);
    s.bits(1, 32);
    s.bits(10, 32);
    std::uint64_t run = 0;
    auto emitRun = [&] {
        // The long form costs 10 + 32 = 42 bits and the short one a bit per repeat, so they break
        // even at 42.
        if (run >= 42) {
            s.bits(1, 10);
            s.bits(run, 32);
        } else {
            for (std::uint64_t i = 0; i < run; ++i) s.bits(1, 1);
        }
        run = 0;
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The first value is coded as its difference from zero, so a leading 0 already counts
        // towards a run.
        const std::uint32_t diff = i == 0 ? values[0] : values[i] - values[i - 1];
        if (diff == 0) {
            ++run;
            continue;
        }
        emitRun();
        const std::int64_t d = static_cast<std::int32_t>(diff);
        const std::uint64_t mag = d < 0 ? static_cast<std::uint64_t>(-d) : static_cast<std::uint64_t>(d);
        // Zero is left to the runs, so classes start at 1 and each begins where the previous one
        // ended: 1 to 16, 17 to 48, 49 to 112. Magnitudes from 3825 up fit none and leave cls at
        // 0.
        std::uint64_t lo = 1;
        int cls = 0;
        for (int k = 1; k <= 7; ++k) {
            const std::uint64_t hi = lo + (std::uint64_t(1) << bitLengths[k]);
            if (mag < hi) {
                cls = k;
                break;
            }
            lo = hi;
        }
        if (cls == 0) {
            s.bits(1, 9);  // eight zeros and a one
            // Unlike the escape in encodeVlc, this stores the difference and not the value.
            s.bits(diff, 32);
        } else {
            // As many zeros as the class number, a one, then the offset with the sign as lowest
            // bit. For -20 the class is 2 and lo is 17: 001, then 3 and sign 1 as 000111.
            s.bits(1, cls + 1);
            s.bits(((mag - lo) << 1) | (d < 0 ? 1u : 0u), bitLengths[cls] + 1);
        }
    }
    // Equal values at the end of the list are still only counted and would be lost without this.
    emitRun();
    s.bits(1, 16);
    s.close();
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    out.insert(out.end(), 3, 0);
    return out;
}

std::vector<unsigned char> encodeZlib(const std::vector<std::uint32_t>& values) {
    std::vector<unsigned char> raw;
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i) raw.push_back(static_cast<unsigned char>(v >> (8 * i)));
    // Goes in as the buffer's capacity, the worst case for this input, and comes back as the
    // compressed length, to which the buffer is cut below.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    out.resize(size);
    return out;
}

}  // namespace ruvsynth
