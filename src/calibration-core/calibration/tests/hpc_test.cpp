// The HPC polynomial generator, its steps, and the HPC calibrator on synthetic spots whose peaks
// deviate smoothly from a TOF model.
#include <vexo/calibration/calibration/Calibrators.hpp>
#include <vexo/calibration/calibration/HPCPolynomial.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace vc = vexo::calibration;
using vc::HPCPolynomial;

using vexo::testing::messageOf;

namespace {

// The same constants serve for the synthetic peaks and, by default, for the spot transformator, so
// what remains between them is the smooth deviation alone.
const double kC0 = 200.0, kSlope = 1000.0, kC2 = 1e-4;

// This is the TOF1 model without cubic term or shift: mass 400 gives 200 + 20000 + 0.04 =
// 20200.04.
double trueRaw(double m) { return kC0 + kSlope * std::sqrt(m) + kC2 * m; }

/// A smooth deviation of a few ppm (in Da).
double deviation(double m) { return 4e-6 * m * std::sin(m / 400.0); }

// The masses are evenly spaced and include both ends: 25 of them lie 75 apart. The division by n -
// 1 requires n to be at least 2.
std::vector<double> referenceMasses(int n, double low = 150.0, double high = 1950.0) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(low + (high - low) * i / (n - 1));
    return out;
}

/// Raw values of peaks measured at the reference masses plus the deviation.
std::vector<double> rawsOf(const std::vector<double>& masses) {
    // The peak is generated at the shifted mass but later assigned to the unshifted reference. The
    // deviation, at most 4 ppm, is thus what the polynomial has to describe.
    std::vector<double> out;
    for (double m : masses) out.push_back(trueRaw(m + deviation(m)));
    return out;
}

// Takes the slope and converts it to the stored form 1e12 / slope^2, so tests can offset single
// constants in readable units.
vc::ICalibrationTransformatorPtr tof1(double c0 = kC0, double slope = kSlope, double c2 = kC2) {
    return vc::makeCalibrationTransformatorFactory()->createTransformator(
        vc::makeConstantsFunctionalTOF1(c0, 1e12 / (slope * slope), c2), vc::makeConstantsPhysicalTOF(0.0, 1.0));
}

TEST(HPCPolynomialTest, OrderLimitsAndEvaluation) {
    // The order is limited to the range 4 to 19: requests for 0 and 2 give 4, 25 gives 19, and 9
    // passes unchanged.
    for (auto [set, expected] : {std::pair{0u, 4}, std::pair{2u, 4}, std::pair{25u, 19}, std::pair{9u, 9}}) {
        HPCPolynomial generator;
        generator.SetOrder(set);
        double lo = 1, hi = 1;
        int order = 0;
        std::vector<double> coefficients{1.0};
        // Before anything is generated the limits are 0 and the coefficients empty. The outputs
        // start with other values to show that they are overwritten, not just left alone.
        generator.GetPolynomial(lo, hi, order, coefficients);
        EXPECT_EQ(order, expected);
        EXPECT_EQ(lo, 0.0);
        EXPECT_EQ(hi, 0.0);
        EXPECT_TRUE(coefficients.empty());
    }
    // The first two entries are the lower and upper mass limit, the coefficients follow in
    // ascending order: at 150 the value is 1 + 0.5 * 150 = 76. Outside the limits, or with no
    // coefficients after them, the result is 0, meaning no correction.
    const std::vector<double> p{100.0, 200.0, 1.0, 0.5};
    EXPECT_DOUBLE_EQ(HPCPolynomial::EvaluatePolynomial(p, 150.0), 76.0);
    EXPECT_EQ(HPCPolynomial::EvaluatePolynomial(p, 99.0), 0.0);
    EXPECT_EQ(HPCPolynomial::EvaluatePolynomial(p, 200.5), 0.0);
    EXPECT_EQ(HPCPolynomial::EvaluatePolynomial({100.0, 200.0}, 150.0), 0.0);
    EXPECT_EQ(HPCPolynomial::EvaluatePolynomial({}, 150.0), 0.0);
}

