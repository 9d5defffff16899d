/*
 * Checks the conversions between index, raw value and mass for the TOF, TOF2, FTMS, linear and ion
 * trap transformators, and for what is wrapped around them or built from them: HPC correction,
 * bounds checkers and temperature compensation. An index becomes a raw value through the physical
 * constants and the index offset, and the raw value becomes a mass through the functional
 * constants; the inverse runs backwards. Batch forms are held against the single-value forms,
 * including how they report failures. Many expected values are small numbers that can be worked
 * out by hand.
 */
#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOFTemperatureCompensation.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationPolynomialSimple.hpp>
#include <vexo/calibration/transformation/CalibrationTemperatureCompensator.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorBoundsChecker.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorLinear.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorTOF.hpp>
#include <vexo/calibration/transformation/MeasurementModeInfo.hpp>
#include <vexo/calibration/transformation/ftms/CalibrationTransformatorFTMS.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/hpc/HpcCorrectionFunction.hpp>
#include <vexo/calibration/transformation/monotonic_range.hpp>
#include <vexo/calibration/transformation/tof2/CalibrationTransformatorTOF2.hpp>
#include <vexo/testing/exceptions.hpp>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace vexo::calibration;
using namespace vexo::calibration::Transformation;
using vexo::testing::messageOf;

namespace {

// The same failure can show up under two texts: a single conversion reports the specific one,
// while a vector of 100 values reports the general one below.
const char* const kComplex = "complex valued solution in computation due to invalid calibration constants/value range";
const char* const kBatchFailed = "Transformation failed, most likely due to bad calibration constants.";

/// TOF1 constants whose view shows c0 and k = a1 (stored c1 = 1e12 / k).
ICalibrationTransformatorPtr tof1(double c0, double k, double c2, double delay = 0, double base = 1) {
    auto f = makeConstantsFunctionalTOF1(c0, 1e12 / k, c2);
    auto p = makeConstantsPhysicalTOF(delay, base);
    // An exact 0 selects the linear class. A quadratic object with c2 = 0 has to be built
    // directly, as WorkedValues does, and does not compare equal to a linear one because the
    // classes differ.
    if (c2 == 0) return boost::make_shared<CalibrationTransformatorTOFLinear>(f, p);
    return boost::make_shared<CalibrationTransformatorTOFQuadratic>(f, p);
}

// Unlike in tof1, the caller names the class, so a model can be built whatever c2 and c3 are.
// Delay 0 and base 1 make index and raw value the same number.
template <class T>
ICalibrationTransformatorPtr tof2(double c0, double k, double c2, double c3, double shift) {
    return boost::make_shared<T>(makeConstantsFunctionalTOF2(c0, 1e12 / k, c2, c3, shift),
                                 makeConstantsPhysicalTOF(0, 1));
}

}  // namespace

TEST(TofTransformators, WorkedValues) {
    auto lin = tof1(10, 4, 0, 1000, 0.5);
    // Time is c0 + sqrt(k * mass): 10 + sqrt(400) = 30. Below c0 the square keeps its sign, so
    // time 6 gives -(4 * 4) / 4 = -4 and the mapping stays invertible there.
    EXPECT_DOUBLE_EQ(lin->MassToRaw(100), 30);
    EXPECT_DOUBLE_EQ(lin->RawToMass(30), 100);
    EXPECT_DOUBLE_EQ(lin->RawToMass(6), -4);
    EXPECT_DOUBLE_EQ(lin->MassToRaw(-4), 6);
    // Raw is delay + base * (index + offset): 1000 + 0.5 * 10 = 1005, and 1006 once the offset is
    // 2. Backwards, 5.3 / 0.5 = 10.6, which rounds to index 11.
    EXPECT_EQ(lin->IndexToRaw(10), 1005);
    EXPECT_NEAR(lin->RawToDIndex(1005.3), 10.6, 1e-9);
    EXPECT_EQ(lin->RawToIndex(1005.3), 11);
    lin->SetIndexOffset(2);
    EXPECT_EQ(lin->IndexToRaw(10), 1006);

    // With s = sqrt(mass) the time is s - 0.1 * s * s. It peaks at s = 5 with 2.5, hence mass 25
    // for time 2.5, mirrored for negative times, and no real solution for time 3.
    auto quad = tof1(0, 1, -0.1);
    EXPECT_DOUBLE_EQ(quad->RawToMass(2.5), 25);
    EXPECT_DOUBLE_EQ(quad->RawToMass(-2.5), -25);
    EXPECT_DOUBLE_EQ(quad->MassToRaw(25), 2.5);
    // Solving s - 0.1 * s * s = 1 for the smaller root gives s = 1.1270167, and its square is
    // 1.2701665.
    EXPECT_NEAR(quad->RawToMass(1), 1.2701665, 1e-7);
    EXPECT_NEAR(quad->MassToRaw(quad->RawToMass(1)), 1, 1e-12);
    EXPECT_EQ(messageOf<std::logic_error>([&] { quad->RawToMass(3); }), kComplex);

    // Quadratic with c2 = 0 equals the linear class.
    auto q0 = boost::make_shared<CalibrationTransformatorTOFQuadratic>(makeConstantsFunctionalTOF1(10, 1e12 / 4, 0),
                                                                       makeConstantsPhysicalTOF(0, 1));
    auto l0 = tof1(10, 4, 0);
    for (double t : {-50.0, 0.0, 10.0, 11.5, 1e4})
        EXPECT_NEAR(q0->RawToMass(t), l0->RawToMass(t), 1e-9 * (1 + std::fabs(t)));
}

TEST(TofTransformators, BatchFailuresSerialAndParallel) {
    auto quad = tof1(0, 1, -0.1);
    for (std::size_t n : {99u, 100u}) {
        std::vector<double> raws(n, 1.0);
        // Time 3 lies above the peak of 2.5 and cannot be converted; the other points can.
        raws[n / 2] = 3.0;
        std::vector<double> out;
        // With 99 points the error of the failing point comes through unchanged, with 100 points
        // the batch reports its own text. The handler below takes the common base std::exception,
        // so it serves both.
        const std::string expected = n < 100 ? kComplex : kBatchFailed;
        try {
            quad->RawToMass(raws, out);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), expected) << n;
        }
        // The output vector already has its full size when the exception arrives, so its size says
        // nothing about success.
        EXPECT_EQ(out.size(), n);
    }
    // Inside a parallel region every batch runs serially and reports the point's own error.
    std::string inside;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        {
            // One thread of the region does the work under omp single. messageOf catches the
            // exception before the region ends, which OpenMP requires of exceptions thrown inside
            // it.
            std::vector<double> raws(500, 1.0);
            raws[250] = 3.0;
            inside = messageOf<std::logic_error>([&] { quad->RawToMass(raws); });
        }
    }
    EXPECT_EQ(inside, kComplex);
}

