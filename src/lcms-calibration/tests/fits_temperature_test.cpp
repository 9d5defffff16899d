// Primary calibration, the fits and the temperature compensation on calibrations from known constants.

#include "vexo/algorithm/lcms-calibration/calibration_fits.hpp"
#include "vexo/algorithm/lcms-calibration/detail/temperature_compensation.hpp"
#include "vexo/algorithm/lcms-calibration/primary_calibration.hpp"
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"

#include "vexo/testing/log_capture.hpp"

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorLinear.hpp>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexo::algorithm::lcms_calibration {
namespace {

using calibration::ICalibrationTransformatorPtr;
using M = CalibrationModel;

// The function-local static is created on the first call, so the logger is not built during static
// initialization. Later calls return the same object.
const logging::Logger& logger() {
    static const logging::Logger l = logging::Logger::getLogger("vexo.algorithm.LcmsCalibration");
    return l;
}

// The order is deliberately not sorted: fit() takes a prefix, and the first two entries are the
// largest and the smallest mass. A prefix of two or more therefore spans 300 to 1800, and a fit is
// not checked outside its own calibrants.
const std::vector<double> kMasses{1800.0, 300.0, 800.0,  500.0,  1200.0, 1500.0, 650.0, 400.0, 1000.0, 1350.0,
                                  900.0,  700.0, 1100.0, 1650.0, 350.0,  450.0,  550.0, 750.0, 950.0,  1250.0};

// Holds what primaryCalibration writes through its reference arguments. The starting values 99 and
// HPCPolynomialDegree10 match no result these tests expect, so an output left unwritten shows up
// in the comparisons.
struct Fit {
    bool ok = false;
    ICalibrationTransformatorPtr newT, linearT;
    std::uint64_t dof = 99;
    CalibrationModel model = M::HPCPolynomialDegree10;
    bool notEnough = false;
};

// Runs the primary calibration on the first n masses, with a reader whose constants are off from
// the truth by readerPpm. At the defaults the check is sharp: at mass 1000 the reader is off by
// 0.005, while the fit may miss by 0.001 at most.
Fit fit(std::size_t n, const std::vector<CalibrationModel>& models, double readerPpm = 5.0,
        double toleranceFraction = 1e-6) {
    const auto truth = testing::makeTof2Transformator();
    const auto reader = testing::makeTof2Transformator(testing::shiftedByPpm({}, readerPpm));
    // n must not exceed the 20 entries of kMasses, since the end iterator is computed without a
    // bound check.
    const std::vector<double> masses(kMasses.begin(), kMasses.begin() + static_cast<std::ptrdiff_t>(n));
    Fit f;
    f.ok = primaryCalibration(logger(), masses, testing::calibrantSummary(*truth, *reader, masses), models, reader,
                              f.newT, f.linearT, f.dof, f.model, f.notEnough);
    // newT is dereferenced only after success, because a refused calibration need not have set it.
    // Each mass goes through the true transformator to its index and back through the fitted one,
    // so agreement means that the reader's error was removed.
    if (f.ok) {
        for (double m : masses) {
            EXPECT_NEAR(f.newT->DIndexToMass(truth->MassToDIndex(m)), m, m * toleranceFraction) << m;
        }
    }
    return f;
}

const std::vector<CalibrationModel> kDefaultModels{
    M::EnhancedQuadratic,    M::EnhancedCubic,        M::HPCPolynomialDegree6, M::HPCPolynomialDegree7,
    M::HPCPolynomialDegree8, M::HPCPolynomialDegree9, M::HPCPolynomialDegree10};

// Walks down the number of calibrants and pins which model is chosen and when the notEnough flag
// is raised.
TEST(PrimaryCalibrationTest, ShiftedCalibrationIsRecovered) {
    // The five calibrants reach the fits in descending-free, mixed reference order.
    const Fit five = fit(5, kDefaultModels);
    ASSERT_TRUE(five.ok);
    // The quadratic fit leaves 1 degree of freedom from five calibrants, so it uses up four. With
    // four calibrants nothing would be left over, and the call below is refused with the flag set.
    EXPECT_EQ(five.model, M::EnhancedQuadratic);
    EXPECT_EQ(five.dof, 1u);
    EXPECT_EQ(five.newT->GetTransformatorType(), 13);  // TOF2 with temperature compensation

    const Fit four = fit(4, kDefaultModels);
    EXPECT_FALSE(four.ok);
    EXPECT_TRUE(four.notEnough);

    // The same four masses pass when the minimal-peaks variant is requested by name, which accepts
    // 0 degrees of freedom. It is not in kDefaultModels, so the default list does not fall back to
    // it.
    const Fit minimal = fit(4, {M::EnhancedQuadraticMinimalPeaks});
    ASSERT_TRUE(minimal.ok);
    EXPECT_EQ(minimal.model, M::EnhancedQuadraticMinimalPeaks);
    EXPECT_EQ(minimal.dof, 0u);

    // 7 < 6 + 2: no HPC fit. A straight TOF2 line cannot follow the quadratic term exactly.
    const Fit linear = fit(7, {M::HPCPolynomialDegree6, M::Linear}, 0.0, 1e-4);
    // The model list is a set of alternatives: the unusable HPC entry does not end the call, and
    // Linear is taken instead. The tolerance of 1e-4 allows 0.1 at mass 1000, and the reader has
    // no shift here.
    ASSERT_TRUE(linear.ok);
    EXPECT_EQ(linear.model, M::Linear);

    // Degree 6 needs 8 calibrants and degree 7 needs 9 by the same rule, so seven masses satisfy
    // neither. With no other model listed, the call fails and reports too few calibrants.
    const Fit tooFew = fit(7, {M::HPCPolynomialDegree6, M::HPCPolynomialDegree7});
    EXPECT_FALSE(tooFew.ok);
    EXPECT_TRUE(tooFew.notEnough);
}

TEST(PrimaryCalibrationTest, HpcFitTakesTheAicOrder) {
    const Fit hpc = fit(12, kDefaultModels);
    ASSERT_TRUE(hpc.ok);
    // The bounds 6 and 8 are the range that hpcOrderRange(6, 10, 12) gives in the test below. The
    // order within it depends on the fit criterion, so only the range is pinned. The enhanced
    // models come first in the list, yet an HPC model has to win.
    EXPECT_GE(hpc.model.value(), M::HPCPolynomialDegree6);
    EXPECT_LE(hpc.model.value(), M::HPCPolynomialDegree8);
    // A polynomial of order p has p + 1 coefficients, so 12 calibrants leave 12 - p - 1 degrees of
    // freedom, for example 5 at order 6. The order is taken as the enum value less one.
    EXPECT_EQ(hpc.dof, 12u - static_cast<std::uint64_t>(hpc.model.value() - 1) - 1);
}

// Separates "no suitable model" from "too few calibrants". Six points would be enough for the
// quadratic fit on TOF data, so the count is not what makes this call fail.
TEST(PrimaryCalibrationTest, FtIcrWithEnhancedModelsOnlyFailsWithoutTheFlag) {
    const calibration::Transformation::CalibrationTransformatorFactory factory;
    const TrafoPtr icr = factory.createTransformatorIcrFromValues(1000, 4, 0, false, 1e5, 5e5, 0, 100, 2e8);
    CalibrantPeakTable summary;
    // The masses come from the same transformator that is passed as the reader, and the references
    // are copied from them, so the input carries no mass error that could cause the failure.
    for (double index : {100.0, 200.0, 300.0, 400.0, 500.0, 600.0}) {
        summary.push_back(icr->DIndexToMass(index), index, 1e5f, 1e-4);
    }
    std::vector<double> refs(summary.getColumn<tags::MZ>());
    ICalibrationTransformatorPtr newT, linearT;
    std::uint64_t dof = 0;
    CalibrationModel model = M::HPCPolynomialDegree10;
    bool notEnough = true;
    EXPECT_TRUE(isFtmsTransformator(icr));
    EXPECT_FALSE(primaryCalibration(logger(), refs, summary, {M::EnhancedQuadratic, M::EnhancedCubic}, icr, newT,
                                    linearT, dof, model, notEnough));
    // notEnough went in as true, so the call itself must have cleared it. The model must still
    // hold its starting value, since no fit was accepted.
    EXPECT_FALSE(notEnough);
    EXPECT_EQ(model, M::HPCPolynomialDegree10);
}

TEST(HpcOrderTest, OrderRangesAndTies) {
    struct Case {
        std::uint64_t smallest, largest;
        std::size_t n;
        std::uint64_t low, high;
    };
    // With the range 6 to 10, 12 points stop at order 8, 13 at 9, and 20 reach the upper limit of
    // 10. For 5 and 8 points the range collapses to the smallest order instead of becoming empty
    // or reversed.
    for (const Case& c : {Case{6, 10, 8, 6, 6}, Case{6, 10, 12, 6, 8}, Case{6, 10, 20, 6, 10}, Case{6, 10, 5, 6, 6},
                          Case{7, 8, 30, 7, 8}, Case{6, 10, 13, 6, 9}}) {
        EXPECT_EQ(hpcOrderRange(c.smallest, c.largest, c.n), std::make_pair(c.low, c.high)) << c.n;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A tie goes to the earlier position. Comparisons with NaN are false, so a NaN in front is not
    // displaced and gives 0, while a later NaN is passed over: from 2.0 the answer moves to 1.0 at
    // position 2.
    EXPECT_EQ(firstSmallest({3.0, 1.0, 1.0}), 1u);
    EXPECT_EQ(firstSmallest({nan, 1.0, nan}), 0u);
    EXPECT_EQ(firstSmallest({2.0, nan, 1.0}), 2u);

    // Five calibrants reach no order: the HPC fit fails with the order-0 text.
    vexo::testing::LogCapture log;
    auto data = calibration::makeCalibrationDataHPC();
    CalibrationModel model;
    ICalibrationTransformatorPtr holder;
    std::uint64_t dof = 0;
    EXPECT_FALSE(calibrateHpc(logger(), 6, 10, 5, std::vector<double>(5, 1e-4), data, model, holder, dof));
    EXPECT_TRUE(log.has("ERROR",
                        "CalibrationModel::HPCModel: the order 0is not within the defined range of 6-10: hpc "
                        "transformer calibrate failed, most likely the calibration data are not appropriate"))
        << log.text();
}

/// A linear transformator whose mass reaches 5000 at index 3000, counting its conversions.
class CountingTransformator : public calibration::Transformation::CalibrationTransformatorLinear {
public:
    double DIndexToMass(double dindex) const override {
        ++calls;
        // With decreasing set, the mass climbs to about 1667 at index 1000 and then drops to 1,
        // which breaks monotonicity well below mass 5000, inside the range that is examined.
        return decreasing && dindex > 1000 ? 1.0 : 5000.0 * dindex / 3000.0;
    }
    mutable int calls = 0;
    bool decreasing = false;
};

TEST(MonotonicityTest, PairsUpToMass5000) {
    auto counting = boost::make_shared<CountingTransformator>();
    EXPECT_TRUE(isMonotonicTransformator(counting));
    // Two conversions for each of 31 pairs. The count pins how finely and how far the index axis
    // is walked. It has to be read before the next call, because the counter is not reset.
    EXPECT_EQ(counting->calls, 2 * 31);
    counting->decreasing = true;
    EXPECT_FALSE(isMonotonicTransformator(counting));
    EXPECT_FALSE(isMonotonicTransformator(nullptr));
    EXPECT_TRUE(isMonotonicTransformator(testing::makeTof2Transformator()));
}

// Builds one row per temperature set. The peak lists stay empty because the collection tests need
// only the transformators, and each row's transformator carries its own temperatures.
LCMSMap mapWithTemperatures(const std::vector<std::vector<double>>& temperatures, testing::Tof2Constants c = {}) {
    LCMSMap map;
    for (std::size_t s = 0; s < temperatures.size(); ++s) {
        map.push_back(float(s), s, s, PeakList(), testing::makeTof2Transformator(c, temperatures[s]));
    }
    return map;
}

TEST(TemperatureCompensationTest, CollectRefusals) {
    const LCMSMap map = mapWithTemperatures({{26.0, 29.0}, {27.0, 30.0}});
    std::vector<TemperatureCompensationValues> values;
    {
        vexo::testing::LogCapture log;
        EXPECT_FALSE(collectTemperatureCompensationValues(map, nullptr, values, logger()));
        EXPECT_TRUE(log.has("INFO", "no reference transformator available, no temperature compensation possible"));
        EXPECT_FALSE(
            collectTemperatureCompensationValues(map, testing::makePlainTof2Transformator(), values, logger()));
        EXPECT_TRUE(log.has("INFO",
                            "reference transformator has no temperature compensation, no temperature "
                            "compensation possible"));
        EXPECT_TRUE(values.empty());
    }
    {
        testing::Tof2Constants off;
        off.compensationMode = 0;
        vexo::testing::LogCapture log;
        EXPECT_FALSE(collectTemperatureCompensationValues(map, testing::makeTof2Transformator(off), values, logger()));
        EXPECT_TRUE(log.has("TRACE", "no temperature compensation due to mode from instrument"));
        // This refusal still leaves one entry without temperatures, although the map has two rows.
        // Callers must go by the return value and not by whether the vector is empty.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_TRUE(values[0].temperatures.empty());
    }
    {
        testing::Tof2Constants threeSensors;
        threeSensors.referenceTemperatures = {25.0, 28.0, 30.0};
        threeSensors.correctionFactors = {2.0, -1.0, 0.5};
        const LCMSMap three = mapWithTemperatures({{26.0, 29.0, 30.0}}, threeSensors);
        const testing::Tof2Constants two;
        values.clear();
        vexo::testing::LogCapture log;
        // The map's transformators have three sensors and the reference only two, so temperatures
        // and factors could not be paired up.
        EXPECT_FALSE(
            collectTemperatureCompensationValues(three, testing::makeTof2Transformator(two), values, logger()));
        EXPECT_TRUE(log.has("INFO", " (or is zero), no temperature compensation possible")) << log.text();
    }
    // Entries left by a refused call must not count towards the size checked next.
    values.clear();
    EXPECT_TRUE(collectTemperatureCompensationValues(map, testing::makeTof2Transformator(), values, logger()));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].temperatures, (std::vector<double>{27.0, 30.0}));
    EXPECT_EQ(values[1].coefficients, (std::vector<double>{2.0, -1.0}));
}

// Returns the exception text, or an empty string if the averaging went through. Exceptions not
// derived from std::runtime_error escape and fail the calling test.
std::string averagingError(const std::vector<TemperatureCompensationValues>& values,
                           std::vector<std::uint64_t> indices) {
    try {
        TemperatureCompensationValues out;
        getAveragedTemperatures(values, std::move(indices), out);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(TemperatureCompensationTest, Averaging) {
    std::vector<TemperatureCompensationValues> values(6, {{20.0, 20.0}, {1.0, 2.0}});
    values[2].temperatures = {30.0, 40.0};
    values[5].temperatures = {32.0, 44.0};
    values[0].coefficients = {7.0, 8.0};
    TemperatureCompensationValues averaged;
    // The indices are a list, not the ends of a range: (30 + 32) / 2 = 31 and (40 + 44) / 2 = 42,
    // with the 20s of entries 3 and 4 left out. The coefficients come from entry 0, even though it
    // is not averaged.
    getAveragedTemperatures(values, {2, 5}, averaged);
    EXPECT_EQ(averaged.temperatures, (std::vector<double>{31.0, 42.0}));
    EXPECT_EQ(averaged.coefficients, (std::vector<double>{7.0, 8.0}));

    values.resize(5);
    EXPECT_EQ(averagingError(values, {1, 7}), "either index for first spectrum 1 or last spectrum 7 is >= 5");
    EXPECT_EQ(averagingError(values, {3, 1}), "");
    EXPECT_NE(averagingError(values, {1, 9, 3}), "");  // every listed index is checked
    values[3].temperatures = {30.0};
    EXPECT_NE(averagingError(values, {1, 3}).find("calibrant spectrum 3"), std::string::npos);
    values[0].coefficients = {1.0};
    EXPECT_EQ(averagingError(values, {0}), "number of temperatures 2 not consistent with number of coefficients 1");
    TemperatureCompensationValues untouched{{1.0}, {1.0}};
    // With no values at all the function returns without an exception and leaves the output as it
    // was, even though index 0 does not exist.
    getAveragedTemperatures({}, {0}, untouched);
    EXPECT_EQ(untouched.temperatures, std::vector<double>{1.0});
}

TEST(TemperatureCompensationTest, OneCompensatedTransformatorPerSpectrum) {
    testing::Tof2Constants c;
    c.referenceTemperatures = {25.0, 28.0, 30.0};
    c.correctionFactors = {2.0, -1.0, 0.5};
    const auto reference = testing::makeTof2Transformator(c);
    // Only the first sensor differs between the rows, by 0, 1 and 2 degrees from its reference
    // temperature. Row 0 must therefore reproduce the reference mass.
    const std::vector<TemperatureCompensationValues> perSpectrum{{{25.0, 28.0, 30.0}, c.correctionFactors},
                                                                 {{26.0, 28.0, 30.0}, c.correctionFactors},
                                                                 {{27.0, 28.0, 30.0}, c.correctionFactors}};
    std::vector<ICalibrationTransformatorPtr> compensated;
    ASSERT_TRUE(compensateTransformators(logger(), reference, {c.referenceTemperatures, c.correctionFactors},
                                         perSpectrum, compensated));
    ASSERT_EQ(compensated.size(), 3u);
    const double index = reference->MassToDIndex(1000.0);
    EXPECT_NEAR(compensated[0]->DIndexToMass(index), 1000.0, 1e-9);
    // Two degrees on a factor of 2 ppm per degree move the mass by about 4 ppm, in row order.
    const double d1 = compensated[1]->DIndexToMass(index) - 1000.0;
    const double d2 = compensated[2]->DIndexToMass(index) - 1000.0;
    EXPECT_NEAR(d2, 2 * d1, 1e-6);
    EXPECT_NEAR(std::abs(d2), 4e-3, 1e-3);

    // One temperature against two coefficients is refused. An empty request succeeds, and it must
    // also empty the output vector, so that rows from an earlier call do not linger.
    EXPECT_FALSE(compensateTransformators(logger(), reference, {{25.0}, {1.0, 2.0}}, perSpectrum, compensated));
    EXPECT_TRUE(compensateTransformators(logger(), reference, {{}, {}}, {}, compensated));
    EXPECT_TRUE(compensated.empty());
}

TEST(TemperatureCompensationTest, Tof2ConstantsGetTheCompensationForm) {
    ICalibrationTransformatorPtr t = testing::makePlainTof2Transformator();
    // Taken before the call, which changes the transformator behind t. Adding the compensation
    // form must change the type to 13 but leave the conversion as it was.
    const double before = t->DIndexToMass(250000.0);
    ASSERT_TRUE(defineTof2TemperatureCompensation(logger(), t));
    EXPECT_EQ(t->GetTransformatorType(), 13);
    EXPECT_DOUBLE_EQ(t->DIndexToMass(250000.0), before);
    const calibration::Transformation::CalibrationTransformatorFactory factory;
    ICalibrationTransformatorPtr linear = factory.createTransformatorLinearFromCoefficients(1.0, 2.0);
    vexo::testing::LogCapture log;
    EXPECT_FALSE(defineTof2TemperatureCompensation(logger(), linear));
    EXPECT_TRUE(log.has("ERROR", ": tof2 temperature compensation definition failed"));
}

}  // namespace
}  // namespace vexo::algorithm::lcms_calibration
