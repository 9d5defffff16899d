/*
 * Exercises the calibration constant classes through their text form, getters, setters and
 * comparisons. Functional and physical constants are read from the front of a line and hand back
 * what they did not use, so several objects can be read one after another from the same text. The
 * numbers in the checks come from a few small formulas: c1 and a1 are tied by c1 * a1 = 1e12, and
 * physical constants describe a raw axis as offset a0 plus index times slope a1. Failure cases
 * check the exact message and also that the object still holds its earlier values.
 */
#include <vexo/calibration/constants/CalibrationConstantsDravik.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalLinear.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOF.hpp>
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOFTemperatureCompensation.hpp>
#include <vexo/calibration/constants/CalibrationConstantsPhysical.hpp>
#include <vexo/calibration/constants/ftms/CalibrationConstantsFunctionalFTMS.hpp>
#include <vexo/calibration/constants/ftms/CalibrationConstantsPhysicalFTMS.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/utilities/VectorSerialization.hpp>

#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace vexo::calibration;
using namespace vexo::calibration::Constants;

using vexo::testing::messageOf;

namespace {

// SerializeToString appends to its argument, so the string has to start empty here for the result
// to be the text of this one object.
std::string serialized(const ICalibrationSerializationConstants& c) {
    std::string s;
    c.SerializeToString(s);
    return s;
}

}  // namespace

// The written text holds c0, c1, c2 and the calibration mode, each followed by a space. The
// printed form also shows a1, which is derived from c1 as 1e12 / 1e12 = 1.
TEST(TofConstants, DefaultTof1TextPrintAndViews) {
    CalibrationConstantsFunctionalTOF1 tof;
    EXPECT_EQ(serialized(tof), "0 1000000000000 0 -1 ");
    EXPECT_EQ(tof.ToString(),
              "\tCalibrationConstantsFunctionalTOF1[ c0 = 0, c1 = 1e+12, c2 = 0, calibMode = -1 (corresponding to a1 = "
              "1)] \n");
    // Setting a1 rewrites c1: 1e12 / 2 = 5e11. The squared value carries a factor of 1e-12, so a1
    // = 2 gives 4e-12 and not 4.
    tof.SetA1(2.0);
    EXPECT_DOUBLE_EQ(tof.GetC1(), 5e11);
    EXPECT_DOUBLE_EQ(tof.GetA1Squared(), 4e-12);
    // Appending: serializing twice yields the numbers twice.
    std::string twice;
    tof.SerializeToString(twice);
    tof.SerializeToString(twice);
    EXPECT_EQ(twice, "0 500000000000 0 -1 0 500000000000 0 -1 ");
}

TEST(TofConstants, ReadsItsTextAndReturnsRestOfLine) {
    CalibrationConstantsFunctionalTOF1 tof;
    // The mode is read as a real and cut to an integer, so 4.9 becomes 4. The returned rest keeps
    // its leading space and stops before the newline, so "next" is not part of it.
    EXPECT_EQ(tof.DeserializeFromString("1 2 3 4.9 rest of line\nnext"), " rest of line");
    EXPECT_EQ(tof.GetC0(), 1);
    EXPECT_EQ(tof.GetC1(), 2);
    EXPECT_EQ(tof.GetC2(), 3);
    EXPECT_EQ(tof.GetCalibMode(), 4);
    // Cutting goes toward zero: -2.7 becomes -2, where rounding down would give -3.
    tof.DeserializeFromString("1 2 3 -2.7");  // ends right after the last value: valid
    EXPECT_EQ(tof.GetCalibMode(), -2);

    CalibrationConstantsFunctionalTOF2 tof2;
    // TOF2 takes six numbers: c0, c1, c2, c3, the shift and the mode. With the newline directly
    // after the sixth, the rest is empty.
    EXPECT_EQ(tof2.DeserializeFromString("1 2 3 4 5 6\nmore"), "");
    EXPECT_EQ(tof2.GetShift(), 5);
    EXPECT_EQ(tof2.GetCalibMode(), 6);

    // Round trip through the written text keeps every value.
    CalibrationConstantsFunctionalTOF2 src(0.1, 123456.789, -1e-7, 3.5e-12, 17.25, 3);
    CalibrationConstantsFunctionalTOF2 back;
    // The source mixes signs and magnitudes, and 0.1 has no exact binary form, so too few written
    // digits would show up as a difference here.
    back.DeserializeFromString(serialized(src));
    EXPECT_TRUE(back.IsEqual(ICalibrationConstantsFunctionalPtr(new CalibrationConstantsFunctionalTOF2(src))));
}

