/*
 * Checks tags, scalars, strings, arrays, versions and the in-memory streams by writing records
 * with OHeapBinary, reading them back through IHeapBinary and comparing values, positions and
 * error texts. Damaged records are put together by hand, and PieceSource replaces the heap stream
 * where the reader must cope without a known size. expectFailure hands the caught exception back
 * so that a test can look at its text and code. The registry of tag names is shared by the whole
 * process, so a name registered in one test stays visible in those that run after it.
 */
#include "test_streams.hpp"
#include "vexo/binaryio/heap_binary.hpp"
#include "vexo/binaryio/magic_number.hpp"
#include "vexo/binaryio/scalars.hpp"
#include "vexo/binaryio/strings.hpp"
#include "vexo/binaryio/version_number.hpp"

#include <boost/exception/get_error_info.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vexo::binaryio;
using vexo::binaryio::testing::PieceSource;

namespace {

std::vector<unsigned char> bytesOf(std::initializer_list<unsigned> values) {
    std::vector<unsigned char> out;
    for (unsigned v : values) out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Returns the exception by value, so the copy has the plain type BinaryFailure and loses what a
// derived wrapper added. When nothing is thrown, the test is marked as failed but goes on with a
// dummy, whose text then fails the caller's comparisons too. Other exception types pass through.
template <class F>
BinaryFailure expectFailure(F&& f) {
    try {
        f();
    } catch (const BinaryFailure& e) {
        return e;
    }
    ADD_FAILURE() << "no BinaryFailure thrown";
    return BinaryFailure("none");
}

TEST(MagicNumber, HashTable) {
    // For "abc" the 16-bit word goes 0xC2, 0x140, 0x246; shifted by four and XORed with the length
    // 3, that gives the low digits 2463. The two string tags are long enough for a bit to wrap
    // round in the rotation, which the shorter names do not reach.
    const struct {
        const char* name;
        std::uint32_t value;
    } cases[] = {
        {"", 0xBFA00000u},
        {"a", 0xBFA00C21u},
        {"abc", 0xBFA02463u},
        {"CString-ASCII", 0xBFAB271Du},
        {"std_string_ascii", 0xBFA29610u},
        {"CArray", 0xBFA1D266u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MagicNumber::hashName(c.name), c.value) << c.name;
        EXPECT_EQ(MagicNumber(c.name, MagicNumber::unregistered).value(), c.value) << c.name;
    }
    // The name alone does not lead to the array tag: its hash is 0xBFA1D266, while arrays are
    // marked with 0xBFA00001.
    EXPECT_FALSE(MagicNumber("CArray", MagicNumber::unregistered) == arrayMagic());
    EXPECT_EQ(arrayMagic().value(), 0xBFA00001u);
}

TEST(MagicNumber, RegistryNamesValues) {
    EXPECT_EQ(MagicNumber::nameOf(0x0BADF00Du), "<unknown number>");
    const MagicNumber byName("TestRecordAlpha");
    EXPECT_EQ(MagicNumber::nameOf(byName.value()), "TestRecordAlpha");
    // Only the hash is computed here. The name must be one that nothing else in the process
    // registers, or the lookup below would find it.
    const MagicNumber unregistered("TestRecordBeta", MagicNumber::unregistered);
    EXPECT_EQ(MagicNumber::nameOf(unregistered.value()), "<unknown number>");
    // A later registration of the same value replaces the name.
    const MagicNumber explicitValue(byName.value(), "TestRecordGamma");
    EXPECT_EQ(MagicNumber::nameOf(byName.value()), "TestRecordGamma");
}

TEST(MagicNumber, MismatchMessageNamesBothValues) {
    // A string record that starts with an unknown tag.
    const auto bytes = bytesOf({0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0});
    IHeapBinary in(bytes.data(), bytes.size());
    std::string text = "unchanged";
    try {
        in >> text;
        FAIL() << "no exception";
    } catch (const BinaryFailure& e) {
        EXPECT_STREQ(e.what(),
                     "Found 12345678x (<unknown number>) but expected bfab271dx (CString-ASCII): "
                     "Unexpected magic number");
        EXPECT_EQ(e.code(), make_error_code(StreamError::UnexpectedMagicNumber));
        // The cast reaches the function and line that BOOST_THROW_EXCEPTION attaches. It needs the
        // exception as thrown, caught by reference, so this test does not use expectFailure, whose
        // copy would lack them.
        const auto* info = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(info, nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_function>(*info), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_line>(*info), nullptr);
    }
    EXPECT_EQ(text, "unchanged");
}

TEST(MagicNumber, ReadingSetsOrChecks) {
    OHeapBinary out;
    out << MagicNumber("TestRecordDelta") << std::uint32_t{0x11111111u};
    IHeapBinary in(out.buffer().data(), out.buffer().size());
    // A default-constructed number is unset, so the read below stores the tag instead of comparing
    // it.
    MagicNumber unset;
    in >> unset;
    EXPECT_EQ(unset.value(), MagicNumber::hashName("TestRecordDelta"));
    MagicNumber set("TestRecordDelta");
    EXPECT_THROW(in >> set, BinaryFailure);  // 0x11111111 differs
    // Reading into an unset number registers nothing.
    EXPECT_EQ(MagicNumber::nameOf(0x11111111u), "<unknown number>");

    // The failed read above consumed the second value, so the stream has to be rewound. The first
    // read then matches the tag at offset 0, and the next one meets 0x11111111 at offset 4.
    in.setReadPos(origin::Begin, 0);
    EXPECT_NO_THROW(in >> expected(MagicNumber("TestRecordDelta")));
    EXPECT_THROW(in >> expected(MagicNumber("TestRecordDelta")), BinaryFailure);
}

TEST(StreamErrorCategory, NamesAndMessages) {
    const auto& cat = streamErrorCategory();
    EXPECT_STREQ(cat.name(), "binary io stream");
    // The position in this array is the numeric error value, so its order must follow the
    // category's codes.
    const char* expectedMessages[] = {"Success",
                                      "Unspecified stream error",
                                      "Binary position out of bounds",
                                      "Unexpected magic number",
                                      "Empty version number",
                                      "Unexpected version number",
                                      "End of stream",
                                      "Invalid operation"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(cat.message(i), expectedMessages[i]);
    // 8 and -1 lie just outside the known codes 0 to 7 and must give a fallback text rather than
    // index out of range.
    EXPECT_EQ(cat.message(8), "Unknown stream error");
    EXPECT_EQ(cat.message(-1), "Unknown stream error");
    char buffer[64];
    EXPECT_STREQ(cat.message(2, buffer, sizeof buffer), "Binary position out of bounds");
    // Seven bytes hold the six letters of "Binary" and the terminating NUL, so the message has to
    // be cut, not overrun.
    char tiny[7];
    EXPECT_STREQ(cat.message(2, tiny, sizeof tiny), "Binary");

    EXPECT_STREQ(BinaryFailure("text").what(), "text: Unspecified stream error");
    // With an empty text the message is the code's own, without a leading ": ".
    EXPECT_STREQ(BinaryFailure("", make_error_code(StreamError::InvalidOperation)).what(), "Invalid operation");
}

TEST(Scalars, LittleEndianRoundTrip) {
    OHeapBinary out;
    // The spelled-out types matter, because each value takes sizeof(T) bytes: a plain literal
    // would be written as an int or a double.
    out << std::uint8_t{0xAB} << std::int16_t{-2} << std::uint32_t{0x01020304u} << std::int64_t{-5} << 1.5f << -0.25
        << true << false;
    const auto& b = out.buffer();
    ASSERT_EQ(b.size(), 1u + 2 + 4 + 8 + 4 + 8 + 1 + 1);
    // One byte and then two come before the 32-bit value, so it occupies offsets 3 to 6, lowest
    // byte first.
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 3, b.begin() + 7), bytesOf({4, 3, 2, 1}));

    IHeapBinary in(b.data(), b.size());
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    float f = 0;
    double d = 0;
    // Both start with the opposite of the expected value, so a read that left them alone would be
    // noticed.
    bool t = false, fl = true;
    in >> u8 >> i16 >> u32 >> i64 >> f >> d >> t >> fl;
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(i64, -5);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -0.25);
    EXPECT_TRUE(t);
    EXPECT_FALSE(fl);
    EXPECT_TRUE(in.eof());