TEST(TofTransformators, SerialAndParallelPathsAgree) {
    auto quad = tof1(0.5, 3.2e3, 1e-4, 100, 0.25);
    // The two sizes lie on either side of the limit where the failure report changes. The
    // comparisons are exact, so a batch may not use a formula that rounds differently from the
    // single conversion.
    for (std::size_t n : {99u, 100u}) {
        std::vector<double> d(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = 17.0 * i + 0.3;
        std::vector<double> masses;
        quad->DIndexToMass(d, masses);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(masses[i], quad->DIndexToMass(d[i]));
        std::vector<int> idx;
        quad->MassToIndex(masses, idx);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(idx[i], quad->MassToIndex(masses[i]));
        // One vector as input and output converts in place.
        std::vector<double> same = d;
        quad->DIndexToMass(same, same);
        EXPECT_EQ(same, masses);
    }
    for (int n : {7, 8}) {
        // The value 42 must vanish: the range form replaces the content and sets the size to last
        // - first + 1, both ends included.
        std::vector<double> range{42.0};
        quad->IndexRangeToMassRange(3, 3 + n - 1, range);
        ASSERT_EQ(range.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(range[i], quad->IndexToMass(3 + i));
    }
    std::vector<double> v;
    // An end below the start is refused rather than treated as an empty range. The quoted phrase
    // is 23 characters long, so the second check makes sure that nothing follows it in the
    // message.
    const std::string msg = messageOf<std::invalid_argument>([&] { quad->IndexRangeToMassRange(10, 5, v); });
    EXPECT_NE(msg.find("last = 5 and first = 10"), std::string::npos) << msg;
    EXPECT_EQ(msg.substr(msg.size() - 23), "last = 5 and first = 10");
}

TEST(TofTransformators, IndexRoundingAndOffset) {
    auto lin = boost::make_shared<CalibrationTransformatorLinear>();
    // The results match adding 0.5 and cutting towards zero: -0.7 becomes -0.2 and so 0, -1.6
    // becomes -1.1 and so -1. Values beyond int stop at its limits, and NaN becomes INT_MIN.
    const std::pair<double, int> cases[] = {
        {2.5, 3},   {2.4999, 2},    {-0.3, 0},       {-0.7, 0},
        {-1.6, -1}, {3e9, INT_MAX}, {-3e9, INT_MIN}, {std::numeric_limits<double>::quiet_NaN(), INT_MIN}};
    for (const auto& c : cases) EXPECT_EQ(lin->RawToIndex(c.first), c.second) << c.first;

    auto t = tof1(3, 2.5e3, 2e-5, 1234.5, 0.125);
    t->SetIndexOffset(7.5);
    std::vector<double> before;
    for (int i = 0; i < 20; ++i) before.push_back(t->IndexToMass(i * 100));
    // Folding moves the offset into the time delay, 1234.5 + 7.5 * 0.125 = 1235.4375, and leaves 0
    // behind. The masses may differ only by rounding, hence the relative tolerance.
    t->AssimilateIndexOffset();
    EXPECT_EQ(t->GetIndexOffset(), 0);
    for (int i = 0; i < 20; ++i) EXPECT_NEAR(t->IndexToMass(i * 100), before[i], 1e-9 * before[i]);
    // The constants handed out are copies.
    auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(t->GetFunctionalConstants());
    f->SetC0(999);
    EXPECT_EQ(boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(t->GetFunctionalConstants())->GetC0(),
              3);
    // Equality ignores the index offset, not the class.
    auto u = tof1(3, 2.5e3, 2e-5, 1234.5, 0.125);
    // u was built with the unfolded delay 1234.5, so it needs the folded physical constants of t
    // before the two compare equal.
    auto v = t->GetPhysicalConstants();
    u->SetPhysicalConstants(v);
    EXPECT_TRUE(u->IsEqual(t));
    EXPECT_FALSE(u->IsEqual(tof1(3, 2.5e3, 0, 1234.5, 0.125)));
    EXPECT_FALSE(u->IsEqual(ICalibrationTransformatorPtr()));
}

TEST(TofTransformators, SetPhysicalParametersAndFailedSetters) {
    auto t = tof1(0, 1, 0, 10, 2);
    // A time base of 0 would make (14 - 15) / 0 infinite; the conversion returns index 0 instead.
    t->SetPhysicalParameters(15, 0);
    EXPECT_EQ(t->RawToDIndex(14), 0);

    // Constants lacking the view a policy needs are refused and the previous state stays.
    auto quad = tof1(0, 1, -0.1);
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { quad->SetFunctionalConstants(makeConstantsFunctionalLinear(1, 2)); }),
        "vexo::calibration::Transformation::RMQuadratic::UpdateFunctionalConstants(const "
        "ICalibrationConstantsFunctionalPtr funConsts):\n" +
            std::string(13, '\t') + "funConsts is not of type ICalibrationConstantsFunctionalComputationQuadratic.");
    EXPECT_EQ(quad->GetTransformatorType(), 1);
    EXPECT_DOUBLE_EQ(quad->RawToMass(2.5), 25);

    // Empty constants are ignored.
    quad->SetFunctionalConstants(ICalibrationConstantsFunctionalPtr());
    EXPECT_EQ(quad->GetTransformatorType(), 1);
    // A linear transformator without constants names what is missing.
    ICalibrationTransformatorPtr bare(new CalibrationTransformatorLinear(ICalibrationConstantsFunctionalLinearPtr(),
                                                                         ICalibrationConstantsPhysicalLinearPtr()));
    // The constructor accepts null constants, so the failure comes on first use and not on
    // construction.
    EXPECT_THROW(bare->GetTransformatorType(), std::runtime_error);
    EXPECT_THROW(bare->SetPhysicalParameters(1, 2), std::runtime_error);
}