TEST(TofConstants, MalformedTextThrowsAndKeepsValues) {
    CalibrationConstantsFunctionalTOF1 tof(5, 6, 7, 8);
    // Both texts start with a valid 1 and fail later, one by ending early and one at a non-number.
    // As c0 is still 5 afterwards, nothing may be stored until all four values have been read.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { tof.DeserializeFromString("1 2"); }),
              "CalibrationConstantsFunctionalTOF1::DeserializeFromString: malformed calibration constants text");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { tof.DeserializeFromString("1 x 3 4"); }),
              "CalibrationConstantsFunctionalTOF1::DeserializeFromString: malformed calibration constants text");
    EXPECT_EQ(tof.GetC0(), 5);
    EXPECT_EQ(tof.GetCalibMode(), 8);

    CalibrationConstantsPhysicalTOF phys(10, 2);
    // The same rule holds for the physical constants: the 3 is a valid first value, but the second
    // one is absent, so the delay stays 10.
    EXPECT_THROW(phys.DeserializeFromString("3"), std::runtime_error);
    EXPECT_EQ(phys.GetTimeDelay(), 10);
}

// Doubles next to 1.0 are about 2.2e-16 apart, so 1.0000000000000007 lies three steps above 1 and
// still counts as equal, while 1.0000000000000009 lies four steps above and does not. The
// tolerance is not an absolute one, since 1e-300 differs from 0. NaN is unequal even to itself, so
// an object holding one does not equal its own copy.
TEST(ConstantsEquality, ToleranceTable) {
    struct Case {
        double a, b;
        bool equal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.0, -0.0, true},
        {1.0, 1.0000000000000007, true},
        {1.0, 1.0000000000000009, false},
        {1e-300, 0.0, false},
        {nan, nan, false},
        {nan, 1.0, false},
        {-5.5, -5.5, true},
    };
    for (const Case& c : cases) {
        // Each pair goes into c1 of the functional constants and into the first value of the
        // physical ones, with the other values identical, so the outcome depends on that pair
        // alone.
        auto a = makeConstantsFunctionalTOF1(1.0, c.a, 2.0);
        auto b = makeConstantsFunctionalTOF1(1.0, c.b, 2.0);
        EXPECT_EQ(a->IsEqual(b), c.equal) << c.a << " vs " << c.b;
        auto pa = makeConstantsPhysicalTOF(c.a, 1.0);
        auto pb = makeConstantsPhysicalTOF(c.b, 1.0);
        EXPECT_EQ(pa->IsEqual(pb), c.equal) << c.a << " vs " << c.b;
    }
    // The ion-trap functional constants compare exactly.
    EXPECT_FALSE(
        makeConstantsFunctionalDravik(0, 1.0, 0)->IsEqual(makeConstantsFunctionalDravik(0, 1.0000000000000002, 0)));
    // 1e-16 is less than half the distance from 1.0 to the next double, so the sum rounds back to
    // 1.0 and both objects hold the same numbers.
    EXPECT_TRUE(makeConstantsPhysicalDravik(1.0, 2.0)->IsEqual(makeConstantsPhysicalDravik(1.0 + 1e-16, 2.0)));
}

// Equality needs more than matching coefficients: the calibration mode and the class family count
// too. TOF1 and TOF2 differ in both directions even though the extra TOF2 values are 0.
TEST(ConstantsEquality, FamiliesAndModes) {
    auto tof1 = makeConstantsFunctionalTOF1(1, 2, 3);
    auto tof1Mode = makeConstantsFunctionalTOF1(1, 2, 3, 7);
    auto tof2 = makeConstantsFunctionalTOF2(1, 2, 3, 0, 0);
    EXPECT_FALSE(tof1->IsEqual(tof1Mode));
    EXPECT_FALSE(tof1->IsEqual(tof2));
    EXPECT_FALSE(tof2->IsEqual(tof1));
    // Comparing with an empty pointer is an ordinary "not equal", not an error.
    EXPECT_FALSE(tof1->IsEqual(ICalibrationConstantsFunctionalPtr()));
    EXPECT_FALSE(makeConstantsFunctionalTOF2(1, 2, 3, 0, 0, 1)->IsEqual(makeConstantsFunctionalTOF2(1, 2, 3, 0, 0, 2)));
    // A linear physical object equals TOF constants of the same line, not the reverse.
    auto linear = makeDefaultConstantsPhysicalLinear();
    auto tofPhys = makeDefaultConstantsPhysicalTOF();
    EXPECT_TRUE(linear->IsEqual(tofPhys));
    // IsEqual is not symmetric across these two classes, so swapping the object and the argument
    // can change the answer.
    EXPECT_FALSE(tofPhys->IsEqual(linear));
    // FTMS04 holds a0/a1 too but never equals linear functional constants.
    EXPECT_FALSE(makeDefaultConstantsFunctionalLinear()->IsEqual(makeConstantsFunctionalFTMS04(0, 1)));
}