    const auto seven = bytesOf({7});
    IHeapBinary anyNonzero(seven.data(), seven.size());
    bool flag = false;
    anyNonzero >> flag;
    EXPECT_TRUE(flag);
}

TEST(IHeapBinary, ReadingPastTheEndKeepsThePosition) {
    const auto bytes = bytesOf({1, 0, 0, 0});
    IHeapBinary in(bytes.data(), bytes.size());
    std::uint64_t big = 0;
    // Eight bytes are asked of a buffer of four. Nothing may be consumed by the failure, as the
    // 32-bit read below starts at offset 0 again.
    const auto e = expectFailure([&] { in >> big; });
    EXPECT_STREQ(e.what(), "Trying to read 8 bytes from buffer of size 4 at offset 0: Binary position out of bounds");
    EXPECT_EQ(e.code(), make_error_code(StreamError::PositionOutOfBounds));
    EXPECT_EQ(in.readPos(), 0);
    std::uint32_t small = 0;
    in >> small;
    EXPECT_EQ(small, 1u);
    unsigned char none = 0;
    EXPECT_NO_THROW(in.read(&none, 0));
    // At the end readSome reports a short count of 0, where read would throw.
    EXPECT_EQ(in.readSome(&none, 5), 0u);
}

TEST(IHeapBinary, SeekingTable) {
    const std::vector<unsigned char> bytes(10, 0);
    // The buffer holds 10 bytes, and position 10, just behind the last one, is still valid.
    // Offsets from End count backwards: 1 leads to 9 and 10 to 0, while -1 would lie beyond the
    // end. The two extreme offsets check that the sum with the start position is refused without
    // relying on a wrapped result, since 3 plus the largest value does not fit in 64 signed bits.
    const struct {
        std::int64_t start;
        origin::type from;
        std::int64_t offset;
        std::int64_t expected;  // -1: fails with "Read position"
    } cases[] = {
        {3, origin::Begin, 0, 0},
        {3, origin::Begin, 10, 10},
        {3, origin::Begin, 11, -1},
        {3, origin::Begin, -1, -1},
        {3, origin::Current, 4, 7},
        {3, origin::Current, -3, 0},
        {3, origin::Current, -4, -1},
        {3, origin::Current, 8, -1},
        {3, origin::End, 0, 10},
        {3, origin::End, 1, 9},
        {3, origin::End, 10, 0},
        {3, origin::End, 11, -1},
        {3, origin::End, -1, -1},
        {3, origin::Current, std::numeric_limits<std::int64_t>::min(), -1},
        {3, origin::Current, std::numeric_limits<std::int64_t>::max(), -1},
    };
    for (const auto& c : cases) {
        IHeapBinary in(bytes.data(), bytes.size());
        in.setReadPos(origin::Begin, c.start);
        if (c.expected < 0) {
            // A refused seek must leave the position at c.start.
            const auto e = expectFailure([&] { in.setReadPos(c.from, c.offset); });
            EXPECT_STREQ(e.what(), "Read position: Binary position out of bounds") << c.from << " " << c.offset;
            EXPECT_EQ(in.readPos(), c.start);
        } else {
            in.setReadPos(c.from, c.offset);
            EXPECT_EQ(in.readPos(), c.expected) << c.from << " " << c.offset;
        }
    }
    IHeapBinary in(bytes.data(), bytes.size());
    in.setReadPos(origin::End, 0);
    EXPECT_TRUE(in.eof());
}

