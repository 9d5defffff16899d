/*
 * Checks the text form of calibration transformators in both directions: what is written, what is
 * read back, and how unusable text is refused. Transformators come from the factory or the makers,
 * go to text through their serialization interface, and return through deserializeFromString or
 * through a reader for a single block. A text starts with a versioned envelope, followed by tagged
 * calibration constants; the V3.0 envelope has an HPC block in between. Expected strings are
 * compared character by character, so a change in spacing, number format or error wording fails
 * here.
 */
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationPolynomialSimple.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorBoundsChecker.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/serialization/TransformatorSerializationHelpers.hpp>
#include <vexo/calibration/transformation/serialization/string.hpp>
#include <vexo/calibration/utilities/CalibrationUtilities.hpp>

#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

using namespace vexo::calibration;
using namespace vexo::calibration::Transformation;

using vexo::testing::messageOf;

namespace {

// Casting to a reference makes a transformator without the text interface throw std::bad_cast
// rather than give an empty string. The pointer must not be empty, since it is dereferenced first.
std::string textOf(const ICalibrationTransformatorPtr& t) {
    std::string text;
    dynamic_cast<const ICalibrationSerializationTransformators&>(*t).SerializeToText(text);
    return text;
}

const CalibrationTransformatorFactory factory;
// Serves both as expected output and as input. The outer spaces and the doubled ones belong to
// what the writer puts out, so tidying them would break the prefix comparison in the envelope
// test.
const char* const kEmptyHpc =
    " V1.0CHPCData  Order 0 vCoeff V1.0VectorDouble 0  c2 0 c0 0 minMass 0 maxMass 0 bUse 0 endCHPCData ";

}  // namespace

TEST(TextForm, EnvelopeOfAPlainTransformator) {
    auto tof = factory.createTransformatorTofFromValues(1000, 0.5, 12.5, 625000, 1e-4);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the text
    // starts with the given string. With no bounds set, the two bound fields hold the limits of
    // int.
    EXPECT_EQ(textOf(tof).rfind(std::string("V3.0CCalibrator 1 1 0 0 -2147483648 2147483647 ") + kEmptyHpc +
                                    "V3.0CTOFCalibrationConstants ",
                                0),
              0u)
        << textOf(tof);
    // The envelope holds the offset as a whole number: 2.5 is written as 3. A fractional offset
    // therefore does not survive a trip through text.
    tof->SetIndexOffset(2.5);
    EXPECT_EQ(textOf(tof).rfind("V3.0CCalibrator 1 1 3 0 ", 0), 0u);

    // A V1.0 envelope goes from its two leading numbers straight to the constants. It has no
    // offset field, so the offset reads as 0, and the failed cast to the decorator interface shows
    // that nothing was wrapped around the result.
    auto v1 = deserializeFromString("V1.0CCalibrator 1 1 V3.0CTOFCalibrationConstants 0 1 0 1000 0 1");
    EXPECT_EQ(v1->GetTransformatorType(), 1);
    EXPECT_EQ(v1->GetIndexOffset(), 0);
    EXPECT_EQ(v1->GetCalibrationMode(), 1);
    EXPECT_EQ(dynamic_cast<ICalibrationTransformatorDecorator*>(v1.get()), nullptr);
    // Bounds present 2 reads the bounds and builds no checker.
    auto v2 = deserializeFromString("V2.0CCalibrator 1 1 4 2 10 20 V3.0CTOFCalibrationConstants 0 1 0 1000 0 1");
    EXPECT_EQ(v2->GetIndexOffset(), 4);
    EXPECT_EQ(dynamic_cast<ICalibrationTransformatorDecorator*>(v2.get()), nullptr);
}