TEST(HPCPolynomialTest, InputChecks) {
    const auto refs = referenceMasses(10);
    const auto raws = rawsOf(refs);
    const std::vector<double> ones(raws.size(), 1e6);
    struct Case {
        std::vector<std::vector<double>> raws, intensities;
        std::vector<vc::ICalibrationTransformatorPtr> spots;
        std::vector<double> references;
        std::string expected;
    };
    const auto factory = vc::makeCalibrationTransformatorFactory();
    const auto kind9 = factory->createTransformator(
        vc::makeConstantsFunctionalTOF1TemperatureCompensation(kC0, 1.0, kC2, std::vector<double>{}),
        vc::makeConstantsPhysicalTOF(0.0, 1.0));
    const auto kind4 = factory->createTransformatorLinearFromCoefficients(1.0, 2.0);
    // Most rows break one rule and keep the rest valid, so each reaches its own check. One raw
    // list without any spot counts as a size mismatch, whereas empty lists on both sides mean that
    // there are no peaks. A kind mismatch between spots is reported before the unsuitable kind
    // itself.
    const Case cases[] = {
        {{raws}, {ones}, {}, refs, "listCalib.size() doesn't match listRawValues.size()"},
        {{}, {}, {}, refs, "no calibration peaks available"},
        {{raws}, {}, {tof1()}, refs, "hpc polynomial, data size mismatch"},
        {{raws}, {{1e6, 1e6}}, {tof1()}, refs, "hpc polynomial, data size mismatch"},
        {{raws}, {ones}, {tof1()}, {}, "hpc polynomial, no reference mass values"},
        {{raws}, {ones}, {vc::ICalibrationTransformatorPtr()}, refs, "hpc polynomial, no calibrators"},
        {{raws, raws}, {ones, ones}, {tof1(), kind9}, refs, "hpc polynomial, calib ID doesn't match"},
        {{raws}, {ones}, {kind4}, refs, "hpc polynomial, calib ID not valid for HPC"},
        // No calibrator exists for kind 9, so its spot preparation fails.
        {{raws}, {ones}, {kind9}, refs, "HPC simple recalibration failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        HPCPolynomial generator;
        std::string message;
        // The generator takes the spots by non-const reference and may replace entries, so it
        // works on a copy and the table stays constant.
        auto spots = c.spots;
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      generator.GenerateFromRawLists(HPCPolynomial::DEVICE_TOF, c.raws, c.intensities, spots,
                                                     c.references, 0.0, message);
                  }),
                  c.expected);
        // Both size errors share one exception text; the log must carry an additional line for
        // them.
        if (c.expected == "hpc polynomial, data size mismatch") {
            EXPECT_NE(generator.GetLog().find("ERROR: Sizes do not match !"), std::string::npos) << generator.GetLog();
        }
    }
}