// The pointer version of clone refuses an empty pointer instead of returning an empty result, so
// callers can use what they get without a check.
TEST(Clone, DeepCopyAndEmptyPointer) {
    boost::shared_ptr<ICalibrationConstantsFunctionalTOF1> empty;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { clone(empty); }),
              "clone(boost::shared_ptr<T>) expects a non-null pointer");
    auto src = makeConstantsFunctionalTOF1(1, 2, 3);
    std::unique_ptr<ICalibrationConstantsFunctionalTOF1> copy = clone(src);
    // The copy is owned separately through a unique_ptr. Changing its c0 to 99 must leave the
    // source at 1, which a shared object would not.
    copy->SetC0(99);
    EXPECT_EQ(src->GetC0(), 1);
    // Cloning into the wrong interface is reported with the expected type's name.
    const std::string msg = messageOf<std::runtime_error>([&] { cloneAs<ICalibrationConstantsPhysical>(*src); });
    // rfind with position 0 can match only at the start, so this is a "starts with" check. The
    // text between the two checked pieces is left open, because the spelling of a type name may
    // differ between platforms.
    EXPECT_EQ(msg.rfind("Clone() did not return an object of type ", 0), 0u) << msg;
    EXPECT_NE(msg.find("ICalibrationConstantsPhysical; this means there's an error"), std::string::npos) << msg;
}

// Adapting takes the reference's c0 and scales its c1 and c2 by a temperature factor v = 1 +
// sum((reference - measured) * factor) / 1e6. For tc1 that is (30 - 25) * 2 = 10, so v = 1.00001,
// c1 = 1e6 * v and c2 = 1e-3 / v. The target's own coefficients 0, 1, 0 do not enter the result.
TEST(TemperatureCompensation, AdaptToReferenceBothVariants) {
    auto reference = makeConstantsFunctionalTOF1TemperatureCompensation(100, 1e6, 1e-3, {30.0});
    auto tc1 = makeConstantsFunctionalTOF1TemperatureCompensation(0, 1, 0, {25.0});
    tc1->AdaptToReference(reference, {30.0}, {2.0});
    // The cast pointer shares ownership with tc1, so it shows the values AdaptToReference has just
    // stored.
    auto v1 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(tc1);
    EXPECT_EQ(v1->GetC0(), 100);
    EXPECT_NEAR(v1->GetC1(), 1.00001e6, 1e-6);
    EXPECT_DOUBLE_EQ(v1->GetC2(), 1e-3 / 1.00001);
    EXPECT_EQ(tc1->GetCompensationMode(), 1);
    EXPECT_TRUE(tc1->IsCompensationActive());

    // TOF2 variant with a TOF1 reference: c3 and the shift become 0.
    auto tc2 = makeConstantsFunctionalTOF2TemperatureCompensation(1, 2, 3, 4, 5, {25.0, 26.0}, 2);
    // Differences and factors are paired by position: (30 - 25) * 2 + (30 - 26) * 0 = 10, so the
    // second temperature adds nothing and c1 comes out as for TOF1.
    tc2->AdaptToReference(reference, {30.0, 30.0}, {2.0, 0.0});
    auto v2 = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(tc2);
    EXPECT_NEAR(v2->GetC1(), 1.00001e6, 1e-6);
    EXPECT_EQ(v2->GetC3(), 0.0);
    EXPECT_EQ(v2->GetShift(), 0.0);
    EXPECT_EQ(tc2->GetCompensationMode(), 3);

    // New temperatures make the earlier scaling stale, so the mode falls from 3 to 2 and
    // compensation counts as inactive until the object is adapted again. The list may also change
    // length, here from two to one.
    tc2->SetTemperatures({20.0});
    EXPECT_EQ(tc2->GetCompensationMode(), 2);
    EXPECT_FALSE(tc2->IsCompensationActive());
}

