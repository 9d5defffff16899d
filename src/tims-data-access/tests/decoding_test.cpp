// Scan words to pairs: the two run-length layouts, bins, normalisation and LZF.
#include "vexo/io/tims/decoding.hpp"
#include "vexo/io/tims/errors.hpp"
#include "vexo/io/tims/lzf.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>
#include <lzf.h>

#include <utility>
#include <vector>

namespace {

using namespace vexo::io::tims;
using vexo::testing::messageOf;
using Pairs = std::vector<std::pair<int, int>>;

// Joins the two parallel arrays of the sink into (index, intensity) pairs, so a whole scan can be
// compared at once.
Pairs pairsOf(const ScanSink& s) {
    Pairs p;
    for (std::size_t i = 0; i < s.indices.size(); ++i) p.emplace_back(s.indices[i], s.intensities[i]);
    return p;
}

// Type 2 layout without compression: all lowest bytes first, then the next higher ones. The words
// 1 and 0x0100 become 01 00, 00 01, 00 00, 00 00.
std::vector<unsigned char> planes(const std::vector<std::uint32_t>& words) {
    const std::size_t w = words.size();
    std::vector<unsigned char> out(4 * w);
    for (std::size_t j = 0; j < w; ++j)
        for (int k = 0; k < 4; ++k) out[k * w + j] = static_cast<unsigned char>(words[j] >> (8 * k));
    return out;
}

// Owns the flag that a BinLimit points to, so it must outlive the limits it hands out. A set flag
// means the warning has been given, hence a fresh object for each independent check.
struct Bins {
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
    BinLimit limit(std::uint32_t n) { return BinLimit{n, &flag}; }
};

TEST(ScanDecoding, Type1RunLengthWords) {
    Bins b;
    ScanSink sink;
    // A negative word skips bins, any other word fills one. -3 moves to bin 3, which gets 5; the 0
    // leaves bin 4 empty; 7 lands in bin 5.
    const std::int32_t words[] = {-3, 5, 0, 7};
    decodeUimfRle(words, 4, b.limit(100), Normalizer{}, sink);
    EXPECT_EQ(pairsOf(sink), (Pairs{{3, 5}, {5, 7}}));
    // test_and_set returns the previous state, so false means that no index was dropped.
    EXPECT_FALSE(b.flag.test_and_set());
}

TEST(ScanDecoding, Type2DeltaPairs) {
    Bins b;
    ScanSink sink;
    // Pairs of step and intensity, starting from index -1: step 1 gives index 0, step 2 gives
    // index 2, whose zero intensity is dropped but still moves the position, and step 1 then gives
    // index 3.
    const auto block = planes({1, 10, 2, 0, 1, 4});
    decoding::decodeRLE2(1, 0, block, 0, 6, b.limit(100), Normalizer{}, sink);
    EXPECT_EQ(pairsOf(sink), (Pairs{{0, 10}, {3, 4}}));
}

TEST(ScanDecoding, IndicesOutsideTheBinsAreDroppedWithOneWarning) {
    Bins b;
    ScanSink sink;
    // Type 1: two huge skips would wrap a 32-bit index back into range.
    const std::int32_t words[] = {9, -2147483647 - 1, -2147483647 - 1, 5, -7, 3};
    decodeUimfRle(words, 6, b.limit(10), Normalizer{}, sink);
    EXPECT_EQ(pairsOf(sink), (Pairs{{0, 9}}));
    EXPECT_TRUE(b.flag.test_and_set());  // warned
    // Type 2: positions at or past the bins.
    Bins b2;
    sink.clear();
    // Step 3 gives index 2, and step 8 gives 10, the first index past ten bins. Each step of
    // 0xFFFFFFFF would act as -1 in 32 bits and lead back to 9 and then 8, inside the range.
    const auto block = planes({3, 6, 8, 8, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 2});
    decoding::decodeRLE2(1, 0, block, 0, 8, b2.limit(10), Normalizer{}, sink);
    EXPECT_EQ(pairsOf(sink), (Pairs{{2, 6}}));
    EXPECT_TRUE(b2.flag.test_and_set());
}

TEST(ScanDecoding, Type2IndicesMustIncrease) {
    // A zero step repeats an index, or as the first step gives index -1; zero
    // intensities do not excuse it.
    const struct {
        std::vector<std::uint32_t> words;
        const char* message;
    } cases[] = {
        {{1, 10, 0, 4}, "zero index step at peak 1 (index 0)"},
        {{0, 5, 3, 6}, "zero index step at peak 0 (index -1)"},
        {{2, 0, 1, 0, 0, 0}, "zero index step at peak 2 (index 2)"},
    };
    for (const auto& c : cases) {
        Bins b;
        ScanSink sink;
        const auto block = planes(c.words);
        const auto n = static_cast<unsigned>(c.words.size());
        EXPECT_EQ(messageOf<CorruptScanDataError>(
                      [&] { decoding::decodeRLE2(4, 2, block, 0, n, b.limit(100), Normalizer{}, sink); }),
                  std::string("CorruptScanDataError for FrameId=4, Scan=2: ") + c.message +
                      ": peak indices must increase within a scan.");
    }
}

TEST(ScanDecoding, OddWordCountIsCorruptEvenWithZeroIntensities) {
    Bins b;
    ScanSink sink;
    // Zero intensities store no peaks, so nothing in the output would reveal the unpaired third
    // word; the count itself must be checked.
    const auto block = planes({1, 0, 1});
    EXPECT_EQ(messageOf<CorruptScanDataError>(
                  [&] { decoding::decodeRLE2(12, 3, block, 0, 3, b.limit(10), Normalizer{}, sink); }),
              "CorruptScanDataError for FrameId=12, Scan=3: number of decompressed entries not an even number.");
}

TEST(ScanDecoding, NormalisationTruncatesRoundsDropsAndClamps) {
    // The first value is the factor, the second is added before truncation. 3 * 0.5 = 1.5 becomes
    // 1, and with 0.5 added it becomes 2.
    const Normalizer duty{0.5, 0.0, false}, dutyRounded{0.5, 0.5, false}, big{4.0, 0.5, false};
    EXPECT_EQ(duty.apply(3), 1);
    EXPECT_EQ(dutyRounded.apply(3), 2);
    EXPECT_EQ(duty.apply(1), 0);
    EXPECT_EQ(big.apply(0xFFFFFFFFu), 2147483647);
    // Raw values are unsigned but stored as int, so the clamp is needed even without scaling.
    EXPECT_EQ(Normalizer{}.apply(0x80000000u), 2147483647);
    Bins b;
    ScanSink sink;
    const std::int32_t words[] = {3, 1};
    decodeUimfRle(words, 2, b.limit(10), duty, sink);
    EXPECT_EQ(pairsOf(sink), (Pairs{{0, 1}}));  // 1 * 0.5 is dropped
}

std::vector<unsigned char> lzfOf(const std::vector<std::int32_t>& words) {
    // 64 spare bytes, since LZF output can be larger than its input and lzf_compress returns 0
    // when the result does not fit.
    std::vector<unsigned char> out(words.size() * 4 + 64);
    const unsigned n = lzf_compress(words.data(), words.size() * 4, out.data(), out.size());
    out.resize(n);
    return out;
}

TEST(LzfDecompression, BufferGrowsGeometricallyAndKeepsItsSize) {
    std::vector<std::int32_t> words(750);  // 3,000 bytes
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::int32_t>(i % 7);
    const auto bytes = lzfOf(words);
    std::vector<unsigned char> buffer(1000);
    Bins b;
    ScanSink sink;
    decompressUimf(bytes.data(), bytes.size(), Normalizer{}, buffer, kMaxLzfBufferSize, b.limit(1000000), 1, 0, sink);
    // Each step doubles the size and adds one: 1,000, then 2,001, then 4,003, the first that holds
    // 3,000 bytes. The buffer is not shrunk afterwards, so later scans can reuse it.
    EXPECT_EQ(buffer.size(), 4003u);
    // The words are i % 7 for i from 0 to 749, so the multiples of 7 are zero: 0, 7, up to 749,
    // which makes 108.
    EXPECT_EQ(sink.indices.size(), 750u - 108u);  // zero words are empty bins
    // Capped at 2,001 bytes: the second growth step is refused.
    EXPECT_EQ(messageOf<CorruptScanDataError>([&] {
                  decompressUimf(bytes.data(), bytes.size(), Normalizer{}, buffer = std::vector<unsigned char>(1000),
                                 2001, b.limit(1000000), 4, 2, sink);
              }),
              "CorruptScanDataError for FrameId=4, Scan=2: Maximum decompression-buffer size exceeded.");
    EXPECT_EQ(buffer.size(), 2001u);
}

TEST(LzfDecompression, ErrorsOfTheInput) {
    using vexo::io::uimf::decompressLzf;
    unsigned char out[16];
    const unsigned char corrupt[] = {0x20, 0x00, 0x20, 0x00};  // back reference before the start
    EXPECT_THROW(decompressLzf(corrupt, 0, out, 16), std::invalid_argument);
    // The same corrupt bytes give 0 here, because a missing output buffer returns before the input
    // is examined.
    EXPECT_EQ(decompressLzf(corrupt, 4, nullptr, 16), 0u);
    EXPECT_THROW(decompressLzf(corrupt, 4, out, 16), vexo::io::uimf::InvalidInputStream);
    Bins b;
    ScanSink sink;
    std::vector<unsigned char> buffer(1000);
    // The plain LZF error knows no position; decompressUimf turns it into one that names the frame
    // and the scan.
    EXPECT_EQ(messageOf<CorruptScanDataError>([&] {
                  decompressUimf(corrupt, 4, Normalizer{}, buffer, kMaxLzfBufferSize, b.limit(10), 7, 1, sink);
              }),
              "CorruptScanDataError for FrameId=7, Scan=1: Corrupt LZF input stream.");
    // The control byte 2 announces three literal bytes, so this is valid LZF, but three bytes do
    // not make a 32-bit word.
    const unsigned char threeBytes[] = {2, 1, 2, 3};  // literal run of 3 bytes
    EXPECT_EQ(messageOf<CorruptScanDataError>([&] {
                  decompressUimf(threeBytes, 4, Normalizer{}, buffer, kMaxLzfBufferSize, b.limit(10), 7, 2, sink);
              }),
              "CorruptScanDataError for FrameId=7, Scan=2: LZF-decompressed size not a multiple of 4.");
}

}  // namespace