TEST(TextForm, RoundTrips) {
    Utilities::CalibrationUtilities utilities;
    auto hpcPolynomial = makeCalibrationPolynomialHPC({1e-3, 2e-6, -1e-10}, -0.001, 1e-9, 100, 3000);
    std::vector<ICalibrationTransformatorPtr> cases{
        factory.createTransformatorTofFromValues(1000, 0.5, 12.5, 625000, 1e-4),
        factory.createTransformator(makeConstantsFunctionalTOF2(12.5, 625000, 1e-4, 1e-9, 0.25, 3),
                                    makeConstantsPhysicalTOF(1000, 0.5)),
        factory.createTransformator(
            makeConstantsFunctionalTOF2TemperatureCompensation(12.5, 625000, 1e-4, 0, 0, {25.0, 30.0}, {1.5, -0.8}, 3),
            makeConstantsPhysicalTOF(1000, 0.5)),
        factory.createTransformatorIcrFromValues(1000, 4, 0, false, 1e5, 5e5, 0, 100, 2e8),
        factory.createTransformatorIcrFromValues(1000, 1, 0, false, 1e5, 5e5, 0.5, 100, 2e8),
        factory.createTransformatorLinearFromCoefficients(10, 2),
        factory.createTransformator(makeConstantsFunctionalDravik(1, 2, 3e-3), makeConstantsPhysicalDravik(200, 20)),
    };
    for (const auto& base : cases) {
        // Variant 0 is the bare transformator, variant 1 adds the HPC decorator, and variant 2
        // puts index bounds around that.
        for (int variant = 0; variant < 3; ++variant) {
            // Each variant works on a clone, because SetIndexOffset changes the object and each
            // entry of cases is used three times.
            ICalibrationTransformatorPtr t = cloneShared(base);
            t->SetIndexOffset(7);
            if (variant >= 1) t = makeTransformatorHPC(t, hpcPolynomial);
            if (variant == 2) t = utilities.setIndexBounds(t, 5, 900);
            const std::string text = textOf(t);
            ICalibrationTransformatorPtr back = deserializeFromString(text);
            EXPECT_EQ(back->GetTransformatorType(), t->GetTransformatorType()) << text;
            EXPECT_TRUE(back->IsEqual(t)) << text;
            EXPECT_EQ(back->GetIndexOffset(), 7) << text;
            // Indices 0 and 999 lie outside the bounds 5 to 900 of variant 2. The masses are
            // compared for exact equality, so the text must carry enough digits to restore each
            // double.
            for (int index : {0, 100, 500, 999}) EXPECT_EQ(back->IndexToMass(index), t->IndexToMass(index)) << text;
            EXPECT_EQ(textOf(back), text);
        }
    }
}

TEST(TextForm, HpcBlock) {
    // Order is the number of coefficients less one, here 3 - 1 = 2. Up to 18 significant digits
    // are written, so 1e-9 appears as 1.00000000000000006e-09 and reads back as the same double.
    const std::string block =
        " V1.0CHPCData  Order 2 vCoeff V1.0VectorDouble 3 0.5 1 2  c2 1.00000000000000006e-09 c0 "
        "-0.00100000000000000002 "
        "minMass 100 maxMass 3000 bUse 1 endCHPCData ";
    // The extra word shows where the reader stops: it must consume the block through endCHPCData
    // and leave what follows in the stream.
    std::istringstream in(block + "next");
    // Starts as the opposite of the expected value, so the check fails if the reader leaves it
    // untouched; the empty block below does the same with true.
    bool use = false;
    auto p = deserializeFromStringHPC(in, use);
    ASSERT_TRUE(p);
    EXPECT_TRUE(use);
    EXPECT_EQ(p->GetCoefficients(), (std::vector<double>{0.5, 1, 2}));
    EXPECT_EQ(p->GetC2(), 1e-9);
    EXPECT_EQ(p->GetC0(), -0.001);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "next");
    auto t = makeTransformatorHPC(factory.createTransformatorLinearFromCoefficients(0, 1), p);
    std::ostringstream os;
    SerializeHPCData(*t, os);
    EXPECT_EQ(os.str(), block);

    std::istringstream empty(kEmptyHpc);
    use = true;
    // A block without coefficients gives an empty pointer, not a polynomial of order 0.
    EXPECT_FALSE(deserializeFromStringHPC(empty, use));
    EXPECT_FALSE(use);
    // Any label words; order 0 with coefficients still gives none.
    std::istringstream labels("V1.0CHPCData a 0 b V1.0VectorDouble 1 5 c 0 d 0 e 0 f 0 g 0 endCHPCData");
    EXPECT_FALSE(deserializeFromStringHPC(labels, use));

    CalibrationPolynomialHPC polynomial;
    // This reader takes a whole string and returns the rest of the line behind the block: the
    // space and the word tail are kept, while the line break and x are left out.
    EXPECT_EQ(polynomial.DeserializeFromString(block + "tail\nx"), " tail");
    EXPECT_EQ(polynomial.GetOrder(), 2);
    polynomial.DeserializeFromString(kEmptyHpc);
    // Reading an empty block into a filled polynomial clears it. The order without coefficients is
    // -1 in memory, although the text says 0.
    EXPECT_EQ(polynomial.GetOrder(), -1);
}

