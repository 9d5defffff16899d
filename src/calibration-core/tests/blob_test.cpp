/*
 * Checks the binary calibration blob from both directions, and pins what the blob and text forms
 * lose. Transformators from the shared factory become bytes through CalibrationBlobBuilder::build,
 * may gain extension blocks, and come back through deserializeFromRuvBlob to be compared by
 * constants, index-to-mass values and bytes. Other tests assemble the bytes by hand, so that a
 * mistake shared by writer and reader still shows. A blob is a 4-byte header (type code, then HPC
 * flag), the block of that type, an HPC block if flagged, and finally extension info with one
 * extension block. Offsets stored inside a block count from the start of that block, not of the
 * blob.
 */
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/serialization/CalibrationBlocks.hpp>
#include <vexo/calibration/testing/CalibrationBlobBuilder.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/MeasurementModeInfo.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>
#include <vexo/calibration/transformation/serialization/string.hpp>
#include <vexo/calibration/transformation/temperature_compensation.hpp>
#include <vexo/calibration/utilities/CalibrationUtilities.hpp>

#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

using namespace vexo::calibration;
using namespace vexo::calibration::Transformation;
using vexo::calibration::testing::CalibrationBlobBuilder;
using vexo::qellegacy::CALIBRATION::Bytes;

using vexo::testing::messageOf;

namespace {

const CalibrationTransformatorFactory factory;
// Expected whenever a read runs past the end of the bytes: a cut block, a missing HPC block, a far
// array offset and a huge count must all end in this one text.
const char* const kReadError =
    "ReadAndThrow: fileAccess.Read(pBuffer, Bytes) is false: CQELBaseException::READ_NUMBER_OF_BYTES";

// Changes the transformator it is given and returns the same pointer, so pass a fresh or unshared
// one. The mode information moves the stored type to its reference variant: the same constants are
// written as 1 without it and 4 with it, likewise 3 and 2, 9 and 11, 10 and 12.
ICalibrationTransformatorPtr withMode(ICalibrationTransformatorPtr t) {
    t->SetMeasurementModeInfo(makeMeasurementModeInfo(2, 1, 0, 0));
    return t;
}

// Copies the whole buffer, including fields a test never set. Comparing the result with builder
// output therefore also checks the bytes between the named fields.
std::vector<unsigned char> bytesOf(const Bytes& b) { return std::vector<unsigned char>(b.data(), b.data() + b.size()); }

}  // namespace

// Sends each stored type through write, read and write again, with and without a high-precision
// correction.
TEST(Blob, RoundTripsOfEveryKind) {
    const auto tofPhys = makeConstantsPhysicalTOF(1000, 0.5);
    // Each entry pairs the type code expected in the header with a transformator that must produce
    // it. The code follows from the functional constants together with the presence of mode
    // information. Type 257 appears four times because its calibration mode, the second factory
    // argument, varies within a single block layout.
    std::vector<std::pair<std::uint16_t, ICalibrationTransformatorPtr>> cases{
        {1, factory.createTransformator(makeConstantsFunctionalTOF1(12.5, 625000, 1e-4), tofPhys)},
        {4, withMode(factory.createTransformator(makeConstantsFunctionalTOF1(12.5, 625000, 1e-4), tofPhys))},
        {3, factory.createTransformator(
                makeConstantsFunctionalTOF1TemperatureCompensation(12.5, 625000, 1e-4, {25.0}, {}, 1), tofPhys)},
        {2, withMode(factory.createTransformator(
                makeConstantsFunctionalTOF1TemperatureCompensation(12.5, 625000, 1e-4, {25.0}, {1.5}, 1), tofPhys))},
        {9, factory.createTransformator(makeConstantsFunctionalTOF2(12.5, 625000, 1e-4, 1e-9, 0.25), tofPhys)},
        {11, withMode(factory.createTransformator(makeConstantsFunctionalTOF2(12.5, 625000, 1e-4, 0, 0), tofPhys))},
        {10,
         factory.createTransformator(
             makeConstantsFunctionalTOF2TemperatureCompensation(12.5, 625000, 1e-4, 0, 0, {25.0, 26.0}, 2), tofPhys)},
        {12,
         withMode(factory.createTransformator(makeConstantsFunctionalTOF2TemperatureCompensation(
                                                  12.5, 625000, 1e-4, 0, 0, {25.0, 26.0, 27.0}, {1.5, -0.8, 0.1}, 1),
                                              tofPhys))},
        {257, factory.createTransformatorIcrFromValues(1000, 0, 0, false, 1e5, 5e5, 0, 100, 2e8)},
        {257, factory.createTransformatorIcrFromValues(1000, 4, 1, false, 1e5, 5e5, 0, 100, 2e8)},
        {257, factory.createTransformatorIcrFromValues(1000, 1, 0, false, 1e5, 5e5, 0.5, 100, 2e8)},
        {257, factory.createTransformatorIcrFromValues(1000, 5, 0, false, 1e5, 5e5, 0.5, 100, 2e8)},
        {4097,
         factory.createTransformator(makeConstantsFunctionalDravik(1, 2, 3e-3), makeConstantsPhysicalDravik(200, 20))},
        {4098, factory.createTransformatorLinearFromCoefficients(10, 2)},
    };
    for (const auto& [type, base] : cases) {
        for (bool hpc : {false, true}) {
            // The correction adds its own block and sets the header flag but must leave the type
            // code alone, which is why both passes expect the same `type`.
            ICalibrationTransformatorPtr t =
                hpc ? makeTransformatorHPC(base, makeCalibrationPolynomialHPC({1e-3, 2e-6}, 0.5, 1e-9, 100, 3000))
                    : base;
            const auto blob = CalibrationBlobBuilder::build(*t);
            // The type code is stored low byte first. For 4098 the bytes are 2 and 16, and 2 | 16
            // << 8 gives 2 | 4096 = 4098; the shift binds tighter than the or.
            EXPECT_EQ(blob[0] | blob[1] << 8, type);
            auto back = deserializeFromRuvBlob(blob);
            ASSERT_TRUE(back) << type;
            EXPECT_TRUE(back->IsEqual(t)) << type << " hpc " << hpc;
            // Compares doubles exactly, not within a tolerance: the coefficients are stored as
            // full doubles, so the transformator read back must compute identical masses. ASSERT
            // stops at the first difference instead of reporting up to 1001 of them.
            for (int index = 0; index <= 1000; ++index) {
                ASSERT_EQ(back->IndexToMass(index), t->IndexToMass(index))
                    << type << " hpc " << hpc << " index " << index;
            }
            // Compares only whether mode information is present, not its values. The byte
            // comparison that follows covers the values that are stored.
            EXPECT_EQ(static_cast<bool>(back->GetMeasurementModeInfo()),
                      static_cast<bool>(t->GetMeasurementModeInfo()));
            // Writing the transformator read back must give the same bytes, which catches a stored
            // field that the reader drops even where IsEqual does not look at it.
            EXPECT_EQ(CalibrationBlobBuilder::build(*back), blob) << type;
        }
    }
}