TEST(IHeapBinary, SkipStopsAtTheEnd) {
    const std::vector<unsigned char> bytes(10, 0);
    IHeapBinary in(bytes.data(), bytes.size());
    in.skip(4);
    EXPECT_EQ(in.readPos(), 4);
    // Only 6 bytes are left, so the skip stops at 10 without an error, unlike a seek to the same
    // place.
    in.skip(100);
    EXPECT_EQ(in.readPos(), 10);
    in.setReadPos(origin::Begin, 2);
    in.skip(IBinaryBase::toEnd);
    EXPECT_TRUE(in.eof());
}

TEST(IHeapBinary, SizeAbove63BitsOverflows) {
    unsigned char byte = 0;
    // Only the size is claimed; no byte behind the first is touched. Construction has to succeed,
    // because the conversion to a signed 64-bit size that fails is the one in size().
    IHeapBinary in(&byte, ~0ull);
    EXPECT_THROW(in.size(), boost::numeric::positive_overflow);
}

TEST(OHeapBinary, OverwritesAndExtendsOnlyAsNeeded) {
    OHeapBinary out;
    const auto abc = bytesOf({'a', 'b', 'c'});
    out.write(abc.data(), 3);
    // Writing inside the existing data replaces "b" and moves the position to 2 without changing
    // the length.
    out.setWritePos(origin::Begin, 1);
    const auto x = bytesOf({'x'});
    out.write(x.data(), 1);
    EXPECT_EQ(out.buffer(), bytesOf({'a', 'x', 'c'}));
    EXPECT_EQ(out.writePos(), 2);
    // Position 3 equals the size, which is allowed, and writing from there makes the buffer grow
    // to 5 bytes.
    out.setWritePos(origin::Begin, 3);
    const auto yz = bytesOf({'y', 'z'});
    out.write(yz.data(), 2);
    EXPECT_EQ(out.buffer(), bytesOf({'a', 'x', 'c', 'y', 'z'}));
    EXPECT_EQ(out.size(), 5);
    out.setWritePos(origin::End, 2);
    EXPECT_EQ(out.writePos(), 3);

    // With 5 bytes stored, 6 would leave a gap, so the seek is refused and the position stays at
    // 3.
    const auto e = expectFailure([&] { out.setWritePos(origin::Begin, 6); });
    EXPECT_STREQ(e.what(), "Write position: Binary position out of bounds");
    EXPECT_EQ(out.writePos(), 3);

    out.clear();
    EXPECT_EQ(out.size(), 0);
    EXPECT_EQ(out.writePos(), 0);
    // Clearing must also give the memory back, not just set the length to 0.
    EXPECT_EQ(out.buffer().capacity(), 0u);
}

