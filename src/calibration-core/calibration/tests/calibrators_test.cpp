// TOF and TOF2 calibrators: the mode dispatch of Calibrate and Recalibrate on calibrants generated
// from known constants, the conversion of the slope back to the stored c1, and the fit procedures.
#include <vexo/calibration/calibration/Calibrators.hpp>
#include <vexo/calibration/calibration/FitProcedures.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/ftms/CalibrationTransformatorFTMS.hpp>
#include <vexo/testing/exceptions.hpp>

#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vc = vexo::calibration;
using ::testing::HasSubstr;
using vc::Calibration::CalibratorTOF;
using vc::Calibration::CalibratorTOF2;

using vexo::testing::messageOf;

namespace {

// The calibrators' Recalibrate takes the mode as an enum while makeCalibrationMode takes a plain
// int, so this cast lets the tests name modes by number, including numbers the calibrators refuse.
vc::ICalibrationMode::ModeId modeId(int id) { return static_cast<vc::ICalibrationMode::ModeId>(id); }

/// t = c0 + s x + c2 x^2 + c3 x^3 with x = sqrt(m + c4).
struct Model {
    // The slope s is per square root of mass, not the stored c1. Members left out of a braced list
    // stay 0, so {200, 1000, 0.5} is a model with neither cubic term nor mass shift.
    double c0 = 0, s = 0, c2 = 0, c3 = 0, c4 = 0;
    double raw(double m) const {
        const double x = std::sqrt(m + c4);
        return c0 + s * x + c2 * x * x + c3 * x * x * x;
    }
    std::vector<double> raws(const std::vector<double>& masses) const {
        std::vector<double> out;
        for (double m : masses) out.push_back(raw(m));
        return out;
    }
    // The stored constant is 1e12 / s^2, so a slope of 1000 is stored as 1e6 and a larger slope
    // gives a smaller c1. Squaring drops the sign: -2 and 2 are stored alike. The slope must not
    // be 0 here.
    double storedC1() const { return 1e12 / (s * s); }
};

// Seven calibrants are more than any mode here needs for its unknowns, yet fewer than the ten from
// which the robust fit takes over.
const std::vector<double> kMasses{100, 250, 400, 700, 1000, 1400, 2000};

// The raw values come from truth and the functional constants from start, so a fit has to move the
// constants from one model to the other. For TOF1 data c3 and c4 of start are dropped, as those
// constants have no place for them.
boost::shared_ptr<vc::ICalibrationDataTOF> tofData(const Model& start, const Model& truth, bool tof2,
                                                   const std::vector<double>& masses = kMasses) {
    auto data = vc::makeCalibrationDataTOF();
    data->SetReferenceMasses(masses);
    data->SetRawValues(truth.raws(masses));
    if (tof2) {
        data->SetFunctionalConstants(
            vc::makeConstantsFunctionalTOF2(start.c0, start.storedC1(), start.c2, start.c3, start.c4));
    } else {
        data->SetFunctionalConstants(vc::makeConstantsFunctionalTOF1(start.c0, start.storedC1(), start.c2));
    }
    data->SetPhysicalConstants(vc::makeConstantsPhysicalTOF(0.0, 1.0));
    return data;
}

// Turns stored constants back into a Model so that slopes can be compared directly: c1 = 1e6 gives
// sqrt(1e12 / 1e6) = 1000. A stored c1 of 0 stands for a vanished slope and is mapped to 0 rather
// than divided by. The slope returned is never negative, and c3 and c4 stay 0.
Model tof1Of(const vc::ICalibrationConstantsFunctionalPtr& f) {
    const auto t = boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalTOF1>(f);
    EXPECT_TRUE(t);
    Model m;
    m.c0 = t->GetC0();
    m.s = t->GetC1() == 0.0 ? 0.0 : std::sqrt(1e12 / t->GetC1());
    m.c2 = t->GetC2();
    return m;
}

// Same conversion as tof1Of, with the cubic term and the shift carried over as well; GetShift
// supplies the c4 that is added to the mass under the root.
Model tof2Of(const vc::ICalibrationConstantsFunctionalPtr& f) {
    const auto t = boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalTOF2>(f);
    EXPECT_TRUE(t);
    Model m;
    m.c0 = t->GetC0();
    m.s = t->GetC1() == 0.0 ? 0.0 : std::sqrt(1e12 / t->GetC1());
    m.c2 = t->GetC2();
    m.c3 = t->GetC3();
    m.c4 = t->GetShift();
    return m;
}

void expectModel(const Model& got, const Model& want, double tolerance) {
    EXPECT_NEAR(got.c0, want.c0, tolerance * 100);
    EXPECT_NEAR(got.s, want.s, tolerance * 10);
    EXPECT_NEAR(got.c2, want.c2, tolerance);
    EXPECT_NEAR(got.c3, want.c3, tolerance * 1e-2);
    EXPECT_NEAR(got.c4, want.c4, tolerance * 100);
}

// One row of a dispatch table: truth generates the raw values, start fills the constants the fit
// begins with, and expected is what must come out. A coefficient that differs between start and
// expected is one the mode has to change.
struct ModeCase {
    int mode;
    Model truth;
    Model start;
    Model expected;
    double tolerance;
};

// At mass 400 the abscissa is 20, so this model gives 200 + 20000 + 0.5 * 400 = 20400; kLine gives
// 20200 there.
const Model kQuadratic{200, 1000, 0.5};
const Model kLine{200, 1000, 0};

TEST(CalibratorTOFTest, ModeDispatch) {
    // Modes that hold a coefficient start with its true value, since nothing else could restore
    // it: mode 1 starts with only c0 wrong, mode 2 with only the slope wrong. Modes 3 and 11 start
    // with c2 = 0.3 and must clear it, while modes 4 to 7, 19 and 22 must find all three
    // coefficients from a poor start.
    const ModeCase cases[] = {
        {1, kQuadratic, {0, 1000, 0.5}, kQuadratic, 1e-6},
        {2, kQuadratic, {200, 900, 0.5}, kQuadratic, 1e-6},
        {3, kLine, {0, 500, 0.3}, kLine, 1e-6},
        {11, kLine, {0, 500, 0.3}, kLine, 1e-6},
        {4, kQuadratic, {0, 500, 0}, kQuadratic, 1e-6},
        {5, kQuadratic, {0, 500, 0}, kQuadratic, 1e-6},
        {6, kQuadratic, {0, 500, 0}, kQuadratic, 1e-6},
        {22, kQuadratic, {0, 500, 0}, kQuadratic, 1e-6},
        {7, kQuadratic, {0, 500, 0}, kQuadratic, 1e-6},
        {12, kQuadratic, {190, 1000, 0.5}, kQuadratic, 1e-6},
        {13, kLine, {200, 990, 0}, kLine, 1e-6},
        {19, kQuadratic, {0, 500, 0}, kQuadratic, 1e-5},
    };
    CalibratorTOF calibrator;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto data = tofData(c.start, c.truth, false);
        const auto constants = calibrator.ComputeFunctionalCoefficients(data, vc::makeCalibrationMode(c.mode));
        EXPECT_EQ(constants->GetCalibMode(), c.mode);
        // With the offset of 200 the two means are about 26775.7 and 26509.9, so 990 is scaled to
        // about 999.9 and not to 1000. The general comparison would reject that, and the round
        // trip below it is skipped too.
        if (c.mode == 13) {
            // The slope is scaled by mean(measured) / mean(computed); with an offset this is only close.
            EXPECT_NEAR(tof1Of(constants).s, 1000.0, 5.0);
            continue;
        }
        expectModel(tof1Of(constants), c.expected, c.tolerance);
        // The whole calibrator gives a transformator that reproduces the raw values.
        const auto t = calibrator.Calibrate(data, vc::makeCalibrationMode(c.mode));
        // An assertion that ends the test is needed here because the pointer is dereferenced on
        // the following lines.
        ASSERT_TRUE(t);
        EXPECT_EQ(t->GetTransformatorType(), 1);
        EXPECT_NEAR(t->MassToRaw(700.0), c.truth.raw(700.0), 1e-3);
    }
    const auto data = tofData(kQuadratic, kQuadratic, false);
    // Modes 14, 15, 16, 18, 20 and 21 are accepted by the TOF2 calibrator and refused by this one,
    // so the two lists of modes must be kept apart. Here the error is a runtime_error with a fixed
    // text, without the number.
    for (int unknown : {0, 8, 9, 14, 15, 16, 18, 20, 21}) {
        EXPECT_EQ(messageOf<std::runtime_error>(
                      [&] { calibrator.ComputeFunctionalCoefficients(data, vc::makeCalibrationMode(unknown)); }),
                  "Vexo::CCO::Calibration::CalibratorTOF::ComputeFunctionalCoefficients: Unknown calibration mode")
            << unknown;
    }
}

