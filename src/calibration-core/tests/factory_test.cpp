/*
 * Checks how calibration constants are turned into transformators and how the helpers work on the
 * result. The factory picks a transformator class from the types of both constants and from a few
 * coefficient values. Decorators for a mass correction polynomial (HPC) or for bounds can then
 * wrap that transformator, and the helpers search through those layers. Temperature compensation
 * builds new transformators and leaves its input as it was, whereas setting main constants or
 * existing bounds changes an object in place. That difference matters because transformators are
 * held through shared pointers.
 */
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/testing/fixtures.hpp>
#include <vexo/calibration/transformation/CalibrationPolynomialSimple.hpp>
#include <vexo/calibration/transformation/CalibrationTOFUtilities.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorBoundsChecker.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorLinear.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorTOF.hpp>
#include <vexo/calibration/transformation/ftms/CalibrationTransformatorFTMS.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/temperature_compensation.hpp>
#include <vexo/calibration/transformation/tof2/CalibrationTransformatorTOF2.hpp>
#include <vexo/calibration/utilities/CalibrationUtilities.hpp>

#include <vexo/testing/exceptions.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <typeinfo>

using namespace vexo::calibration;
using namespace vexo::calibration::Transformation;
namespace fixtures = vexo::calibration::testing;

using vexo::testing::messageOf;

namespace {

// True for T and for classes derived from it, and false for an empty pointer. It sees the
// outermost object only, so a decorated transformator is reported as its decorator.
template <class T>
bool isA(const ICalibrationTransformatorPtr& t) {
    return dynamic_cast<const T*>(t.get()) != nullptr;
}

// One const factory serves all tests here, so the create calls cannot depend on changes made by an
// earlier test.
const CalibrationTransformatorFactory factory;

}  // namespace

