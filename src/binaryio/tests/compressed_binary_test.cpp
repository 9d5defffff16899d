/*
 * Checks the zlib writer and reader, which are stacked on another binary stream. Data usually goes
 * through OCompressBinary into an OHeapBinary and comes back through IDecompressBinary from an
 * IHeapBinary or a PieceSource, to be compared with what went in. The writer must be finished, by
 * finish() or its destructor, before the sink's bytes are used. Other tests damage or shorten the
 * packed bytes, or let a FailingSink refuse them, and check that incomplete data does not pass for
 * a whole stream.
 */
#include "test_streams.hpp"
#include "vexo/binaryio/compressed_binary.hpp"
#include "vexo/binaryio/heap_binary.hpp"
#include "vexo/binaryio/scalars.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vexo::binaryio;
using vexo::binaryio::testing::FailingSink;
using vexo::binaryio::testing::PieceSource;

namespace {

/// Compressible but not trivial: runs of random lengths of small random values.
std::vector<unsigned char> sampleData(std::size_t n, unsigned seed = 7) {
    // The seed is fixed, so each run of the tests gets the same bytes.
    std::mt19937 rng(seed);
    std::vector<unsigned char> data;
    data.reserve(n);
    while (data.size() < n) {
        const unsigned char value = static_cast<unsigned char>(rng() % 16);
        const std::size_t run = 1 + rng() % 8;
        // The second condition cuts the last run short, so that exactly n bytes come out.
        for (std::size_t i = 0; i < run && data.size() < n; ++i) data.push_back(value);
    }
    return data;
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& data, std::uint64_t bufferSize,
                                    int level = Z_DEFAULT_COMPRESSION) {
    OHeapBinary sink;
    OCompressBinary out(sink, level, bufferSize);
    out.write(data.data(), data.size());
    // Needed before the return: the result is copied from the sink before the destructor of out
    // runs, so without this call the end of the stream would be missing.
    out.finish();
    return sink.buffer();
}

// Stops at the first short count, so it relies on readSome filling the chunk unless the data ends.
// When the length is a multiple of the chunk, one more call returns 0. The chunk must not be 0, or
// the loop would not end.
std::vector<unsigned char> readAll(IBinaryBase& in, std::size_t chunk) {
    std::vector<unsigned char> result;
    std::vector<unsigned char> buffer(chunk);
    for (;;) {
        const std::uint64_t got = in.readSome(buffer.data(), chunk);
        result.insert(result.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < chunk) break;
    }
    return result;
}

template <class F>
std::string runtimeErrorText(F&& f) {
    try {
        f();
    } catch (const BinaryFailure& e) {
        ADD_FAILURE() << "unexpected BinaryFailure " << e.what();
        return {};
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(CompressedBinary, LargeRoundTripInFixedChunks) {
    const auto data = sampleData(200000);
    const auto packed = compress(data, 65536);
    ASSERT_LT(packed.size(), data.size());

    // The result is a plain zlib stream.
    std::vector<unsigned char> check(data.size());
    // On entry this is the room in the buffer; uncompress replaces it with the number of bytes
    // produced.
    uLongf checkLength = check.size();
    ASSERT_EQ(uncompress(check.data(), &checkLength, packed.data(), packed.size()), Z_OK);
    EXPECT_EQ(checkLength, data.size());
    EXPECT_EQ(check, data);

    IHeapBinary source(packed.data(), packed.size());
    IDecompressBinary in(source, 65536);
    std::vector<unsigned char> result;
    std::vector<unsigned char> buffer(40000);
    std::vector<std::uint64_t> counts;
    for (;;) {
        const auto got = in.readSome(buffer.data(), buffer.size());
        counts.push_back(got);
        result.insert(result.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < buffer.size()) break;
    }
    // 200000 is five times 40000, so the fifth read is still full and only a sixth, empty one
    // shows the end.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{40000, 40000, 40000, 40000, 40000, 0}));
    EXPECT_EQ(result, data);
    EXPECT_TRUE(in.eof());
}

TEST(CompressedBinary, BufferSizesAndPieceSizes) {
    const auto data = sampleData(5000, 11);
    // The rows go from zero and one-byte buffers to sizes above the data length, and mix different
    // sizes on the two sides. The read chunk 4999 leaves a single byte for the second read, while
    // 5000 takes everything at once and needs an empty read to see the end.
    const struct {
        std::uint64_t compressBuffer;
        std::uint64_t decompressBuffer;
        std::uint64_t sourcePiece;
        std::size_t readChunk;
    } cases[] = {
        {0, 0, ~0ull, 100}, {1, 1, 1, 1}, {7, 13, 3, 64}, {65536, 65536, ~0ull, 4999}, {4096, 5, 2, 5000},
    };
    for (const auto& c : cases) {
        // Several writes of odd sizes.
        OHeapBinary sink;
        {
            OCompressBinary out(sink, 6, c.compressBuffer);
            std::size_t pos = 0;
            // The writes are 1, 4, 13, 40, 121, 364, 1093 and 3280 bytes long, 4916 together, and
            // a last one takes the remaining 84.
            for (std::size_t step = 1; pos < data.size(); step = step * 3 + 1) {
                const std::size_t n = std::min(step, data.size() - pos);
                out.write(data.data() + pos, n);
                pos += n;
            }
        }  // finished by the destructor
        PieceSource source(sink.buffer(), c.sourcePiece);
        IDecompressBinary in(source, c.decompressBuffer);
        EXPECT_EQ(readAll(in, c.readChunk), data) << c.compressBuffer << "/" << c.decompressBuffer;
    }
}

TEST(CompressedBinary, EmptyStream) {
    OHeapBinary sink;
    { OCompressBinary out(sink, 9, 16); }
    // Even without data, a zlib stream has a header and a checksum.
    ASSERT_FALSE(sink.buffer().empty());
    IHeapBinary source(sink.buffer().data(), sink.buffer().size());
    IDecompressBinary in(source, 16);
    // The end must be known before the first read, so the reader has to look ahead when it is
    // constructed.
    EXPECT_TRUE(in.eof());
    unsigned char byte = 0;
    EXPECT_EQ(in.readSome(&byte, 1), 0u);
    in.skip(10);
}

TEST(CompressedBinary, ReadsStreamsOfOtherWriters) {
    const auto data = sampleData(3000, 3);
    // compressBound gives the worst case; the vector is cut to the length really used afterwards.
    std::vector<unsigned char> packed(compressBound(data.size()));
    uLongf packedLength = packed.size();
    ASSERT_EQ(compress2(packed.data(), &packedLength, data.data(), data.size(), 1), Z_OK);
    packed.resize(packedLength);
    // Bytes after the end of the zlib stream are left alone.
    packed.push_back(0xEE);
    packed.push_back(0xFF);
    IHeapBinary source(packed.data(), packed.size());
    IDecompressBinary in(source, 256);
    EXPECT_EQ(readAll(in, 1000), data);
}

TEST(CompressedBinary, ExactReadsAndSkips) {
    std::vector<unsigned char> data(1000);
    // The values wrap at 256, so the byte at index i is i modulo 256.
    std::iota(data.begin(), data.end(), 0);
    const auto packed = compress(data, 64);
    IHeapBinary source(packed.data(), packed.size());
    IDecompressBinary in(source, 64);

    in.skip(10);
    std::uint8_t b = 0;
    in >> b;
    EXPECT_EQ(b, 10);
    in.skip(300);  // heap scratch buffer
    in >> b;
    // After the first skip and read the position is 11; 300 more make 311, and 311 modulo 256 is
    // 55.
    EXPECT_EQ(b, static_cast<std::uint8_t>(311));
    EXPECT_FALSE(in.eof());

    // 312 bytes are consumed, so 688 are left and 700 cannot be served.
    std::vector<unsigned char> rest(700);
    try {
        in.read(rest.data(), rest.size());
        FAIL() << "read beyond the end succeeded";
    } catch (const BinaryFailure& e) {
        EXPECT_STREQ(e.what(), "Read position: Binary position out of bounds");
    }
    // Unlike the heap stream, which keeps its position, this reader has used up the remaining data
    // when an exact read fails.
    EXPECT_TRUE(in.eof());

    IHeapBinary again(packed.data(), packed.size());
    IDecompressBinary whole(again, 64);
    whole.skip(IBinaryBase::toEnd);
    EXPECT_TRUE(whole.eof());
}

TEST(CompressedBinary, ForeignAndDamagedInputFail) {
    const std::string notZlib = "this is plain text, not a zlib stream";
    IHeapBinary plain(reinterpret_cast<const unsigned char*>(notZlib.data()), notZlib.size());
    // Only the constructor runs here, so it must already inflate enough to refuse a foreign
    // header.
    EXPECT_EQ(runtimeErrorText([&] { IDecompressBinary in(plain, 64); }),
              "An error occurred during zlib inflation: incorrect header check.");

    const auto data = sampleData(20000, 5);
    auto packed = compress(data, 1024);
    auto damaged = packed;
    // The data itself is intact, so the error shows only once everything is inflated and the
    // checksum is compared.
    damaged[damaged.size() - 1] ^= 0x55;  // Adler-32 trailer
    IHeapBinary damagedSource(damaged.data(), damaged.size());
    IDecompressBinary damagedIn(damagedSource, 1024);
    EXPECT_EQ(runtimeErrorText([&] { readAll(damagedIn, 4096); }),
              "An error occurred during zlib inflation: incorrect data check.");
}

TEST(CompressedBinary, TruncatedInputIsAnError) {
    const auto data = sampleData(20000, 9);
    const auto packed = compress(data, 4096);
    // The cuts fall inside the four-byte checksum, just before it, in the middle of the data,
    // after the two-byte header, and before everything. The first two matter most: the data may
    // already be complete there, yet the stream is not.
    const std::size_t cuts[] = {packed.size() - 1, packed.size() - 4, packed.size() / 2, 2, 0};
    for (const std::size_t cut : cuts) {
        const std::vector<unsigned char> truncated(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::string text = runtimeErrorText([&] {
            // Source and reader are built inside the lambda because a very short input can already
            // fail in the constructor.
            IHeapBinary source(truncated.data(), truncated.size());
            IDecompressBinary in(source, 4096);
            readAll(in, 40000);
        });
        EXPECT_EQ(text, "An error occurred during zlib inflation: unexpected end of compressed data.") << cut;
    }
}

TEST(CompressedBinary, WritingAfterFinishFails) {
    OHeapBinary sink;
    OCompressBinary out(sink, 6, 32);
    const unsigned char byte = 1;
    out.write(&byte, 1);
    out.finish();
    EXPECT_TRUE(out.isFinished());
    out.finish();  // no effect
    try {
        out.write(&byte, 1);
        FAIL() << "write after finish succeeded";
    } catch (const BinaryFailure& e) {
        EXPECT_STREQ(e.what(), "Invalid operation");
    }
    out.write(&byte, 0);  // nothing to write is no error
}

TEST(CompressedBinary, FinishReportsSinkFailure) {
    FailingSink sink;
    {
        // The buffer of 65536 bytes is larger than the data, so the sink's failure can surface
        // only in finish().
        OCompressBinary out(sink, 6, 1 << 16);
        const auto data = sampleData(1000);
        out.write(data.data(), data.size());  // still in the input buffer
        sink.fail = true;
        EXPECT_THROW(out.finish(), std::runtime_error);
        EXPECT_FALSE(out.isFinished());
        const unsigned char byte = 1;
        // The type changes from the sink's runtime_error to BinaryFailure: the stream remembers
        // that it failed and refuses the call itself.
        EXPECT_THROW(out.write(&byte, 1), BinaryFailure);
        EXPECT_THROW(out.finish(), BinaryFailure);  // no second attempt that could look complete
    }
    {
        // A failed write leaves the stream failed: finishing it later cannot pass
        // off the incomplete data as a complete stream.
        sink.fail = false;
        sink.bytes.clear();
        OCompressBinary out(sink, 6, 16);
        const auto data = sampleData(1000);
        sink.fail = true;
        EXPECT_THROW(out.write(data.data(), data.size()), std::runtime_error);
        // The sink works again from here, so the failure of finish() below can come only from the
        // state kept in the stream.
        sink.fail = false;
        EXPECT_THROW(out.finish(), BinaryFailure);
        EXPECT_FALSE(out.isFinished());
    }
    {
        // Nor does the destructor complete it.
        sink.bytes.clear();
        {
            OCompressBinary out(sink, 6, 16);
            const auto data = sampleData(1000);
            sink.fail = true;
            EXPECT_THROW(out.write(data.data(), data.size()), std::runtime_error);
            sink.fail = false;
        }
        // Any byte here would have been written by the destructor after the sink recovered.
        EXPECT_TRUE(sink.bytes.empty());
        sink.fail = true;
    }
    {
        // Without finish() the destructor finishes and swallows the failure.
        OCompressBinary out(sink, 6, 16);
        const unsigned char byte = 1;
        // The sink is still set to fail, so the destructor meets the error. An exception leaving a
        // destructor would normally end the program, so reaching the end of this block is the
        // check.
        out.write(&byte, 1);
    }
}

TEST(CompressedBinary, InvalidSettings) {
    OHeapBinary sink;
    EXPECT_EQ(runtimeErrorText([&] { OCompressBinary out(sink, 42, 16); }), "Invalid compression level provided.");
    // 2^32 is the first size that no longer fits in a 32-bit unsigned number.
    EXPECT_THROW(OCompressBinary(sink, 6, 1ull << 32), boost::numeric::positive_overflow);
    EXPECT_THROW(OCompressBinary(sink, 6, ~0ull), boost::numeric::positive_overflow);
    const unsigned char none = 0;
    IHeapBinary source(&none, 0);
    // The source is empty, so reading it would give a zlib error instead; the buffer size must
    // therefore be checked first.
    EXPECT_THROW(IDecompressBinary(source, 1ull << 40), boost::numeric::positive_overflow);
}

TEST(CompressedBinary, OptionsWordIsHandedBack) {
    OHeapBinary sink;
    {
        OCompressBinary out(sink, 6, 16);
        out.setOptions(5);
        out.finish();
        // finish() is enough to pass the word on to the sink; the destructor has not run yet.
        EXPECT_EQ(sink.options(), 5u);
    }
    IHeapBinary source(sink.buffer().data(), sink.buffer().size());
    {
        IDecompressBinary in(source, 16);
        // The 5 set on the writer does not come back, so the options are not part of the
        // compressed data.
        EXPECT_EQ(in.options(), 1u);
        in.setOptions(3);
    }
    // Checked after the block, when the reader is destroyed and must have handed its word to the
    // source.
    EXPECT_EQ(source.options(), 3u);
}

}  // namespace