TEST(Tof2Transformators, ModelsShiftAndTypes) {
    // With c0 = 0 and k = 1 the time is sqrt(mass), and the sign is carried through both ways:
    // mass -9 gives -3.
    auto lin = tof2<CalibrationTransformatorTOF2Linear>(0, 1, 0, 0, 0);
    EXPECT_DOUBLE_EQ(lin->MassToRaw(4), 2);
    EXPECT_DOUBLE_EQ(lin->RawToMass(-2), -4);
    EXPECT_DOUBLE_EQ(lin->MassToRaw(-9), -3);
    // The quadratic term adds c2 * mass: 2 + 1 * 4 = 6.
    auto quad = tof2<CalibrationTransformatorTOF2Quadratic>(0, 1, 1, 0, 0);
    EXPECT_DOUBLE_EQ(quad->MassToRaw(4), 6);
    EXPECT_DOUBLE_EQ(quad->RawToMass(6), 4);
    for (double shift : {0.0, 100.0}) {
        auto l = tof2<CalibrationTransformatorTOF2Linear>(5, 2, 0, 0, shift);
        auto q = tof2<CalibrationTransformatorTOF2Quadratic>(5, 2, 1e-3, 0, shift);
        auto c = tof2<CalibrationTransformatorTOF2Cubic>(5, 4e6, 1e-3, 1e-7, shift);
        auto l0 = tof2<CalibrationTransformatorTOF2Linear>(5, 2, 0, 0, 0);
        // The model works on mass + shift. The shift is taken off after the inverse and added
        // before the forward step, so mass 300 with shift 100 has the time of mass 400 without it.
        EXPECT_NEAR(l->RawToMass(40), l0->RawToMass(40) - shift, 1e-9);
        EXPECT_NEAR(l->MassToRaw(300), l0->MassToRaw(300 + shift), 1e-9);
        for (double m : {1.0, 50.0, 900.0}) {
            EXPECT_NEAR(q->RawToMass(q->MassToRaw(m)), m, 1e-9 * m);
            // The cubic model is inverted with Newton steps, so its tolerance is 1e-6 of the mass
            // where the quadratic one is held to 1e-9.
            EXPECT_NEAR(c->RawToMass(c->MassToRaw(m)), m, 1e-6 * m);
        }
    }
    auto nan = std::numeric_limits<double>::quiet_NaN();
    // NaN passes through as NaN and does not raise the error used for unsolvable equations.
    EXPECT_TRUE(std::isnan(quad->RawToMass(nan)));
    EXPECT_TRUE(std::isnan(lin->MassToRaw(nan)));

    auto t = tof2<CalibrationTransformatorTOF2Linear>(0, 1, 0, 0, 0);
    auto* ser = dynamic_cast<ICalibrationSerializationTransformators*>(t.get());
    // The blob type and the transformator type are separate numberings, and 12 occurs in both. The
    // blob type reflects two properties: plain constants give 9, or 11 with measurement mode info;
    // compensated constants give 10, or 12 with it. Setting new functional constants therefore
    // changes the type of an existing object, while its mode info stays.
    EXPECT_EQ(ser->GetBlobTransformatorType(), 9);
    EXPECT_EQ(t->GetTransformatorType(), 12);
    t->SetFunctionalConstants(makeConstantsFunctionalTOF2TemperatureCompensation(0, 1e12, 0, 0, 0, {20.0}, 2));
    EXPECT_EQ(ser->GetBlobTransformatorType(), 10);
    EXPECT_EQ(t->GetTransformatorType(), 13);
    t->SetMeasurementModeInfo(makeMeasurementModeInfo(2, 0, 0, 0));
    EXPECT_EQ(ser->GetBlobTransformatorType(), 12);
    t->SetFunctionalConstants(makeConstantsFunctionalTOF2(0, 1e12, 0, 0, 0));
    EXPECT_EQ(ser->GetBlobTransformatorType(), 11);
    // Both models have c2 = 0 here and describe the same curve; the class alone makes them
    // unequal.
    EXPECT_FALSE(lin->IsEqual(tof2<CalibrationTransformatorTOF2Quadratic>(0, 1, 0, 0, 0)));
}

TEST(Tof2Transformators, DataTextWithCompensationTag) {
    auto t = boost::make_shared<CalibrationTransformatorTOF2Linear>(makeConstantsFunctionalTOF2(1, 2, 0, 0, 0, 3),
                                                                    makeConstantsPhysicalTOF(4, 5));
    std::string out;
    t->SerializeDataToString(out);
    // The same block is written twice, followed by one more space. Within it the physical values 4
    // and 5 come first, then the functional ones, and the last argument of the maker, 3, closes
    // it.
    EXPECT_EQ(out, "V1.0CTOF2CalibrationConstants 4 5 1 2 0 0 0 3 V1.0CTOF2CalibrationConstants 4 5 1 2 0 0 0 3  ");
    t->SetFunctionalConstants(makeConstantsFunctionalTOF2TemperatureCompensation(1, 2, 0, 0, 0, {}, {}, 2));
    out.clear();
    t->SerializeDataToString(out);
    // Compensated constants put their own tag in front of the ordinary TOF2 block. That inner
    // block ends in -1, and the 2 given to the maker follows outside it.
    EXPECT_EQ(
        out.rfind(
            "V1.0CTOF2TemperatureCompensatedCalibrationConstants V1.0CTOF2CalibrationConstants 4 5 1 2 0 0 0 -1 2 ", 0),
        0u)
        << out;
}

TEST(Tof2Transformators, CubicInverseAndRanges) {
    // Time c0 gives the mass -shift; times below c0 skip the Newton steps.
    auto c = boost::make_shared<CalibrationTransformatorTOF2Cubic>(
        makeConstantsFunctionalTOF2(100, 1e12 / 4, 1e-3, 1e-6, 7), makeConstantsPhysicalTOF(0, 1));
    EXPECT_DOUBLE_EQ(c->RawToMass(100), -7);
    EXPECT_LT(c->RawToMass(90), -7);
    for (double m : {10.0, 500.0, 3000.0}) {
        const double t = c->MassToRaw(m);
        // The last two arguments bound the mass search; the tested masses from 10 to 3000 lie
        // inside 0 to 10000.
        EXPECT_NEAR(c->exactRawToMass(t, 0, 1e4), m, 1e-9 * m);
    }
    auto flat = boost::make_shared<CalibrationTransformatorTOF2Cubic>(makeConstantsFunctionalTOF2(0, 1e12, 0, 0, 5),
                                                                      makeConstantsPhysicalTOF(0, 1));
    // Without quadratic and cubic terms the ordinary inverse still works: mass 20 plus shift 5
    // gives time sqrt(25) = 5, and 5 * 5 - 5 = 20. The exact form goes through the roots of a
    // polynomial and refuses an order below 2.
    EXPECT_NEAR(flat->RawToMass(flat->MassToRaw(20)), 20, 1e-12);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { flat->exactRawToMass(3, 0, 100); }),
              "Failed to determine roots of polynomial: order < 2.");
    // The range starts at -shift, where the square root begins, and is open upwards because with
    // these positive coefficients the time keeps growing with the mass.
    auto range = c->monotonicMassRange(100);
    EXPECT_EQ(range.first, -7);
    EXPECT_TRUE(std::isinf(range.second));
    auto usable = c->usableMassRange(100, 0);
    EXPECT_GT(usable.second, 100);
    EXPECT_LT(usable.first, 100);
}

TEST(Tof2Transformators, FindZeroInRange) {
    auto f = [](double x) { return x * x - 2; };
    // Tolerance 0 is allowed, and only a negative one is refused. The interval brackets the root,
    // as f is -2 at 0 and 2 at 2.
    EXPECT_NEAR(CalibrationTransformatorTOF2Cubic::findZeroInRange(0, 2, f, 0.0, 1000), std::sqrt(2.0), 1e-15);
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { CalibrationTransformatorTOF2Cubic::findZeroInRange(2, 2, f, 0, 10); }),
        "findZeroInRange(): b <= a.");
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { CalibrationTransformatorTOF2Cubic::findZeroInRange(0, 2, f, -1, 10); }),
        "findZeroInRange(): tol < 0.");
    int iterations = 0;
    // Reaching the iteration limit is not an error: the call returns after 3 steps and reports the
    // count through the optional pointer.
    CalibrationTransformatorTOF2Cubic::findZeroInRange(0, 2, f, 0.0, 3, &iterations);
    EXPECT_EQ(iterations, 3);
}

TEST(MonotonicRange, ShiftedSquareRoot) {
    vigra::Polynomial<double> p(1u, 1e-14);
    // The polynomial takes s = sqrt(mass + shift) as its argument, so p is the plain square root.
    // Mass -5 with shift 5 is s = 0, the lowest place where it exists; -5.5 would need the root of
    // -0.5.
    p[0] = 0;
    p[1] = 1;
    auto r = monotonicPolyShiftedSqrtRange(p, -5, 5);  // m0 = -shift is accepted
    EXPECT_EQ(r.first, -5);
    EXPECT_TRUE(std::isinf(r.second));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { monotonicPolyShiftedSqrtRange(p, -5.5, 5); }),
              "Mass->time mapping not defined for specified value of 'm0'");
    // t = s - s^3 / 3 increases for |s| < 1: masses up to 1.
    vigra::Polynomial<double> q(3u, 1e-14);
    q[1] = 1;
    q[3] = -1.0 / 3;
    // The start mass 0.25 means s = 0.5, inside the rising part. With shift 0 the lower end is
    // mass 0, and the slope 1 - s * s becomes 0 at s = 1, which sets the upper end.
    auto rq = monotonicPolyShiftedSqrtRange(q, 0.25, 0);
    EXPECT_EQ(rq.first, 0);
    EXPECT_NEAR(rq.second, 1, 1e-12);
}