// Fixes field positions independently of the writer. The round trips alone would still pass if
// writer and reader moved a field together.
TEST(Blob, HandAssembledBlocks) {
    // Type 1: header, then the TOF part.
    Bytes b(44);
    // The u16 at offset 2, the HPC flag, is left unset and has to read as 0, meaning that no HPC
    // block follows. The 44 bytes are the 4-byte header plus five doubles.
    b.u16(0, 1);
    b.d(4, 1000);
    b.d(12, 0.5);
    b.d(20, 12.5);
    b.d(28, 625000);
    b.d(36, 1e-4);
    const auto blob = bytesOf(b);
    auto t = deserializeFromRuvBlob(blob);
    auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(t->GetFunctionalConstants());
    EXPECT_EQ(f->GetC1(), 625000);
    EXPECT_EQ(CalibrationBlobBuilder::build(*t), blob);

    // Type 257: unaligned doubles at 4, 12 and 20 of the block.
    Bytes ftms(60);
    // Positions here count from the start of the blob, 4 more than those of the block: alpha at 8
    // is block offset 4. The quadratic flag sits at 32, block offset 28, and the total is 4 + 56
    // bytes.
    ftms.u16(0, 257);
    ftms.i32(4, 5);
    ftms.d(8, 0.5);
    ftms.d(16, 100);
    ftms.d(24, 2e8);
    ftms.i32(32, 1);
    ftms.i32(36, 1000);
    ftms.i32(40, 0);
    ftms.d(44, 1e5);
    ftms.d(52, 5e5);
    auto ft = deserializeFromRuvBlob(bytesOf(ftms));
    auto ff = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS1356>(ft->GetFunctionalConstants());
    EXPECT_EQ(ff->GetAlpha(), 0.5);
    EXPECT_TRUE(ff->IsQuadraticFlagSet());
    EXPECT_EQ(ft->GetCalibrationMode(), 5);
    EXPECT_EQ(CalibrationBlobBuilder::build(*ft), bytesOf(ftms));

    // Type 12 with 3 + 3 values: 80 at offset 68, 104 at offset 72.
    auto ref = withMode(factory.createTransformator(
        makeConstantsFunctionalTOF2TemperatureCompensation(1, 2, 3, 0, 0, {1, 2, 3}, {4, 5, 6}, 1),
        makeConstantsPhysicalTOF(0, 1)));
    // SerializeToBlob writes the block without the content header, so the indices below are block
    // offsets and need no 4 added.
    std::vector<unsigned char> block;
    dynamic_cast<ICalibrationSerializationTransformators&>(*ref).SerializeToBlob(block);
    // The fixed part takes 80 bytes and each array 3 * 8 = 24, so the second array starts at 80 +
    // 24 = 104 and the block ends at 104 + 24 = 128.
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(block[68], 80);
    EXPECT_EQ(block[72], 104);
    EXPECT_EQ(block[76], 3);
    EXPECT_EQ(block[78], 3);
    // FTMS mode 4 writes alpha 0 and flag 0.
    std::vector<unsigned char> f4;
    // Alpha 0.7 and a set quadratic flag are passed in on purpose. The zeros expected below then
    // show that mode 4 suppresses both values, not that they were zero from the start.
    auto ftms4 = factory.createTransformatorIcrFromValues(1000, 4, 0, true, 1e5, 5e5, 0.7, 100, 2e8);
    dynamic_cast<ICalibrationSerializationTransformators&>(*ftms4).SerializeToBlob(f4);
    ASSERT_EQ(f4.size(), 56u);
    // Checks all eight bytes of alpha, then all four of the flag, since a single non-zero byte
    // would already be a different stored value.
    for (int k = 4; k < 12; ++k) EXPECT_EQ(f4[k], 0);
    for (int k = 28; k < 32; ++k) EXPECT_EQ(f4[k], 0);
}

