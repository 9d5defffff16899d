// Frame blocks read directly from small hand-made frame files.
#include "vexo/io/tims/errors.hpp"
#include "vexo/io/tims/frame_data.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace {

using namespace vexo::io::tims;
using vexo::testing::messageOf;
namespace fs = boost::filesystem;

// Appends the value low byte first, as the block headers and offsets of the frame file are stored.
void put(std::vector<unsigned char>& b, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

/// A frame file with the given bytes, opened as the reader opens it.
struct FileFixture {
    // The size is kept beside the stream, so it has to match the bytes just written.
    explicit FileFixture(const std::vector<unsigned char>& bytes) {
        path = directory.write("frames.bin", bytes);
        file.stream.open(path.string(), std::ios::binary);
        file.size = bytes.size();
    }
    ~FileFixture() { file.stream.close(); }
    // Declared first and so destroyed last, after the stream on the file inside it has gone.
    vexo::testing::ScratchDirectory directory{"tims-frames"};
    fs::path path;
    BinaryFile file;
};

/// Type 1 block with scans of the given byte lengths (contents arbitrary).
std::vector<unsigned char> type1Block(const std::vector<std::uint32_t>& lengths) {
    std::vector<unsigned char> b;
    put(b, 0);
    put(b, static_cast<std::uint32_t>(lengths.size()));
    // Offsets count from the start of the block and come after the 8-byte header. One scan of 4
    // bytes needs two offsets, so its data starts at 8 + 8 = 16 and the offsets are 16 and 20.
    std::uint32_t at = 8 + 4 * static_cast<std::uint32_t>(lengths.size() + 1);
    for (auto l : lengths) {
        put(b, at);
        at += l;
    }
    // One closing offset after the last scan, so each length is the difference of two neighbours.
    put(b, at);
    // Scan i is filled with the byte i + 1, which lets the tests see whose data they got.
    for (std::size_t i = 0; i < lengths.size(); ++i) b.insert(b.end(), lengths[i], static_cast<unsigned char>(i + 1));
    return b;
}

TEST(ScanCompressedBlocks, SingleScanLimitUnlessHinted) {
    // The first two lengths sit on either side of the limit for a single scan: 65,536 is accepted
    // and 65,537 refused.
    FileFixture fx(type1Block({65536, 65537, 0, 3}));
    WmxReaderCache cache;
    cache.fill(fx.file, 7, 0, 0);
    ASSERT_TRUE(cache.holds(0, 0));
    EXPECT_EQ(cache.scanBytes(0).second, 65536u);
    EXPECT_EQ(cache.scanBytes(0).first[100], 1);
    EXPECT_EQ(messageOf<CorruptScanDataError>([&] { cache.fill(fx.file, 7, 0, 1); }),
              "CorruptScanDataError for FrameId=7, Scan=1: Compressed scan size too large.");
    // Reading a range lifts the single-scan limit, and scan 1, refused a moment ago, is now
    // available.
    cache.fillRange(fx.file, 7, 0, 0, 4);
    ASSERT_TRUE(cache.holds(0, 1));
    EXPECT_EQ(cache.scanBytes(1).second, 65537u);
    // The last byte of the scan, to show that it was read to its end.
    EXPECT_EQ(cache.scanBytes(1).first[65536], 2);
    EXPECT_EQ(cache.scanBytes(2), (std::pair<const unsigned char*, std::uint32_t>{nullptr, 0}));
    EXPECT_EQ(cache.scanBytes(3).first[2], 4);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { cache.scanBytes(4); }), "Scan number out of range.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { cache.fillRange(fx.file, 7, 0, 3, 2); }),
              "scan_end must be >= scan_begin.");
    // The data here is about 131 KB, so the capacity comes from a reserve and not from the size of
    // the scans.
    EXPECT_GE(cache.bufferCapacity(), 10000000u);
}