TEST(FtmsTransformators, IndexCheckAndConversions) {
    auto phys = makeConstantsPhysicalFTMS(1e5, 5e5, 1000);
    auto t = boost::make_shared<CalibrationTransformatorFTMS04>(makeConstantsFunctionalFTMS04(0, 2e8, 4), phys);
    // Raw is the sum of both frequencies less 500 per index, 500 being 500000 / 1000, so index 999
    // gives 600000 - 499500 = 100500. Index 1000 falls back to 999 and a negative one to 0, but
    // 999.5 is still below the size and is used as it is, giving 100250.
    const std::pair<double, double> cases[] = {
        {0, 600000}, {999, 100500}, {1000, 100500}, {999.5, 100250}, {-3, 600000}};
    for (const auto& c : cases) EXPECT_EQ(t->DIndexToRaw(c.first), c.second) << c.first;
    // Frequency 50000 would be index 1100 and 700000 would be -200; both are brought to the
    // nearest valid index.
    EXPECT_EQ(t->RawToDIndex(50000), 999);
    EXPECT_EQ(t->RawToDIndex(700000), 0);
    // The index check sees 999.5, and rounding comes after it, so the result can be 1000, one past
    // the last index.
    EXPECT_EQ(t->RawToIndex(100250), 1000);
    std::vector<double> v;
    t->IndexRangeToMassRange(-2, 1001, v);
    ASSERT_EQ(v.size(), 1004u);
    // Positions 0 and 1 stand for indices -2 and -1 and take the mass of index 0, while the last
    // position, for index 1001, takes that of 999. The result keeps one value per requested index,
    // 1001 + 2 + 1 = 1004.
    EXPECT_EQ(v[0], v[2]);
    EXPECT_EQ(v[2], t->IndexToMass(0));
    EXPECT_EQ(v[1003], t->IndexToMass(999));

    // Offset folding keeps every conversion.
    t->SetIndexOffset(2.5);
    std::vector<double> before;
    // Steps of 111 visit both ends of the axis, 0 and 9 * 111 = 999.
    for (int i = 0; i < 1000; i += 111) before.push_back(t->IndexToMass(i));
    t->AssimilateIndexOffset();
    for (int i = 0, j = 0; i < 1000; i += 111, ++j) EXPECT_NEAR(t->IndexToMass(i), before[j], 1e-9 * before[j]);

    auto q = boost::make_shared<CalibrationTransformatorFTMS15>(makeConstantsFunctionalFTMS1356(-1, 0, 1, 1), phys);
    // With x = 1 / mass these constants mean raw = x - x * x, which peaks at 0.25 for x = 0.5,
    // mass 2. Raw 0.21 takes the root x = 0.3. Above the peak the results match a reflected curve:
    // 0.29 is treated as 0.5 - 0.29 = 0.21 with the other root x = 0.7, mass 1.43, so the mass
    // keeps falling as raw rises.
    EXPECT_DOUBLE_EQ(q->RawToMass(0.25), 2);
    EXPECT_DOUBLE_EQ(q->RawToMass(0.21), 3.3333333333333335);
    EXPECT_DOUBLE_EQ(q->RawToMass(0.29), 1.4285714285714286);
    EXPECT_DOUBLE_EQ(q->RawToMass(1), 0.7320508075688773);
    // Without the quadratic term the relation is a straight line in 1 / mass, whose slope must be
    // positive. The slope 2e8 used at the end of this test gives 2e8 / 1e5 = 2000.
    auto neg = boost::make_shared<CalibrationTransformatorFTMS15>(makeConstantsFunctionalFTMS1356(0, 0, -1, 1), phys);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { neg->RawToMass(1); }), "Case b*x + c with negative slope.");
    auto flat = boost::make_shared<CalibrationTransformatorFTMS15>(makeConstantsFunctionalFTMS1356(0, 0, 0, 1), phys);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { flat->RawToMass(1); }), "Polynomial is constant.");
    std::vector<double> raws(100, 1.0);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { flat->RawToMass(raws); }), kBatchFailed);
    auto lin = boost::make_shared<CalibrationTransformatorFTMS15>(makeConstantsFunctionalFTMS1356(0, 0, 2e8, 1), phys);
    EXPECT_DOUBLE_EQ(lin->RawToMass(1e5), 2000);
}

TEST(FtmsTransformators, ModesTextAndPrint) {
    // The physical clone takes the functional constants' modes; the caller's object keeps its own.
    auto phys = makeConstantsPhysicalFTMS(1e5, 5e5, 1000);
    phys->SetCalibMode(1);
    auto t =
        boost::make_shared<CalibrationTransformatorFTMS15>(makeConstantsFunctionalFTMS1356(0.5, 100, 2e8, 5, 1), phys);
    // Raw mode 1 counts down from the high frequency in steps of 500000 / 1000 = 500. Raw mode 0,
    // set further down, starts 100000 higher, at the sum of both frequencies.
    EXPECT_EQ(t->DIndexToRaw(0), 5e5);
    EXPECT_EQ(t->DIndexToRaw(1), 5e5 - 500);
    auto held = boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalFTMS>(t->GetPhysicalConstants());
    EXPECT_EQ(held->GetCalibMode(), 5);
    EXPECT_EQ(held->GetFtmsRawMode(), 1);
    EXPECT_EQ(phys->GetCalibMode(), 1);
    EXPECT_FALSE(t->GetQuadraticFlag());
    t->SetFTMSRawMode(0);
    EXPECT_EQ(t->DIndexToRaw(0), 5e5);  // conversions follow only when the physical constants are set again
    t->SetPhysicalConstants(phys);
    EXPECT_EQ(t->DIndexToRaw(0), 6e5);
    // The low frequency is the second argument here, not the first.
    t->SetPhysicalParameters(300, 200);
    EXPECT_EQ(boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalFTMS>(t->GetPhysicalConstants())->GetFreqLow(),
              200);

    auto text = boost::make_shared<CalibrationTransformatorFTMS15>(makeConstantsFunctionalFTMS1356(0.5, 100, 2e8, 1),
                                                                   makeConstantsPhysicalFTMS(1e5, 5e5, 1000));
    auto f = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS1356>(text->GetFunctionalConstants());
    // f is a copy, so the flag takes effect in the transformator only once f is handed back on the
    // next line.
    f->SetQuadraticFlag(true);
    text->SetFunctionalConstants(f);
    std::string out;
    text->SerializeDataToString(out);
    // The order is three coefficients, the quadratic flag, the size, the mode, the raw mode and
    // the two frequencies. FTMS04 has no first coefficient and writes 0 in its place, as the
    // second text shows.
    const std::string d = "V3.0CICRCalibrationConstants 0.5 100 200000000 1 1000 1 0 100000 500000 ";
    EXPECT_EQ(out, d + d + " ");
    auto f04 = boost::make_shared<CalibrationTransformatorFTMS04>(makeConstantsFunctionalFTMS04(100, 2e8),
                                                                  makeConstantsPhysicalFTMS(1e5, 5e5, 1000));
    out.clear();
    f04->SerializeDataToString(out);
    const std::string d04 = "V3.0CICRCalibrationConstants 0 100 200000000 0 1000 0 0 100000 500000 ";
    EXPECT_EQ(out, d04 + d04 + " ");
    EXPECT_EQ(f04->GetBlobTransformatorType(), 257);
    const std::string print = f04->Print();
    EXPECT_EQ(print.substr(print.size() - 3), "] \n");
    EXPECT_EQ(print.find("\t]\n"), std::string::npos);
    EXPECT_THROW(f04->monotonicMassRange(100), std::runtime_error);
}