// Covers the translation between stored and in-memory compensation modes, and how an extension
// block overrides values of the block before it.
TEST(Blob, LegacyModesAndExtensions) {
    struct Case {
        std::int32_t stored;
        int mode;
    };
    // The stored numbers are not the in-memory ones: 0 is read as mode 2, 1 stays 1, and 7, which
    // has no counterpart, is read as 0 instead of being refused.
    for (const Case& c : {Case{0, 2}, Case{1, 1}, Case{7, 0}}) {
        // A type 3 blob of 4 + 52 bytes. Apart from the mode at 44, only the time base and c1 get
        // non-zero values; all other fields stay at zero.
        Bytes b(56);
        b.u16(0, 3);
        b.d(12, 1);
        b.d(28, 1e6);
        b.i32(44, c.stored);
        auto t = deserializeFromRuvBlob(bytesOf(b));
        auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
            t->GetFunctionalConstants());
        EXPECT_EQ(f->GetCompensationMode(), c.mode) << c.stored;
    }
    // The way back is not one-to-one. Modes 1 and 3 share the stored number 1, so a 3 written to
    // type 3 returns as 1, and mode 0 is stored as 255.
    EXPECT_EQ(CCOConversionUtil::compensationModeToLegacy(3), 1);
    EXPECT_EQ(CCOConversionUtil::compensationModeToLegacy(0), 255);

    // Type 10 with a stored mode outside 0..3.
    auto t10 = factory.createTransformator(makeConstantsFunctionalTOF2TemperatureCompensation(1, 1e6, 0, 0, 0, {}, 2),
                                           makeConstantsPhysicalTOF(0, 1));
    auto blob10 = CalibrationBlobBuilder::build(*t10);
    // Byte 56 of the type 10 block is the low byte of its compensation mode. The block was written
    // with mode 2, so the higher bytes are zero and the patched field reads as exactly 4. Unlike
    // the legacy field of type 3, this one is checked and an unknown number throws.
    blob10[4 + 56] = 4;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(blob10); }),
              "ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt: No such compensation "
              "mode: 4");

    // A plain extension gives the temperatures and the calibration mode.
    auto t3 = factory.createTransformator(makeConstantsFunctionalTOF1TemperatureCompensation(1, 1e6, 0, {20.0}, {}, 2),
                                          makeConstantsPhysicalTOF(0, 1));
    auto blob3 = CalibrationBlobBuilder::build(*t3);
    // The extension info has to come before the extension block. Its first mode becomes the
    // calibration mode of the transformator, here 7.
    CalibrationBlobBuilder::appendExtensionInfo(blob3, 7, 0);
    CalibrationBlobBuilder::appendTemperatureExtension(blob3, {21.0, 22.0});
    auto back3 = deserializeFromRuvBlob(blob3);
    EXPECT_EQ(back3->GetCalibrationMode(), 7);
    // The block itself holds the single temperature 20.0. The extension replaces that list and
    // does not add to it.
    EXPECT_EQ(getTemperatureCompensationInfo(*back3).temperatures, (std::vector<double>{21.0, 22.0}));
    auto short3 = CalibrationBlobBuilder::build(*t3);
    CalibrationBlobBuilder::appendExtensionInfo(short3, 7, 0);
    // Two temperatures need 20 + 16 = 36 bytes. The adjustment stores 28 while all 36 are still
    // written, so the stored size is too small for the stored count and the reader must refuse the
    // block.
    CalibrationBlobBuilder::appendTemperatureExtension(short3, {21.0, 22.0}, -8);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(short3); }),
              "vexo::calibration::DeserializeExtension: Invalid serialization: data invalid. Was data written with "
              "newer software?");

    // A reference extension sets factors, temperatures and mode.
    auto t12 = withMode(factory.createTransformator(
        makeConstantsFunctionalTOF2TemperatureCompensation(1, 1e6, 0, 0, 0, {25.0}, {1.0}, 1),
        makeConstantsPhysicalTOF(0, 1)));
    auto blob12 = CalibrationBlobBuilder::build(*t12);
    CalibrationBlobBuilder::appendExtensionInfo(blob12, 3, 0);
    // The block holds mode 1 and one factor, so mode 3 and two factors can only come from the
    // extension.
    CalibrationBlobBuilder::appendReferenceExtension(blob12, 3, {25.0, 26.0}, {1.0, 2.0});
    auto info = getTemperatureCompensationInfo(*deserializeFromRuvBlob(blob12));
    EXPECT_EQ(info.compensationMode, 3);
    EXPECT_EQ(info.correctionFactors, (std::vector<double>{1.0, 2.0}));

    // Extensions on constants without compensation are refused clearly.
    auto plain = CalibrationBlobBuilder::build(*factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 0));
    CalibrationBlobBuilder::appendExtensionInfo(plain, 1, 0);
    CalibrationBlobBuilder::appendTemperatureExtension(plain, {20.0});
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(plain); }),
              "vexo::calibration::DeserializeExtension: transformator holds no temperature-compensation functional "
              "constants");
}

