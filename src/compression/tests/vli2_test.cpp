/*
 * Pins the VLI2 codec: its byte layout, the table of value classes, the zero-run code and the
 * decode limit. Values are coded as differences from their predecessor, each by a class prefix, an
 * offset within the class and a sign, while long stretches of equal values collapse into one
 * counted run. Broken streams are made by patching valid encodings, with byte 38 as the first byte
 * of the codes.
 */
#include "codec_test_util.hpp"

#include <vexo/compression/CompressorVariableVLI2/compress_vli2.hpp>

#include <limits>
#include <random>

using namespace vexo::compression;
using namespace vexo::compression::testing;

TEST(Vli2Codec, WorkedExampleEncodesAndDecodesByteForByte) {
    CompressVariableVLI2Impl c;
    // The table length 0x1A is 26: nine bit lengths, nine prefix lengths and eight flag bytes. The
    // codes are 0101000 for 5 (prefix 01, offset 4 from base 1, sign 0), 0100000 for the
    // difference 1, a single 1 for the difference 0 and 0111010 for 14. Fifteen zeros and a one
    // end the stream.
    const auto expected = bytes({0x77, 0xEE, 0,    0,    4,    0,    0,    0,             // header
                                 0x00, 0x00, 0x00, 0x1A,                                  // table bytes
                                 0x00, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x20,    // bit lengths
                                 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,    // prefix lengths
                                 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A,          // flags
                                 0x50, 0x82, 0xE8, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00});  // codes, padding
    const auto enc = encodeInt32(c, {5, 6, 6, 20});
    EXPECT_EQ(enc.size(), 47u);
    EXPECT_EQ(enc, expected);
    std::vector<std::int32_t> out;
    c.DecompressInt32(expected, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{5, 6, 6, 20}));
}

TEST(Vli2Codec, TableFollowsBitLengths) {
    const auto& t = vli2Table();
    // Each base is the previous base plus two to the power of the previous bit length: 1 + 2^4 =
    // 17, 17 + 2^5 = 49. A class ends where the next begins, with the end excluded, so 17 belongs
    // to class 2.
    const std::vector<std::uint32_t> bases = {0, 1, 17, 49, 113, 241, 753, 1777};
    const std::vector<std::uint32_t> ends = {1, 17, 49, 113, 241, 753, 1777, 3825};
    for (std::size_t k = 0; k < bases.size(); ++k) {
        EXPECT_EQ(t.base(k), bases[k]) << k;
        EXPECT_EQ(t.end(k), ends[k]) << k;
    }
    // The last class has 32 offset bits, and 3825 + 2^32 would not fit in 32 bits, so its end is
    // held at the maximum.
    EXPECT_EQ(t.end(8), 0xFFFFFFFFu);
    // Two bit lengths against one prefix length: the lists must match in size, or the table
    // refuses to be built.
    EXPECT_EQ(messageOf<std::logic_error>([] {
                  SpecialZeroTable({0, 4}, {1}, true);
              }),
              "representation equal managment!");
}

