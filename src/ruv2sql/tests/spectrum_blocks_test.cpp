/*
 * Builds scan and line spectrum blocks in memory, writes them to a temporary file and reads them
 * back through RUVBlockedReader. Scan blocks are read whole, with or without a codec, and then
 * converted to the type the caller asks for. Line blocks work in two steps:
 * ReadHeaderAndSeekToFieldData parses the header and leaves the reader at the requested field, and
 * the caller then reads the values from there. The builders accept counts that do not match the
 * data, so the tests can check that such blocks are rejected with an error.
 */
#include "fixture_util.hpp"

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>
#include <vexo/io/ruv2sql/ruvlib/spectrum_blocks.hpp>

#include <vexo/compression/CompressorVLC/compress_vlc.hpp>
#include <vexo/compression/CompressorVariableVLI2/compress_vli2.hpp>
#include <vexo/compression/CompressorZLib/compress_zlib.hpp>

#include <cmath>
#include <limits>

using namespace vexo::io;
using namespace VEXO::io::RUV;
using namespace ruvtest;
namespace vc = vexo::compression;

namespace {

// The head is 44 bytes, with the two type bytes at offsets 20 and 22 and the count at 24. The
// count is not derived from the data: it means values when the block is read plainly and
// compressed bytes when it is read with a codec.
Bytes scanBlock(std::uint8_t type20, std::uint8_t type22, std::uint32_t count, const std::vector<unsigned char>& data) {
    Bytes b;
    b.header(static_cast<std::uint32_t>(44 + data.size()), 0x1001).zeros(12).u8(type20).u8(0).u8(type22).u8(0);
    b.u32(count).zeros(16);
    b.data.insert(b.data.end(), data.begin(), data.end());
    return b;
}

// Copies the values as they lie in memory. The check for an empty vector keeps memcpy from being
// called with pointers that may be null.
template <class T>
std::vector<unsigned char> raw(const std::vector<T>& v) {
    std::vector<unsigned char> out(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Copies the codec's output into a vector, so the result does not depend on the buffer the codec
// handed out.
std::vector<unsigned char> encodeWith(vc::ICompressor& c, const std::vector<std::uint32_t>& v) {
    unsigned char* out = nullptr;
    unsigned int n = 0;
    c.CompressUInt32(v.data(), static_cast<unsigned>(v.size()), &out, &n);
    return std::vector<unsigned char>(out, out + n);
}

}  // namespace

TEST(ScanSpectrumBlockTest, CompressedBlocksDecodeWithEachCodecAndPlainOnesWithout) {
    TempDir dir;
    // The values cover zero, a large rise, a fall by one, a run of equal numbers and the highest
    // bit of 32.
    const std::vector<std::uint32_t> values = {0, 17, 40000, 39999, 3, 3, 3, 1u << 31};
    const std::vector<vc::ICompressorPtr> codecs = {std::make_shared<vc::CompressVLCImpl>(),
                                                    std::make_shared<vc::CompressVariableVLI2Impl>(),
                                                    std::make_shared<vc::CompressZLibImpl>()};
    for (const auto& codec : codecs) {
        SCOPED_TRACE(codec->GetName());
        const auto enc = encodeWith(*codec, values);
        // Offset 20 says float: ignored when the codec takes the type at offset 22.
        RUVBlockedReader r(
            dir.write("analysis.ruv", scanBlock(9, 6, static_cast<std::uint32_t>(enc.size()), enc).data));
        ScanSpectrumBlock b;
        b.Read(r, codec);
        EXPECT_EQ(b.GetNumberOfEntries(), static_cast<int>(values.size()));
        // After decoding, the count field holds the size of the decoded data, 4 * 8 = 32 bytes,
        // instead of the compressed length from the file; bytesRead still gives that length.
        EXPECT_EQ(b.countField(), 4 * values.size());
        EXPECT_EQ(b.dataTypeWord(), 0x0406);
        EXPECT_EQ(b.bytesRead(), enc.size());
        std::vector<std::uint32_t> out;
        b.GetScanDataSave(out);
        EXPECT_EQ(out, values);
    }
    // Without a codec the block is read plainly by its offset-20 type.
    const std::vector<float> floats = {1.5f, 2.5f};
    // The type bytes are the same as above, but now the 9 at offset 20 decides and the values are
    // floats. The count of 2 means values here, not bytes.
    RUVBlockedReader r(dir.write("analysis.ruv", scanBlock(9, 6, 2, raw(floats)).data));
    ScanSpectrumBlock b;
    b.Read(r, nullptr);
    EXPECT_EQ(b.GetNumberOfEntries(), 2);
    std::vector<double> out;
    b.GetScanDataSave(out);
    EXPECT_EQ(out, (std::vector<double>{1.5, 2.5}));
}

TEST(ScanSpectrumBlockTest, ConvertsValuesSafely) {
    TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Casting a double outside the target range to an unsigned integer is undefined in C++, so
    // each result is pinned: 2.9 is cut to 2, -1 wraps to 4294967295, 2^32 + 5 keeps its low 32
    // bits and gives 5, and NaN, 1e300 and minus infinity give 0.
    const std::vector<double> values = {
        2.9, -1.0, nan, 1e300, -std::numeric_limits<double>::infinity(), 4294967296.0 + 5};
    RUVBlockedReader r(dir.write("analysis.ruv", scanBlock(10, 10, 6, raw(values)).data));
    ScanSpectrumBlock b;
    b.Read(r, nullptr);
    std::vector<std::uint32_t> u;
    b.GetScanDataSave(u);
    EXPECT_EQ(u, (std::vector<std::uint32_t>{2, 4294967295u, 0, 0, 0, 5}));
    std::vector<float> f;
    // The same block is converted a second time, so a conversion must leave the stored values as
    // they are.
    b.GetScanDataSave(f);
    EXPECT_FLOAT_EQ(f[0], 2.9f);
    EXPECT_EQ(b.GetNumberOfEntries(), 6);

    RUVBlockedReader r2(dir.write("analysis.ruv", scanBlock(9, 0, 2, raw(std::vector<float>{2.9f, -1.0f})).data));
    // Both the block and the output vector are used again. The new read and the new conversion
    // must replace the old content, as two values are expected and not eight.
    b.Read(r2, nullptr);
    b.GetScanDataSave(u);
    EXPECT_EQ(u, (std::vector<std::uint32_t>{2, 4294967295u}));
}

TEST(ScanSpectrumBlockTest, ReportsBrokenBlocks) {
    TempDir dir;
    auto vlc = std::make_shared<vc::CompressVLCImpl>();
    auto badCodes = encodeWith(*vlc, {1, 2, 3});
    badCodes[4] = 7;  // count disagrees with the codes
    struct Case {
        const char* name;
        Bytes block;
        vc::ICompressorPtr codec;
        std::string message;  // prefix
    };
    // Each case breaks one thing. Without a codec the count of 1000000 is checked as values of 4
    // bytes; with a codec the count of 4000000000 is checked as bytes.
    const std::vector<Case> cases = {
        {"unknown plain type", scanBlock(3, 3, 1, {0, 0, 0, 0}), nullptr,
         "FAULT_BASE_UNKNOWN_DATA_TYPE, __FILE__,__LINE__, reading scan: unknown data type for intensities"},
        {"decompression", scanBlock(6, 6, static_cast<std::uint32_t>(badCodes.size()), badCodes), vlc,
         "Decompression failed; std::exception::what() = !(originalSize == *integerInDestination)"},
        {"count beyond block", scanBlock(6, 6, 1000000, {0, 0, 0, 0}), nullptr,
         "RUV: scan spectrum claims 1000000 values of 4 bytes but holds 4 bytes"},
        {"compressed bytes beyond block", scanBlock(6, 6, 4000000000u, {1, 2}), vlc,
         "RUV: scan spectrum claims 4000000000 compressed bytes but holds 2"},
        {"wrong version",
         [] {
             auto b = scanBlock(6, 6, 0, {});
             // The version is the 16-bit number at offset 6. 0xBFA1 is 49057, one above the
             // expected 49056, while the type 4097 stays right.
             b.patch<std::uint16_t>(6, 0xBFA1);
             return b;
         }(),
         nullptr,
         "RUV: expected resource type: 4097, got: 4097 current offset: 44; expected version: 49056, got: 49057"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RUVBlockedReader r(dir.write("analysis.ruv", tc.block.data));
        ScanSpectrumBlock b;
        try {
            b.Read(r, tc.codec);
            ADD_FAILURE() << "no error";
        } catch (const Ruv2SqlFileFormatError& e) {
            // Only the start of the message is compared, so text after the expected prefix may
            // vary.
            EXPECT_EQ(std::string(e.what()).substr(0, tc.message.size()), tc.message);
        }
    }
}

namespace {

/// A line block of the given kind with fields 16, 17 and 19 present (18, 20, 21 absent).
Bytes lineBlock(std::uint32_t kind, const std::vector<double>& positions, const std::vector<double>& intensities,
                std::uint32_t peakOverride = 0) {
    // The count comes from the positions and the field offsets are computed from it, so both
    // vectors must have the same length.
    const std::uint32_t n = static_cast<std::uint32_t>(positions.size());
    // The kind sets the widths: kind 1 stores floats throughout, kind 2 doubles throughout, and
    // kind 3 double positions with float values. The extended header ends with one value of 4 or 8
    // bytes after 36 fixed bytes, hence 40 or 44.
    const std::size_t ext = kind == 2 ? 44 : 40;
    const std::size_t s16 = kind == 1 ? 4 : 8;
    const std::size_t sOther = kind == 2 ? 8 : 4;
    Bytes b;
    // An override changes only the stated peak count; offsets and data still follow the real one.
    // Zero means no override.
    b.header(0, 0x1002).zeros(12).u32(kind).u32(peakOverride ? peakOverride : n).zeros(24);
    // Offsets count from the extended header, which starts at byte 52. For kind 3 with three peaks
    // they are 40, 40 + 3 * 8 = 64 and 64 + 3 * 4 = 76. An offset of 0 marks a field as absent.
    const std::uint32_t o16 = static_cast<std::uint32_t>(ext);
    const std::uint32_t o17 = static_cast<std::uint32_t>(o16 + n * s16);
    const std::uint32_t o19 = static_cast<std::uint32_t>(o17 + n * sOther);
    b.u32(0).u32(o16).u32(o17).u32(0).u32(o19).u32(0).u32(0).zeros(8);
    if (kind == 2) b.put<double>(0);
    else b.put<float>(0);
    for (double p : positions) {
        if (s16 == 8) b.put<double>(p);
        else b.put<float>(static_cast<float>(p));
    }
    for (double v : intensities) {
        if (sOther == 8) b.put<double>(v);
        else b.put<float>(static_cast<float>(v));
    }
    // Field 19 holds doubled intensities, so its values differ from those of field 17.
    for (double v : intensities) {
        if (sOther == 8) b.put<double>(v * 2);
        else b.put<float>(static_cast<float>(v * 2));
    }
    b.closeResource(0);
    return b;
}

// Reads from where the reader stands, so it has to follow a successful
// ReadHeaderAndSeekToFieldData directly. T must match the reported value type, or the bytes would
// be read at the wrong width.
template <class T>
std::vector<T> readValues(RUVBlockedReader& r, std::uint64_t count) {
    std::vector<T> v(count);
    if (count) r.read(v.data(), count * sizeof(T));
    return v;
}

}  // namespace

TEST(LineSpectrumBlockTest, KindsSelectFieldTypes) {
    TempDir dir;
    const std::vector<double> pos = {10.25, 20.5, 30.125}, inten = {100, 200, 300};
    struct Case {
        std::uint32_t kind;
        int type16, type17;
    };
    // Value type 1 is read back as float and 2 as double.
    for (const Case& tc : std::vector<Case>{{1, 1, 1}, {2, 2, 2}, {3, 2, 1}}) {
        SCOPED_TRACE(tc.kind);
        RUVBlockedReader r(dir.write("analysis.ruv", lineBlock(tc.kind, pos, inten).data));
        LineSpectrumBlock b;
        ASSERT_TRUE(b.ReadHeaderAndSeekToFieldData(r, 16));
        EXPECT_EQ(b.valueType(), tc.type16);
        EXPECT_EQ(b.count(), 3u);
        EXPECT_EQ(b.dataPosition(), r.tell());
        if (tc.type16 == 2) EXPECT_EQ(readValues<double>(r, 3), pos);
        else EXPECT_EQ(readValues<float>(r, 3), (std::vector<float>{10.25f, 20.5f, 30.125f}));
        // The first request left the reader behind the data of field 16, and the header is parsed
        // from the current position, so the reader has to go back to the block start.
        r.seek(0);
        ASSERT_TRUE(b.ReadHeaderAndSeekToFieldData(r, 17));
        EXPECT_EQ(b.valueType(), tc.type17);
        if (tc.type17 == 2) EXPECT_EQ(readValues<double>(r, 3), inten);
        else EXPECT_EQ(readValues<float>(r, 3), (std::vector<float>{100, 200, 300}));
    }
}

TEST(LineSpectrumBlockTest, AbsentFieldsAndBadRequests) {
    TempDir dir;
    RUVBlockedReader r(dir.write("analysis.ruv", lineBlock(1, {1, 2}, {3, 4}).data));
    LineSpectrumBlock b;
    EXPECT_FALSE(b.ReadHeaderAndSeekToFieldData(r, 18));
    // The block has two peaks, but for an absent field both count and position are reported as 0.
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(b.dataPosition(), 0u);
    EXPECT_EQ(r.tell(), 52u + 40u);  // after the extended header
    r.seek(0);
    try {
        // A field number that does not exist is a mistake of the caller and not of the file, so it
        // gives std::invalid_argument instead of a format error.
        b.ReadHeaderAndSeekToFieldData(r, 22);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Requested field ID out of range: #22");
    }

    auto kind4 = lineBlock(1, {1}, {2});
    // The kind is stored at offset 20, after the 8-byte header and 12 more bytes.
    kind4.patch<std::uint32_t>(20, 4);
    RUVBlockedReader r4(dir.write("analysis.ruv", kind4.data));
    EXPECT_EQ(messageOf<Ruv2SqlFileFormatError>([&] { b.ReadHeaderAndSeekToFieldData(r4, 16); }),
              "RUV: line spectrum at offset 0 has the header kind 4; the kinds are 1, 2 and 3");

    // For kind 2 the claimed count needs 8,000,000 bytes for field 17, while the whole block has
    // 52 + 44 + 48 = 144.
    RUVBlockedReader rBig(dir.write("analysis.ruv", lineBlock(2, {1, 2}, {3, 4}, 1000000).data));
    EXPECT_THROW(b.ReadHeaderAndSeekToFieldData(rBig, 17), Ruv2SqlFileFormatError);
}
