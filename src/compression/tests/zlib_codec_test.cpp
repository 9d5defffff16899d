/*
 * Tests the zlib codec against itself and against streams made directly with the zlib library.
 * Round trips cover the three supported types, and the encoder's level shows in the output size.
 * Decoding is then tried on compressed, truncated, malformed and oversized streams, where it has
 * to give the exact values or throw.
 */
#include "codec_test_util.hpp"

#include <vexo/compression/CompressorZLib/compress_zlib.hpp>

#include <zlib.h>

#include <cstring>

using namespace vexo::compression;
using namespace vexo::compression::testing;

namespace {
std::vector<unsigned char> zlibOf(const void* data, std::size_t n, int level = 6) {
    // compressBound gives the worst-case size; compress2 takes it as the room available and
    // overwrites it with the length written, so the vector is trimmed afterwards.
    uLongf size = compressBound(static_cast<uLong>(n));
    std::vector<unsigned char> out(size);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(compress2(out.data(), &size, static_cast<const Bytef*>(data), static_cast<uLong>(n), level), Z_OK);
    out.resize(size);
    return out;
}
}  // namespace

TEST(ZlibCodec, RoundTripsEveryTypeAndLargeArraysInChunks) {
    CompressZLibImpl c;
    std::vector<std::int32_t> big(25000);  // 100000 bytes: three reads of 40000
    // 7919 and 100003 share no factor, so all 25000 values differ, and a chunk lost, repeated or
    // misplaced at a read border shows up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int32_t>(i * 7919 % 100003) - 50000;
    std::vector<std::int32_t> out;
    c.DecompressInt32(encodeInt32(c, big), out);
    EXPECT_EQ(out, big);

    std::vector<float> f = {1.5f, -2.25f, 1e30f}, fout;
    unsigned char* p = nullptr;
    unsigned int n = 0;
    c.CompressFloat(f.data(), 3, &p, &n);
    // p points into the codec's own buffer, so the bytes are copied into a vector, the form
    // decompression takes.
    c.DecompressFloat(std::vector<unsigned char>(p, p + n), fout);
    EXPECT_EQ(fout, f);

    std::vector<std::uint32_t> u = {0, 4000000000u}, uout;
    c.DecompressUInt32(encodeUInt32(c, u), uout);
    EXPECT_EQ(uout, u);
}

TEST(ZlibCodec, EncodesStoredBlocksAtLevelZero) {
    CompressZLibImpl c;
    // These 4000 equal-patterned bytes would shrink to a small fraction at a compressing level, so
    // an output above 4000 bytes shows that they are stored and framed.
    std::vector<std::int32_t> v(1000, 7);
    const auto enc = encodeInt32(c, v);
    EXPECT_GT(enc.size(), 4000u);  // level 0 stores the bytes
    EXPECT_EQ(enc[0], 0x78);
    unsigned char* p = reinterpret_cast<unsigned char*>(1);
    unsigned int n = 5;
    // A null input is accepted when the count is 0, whereas null with a count of 4 is rejected in
    // the error test below.
    c.CompressInt32(nullptr, 0, &p, &n);
    EXPECT_GT(n, 0u);  // an empty zlib stream still has its header and trailer
}

TEST(ZlibCodec, DecodesForeignStreamsAndDropsTrailingBytes) {
    CompressZLibImpl c;
    const unsigned char raw[] = {1, 0, 0, 0, 2, 0, 0, 0, 9, 9};  // 10 bytes: the last 2 are dropped
    std::vector<std::int32_t> out;
    // Level 9 yields compressed blocks, which the codec's own level 0 output does not exercise.
    c.DecompressInt32(zlibOf(raw, sizeof raw, 9), out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{1, 2}));
}

TEST(ZlibCodec, ReportsBrokenStreamsAndUnsupportedTypes) {
    CompressZLibImpl c;
    std::vector<std::int32_t> v(100, 3), out;
    auto truncated = encodeInt32(c, v);
    // Half of a stored stream still has a valid header, so the failure must come from running out
    // of input, not from returning the values read so far.
    truncated.resize(truncated.size() / 2);
    EXPECT_THROW(c.DecompressInt32(truncated, out), std::runtime_error);
    // zlib requires the first two bytes, read as a big-endian number, to be a multiple of 31. Here
    // 1 * 256 + 2 = 258 leaves 10, and the library's own text must survive in the codec's message.
    EXPECT_NE(messageOf<std::exception>([&] {
                  c.DecompressInt32(bytes({1, 2, 3, 4}), out);
              }).find("incorrect header check"),
              std::string::npos);

    unsigned char* p = nullptr;
    unsigned int n = 0;
    std::vector<unsigned char> src{1};
    std::vector<double> d;
    std::vector<float> f;
    std::vector<std::int64_t> l;
    std::vector<std::uint32_t> u;
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { c.DecompressInt32({}, out); }, "ZLib compressor: int32_t decompression invalid source data"},
        {[&] { c.DecompressUInt32({}, u); }, "ZLib compressor: uint32_t decompression invalid source data"},
        {[&] { c.DecompressFloat({}, f); }, "ZLib compressor: float decompression invalid source data"},
        {[&] { c.decompressRaw<float>(nullptr, 4, &f); }, "ZLib compressor - invalid decompression input"},
        {[&] { c.CompressFloat(nullptr, 4, &p, &n); }, "ZLib compressor - invalid compression input"},
        {[&] { c.CompressDouble(nullptr, 0, &p, &n); }, "ZLib compressor: double compression not supported"},
        {[&] { c.CompressInt64(nullptr, 0, &p, &n); }, "ZLib compressor: int64_t compression not supported"},
        {[&] { c.DecompressDouble(src, d); }, "ZLib compressor: double decompression not supported"},
        {[&] { c.DecompressInt64(src, l); }, "ZLib compressor: int64_t decompression not supported"},
    };
    // Compared by full text, so the wording is part of the tested behaviour, including the element
    // type it names.
    for (const auto& [fn, msg] : cases) EXPECT_EQ(messageOf<std::exception>(fn), msg);
    EXPECT_TRUE(c.IsSupported(9));
    EXPECT_FALSE(c.IsSupported(10));
}

TEST(ZlibCodec, InflatingBeyondTheDecodeLimitFails) {
    CompressZLibImpl c;
    std::vector<std::uint32_t> out;
    // The limit itself (plus a trailing partial value, which is dropped) still decodes.
    std::vector<unsigned char> zeros(4 * kMaxDecodedValues + 2, 0);
    // The two spare bytes make the inflated size exceed 4 * 2^24, so the limit has to count whole
    // values rather than bytes.
    c.DecompressUInt32(zlibOf(zeros.data(), zeros.size(), 9), out);
    EXPECT_EQ(out.size(), kMaxDecodedValues);

    // A 64 KiB stream of zeros one value longer is refused instead of inflated further.
    zeros.assign(4 * (kMaxDecodedValues + 1), 0);
    // One whole value more than the limit, built outside the codec so that only decompression is
    // under test.
    const auto bomb = zlibOf(zeros.data(), zeros.size(), 9);
    zeros = {};
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { c.DecompressUInt32(bomb, out); }),
        "ZLib compressor: decompressed array exceeds the limit of " + std::to_string(kMaxDecodedValues) + " values");
}