TEST(CalibratorTOFTest, SingleCalibrantOffsetKeepsStoredC1) {
    auto data = vc::makeCalibrationDataTOF();
    data->SetReferenceMasses({400});
    data->SetRawValues({5200});
    data->SetFunctionalConstants(vc::makeConstantsFunctionalTOF1(100, 1e6, 0));
    const auto constants = boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalTOF1>(
        CalibratorTOF().ComputeFunctionalCoefficients(data, vc::makeCalibrationMode(1)));
    // Mass 400 gives x = 20 and c1 = 1e6 gives a slope of 1000, so the offset is 5200 - 1000 * 20
    // = -14800. It may be negative; only the slope is restricted.
    EXPECT_DOUBLE_EQ(constants->GetC0(), -14800.0);
    // Compared exactly: a held c1 has to come back as it was stored, without rounding from a
    // conversion to a slope and back.
    EXPECT_EQ(constants->GetC1(), 1e6);
    EXPECT_EQ(constants->GetC2(), 0.0);
}

TEST(CalibratorTOFTest, SlopeConversion) {
    CalibratorTOF calibrator;
    // A falling line gives a negative slope.
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] {
            // The generated values fall from 980 at mass 100 to about 910.6 at mass 2000, all
            // still positive. The sign has to be caught before the slope is stored, because 1e12 /
            // s^2 would turn -2 into the constant of a rising line.
            calibrator.ComputeFunctionalCoefficients(tofData(kLine, {1000, -2, 0}, false), vc::makeCalibrationMode(3));
        }),
        "Fit resulted in negative c1 coefficient.");
    // A vanishing slope is not an error: the stored c1 becomes 0.
    auto data = vc::makeCalibrationDataTOF();
    data->SetReferenceMasses({100, 400});
    // The abscissas are 10 and 20, so the fitted slope is 5e-9. The plain formula would store
    // about 4e28 for it; the expected c1 is 0 instead, which tof1Of and tof2Of read back as slope
    // 0. No functional constants are set, so mode 19 has to work without start values.
    data->SetRawValues({100 + 5e-9 * 10, 100 + 5e-9 * 20});
    const auto constants = boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalTOF1>(
        calibrator.ComputeFunctionalCoefficients(data, vc::makeCalibrationMode(19)));
    EXPECT_EQ(constants->GetC1(), 0.0);
    EXPECT_NEAR(constants->GetC0(), 100.0, 1e-9);
}