// The target's temperatures, the reference temperatures and the factors must have the same length.
// Here they have 1, 2 and 1 entries, so the call must stop before it touches any coefficient.
TEST(TemperatureCompensation, FailuresLeaveObjectUnchanged) {
    auto reference = makeConstantsFunctionalTOF1TemperatureCompensation(100, 1e6, 1e-3, {30.0});
    struct Case {
        ICalibrationConstantsFunctionalTemperatureCompensationPtr target;
        const char* prefix;
    };
    const Case cases[] = {
        {makeConstantsFunctionalTOF1TemperatureCompensation(7, 8, 9, {25.0}),
         "CalibrationConstantsFunctionalTOF1TemperatureCompensation"},
        {makeConstantsFunctionalTOF2TemperatureCompensation(7, 8, 9, 0, 0, {25.0}, 2),
         "CalibrationConstantsFunctionalTOF2TemperatureCompensation"},
    };
    for (const Case& c : cases) {
        // The printed state is taken before the failing call and compared afterwards, which
        // catches a partial update of any value that ToString shows. The mode is checked
        // separately.
        const std::string before = c.target->ToString();
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      c.target->AdaptToReference(reference, {30.0, 31.0}, {2.0});
                  }),
                  std::string(c.prefix) +
                      "::AdaptToReference: Parameter vectors have inappropriate size: \t\t\t\t\t\t\t\t\t\t\t "
                      "m_measTemp.size() = 1, referenceTemperatures.size() = 2, temperatureFactors.size() = 1");
        EXPECT_EQ(c.target->ToString(), before);
        EXPECT_EQ(c.target->GetCompensationMode(), 2);
    }
    // Three empty lists have matching lengths and so pass the size check. A separate check is
    // needed to refuse them.
    auto empty = makeConstantsFunctionalTOF2TemperatureCompensation(1, 2, 3, 0, 0, {}, 2);
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { empty->AdaptToReference(reference, {}, {}); }),
        "CalibrationConstantsFunctionalTOF2TemperatureCompensation::AdaptToReference: Temperature vector is empty.");
    EXPECT_EQ(empty->GetCompensationMode(), 2);
    // Casting an empty pointer gives an empty pointer, so the reference is null. The lists are
    // empty as well, yet the error is invalid_argument and not the runtime_error seen above, so
    // the reference is checked first.
    EXPECT_THROW(
        empty->AdaptToReference(boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
                                    ICalibrationConstantsFunctionalPtr()),
                                {}, {}),
        std::invalid_argument);
}