TEST(Factory, DispatchByConstants) {
    auto tofPhys = makeConstantsPhysicalTOF(0, 1);
    // TOF1 is linear only if c2 compares equal to zero. -0.0 does, while 1e-300 does not, however
    // small it is. NaN compares unequal to everything and so also takes the quadratic branch.
    EXPECT_TRUE(isA<CalibrationTransformatorTOFLinear>(
        factory.createTransformator(makeConstantsFunctionalTOF1(1, 2, 0.0), tofPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorTOFLinear>(
        factory.createTransformator(makeConstantsFunctionalTOF1(1, 2, -0.0), tofPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorTOFQuadratic>(
        factory.createTransformator(makeConstantsFunctionalTOF1(1, 2, 1e-300), tofPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorTOFQuadratic>(factory.createTransformator(
        makeConstantsFunctionalTOF1(1, 2, std::numeric_limits<double>::quiet_NaN()), tofPhys)));

    // For TOF2 the last two arguments are c3 and the shift. Either one being nonzero selects the
    // cubic class, even with c2 = 0; if both are zero, c2 decides between linear and quadratic.
    EXPECT_TRUE(isA<CalibrationTransformatorTOF2Linear>(
        factory.createTransformator(makeConstantsFunctionalTOF2(1, 2, 0, 0, 0), tofPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorTOF2Quadratic>(
        factory.createTransformator(makeConstantsFunctionalTOF2(1, 2, 3, 0, 0), tofPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorTOF2Cubic>(
        factory.createTransformator(makeConstantsFunctionalTOF2(1, 2, 0, 0, 4), tofPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorTOF2Cubic>(
        factory.createTransformator(makeConstantsFunctionalTOF2(1, 2, 0, 1e-9, 0), tofPhys)));
    // Compensated TOF constants take the TOF rows.
    auto tc = makeConstantsFunctionalTOF1TemperatureCompensation(1, 2, 3, {20.0});
    // The quadratic TOF1 transformator reports a different type number when its constants carry
    // temperature data: 9 here, against 1 for the plain constants used further down.
    EXPECT_EQ(factory.createTransformator(tc, tofPhys)->GetTransformatorType(), 9);

    auto trapPhys = makeConstantsPhysicalDravik(0, 1);
    // The ion trap has a tolerance on c2 instead of an exact zero test: 1e-9 of either sign is
    // still linear, 2e-9 is not.
    EXPECT_TRUE(isA<CalibrationTransformatorDravikLinear>(
        factory.createTransformator(makeConstantsFunctionalDravik(0, 1, 1e-9), trapPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorDravikLinear>(
        factory.createTransformator(makeConstantsFunctionalDravik(0, 1, -1e-9), trapPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorDravikQuadratic>(
        factory.createTransformator(makeConstantsFunctionalDravik(0, 1, 2e-9), trapPhys)));
    // The sign of c1 matters too. With c2 = 0, a c1 of 0 stays linear, but a c1 of -1 goes to the
    // quadratic class.
    EXPECT_TRUE(isA<CalibrationTransformatorDravikLinear>(
        factory.createTransformator(makeConstantsFunctionalDravik(0, 0, 0), trapPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorDravikQuadratic>(
        factory.createTransformator(makeConstantsFunctionalDravik(0, -1, 0), trapPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorDravikLinear>(factory.createTransformatorTrapFromPhysical(10, 2)));

    // Linear functional constants accept every physical kind (all show the linear raw axis).
    EXPECT_TRUE(
        isA<CalibrationTransformatorLinear>(factory.createTransformator(makeConstantsFunctionalLinear(1, 2), tofPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorLinear>(
        factory.createTransformator(makeConstantsFunctionalLinear(1, 2), trapPhys)));

    auto ftmsPhys = makeConstantsPhysicalFTMS(1e5, 5e5, 1000);
    // FTMS constants are routed by class and mode: mode 4 goes to the FTMS04 transformator and
    // mode 5 to the FTMS15 one.
    EXPECT_TRUE(isA<CalibrationTransformatorFTMS04>(
        factory.createTransformator(makeConstantsFunctionalFTMS04(1, 2, 4), ftmsPhys)));
    EXPECT_TRUE(isA<CalibrationTransformatorFTMS15>(
        factory.createTransformator(makeConstantsFunctionalFTMS1356(1, 2, 3, 5), ftmsPhys)));
    // Constants with mode 3 can be created. The error comes from the later step that would build a
    // transformator for them.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  factory.createTransformator(factory.createConstantsFunctionalIcr(0, 3, 0, true, 1, 2, 3), ftmsPhys);
              }),
              "CalibrationTransformatorFactory::createTransformatorIcr: mode 3 and 6 not supported");
}

TEST(Factory, Failures) {
    const std::string differ =
        "CalibrationTransformatorFactory::createTransformator: invalid calibration constants: types differ";
    // FTMS physical constants do not fit a TOF functional object. The general entry and the direct
    // TOF entry below must report this with the same text.
    auto ftmsPhys = makeConstantsPhysicalFTMS(1e5, 5e5, 1000);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { factory.createTransformator(makeConstantsFunctionalTOF1(1, 2, 3), ftmsPhys); }),
              differ);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { factory.createTransformatorTof(makeConstantsFunctionalTOF1(1, 2, 3), ftmsPhys); }),
              differ);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  factory.createTransformator(makeConstantsFunctionalDravik(0, 1, 0), makeConstantsPhysicalTOF(0, 1));
              }),
              differ);
    // Here both arguments are unsuitable, and the message names the functional constants, so those
    // are checked first.
    EXPECT_EQ(
        messageOf<std::invalid_argument>(
            [&] { factory.createTransformatorTof2(makeConstantsFunctionalTOF1(1, 2, 3), ftmsPhys); }),
        "vexo::calibration::Transformation::CalibrationTransformatorFactory::createTransformatorTof2: funcConsts is "
        "not of type ICalibrationConstantsFunctionalTOF2");
    // Modes outside 0..6 are unknown and give a runtime_error. Mode 2 is known but has no
    // functional constants, so it gives an invalid_argument; callers can tell the two apart by
    // type.
    for (int mode : {-1, 7}) {
        EXPECT_EQ(
            messageOf<std::runtime_error>([&] { factory.createConstantsFunctionalIcr(0, mode, 0, false, 1, 2, 3); }),
            "unknown icr mode in serialization");
    }
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { factory.createConstantsFunctionalIcr(0, 2, 0, false, 1, 2, 3); }),
              "CalibrationTransformatorFactory::createConstantsFunctionalIcr: mode 2 not supported");
    // The arguments after the mode are the raw mode, 1, and the quadratic flag. The flag passed in
    // decides: it stays false although mode 6 normally goes with a set flag.
    auto f = factory.createConstantsFunctionalIcr(0, 6, 1, false, 1, 2, 3);
    EXPECT_FALSE(
        boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalComputationQuadratic>(f)->IsQuadraticFlagSet());
    EXPECT_EQ(boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalFTMS>(f)->GetFtmsRawMode(), 1);
    // A decorator is chosen from the transformator and the polynomial together, and the simple
    // polynomial has no decorator for a linear transformator.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  factory.createDecoratedTransformator(makeTransformatorLinear(makeDefaultConstantsFunctionalLinear(),
                                                                               makeDefaultConstantsPhysicalLinear()),
                                                       makeCalibrationPolynomialSimple());
              }),
              "CalibrationTransformatorFactory::createDecoratedTransformator: invalid transformator: type unknown");
    auto hpc = factory.createTransformatorWithPolynomial(makeConstantsFunctionalTOF1(0, 1e6, 0),
                                                         makeConstantsPhysicalTOF(0, 1),
                                                         makeCalibrationPolynomialHPC({0.1}, 0, 0, 10, 20));
    EXPECT_TRUE(isA<CalibrationTransformatorHPC>(hpc));
    auto icr = factory.createTransformatorIcrFromValues(1000, 1, 0, false, 1e5, 5e5, 0, 0, 2e8);
    // With the other two coefficients 0, mass is the high frequency constant divided by the raw
    // frequency: 2e8 / 1e5 = 2000.
    EXPECT_DOUBLE_EQ(icr->RawToMass(1e5), 2000);
    EXPECT_TRUE(isA<CalibrationTransformatorFTMS04>(
        makeCalibrationTransformatorFactory()->createTransformator(makeConstantsFunctionalFTMS04(1, 2), ftmsPhys)));
    // The maker checks the class of the constants itself, so calling it without the factory does
    // not bypass the check.
    EXPECT_THROW(makeTransformatorFTMS15(makeConstantsFunctionalFTMS04(1, 2), ftmsPhys), std::invalid_argument);
}

TEST(TofUtilities, MainConstants) {
    Utilities::CalibrationTOFUtilities u;
    // The conversion is 1e12 / value in either direction: 1e12 / 2e12 = 0.5. Zero gives infinity
    // and no exception, so callers have to expect that result.
    EXPECT_EQ(u.convertA1ToC1(2e12), 0.5);
    EXPECT_TRUE(std::isinf(u.convertC1ToA1(0)));
    auto t1 = factory.createTransformatorTofFromValues(0, 1, 1, 2, 3);
    // The new values go into the transformator behind the shared pointer, so every holder of t1
    // sees them.
    u.SetMainCalibConstants(t1, 4, 5, 6);
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0, dm = 0;
    u.GetMainCalibConstants(t1, c0, c1, c2);
    EXPECT_EQ(c0, 4);
    EXPECT_EQ(c1, 5);
    EXPECT_EQ(c2, 6);
    // 99 is a marker. The overload with five outputs needs TOF2 constants, and on refusal it must
    // not have written to any output.
    c0 = 99;
    EXPECT_THROW(u.GetMainCalibConstants(t1, c0, c1, c2, c3, dm), std::invalid_argument);
    EXPECT_EQ(c0, 99);
    // The reverse mismatch: TOF2 constants have values that the overload with three outputs cannot
    // return, so it refuses them.
    auto t2 = factory.createTransformator(makeConstantsFunctionalTOF2(1, 2, 3, 4, 5), makeConstantsPhysicalTOF(0, 1));
    const std::string msg = messageOf<std::invalid_argument>([&] { u.GetMainCalibConstants(t2, c0, c1, c2); });
    EXPECT_EQ(
        msg,
        "vexo::calibration::CalibrationTOFUtilities::GetMainCalibConstants( \t\t\t\t\tICalibrationTransformatorPtr "
        "transformer, double & c0, double & c1, double & c2)\n: calibration transformer is not of type "
        "ICalibrationConstantsFunctionalTOF1Ptr");
    u.GetMainCalibConstants(t2, c0, c1, c2, c3, dm);
    // The last output is the TOF2 shift, the fifth constructor value.
    EXPECT_EQ(dm, 5);
    // Compensated TOF1 constants stay compensated when written back.
    auto tc = factory.createTransformator(makeConstantsFunctionalTOF1TemperatureCompensation(1, 2, 3, {20.0}),
                                          makeConstantsPhysicalTOF(0, 1));
    // Type 9 afterwards shows that the constants were not replaced by plain TOF1 ones, which would
    // lose the stored temperatures.
    u.SetMainCalibConstants(tc, 7, 8, 9);
    EXPECT_EQ(tc->GetTransformatorType(), 9);
}

TEST(TemperatureCompensation, HpcFramePathMatchesHandComputation) {
    const fixtures::RealisticTof1Calibration c;
    const ICalibrationTransformatorPtr plainHpc = fixtures::makeTof1QuadraticHpc(c);
    // The HPC decorator stays outermost, and the temperature data is placed in the constants of
    // the transformator inside it.
    ICalibrationTransformatorPtr stored = addTemperatureCompensationInfo(plainHpc, fixtures::temperatureInfo(c));
    ASSERT_TRUE(isA<CalibrationTransformatorHPC>(stored));
    // The decorator passed in keeps its plain constants: the information goes into a copy.
    EXPECT_EQ(getTemperatureCompensationInfo(*plainHpc).temperatures, std::vector<double>{});
    EXPECT_EQ(plainHpc->GetTransformatorType(), 1);
    // A second pointer to the same object, used at the end to check that compensation did not
    // change it.
    const ICalibrationTransformatorPtr original = stored;

    const TemperatureCompensationInfo info = getTemperatureCompensationInfo(*stored);
    EXPECT_EQ(info.temperatures, c.referenceTemperatures);
    EXPECT_EQ(info.correctionFactors, c.correctionFactors);
    EXPECT_EQ(info.compensationMode, 3);

    // performTemperatureCompensation replaces the pointer it is given, so it gets its own variable
    // here. Passing stored would make it lose the reference.
    ICalibrationTransformatorPtr frame = stored;
    performTemperatureCompensation(frame, c.measuredTemperatures);

    // The expected factor is worked out by hand: each reference minus measured difference is
    // multiplied by its correction factor and summed, then scaled by 1e-6. A sum of 10 gives v =
    // 1.00001.
    double s = 0.0;
    for (std::size_t i = 0; i < 2; ++i)
        s += (c.referenceTemperatures[i] - c.measuredTemperatures[i]) * c.correctionFactors[i];
    const double v = s / 1000000 + 1;
    // Algebraically the new c1 is just c1 * v. It is written by way of a1 = 1e12 / c1 so that each
    // rounding step matches the library, because the masses below are compared exactly.
    // Simplifying the expression could change the last digit and fail the test.
    auto expected = makeTransformatorHPC(
        makeTransformatorTOFQuadratic(makeConstantsFunctionalTOF1(c.c0, 1e12 / ((1e12 / c.c1) / v), c.c2 / v),
                                      makeConstantsPhysicalTOF(c.timeDelay, c.timeBase)),
        makeCalibrationPolynomialHPC(c.hpcCoefficients, 0, 0, c.hpcMinMass, c.hpcMaxMass));
    // The indices are spread over the axis so that points with different masses, and so different
    // polynomial contributions, are compared.
    for (int index : {10000, 200000, 380000, 900000})
        EXPECT_EQ(frame->IndexToMass(index), expected->IndexToMass(index)) << index;
    auto tcFrame = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        frame->GetFunctionalConstants());
    // The frame now carries its own measured temperatures, while the stored transformator keeps
    // the reference ones. Each new frame can therefore be compensated from the same unchanged
    // reference.
    EXPECT_EQ(tcFrame->GetTemperatures(), c.measuredTemperatures);
    EXPECT_EQ(tcFrame->GetCompensationMode(), 3);
    // The transformator passed in keeps its stored temperatures.
    EXPECT_EQ(original.get(), stored.get());
    EXPECT_EQ(getTemperatureCompensationInfo(*original).temperatures, c.referenceTemperatures);
    EXPECT_NE(frame.get(), original.get());
}

TEST(TemperatureCompensation, Failures) {
    const fixtures::RealisticTof1Calibration c;
    // Without HPC the information goes directly into the constants of the outermost transformator,
    // visible as type 9.
    auto stored = addTemperatureCompensationInfo(fixtures::makeTof1Quadratic(c), fixtures::temperatureInfo(c));
    EXPECT_EQ(stored->GetTransformatorType(), 9);
    // Adding the information twice is refused, so existing reference temperatures cannot be
    // overwritten by accident.
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { addTemperatureCompensationInfo(stored, fixtures::temperatureInfo(c)); }),
        "Already contains temp-comp info.");
    // TOF2 works without HPC, as shown below, but not inside an HPC decorator.
    auto tof2Hpc = makeTransformatorHPC(
        factory.createTransformator(makeConstantsFunctionalTOF2(1, 1e6, 0, 0, 0), makeConstantsPhysicalTOF(0, 1)),
        makeCalibrationPolynomialHPC({0.1}, 0, 0, 10, 20));
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { addTemperatureCompensationInfo(tof2Hpc, fixtures::temperatureInfo(c)); }),
        "TOF2+HPC not supported.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  addTemperatureCompensationInfo(factory.createTransformatorLinearFromCoefficients(0, 1),
                                                 fixtures::temperatureInfo(c));
              }),
              "Non-supported strategy.");
    ICalibrationTransformatorPtr plain = fixtures::makeTof1Quadratic(c);
    const ICalibrationTransformatorPtr before = plain;
    // A plain transformator has no reference temperatures to compare with. The pointer is passed
    // by reference, so the check after this call makes sure that a failure does not replace it.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { performTemperatureCompensation(plain, {20.0}); }),
              "reference transformator lacks temperature-compensation functional constants");
    EXPECT_EQ(plain.get(), before.get());
    // TOF2 gets compensated constants of its own class.
    auto tof2 = addTemperatureCompensationInfo(
        factory.createTransformator(makeConstantsFunctionalTOF2(1, 1e6, 0, 0, 2), makeConstantsPhysicalTOF(0, 1)),
        fixtures::temperatureInfo(c));
    EXPECT_EQ(tof2->GetTransformatorType(), 13);
    // A stored mode outside 0..3 is reported.
    auto bad = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        stored->GetFunctionalConstants());
    // First a valid mode, to show that the conversion accepts 3; the cast below then goes around
    // that conversion.
    bad->SetCompensationMode(ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt(3));
    bad->SetCompensationMode(
        static_cast<ICalibrationConstantsFunctionalTemperatureCompensation::ENUM_TEMPERATURE_COMPENSATION_MODE>(7));
    // The setter stored 7 without a check. The changed constants are put back into the
    // transformator, and the error appears when the information is read out.
    stored->SetFunctionalConstants(bad);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { getTemperatureCompensationInfo(*stored); }),
              "ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt: No such compensation "
              "mode: 7");
    // Constants without temperature data are not an error for the reader: it returns an empty
    // list, which callers can use as a test.
    EXPECT_TRUE(getTemperatureCompensationInfo(*fixtures::makeTof1Quadratic(c)).temperatures.empty());
}