TEST(LinearTransformators, LinearAndIonTrap) {
    auto def = boost::make_shared<CalibrationTransformatorLinear>();
    // Without arguments the transformator is the identity: index, raw value and mass are the same
    // number. The index bounds test and the HPC vector test below rely on that.
    EXPECT_EQ(def->IndexToRaw(7), 7);
    EXPECT_EQ(def->IndexToMass(7), 7);
    EXPECT_EQ(def->MassToIndex(2.4), 2);
    EXPECT_EQ(def->MassToIndex(2.5), 3);
    EXPECT_EQ(def->MassToIndex(-0.7), 0);

    // a0 100, a1 0.5 through a raw axis that offers the linear view.
    auto lin = boost::make_shared<CalibrationTransformatorLinear>(
        makeConstantsFunctionalLinear(10, 2),
        boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalLinear>(makeConstantsPhysicalTOF(100, 0.5)));
    lin->SetIndexOffset(4);
    // Raw is 100 + 0.5 * (0 + 4) = 102 and mass is 10 + 2 * 102 = 214.
    EXPECT_EQ(lin->IndexToRaw(0), 102);
    EXPECT_EQ(lin->IndexToMass(0), 214);
    EXPECT_EQ(lin->MassToDIndex(214), 0);
    std::string out;
    lin->SerializeDataToString(out);
    // The data text holds the functional constants, again written twice. The delay 100, the base
    // 0.5 and the offset 4 do not appear in it.
    EXPECT_EQ(out, "V3.0CLinearCalibrationConstants 10 2 -1 V3.0CLinearCalibrationConstants 10 2 -1  ");

    auto trap = boost::make_shared<CalibrationTransformatorDravikLinear>(makeConstantsFunctionalDravik(0, 1, 0),
                                                                         makeConstantsPhysicalDravik(200, 20));
    // Raw is (200 + index) / 20, so 20 index steps make one raw unit. The offset counts in index
    // steps, which is why folding an offset of 5 moves the begin value from 200 to 205.
    EXPECT_EQ(trap->IndexToRaw(0), 10);
    EXPECT_EQ(trap->IndexToRaw(20), 11);
    trap->SetIndexOffset(5);
    const double before = trap->IndexToMass(3);
    trap->AssimilateIndexOffset();
    EXPECT_EQ(boost::dynamic_pointer_cast<ICalibrationConstantsPhysicalDravik>(trap->GetPhysicalConstants())
                  ->GetBeginRawMass(),
              205);
    EXPECT_NEAR(trap->IndexToMass(3), before, 1e-12);
    EXPECT_FALSE(trap->IsEqual(def));
    const std::string print = trap->Print();
    EXPECT_EQ(print.substr(print.size() - 20), "\tIndex offset[0] ] \n");

    auto quad = boost::make_shared<CalibrationTransformatorDravikQuadratic>(makeConstantsFunctionalDravik(0, 1, 0.5),
                                                                            makeConstantsPhysicalDravik(0, 1));
    // Mass is raw + 0.5 * raw * raw, so raw 2 gives 4. For a negative mass the inverse uses the
    // mirrored curve: -(1 + 0.5) = -1.5 leads to -1. The forward direction evaluates the
    // polynomial itself, -1 + 0.5 = -0.5.
    EXPECT_EQ(quad->RawToMass(2), 4);
    EXPECT_EQ(quad->MassToRaw(4), 2);
    EXPECT_EQ(quad->MassToRaw(-1.5), -1);
    EXPECT_EQ(quad->RawToMass(-1), -0.5);
    auto neg = boost::make_shared<CalibrationTransformatorDravikQuadratic>(makeConstantsFunctionalDravik(0, 1, -0.5),
                                                                           makeConstantsPhysicalDravik(0, 1));
    // raw - 0.5 * raw * raw never exceeds 0.5, so mass 1 has no real solution.
    EXPECT_EQ(messageOf<std::logic_error>([&] { neg->MassToRaw(1); }), kComplex);
}

TEST(MeasurementMode, PrintAndValidity) {
    auto m = makeMeasurementModeInfo(2, 0, 0, 0);
    EXPECT_EQ(m->Print(),
              "\tMeasurementModeInfo[ Polarity = +, AcquisitionMode = TOF reflector, ScanMode = MS, MSMSLevel = 0] \n");
    EXPECT_TRUE(m->IsValid());
    // The arguments are acquisition mode, polarity, scan mode and MSMS level, while the text
    // prints polarity first. A number without a name prints as a question mark with the number
    // behind it, and the object counts as invalid. Whether 0 has a name depends on the field: it
    // does for polarity, but not for the acquisition mode.
    auto odd = makeMeasurementModeInfo(0, 7, 4, 255);
    EXPECT_EQ(
        odd->Print(),
        "\tMeasurementModeInfo[ Polarity = ? (7), AcquisitionMode = ? (0), ScanMode = ? (4), MSMSLevel = 255] \n");
    EXPECT_FALSE(odd->IsValid());
    auto copy = cloneShared(m);
    copy->SetPolarity(1);
    EXPECT_EQ(m->GetPolarity(), 0);
}

TEST(Polynomials, SimpleTextPrintEquality) {
    auto p = makeCalibrationPolynomialSimple({0.5, 2}, 1000, 10, 40);
    std::string out;
    boost::dynamic_pointer_cast<ICalibrationSerializationConstants>(p)->SerializeToString(out);
    EXPECT_EQ(out, "V1.0CCalibPolynomial V1.0VectorDouble 2 0.5 2 1000 10 40 ");
    auto empty = makeCalibrationPolynomialSimple();
    EXPECT_NE(empty->Print().find("\t\t\t\tcoefficients = () "), std::string::npos);
    // A trailing zero coefficient leaves the polynomial's values alone but makes the vector
    // longer, which is enough for inequality. The number 1000 is compared with a tolerance, so the
    // next larger double still counts as equal.
    EXPECT_FALSE(p->IsEqual(makeCalibrationPolynomialSimple({0.5, 2, 0}, 1000, 10, 40)));
    EXPECT_TRUE(p->IsEqual(makeCalibrationPolynomialSimple({0.5, 2}, std::nextafter(1000.0, 2000.0), 10, 40)));
    EXPECT_FALSE(p->IsEqual(makeDefaultCalibrationPolynomialHPC()));

    auto hpc = makeCalibrationPolynomialHPC({}, 1, 2, 3, 4);
    EXPECT_EQ(hpc->GetOrder(), -1);
    std::string block;
    boost::dynamic_pointer_cast<ICalibrationSerializationConstants>(hpc)->SerializeToString(block);
    // The maker takes c0 before c2, while the text puts c2 first. Order -1 is written as 0, and
    // without coefficients the use flag is 0.
    EXPECT_EQ(block,
              " V1.0CHPCData  Order 0 vCoeff V1.0VectorDouble 0  c2 2 c0 1 minMass 3 maxMass 4 bUse 0 endCHPCData ");
}