TEST(TemperatureCompensation, TextRoundTripAndEquality) {
    auto src = makeConstantsFunctionalTOF1TemperatureCompensation(1.5, 2e5, 3e-4, {21.5, 22.5}, {0.5, 0.25}, 3);
    std::string text;
    boost::dynamic_pointer_cast<ICalibrationSerializationConstants>(src)->SerializeToString(text);
    CalibrationConstantsFunctionalTOF1TemperatureCompensation back(0, 1, 0, {});
    // Reading takes c0, c1, c2, the mode and both lists, and leaves the trailing derived values in
    // the rest. There a1 = 1e12 / 2e5 = 5000000, and the last 1 is the active flag.
    const std::string rest = back.DeserializeFromString(text);
    EXPECT_EQ(back.GetTemperatures(), (std::vector<double>{21.5, 22.5}));
    EXPECT_EQ(back.GetCorrectionFactors(), (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(back.GetCompensationMode(), 3);
    EXPECT_EQ(back.GetC1(), 2e5);
    // The a0, a1, a2 and active tokens come back at the front of the rest.
    EXPECT_EQ(rest, " 1.5 5000000 0.000299999999999999974 1 ");

    auto tof2 = makeConstantsFunctionalTOF2TemperatureCompensation(1, 2, 3, 4, 5, {20.0}, {1.0}, 1);
    std::string t2;
    boost::dynamic_pointer_cast<ICalibrationSerializationConstants>(tof2)->SerializeToString(t2);
    CalibrationConstantsFunctionalTOF2TemperatureCompensation back2;
    back2.DeserializeFromString(t2);
    // The TOF2 comparison covers the correction factors too, so this also shows that both lists
    // survived the trip through text.
    EXPECT_TRUE(back2.IsEqual(tof2));
    // Malformed lists throw and leave the object as it was.
    EXPECT_THROW(back2.DeserializeFromString("1 2 3 4 5 6 1 V1.0VectorDouble 1 0 V1.0VectorDouble 2 1"),
                 std::runtime_error);
    // In the text just refused, the second list announces two numbers but holds one. The
    // coefficients and the first list were readable by then, and still none of them may reach the
    // object.
    EXPECT_TRUE(back2.IsEqual(tof2));

    // Correction factors: ignored by TOF1 equality, compared by TOF2 equality.
    auto a = makeConstantsFunctionalTOF1TemperatureCompensation(1, 2, 3, {20.0}, {1.0}, 1);
    auto b = makeConstantsFunctionalTOF1TemperatureCompensation(1, 2, 3, {20.0}, {9.0}, 1);
    EXPECT_TRUE(a->IsEqual(b));
    auto c = makeConstantsFunctionalTOF2TemperatureCompensation(1, 2, 3, 4, 5, {20.0}, {9.0}, 1);
    EXPECT_FALSE(tof2->IsEqual(c));
    // Plain TOF1 equals a compensated variant with the same TOF1 values, not the reverse.
    auto plain = makeConstantsFunctionalTOF1(1, 2, 3);
    EXPECT_TRUE(plain->IsEqual(a));
    // The compensated object on the left wants a compensated partner, while the plain one on the
    // left looks at the TOF1 values alone.
    EXPECT_FALSE(a->IsEqual(plain));
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [] { ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt(7); }),
              "ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt: No such compensation "
              "mode: 7");
}

// FTMS1356 checks its mode both in the constructor and in the setter, with a different message for
// each. FTMS04 checks it in the setter but not in the constructor.
TEST(FtmsConstants, ModeChecks) {
    for (int mode : {0, 2, 4, 7, -1}) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { CalibrationConstantsFunctionalFTMS1356(1, 2, 3, mode); }),
                  "CalibrationConstantsFunctionalFTMS1356 c'tor: Invalid FTMS Mode: 1, 3, 5 and 6 are valid");
        CalibrationConstantsFunctionalFTMS1356 c;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.SetCalibMode(mode); }),
                  "CalibrationConstantsFunctionalFTMS1356::SetCalibMode: Invalid FTMS Mode: 1, 3, 5 and 6 are valid");
        // The refused mode was not stored: the object still has its default of 1.
        EXPECT_EQ(c.GetCalibMode(), 1);
    }
    for (int mode : {1, 3, 5, 6}) {
        CalibrationConstantsFunctionalFTMS1356 c(1, 2, 3, mode);
        // Without an explicit flag, the constructor derives the quadratic flag from the mode: set
        // for 3 and 6, clear for 1 and 5.
        EXPECT_EQ(c.IsQuadraticFlagSet(), mode == 3 || mode == 6);
    }
    CalibrationConstantsFunctionalFTMS1356 one(1, 2, 3, 1);
    // The setter changes the mode alone. Code that switches an existing object to mode 3 must set
    // the quadratic flag itself if it needs it.
    one.SetCalibMode(3);
    EXPECT_FALSE(one.IsQuadraticFlagSet());

    // The constructor keeps mode 5 as given, although the setter refuses the same value.
    CalibrationConstantsFunctionalFTMS04 five(1, 2, 5);
    EXPECT_EQ(five.GetCalibMode(), 5);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { five.SetCalibMode(5); }),
              "CalibrationConstantsFunctionalFTMS04::SetCalibMode: Invalid FTMS mode: 0 or 4 are possible");
}