TEST(Vli2Codec, RoundTripsAcrossClassBordersAndZeroRuns) {
    const std::int32_t minInt = std::numeric_limits<std::int32_t>::min();
    // Makes n + 1 equal values, which code as one difference for the first and n zero differences
    // after it.
    auto zerosAfter = [](std::int32_t first, std::size_t n) {
        std::vector<std::int32_t> v(n + 1, first);
        return v;
    };
    struct Case {
        const char* name;
        std::vector<std::int32_t> values;
        std::size_t codeBits;  // bits after the table section, end code included; 0: unchecked
    };
    // Table section: 240 bits; end code: 16 bits.
    const std::vector<Case> cases = {
        {"empty", {}, 16},
        {"16", {16}, 7 + 16},
        {"17", {17}, 9 + 16},
        {"48", {48}, 9 + 16},
        {"49", {49}, 11 + 16},
        {"3824", {3824}, 20 + 16},
        {"3825", {3825}, 41 + 16},
        {"-2^31", {minInt}, 41 + 16},
        {"41 zeros", zerosAfter(1, 41), 7 + 41 + 16},
        {"42 zeros", zerosAfter(1, 42), 7 + 10 + 32 + 16},
        {"mixed", {0, 0, 5, -5, 100000, 99999, minInt, 7}, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CompressVariableVLI2Impl c;
        const auto enc = encodeInt32(c, tc.values);
        if (tc.codeBits) {
            // Table and codes are rounded up to whole 32-bit words, then three more bytes follow
            // the 8-byte header. For a single 16 that is 240 + 23 = 263 bits, nine words, 8 + 36 +
            // 3 = 47 bytes.
            EXPECT_EQ(enc.size(), 8 + 4 * ((240 + tc.codeBits + 31) / 32) + 3);
        }
        std::vector<std::int32_t> out{42};
        c.DecompressInt32(enc, out);
        EXPECT_EQ(out, tc.values);
    }
}

TEST(Vli2Codec, FortyTwoZerosUseTheZeroRunCode) {
    CompressVariableVLI2Impl c;
    // The first 1 is a difference from zero and the other 42 values are zero differences. A zero
    // costs one bit alone and a run costs 10 + 32 = 42 bits, so 42 is the shortest stretch that
    // uses the run code; 41 zeros stay as single bits.
    std::vector<std::int32_t> v(43, 1);
    const auto enc = encodeInt32(c, v);
    // After the table (30 payload bytes): class-1 code of 1 (0100000), then nine
    // zeros and a one, then the count 42 in 32 bits.
    const std::size_t bitBase = 8 * (8 + 30);
    // Reads bit i of the codes, highest bit of each byte first, which is the order the codec packs
    // them in.
    auto bit = [&](std::size_t i) { return (enc[(bitBase + i) / 8] >> (7 - (bitBase + i) % 8)) & 1; };
    std::uint32_t prefix = 0;
    for (std::size_t i = 7; i < 17; ++i) prefix = prefix << 1 | bit(i);
    EXPECT_EQ(prefix, 1u);
    std::uint32_t n = 0;
    for (std::size_t i = 17; i < 49; ++i) n = n << 1 | bit(i);
    EXPECT_EQ(n, 42u);
}

TEST(Vli2Codec, RandomProfilesRoundTripForBothTypes) {
    std::mt19937 rng(5);
    CompressVariableVLI2Impl c;
    for (int rep = 0; rep < 20; ++rep) {
        std::vector<std::uint32_t> v(rng() % 3000);
        // About a third of the values are zero, so neighbouring zeros produce zero differences,
        // while the full-range values reach the 32-bit class and wraparound.
        for (auto& x : v) x = (rng() % 3 == 0) ? 0u : (rng() % 2 ? rng() : rng() % 4000);
        std::vector<std::uint32_t> out;
        c.DecompressUInt32(encodeUInt32(c, v), out);
        ASSERT_EQ(out, v);
    }
}

TEST(Vli2Codec, RejectsBrokenBuffers) {
    CompressVariableVLI2Impl c;
    std::vector<std::int32_t> out;
    const auto good = encodeInt32(c, {5, 6, 6, 20});
    auto wrongMagic = good;
    wrongMagic[0] = 0x78;
    auto wrongCount = good;
    wrongCount[4] = 5;
    auto runTooLong = encodeInt32(c, std::vector<std::int32_t>(50, 3));
    // Fifty equal values are one value and a run of 49, so the run must be refused before it is
    // written out past ten values.
    runTooLong[4] = 10;  // the zero run alone would exceed the count
    auto longPrefix = good;
    // Replace the codes after the table by twelve zero bits and a one.
    for (std::size_t i = 38; i < good.size(); ++i) longPrefix[i] = 0;
    // Bit 12 of the codes becomes the first one. Class prefixes have at most eight leading zeros,
    // the run code nine and the end code fifteen, so twelve match no code at all.
    longPrefix[39] = 0x08;
    const std::vector<std::pair<std::vector<unsigned char>, std::string>> cases = {
        {{}, "vli2 compressor: int32_t decompression invalid source data"},
        {bytes({0x77, 0xEE, 0, 0, 4}), "!(bytesInSource >= g_compressionOffset)"},
        {wrongMagic, "!(magic == g_magicNumber)"},
        {wrongCount, "!(originalSize == *integerInDestination)"},
        {runTooLong, "!(originalSize == *integerInDestination)"},
        {longPrefix, "!(originalSize == *integerInDestination)"},
    };
    for (const auto& [src, msg] : cases)
        EXPECT_EQ(messageOf<std::exception>([&] { c.DecompressInt32(src, out); }), msg);
}

namespace {
// Header, table and a single zero-run code of `run` zeros, then the end code, with
// `declared` as the header count.
std::vector<unsigned char> zeroRunStream(std::uint32_t declared, std::uint32_t run) {
    CompressVariableVLI2Impl c;
    // Predicted from zero, 42 zeros need no leading value, so the run code is the very first code
    // and its position is known.
    auto s = encodeUInt32(c, std::vector<std::uint32_t>(42, 0u));
    // The header count is little-endian, unlike the run length below, which is packed highest bit
    // first.
    for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<unsigned char>(declared >> (8 * i));
    // The run length follows the ten-bit run prefix that opens the codes at byte 38.
    for (std::size_t i = 0; i < 32; ++i) {
        // The run length starts at bit 314, two bits into byte 39, and ends in byte 43. It is not
        // byte-aligned, so it is patched bit by bit to leave the neighbouring prefix and end code
        // intact.
        const std::size_t bit = 38 * 8 + 10 + i;
        const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((run >> (31 - i)) & 1u) s[bit / 8] |= mask;
        else s[bit / 8] &= static_cast<unsigned char>(~mask);
    }
    return s;
}
}  // namespace

TEST(Vli2Codec, ZeroRunsStopAtTheDecodeLimit) {
    CompressVariableVLI2Impl c;
    std::vector<std::uint32_t> out;
    // Patching in the values already there must change nothing, which shows that the helper
    // addresses the right bits.
    c.DecompressUInt32(zeroRunStream(42, 42), out);
    EXPECT_EQ(out, std::vector<std::uint32_t>(42, 0u));

    // A hundred-byte stream that would otherwise allocate gigabytes fails at once.
    const std::uint32_t limit = static_cast<std::uint32_t>(kMaxDecodedValues);
    // The largest possible count and the smallest refused one. Header and run agree in both, so
    // the limit, not the count comparison, has to reject them.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> tooLong = {{0xFFFFFFFFu, 0xFFFFFFFFu},
                                                                          {limit + 1, limit + 1}};
    for (const auto& [declared, run] : tooLong) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { c.DecompressUInt32(zeroRunStream(declared, run), out); }),
                  "vli2 compressor: declared count " + std::to_string(declared) + " exceeds the limit of " +
                      std::to_string(kMaxDecodedValues) + " values");
    }
    // A run beyond an acceptable count is still the count check's failure.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c.DecompressUInt32(zeroRunStream(100, 0xFFFFFFFFu), out); }),
              "!(originalSize == *integerInDestination)");

    // The limit itself is a valid length.
    c.DecompressUInt32(zeroRunStream(limit, limit), out);
    // Together with limit + 1 above, this fixes the border as inclusive: 2^24 values pass and one
    // more fails.
    EXPECT_EQ(out.size(), kMaxDecodedValues);
}