TEST(Hpc, CorrectionInversionAndForwarding) {
    auto base = tof1(0, 1, 0);
    const double q = 0.01;
    auto hpcPtr = makeTransformatorHPC(base, makeCalibrationPolynomialHPC({q}, 0, 0, 100, 2000));
    auto hpc = boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(hpcPtr);
    EXPECT_EQ(hpcPtr->GetTransformatorType(), 1);
    // The correction maps a precise mass to the mass the base transformator knows.
    // PreciseMassToMass adds q, and RawToMass has to solve for the precise mass, which takes q off
    // again.
    EXPECT_NEAR(hpc->PreciseMassToMass(500), 500 + q, 1e-12);
    EXPECT_NEAR(hpcPtr->RawToMass(base->MassToRaw(500)), 500 - q, 1e-9);
    // Outside the range the correction fades with exp(-k (x - b)^2), k = 0.25 e / d^2 but never above 1.
    EXPECT_LT(std::fabs(hpc->PreciseMassToMass(2005) - 2005), q);
    struct Fade {
        double d, k;
    };
    // For d = 0.01 the formula gives about 6796, so k is capped at 1; for d = 1 it is e / 4 =
    // 0.6796, and for d = 2 a quarter of that. The distance is measured from the nearer limit, so
    // both sides fade alike.
    for (const Fade& f : {Fade{0.01, 1.0}, Fade{1.0, 0.6795704571147613}, Fade{2.0, 0.6795704571147613 / 4}}) {
        auto faded = boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(
            makeTransformatorHPC(base, makeCalibrationPolynomialHPC({f.d}, 0, 0, 100, 2000)));
        for (double dx : {0.5, 1.0, 2.0}) {
            EXPECT_NEAR(faded->PreciseMassToMass(2000 + dx) - (2000 + dx), f.d * std::exp(-f.k * dx * dx), 1e-9) << f.d;
            EXPECT_NEAR(faded->PreciseMassToMass(100 - dx) - (100 - dx), f.d * std::exp(-f.k * dx * dx), 1e-9) << f.d;
        }
    }
    // Round trip through a stronger polynomial.
    hpc->SetPolynomial(makeCalibrationPolynomialHPC({0.5, 1e-4, -2e-8}, 0, 0, 100, 2000));
    for (double m : {150.0, 800.0, 1999.0, 2100.0})
        EXPECT_NEAR(hpc->MassToPreciseMass(hpc->PreciseMassToMass(m)), m, 1e-6);
    hpc->SetUseHpc(false);
    EXPECT_EQ(hpc->PreciseMassToMass(800), 800);
    EXPECT_EQ(hpcPtr->IndexToMass(400), base->IndexToMass(400));
    // The flag has to be on again here; otherwise the next check would pass without showing that
    // the empty polynomial alone disables the correction.
    hpc->SetUseHpc(true);
    // An empty coefficient list switches the correction off.
    hpc->SetPolynomial(makeDefaultCalibrationPolynomialHPC());
    EXPECT_EQ(hpcPtr->IndexToMass(400), base->IndexToMass(400));

    // A correction that cannot be inverted near the mass throws (the vector forms: see below).
    auto bad = boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(
        makeTransformatorHPC(base, makeCalibrationPolynomialHPC({0, -3}, 0, 0, 100, 2000)));
    // The coefficient -3 turns the mapping into x - 3 * x = -2 * x. Within 0.5 of 1000 that is
    // about -2000, so no precise mass in this window leads back to 1000.
    bad->SetInversionHalfWidth(0.5);
    EXPECT_THROW(bad->MassToPreciseMass(1000), std::logic_error);

    // Equality ignores the use flag.
    auto a = makeTransformatorHPC(base, makeCalibrationPolynomialHPC({q}, 0, 0, 100, 2000));
    auto b = makeTransformatorHPC(base, makeCalibrationPolynomialHPC({q}, 0, 0, 100, 2000));
    boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(b)->SetUseHpc(false);
    EXPECT_TRUE(a->IsEqual(b));
    EXPECT_FALSE(a->IsEqual(base));
    // A clone converts like its source.
    auto c = cloneShared(a);
    EXPECT_EQ(c->IndexToMass(1234), a->IndexToMass(1234));
}

// The correction is evaluated inline on the conversion path; it must give the strategy-9 function's
// values bit for bit, inside the range, at its ends and where the correction fades out on both sides.
TEST(Hpc, CorrectionFunctionMatchesStrategyNine) {
    // a holds the whole mapping in ascending powers, so the identity is already in the second
    // coefficient: 1.0 + 2.0e-6 stands for x plus a correction of 2.0e-6 * x. In the last row -2
    // is x with a correction of -3 * x. lo and hi are the range limits and k sets how fast the
    // correction fades outside them.
    struct Case {
        std::vector<double> a;
        double lo, hi, k;
    };
    const std::vector<Case> cases{{{0.01, 1.0}, 100, 2000, 1.0},
                                  {{1.0e-3, 1.0 + 2.0e-6, -1.0e-10}, 100, 1700, 0.37},
                                  {{0.5, 1.0 + 1e-4, -2e-8, 3e-12, -1e-15}, 50, 3000, 1e-3},
                                  {{0.0, -2.0}, 100, 2000, 1.0}};
    for (const Case& c : cases) {
        const HpcCorrectionFunction f(c.a, c.lo, c.hi, c.k);
        vexo::math::CFunction reference;
        // The test stops unless Init returns 1, because the comparison below would otherwise run
        // against a reference that was not set up.
        ASSERT_EQ(reference.Init(9, {c.lo, c.hi, c.k}, c.a), 1);
        // The points sit on the limits, one double outside them, and 1e-10 and 2e-10 outside,
        // where a different comparison or tolerance in one of the two functions would show first.
        std::vector<double> xs{c.lo,
                               c.hi,
                               c.lo - 1e-10,
                               c.hi + 1e-10,
                               c.lo - 2e-10,
                               c.hi + 2e-10,
                               -5.0,
                               0.0,
                               std::nextafter(c.lo, 0.0),
                               std::nextafter(c.hi, 1e9)};
        for (double x = c.lo - 10.0; x < c.hi + 10.0; x += 0.37) xs.push_back(x);
        for (double x : xs) {
            // Comparing bit patterns is stricter than comparing doubles, since it tells 0.0 from
            // -0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(f(x)), std::bit_cast<std::uint64_t>(reference(x, 1)))
                << "x = " << x << " range [" << c.lo << ", " << c.hi << "]";
        }
        EXPECT_TRUE(std::isnan(f(std::numeric_limits<double>::quiet_NaN())));
    }
}