// Separates the two ways of failing: an empty blob or an unknown type code gives a null pointer,
// while a known type with damaged contents throws.
TEST(Blob, DamagedBlobs) {
    EXPECT_FALSE(deserializeFromRuvBlob({}));
    // Unknown type codes: 0xFFFF, then 5, then 0x012C = 300. The bytes after the code do not
    // matter, so the last case can carry arbitrary ones.
    EXPECT_FALSE(deserializeFromRuvBlob({0xFF, 0xFF, 0, 0}));
    EXPECT_FALSE(deserializeFromRuvBlob({5, 0, 0, 0}));
    EXPECT_FALSE(deserializeFromRuvBlob({0x2C, 0x01, 7, 7, 1, 2, 3}));
    // Type 1 is known, but three bytes are too few for the 4-byte header, so this throws where the
    // empty blob gives null.
    EXPECT_EQ(messageOf<std::runtime_error>([] { deserializeFromRuvBlob({1, 0, 0}); }), kReadError);
    const auto tof = CalibrationBlobBuilder::build(*factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 0));
    ASSERT_EQ(tof.size(), 44u);
    auto cut = tof;
    // Removing one byte leaves the last double with seven, so even the smallest shortage must be
    // noticed.
    CalibrationBlobBuilder::truncate(cut, 43);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(cut); }), kReadError);
    auto hpc2 = tof;
    // Only 0 and 1 are meaningful flags. A 2 is reported with the text for an unknown type, not
    // read as "set".
    CalibrationBlobBuilder::setHpcFlag(hpc2, 2);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(hpc2); }),
              "vexo::calibration::DeserializeFromBlob: Invalid serialization: transformator type unknown.");
    auto hpcMissing = tof;
    // Sets the low byte of the HPC flag although nothing follows the TOF part, so the reader looks
    // for an HPC block beyond the end of the data.
    hpcMissing[2] = 1;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(hpcMissing); }), kReadError);

    auto t9 = CalibrationBlobBuilder::build(
        *factory.createTransformator(makeConstantsFunctionalTOF2(1, 1e6, 0, 0, 0), makeConstantsPhysicalTOF(0, 1)));
    // The last argument replaces the magic by 0. Type 9 has no compensation constants either, yet
    // the expected text is about the id, so the magic is checked first.
    CalibrationBlobBuilder::appendExtensionInfo(t9, 0, 0, 0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(t9); }),
              "vexo::calibration::DeserializeExtension: invalid serialization: id unknown");
    auto t11 = CalibrationBlobBuilder::build(*withMode(
        factory.createTransformator(makeConstantsFunctionalTOF2(1, 1e6, 0, 0, 0), makeConstantsPhysicalTOF(0, 1))));
    // The same damage after type 11 gives a different text, because blocks with mode information
    // have their extension read by DeserializeRefExtension and not by DeserializeExtension.
    CalibrationBlobBuilder::appendExtensionInfo(t11, 0, 0, 0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(t11); }),
              "vexo::calibration::DeserializeRefExtension: invalid serialization: id unknown: Should be "
              "CALIB_EXTENSION_BLOCK_INFO_MAGIC (49068) but is 0.");
    // Array offset far away or a huge count in a short blob.
    auto t10 = CalibrationBlobBuilder::build(
        *factory.createTransformator(makeConstantsFunctionalTOF2TemperatureCompensation(1, 1e6, 0, 0, 0, {25.0}, 2),
                                     makeConstantsPhysicalTOF(0, 1)));
    // Works on a copy, so that the next case starts again from the undamaged type 10 blob.
    auto farOffset = t10;
    Bytes patch(4);
    patch.u32(0, 0xFFFFFFF0u);
    // Block offset 60 holds the position of the temperature array. The value is close to the top
    // of the 32-bit range, so a reader has to compare it with the blob length before using it.
    std::copy(patch.data(), patch.data() + 4, farOffset.begin() + 4 + 60);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(farOffset); }), kReadError);
    auto hugeCount = t10;
    // Both bytes of the count at block offset 64 become 0xFF, giving 65535 temperatures. They
    // would take 524280 bytes where the blob holds 8.
    hugeCount[4 + 64] = 0xFF;
    hugeCount[4 + 65] = 0xFF;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(hugeCount); }), kReadError);
    // Reference blocks need their mode information and reference lists.
    std::vector<unsigned char> out;
    auto noFactors = withMode(factory.createTransformator(
        makeConstantsFunctionalTOF1TemperatureCompensation(1, 1e6, 0, {20.0}, {}, 1), makeConstantsPhysicalTOF(0, 1)));
    // Type 2 stores factors along with temperatures, so an empty factor list is refused when
    // writing.
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { dynamic_cast<ICalibrationSerializationTransformators&>(*noFactors).SerializeToBlob(out); }),
              "Invalid reference calibrator: no correction factors");
    // The refusal must come before the first byte is appended, or a caller that catches the
    // exception would keep half a block.
    EXPECT_TRUE(out.empty());
}