/// Calibrants with one bad raw value: the robust fit takes over from ten calibrants on.
TEST(CalibratorTOFTest, RobustFitFromTenCalibrants) {
    // Returns how far the fitted slope lies from 1000 when n calibrants, spaced 200 apart from
    // mass 100, include one raw value that is 50 too high.
    const Model truth{200, 1000, 0.5};
    auto deviation = [&](std::size_t n) {
        std::vector<double> masses;
        for (std::size_t i = 0; i < n; ++i) masses.push_back(100.0 + 200.0 * static_cast<double>(i));
        auto data = tofData({0, 500, 0}, truth, false, masses);
        auto raws = data->GetRawValues();
        // The bad value sits in the middle: index 4 (mass 900) of nine calibrants, index 5 (mass
        // 1100) of ten. The corrupted list has to be set again because the change is made on a
        // local vector.
        raws[n / 2] += 50.0;
        data->SetRawValues(raws);
        const Model got = tof1Of(CalibratorTOF().ComputeFunctionalCoefficients(data, vc::makeCalibrationMode(4)));
        return std::fabs(got.s - truth.s);
    };
    // The two limits pin the switch between nine and ten calibrants: the ordinary fit is pulled by
    // the bad value, the robust one nearly ignores it. Moving the threshold in either direction
    // breaks one of the two checks.
    EXPECT_GT(deviation(9), 0.1);
    EXPECT_LT(deviation(10), 1e-3);
}

TEST(CalibratorTOFTest, DegenerateRobustFitKeepsStartValues) {
    // Ten calibrants of only two distinct masses: the robust fit is singular and not taken.
    std::vector<double> masses;
    // The abscissas are just 20 and 30. Any number of repeats of two points leaves a parabola
    // undetermined, so reaching ten calibrants selects the robust fit without giving it enough
    // information.
    for (int i = 0; i < 10; ++i) masses.push_back(i % 2 == 0 ? 400.0 : 900.0);
    const Model start{200, 1000, 0.5};
    const auto tof1 = tofData(start, start, false, masses);
    // Calibrate also builds the transformator, so the constants left after the refused fit must
    // still be usable for that.
    EXPECT_NO_THROW(CalibratorTOF().Calibrate(tof1, vc::makeCalibrationMode(4)));
    const auto tof2 = tofData(start, start, true, masses);
    EXPECT_NO_THROW(CalibratorTOF2().Calibrate(tof2, vc::makeCalibrationMode(4)));
}