TEST(Hpc, VectorFailureConvertsTheOthers) {
    auto base = boost::make_shared<CalibrationTransformatorLinear>();
    // f(x) = -2x inside [100, 2000] cannot be inverted near 1000; far outside the range f is the identity.
    auto hpc = boost::dynamic_pointer_cast<ICalibrationTransformatorHPC>(
        makeTransformatorHPC(base, makeCalibrationPolynomialHPC({0, -3}, 0, 0, 100, 2000)));
    hpc->SetInversionHalfWidth(0.5);
    EXPECT_EQ(messageOf<std::logic_error>([&] { hpc->MassToPreciseMass(1000); }),
              "hpc polynomial could not be inverted in a unique way");
    std::vector<double> masses{1e5, 1000, 2e5};
    // The 7s make untouched elements visible. After the failure the bad element holds 0 and its
    // neighbours are converted, so a caller that catches the exception must not take that 0 for a
    // mass.
    std::vector<double> precise{7, 7, 7};
    EXPECT_EQ(messageOf<std::logic_error>([&] { hpc->MassesToPreciseMasses(masses, precise); }),
              "a transformation failed, most likely due to bad calibration constants");
    EXPECT_EQ(precise, (std::vector<double>{1e5, 0, 2e5}));
    // The same vector as input and output converts in place.
    std::vector<double> same{1e5, 2e5};
    hpc->PreciseMassesToMasses(same, same);
    EXPECT_EQ(same, (std::vector<double>{1e5, 2e5}));
}