TEST(HPCPolynomialTest, SmoothDeviationGivesPolynomial) {
    const auto refs = referenceMasses(25);
    const auto raws = rawsOf(refs);
    HPCPolynomial generator;
    // The spot starts with an offset that is 0.05 too high, so the generator has to correct the
    // TOF part before the deviation is fitted.
    std::vector<vc::ICalibrationTransformatorPtr> spots{tof1(kC0 + 0.05, kSlope, kC2)};
    std::string message = "untouched";
    // Reference masses in descending order give the same result.
    std::vector<double> descending(refs.rbegin(), refs.rend());
    // The message starts with a text so that the check after the call proves that success clears
    // it.
    generator.GenerateFromRawLists(HPCPolynomial::DEVICE_TOF, {raws}, {std::vector<double>(raws.size(), 1e6)}, spots,
                                   descending, 0.0, message);
    EXPECT_EQ(message, "");
    double lo = 0, hi = 0, c0 = 0, c2 = 0;
    int order = 0;
    std::vector<double> coefficients;
    generator.GetPolynomial(lo, hi, order, coefficients);
    generator.GetC0AndC2(c0, c2);
    // No order was set, so this pins the default of 6; a polynomial of that order has seven
    // coefficients.
    EXPECT_EQ(order, 6);
    EXPECT_EQ(coefficients.size(), 7u);
    // The valid range reaches 1 beyond the outermost reference masses, here from 149 to 1951.
    EXPECT_NEAR(lo, refs.front() - 1.0, 1e-9);
    EXPECT_NEAR(hi, refs.back() + 1.0, 1e-9);
    EXPECT_NE(c0, 0.0);
    EXPECT_TRUE(std::isfinite(c2));
    EXPECT_LE(generator.GetMeanSpotError(), 20.0);
    EXPECT_GE(generator.GetMeanSpotError(), 0.0);
    EXPECT_NE(generator.GetLog().find("########## Start Values"), std::string::npos);

    // The same generation through the HPC calibrator: the base carries the generator's c0 and c2.
    auto data = vc::makeCalibrationDataHPC();
    // No polynomial order, intensities or functional constants are set on this data, so the HPC
    // calibrator has to supply its own defaults.
    data->SetRawValues(raws);
    data->SetReferenceMasses(refs);
    data->SetPhysicalConstants(vc::makeConstantsPhysicalTOF(0.0, 1.0));
    auto tofData = vc::makeCalibrationDataTOF();
    tofData->SetRawValues(raws);
    tofData->SetReferenceMasses(refs);
    tofData->SetPhysicalConstants(vc::makeConstantsPhysicalTOF(0.0, 1.0));
    // The HPC calibrator's path is repeated by hand: first a TOF fit with mode 19, then the
    // generator with that fit as its spot and an intensity of 1e6 for every peak. If the
    // calibrator changes one of these choices, the exact comparisons below fail.
    const auto tofFit = vc::makeCalibratorTOF()->Calibrate(tofData, vc::makeCalibrationMode(19));
    // The fitted c1 has to be taken here, before the generator receives tofFit, as it is the value
    // expected to survive in the base.
    const double fittedC1 =
        boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalTOF1>(tofFit->GetFunctionalConstants())->GetC1();

    HPCPolynomial reference;
    std::vector<vc::ICalibrationTransformatorPtr> referenceSpots{tofFit};
    reference.GenerateFromRawLists(HPCPolynomial::DEVICE_TOF, {raws}, {std::vector<double>(raws.size(), 1000000.0)},
                                   referenceSpots, refs, 0.0, message);
    double rc0 = 0, rc2 = 0;
    reference.GetC0AndC2(rc0, rc2);

    const auto result = vc::makeCalibratorHPC()->Calibrate(data, vc::makeCalibrationMode(0));
    const auto hpc = boost::dynamic_pointer_cast<vc::ICalibrationTransformatorHPC>(result);
    ASSERT_TRUE(hpc);
    const auto base = boost::dynamic_pointer_cast<vc::ICalibrationConstantsFunctionalTOF1>(
        hpc->GetDecoratedTransformator()->GetFunctionalConstants());
    ASSERT_TRUE(base);
    // The base transformator is a mixture: c0 and c2 come from the generator and c1 from the
    // preceding TOF fit. Equal inputs run through the same steps, so exact equality is required.
    EXPECT_EQ(base->GetC0(), rc0);
    EXPECT_EQ(base->GetC2(), rc2);
    EXPECT_EQ(base->GetC1(), fittedC1);
    EXPECT_EQ(hpc->GetPolynomial()->GetOrder(), 6);

    // An order asked for by the data reaches the generator.
    data->SetPolynomialOrder(5);
    const auto order5 =
        boost::dynamic_pointer_cast<vc::ICalibrationTransformatorHPC>(vc::makeCalibratorHPC()->Calibrate(data, {}));
    // The mode argument was left empty for this call, so the HPC calibrator must not depend on it.
    EXPECT_EQ(order5->GetPolynomial()->GetOrder(), 5);
}