// Covers the two layouts with positions that need care: an HPC block behind another block, and two
// arrays behind one fixed part.
TEST(Blob, HandAssembledLinearWithHpcAndReferenceArrays) {
    // Type 4098 with an HPC block of two coefficients.
    Bytes b(4 + 16 + 40 + 16);
    b.u16(0, 4098);
    b.u16(2, 1);
    b.d(4, 10);
    b.d(12, 2);
    b.d(20, 0.5);   // c0
    b.d(28, 1e-9);  // c2
    b.d(36, 100);   // min mass
    b.d(44, 3000);  // max mass
    b.u8(52, 1);    // use
    b.u16(54, 2);   // coefficients
    // The coefficient offset counts from the start of the HPC block. That block begins at 4 + 16 =
    // 20, so 40 leads to 20 + 40 = 60, where the first coefficient is written.
    b.u32(56, 40);
    b.d(60, 1e-3);
    b.d(68, 2e-6);
    const auto blob = bytesOf(b);
    auto t = deserializeFromRuvBlob(blob);
    auto hpc = boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(t);
    ASSERT_TRUE(hpc);
    EXPECT_TRUE(hpc->GetUseHpc());
    EXPECT_EQ(hpc->GetPolynomial()->GetCoefficients(), (std::vector<double>{1e-3, 2e-6}));
    EXPECT_EQ(hpc->GetPolynomial()->GetC0(), 0.5);
    // The in-memory type number is not the stored type code: this blob carries 4098 in its header.
    EXPECT_EQ(t->GetTransformatorType(), 4);
    EXPECT_EQ(CalibrationBlobBuilder::build(*t), blob);

    // Type 12 with its two arrays after the fixed part.
    Bytes r(4 + 80 + 16 + 16);
    r.u16(0, 12);
    r.d(4 + 8, 1);
    r.d(4 + 24, 1e6);
    // Polarity and acquisition mode are single bytes side by side. The compensation mode follows
    // as a 32-bit value at 64, not at 56 as in type 10.
    r.u8(4 + 56, 0);
    r.u8(4 + 57, 2);
    r.i32(4 + 64, 1);
    r.u32(4 + 68, 80);
    // The factors start where the temperatures end: 80 + 2 * 8 = 96.
    r.u32(4 + 72, 96);
    r.u16(4 + 76, 2);
    r.u16(4 + 78, 2);
    r.d(4 + 80, 25);
    r.d(4 + 88, 26);
    r.d(4 + 96, 1.5);
    r.d(4 + 104, 2.5);
    const auto t12 = deserializeFromRuvBlob(bytesOf(r));
    const auto info = getTemperatureCompensationInfo(*t12);
    EXPECT_EQ(info.temperatures, (std::vector<double>{25, 26}));
    EXPECT_EQ(info.correctionFactors, (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(info.compensationMode, 1);
    auto mode = t12->GetMeasurementModeInfo();
    // Type 12 always brings mode information back, even with polarity 0, so its presence is
    // checked before its values.
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->GetPolarity(), 0);
    EXPECT_EQ(mode->GetAcquisitionMode(), 2);
    EXPECT_EQ(CalibrationBlobBuilder::build(*t12), bytesOf(r));

    // The same block followed by extension info (modes 6, 0) and a reference extension block of one
    // temperature and one correction factor, mode 3: header fields at 12, 16, 20, 24 and 26.
    Bytes info24(24);
    info24.u16(0, 49068);
    info24.i32(4, 6);
    info24.i32(8, 0);
    Bytes ref(28 + 16);
    ref.u16(0, 53153);
    // The stored size covers the whole extension block, header included: 28 + 16 = 44.
    ref.u32(4, 28 + 16);
    ref.i32(12, 3);
    ref.u32(16, 28);
    // One temperature of 8 bytes lies between the two arrays, so the factors start at 28 + 8 = 36,
    // counted from the start of this extension block.
    ref.u32(20, 36);
    ref.u16(24, 1);
    ref.u16(26, 1);
    ref.d(28, 31.5);
    ref.d(36, -0.75);
    std::vector<unsigned char> extended = bytesOf(r);
    // The order matters: the reader expects the info directly after the block and the extension
    // after the info.
    for (const Bytes* part : {&info24, &ref}) {
        const auto bytes = bytesOf(*part);
        extended.insert(extended.end(), bytes.begin(), bytes.end());
    }
    const auto withExtension = deserializeFromRuvBlob(extended);
    const auto refInfo = getTemperatureCompensationInfo(*withExtension);
    // One temperature and one factor remain of the two each in the block, so the extension
    // replaces both lists, and mode 3 replaces mode 1.
    EXPECT_EQ(refInfo.temperatures, (std::vector<double>{31.5}));
    EXPECT_EQ(refInfo.correctionFactors, (std::vector<double>{-0.75}));
    EXPECT_EQ(refInfo.compensationMode, 3);
    EXPECT_EQ(withExtension->GetCalibrationMode(), 6);
    // The test-side builder writes the same extension bytes.
    std::vector<unsigned char> built = bytesOf(r);
    CalibrationBlobBuilder::appendExtensionInfo(built, 6, 0);
    CalibrationBlobBuilder::appendReferenceExtension(built, 3, {31.5}, {-0.75});
    // Ties the builder to the bytes assembled by hand, so that the tests that use its append
    // functions rest on a checked layout.
    EXPECT_EQ(built, extended);
}

// Round trips through complete blobs with an extension: the reference extension after types 2 and
// 12, the plain one after types 3 and 10 (compensation mode 2, which the plain extension sets, and
// no correction factors, which it cannot carry). With and without a high-precision correction.
TEST(Blob, RoundTripsWithExtensions) {
    const auto tofPhys = makeConstantsPhysicalTOF(1000, 0.5);
    // `reference` selects the extension that belongs to the type: the reference one for 2 and 12,
    // the plain one for 3 and 10.
    struct Case {
        std::uint16_t type;
        ICalibrationTransformatorPtr transformator;
        bool reference;
    };
    const std::vector<double> temperatures{25.0, 26.5};
    const std::vector<double> factors{1.5, -0.8};
    const std::vector<Case> cases{
        {3,
         factory.createTransformator(
             makeConstantsFunctionalTOF1TemperatureCompensation(12.5, 625000, 1e-4, temperatures, {}, 2), tofPhys),
         false},
        {10,
         factory.createTransformator(
             makeConstantsFunctionalTOF2TemperatureCompensation(12.5, 625000, 1e-4, 0, 0, temperatures, 2), tofPhys),
         false},
        {2,
         withMode(factory.createTransformator(
             makeConstantsFunctionalTOF1TemperatureCompensation(12.5, 625000, 1e-4, temperatures, factors, 3),
             tofPhys)),
         true},
        {12,
         withMode(factory.createTransformator(
             makeConstantsFunctionalTOF2TemperatureCompensation(12.5, 625000, 1e-4, 0, 0, temperatures, factors, 3),
             tofPhys)),
         true},
    };
    for (const Case& c : cases) {
        for (bool hpc : {false, true}) {
            // Clones because the calibration mode is set next. Without the copy, the change would
            // reach the entry in `cases`, which the second HPC pass uses again.
            ICalibrationTransformatorPtr t = cloneShared(c.transformator);
            // Mode 4 is not the default of -1, so finding it after reading proves that the
            // extension info carried it.
            t->SetCalibrationMode(4);
            if (hpc) t = makeTransformatorHPC(t, makeCalibrationPolynomialHPC({1e-3, 2e-6}, 0.5, 1e-9, 100, 3000));
            auto blob = CalibrationBlobBuilder::build(*t);
            ASSERT_EQ(blob[0] | blob[1] << 8, c.type);
            const TemperatureCompensationInfo info = getTemperatureCompensationInfo(*t);
            // build writes no extension, so it is added by hand. With a correction it lands behind
            // the HPC block, which the reader must step over first.
            CalibrationBlobBuilder::appendExtensionInfo(blob, t->GetCalibrationMode(), 0);
            if (c.reference) {
                CalibrationBlobBuilder::appendReferenceExtension(blob, info.compensationMode, info.temperatures,
                                                                 info.correctionFactors);
            } else {
                CalibrationBlobBuilder::appendTemperatureExtension(blob, info.temperatures);
            }
            auto back = deserializeFromRuvBlob(blob);
            ASSERT_TRUE(back) << c.type;
            // Equality here includes what only the extension holds. A type 3 block, for example,
            // has room for one temperature while these cases use two.
            EXPECT_TRUE(back->IsEqual(t)) << c.type << " hpc " << hpc;
            EXPECT_EQ(back->GetCalibrationMode(), 4) << c.type;
            const TemperatureCompensationInfo backInfo = getTemperatureCompensationInfo(*back);
            EXPECT_EQ(backInfo.temperatures, info.temperatures) << c.type;
            EXPECT_EQ(backInfo.correctionFactors, info.correctionFactors) << c.type;
            EXPECT_EQ(backInfo.compensationMode, info.compensationMode) << c.type;
            for (int index = 0; index <= 1000; ++index) {
                ASSERT_EQ(back->IndexToMass(index), t->IndexToMass(index)) << c.type << " index " << index;
            }
        }
    }
}

// What the stored forms cannot carry, pinned so that a change is noticed.
TEST(StoredForms, DocumentedLosses) {
    // The cast is to a reference, so a transformator without the serialization interface throws
    // std::bad_cast instead of giving an empty text.
    auto text = [](const ICalibrationTransformatorPtr& t) {
        std::string out;
        dynamic_cast<const ICalibrationSerializationTransformators&>(*t).SerializeToText(out);
        return out;
    };
    auto tofPhys = makeConstantsPhysicalTOF(0, 1);
    // TOF1 with compensation writes type 9, which no text reader takes.
    auto tc1 =
        factory.createTransformator(makeConstantsFunctionalTOF1TemperatureCompensation(1, 1e6, 0, {20.0}), tofPhys);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromString(text(tc1)); }),
              "Calibration deserialization failed: unknown calibration strategy: 9");
    // A raw-bounds checker nests a whole envelope, which the TOF reader refuses.
    auto raw =
        Utilities::CalibrationUtilities().setRawBounds(factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 0), 1, 2);
    EXPECT_THROW(deserializeFromString(text(raw)), std::runtime_error);
    // A single HPC coefficient is written with order 0 and comes back as no correction.
    auto single = makeTransformatorHPC(factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 0),
                                       makeCalibrationPolynomialHPC({0.1}, 0, 0, 10, 20));
    // A polynomial of n coefficients has order n - 1, so one coefficient gives order 0, the same
    // as none. The cast yields null because the result is no HPC decorator.
    EXPECT_EQ(dynamic_cast<ICalibrationTransformatorHPC*>(deserializeFromString(text(single)).get()), nullptr);
    // Index offsets: rounded in text, absent from blobs.
    auto offset = factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 0);
    // 2.5 lies halfway between two integers and so also fixes the direction of rounding: the text
    // gives 3, while the blob gives 0.
    offset->SetIndexOffset(2.5);
    EXPECT_EQ(deserializeFromString(text(offset))->GetIndexOffset(), 3);
    EXPECT_EQ(deserializeFromRuvBlob(CalibrationBlobBuilder::build(*offset))->GetIndexOffset(), 0);
    // Calibration modes of linear and ion-trap texts come back as the default.
    auto trap = factory.createTransformator(makeConstantsFunctionalDravik(0, 1, 0), makeConstantsPhysicalDravik(0, 1));
    trap->SetCalibrationMode(5);
    EXPECT_EQ(deserializeFromString(text(trap))->GetCalibrationMode(), -1);
    // Legacy compensation mode 3 reads back as 1; types 3 and 10 carry no correction factors.
    auto t3 = factory.createTransformator(
        makeConstantsFunctionalTOF1TemperatureCompensation(1, 1e6, 0, {20.0}, {2.0}, 3), tofPhys);
    // No mode information is set, so this is written as type 3. Mode 3 goes out as the legacy
    // number 1 and comes back as 1, and the factor 2.0 is gone.
    const auto info3 = getTemperatureCompensationInfo(*deserializeFromRuvBlob(CalibrationBlobBuilder::build(*t3)));
    EXPECT_EQ(info3.compensationMode, 1);
    EXPECT_TRUE(info3.correctionFactors.empty());
    // FTMS modes 3 and 6 are written but refused on reading.
    auto f3 = factory.createTransformatorIcr(factory.createConstantsFunctionalIcr(0, 1, 0, false, 0, 1, 2),
                                             makeConstantsPhysicalFTMS(1, 2, 10));
    f3->SetCalibrationMode(3);
    // build stands outside the expectation on purpose: writing has to succeed, and only reading
    // throws.
    auto blob = CalibrationBlobBuilder::build(*f3);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromRuvBlob(blob); }),
              "MapRUV2CCO: CalibMode 3 and 6 not implemented.");
}