TEST(TextForm, Messages) {
    const std::string tof = "V3.0CTOFCalibrationConstants 0 1 0 1000 0 1";
    // The envelope is well formed apart from strategy 5, so the message comes from the choice of
    // strategy and not from parsing.
    const std::string envelope = std::string("V3.0CCalibrator 5 1 0 0 0 0") + kEmptyHpc + tof;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromString(envelope); }),
              "Calibration deserialization failed: unknown calibration strategy: 5");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromString("V1.0CCalibrator 1 0 " + tof); }),
              "vexo::calibration::Transformation::DeserializeFromString: Error in serialization string.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromString("V4.0CCalibrator 1 1 " + tof); }),
              "vexo::calibration::Transformation::GetStringVersionNumberOfStringPrefix: Version id not supported.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  deserializeFromString("V1.0CCalibrator 3 1 V3.0CICRCalibrationConstants 0 1 2 0 1000 2 0 100 200");
              }),
              "DeserializeFromStringFTMS: mode 2 not supported.");
    EXPECT_EQ(
        messageOf<std::invalid_argument>(
            [&] { deserializeFromString("V1.0CCalibrator 13 1 V1.0CTOF2CalibrationConstants 0 1 1 2 3 4 5 6"); }),
        "DeserializeFromStringTOF2TempComp: Calibration deserialization failed: invalid calibration constants prefix "
        "string (expected 'V1.0CTOF2TemperatureCompensatedCalibrationConstants', but read "
        "V1.0CTOF2CalibrationConstants)");
    // Only the last letter of the closing word is missing. The suffix is compared in full,
    // although the values before it were readable.
    std::istringstream badEnd(
        "V1.0CHPCData Order 0 vCoeff V1.0VectorDouble 0 c2 0 c0 0 minMass 0 maxMass 0 bUse 0 endCHPCDat");
    bool use = false;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { deserializeFromStringHPC(badEnd, use); }),
              "vexo::calibration::CalibrationTransformatorFactorySerialization::DeserializeFromStringHPC: Hpc "
              "Deserialization failed: suffix ID. Expected 'endCHPCData', but read 'endCHPCDat'.");
    std::istringstream shortPolynomial("V1.0CCalibPolynomial V1.0VectorDouble 2 0.5 2 1000");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { DeserializePolynomialSimple(shortPolynomial); }),
              "DeserializePolynomialSimple: Invalid polynomial string:  was data written with a newer software?");
    std::istringstream polynomial("V1.0CCalibPolynomial V1.0VectorDouble 2 0.5 2 1000 10 40 ");
    EXPECT_TRUE(
        DeserializePolynomialSimple(polynomial)->IsEqual(makeCalibrationPolynomialSimple({0.5, 2}, 1000, 10, 40)));
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { deserializeFromString("V1.0CCalibrator 1 1 V3.0CTOFCalibrationConstants 0 1 0"); }),
              "DeserializeFromStringTOF: Calibration deserialization failed: truncated calibration string");
    // The fragment-mode TOF block reads its calibration mode as a real; one beyond the int range is refused.
    for (const char* mode : {"1e300", "-3e9", "2147483648"}) {
        // The mode stands sixth in the inner TOF block. 2147483648 is one more than the largest
        // int; converting such a double to int would be undefined in C++, so the range has to be
        // checked first.
        const std::string vorp2 = std::string(
                                      "V1.0CCalibrator 10 1 V1.0CVorp2CalibrationConstants "
                                      "V3.0CTOFCalibrationConstants 0 1 0 1000 0 ") +
                                  mode + " 0";
        EXPECT_EQ(
            messageOf<std::runtime_error>([&] { deserializeFromString(vorp2); }),
            "DeserializeFromStringTOFModifiedStream: Calibration deserialization failed: calibration mode out of range")
            << mode;
    }
    // A raw-bounds checker writes the whole text of what it wraps.
    Utilities::CalibrationUtilities utilities;
    auto raw = utilities.setRawBounds(factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 0), 10, 20);
    const std::string text = textOf(raw);
    // The search starts at position 10, past the beginning of the outer envelope at position 0, so
    // a hit means a second envelope is nested in the text.
    EXPECT_NE(text.find("V3.0CCalibrator", 10), std::string::npos) << text;
}