// Builds the record by hand instead of through the string operator, so that the length can
// contradict the characters and the NUL can be left out. A valid record needs a length of
// chars.size() + 1.
std::vector<unsigned char> cstringRecord(std::uint32_t length, const std::string& chars, bool nul = true) {
    OHeapBinary out;
    out << MagicNumber("CString-ASCII", MagicNumber::unregistered).value() << length;
    out.write(chars.data(), chars.size());
    if (nul) out << std::uint8_t{0};
    return out.buffer();
}

TEST(Strings, BothEncodings) {
    std::string text = "old content";
    {
        // The length 4 counts the three characters and the NUL.
        const auto rec = cstringRecord(4, "abc");
        IHeapBinary in(rec.data(), rec.size());
        in >> text;
        EXPECT_EQ(text, "abc");
        EXPECT_TRUE(in.eof());  // the NUL is consumed
    }
    {
        const auto rec = cstringRecord(1, "");
        IHeapBinary in(rec.data(), rec.size());
        in >> text;
        EXPECT_EQ(text, "");
    }
    {
        OHeapBinary out;
        // This is the hash of "std_string_ascii". Its count 2 covers the characters alone, and no
        // NUL follows.
        out << std::uint32_t{0xBFA29610u} << std::uint32_t{2};
        out.write("hi", 2);
        IHeapBinary in(out.buffer().data(), out.buffer().size());
        in >> text;
        EXPECT_EQ(text, "hi");
        EXPECT_TRUE(in.eof());
    }
    {
        OHeapBinary out;
        out << std::string("round trip");
        IHeapBinary in(out.buffer().data(), out.buffer().size());
        in >> text;
        EXPECT_EQ(text, "round trip");
    }
}