// Types 3, 9 and 4097 and a plain temperature extension, assembled field by field from the block
// tables: read with the expected values and written back byte for byte.
TEST(Blob, HandAssembledTof1CompensatedTof2IonTrapAndExtension) {
    // Type 3: TOF part, legacy mode 1 at 40, temperature at 44.
    Bytes t3(4 + 52);
    t3.u16(0, 3);
    t3.d(4, 1000);
    t3.d(12, 0.5);
    t3.d(20, 12.5);
    t3.d(28, 625000);
    t3.d(36, 1e-4);
    // Blob offset 44 is block offset 40. The legacy number 1 is also mode 1 in memory, so the
    // value survives writing back unchanged.
    t3.i32(44, 1);
    t3.d(48, 27.5);
    auto a = deserializeFromRuvBlob(bytesOf(t3));
    auto ac = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        a->GetFunctionalConstants());
    ASSERT_TRUE(ac);
    EXPECT_EQ(ac->GetTemperatures(), std::vector<double>{27.5});
    EXPECT_EQ(static_cast<int>(ac->GetCompensationMode()), 1);
    // Works without an extension because the block has room for exactly the one temperature given.
    EXPECT_EQ(CalibrationBlobBuilder::build(*a), bytesOf(t3));

    // Type 9: the TOF2 part, c4 (the shift) at 48.
    Bytes t9(4 + 56);
    // The block is that of type 1 with two more doubles, c3 at 44 and the shift at 52 of the blob,
    // hence 56 bytes instead of 40.
    t9.u16(0, 9);
    t9.d(4, 1000);
    t9.d(12, 0.5);
    t9.d(20, 12.5);
    t9.d(28, 625000);
    t9.d(36, 1e-4);
    t9.d(44, 1e-9);
    t9.d(52, 0.25);
    auto b = deserializeFromRuvBlob(bytesOf(t9));
    auto bf = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(b->GetFunctionalConstants());
    ASSERT_TRUE(bf);
    EXPECT_EQ(bf->GetC3(), 1e-9);
    EXPECT_EQ(bf->GetShift(), 0.25);
    EXPECT_EQ(CalibrationBlobBuilder::build(*b), bytesOf(t9));

    // Type 4097: c0, c1, c2, begin raw mass, measurements per raw mass.
    Bytes trap(4 + 40);
    trap.u16(0, 4097);
    trap.d(4, 0.1);
    trap.d(12, 1.0);
    trap.d(20, 1e-6);
    trap.d(28, 50.0);
    trap.d(36, 20.0);
    auto c = deserializeFromRuvBlob(bytesOf(trap));
    auto cp = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalDravik>(c->GetPhysicalConstants());
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->GetBeginRawMass(), 50.0);
    EXPECT_EQ(cp->GetMeasurementsPerRawMass(), 20.0);
    EXPECT_EQ(CalibrationBlobBuilder::build(*c), bytesOf(trap));

    // The type 3 block followed by extension info (modes 0, 0) and a plain temperature extension of
    // two values: the extension's temperatures replace the block's one.
    std::vector<unsigned char> extended = bytesOf(t3);
    CalibrationBlobBuilder::appendExtensionInfo(extended, 0, 0);
    CalibrationBlobBuilder::appendTemperatureExtension(extended, {24.5, 31.0});
    auto d = deserializeFromRuvBlob(extended);
    auto dc = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        d->GetFunctionalConstants());
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->GetTemperatures(), (std::vector<double>{24.5, 31.0}));

    // The same extension assembled field by field: info (magic, modes 7 and 0), then the block header
    // (magic 53152, size, offset of the temperatures, count) and the temperatures.
    Bytes info(24);
    info.u16(0, 49068);
    // The second mode at 8 stays zero, matching the 0 that is passed to the builder below.
    info.i32(4, 7);
    Bytes block(20 + 16);
    block.u16(0, 53152);
    // The size counts the 20-byte header and two doubles: 20 + 2 * 8 = 36. The offset 20 then
    // points just behind the header.
    block.u32(4, 36);
    block.u32(12, 20);
    block.u16(16, 2);
    block.d(20, 24.5);
    block.d(28, 31.0);
    std::vector<unsigned char> hand = bytesOf(t3);
    for (const Bytes* part : {&info, &block}) {
        const auto bytes = bytesOf(*part);
        hand.insert(hand.end(), bytes.begin(), bytes.end());
    }
    auto e = deserializeFromRuvBlob(hand);
    // Mode 7 separates this blob from the one above, whose info carried 0.
    EXPECT_EQ(e->GetCalibrationMode(), 7);
    EXPECT_EQ(getTemperatureCompensationInfo(*e).temperatures, (std::vector<double>{24.5, 31.0}));
    std::vector<unsigned char> built = bytesOf(t3);
    CalibrationBlobBuilder::appendExtensionInfo(built, 7, 0);
    CalibrationBlobBuilder::appendTemperatureExtension(built, {24.5, 31.0});
    EXPECT_EQ(built, hand);
}