TEST(CalibratorTOF2Test, ModeDispatch) {
    // The three truths separate the extra TOF2 terms: a cubic term alone, a shift alone, and both
    // together, so that a mode refitting the wrong one of them cannot reach its expected model.
    const Model cubic{200, 1000, 0.5, 1e-4, 0.0};
    const Model shifted{200, 1000, 0.5, 0.0, 0.3};
    const Model cubicShifted{200, 1000, 0.5, 2e-4, 0.3};
    // Modes 1, 2, 4 and 12 keep c3, hence the true 1e-4 in their start. Mode 11 must clear c2 and
    // c3, mode 20 also the shift of 0.1, and mode 21 a shift of 0.2. Modes 14, 15, 16 and 22 have
    // to find the shift from 0, which leaves the coefficients less sharply determined, so their
    // tolerance is 2e-3.
    const ModeCase cases[] = {
        {1, cubic, {0, 1000, 0.5, 1e-4, 0}, cubic, 1e-6},
        {2, cubic, {200, 900, 0.5, 1e-4, 0}, cubic, 1e-6},
        {3, kLine, {0, 500, 0, 0, 0}, kLine, 1e-6},
        {4, cubic, {0, 500, 0, 1e-4, 0}, cubic, 1e-6},
        {5, kQuadratic, {0, 500, 0, 0, 0}, kQuadratic, 1e-6},
        {6, kQuadratic, {0, 500, 0, 0, 0}, kQuadratic, 1e-6},
        {7, kQuadratic, {0, 500, 0, 0, 0}, kQuadratic, 1e-6},
        {11, kLine, {0, 500, 0.3, 1e-4, 0}, kLine, 1e-6},
        {12, cubic, {190, 1000, 0.5, 1e-4, 0}, cubic, 1e-6},
        {14, cubicShifted, {0, 500, 0, 0, 0}, cubicShifted, 2e-3},
        {15, shifted, {0, 500, 0, 0, 0}, shifted, 2e-3},
        {16, cubicShifted, {0, 500, 0, 0, 0}, cubicShifted, 2e-3},
        {19, kQuadratic, {0, 500, 0, 0, 0}, kQuadratic, 1e-5},
        {20, kLine, {0, 500, 0.2, 1e-4, 0.1}, kLine, 1e-6},
        {21, kQuadratic, {0, 500, 0, 0, 0.2}, kQuadratic, 1e-6},
        {22, cubicShifted, {0, 500, 0, 0, 0}, cubicShifted, 2e-3},
    };
    CalibratorTOF2 calibrator;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto data = tofData(c.start, c.truth, true);
        const auto constants = calibrator.ComputeFunctionalCoefficients(data, vc::makeCalibrationMode(c.mode));
        EXPECT_EQ(constants->GetCalibMode(), c.mode);
        expectModel(tof2Of(constants), c.expected, c.tolerance);
        const auto t = calibrator.Calibrate(data, vc::makeCalibrationMode(c.mode));
        EXPECT_EQ(t->GetTransformatorType(), 12);
        // Small errors in offset, slope and shift can offset one another, so the curve itself is
        // held to 0.01 even where the single coefficients have wide limits.
        EXPECT_NEAR(t->MassToRaw(700.0), c.truth.raw(700.0), 1e-2);
    }
    const auto data = tofData(cubic, cubic, true);
    // Unlike the TOF calibrator, this one throws invalid_argument and puts the refused number into
    // the text, so callers that catch by type see different errors from the two.
    for (int unknown : {0, 8, 9, 17}) {
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { calibrator.ComputeFunctionalCoefficients(data, vc::makeCalibrationMode(unknown)); }),
                  "CalibratorTOF2::ComputeFunctionalCoefficients: Unknown calibration mode (" +
                      std::to_string(unknown) + ")");
    }
}

TEST(CalibratorTOF2Test, Mode14ByCalibrantCount) {
    const Model truth{200, 1000, 0.5, 0.0, 0.3};
    // The c3 of 7e-5 is a marker that the truth does not contain. Finding exactly this value
    // afterwards shows that c3 was held, 0 that it was cleared, and anything else that it was
    // refitted.
    const Model start{0, 500, 0, 7e-5, 0.0};
    CalibratorTOF2 calibrator;
    // Every call builds new data from the same start, so the result for one calibrant count cannot
    // influence the next.
    auto fit = [&](std::vector<double> masses) {
        return tof2Of(
            calibrator.ComputeFunctionalCoefficients(tofData(start, truth, true, masses), vc::makeCalibrationMode(14)));
    };
    // Three calibrants: the quadratic regression over the unshifted abscissa; c3 and c4 keep their start values.
    const Model three = fit({200, 800, 1800});
    EXPECT_EQ(three.c3, 7e-5);
    EXPECT_EQ(three.c4, 0.0);
    // Four: the quadratic shift fit (c3 kept); five: the cubic one (c3 refitted).
    const Model four = fit({200, 500, 1000, 1800});
    EXPECT_EQ(four.c3, 7e-5);
    // The limits are wide because c3 is held at 7e-5 while the data has no cubic term; the shift
    // takes up part of that difference.
    EXPECT_NEAR(four.c4, 0.3, 0.05);
    const Model five = fit({200, 500, 900, 1300, 1800});
    EXPECT_NE(five.c3, 7e-5);
    // Five calibrants are just as many as the unknowns c0, slope, c2, c3 and c4, so nothing is
    // left over to average out errors.
    EXPECT_NEAR(five.c4, 0.3, 0.1);
    // Two: a straight line by regression, c3 cleared.
    const Model two = fit({200, 1800});
    EXPECT_EQ(two.c3, 0.0);
    EXPECT_EQ(two.c2, 0.0);
}