TEST(BoundsCheckers, RawAndIndexClamping) {
    auto base = tof1(0, 1, 0);
    ICalibrationTransformatorPtr raw(new CalibrationTransformatorRawBoundsChecker(base, 1000, 2000));
    const double m2500 = base->RawToMass(2500);
    // From mass to raw the result is clamped, from raw to mass the input is: 2500 counts as 2000.
    EXPECT_EQ(raw->MassToRaw(m2500), 2000);
    EXPECT_EQ(raw->RawToMass(2500), base->RawToMass(2000));
    // The single RawToDIndex does not clamp, while the vector form below does. Switching between
    // the two changes the index outside the bounds: 2500 against 2000.
    EXPECT_EQ(raw->RawToDIndex(2500), base->RawToDIndex(2500));
    std::vector<double> rv{2500}, rout;
    raw->RawToDIndex(rv, rout);
    EXPECT_EQ(rout[0], base->RawToDIndex(2000));
    // The form with two vectors clamps without touching its input; the form with one vector,
    // called next, overwrites it.
    EXPECT_EQ(rv[0], 2500);
    raw->RawToMass(rv);
    EXPECT_EQ(rv[0], base->RawToMass(2000));

    auto lin = boost::make_shared<CalibrationTransformatorLinear>();
    ICalibrationTransformatorPtr idx(new CalibrationTransformatorIndexBoundsChecker(lin, 10, 500.7));
    EXPECT_EQ(idx->MassToDIndex(600.2), 500.7);
    // The single form rounds the clamped value, 500.7 to 501. The vector form below yields 500, as
    // does RawToIndex, which matches clamping to a bound cut to a whole number.
    EXPECT_EQ(idx->MassToIndex(600.2), 501);
    std::vector<int> iv;
    idx->MassToIndex(std::vector<double>{600.2, 3}, iv);
    EXPECT_EQ(iv, (std::vector<int>{500, 10}));
    EXPECT_EQ(idx->RawToIndex(600.2), 500);
    // IndexToMass takes 700 although the upper bound is 500.7: the bounds limit the indices that
    // come out, not the index passed in here.
    EXPECT_EQ(idx->IndexToMass(700), 700);
    EXPECT_TRUE(std::isnan(idx->MassToDIndex(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_GT(idx->MassWidthToIndexWidth(100, 0), 0);

    ICalibrationTransformatorPtr other(new CalibrationTransformatorIndexBoundsChecker(lin, 10, 500.7));
    EXPECT_TRUE(idx->IsEqual(other));
    ICalibrationTransformatorPtr rawSame(new CalibrationTransformatorRawBoundsChecker(lin, 10, 500.7));
    EXPECT_FALSE(idx->IsEqual(rawSame));

    CalibrationTransformatorIndexBoundsChecker empty;
    // A checker built without arguments wraps nothing. It can exist, but a conversion throws; a
    // null pointer given to the constructor is refused at once.
    EXPECT_THROW(empty.IndexToMass(3), std::logic_error);
    EXPECT_THROW(CalibrationTransformatorRawBoundsChecker(ICalibrationTransformatorPtr(), 0, 1), std::invalid_argument);
}

// Widths: index widths centred on a mass (moved up to index 0 near the start), the same through decorators.
TEST(Widths, CentredAndMovedToTheStart) {
    auto tof = tof1(0, 1, 0, 0, 1);  // index = sqrt(mass)
    // The index at mass 100 is 10, so width 2 covers indices 9 to 11 and masses 81 to 121, a width
    // of 40.
    EXPECT_DOUBLE_EQ(tof->DIndexWidthToMassWidth(100, 2), 11.0 * 11.0 - 9.0 * 9.0);
    EXPECT_DOUBLE_EQ(tof->DIndexWidthToMassWidth(1, 4), 16.0);  // [-1, 3] moves to [0, 4]
    EXPECT_DOUBLE_EQ(tof->MassWidthToIndexWidth(100, 42), std::sqrt(121.0) - std::sqrt(79.0));
    EXPECT_DOUBLE_EQ(tof->MassWidthToIndexWidth(4, 16), 4.0);  // [-4, 12] moves to [0, 16]
    auto hpc = makeTransformatorHPC(tof, makeDefaultCalibrationPolynomialHPC());
    ICalibrationTransformatorPtr checked(new CalibrationTransformatorRawBoundsChecker(tof, 0, 1e6));
    // The default polynomial corrects nothing and the raw bounds 0 to 1e6 enclose the raw values
    // used, so both decorators must return exactly the widths of what they wrap.
    for (const auto& t : {hpc, checked}) {
        EXPECT_EQ(t->DIndexWidthToMassWidth(100, 2), tof->DIndexWidthToMassWidth(100, 2));
        EXPECT_EQ(t->DIndexWidthToMassWidth(1, 4), tof->DIndexWidthToMassWidth(1, 4));
        EXPECT_EQ(t->MassWidthToIndexWidth(100, 42), tof->MassWidthToIndexWidth(100, 42));
        EXPECT_EQ(t->MassWidthToIndexWidth(4, 16), tof->MassWidthToIndexWidth(4, 16));
    }
}

TEST(TemperatureCompensator, AdaptsReferenceToMeasuredTemperatures) {
    auto compensator = makeCalibrationTemperatureCompensator();
    // Without a reference there is nothing to adapt to, and the call returns an empty pointer
    // rather than throwing, so callers have to check for it.
    EXPECT_FALSE(compensator->CompensateTransformator(tof1(0, 1, 0)));

    auto reference = boost::make_shared<CalibrationTransformatorTOF2Quadratic>(
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(
            makeConstantsFunctionalTOF2TemperatureCompensation(100, 1e6, 1e-3, 2e-9, 0, {30.0}, {2.0}, 1)),
        makeConstantsPhysicalTOF(0, 1));
    reference->SetMeasurementModeInfo(makeMeasurementModeInfo(2, 0, 0, 0));
    compensator->InitializeFromReference(reference);
    EXPECT_EQ(compensator->GetReferenceTemperatures(), (std::vector<double>{30.0}));

    // measured starts as a clone of the reference, so the adapted constants in the result can be
    // traced to the one temperature changed below.
    auto measured = cloneShared(ICalibrationTransformatorPtr(reference));
    auto mc = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        measured->GetFunctionalConstants());
    mc->SetTemperatures({25.0});
    measured->SetFunctionalConstants(mc);
    measured->SetPhysicalConstants(makeConstantsPhysicalTOF(5, 2));
    auto result = compensator->CompensateTransformator(measured);
    auto rc = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(result->GetFunctionalConstants());
    auto refc = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(reference->GetFunctionalConstants());
    // The factor is 1 + 2.0 * (30 - 25) * 1e-6 = 1.00001, so the temperature factor counts in
    // parts per million per degree. a1 and c2 are divided by it, while c0 stays.
    EXPECT_DOUBLE_EQ(rc->GetA1(), refc->GetA1() / 1.00001);
    EXPECT_DOUBLE_EQ(rc->GetC2(), 1e-3 / 1.00001);
    EXPECT_EQ(rc->GetC0(), 100);
    EXPECT_EQ(
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(rc)->GetCompensationMode(),
        1);
    // The functional side follows the reference, but the physical constants come from the measured
    // object, so index 0 lies at its delay of 5. The measurement mode info of the two inputs is
    // not carried over.
    EXPECT_FALSE(result->GetMeasurementModeInfo());
    EXPECT_EQ(result->IndexToRaw(0), 5);

    // Adapting needs equal numbers of measured temperatures, reference temperatures and factors.
    // Here the counts are 1, 3 and 1, and in the next case 3, 3 and 2; both are refused.
    compensator->SetReferenceTemperatures({30, 31, 32});
    const std::string msg = messageOf<std::runtime_error>([&] { compensator->CompensateTransformator(measured); });
    EXPECT_NE(msg.find("m_measTemp.size() = 1, referenceTemperatures.size() = 3, temperatureFactors.size() = 1"),
              std::string::npos)
        << msg;
    // Three temperatures against two factors.
    mc->SetTemperatures({25.0, 26.0, 27.0});
    measured->SetFunctionalConstants(mc);
    compensator->SetTemperatureFactors({2.0, 1.0});
    EXPECT_EQ(messageOf<std::runtime_error>([&] { compensator->CompensateTransformator(measured); }),
              "CalibrationConstantsFunctionalTOF2TemperatureCompensation::AdaptToReference: Parameter vectors have "
              "inappropriate size: \t\t\t\t\t\t\t\t\t\t\t m_measTemp.size() = 3, referenceTemperatures.size() = 3, "
              "temperatureFactors.size() = 2");

    // A plain measured transformator gets a plain copy of the reference.
    auto copy = compensator->CompensateTransformator(tof1(0, 1, 0));
    // The counts in the compensator still disagree, but a measured object without temperatures
    // needs no adapting, so the call succeeds.
    EXPECT_TRUE(copy->IsEqual(reference));
    EXPECT_NE(copy.get(), reference.get());
}

// Small batches run on the calling thread, large ones on the OpenMP team: both give exactly the
// single-value results, for a template transformator and for the HPC decorator.
TEST(BatchThreshold, SerialAndParallelBatchesEqualPointConversions) {
    omp_set_num_threads(4);
    auto tof = makeTransformatorTOFQuadratic(makeConstantsFunctionalTOF1(12.5, 625000.0, 1e-4),
                                             makeConstantsPhysicalTOF(2000.0, 0.1));
    auto hpc = makeTransformatorHPC(tof, makeCalibrationPolynomialHPC({1e-3, 2e-6, -1e-10}, 0.0, 0.0, 100.0, 1700.0));
    for (const ICalibrationTransformatorPtr& t : {tof, hpc}) {
        for (std::size_t n : {std::size_t{30}, std::size_t{150}, std::size_t{20000}}) {
            std::vector<double> dindexes(n);
            // The indices run from 110000 to just below 500000, raw 13000 to 52000, which gives
            // masses from about 105 to 1689. That stays inside the polynomial's range of 100 to
            // 1700, so the correction applies at full strength and does not fade.
            for (std::size_t i = 0; i < n; ++i) dindexes[i] = 110000.0 + 390000.0 * static_cast<double>(i) / n;
            std::vector<double> masses;
            t->DIndexToMass(dindexes, masses);
            // The copy keeps masses intact as input for the single conversions below, while the
            // in-place call overwrites its own vector.
            std::vector<double> inPlace = masses;
            t->MassToDIndex(inPlace);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(masses[i], t->DIndexToMass(dindexes[i])) << n << " points, element " << i;
                ASSERT_EQ(inPlace[i], t->MassToDIndex(masses[i])) << n << " points, element " << i;
            }
        }
    }
}

// A batch that starts no team runs outside any parallel region: entering one even with a single
// thread makes the runtime allocate a team, which can end the process when memory is short.
TEST(BatchThreshold, BatchesWithoutATeamEnterNoParallelRegion) {
    struct Case {
        std::size_t n;
        int threads;
        int level;
    };
    // The thread count outlives the test, so it is saved here and put back at the end.
    const int before = omp_get_max_threads();
    // Level 1 is expected only in the last row, where there are at least kMinParallelPoints values
    // and more than one thread. 150 values with four threads stay on the calling thread.
    for (const auto& c : {Case{150, 4, 0}, Case{Functors::kMinParallelPoints - 1, 4, 0},
                          Case{Functors::kMinParallelPoints, 1, 0}, Case{Functors::kMinParallelPoints, 4, 1}}) {
        SCOPED_TRACE(std::to_string(c.n) + " points, " + std::to_string(c.threads) + " threads");
        omp_set_num_threads(c.threads);
        // The start value -1 lies below a real level, so the check also fails if the functor never
        // ran.
        std::atomic<int> deepest{-1};
        const auto record = [&](double x) {
            // omp_get_level also counts regions that run with a single thread, which
            // omp_get_active_level would leave out, so a team of one is noticed.
            int level = omp_get_level();
            // Raises the shared maximum without a lock. A failed exchange reloads seen, so the
            // loop ends once this thread has stored its level or another has stored one at least
            // as high.
            for (int seen = deepest.load(); level > seen && !deepest.compare_exchange_weak(seen, level);) {
            }
            return 2.0 * x;
        };
        std::vector<double> values(c.n, 1.5), out;
        Functors::BatchTransformation(record, values, out);
        EXPECT_EQ(deepest.load(), c.level);
        EXPECT_EQ(out, std::vector<double>(c.n, 3.0));
        // A failing point is still reported as the batch's failure.
        values[c.n / 2] = -1.0;
        const auto failing = [&](double x) {
            if (x < 0) throw std::logic_error("negative");
            return x;
        };
        // The check asks only for the common base class, so it holds whichever way a batch reports
        // the failing point.
        EXPECT_THROW(Functors::BatchTransformation(failing, values), std::exception);
    }
    omp_set_num_threads(before);
}