// Array lengths are stored as 16-bit counts: a longer array is refused instead of written with a
// wrapped count that the reader would take for a different array.
TEST(Blob, ArraysBeyondTheCountRangeAreRefused) {
    const auto tofPhys = makeConstantsPhysicalTOF(0, 1);
    // 0x10000 is the smallest length that does not fit. Cut to 16 bits it would become 0, and the
    // array would read back as empty.
    const std::vector<double> tooMany(0x10000, 25.0);
    struct Case {
        const char* what;
        ICalibrationTransformatorPtr transformator;
    };
    // `what` is the word the message must contain. The arrays reach the check by different
    // writers: type 10, type 12 for each of its two arrays, and the HPC block.
    const Case cases[] = {
        {"temperatures", factory.createTransformator(
                             makeConstantsFunctionalTOF2TemperatureCompensation(1, 1e6, 0, 0, 0, tooMany, 2), tofPhys)},
        {"temperatures",
         withMode(factory.createTransformator(
             makeConstantsFunctionalTOF2TemperatureCompensation(1, 1e6, 0, 0, 0, tooMany, {1.0}, 1), tofPhys))},
        {"correction factors",
         withMode(factory.createTransformator(
             makeConstantsFunctionalTOF2TemperatureCompensation(1, 1e6, 0, 0, 0, {25.0}, tooMany, 1), tofPhys))},
        {"HPC coefficients",
         makeTransformatorHPC(factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 0),
                              makeCalibrationPolynomialHPC(std::vector<double>(0x10000, 1e-9), 0, 0, 100, 3000))},
    };
    for (const Case& c : cases) {
        // The exception comes from building, so no blob with a wrong count is ever returned.
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { CalibrationBlobBuilder::build(*c.transformator); }),
                  std::string("CCOConversionUtil::MapCCO2RUV: too many ") + c.what + " for a calibration block");
    }
    // The largest count still fits.
    const auto largest = factory.createTransformator(
        makeConstantsFunctionalTOF2TemperatureCompensation(1, 1e6, 0, 0, 0, std::vector<double>(0xFFFF, 25.0), 2),
        tofPhys);
    // Header, fixed part of type 10 and 65535 doubles: 4 + 68 + 524280 = 524352 bytes. Together
    // with the cases above this pins the limit from both sides.
    EXPECT_EQ(CalibrationBlobBuilder::build(*largest).size(), 4u + 68u + 8u * 0xFFFF);
}

