// Recalibration control: matching, choice of the refit mode by the span of the matched calibrants,
// fixed c2, and the check that no peak moves too far.
#include <vexo/calibration/calibration/RecalibrationControl.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace vc = vexo::calibration;
using vc::Calibration::RecalibrationControl;

using vexo::testing::messageOf;

namespace {

// Checks how a TOF calibration is refitted from measured peaks and known reference masses.
// Measurements are simulated: raw values are computed with true constants and read back through a
// slightly wrong transformator, so a good refit has to return the true constants. A control gets
// its reference masses and options first; the recalibration call then works on the caller's peak
// list and transformator pointer. In these cases it returns 1 when new constants were taken over
// and 0 when the peak list stayed as it was. Log, matched pairs and error statistics are read from
// the same control afterwards.
struct Tof1 {
    double c0, s, c2;
};

// The model is written with its slope s, but the constants hold 1e12 / s^2: a slope of 1000
// becomes a C1 of 1e6. A larger slope therefore means a smaller C1.
vc::ICalibrationTransformatorPtr tof1(const Tof1& m) {
    return vc::makeTransformatorTOFQuadratic(vc::makeConstantsFunctionalTOF1(m.c0, 1e12 / (m.s * m.s), m.c2),
                                             vc::makeConstantsPhysicalTOF(0.0, 1.0));
}

// The cast gives a null pointer for any other kind of constants, and callers dereference the
// result without a check, so pass TOF1 transformators only.
vc::ICalibrationConstantsFunctionalTOF1Ptr constantsOf(const vc::ICalibrationTransformatorPtr& t) {
    return boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalTOF1>(t->GetFunctionalConstants());
}

/// The peak masses that `current` reports for calibrants measured exactly under `truth`.
std::vector<double> peaksOf(const Tof1& truth, const vc::ICalibrationTransformatorPtr& current,
                            const std::vector<double>& masses) {
    std::vector<double> raws, peaks;
    // Both conversions share the same raw values, so the mass error of a peak comes only from the
    // difference between the two sets of constants.
    tof1(truth)->MassToRaw(masses, raws);
    current->RawToMass(raws, peaks);
    return peaks;
}

const Tof1 kTruth{200.0, 1000.0, 0.5};

TEST(RecalibrationControlTest, ReferenceMassesAndKinds) {
    RecalibrationControl control;
    // Masses of practically zero size are dropped: 0.0 and 1e-7 vanish, while -200.0 stays because
    // its magnitude counts, not its sign. The three survivors keep their order and start
    // unmatched, with index -1 and state 0.
    control.SetReferenceMasses({0.0, 100.0, 1e-7, -200.0, 300.0});
    ASSERT_EQ(control.GetEntries().size(), 3u);
    EXPECT_EQ(control.GetEntries()[0].referenceMass, 100.0);
    EXPECT_EQ(control.GetEntries()[1].referenceMass, -200.0);
    EXPECT_EQ(control.GetEntries()[0].peakIndex, -1);
    EXPECT_EQ(control.GetEntries()[0].state, 0);

    const auto factory = vc::makeCalibrationTransformatorFactory();
    EXPECT_EQ(control.GetCalibModeByCalibratorType(tof1(kTruth)), 6);
    EXPECT_EQ(control.GetCalibModeByCalibratorType(factory->createTransformator(
                  vc::makeConstantsFunctionalTOF2(0, 1e6, 0, 0, 0), vc::makeDefaultConstantsPhysicalTOF())),
              6);
    const auto linear = factory->createTransformatorLinearFromCoefficients(1.0, 2.0);
    EXPECT_EQ(control.GetCalibModeByCalibratorType(linear), 0);
    const auto icr = vc::makeTransformatorFTMS04(vc::makeConstantsFunctionalFTMS04(2e8, 5.0, 4, 0),
                                                 vc::makeConstantsPhysicalFTMS(10000.0, 1e6, 65536));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { control.GetCalibModeByCalibratorType(icr); }),
              "unsupported calibration mode for recalibration");
    std::vector<double> masses{100.0, 200.0};
    // The recalibration takes the pointer by reference and may replace it, so it gets a copy that
    // is not const.
    auto held = icr;
    EXPECT_THROW(control.RecalibrateTransformator(masses, held), std::runtime_error);

    // A linear transformator gets mode 0, for which no calibrator exists: result 0.
    control.SetReferenceMasses({100.0, 200.0});
    auto t = linear;
    std::vector<double> linearMasses;
    linear->RawToMass(std::vector<double>{100.0, 200.0}, linearMasses);
    // The references are the very masses the peaks have, so the result 0 below cannot come from a
    // failed match.
    control.SetReferenceMasses(linearMasses);
    std::vector<double> copy(linearMasses);
    EXPECT_EQ(control.RecalibrateTransformator(copy, t), 0);
    EXPECT_EQ(copy, linearMasses);

    // Masses out of order are refused.
    std::vector<double> unsorted{300.0, 200.0};
    auto t1 = tof1(kTruth);
    EXPECT_THROW(control.RecalibrateTransformator(unsorted, t1), std::invalid_argument);
}