TEST(CalibratorTOF2Test, InputChecks) {
    // Two inputs are wrong at once: two weights and a single negative raw value for three masses.
    // The text expected below therefore fixes the order of the checks, not just that there is an
    // error.
    auto data = tofData(kQuadratic, kQuadratic, true, {100, 200, 300});
    data->SetWeights({1, 1});
    data->SetRawValues({-1});  // would fail validation, but the weights come first
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { CalibratorTOF2().ComputeFunctionalCoefficients(data, vc::makeCalibrationMode(16)); }),
              "Size of weights vector doesn't match.");

    // This data has masses and raw values but no functional constants. It serves the
    // missing-constants checks and later stands in as TOF data handed to the HPC calibrator.
    auto bare = vc::makeCalibrationDataTOF();
    bare->SetReferenceMasses({100, 400});
    bare->SetRawValues({10, 20});
    // Both modes adjust a calibration that already exists, offset or slope, so without functional
    // constants there is nothing to adjust and they must refuse.
    for (int mode : {12, 13}) {
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { CalibratorTOF2().ComputeFunctionalCoefficients(bare, vc::makeCalibrationMode(mode)); }),
                  "CalibratorTOF2::ComputeFunctionalCoefficients:: fails due to missing funcConsts");
    }
    // Without start constants mode 18 changes nothing.
    const Model none = tof2Of(CalibratorTOF2().ComputeFunctionalCoefficients(bare, vc::makeCalibrationMode(18)));
    EXPECT_EQ(none.c4, 0.0);

    // Calibrant data of another kind is refused.
    class OtherData : public vc::ICalibrationData {
    public:
        std::unique_ptr<vc::ICloneable> Clone() const override { return std::make_unique<OtherData>(*this); }
        std::vector<double> GetRawValues() const override { return {}; }
        void SetRawValues(const std::vector<double>&) override {}
        std::vector<double> GetReferenceMasses() const override { return {}; }
        void SetReferenceMasses(const std::vector<double>&) override {}
        vc::ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const override { return {}; }
        void SetPhysicalConstants(vc::ICalibrationConstantsPhysicalPtr) override {}
    };
    // This object implements the general data interface but neither the TOF nor the HPC one. Each
    // calibrator needs its own kind of data and must refuse by type, even with a mode it supports.
    const auto other = boost::make_shared<OtherData>();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { CalibratorTOF2().Calibrate(other, vc::makeCalibrationMode(3)); }),
              "Expected ICalibrationDataTOF.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { CalibratorTOF().Calibrate(other, vc::makeCalibrationMode(3)); }),
              "Expected ICalibrationDataTOF.");
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { vc::makeCalibratorHPC()->Calibrate(other, vc::makeCalibrationMode(0)); }),
              "Expected ICalibrationDataHPC.");
    // TOF data is no substitute for HPC data either; the HPC calibrator has to refuse it although
    // it fits a TOF model itself.
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { vc::makeCalibratorHPC()->Calibrate(bare, vc::makeCalibrationMode(0)); }),
        "Expected ICalibrationDataHPC.");
}

// Builds the existing calibration that Recalibrate starts from, with the same physical constants
// as tofData. Without tof2, c3 and c4 of the model are silently dropped.
vc::ICalibrationTransformatorPtr transformatorOf(const Model& m, bool tof2) {
    const auto factory = vc::makeCalibrationTransformatorFactory();
    if (tof2) {
        return factory->createTransformator(vc::makeConstantsFunctionalTOF2(m.c0, m.storedC1(), m.c2, m.c3, m.c4),
                                            vc::makeConstantsPhysicalTOF(0.0, 1.0));
    }
    return factory->createTransformator(vc::makeConstantsFunctionalTOF1(m.c0, m.storedC1(), m.c2),
                                        vc::makeConstantsPhysicalTOF(0.0, 1.0));
}

// Here current is the calibration already in use, and truth both generates the new raw values and
// is the result expected.
struct RecalCase {
    int mode;
    bool tof2;
    Model current;
    Model truth;
    double tolerance;
};

TEST(RecalibrateTest, ModeDispatch) {
    const Model cubic{200, 1000, 0.5, 1e-4, 0};
    // Recalibration keeps the higher terms where calibration drops them: mode 3 moves offset and
    // slope from 150 and 980 but holds c2 = 0.5 and c3, whereas mode 3 of Calibrate clears c2.
    // Mode 12 changes the offset alone, mode 2 the slope alone.
    const RecalCase cases[] = {
        {2, false, {200, 980, 0.5}, kQuadratic, 1e-6},    {3, false, {150, 980, 0.5}, kQuadratic, 1e-6},
        {6, false, {0, 500, 0}, kQuadratic, 1e-6},        {11, false, {0, 500, 0}, kLine, 1e-6},
        {12, false, {150, 1000, 0.5}, kQuadratic, 1e-6},  {2, true, {200, 980, 0.5, 1e-4, 0}, cubic, 1e-6},
        {3, true, {150, 980, 0.5, 1e-4, 0}, cubic, 1e-6}, {12, true, {150, 1000, 0.5, 1e-4, 0}, cubic, 1e-6},
    };
    for (const RecalCase& c : cases) {
        // The trace number adds 100 for TOF2, so 103 in a failure means mode 3 on a TOF2
        // transformator.
        SCOPED_TRACE(c.mode + (c.tof2 ? 100 : 0));
        const auto current = transformatorOf(c.current, c.tof2);
        const auto calibrator = vc::createCalibrator(*current);
        const auto result = calibrator->Recalibrate(*current, kMasses, c.truth.raws(kMasses), modeId(c.mode));
        expectModel(c.tof2 ? tof2Of(result->GetFunctionalConstants()) : tof1Of(result->GetFunctionalConstants()),
                    c.truth, c.tolerance);
        EXPECT_EQ(result->GetTransformatorType(), c.tof2 ? 12 : 1);
    }
    // Mode 13 scales the slope by the ratio of the mean raw values (exact without offset and c2).
    const Model pure{0, 1000, 0};
    for (bool tof2 : {false, true}) {
        const auto current = transformatorOf({0, 990, 0}, tof2);
        // Without offset every raw value is proportional to the slope, so the ratio of the means
        // is 1000 / 990 and 990 becomes 1000 up to rounding.
        const auto result =
            vc::createCalibrator(*current)->Recalibrate(*current, kMasses, pure.raws(kMasses), modeId(13));
        EXPECT_NEAR((tof2 ? tof2Of(result->GetFunctionalConstants()) : tof1Of(result->GetFunctionalConstants())).s,
                    1000.0, 1e-9);
    }
    const auto tof1 = transformatorOf(kQuadratic, false);
    const auto tof2 = transformatorOf(kQuadratic, true);
    // The sum 13 + 9 is mode 22, which TOF2 recalibration supports and TOF1 does not. Modes 1, 4
    // and 19 are valid for Calibrate but not here, so the two dispatch lists differ.
    for (int unsupported : {1, 4, 13 + 9, 19}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      vc::createCalibrator(*tof1)->Recalibrate(*tof1, kMasses, kQuadratic.raws(kMasses),
                                                               modeId(unsupported));
                  }),
                  "Recalibration mode not supported.");
    }
    // Modes 6 and 11 are the reverse case: TOF1 recalibration accepts them and TOF2 refuses them.
    for (int unsupported : {6, 11, 1}) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      vc::createCalibrator(*tof2)->Recalibrate(*tof2, kMasses, kQuadratic.raws(kMasses),
                                                               modeId(unsupported));
                  }),
                  "Recalibration mode not supported.");
    }
    // The calibrators are built directly here because createCalibrator would choose the matching
    // one and the mismatch could not occur. Mode 3 is supported by both, so the kind of constants
    // is what causes the error.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { CalibratorTOF().Recalibrate(*tof2, kMasses, kMasses, modeId(3)); }),
              "Expected TOF1 functional constants.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { CalibratorTOF2().Recalibrate(*tof1, kMasses, kMasses, modeId(3)); }),
              "Expected TOF2 functional constants.");
    for (const auto& t : {tof1, tof2}) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                      vc::createCalibrator(*t)->Recalibrate(*t, {100, 200}, {10}, modeId(3));
                  }),
                  "unequal number of reference masses and raw values");
    }
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  // The rule against a falling line holds for recalibration too, with the same
                  // text as in Calibrate.
                  CalibratorTOF().Recalibrate(*tof1, kMasses, Model{1000, -2, 0}.raws(kMasses), modeId(11));
              }),
              "Fit resulted in negative c1 coefficient.");
}

