/*
 * Pins the VLC codec's byte format, its round trips and its failure messages. One hand-written
 * buffer fixes the layout in both directions, expected sizes fix the code length that a difference
 * gets, and seeded random arrays cover mixtures. Several rejection cases start from a valid
 * encoding and change one spot, so the failure can be traced to that change.
 */
#include "codec_test_util.hpp"

#include <vexo/compression/CompressorVLC/compress_vlc.hpp>

#include <limits>
#include <random>

using namespace vexo::compression;
using namespace vexo::compression::testing;

TEST(VlcCodec, WorkedExampleEncodesAndDecodesByteForByte) {
    CompressVLCImpl c;
    // Eight header bytes (magic, then the count 4 in little-endian order) precede the bit stream.
    // The first value takes 40 bits: 00000001, then 5 in 32 bits, high byte first. The differences
    // 1, 0 and 14 follow as 100010, 100000 and 111100, and the end code 00000000 00000001 closes
    // the stream. Six zero bits fill the last byte.
    const auto expected =
        bytes({0xA3, 0xBC, 0, 0, 4, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x05, 0x8A, 0x0F, 0x00, 0x00, 0x40});
    EXPECT_EQ(encodeInt32(c, {5, 6, 6, 20}), expected);
    std::vector<std::int32_t> out;
    c.DecompressInt32(expected, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{5, 6, 6, 20}));
}

TEST(VlcCodec, UInt32UsesItsOwnMagic) {
    CompressVLCImpl c;
    const auto enc = encodeUInt32(c, {5, 6});
    // Signed data starts with 0xA3 instead, so the first byte tells the two element types apart.
    EXPECT_EQ(enc[0], 0xA2);
    std::vector<std::uint32_t> out;
    c.DecompressUInt32(enc, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{5, 6}));
}

TEST(VlcCodec, RoundTripsAcrossCodeBorders) {
    const std::int32_t minInt = std::numeric_limits<std::int32_t>::min();
    struct Case {
        const char* name;
        std::vector<std::int32_t> values;
        std::size_t expectedSize;  // 0: not checked
    };
    // Sizes are the 8 header bytes plus the code bits rounded up to whole bytes: 74 bits take 10
    // bytes. The leading value costs the 40-bit escape even when it is 0, and an empty array has
    // no end code. The pairs 15/16 and 2031/2032 sit on either side of a change in code length.
    const std::vector<Case> cases = {
        {"empty", {}, 8},
        {"single", {123456}, 8 + 7},  // escape (40 bits) + end (16 bits) = 56 bits
        {"diff 15", {0, 15}, 8 + 8},  // 40 + 6 + 16 = 62 bits
        {"diff 16", {0, 16}, 8 + 8},  // 40 + 8 + 16 = 64 bits
        {"diff -16", {0, -16}, 0},
        {"diff 2031", {0, 2031}, 8 + 10},  // 40 + 18 + 16 = 74 bits
        {"diff 2032", {0, 2032}, 8 + 12},  // 40 + 40 + 16 = 96 bits
        {"diff -2^31", {0, minInt}, 8 + 12},
        {"wrapping", {minInt, std::numeric_limits<std::int32_t>::max(), minInt, 0, -1}, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CompressVLCImpl c;
        const auto enc = encodeInt32(c, tc.values);
        if (tc.expectedSize) {
            EXPECT_EQ(enc.size(), tc.expectedSize);
        }
        // Starts non-empty so that a decoder which appended instead of replacing would fail.
        std::vector<std::int32_t> out{99};
        c.DecompressInt32(enc, out);
        EXPECT_EQ(out, tc.values);
        // Unsigned data round-trips the same bit patterns.
        std::vector<std::uint32_t> u(tc.values.begin(), tc.values.end()), uout;
        c.DecompressUInt32(encodeUInt32(c, u), uout);
        EXPECT_EQ(uout, u);
    }
}

TEST(VlcCodec, RandomProfilesRoundTrip) {
    std::mt19937 rng(11);
    CompressVLCImpl c;
    for (int rep = 0; rep < 20; ++rep) {
        std::vector<std::int32_t> v(rng() % 3000);
        std::uint32_t cur = 0;  // wraps like the codec's own arithmetic
        for (auto& x : v) {
            const int kind = rng() % 4;
            // Most steps lie between -2500 and 2499, which straddles the escape border at 2032;
            // about one in four is a full 32-bit jump. Unsigned arithmetic keeps the wraparound
            // well defined.
            cur += kind == 0 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(rng() % 5000) - 2500u;
            x = static_cast<std::int32_t>(cur);
        }
        std::vector<std::int32_t> out;
        c.DecompressInt32(encodeInt32(c, v), out);
        ASSERT_EQ(out, v);
    }
}

TEST(VlcCodec, RejectsBrokenBuffers) {
    CompressVLCImpl c;
    std::vector<std::int32_t> out;
    auto good = encodeInt32(c, {5, 6, 6, 20});

    struct Case {
        const char* name;
        std::vector<unsigned char> source;
        std::string message;
    };
    auto wrongCount = good;
    // The stream still decodes to four values, so only the comparison with the header count can
    // notice the change.
    wrongCount[4] = 3;
    auto noEnd = good;
    noEnd.resize(good.size() - 2);  // codes run out before the end code
    auto badEnd = good;
    // The last byte goes from 0x40 to 0x80, which moves the final one bit forward by a place: the
    // second half of the end code reads 00000010.
    badEnd[17] = 0x80;  // zero byte-code followed by something other than 00000001
    // The payload holds an escape for 5, one zero difference and then nothing but zero bits, so
    // the decoder must fail on the data rather than trust the declared count.
    auto hugeCount = bytes({0xA3, 0xBC, 0, 0, 0, 0x28, 0x6B, 0xEE, 1, 0, 0, 0, 5, 0x80, 0, 0, 0, 0});  // 4e9 values
    const std::vector<Case> cases = {
        {"empty", {}, "vlc compressor: int32_t decompression invalid source data"},
        {"short", bytes({0xA3, 0xBC, 0, 0, 4, 0, 0}), "!(bytesInSource >= g_compressionOffset)"},
        {"count differs", wrongCount, "!(originalSize == *integerInDestination)"},
        {"no end code", noEnd, "!(originalSize == *integerInDestination)"},
        {"bad end code", badEnd, "!(originalSize == *integerInDestination)"},
        {"count beyond payload", hugeCount, "!(originalSize == *integerInDestination)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(messageOf<std::exception>([&] { c.DecompressInt32(tc.source, out); }), tc.message);
    }
    // Asks for std::invalid_argument, which is narrower than the std::exception used for the table
    // above.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  std::vector<std::uint32_t> u;
                  c.DecompressUInt32({}, u);
              }),
              "vlc compressor: uint32_t decompression invalid source data");
}