TEST(RecalibrationControlTest, MatchingTakesNearestAndLowerOfTies) {
    std::vector<RecalibrationControl::CalibrantEntry> entries(2);
    entries[0].referenceMass = 1024.0;
    entries[1].referenceMass = 3000.0;
    std::vector<double> matched, references;
    // The tolerance of 1000 ppm is 1.024 Da at mass 1024. The peaks 1024.5 and 1023.5 both lie
    // exactly 0.5 away, and the lower one wins although it comes second in the list. For 3000 the
    // nearest peak is 1000 Da off, so that entry stays unmatched.
    const int count =
        RecalibrationControl::MatchCalibrants(1000.0, entries, {1024.5, 1023.5, 2000.0}, matched, references);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0], 1023.5);
    EXPECT_EQ(references[0], 1024.0);
    // The index is not the position in the list passed in, where 1023.5 stands at position 1.
    EXPECT_EQ(entries[0].peakIndex, 0);
    EXPECT_EQ(entries[0].state, 1);
    // The distance is relative to the reference mass and has no sign: about 488.3 ppm, although
    // the peak lies below the reference.
    EXPECT_NEAR(entries[0].distance, 0.5 / 1024.0 * 1e6, 1e-9);
    EXPECT_EQ(entries[1].peakIndex, -1);
    EXPECT_EQ(entries[1].state, 0);
}

TEST(RecalibrationControlTest, NothingMatched) {
    const auto start = tof1({200.5, 1000.0, 0.5});
    const std::vector<double> masses{100.0, 400.0, 900.0};
    for (bool fixed : {false, true}) {
        SCOPED_TRACE(fixed);
        RecalibrationControl control;
        // Both references lie far above the heaviest peak of 900, so no calibrant is available for
        // a refit.
        control.SetReferenceMasses({5000.0, 6000.0});
        control.SetUseFixedC2(fixed);
        control.SetFixedC2(0.7);
        // The new c2 moves the peaks; without this switch the shift check could refuse the result
        // that the fixed case expects.
        control.SetSkipShiftCheck(1);
        std::vector<double> q(masses);
        // Only the pointer is copied. The call has to put a new transformator into t and leave the
        // old one alone, because start is used below to get the raw values back.
        auto t = start;
        const int result = control.RecalibrateTransformator(q, t);
        const auto before = constantsOf(start);
        const auto after = constantsOf(t);
        EXPECT_EQ(after->GetC0(), before->GetC0());
        EXPECT_EQ(after->GetC1(), before->GetC1());
        if (!fixed) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(q, masses);
            EXPECT_EQ(after->GetC2(), 0.5);
        } else {
            // A fixed c2 is applied even without calibrants and counts as a successful
            // recalibration; offset and slope stay as they were.
            EXPECT_EQ(result, 1);
            EXPECT_EQ(after->GetC2(), 0.7);
            EXPECT_NE(q, masses);
            std::vector<double> raws, expected;
            start->MassToRaw(masses, raws);
            t->RawToMass(raws, expected);
            // Exact equality needs the same two steps in the control: old transformator from mass
            // to raw, then new transformator from raw to mass.
            EXPECT_EQ(q, expected);
        }
    }
}

/// Runs one recalibration of a transformator with a small offset error against `references`.
vc::ICalibrationConstantsFunctionalTOF1Ptr recalibrated(const std::vector<double>& references, int& result) {
    const auto current = tof1({200.3, 1000.0, 0.5});
    std::vector<double> q = peaksOf(kTruth, current, references);
    RecalibrationControl control;
    control.SetIterations(1, 30.0);
    control.SetReferenceMasses(references);
    auto t = current;
    result = control.RecalibrateTransformator(q, t);
    return constantsOf(t);
}