TEST(CalibrationUtilities, Statistics) {
    Utilities::CalibrationUtilities u;
    // With mass equal to raw, the errors are simply raw minus reference: +0.001 and -0.001.
    auto t = factory.createTransformatorLinearFromCoefficients(0, 1);  // mass = raw
    const std::vector<double> refs{100.0, 200.0};
    const std::vector<double> raws{100.001, 199.999};
    // The default divides by n - 1: sqrt((1e-6 + 1e-6) / 1) = 0.0014142. Passing 0 selects another
    // estimate, which for these two values is 0.001 * 1.2533. Any other choice, such as 2, gives
    // -1.
    EXPECT_NEAR(u.computeStandardDeviationDa(t, raws, refs), 0.0014142, 1e-7);
    EXPECT_NEAR(u.computeStandardDeviationDa(t, raws, refs, 0), 0.0012533, 1e-7);
    EXPECT_EQ(u.computeStandardDeviationDa(t, raws, refs, 2), -1);
    // A single value gives 0 by default but -1 with the other estimate, so -1 has to be handled as
    // "no result" even for valid input.
    EXPECT_EQ(u.computeStandardDeviationDa(t, {100.0}, {100.0}), 0);
    EXPECT_EQ(u.computeStandardDeviationDa(t, {100.0}, {100.0}, 0), -1);
    // (100.0001 - 100) / 100 * 1e6 = 1 ppm. A reference mass of 0 or below gives 0 instead of a
    // division by zero, so a result of 0 does not prove a perfect match.
    EXPECT_NEAR(u.computeErrorPpm(t, 100.0001, 100), 1.0, 1e-6);
    EXPECT_EQ(u.computeErrorPpm(t, 5, 0), 0);
    EXPECT_EQ(u.computeErrorPpm(t, 5, -3), 0);
    std::vector<double> errors;
    // Three raw values meet two references, and the output has the shorter length; the unmatched 7
    // is dropped.
    u.computeErrorsPpm(t, {100.0001, 5, 7}, {100, 0}, errors);
    EXPECT_EQ(errors.size(), 2u);
    // With estimate 0, 343 values still give a finite result and 344 do not. The function then
    // returns -1 and does not pass on an infinity or NaN.
    for (std::size_t n : {343u, 344u}) {
        std::vector<double> r(n, 100.0), m(n, 100.001);
        const double sd = u.computeStandardDeviationPpm(t, m, r, 0);
        if (n == 343) {
            EXPECT_TRUE(std::isfinite(sd) && sd > 0) << sd;
        } else {
            EXPECT_EQ(sd, -1);
        }
    }
    // A failing batch conversion gives -1 instead of an exception.
    auto quad = factory.createTransformatorTofFromValues(0, 1, 0, 1e12, -0.1);
    std::vector<double> far(150, 3.0);
    EXPECT_EQ(u.computeStandardDeviationDa(quad, far, std::vector<double>(150, 1.0)), -1);
    // The standard deviation functions turn a missing transformator into -1, whereas the error
    // function below throws. Callers need a different check for each.
    EXPECT_EQ(u.computeStandardDeviationDa(ICalibrationTransformatorPtr(), raws, refs), -1);
    EXPECT_THROW(u.computeErrorPpm(ICalibrationTransformatorPtr(), 1, 1), std::invalid_argument);
}