TEST(FtmsConstants, TextPrintAndNegativeZeroBeta) {
    CalibrationConstantsFunctionalFTMS04 def;
    // Beta is kept as the negative of a0, so a default a0 of 0 reads back as -0. EXPECT_EQ treats
    // 0 and -0 as equal, hence signbit; the sign is also visible in the written "-0".
    EXPECT_TRUE(std::signbit(def.GetBeta()));
    EXPECT_EQ(serialized(def), "0 -0 1 0 ");
    EXPECT_EQ(def.ToString(),
              "\tCalibrationConstantsFunctionalFTMS04[ \n\t\tbeta = -0, freq high = 1, calib mode = 0, ftms raw mode = "
              "0\n\t] \n");
    def.SetBeta(2.5);
    EXPECT_EQ(def.GetA0(), -2.5);
    CalibrationConstantsFunctionalFTMS1356 q;
    EXPECT_EQ(serialized(q), "0 0 1 0 ");
    EXPECT_EQ(q.ToString(),
              "\tCalibrationConstantsFunctionalFTMS1356[ \n\t\talpha = 0, beta = 0, freq high = 1, calib mode = 1, "
              "ftms raw mode = 0\t] \n");
    q.SetFtmsRawMode(1);
    // Taking over an index offset ends the raw mode on the functional side as well, as it does for
    // the physical constants, so that the two stay in step.
    q.AssimilateIndexOffset(3.0);
    EXPECT_EQ(q.GetFtmsRawMode(), 0);
}

TEST(FtmsConstants, ReadsLineAndRefusesModesBeforeStoring) {
    // One line holds both halves: alpha, beta, high frequency and quadratic flag for the
    // functional constants, then size, mode, raw mode, low frequency and width for the physical
    // ones.
    const std::string line = "1.5 2.5 3.5 1 1024 5 1 100 200";
    CalibrationConstantsFunctionalFTMS1356 q;
    // The functional object looks ahead for mode 5 and raw mode 1 in the physical half but does
    // not consume them. The rest begins at the size 1024, so physical constants can be read from
    // it next.
    EXPECT_EQ(q.DeserializeFromString(line), " 1024 5 1 100 200");
    EXPECT_EQ(q.GetAlpha(), 1.5);
    EXPECT_EQ(q.GetBeta(), 2.5);
    EXPECT_EQ(q.GetFreqHigh(), 3.5);
    EXPECT_TRUE(q.IsQuadraticFlagSet());
    EXPECT_EQ(q.GetCalibMode(), 5);
    EXPECT_EQ(q.GetFtmsRawMode(), 1);

    CalibrationConstantsFunctionalFTMS04 l(7, 8);
    // Mode 5 is not valid for FTMS04. It is refused before beta and the high frequency are
    // replaced, so 7 and 8 remain.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { l.DeserializeFromString(line); }),
              "CalibrationConstantsFunctionalFTMS04::SetCalibMode: Invalid FTMS mode: 0 or 4 are possible");
    EXPECT_EQ(l.GetBeta(), 7);
    EXPECT_EQ(l.GetFreqHigh(), 8);
    // A truncated line (no physical part) is malformed.
    EXPECT_THROW(l.DeserializeFromString("1 2 3 0"), std::runtime_error);
    EXPECT_EQ(l.GetBeta(), 7);

    CalibrationConstantsPhysicalFTMS phys;
    // The physical constants read exactly the five values that the functional ones leave in the
    // rest.
    EXPECT_EQ(phys.DeserializeFromString("1024 5 1 100.5 200.25 tail\nx"), " tail");
    EXPECT_EQ(phys.GetSize(), 1024);
    EXPECT_EQ(phys.GetCalibMode(), 5);
    EXPECT_EQ(phys.GetFreqLow(), 100.5);
    EXPECT_EQ(phys.GetFreqWidth(), 200.25);
}