TEST(VlcCodec, NullPointersAndUnsupportedTypes) {
    CompressVLCImpl c;
    unsigned char* out = nullptr;
    unsigned int size = 0;
    std::vector<unsigned char> src{1};
    std::vector<double> d;
    std::vector<float> f;
    std::vector<std::int64_t> l;
    // The lower-case calls reach the raw-pointer layer directly, because the vector operations
    // cannot pass a null destination. Unsupported types must report their type even for a null
    // input with count 0.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { c.decompressInt32(nullptr, 8, nullptr); }, "vlc compressor - invalid int32 decompression input"},
        {[&] { c.decompressUInt32(src.data(), 1, nullptr); }, "vlc compressor - invalid uint32 decompression input"},
        {[&] { c.CompressInt32(nullptr, 3, &out, &size); }, "vlc compressor - invalid int32 compression input"},
        {[&] { c.CompressUInt32(nullptr, 3, &out, &size); }, "vlc compressor - invalid uint32 compression input"},
        {[&] { c.CompressFloat(nullptr, 0, &out, &size); }, "vlc compressor: float compression not supported"},
        {[&] { c.CompressDouble(nullptr, 0, &out, &size); }, "vlc compressor: double compression not supported"},
        {[&] { c.CompressInt64(nullptr, 0, &out, &size); }, "vlc compressor: int64_t compression not supported"},
        {[&] { c.DecompressFloat(src, f); }, "vlc compressor: float decompression not supported"},
        {[&] { c.DecompressDouble(src, d); }, "vlc compressor: double decompression not supported"},
        {[&] { c.DecompressInt64(src, l); }, "vlc compressor: int64_t decompression not supported"},
    };
    for (const auto& [f2, msg] : cases) EXPECT_EQ(messageOf<std::exception>(f2), msg);
    EXPECT_TRUE(c.IsSupported(5));
    EXPECT_TRUE(c.IsSupported(6));
    for (int t : {7, 9, 10, 0}) EXPECT_FALSE(c.IsSupported(t));
}