TEST(ScanCompressedBlocks, EmptyRangesAndBlocksWithoutScans) {
    std::vector<unsigned char> bytes = type1Block({0, 0, 5});
    const auto second = static_cast<std::int64_t>(bytes.size());
    const auto noScans = type1Block({});
    bytes.insert(bytes.end(), noScans.begin(), noScans.end());
    FileFixture fx(bytes);
    WmxReaderCache cache;
    cache.fillRange(fx.file, 1, 0, 0, 2);  // every scan empty: nothing cached
    EXPECT_FALSE(cache.holds(0, 0));
    // The header is loaded even though no scan data was cached, so the scan count is known.
    EXPECT_EQ(cache.header().numScans(), 3u);
    cache.fillRange(fx.file, 1, 0, 1, 1);  // empty range
    EXPECT_FALSE(cache.holds(0, 1));
    cache.fillRange(fx.file, 2, second, 0, 0);
    EXPECT_EQ(cache.header().numScans(), 0u);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { cache.fill(fx.file, 2, second, 0); }),
              "Scan number out of range.");
}

TEST(ScanCompressedBlocks, AFailedHeaderIsReadAgainAndTheStreamRecovers) {
    std::vector<unsigned char> bytes = type1Block({4});
    const auto good = type1Block({2});
    const auto goodAt = static_cast<std::int64_t>(bytes.size());
    bytes.insert(bytes.end(), good.begin(), good.end());
    std::vector<unsigned char> bad;
    put(bad, 0);
    put(bad, 3);  // three scans announced, offsets cut short by the end of the file
    // The first of four offsets. The file ends after it, so the read of the offset table comes up
    // short.
    put(bad, 16);
    const auto badAt = static_cast<std::int64_t>(bytes.size());
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    FileFixture fx(bytes);
    WmxReaderCache cache;
    // The second round shows that a failed header is not taken for a loaded one: the same call
    // must read, and fail, again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { cache.fill(fx.file, 9, badAt, 0); }),
                  "CorruptFrameDataError for FrameId=9: Error reading binary scan offsets.");
        EXPECT_EQ(cache.header().timsId(), -1);
    }
    // The short read left the stream in an error state in which further reads would fail, so fill
    // has to clear it before it seeks.
    cache.fill(fx.file, 8, goodAt, 0);  // after the failed read (eof set)
    EXPECT_EQ(cache.scanBytes(0).second, 2u);
    // Just 4 bytes remain from this position, less than a block header.
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { cache.fill(fx.file, 10, badAt + 8, 0); }),
              "CorruptFrameDataError for FrameId=10: Error reading 8-byte binary header.");
}

TEST(ScanCompressedBlocks, SizeLimitsAndShortReads) {
    // Scan 0 is 4 bytes; scan 1 claims 100 bytes the file does not hold; scan 2
    // claims more than 1 GiB.
    std::vector<unsigned char> b;
    put(b, 0);
    put(b, 3);
    // The header and four offsets take 24 bytes. The differences 4, 100 and 0x40000001 are the
    // claimed lengths, while the file ends after scan 0, at byte 28.
    put(b, 24);
    put(b, 28);
    put(b, 128);
    put(b, 128 + 0x40000001u);
    b.insert(b.end(), 4, 7);
    FileFixture fx(b);
    WmxReaderCache cache;
    cache.fill(fx.file, 3, 0, 0);
    EXPECT_EQ(cache.scanBytes(0).second, 4u);
    EXPECT_EQ(messageOf<CorruptScanDataError>([&] { cache.fill(fx.file, 3, 0, 1); }),
              "CorruptScanDataError for FrameId=3, Scan=1: Error reading scan data.");
    // A range is read in one piece, so the error names the frame and not a scan.
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { cache.fillRange(fx.file, 3, 0, 0, 2); }),
              "CorruptFrameDataError for FrameId=3: Error reading scan-range data.");
    // The total is refused before it is read; otherwise this range would fail with the same
    // message as the one above.
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { cache.fillRange(fx.file, 3, 0, 0, 3); }),
              "CorruptFrameDataError for FrameId=3: Compressed scan-range size too large.");
    EXPECT_FALSE(cache.holds(0, 0));  // a failed fill leaves nothing cached
    cache.fill(fx.file, 3, 0, 0);
    EXPECT_EQ(cache.scanBytes(0).first[0], 7);
}