// Gives each block writer constants of a foreign kind and compares the whole message, since the
// wording differs from block to block.
TEST(Blob, ConstantsOfAnotherKindAreRefusedWithTheTextOfTheirBlock) {
    // These are functions and not shared objects because withMode and SetFunctionalConstants
    // change what they are given. Each case needs its own transformator.
    const auto linear = [] { return factory.createTransformatorLinearFromCoefficients(10, 2); };
    const auto tof1 = [] { return factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 0); };
    const auto tof2 = [] {
        return factory.createTransformator(makeConstantsFunctionalTOF2(1, 1e6, 0, 0, 0),
                                           makeConstantsPhysicalTOF(0, 1));
    };
    // Temperature-compensated TOF2 constants over linear physical constants.
    const auto compensatedLinear = [&] {
        auto t = linear();
        t->SetFunctionalConstants(makeConstantsFunctionalTOF2TemperatureCompensation(1, 1e6, 0, 0, 0, {25.0}, 2));
        return t;
    };
    // The runs of 62 spaces are part of the expected text, and the comparison is exact, so they
    // must be kept as they are.
    const std::string ref4 =
        "vexo::calibration::CCOConversionUtil::MapCCO2RUV(" + std::string(62, ' ') +
        "TOFCalibrationRefBlock& constantsRUV, ICalibrationTransformatorConstPtr transformer ):" + std::string(62, ' ');
    // Shared by blocks 9 and 11, which report wrong functional constants with the same text,
    // although they differ for physical ones.
    const std::string tof2Functional =
        "vexo::calibration::CCOConversionUtil::MapCCO2RUV(TOF2CalibrationBlock& constantsRUV, "
        "ICalibrationTransformatorConstPtr transformer): transformer.GetFunctionalConstants() is not of type "
        "ICalibrationConstantsFunctionalTOF2";
    // `tof2` chooses the writer to call. `block` is only a label for failure output; the real
    // block follows from the mode information and constants of the transformator.
    struct Case {
        const char* block;
        bool tof2;
        ICalibrationTransformatorPtr transformator;
        std::string message;
    };
    // A linear transformator has both kinds of constants wrong, yet the text names the physical
    // ones, so these are checked first. To reach the functional check, the cases use a TOF
    // transformator of the other kind, whose physical constants fit.
    const std::vector<Case> cases = {
        {"1", false, linear(),
         "vexo::calibration::CCOConversionUtil::MapCCO2RUV: transformer-GetPhysicalConstants() is not of type "
         "ICalibrationConstantsPhysicalTOF."},
        {"1", false, tof2(),
         "vexo::calibration::CCOConversionUtil::MapCCO2RUV: transformer.GetFunctionalConstants() is not of type "
         "ICalibrationConstantsFunctionalTOF1Ptr."},
        {"4", false, withMode(linear()), ref4 + "transformer.GetPhysicalConstants(): not a TOF calibrator"},
        {"4", false, withMode(tof2()), ref4 + "transformer.GetFunctionalConstants(): not a TOF calibrator"},
        {"9", true, linear(),
         "vexo::calibration::CCOConversionUtil::MapCCO2RUV(TOF2CalibrationBlock& constantsRUV, "
         "ICalibrationTransformatorConstPtr transformer): transformer.GetPhysicalConstants() is not of type "
         "ICalibrationConstantsPhysicalTOF"},
        {"9", true, tof1(), tof2Functional},
        {"10", true, compensatedLinear(),
         "vexo::calibration::CCOConversionUtil::MapCCO2RUV(Tof2TempCorrCalibrationBlock& constantsRUV, "
         "ICalibrationTransformatorConstPtr transformer)" +
             std::string(61, ' ') +
             "transformer.GetPhysicalConstants() is not of type ICalibrationConstantsPhysicalTOF" +
             std::string(61, ' ') + "(not a TOF transformer)"},
        {"11", true, withMode(linear()),
         "CCOConversionUtil::MapCCO2RUV(TOF2CalibrationRefBlock& constantsRUV, ICalibrationTransformatorConstPtr "
         "transformer): not a TOF calibrator (dynamic cast of physConsts to ICalibrationConstantsPhysicalTOF failed)."},
        {"11", true, withMode(tof1()), tof2Functional},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> blob;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                      // Calls the writers directly, so that constants can meet a block that does
                      // not belong to them.
                      if (c.tof2) CCOConversionUtil::appendTof2Block(*c.transformator, blob);
                      else CCOConversionUtil::appendTof1Block(*c.transformator, blob);
                  }),
                  c.message)
            << "block type " << c.block;
        // A refused block must leave the output untouched, so both checks have to run before
        // anything is appended.
        EXPECT_TRUE(blob.empty()) << "block type " << c.block;
    }
}
