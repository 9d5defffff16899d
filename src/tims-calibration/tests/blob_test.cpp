/*
 * Checks the 'TCA' blob against bytes assembled independently of the serializer. The helpers
 * append fields one by one, so expected type-2 blobs, type-1 input and deliberately damaged blobs
 * can be built without the code under test. The cases cover round trips, the conversion of type 1
 * to type 2, and which exception type and text each kind of failure produces.
 */
#include "vexo/calibration/tims/blob.hpp"

#include "test_transformators.hpp"

#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

using namespace vexo::calibration::tims;
using vexo::calibration::tims::testing::exampleTrafo;
using vexo::calibration::tims::testing::OtherStrategy;
using vexo::testing::messageOf;

namespace {

using Bytes = std::vector<unsigned char>;

/// Appends the little-endian bytes of a value.
template <class T>
void put(Bytes& bytes, T value) {
    // The width written is that of T, so callers must hit the field's exact type. That is why
    // literals are passed as put<std::uint16_t>: a plain 2 would deduce int and append four bytes.
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

Bytes type2Blob(std::uint16_t ndelay, std::uint16_t ncycles, double vstart, double vend, double transit,
                std::uint16_t degree, std::vector<double> coefficients) {
    Bytes b{'T', 'C', 'A', 2};
    put(b, ndelay);
    put(b, ncycles);
    put(b, vstart);
    put(b, vend);
    put(b, transit);
    put(b, degree);
    for (double c : coefficients) put(b, c);
    return b;
}

}  // namespace

TEST(TcaBlobTest, WritesReadsAndRewritesTheSameBytes) {
    const auto trafo = exampleTrafo();
    const Bytes blob = serializeToBlob(*trafo);
    EXPECT_EQ(blob, type2Blob(2, 8, 200.0, 40.0, 0.5, 1, {0.2, 100.0, 50.0, 250.0}));
    // 4 header bytes, two 16-bit scan fields, three doubles, the 16-bit degree and four doubles: 4
    // + 4 + 24 + 2 + 32 = 66.
    ASSERT_EQ(blob.size(), 66u);
    // Literal bytes pin the byte order without relying on put: ndelay 2 is 02 00 and ncycles 8 is
    // 08 00, low byte first.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{0x54, 0x43, 0x41, 0x02, 0x02, 0x00, 0x08, 0x00}));

    const auto back = deserializeFromBlob(blob);
    EXPECT_TRUE(*back == *trafo);
    // Blobs are compared for sharing, so a round trip must reproduce the bytes and not just an
    // equal transformator.
    EXPECT_EQ(serializeToBlob(*back), blob);

    // Bytes after the last coefficient are ignored.
    Bytes longer = blob;
    longer.push_back(0xff);
    EXPECT_TRUE(*deserializeFromBlob(longer) == *trafo);

    // Takes both scan fields to the 16-bit maximum and gives the voltages, transit time and c0
    // negative signs, so a lost sign or a narrowed field would show.
    const auto negative = makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(65535, 65535, -200.0, -40.0), -3.25,
                                                                  -0.1, 80.0, 20.0, 700.0);
    EXPECT_TRUE(*deserializeFromBlob(serializeToBlob(*negative)) == *negative);
}

TEST(TcaBlobTest, TypeOneStoresVoltagesAsOffsets) {
    Bytes b{'T', 'C', 'A', 1};
    put<std::uint16_t>(b, 2);
    put<std::uint16_t>(b, 8);
    // A, B, C and transit time: vstart = 250 - 50 = 200 and vend = 250 - 210 = 40, the ramp of
    // exampleTrafo. The extra double makes this form 8 bytes longer than type 2.
    for (double v : {250.0, 50.0, 210.0, 0.5}) put(b, v);
    put<std::uint16_t>(b, 1);
    for (double v : {0.2, 100.0, 50.0, 250.0}) put(b, v);
    ASSERT_EQ(b.size(), 74u);

    const auto trafo = deserializeFromBlob(b);
    const auto& lvr = dynamic_cast<const ILinearVoltageRampBasedTransformator&>(*trafo);
    EXPECT_EQ(lvr.getVoltageRamp().vstart, 200.0);
    EXPECT_EQ(lvr.getVoltageRamp().vend, 40.0);
    EXPECT_EQ(lvr.getTransitTime(), 0.5);
    EXPECT_TRUE(*trafo == *exampleTrafo());
    // The source type is not remembered, so a type-1 blob comes back as type 2.
    const Bytes rewritten = serializeToBlob(*trafo);
    EXPECT_EQ(rewritten[3], 2);
    EXPECT_EQ(rewritten, serializeToBlob(*exampleTrafo()));
}