TEST(CalibrationUtilities, BoundsAndHpcLookup) {
    Utilities::CalibrationUtilities u;
    auto base = factory.createTransformatorTofFromValues(0, 1, 0, 1e6, 1e-4);
    // Index bounds are cut toward zero to integers: 10.9 becomes 10 and -3.7 becomes -3. They are
    // neither sorted nor refused, although the lower one is the larger.
    auto checked = u.setIndexBounds(base, 10.9, -3.7);
    EXPECT_TRUE(isA<CalibrationTransformatorIndexBoundsChecker>(checked));
    // A transformator that already has an index checker is updated and returned as the same
    // object, so repeated calls do not stack checkers.
    auto again = u.setIndexBounds(checked, 10.9, -3.7);
    EXPECT_EQ(again.get(), checked.get());
    int lo = 0, hi = 0;
    EXPECT_TRUE(u.getIndexBounds(checked, lo, hi));
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, -3);
    // Without a checker the lookup returns false, and removing bounds gives back the same object,
    // so both calls work on any transformator.
    EXPECT_FALSE(u.getIndexBounds(base, lo, hi));
    EXPECT_EQ(u.removeIndexBounds(base).get(), base.get());

    // An index checker around an HPC decorator around the TOF transformator.
    auto hpc = makeTransformatorHPC(base, makeCalibrationPolynomialHPC({0.1}, 0, 0, 10, 2000));
    auto chain = u.setIndexBounds(hpc, 0, 1000);
    // The lookup passes through the index checker to find the HPC layer below it.
    EXPECT_TRUE(u.hasHPC(chain.get()));
    EXPECT_FALSE(u.hasHPC(base.get()));
    EXPECT_NE(u.getHPC(chain.get()), nullptr);
    // Raw bounds inside the HPC decorator: setting them again changes the inner checker in place.
    auto hpcOverRaw =
        makeTransformatorHPC(u.setRawBounds(base, 5, 50), makeCalibrationPolynomialHPC({0.1}, 0, 0, 10, 2000));
    // The returned pointer is not the one passed in, yet the new bounds are readable through the
    // original decorator. Code holding hpcOverRaw is therefore affected by this call.
    auto inner = u.setRawBounds(hpcOverRaw, 6, 60);
    EXPECT_NE(inner.get(), hpcOverRaw.get());
    double rlo = 0, rhi = 0;
    EXPECT_TRUE(u.getRawBounds(hpcOverRaw, rlo, rhi));
    EXPECT_EQ(rlo, 6);
    EXPECT_EQ(rhi, 60);
    // The raw checker sits below the HPC layer, so removal joins the HPC decorator to the TOF
    // transformator and returns the same outer object.
    auto removed = u.removeRawBounds(hpcOverRaw);
    EXPECT_EQ(removed.get(), hpcOverRaw.get());
    EXPECT_FALSE(u.hasRawBounds(hpcOverRaw));
    // A conversion through the whole chain shows that the decorator still has a working inner
    // transformator after the checker was taken out.
    EXPECT_NO_THROW(hpcOverRaw->IndexToMass(100));
    // Removing a checker at the top returns its inner transformator.
    auto top = u.removeIndexBounds(chain);
    // When the checker is itself the outermost layer there is no decorator to keep, so the caller
    // must go on with the returned pointer; chain still has its bounds.
    EXPECT_TRUE(isA<CalibrationTransformatorHPC>(top));
    EXPECT_THROW(u.setRawBounds(ICalibrationTransformatorPtr(), 0, 1), std::invalid_argument);
}