// Which text inputs are refused as std::invalid_argument (and so need a std::exception handler in
// callers) and which as std::runtime_error.
TEST(TextForm, ExceptionClassOfEachRefusal) {
    struct Case {
        const char* text;
        bool invalidArgument;
    };
    // The class depends on the strategy and on the stage that fails. For strategy 3 a wrong block
    // tag gives std::invalid_argument, while the proper tag with mode 9 gives std::runtime_error.
    // The last row breaks off inside the trailing polynomial.
    const Case cases[] = {
        {"V1.0CCalibrator 1 1 V3.0CTOFCalibrationConstantz 0 1 0 1000 0 1", false},
        {"V1.0CCalibrator 2 1 V3.0CIonTrap 0 1", false},
        {"V1.0CCalibrator 3 1 V3.0CICR 0 1 2 0 1000 0 0 100 200", true},
        {"V1.0CCalibrator 3 1 V3.0CICRCalibrationConstants 0 1 2 0 1000 9 0 100 200", false},
        {"V1.0CCalibrator 4 1 V3.0CLinear 0 1", false},
        {"V1.0CCalibrator 5 1 V3.0CTOFCalibrationConstants 0 1 0 1000 0 1", false},
        {"V1.0CCalibrator 6 1 V3.0CPSD", true},
        {"V1.0CCalibrator 7 1 V3.0CVORP", false},
        {"V1.0CCalibrator 10 1 V3.0CVorp2", false},
        {"V1.0CCalibrator 12 1 V2.0CTOF2CalibrationConstants 0 1 1 2 3 4 5", true},
        {"V1.0CCalibrator 13 1 V1.0CTOF2CalibrationConstants 0 1 1 2 3 4 5 6", true},
        {"V1.0CCalibrator 1 0 V3.0CTOFCalibrationConstants 0 1 0 1000 0 1", false},
        {"V9.0CCalibrator 1 1", false},
        {"V1.0CCalibrator 10 1 V1.0CVorp2CalibrationConstants V3.0CTOFCalibrationConstants 0 1 0 1000 0 0 1 "
         "V1.0CCalibPolynomial V1.0VectorDouble 1 0.5",
         true},
    };
    for (const Case& c : cases) {
        // Two flags are needed to notice a text that is accepted: with neither set, the first
        // check fails for rows marked true and the second for rows marked false. The two classes
        // do not derive from each other, so the order of the handlers is free.
        bool invalidArgument = false;
        bool runtimeError = false;
        try {
            deserializeFromString(c.text);
        } catch (const std::invalid_argument&) {
            invalidArgument = true;
        } catch (const std::runtime_error&) {
            runtimeError = true;
        }
        EXPECT_EQ(invalidArgument, c.invalidArgument) << c.text;
        EXPECT_EQ(runtimeError, !c.invalidArgument) << c.text;
    }
}