TEST(TcaBlobTest, UnreadableBlobs) {
    const Bytes good = serializeToBlob(*exampleTrafo());
    struct Case {
        const char* name;
        Bytes blob;
        const char* message;
    };
    // The unknown type is the character '3', not the number 3, because the message prints the
    // header byte as a character.
    const Case cases[] = {
        {"empty", {}, "Empty blob."},
        {"wrong signature", {'T', 'C', 'B', 2, 0, 0, 0, 0}, "Missing signature 'TCA'."},
        {"unknown type", {'T', 'C', 'A', '3', 0, 0}, "Unknown transformator type 3"},
        {"degree 2", type2Blob(2, 8, 200.0, 40.0, 0.5, 2, {0.2, 100.0, 50.0, 250.0}), "LVR: unsupported degree != 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf<CantInterpretBlobError>([&] { deserializeFromBlob(c.blob); }), c.message);
    }

    // Blobs that end early: the stream's error text follows the prefix.
    for (std::size_t size : {std::size_t{3}, std::size_t{4}, std::size_t{33}, std::size_t{65}}) {
        // The cuts fall inside the header (3), right after it (4), in the middle of the degree
        // field at bytes 32 and 33 (33), and one byte before the end (65).
        SCOPED_TRACE(size);
        try {
            deserializeFromBlob(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
            ADD_FAILURE() << "no exception";
        } catch (const CantInterpretBlobError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("binaryio error: ", 0), 0u) << what;
            EXPECT_GT(what.size(), std::string("binaryio error: ").size());
        }
    }
}

TEST(TcaBlobTest, InvalidRampOrCoefficientsPassThrough) {
    const double inf = std::numeric_limits<double>::infinity();
    // These blobs are well formed and fail only when the ramp or transformator is built, so the
    // type must stay std::invalid_argument and not become CantInterpretBlobError.
    const struct {
        Bytes blob;
        const char* message;
    } cases[] = {
        {type2Blob(2, 8, 100.0, 100.0, 0.5, 1, {0.2, 100.0, 50.0, 250.0}), "Vend must be != Vstart."},
        {type2Blob(2, 8, 200.0, 40.0, 0.5, 1, {0.2, 100.0, 250.0, 50.0}), "vmax must be larger than vmin."},
        {type2Blob(2, 8, 200.0, 40.0, inf, 1, {0.2, 100.0, 50.0, 250.0}), "transit time must be finite."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { deserializeFromBlob(c.blob); }), c.message);
    }
}

TEST(TcaBlobTest, UnwritableTransformators) {
    const auto big =
        makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(70000, 8, 200.0, 40.0), 0.5, 0.2, 100.0, 50.0, 250.0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { serializeToBlob(*big); }), "Range overflow.");
    // 65536 is the first cycle count that no longer fits; the transformator itself accepts it,
    // since the ramp stores 32-bit values.
    const auto longRamp =
        makeLinearVoltageRampBasedTransformator(LinearVoltageRamp(0, 65536, 200.0, 40.0), 0.5, 0.2, 100.0, 50.0, 250.0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { serializeToBlob(*longRamp); }), "Range overflow.");
    // Strategy ids 1 and 3 reach the two throwing branches of the switch, which differ in their
    // text.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { serializeToBlob(OtherStrategy(1)); }),
              "No serialization support for this transformator type.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { serializeToBlob(OtherStrategy(3)); }),
              "Unknown transformator type.");
}