TEST(RecalibrateTest, Tof2Mode22) {
    const Model truth{200, 1000, 0.5, 1e-4, 0.3};
    const auto current = transformatorOf({190, 990, 0.5, 1e-4, 0.3}, true);
    const std::vector<double> four{200, 600, 1100, 1800};
    CalibratorTOF2 calibrator;
    // Mode 22 has five unknowns and four calibrants are too few, so it falls back to mode 3.
    // Offset and slope are then refitted, and the result must equal that of mode 3 asked for
    // directly.
    const auto by22 = calibrator.Recalibrate(*current, four, truth.raws(four), modeId(22));
    const auto by3 = calibrator.Recalibrate(*current, four, truth.raws(four), modeId(3));
    EXPECT_TRUE(by22->GetFunctionalConstants()->IsEqual(by3->GetFunctionalConstants()));

    const auto full = calibrator.Recalibrate(*current, kMasses, truth.raws(kMasses), modeId(22));
    EXPECT_NEAR(tof2Of(full->GetFunctionalConstants()).c4, 0.3, 0.1);
}

// The count tells a caller from how many calibrants on a mode does its full work instead of a
// reduced one.
TEST(RecalibrateTest, MinimumCalibrantCounts) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The expected counts use two markers: -1 for a mode that is refused with an exception, and -2
    // for the largest 64-bit value, a count no input can reach.
    struct Row {
        int mode;
        long long tof1;  // -1: not supported
        long long tof2;
    };
    // The finite counts equal the number of fitted coefficients: 3 for the parabola of mode 6, 2
    // for the line of mode 11 and 5 for mode 22. Modes 3 and 13 are refused here although
    // Recalibrate accepts them, so support for one call does not imply the other.
    const Row rows[] = {{2, -2, -2}, {6, 3, -1}, {11, 2, -1}, {22, -1, 5}, {3, -1, -1}, {13, -1, -1}};
    CalibratorTOF tof1;
    CalibratorTOF2 tof2;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        const vc::ICalibrator* calibrators[] = {&tof1, &tof2};
        const long long expected[] = {r.tof1, r.tof2};
        for (int k = 0; k < 2; ++k) {
            if (expected[k] == -1) {
                EXPECT_EQ(messageOf<std::runtime_error>(
                              [&] { calibrators[k]->getMinNumCalibrantsForFullRecal(modeId(r.mode)); }),
                          "Recalibration mode not supported.");
            } else if (expected[k] == -2) {
                EXPECT_EQ(calibrators[k]->getMinNumCalibrantsForFullRecal(modeId(r.mode)), max);
            } else {
                EXPECT_EQ(calibrators[k]->getMinNumCalibrantsForFullRecal(modeId(r.mode)),
                          static_cast<std::uint64_t>(expected[k]));
            }
        }
    }
    EXPECT_EQ(max, 18446744073709551615ull);
    const auto hpc = vc::makeCalibratorHPC();
    // The HPC calibrator refuses both the question and the recalibration, with a text of its own;
    // mode 2 is one that both TOF calibrators accept.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { hpc->getMinNumCalibrantsForFullRecal(modeId(2)); }),
              "Recalibration not supported by this calibrator.");
    const auto t = transformatorOf(kQuadratic, false);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { hpc->Recalibrate(*t, kMasses, kMasses, modeId(2)); }),
              "Recalibration not supported by this calibrator.");
}