TEST(Strings, BadLengthsFailBeforeAllocating) {
    std::string text = "kept";
    {
        // The length counts the NUL, so 0 is impossible even for an empty string, which has 1.
        const auto rec = cstringRecord(0, "", false);
        IHeapBinary in(rec.data(), rec.size());
        EXPECT_THROW(in >> text, BinaryFailure);
    }
    {
        // The record is 12 bytes long: tag, length, three characters and the NUL. After tag and
        // length the reader stands at offset 8, and the message quotes the full length with its
        // NUL, which shows that the check comes before any character is read.
        const auto rec = cstringRecord(0xFFFFFFFFu, "abc");
        IHeapBinary in(rec.data(), rec.size());
        const auto e = expectFailure([&] { in >> text; });
        EXPECT_EQ(e.code(), make_error_code(StreamError::PositionOutOfBounds));
        EXPECT_STREQ(
            e.what(),
            "Trying to read 4294967295 bytes from buffer of size 12 at offset 8: Binary position out of bounds");
    }
    {
        // Without a known size the reader grows with the data and fails at its end.
        PieceSource in(cstringRecord(0xFFFFFFFFu, "abc"), 5);
        EXPECT_THROW(in >> text, BinaryFailure);
    }
    {
        // 64-bit sizes: a length near 2^64 is refused before any allocation.
        OHeapBinary out;
        out << std::uint32_t{0xBFAB271Du} << std::uint64_t{~0ull} << std::uint8_t{0};
        IHeapBinary in(out.buffer().data(), out.buffer().size());
        in.setOptions(in.options() | BinaryBase::LargeContainerSizes);
        EXPECT_THROW(in >> text, BinaryFailure);
    }
    // The same string went through all the failures above and must still have its first content.
    EXPECT_EQ(text, "kept");
}

TEST(Strings, ShortFormRefusedWithLargeSizes) {
    OHeapBinary out;
    // The count of 0 is valid in itself, so the failure can come only from the option set below.
    // This layout has a 32-bit count in every case and is refused when 64-bit sizes are in force.
    out << std::uint32_t{0xBFA29610u} << std::uint32_t{0};
    IHeapBinary in(out.buffer().data(), out.buffer().size());
    in.setOptions(in.options() | BinaryBase::LargeContainerSizes);
    std::string text;
    const auto e = expectFailure([&] { in >> text; });
    EXPECT_STREQ(e.what(), "Incompatible container size alignment: Unspecified stream error");
}

TEST(Arrays, TaggedScalarArrays) {
    OHeapBinary out;
    const std::vector<double> values{1.0, -2.5, 3.25};
    out << values << std::vector<std::int32_t>{};
    IHeapBinary in(out.buffer().data(), out.buffer().size());
    // Both targets start with other content, so the test also shows that reading replaces elements
    // rather than appending them.
    std::vector<double> read{9.0};
    std::vector<std::int32_t> empty{1, 2};
    in >> read >> empty;
    EXPECT_EQ(read, values);
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(in.eof());

    // Another tag names "CArray" as the expected one.
    const auto wrong = bytesOf({0, 0, 0, 0, 0, 0, 0, 0});
    IHeapBinary wrongIn(wrong.data(), wrong.size());
    // A tag of zero prints as "0x": the single hex digit followed by the letter x of the format.
    const auto e = expectFailure([&] { wrongIn >> read; });
    EXPECT_STREQ(e.what(), "Found 0x (<unknown number>) but expected bfa00001x (CArray): Unexpected magic number");
}