TEST(RecalibrationControlTest, SpanChoosesRefitMode) {
    // Filled by each call of the helper through its reference parameter.
    int result = 0;
    // A span of exactly the medium span refits the slope only: c0 stays.
    auto c = recalibrated({600.0, 1100.0}, result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(c->GetC0(), 200.3);
    // Just above it offset and slope are refitted.
    c = recalibrated({600.0, 1100.001}, result);
    EXPECT_EQ(result, 1);
    EXPECT_NEAR(c->GetC0(), 200.0, 1e-3);
    EXPECT_EQ(c->GetC2(), 0.5);

    // Above the wide span with every calibrant near one of the two ends: still offset and slope.
    const auto current = tof1({200.3, 1000.0, 0.499});
    // The starting c2 of 0.499 is slightly wrong on purpose: it stays exactly 0.499 unless the
    // full mode runs, so c2 alone tells which mode was chosen.
    auto run = [&](const std::vector<double>& references) {
        std::vector<double> q = peaksOf(kTruth, current, references);
        RecalibrationControl control;
        control.SetIterations(1, 30.0);
        control.SetReferenceMasses(references);
        auto t = current;
        EXPECT_EQ(control.RecalibrateTransformator(q, t), 1);
        return constantsOf(t);
    };
    // This set and the next both span 1250 Da and differ only in the calibrant at 800. Two groups
    // at the ends fix little more than offset and slope; a point between them is needed to
    // determine the curvature.
    EXPECT_EQ(run({200.0, 250.0, 1400.0, 1450.0})->GetC2(), 0.499);
    // One calibrant well inside the range allows the full mode, which refits c2 as well.
    EXPECT_NEAR(run({200.0, 250.0, 800.0, 1400.0, 1450.0})->GetC2(), 0.5, 1e-6);
}

TEST(RecalibrationControlTest, ShiftCheck) {
    // An offset error of 60 ppm at 600 Da is about 330 ppm at 20 Da; correcting it moves that peak too far.
    const auto current = tof1({200.735, 1000.0, 0.5});
    // The peak at 20 Da is no reference, so it cannot influence the fit but is still subject to
    // the shift check. The 60 ppm error at 600 Da is inside the tolerance of 100 ppm, so that
    // calibrant does match.
    const std::vector<double> references{600.0, 1400.0};
    std::vector<double> peaks = peaksOf(kTruth, current, {20.0, 600.0, 1400.0});
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        RecalibrationControl control;
        control.SetTolerance(100.0);
        control.SetIterations(1, 30.0);
        control.SetReferenceMasses(references);
        control.SetSkipShiftCheck(skip);
        std::vector<double> q(peaks);
        auto t = current;
        const int result = control.RecalibrateTransformator(q, t);
        // The loop value doubles as the expected result: 0 when the check refuses the refit, 1
        // when it is skipped.
        EXPECT_EQ(result, skip);
        if (skip == 0) {
            // A refused refit must leave the caller's peak list exactly as it was.
            EXPECT_EQ(q, peaks);
            EXPECT_NE(control.GetLog().find(" check fail m= "), std::string::npos);
        } else {
            EXPECT_NEAR(q[0], 20.0, 1e-6);
            EXPECT_NEAR(q[1], 600.0, 1e-6);
        }
    }
}

TEST(RecalibrationControlTest, MatchedPairsAndStatistics) {
    const auto current = tof1({200.3, 1000.0, 0.5});
    const std::vector<double> references{300.0, 700.0, 1200.0};
    std::vector<double> q = peaksOf(kTruth, current, references);
    // The recalibration overwrites q, so the original masses are saved for the comparison with the
    // matched pairs.
    const std::vector<double> before(q);
    RecalibrationControl control;
    control.SetReferenceMasses(references);
    auto t = current;
    ASSERT_EQ(control.RecalibrateTransformator(q, t), 1);

    std::vector<double> a, b, c, residuals;
    std::vector<unsigned int> numbers;
    double meanResidual = -1.0;
    // Pairs and statistics describe the last recalibration of this control, so they can be read
    // only after that call.
    control.GetMatchedPairs(50.0, a, b, c, numbers, residuals, meanResidual);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(a, before);
    EXPECT_EQ(c, references);
    EXPECT_EQ(numbers, (std::vector<unsigned int>{0, 1, 2}));
    EXPECT_LT(meanResidual, 1e-6);

    unsigned int count = 0;
    double rmsBefore = 0.0, rmsAfter = 0.0;
    EXPECT_EQ(control.GetErrorStatistics(count, rmsBefore, rmsAfter), 1);
    EXPECT_EQ(count, 3u);
    // An offset error of 0.3 is roughly 0.01 to 0.02 Da for these masses, or some 17 to 34 ppm, so
    // the bound of 1.0 suits a relative error in ppm.
    EXPECT_GT(rmsBefore, 1.0);
    EXPECT_LT(rmsAfter, 1e-3);
}

}  // namespace