TEST(PhysicalConstants, FtmsAxis) {
    // Low frequency 100, width 50 and 11 points give a falling axis: a0 = 100 + 50 = 150 and a1 =
    // -50 / (11 - 1) = -5.
    CalibrationConstantsPhysicalFTMS p(100, 50, 11);
    EXPECT_EQ(p.GetA0(), 150);
    EXPECT_EQ(p.GetA1(), -5);
    // Mode 4 divides the width by the size itself, 11, instead of size - 1. Mode 2 ignores the
    // frequencies and gives the plain axis a0 = 0, a1 = 1.
    p.SetCalibMode(4);
    EXPECT_DOUBLE_EQ(p.GetA1(), -50.0 / 11);
    p.SetCalibMode(2);
    EXPECT_EQ(p.GetA0(), 0);
    EXPECT_EQ(p.GetA1(), 1);
    p.SetCalibMode(0);
    // In raw mode 1 the low frequency is left out of a0, which leaves the width, 50.
    p.SetFtmsRawMode(1);
    EXPECT_EQ(p.GetA0(), 50);
    // Two index steps of -5 move a0 from 50 to 40. Raw mode then returns to 0, where a0 is low
    // frequency plus width, so the low frequency must become 40 - 50 = -10 for the axis to keep
    // that value.
    p.AssimilateIndexOffset(2);
    EXPECT_EQ(p.GetFreqLow(), -10);
    EXPECT_EQ(p.GetFtmsRawMode(), 0);
    EXPECT_EQ(p.GetA0(), 40);

    CalibrationConstantsPhysicalFTMS q(100, 50, 11);
    // Without raw mode the shift goes straight into the low frequency: 100 + 2 * -5 = 90.
    q.AssimilateIndexOffset(2);
    EXPECT_EQ(q.GetFreqLow(), 90);
    EXPECT_EQ(q.GetA0(), 140);

    for (int bad : {7, -1}) {
        CalibrationConstantsPhysicalFTMS r(100, 50, 11);
        // The setter accepts an unknown mode, and the error appears once the axis is needed. Even
        // ToString throws then, so it cannot be used to print such an object in a diagnostic.
        r.SetCalibMode(bad);
        EXPECT_EQ(
            messageOf<std::invalid_argument>([&] { r.GetA0(); }),
            "CalibrationConstantsPhysicalFTMS::GetA0(): invalid calibration constants: icr mode unknown. Expected "
            "0..6, but got " +
                std::to_string(bad));
        EXPECT_THROW(r.GetA1(), std::invalid_argument);
        EXPECT_THROW(r.ToString(), std::invalid_argument);
        EXPECT_THROW(r.AssimilateIndexOffset(1), std::invalid_argument);
        EXPECT_EQ(r.GetFreqLow(), 100);
    }
    // The size comes from stored text unchecked: the divisor size - 1 is formed as a real, so the smallest
    // int still gives the slope of its own size and never a wrapped one.
    CalibrationConstantsPhysicalFTMS huge(100, 50, std::numeric_limits<int>::min());
    // The size is -2147483648, so the divisor is -2147483649 and the slope is positive.
    // Subtracting 1 as an int would overflow, which is undefined in C++.
    EXPECT_EQ(huge.GetA1(), 50.0 / 2147483649.0);
    huge.AssimilateIndexOffset(1);
    EXPECT_EQ(huge.GetFreqLow(), 100 + 50.0 / 2147483649.0);
    CalibrationConstantsPhysicalFTMS s(300, 1, 10);
    // The low frequency ends up at the smaller of the two values given, 200. A NaN as the second
    // value does not get through to it.
    s.SetRawStart(300, 200, 0);
    EXPECT_EQ(s.GetFreqLow(), 200);
    s.SetRawStart(200, std::numeric_limits<double>::quiet_NaN(), 0);
    EXPECT_EQ(s.GetFreqLow(), 200);
}