// n is written as given and need not agree with the words, so that tests can build contradictory
// blocks.
std::vector<unsigned char> type2Block(const std::vector<std::uint32_t>& words, std::uint32_t n) {
    const std::size_t w = words.size();
    std::vector<unsigned char> planes(4 * w);
    for (std::size_t j = 0; j < w; ++j)
        for (int k = 0; k < 4; ++k) planes[k * w + j] = static_cast<unsigned char>(words[j] >> (8 * k));
    std::vector<unsigned char> z(ZSTD_compressBound(planes.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), planes.data(), planes.size(), 1));
    std::vector<unsigned char> b;
    put(b, static_cast<std::uint32_t>(8 + z.size()));
    put(b, n);
    b.insert(b.end(), z.begin(), z.end());
    return b;
}

TEST(FrameCompressedBlocks, ScanWordRangesEmptyBlocksAndCaching) {
    // Two scans: scan 0 = one pair, scan 1 = two pairs.
    std::vector<unsigned char> bytes = type2Block({2, 2, 1, 10, 2, 0, 1, 4}, 2);
    const auto emptyAt = static_cast<std::int64_t>(bytes.size());
    put(bytes, 8);
    put(bytes, 5);
    FileFixture fx(bytes);
    WmxFrameReader reader;
    unsigned b = 0, e = 0;
    reader.fill(fx.file, 1, 0);
    reader.get(0, b, e);
    EXPECT_EQ(std::make_pair(b, e), std::make_pair(2u, 4u));
    reader.get(1, b, e);
    EXPECT_EQ(std::make_pair(b, e), std::make_pair(4u, 8u));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { reader.get(2, b, e); }), "Scan number [2] out of range.");
    // With this bit set a read would fail, so the next call can succeed only from what is already
    // loaded. The call after it needs the file again and must reset the stream.
    fx.file.stream.setstate(std::ios::badbit);
    reader.fill(fx.file, 1, 0);  // already loaded: the file is not touched
    reader.fill(fx.file, 2, emptyAt);
    for (unsigned s = 0; s < 5; ++s) {
        reader.get(s, b, e);
        EXPECT_EQ(b, e);
    }
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { reader.get(5, b, e); }), "Scan number [5] out of range.");
    // An offset of -1 stands for a frame without a block: no error, but no scans either.
    reader.fill(fx.file, 3, -1);
    EXPECT_EQ(reader.numScans(), 0u);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { reader.get(0, b, e); }), "Scan number [0] out of range.");
}

TEST(FrameCompressedBlocks, ScanIndexBeyondTheWordsAndShortReads) {
    std::vector<unsigned char> bytes = type2Block({2, 9, 1, 10}, 2);  // scan 1 would start at word 11 of 4
    const auto tooManyAt = static_cast<std::int64_t>(bytes.size());
    const auto more = type2Block({1, 1}, 3);  // N above W
    bytes.insert(bytes.end(), more.begin(), more.end());
    const auto hugeAt = static_cast<std::int64_t>(bytes.size());
    // One byte above 1 GiB, so the size is refused before the missing payload could be noticed.
    put(bytes, 0x40000001u);
    put(bytes, 1);
    const auto shortAt = static_cast<std::int64_t>(bytes.size());
    // Claims 500 bytes including the header, of which the file holds 9.
    put(bytes, 500);
    put(bytes, 1);
    bytes.push_back(0);
    FileFixture fx(bytes);
    WmxFrameReader reader;
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { reader.fill(fx.file, 1, 0); }),
              "CorruptFrameDataError for FrameId=1: Scan index exceeds decompressed data.");
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { reader.fill(fx.file, 2, tooManyAt); }),
              "CorruptFrameDataError for FrameId=2: Scan index exceeds decompressed data.");
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { reader.fill(fx.file, 5, hugeAt); }),
              "CorruptFrameDataError for FrameId=5: Compressed scan size too large.");
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { reader.fill(fx.file, 3, shortAt); }),
              "CorruptFrameDataError for FrameId=3: Error reading frame data.");
    // From here the file has 5 bytes left, so even the 8-byte header cannot be read.
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { reader.fill(fx.file, 4, shortAt + 4); }),
              "CorruptFrameDataError for FrameId=4: Error reading binary header.");
}

}  // namespace
