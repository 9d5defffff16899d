/*
 * Builds RUV metadata blocks byte by byte, writes them to a file in a temporary directory and
 * parses them through RUVBlockedReader. The builders take sizes, counts and offsets as arguments,
 * or the tests patch them afterwards, so that a block can contradict itself in one chosen place.
 * Well-formed blocks are checked field by field, while contradictory ones must raise
 * Ruv2SqlFileFormatError. One exception is a typed string table whose count does not fit, which
 * gives an empty list. Offsets in the builders count from the start of the block, including its
 * 8-byte header.
 */
#include "fixture_util.hpp"

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>
#include <vexo/io/ruv2sql/ruvlib/metadata_blocks.hpp>

using namespace vexo::io;
using namespace VEXO::io::RUV;
using namespace ruvtest;

namespace {

// Writes the bytes, parses them and returns the block after the reader is gone, so the checks see
// only what Read stored in the block. The file name is the same on each call, so a call replaces
// the file of the one before.
template <class Block>
Block readBlock(const TempDir& dir, const Bytes& bytes) {
    RUVBlockedReader r(dir.write("analysis.ruv", bytes.data));
    Block b;
    b.Read(r);
    return b;
}

// The payload starts at offset 64 only if exactly ten offsets are given: 8 bytes of header, 40 of
// offsets and 16 of fixed fields. The size must be at least 64 plus the payload length, because
// the padding is an unsigned difference that would wrap around.
Bytes analysisDescription(const std::vector<std::uint32_t>& offsets, std::size_t size, const std::string& payload) {
    Bytes b;
    b.header(static_cast<std::uint32_t>(size), 0x3003);
    for (auto o : offsets) b.u32(o);
    b.zeros(2).u8(3).zeros(1).u16(9).zeros(2).put<float>(1234.9f).u8(2).zeros(3);
    b.text(payload);
    b.zeros(size - b.size());
    return b;
}

// The first number after the header is the offset of the first element: 16 without a key, 20 with
// the 4 key bytes in between. The element count sits at offset 12, and each element takes 10
// bytes, a 2-byte index and a double. The key must point to four bytes or be null.
Bytes valueTable(std::uint16_t type, std::vector<std::pair<std::uint16_t, double>> values, const std::uint8_t* key) {
    Bytes b;
    b.header(0, type).u32(key ? 20 : 16).u32(static_cast<std::uint32_t>(values.size()));
    if (key) b.u8(key[0]).u8(key[1]).u8(key[2]).u8(key[3]);
    for (auto [i, v] : values) b.u16(i).put<double>(v);
    b.closeResource(0);
    return b;
}

// Makes a table with one element of index 53. Its size field covers the 8-byte element head and
// the payload, while the string count is taken as given and may disagree with the payload.
Bytes typedStringTable(std::uint16_t count, const std::string& payload) {
    Bytes b;
    b.header(0, 0x13).u32(16).u32(1);
    b.u16(static_cast<std::uint16_t>(8 + payload.size())).u16(53).u16(count).u16(0).text(payload);
    b.closeResource(0);
    return b;
}

}  // namespace