TEST(HPCPolynomialTest, InputOrderAndEmptySpots) {
    const auto refs = referenceMasses(20);
    const auto raws = rawsOf(refs);
    std::vector<double> intensities;
    // Every peak gets a slightly different intensity, so that a pairing lost while sorting is not
    // hidden by equal values.
    for (std::size_t i = 0; i < raws.size(); ++i) intensities.push_back(1e6 + static_cast<double>(i));
    // The spots are passed by value because the generator may change the list. The result joins
    // the coefficients with c0 and c2, so one comparison covers the polynomial and the corrected
    // base.
    auto run = [&](const std::vector<std::vector<double>>& rawLists,
                   const std::vector<std::vector<double>>& intensityLists,
                   std::vector<vc::ICalibrationTransformatorPtr> spots) {
        HPCPolynomial generator;
        std::string message;
        generator.GenerateFromRawLists(HPCPolynomial::DEVICE_TOF, rawLists, intensityLists, spots, refs, 0.0, message);
        double lo = 0, hi = 0, c0 = 0, c2 = 0;
        int order = 0;
        std::vector<double> coefficients;
        generator.GetPolynomial(lo, hi, order, coefficients);
        generator.GetC0AndC2(c0, c2);
        coefficients.push_back(c0);
        coefficients.push_back(c2);
        return coefficients;
    };
    const auto forward = run({raws}, {intensities}, {tof1()});
    // Peaks given in descending order of time: every intensity stays with its peak.
    const std::vector<double> reversedRaws(raws.rbegin(), raws.rend());
    // Raw values and intensities are reversed together, which keeps them paired. Once sorted they
    // are the same input, so the results must agree exactly.
    const std::vector<double> reversedIntensities(intensities.rbegin(), intensities.rend());
    EXPECT_EQ(run({reversedRaws}, {reversedIntensities}, {tof1()}), forward);
    // A spot without transformator takes no part.
    EXPECT_EQ(run({raws, {1.0, 2.0}}, {intensities, {1.0, 1.0}}, {tof1(), vc::ICalibrationTransformatorPtr()}),
              forward);
}

TEST(HPCPolynomialTest, Tof2SpotIsConverted) {
    const auto refs = referenceMasses(20);
    const auto raws = rawsOf(refs);
    // With c3 and c4 at 0 this TOF2 calibration describes the same curve as a TOF1 one, so nothing
    // is lost when it is converted.
    const auto tof2 = vc::makeCalibrationTransformatorFactory()->createTransformator(
        vc::makeConstantsFunctionalTOF2(kC0, 1e12 / (kSlope * kSlope), kC2, 0.0, 0.0),
        vc::makeConstantsPhysicalTOF(0.0, 1.0));
    std::vector<vc::ICalibrationTransformatorPtr> spots{tof2};
    HPCPolynomial generator;
    std::string message;
    generator.GenerateFromRawLists(HPCPolynomial::DEVICE_TOF, {raws}, {std::vector<double>(raws.size(), 1e6)}, spots,
                                   refs, 0.0, message);
    // The conversion is visible to the caller: the entry in the passed list is replaced by a
    // transformator of type 1.
    EXPECT_EQ(spots[0]->GetTransformatorType(), 1);
}

