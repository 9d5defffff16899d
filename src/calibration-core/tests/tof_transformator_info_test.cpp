/*
 * Checks how TofTransformatorInfo collects time delay, time base and c0 from TOF1 and TOF2
 * transformators, and how it refuses others. Accepted transformators run through one table of
 * expected values. The refusals follow the order of its two conditions: physical constants of the
 * TOF kind first, then TOF1 or TOF2 functional constants.
 */
#include "vexo/calibration/utilities/TofTransformatorInfo.hpp"

#include "vexo/calibration/constants/makers.hpp"
#include "vexo/calibration/testing/fixtures.hpp"
#include "vexo/calibration/transformation/CalibrationTransformatorLinear.hpp"
#include "vexo/calibration/transformation/tof2/CalibrationTransformatorTOF2.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using namespace vexo::calibration;
using namespace vexo::calibration::Transformation;
namespace fixtures = vexo::calibration::testing;

TEST(TofTransformatorInfo, ValuesOfTofTransformators) {
    const fixtures::RealisticTof1Calibration c;
    struct Case {
        const char* what;
        ICalibrationTransformatorPtr transformator;
        double timeDelay, timeBase, c0;
    };
    const Case cases[] = {
        {"TOF1", fixtures::makeTof1Quadratic(c), c.timeDelay, c.timeBase, c.c0},
        {"TOF1 with HPC", fixtures::makeTof1QuadraticHpc(c), c.timeDelay, c.timeBase, c.c0},
        {"TOF2",
         boost::make_shared<CalibrationTransformatorTOF2Quadratic>(
             makeConstantsFunctionalTOF2(42.0, 1e12 / 4, 1e-3, 0, 0), makeConstantsPhysicalTOF(1500.0, 0.25)),
         1500.0, 0.25, 42.0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const TofTransformatorInfo info(k.transformator);
        // This compares pointers: info keeps the very object it was given, so in the HPC case it
        // holds the decorator, while the three values are still those of the calibration
        // underneath.
        EXPECT_EQ(info.transformator, k.transformator);
        EXPECT_DOUBLE_EQ(info.timeDelay, k.timeDelay);
        EXPECT_DOUBLE_EQ(info.timeBase, k.timeBase);
        EXPECT_DOUBLE_EQ(info.c0, k.c0);
    }
}

TEST(TofTransformatorInfo, OtherTransformatorsRefused) {
    const ICalibrationTransformatorPtr linear = boost::make_shared<CalibrationTransformatorLinear>();
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { TofTransformatorInfo info(linear); }),
              "No TOF physical constants available.");
    // Digitizer constants of a time-of-flight analyser with another model.
    struct LinearWithTofDigitizer : CalibrationTransformatorLinear {
        // Only the physical constants are replaced, so the object passes the first condition and
        // reaches the second with its linear functional constants.
        ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const override {
            return makeConstantsPhysicalTOF(1.0, 2.0);
        }
    };
    const ICalibrationTransformatorPtr tof = boost::make_shared<LinearWithTofDigitizer>();
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { TofTransformatorInfo info(tof); }),
              "Expected TOF1 or TOF2 functional constants.");
}