TEST(Arrays, CorruptCountsFail) {
    std::vector<double> values{4.0};
    {
        OHeapBinary out;
        // 1000 doubles need 8000 bytes, but only 8 follow, which a stream of known size can tell
        // before allocating.
        out << arrayMagic() << std::uint32_t{1000} << 1.0;
        IHeapBinary in(out.buffer().data(), out.buffer().size());
        EXPECT_THROW(in >> values, BinaryFailure);
    }
    {
        OHeapBinary out;
        // 2^62 elements of 8 bytes make 2^65, which does not fit in 64 bits. The multiplication
        // has to be checked, as the wrapped product would be 0 and look harmless.
        out << arrayMagic() << std::uint64_t{1ull << 62} << 1.0;
        PieceSource in(out.buffer());
        in.setOptions(in.options() | BinaryBase::LargeContainerSizes);
        const auto e = expectFailure([&] { in >> values; });
        EXPECT_EQ(e.code(), make_error_code(StreamError::PositionOutOfBounds));
    }
    {
        OHeapBinary out;
        // Here the product, 17179869176 bytes, fits in 64 bits and the source does not know its
        // size. The reader therefore starts with a block of 131072 doubles and fails when the data
        // runs out within it.
        out << arrayMagic() << std::uint32_t{0x7FFFFFFFu} << 1.0;
        PieceSource in(out.buffer());
        EXPECT_THROW(in >> values, BinaryFailure);
    }
    // The elements are collected in a separate vector that is moved over only at the end, so the
    // old value survives.
    EXPECT_EQ(values, std::vector<double>{4.0});
}

TEST(VersionNumber, OrderingAndText) {
    const VersionNumber invalid;
    EXPECT_FALSE(invalid.isValid());
    EXPECT_EQ(invalid.toString(), "");
    EXPECT_EQ(VersionNumber(1, 10).toString(), "1.10");
    EXPECT_EQ(VersionNumber(65535, 0).toString(), "65535.0");
    // The parts are compared as numbers: as text, "1.10" would sort before "1.9".
    EXPECT_TRUE(VersionNumber(1, 9) < VersionNumber(1, 10));
    EXPECT_TRUE(VersionNumber(1, 65535) < VersionNumber(2, 0));
    EXPECT_FALSE(VersionNumber(2, 0) < VersionNumber(1, 65535));
    EXPECT_TRUE(invalid < VersionNumber(0, 0));
    EXPECT_FALSE(VersionNumber(0, 0) < invalid);
    EXPECT_FALSE(invalid < VersionNumber());
    EXPECT_TRUE(invalid == VersionNumber());
    // The numbers are 0 and 0 on both sides, so only the valid flag tells them apart.
    EXPECT_FALSE(invalid == VersionNumber(0, 0));
    EXPECT_TRUE(VersionNumber(3, 4) == VersionNumber(3, 4));
}

TEST(VersionNumber, ExpectedVersionChecks) {
    OHeapBinary out;
    out << VersionNumber(1, 2);
    // Major and minor take two little-endian bytes each; the valid flag is not stored.
    EXPECT_EQ(out.buffer(), bytesOf({1, 0, 2, 0}));
    IHeapBinary in(out.buffer().data(), out.buffer().size());

    auto e = expectFailure([&] { in >> expected(VersionNumber()); });
    EXPECT_STREQ(e.what(), "Invalid empty version: Empty version number");
    EXPECT_EQ(in.readPos(), 0);  // nothing read

    // This check reads the four bytes before it fails, so the stream has to be rewound before the
    // next attempt.
    e = expectFailure([&] { in >> expected(VersionNumber(1, 3)); });
    EXPECT_STREQ(e.what(), "Found V1.2 but expecting V1.3: Unexpected version number");

    in.setReadPos(origin::Begin, 0);
    EXPECT_NO_THROW(in >> expected(VersionNumber(1, 2)));
    in.setReadPos(origin::Begin, 0);
    VersionNumber read;
    in >> read;
    EXPECT_TRUE(read.isValid());
    EXPECT_EQ(read, VersionNumber(1, 2));
}

}  // namespace