TEST(CreateCalibratorTest, ByKind) {
    EXPECT_TRUE(boost::dynamic_pointer_cast<CalibratorTOF>(vc::createCalibrator(*transformatorOf(kQuadratic, false))));
    EXPECT_TRUE(boost::dynamic_pointer_cast<CalibratorTOF2>(vc::createCalibrator(*transformatorOf(kQuadratic, true))));
    // A transformator of the FTMS family has no calibrator, and the factory reports that by an
    // exception rather than by a null pointer.
    const auto icr = vc::makeTransformatorFTMS04(vc::makeConstantsFunctionalFTMS04(2e8, 5.0, 4, 0),
                                                 vc::makeConstantsPhysicalFTMS(10000.0, 1e6, 65536));
    EXPECT_THROW(vc::createCalibrator(*icr), std::invalid_argument);
    EXPECT_THAT(messageOf<std::invalid_argument>([&] { vc::createCalibrator(*icr); }), HasSubstr("not implemented"));
}

// ---------------------------------------------------------------- single procedures

using namespace vc::Calibration;

TEST(FitProceduresTest, SingleCalibrantRules) {
    double c0 = 200, k1 = 7, c2 = 3, c3 = 0;
    // The procedures called here take x = sqrt(m) rather than the mass. One point fixes one
    // unknown, so the slope goes through the held offset: (5200 - 200) / 20 = 250, and c2 is
    // cleared.
    fitLine(c0, k1, c2, {20}, {5200});
    EXPECT_DOUBLE_EQ(k1, 250.0);
    EXPECT_EQ(c2, 0.0);
    k1 = 7;
    c2 = 3;
    // The raw value equals the offset, which would make the slope 0. In that case the old slope of
    // 7 is kept, but c2 is cleared all the same.
    fitLine(c0, k1, c2, {20}, {200});
    EXPECT_EQ(k1, 7.0);
    EXPECT_EQ(c2, 0.0);

    k1 = 7;
    // At x = 0 the slope has no influence on the raw value and cannot be derived from it, so it
    // stays as it was.
    fitSlopeOnly(false, c0, k1, c2, c3, {0}, {100});
    EXPECT_EQ(k1, 7.0);

    c0 = 5;
    k1 = 0;
    c2 = 0.5;
    // With a slope of 0 the first argument decides: 2 leaves the offset at 5, while 3 computes it
    // from the remaining terms, 300 - 0.5 * 10^2 = 250.
    fitOffsetOnly(2, c0, k1, c2, c3, {10}, {300});
    EXPECT_EQ(c0, 5.0);
    fitOffsetOnly(3, c0, k1, c2, c3, {10}, {300});
    EXPECT_DOUBLE_EQ(c0, 300 - 0.5 * 100);
}

TEST(FitProceduresTest, TwoCalibrantsAndRegressions) {
    // Holding the cubic term with two calibrants gives the line through them.
    double c0 = 0, k1 = 0, c2 = 5, c3 = 1;
    // The slope is (2200 - 1200) / (20 - 10) = 100 and the offset 1200 - 1000 = 200. The start
    // values c2 = 5 and c3 = 1 must be cleared, since the line alone already passes through both
    // points.
    fitQuadraticHoldingCubic(c0, k1, c2, c3, {10, 20}, {1200, 2200});
    EXPECT_NEAR(k1, 100.0, 1e-9);
    EXPECT_NEAR(c0, 200.0, 1e-7);
    EXPECT_EQ(c2, 0.0);
    EXPECT_EQ(c3, 0.0);

    c0 = k1 = c2 = 9;
    // Four points but two distinct abscissas make the normal equations singular. The result is
    // then all zeros, not the old values of 9, so a caller has to be ready for a slope of 0.
    fitQuadraticByRegression(c0, k1, c2, {1, 1, 2, 2}, {1, 2, 3, 4});
    EXPECT_EQ(c0, 0.0);
    EXPECT_EQ(k1, 0.0);
    EXPECT_EQ(c2, 0.0);
}