TEST(AnalysisDescriptionBlockTest, OffsetListStringsRunToTheNextOffsetOrTheBlockEnd) {
    TempDir dir;
    std::string payload = "0123456789abcdef";                      // string 0 at 64, 16 bytes up to 80
    payload += std::string("Name\0\0", 6) + std::string(14, 'x');  // string 2 at 80, 20 bytes to the end
    // An offset of 0 marks an absent string, which reads as empty, and it is skipped when looking
    // for the end of the one before. String 0 thus ends at 80, the offset of string 2, and string
    // 2 ends at the block size of 100.
    const auto b =
        readBlock<AnalysisDescriptionBlock>(dir, analysisDescription({64, 0, 80, 0, 0, 0, 0, 0, 0, 0}, 100, payload));
    EXPECT_EQ(b.string(0), "0123456789abcdef");
    EXPECT_EQ(b.string(1), "");
    // Zero bytes inside a string are kept when other bytes follow them; the next case shows that
    // zero bytes at the end are cut off.
    EXPECT_EQ(b.string(2), std::string("Name\0\0", 6) + std::string(14, 'x'));
    EXPECT_EQ(b.instrumentFamily(), 9);
    EXPECT_EQ(b.instrumentRevision(), 2);
    EXPECT_FLOAT_EQ(b.serialNumber(), 1234.9f);

    const auto trimmed = readBlock<AnalysisDescriptionBlock>(
        dir, analysisDescription({64, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 70, std::string("Name\0\0", 6)));
    EXPECT_EQ(trimmed.string(0), "Name");

    // A later offset beyond the block makes the string reach past it.
    auto broken = analysisDescription({64, 200, 0, 0, 0, 0, 0, 0, 0, 0}, 100, "");
    EXPECT_THROW(readBlock<AnalysisDescriptionBlock>(dir, broken), Ruv2SqlFileFormatError);
}

TEST(VariableTables, TypedStringsSplitOnlyWhenTheCountFits) {
    TempDir dir;
    // The length is given because the text contains zero bytes; without it the string would stop
    // after "a".
    const std::string payload("a\0bc\0", 5);
    struct Case {
        std::uint16_t count;
        std::vector<std::string> expected;
    };
    // The payload holds two terminated strings. A count of 3 does not fit, and then the values
    // stay empty, yet the element and its index are kept and nothing is thrown.
    for (const Case& tc : {Case{2, {"a", "bc"}}, Case{3, {}}}) {
        RUVBlockedReader r(dir.write("analysis.ruv", typedStringTable(tc.count, payload).data));
        TypedStringTab t;
        t.Read(r, 0x13);
        ASSERT_EQ(t.elements.size(), 1u);
        EXPECT_EQ(t.elements[0].values, tc.expected);
        EXPECT_EQ(t.elements[0].index, 53);
    }
}

TEST(VariableTables, BrokenElementsAreFormatErrors) {
    TempDir dir;
    Bytes shortString;
    // The element claims 4 bytes, less than the 8 bytes of head that are written.
    shortString.header(0, 0x02).u32(16).u32(1).u16(4).u16(1).u16(0).u16(0);
    shortString.closeResource(0);
    Bytes tooMany = valueTable(0x01, {{5, 1.0}}, nullptr);
    // At 10 bytes per element this count asks for 40,000,000,000 bytes, more than a 32-bit product
    // can hold, so the check must not overflow.
    tooMany.patch<std::uint32_t>(12, 4000000000u);
    Bytes typedTooMany;
    // The element size of 16 leaves room for one double after the 8-byte head, while the count
    // claims 60000.
    typedTooMany.header(0, 0x12).u32(16).u32(1).u16(16).u16(51).u16(60000).u16(0).put<double>(1.0);
    typedTooMany.closeResource(0);
    Bytes typedShort;
    // The count is 0, so only the element size of 4 can give the error away.
    typedShort.header(0, 0x12).u32(16).u32(1).u16(4).u16(51).u16(0).u16(0);
    typedShort.closeResource(0);
    const std::vector<std::pair<const char*, std::function<void(RUVBlockedReader&)>>> readers = {
        {"string element smaller than its head",
         [](RUVBlockedReader& r) {
             VarTabStringBlock t;
             t.Read(r, 0x02);
         }},
        {"value count beyond the table",
         [](RUVBlockedReader& r) {
             VarTabValueBlock t;
             t.Read(r, 0x01);
         }},
        {"typed count beyond the element",
         [](RUVBlockedReader& r) {
             TypedDoubleTab t;
             t.Read(r, 0x12);
         }},
        {"typed element smaller than its head",
         [](RUVBlockedReader& r) {
             TypedDoubleTab t;
             t.Read(r, 0x12);
         }},
    };
    // Files and readers are matched by index, so both lists must keep the same order.
    const std::vector<Bytes> files = {shortString, tooMany, typedTooMany, typedShort};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(readers[i].first);
        RUVBlockedReader r(dir.write("analysis.ruv", files[i].data));
        EXPECT_THROW(readers[i].second(r), Ruv2SqlFileFormatError);
    }
}