TEST(Vli2Codec, NullPointersAndUnsupportedTypes) {
    CompressVariableVLI2Impl c;
    unsigned char* out = nullptr;
    unsigned int size = 0;
    std::vector<unsigned char> src{1};
    std::vector<double> d;
    std::vector<float> f;
    std::vector<std::int64_t> l;
    std::vector<std::uint32_t> u;
    // Null input, a null output pointer and an empty source are each reported with their own
    // operation's text, and the vector call names the element type where the raw-pointer call does
    // not.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { c.decompressInt32(nullptr, 8, nullptr); }, "vli2 compressor - invalid decompression input"},
        {[&] { c.CompressInt32(nullptr, 2, &out, &size); }, "vli2 compressor - invalid compression input"},
        {[&] { c.CompressUInt32(nullptr, 0, nullptr, &size); }, "vli2 compressor - invalid compression input"},
        {[&] { c.DecompressUInt32({}, u); }, "vli2 compressor: uint32_t decompression invalid source data"},
        {[&] { c.CompressFloat(nullptr, 0, &out, &size); }, "vli2 compressor: float compression not supported"},
        {[&] { c.CompressDouble(nullptr, 0, &out, &size); }, "vli2 compressor: double compression not supported"},
        {[&] { c.CompressInt64(nullptr, 0, &out, &size); }, "vli2 compressor: int64_t compression not supported"},
        {[&] { c.DecompressFloat(src, f); }, "vli2 compressor: float decompression not supported"},
        {[&] { c.DecompressDouble(src, d); }, "vli2 compressor: double decompression not supported"},
        {[&] { c.DecompressInt64(src, l); }, "vli2 compressor: int64_t decompression not supported"},
    };
    for (const auto& [fn, msg] : cases) EXPECT_EQ(messageOf<std::exception>(fn), msg);
}