/// The second-generation quadratic procedures with one and two calibrants (t = 200 + 100 x + 0.5 x^2).
TEST(FitProceduresTest, CubicModelProceduresWithFewCalibrants) {
    // The meaning of k1 depends on the procedure and the count: the stepwise fit reads it as the
    // squared slope when it holds it, and a fitted k1 is the slope itself.
    struct Coefficients {
        double c0, k1, c2, c3, c4;
    };
    using Procedure = std::function<void(Coefficients&, const std::vector<double>& x)>;
    auto y = [](const std::vector<double>& x) {
        std::vector<double> out;
        for (double v : x) out.push_back(200.0 + 100.0 * v + 0.5 * v * v);
        return out;
    };
    // The unshifted procedure takes masses and forms the root itself, unlike the other two, so it
    // is given x^2 for the same points.
    auto masses = [](const std::vector<double>& x) {
        std::vector<double> out;
        for (double v : x) out.push_back(v * v);
        return out;
    };
    const Procedure stepwise = [&](Coefficients& c, const std::vector<double>& x) {
        fitQuadraticStepwiseCubic(c.c0, c.k1, c.c2, c.c3, x, y(x));
    };
    const Procedure slopeAndQuadratic = [&](Coefficients& c, const std::vector<double>& x) {
        fitSlopeAndQuadraticCubic(c.c0, c.k1, c.c2, c.c3, x, y(x));
    };
    const Procedure unshifted = [&](Coefficients& c, const std::vector<double>& x) {
        fitQuadraticUnshifted(c.c0, c.k1, c.c2, c.c3, c.c4, masses(x), y(x));
    };
    struct Case {
        const char* name;
        Procedure procedure;
        std::vector<double> x;
        Coefficients start, expected;
    };
    // The raw values are 1250 at x = 10 and 2400 at x = 20. One point with offset 200 gives 1050 /
    // 10 = 105; the line through both has slope 115 and offset 100. With c3 held at 1 the reduced
    // values are 5 and -290, so c2 = -295 / 10 = -29.5 and k1 = 5 + 295 = 300.
    const Case cases[] = {
        // One calibrant: the offset under the held slope (k1 = s^2), c2 and c3.
        {"stepwise 1", stepwise, {10}, {0, 1e4, 0.5, 0, 0}, {200, 1e4, 0.5, 0, 0}},
        // One calibrant: the slope through the held offset, no quadratic or cubic term.
        {"slope and quadratic 1", slopeAndQuadratic, {10}, {200, 0, 0.5, 1, 0}, {200, 105, 0, 0, 0}},
        {"unshifted 1", unshifted, {10}, {200, 0, 0.5, 1, 0.3}, {200, 105, 0, 0, 0}},
        // Two calibrants: the straight line through them, no quadratic or cubic term.
        {"stepwise 2", stepwise, {10, 20}, {0, 0, 5, 1, 0}, {100, 115, 0, 0, 0}},
        {"unshifted 2", unshifted, {10, 20}, {0, 0, 5, 1, 0.3}, {100, 115, 0, 0, 0}},
        // Two calibrants with the offset held: slope and quadratic term, the cubic term held at its
        // start value during the fit and cleared after it.
        {"slope and quadratic 2", slopeAndQuadratic, {10, 20}, {200, 0, 5, 0, 0}, {200, 100, 0.5, 0, 0}},
        {"slope and quadratic 2, cubic held", slopeAndQuadratic, {10, 20}, {200, 0, 5, 1, 0}, {200, 300, -29.5, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Coefficients got = c.start;
        c.procedure(got, c.x);
        EXPECT_NEAR(got.c0, c.expected.c0, 1e-6);
        EXPECT_NEAR(got.k1, c.expected.k1, 1e-6);
        EXPECT_NEAR(got.c2, c.expected.c2, 1e-9);
        // The cubic term and the shift are held or cleared but not fitted by these procedures, so
        // they are compared exactly.
        EXPECT_EQ(got.c3, c.expected.c3);
        EXPECT_EQ(got.c4, c.expected.c4);
    }
}

TEST(FitProceduresTest, AdjustmentsThroughATransformator) {
    const auto t = transformatorOf(kQuadratic, false);
    const auto exact = kQuadratic.raws(kMasses);
    double c0 = 200;
    adjustOffset(c0, kMasses, exact, *t);
    EXPECT_NEAR(c0, 200.0, 1e-9);
    std::vector<double> higher(exact);
    for (double& r : higher) r += 10.0;
    // The transformator still describes the original calibration. The mean difference between
    // measured and computed raw values is 10 and is added to the c0 passed in.
    adjustOffset(c0, kMasses, higher, *t);
    EXPECT_NEAR(c0, 210.0, 1e-9);

    std::vector<double> scaled(exact);
    for (double& r : scaled) r *= 1.01;
    double k1 = 1e6;
    // The argument changes its meaning during the call: it goes in as 1e6 and comes out as the
    // slope, 1000 * 1.01 = 1010. A caller has to convert it before storing it again.
    adjustSlope(k1, kMasses, scaled, *t);
    EXPECT_NEAR(k1, 1010.0, 1e-9);
}

TEST(FitProceduresTest, ShiftProceduresByCount) {
    const Model truth{200, 1000, 0.5, 3e-4, 0.3};
    const std::vector<double> four{200, 600, 1100, 1800};
    const std::vector<double> five{200, 500, 900, 1300, 1800};
    double c0 = 0, k1 = 0, c2 = 0, c3 = 9, c4 = 0;
    fitWithShift(c0, k1, c2, c3, c4, four, truth.raws(four), std::vector<double>(4, 1.0));
    // With four calibrants the procedure itself clears c3, whereas mode 14 of the calibrator ends
    // with the start value of c3 for the same count.
    EXPECT_EQ(c3, 0.0);
    // The marker is set again because the first call overwrote it; the other coefficients carry
    // over from that call.
    c3 = 9;
    fitWithShift(c0, k1, c2, c3, c4, five, truth.raws(five), std::vector<double>(5, 1.0));
    EXPECT_NE(c3, 9.0);
}

}  // namespace