TEST(ConditionBlocks, PoolsYieldTheirTablesInFileOrder) {
    TempDir dir;
    const std::uint8_t keyA[4] = {0, 2, 0, 0}, keyB[4] = {1, 2, 1, 2};
    Bytes seg;
    // The pool begins at offset 20, right after these fields, and the last number is the segment
    // number.
    seg.header(0, 0x2001).u32(20).u32(0).u32(1);
    seg.append(valueTable(0x0D, {{9, 24.5}}, keyA));
    // The table without a key stands between the two with keys. It goes to valueTable, and the
    // others keep their file order in extendedValueTables.
    seg.append(valueTable(0x01, {{5, 1.0}}, nullptr));
    seg.append(valueTable(0x0D, {{9, 30.0}, {10, 31.0}}, keyB));
    seg.closeResource(0);
    const auto s = readBlock<SEGMENT_CONDITION>(dir, seg);
    EXPECT_EQ(s.segmentNumber(), 1u);
    ASSERT_TRUE(s.valueTable);
    ASSERT_EQ(s.extendedValueTables.size(), 2u);
    EXPECT_EQ(s.extendedValueTables[0]->header.key, (AcquisitionKeyBytes{0, 2, 0, 0}));
    EXPECT_EQ(s.extendedValueTables[1]->header.key, (AcquisitionKeyBytes{1, 2, 1, 2}));
    EXPECT_EQ(s.extendedValueTables[1]->elements.size(), 2u);
    EXPECT_DOUBLE_EQ(s.extendedValueTables[1]->elements[1].asDouble(), 31.0);

    Bytes noPool;
    // A pool offset of 0 means there is no pool, so the table that follows is not read although
    // its bytes are there.
    noPool.header(0, 0x2001).u32(0).u32(0).u32(2).append(valueTable(0x01, {{5, 1.0}}, nullptr));
    noPool.closeResource(0);
    const auto empty = readBlock<SEGMENT_CONDITION>(dir, noPool);
    EXPECT_FALSE(empty.valueTable);
    EXPECT_TRUE(empty.extendedValueTables.empty());

    Bytes condition;
    condition.header(0, 0x2002).u32(40).u32(1).u32(7).zeros(20);
    // The 16 is the offset of the float within this inner block: 8 bytes of header, 4 for the
    // offset itself and 4 for the count byte with its padding.
    condition.header(20, 0x05).u32(16).u8(1).zeros(3).put<float>(512.25f);
    condition.header(16, 0x06).zeros(4).u16(1).u16(0).zeros(0);
    condition.append(valueTable(0x01, {{5, 25.0}}, nullptr));
    condition.closeResource(0);
    const auto sc = readBlock<SPECTRUM_CONDITION>(dir, condition);
    EXPECT_EQ(sc.spectrumNumber(), 7u);
    EXPECT_EQ(sc.segmentNumber(), 1u);
    ASSERT_TRUE(sc.msmsParameters);
    EXPECT_EQ(sc.msmsParameters->values, (std::vector<float>{512.25f}));
    ASSERT_TRUE(sc.calibration);
    // The calibration data starts after the four zero bytes, and the two 16-bit numbers 1 and 0
    // are little-endian, which gives 1, 0, 0, 0.
    EXPECT_EQ(sc.calibration->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    ASSERT_TRUE(sc.valueTable);
}

TEST(CompressionInfoTest, GuidBytesGiveTheCodecText) {
    TempDir dir;
    Bytes b;
    b.header(0, 0x4003).u16(12).u8(1).u8(0);
    // The entry size is 24 fixed bytes, 8 of fields and 16 of GUID, plus the 3 letters of the
    // name.
    b.u16(24 + 3).u16(3).zeros(4);
    for (int x : {0xCB, 0xA0, 0x1E, 0x4F, 0x6A, 0x5A, 0xED, 0x43, 0x95, 0x62, 0xD6, 0xD8, 0x73, 0x03, 0x45, 0x77})
        b.u8(static_cast<std::uint8_t>(x));
    b.text("VLC");
    b.closeResource(0);
    const auto c = readBlock<COMPRESSION_INFO>(dir, b);
    ASSERT_EQ(c.entries.size(), 1u);
    // The first three GUID groups are stored little-endian, so CB A0 1E 4F reads as 4f1ea0cb and
    // 6A 5A as 5a6a; the last eight bytes keep their order.
    EXPECT_EQ(c.entries[0].guidText(), "4f1ea0cb-5a6a-43ed-9562-d6d873034577");
    EXPECT_EQ(c.entries[0].name, "VLC");
}

namespace {
/// A quick-information record container with the given MS level.
Bytes quickInfo(std::uint8_t msLevel, std::uint16_t calibrationOffsetOverride = 0) {
    Bytes body;
    // The fixed part of the body is 60 bytes, followed by one float per MS level and 8 calibration
    // bytes. Level 2 puts the calibration at 68 and the body size at 76; level 0 has no masses, so
    // the mass offset is 0 and the calibration starts at 60.
    const std::uint16_t massOffset = msLevel ? 60 : 0;
    const std::uint16_t calOffset = static_cast<std::uint16_t>(60 + 4 * msLevel);
    const std::uint16_t bodySize = static_cast<std::uint16_t>(calOffset + 8);
    body.u16(bodySize).u16(massOffset).u16(calibrationOffsetOverride ? calibrationOffsetOverride : calOffset).zeros(2);
    body.u64(12345).zeros(4).u32(3).zeros(4).put<float>(10.5f).put<float>(900.5f).zeros(4);
    body.put<float>(1000.f).put<float>(5000.f).u8(1).u8(2).u8(msLevel).u8(msLevel ? 2 : 0).zeros(4).u16(1).u16(0);
    for (int i = 0; i < msLevel; ++i) body.put<float>(400.0f + i);
    for (int i = 0; i < 8; ++i) body.u8(static_cast<std::uint8_t>(0xA0 + i));
    Bytes rec;
    // The header length of 24 covers only the head of the record. This field holds the whole size:
    // head, body and 12 closing bytes, which is 104 for level 0.
    rec.header(24, 0x5001).u32(static_cast<std::uint32_t>(24 + 12 + body.size()));
    rec.zeros(4).u16(12).zeros(6).append(body).zeros(12);
    return rec;
}
}  // namespace

TEST(QuickInfoRecordTest, ReadsMassesAndCalibrationInsideTheRecord) {
    TempDir dir;
    for (std::uint8_t level : {0, 2}) {
        SCOPED_TRACE(int(level));
        const Bytes rec = quickInfo(level);
        RUVBlockedReader r(dir.write("analysis.ruv_xtr", rec.data));
        ASSERT_EQ(r.nextResource(), rec.size() - 24);
        QuickInfoRecord q;
        q.Read(r, rec.size());
        EXPECT_EQ(q.spectrumNumber(), 3u);
        EXPECT_EQ(q.retentionTicks(), 12345u);
        EXPECT_EQ(q.msLevel(), level);
        EXPECT_EQ(q.key(), (AcquisitionKeyBytes{1, 2, level, static_cast<std::uint8_t>(level ? 2 : 0)}));
        EXPECT_EQ(q.precursorMasses.size(), level);
        if (level == 2) {
            EXPECT_EQ(q.precursorMasses, (std::vector<float>{400.0f, 401.0f}));
        }
        // The blob is joined from two places: the four bytes just before offset 60 of the body, 1
        // 0 0 0, and the 8 bytes at the calibration offset.
        EXPECT_EQ(q.calibrationBlob(),
                  (std::vector<std::uint8_t>{1, 0, 0, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
        // Read stops after the body, before the 12 closing bytes.
        EXPECT_EQ(r.tell(), rec.size() - 12);
    }
    // A calibration offset above the body size makes the record unreadable.
    const Bytes bad = quickInfo(0, 200);
    RUVBlockedReader r(dir.write("analysis.ruv_xtr", bad.data));
    r.nextResource();
    QuickInfoRecord q;
    EXPECT_THROW(q.Read(r, bad.size()), Ruv2SqlFileFormatError);
    // A body reaching past the record's container.
    Bytes shortRec = quickInfo(0);
    // This leaves 30 bytes for the body, while the body's own size field says 68.
    shortRec.patch<std::uint32_t>(8, 24 + 12 + 30);
    RUVBlockedReader r2(dir.write("analysis.ruv_xtr", shortRec.data));
    r2.nextResource();
    EXPECT_THROW(q.Read(r2, 24 + 12 + 30), Ruv2SqlFileFormatError);
}

TEST(VariableDescriptions, EntriesSmallerThanTheirFixedPartAreRejected) {
    TempDir dir;
    Bytes good;
    good.header(0, 0x3002).u16(12).u16(1);
    // The entry is 20 fixed bytes plus 4 of text, and the first 20 after the single bytes is the
    // offset of the permanent name.
    good.u16(20 + 4).u16(17).u8(10).u8(0).u8(0).u8(0).u16(20).u16(0).u16(0).u16(0).u16(0).u16(0).text(
        std::string("CE\0\0", 4));
    good.closeResource(0);
    const auto d = readBlock<VarTabDescBlock>(dir, good);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0]->permanentName(), "CE");
    EXPECT_EQ(d.entries[0]->index(), 17);
    EXPECT_EQ(d.entries[0]->valueType(), 10);

    Bytes small = good;
    // Offset 12 holds the size of the first entry. A size of 8 is below the fixed 20 bytes, and
    // all other bytes stay valid.
    small.patch<std::uint16_t>(12, 8);
    EXPECT_THROW(readBlock<VarTabDescBlock>(dir, small), Ruv2SqlFileFormatError);
}