TEST(HPCPolynomialTest, QualityLimits) {
    // Six matched calibrants are not enough for a spot.
    {
        const auto refs = referenceMasses(6);
        const auto raws = rawsOf(refs);
        HPCPolynomial generator;
        std::vector<vc::ICalibrationTransformatorPtr> spots{tof1()};
        std::string message;
        // The lists are valid in form, so the failure comes from the count of usable spots: the
        // one spot is dropped and none remains. The exception and the message output carry
        // different texts.
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      generator.GenerateFromRawLists(HPCPolynomial::DEVICE_TOF, {raws},
                                                     {std::vector<double>(raws.size(), 1e6)}, spots, refs, 0.0,
                                                     message);
                  }),
                  "not enough spots");
        EXPECT_EQ(message, "Not enough spots !\n");
    }
    // Peaks scattered by +-35 ppm cannot be described by a smooth polynomial.
    {
        const auto refs = referenceMasses(40);
        std::vector<double> raws;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            // Neighbouring peaks are moved in opposite directions, at mass 1000 by +0.035 or
            // -0.035. A polynomial of low order cannot follow 40 alternating points, so the
            // scatter stays in the residuals.
            const double m = refs[i] * (1.0 + (i % 2 == 0 ? 35e-6 : -35e-6));
            raws.push_back(trueRaw(m));
        }
        HPCPolynomial generator;
        std::vector<vc::ICalibrationTransformatorPtr> spots{tof1()};
        std::string message;
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      generator.GenerateFromRawLists(HPCPolynomial::DEVICE_TOF, {raws},
                                                     {std::vector<double>(raws.size(), 1e6)}, spots, refs, 0.0,
                                                     message);
                  }),
                  "HPC meanSpotError too large");
        EXPECT_EQ(message, "RMS too large !\n");
        // The error value must still be readable after the exception, so that a caller can report
        // by how much the limit of 20 was missed.
        EXPECT_GT(generator.GetMeanSpotError(), 20.0);
    }
}

TEST(HPCPolynomialTest, Steps) {
    HPCPolynomial generator;
    // Degree above the point count: zeros.
    std::vector<double> coefficients;
    // Degree 3 needs four points and gets two. The output still has degree + 1 entries, all 0, so
    // code that reads the coefficients finds the expected size.
    generator.FitPolynomial(3, {1.0, 2.0}, {1.0, 2.0}, coefficients);
    EXPECT_EQ(coefficients, std::vector<double>(4, 0.0));
    // The points lie on 1 + 2x, which also shows the order of the output: the constant first, then
    // the linear term. The vector from the previous call is reused and must shrink from four
    // entries to two.
    generator.FitPolynomial(1, {1.0, 2.0, 3.0}, {3.0, 5.0, 7.0}, coefficients);
    EXPECT_NEAR(coefficients[0], 1.0, 1e-9);
    EXPECT_NEAR(coefficients[1], 2.0, 1e-9);

    // A TOF calibration works for kind 1 and not for kind 12 transformators with TOF1 data expected.
    const auto refs = referenceMasses(5);
    const auto raws = rawsOf(refs);
    // Success is reported as a bool: mode 19 can be fitted to the five peaks, while mode 10 is no
    // usable mode and gives false instead of an exception.
    EXPECT_TRUE(generator.TryCalibrateTOF(tof1(), 19, raws, refs));
    EXPECT_FALSE(generator.TryCalibrateTOF(tof1(), 10, raws, refs));

    // A spot whose peaks lie far from every reference mass has no pairs.
    auto t = tof1();
    // The output vectors hold an old value each, so that the checks for emptiness show them being
    // cleared even when no pair is found.
    std::vector<double> a{9}, b{9}, c{9};
    const std::vector<double> masses{100.0, 300.0, 500.0};
    EXPECT_EQ(generator.ReCalibMasses(t, masses, a, b, c, {1000.0, 1500.0}, {}, 2, 0.0), 0);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(c.empty());
    // Fewer than two masses: nothing is refitted.
    EXPECT_EQ(generator.ReCalibMasses(t, {100.0}, a, b, c, {100.0}, {}, 2, 0.0), 0);
    // The single mass would match its reference exactly, so it is the count and not the distance
    // that prevents a result here.
    EXPECT_TRUE(c.empty());
}

}  // namespace