TEST(PhysicalConstants, TofGridLinearAndIonTrap) {
    // A raw start is moved down to a grid point delay + k * 2. For 15, k = floor(2.5) = 2 gives
    // 14; for 9, k = floor(-0.5) = -1 gives 8. Cutting toward zero would wrongly leave 9 at 10.
    const double cases[][2] = {{15, 14}, {16, 16}, {9, 8}, {7, 6}};
    for (const auto& c : cases) {
        CalibrationConstantsPhysicalTOF p(10, 2);
        p.SetRawStart(c[0], 0, 0);
        EXPECT_EQ(p.GetTimeDelay(), c[1]) << c[0];
    }
    CalibrationConstantsPhysicalTOF p(10, 2);
    // An index offset moves the delay by whole steps: 10 + 3 * 2 = 16.
    p.AssimilateIndexOffset(3);
    EXPECT_EQ(p.GetTimeDelay(), 16);
    CalibrationConstantsPhysicalTOF q(10, 0);  // degenerate grid: the delay stays defined
    q.SetRawStart(15, 0, 0);
    EXPECT_EQ(q.GetTimeDelay(), 10);

    CalibrationConstantsPhysicalLinear lin;
    // A negative raw start leaves a0 at 0. The later start of 2 is taken as it is, and the offset
    // adds 3 steps of slope 1 to give 5.
    lin.SetRawStart(-5, 0, 0);
    EXPECT_EQ(lin.GetA0(), 0);
    lin.SetRawStart(2, 0, 0);
    lin.AssimilateIndexOffset(3);
    EXPECT_EQ(lin.GetA0(), 5);
    // Linear physical constants have no text form: they write nothing, and reading returns the
    // input untouched.
    EXPECT_EQ(serialized(lin), "");
    EXPECT_EQ(lin.DeserializeFromString("1 2 3"), "1 2 3");

    CalibrationConstantsPhysicalDravik trap(10, 4);
    // The begin is kept as a count of steps, with 4 steps per raw unit: 12.25 * 4 = 49.
    trap.SetRawStart(12.25, 99, 0);
    EXPECT_EQ(trap.GetBeginRawMass(), 49);
    CalibrationConstantsPhysicalDravik trap2;
    // The values are used although the whole text comes back, so an unchanged rest does not mean
    // nothing was read. Here a0 = 10 / 2 = 5 and a1 = 1 / 2.
    EXPECT_EQ(trap2.DeserializeFromString("10 2"), "10 2");
    EXPECT_EQ(trap2.GetA0(), 5);
    EXPECT_EQ(trap2.GetA1(), 0.5);
    trap2.AssimilateIndexOffset(3);
    EXPECT_EQ(trap2.GetBeginRawMass(), 13);

    CalibrationConstantsFunctionalDravik f;
    EXPECT_EQ(serialized(f), "0 1 0 ");
    EXPECT_EQ(f.ToString(), "\tCalibrationConstantsFunctionalDravik[ c0 = 0, c1 = 1, c2 = 0, calibMode = -1] \n");
    // The text has three coefficients and no mode, so the 4 stays in the rest and the mode remains
    // -1.
    EXPECT_EQ(f.DeserializeFromString("1.5 2.5 3.5 4 5"), " 4 5");
    EXPECT_EQ(f.GetCalibMode(), -1);

    CalibrationConstantsFunctionalLinear l;
    EXPECT_EQ(serialized(l), "0 1 ");
    // Like the ion-trap physical constants, this class stores its two values but returns the full
    // text.
    EXPECT_EQ(l.DeserializeFromString("2.5 4 6 7"), "2.5 4 6 7");
    EXPECT_EQ(l.GetC0(), 2.5);
    EXPECT_EQ(l.GetC1(), 4);
}

TEST(VectorText, ReadWriteAndErrors) {
    std::ostringstream os;
    SerializeVector({1.5, -2, 0.1}, os);
    // The format is a tag, the count and then the values, with enough digits that 0.1 comes back
    // as exactly the same double.
    EXPECT_EQ(os.str(), "V1.0VectorDouble 3 1.5 -2 0.100000000000000006 ");
    std::istringstream in(os.str());
    std::vector<double> back;
    DeserializeVector(back, in);
    EXPECT_EQ(back, (std::vector<double>{1.5, -2, 0.1}));

    std::istringstream zero("V1.0VectorDouble 0 7");
    std::vector<double> v{1};
    // A count of 0 empties the target, which held a 1, and leaves the stream just before the 7 for
    // the next reader.
    DeserializeVector(v, zero);
    EXPECT_TRUE(v.empty());
    int seven = 0;
    zero >> seven;
    EXPECT_EQ(seven, 7);

    std::istringstream bare("3.25 rest");
    // Text without the tag is read as a single number and gives a list of one.
    DeserializeVector(v, bare);
    EXPECT_EQ(v, (std::vector<double>{3.25}));

    // The cases are too few values, a huge count with one value, a negative count, no text at all,
    // and a tag without a count. Each must give the same error, so the huge count must not surface
    // as a failed allocation, and the target keeps its 42.
    for (const char* bad :
         {"V1.0VectorDouble 3 1 2", "V1.0VectorDouble 2000000000 1", "V1.0VectorDouble -1 2", "", "V1.0VectorDouble"}) {
        std::istringstream is(bad);
        std::vector<double> keep{42};
        EXPECT_EQ(messageOf<std::runtime_error>([&] { DeserializeVector(keep, is); }), "vector deserialization") << bad;
        EXPECT_EQ(keep, (std::vector<double>{42}));
    }

    EXPECT_EQ(detail::sqrtVector({4, 9}, 0), (std::vector<double>{2, 3}));
    // The limit on c4 depends on the elements: -5 is refused for {4, 9} but accepted for an empty
    // list, which has nothing to take a root of.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { detail::sqrtVector({4, 9}, -5); }), "c4 too small.");
    EXPECT_TRUE(detail::sqrtVector({}, -5).empty());
}
