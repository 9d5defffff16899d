/*
 * Tests the adapter through which the projection reads time parameters and converts between m/z
 * and index on a transformator. The adapter is a template, so a small fake with just the needed
 * operations replaces the real class. The type of the functional constants decides the time
 * offset, the physical constants supply delay and time base, and other calibration types are
 * refused with an exception that also passes through the SelectiveProjection constructor.
 */
#include "vexo/algorithm/process-frames/transformator_projection_calibration.hpp"

#include "vexo/algorithm/process-frames/selective_projection.hpp"

#include <vexo/calibration/constants/makers.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

using namespace vexo::algorithm;
namespace cal = vexo::calibration;

// The default adapter serves the real transformator interface.
static_assert(std::is_base_of_v<IProjectionCalibration, TransformatorProjectionCalibration<>>);

namespace {
/// The operations of a transformator that the projection uses.
struct FakeTransformator {
    cal::ICalibrationConstantsFunctionalPtr functional;
    cal::ICalibrationConstantsPhysicalPtr physical;

    cal::ICalibrationConstantsFunctionalPtr GetFunctionalConstants() const { return functional; }
    cal::ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const { return physical; }
    double MassToDIndex(double mz) const { return mz * 2.0; }
    void DIndexToMass(const std::vector<double>& d, std::vector<double>& mz) const {
        mz.resize(d.size());
        for (std::size_t i = 0; i < d.size(); ++i) mz[i] = d[i] / 2.0;
    }
};
using Adapter = TransformatorProjectionCalibration<FakeTransformator>;

Adapter adapt(cal::ICalibrationConstantsFunctionalPtr f, cal::ICalibrationConstantsPhysicalPtr p) {
    // Braces fill the members in declaration order, functional before physical, so the struct has
    // to stay an aggregate with that order.
    return Adapter(boost::shared_ptr<const FakeTransformator>(new FakeTransformator{std::move(f), std::move(p)}));
}
}  // namespace

TEST(TransformatorProjectionCalibration, TimeParametersByCalibrationType) {
    const auto physical = cal::makeConstantsPhysicalTOF(12.5, 0.25);
    auto t = adapt(cal::makeConstantsFunctionalTOF1(3.5, 1.0, 0.0), physical).tofTimeParameters();
    EXPECT_EQ(t.timeOffset, 3.5);
    EXPECT_EQ(t.timeDelay, 12.5);
    EXPECT_EQ(t.timeBase, 0.25);
    // The first constant is 3.5 again, yet for TOF2 the offset must be 0; only TOF1 takes it from
    // there.
    t = adapt(cal::makeConstantsFunctionalTOF2(3.5, 1.0, 0.0, 0.0, 0.0), physical).tofTimeParameters();
    EXPECT_EQ(t.timeOffset, 0.0);
    EXPECT_EQ(t.timeDelay, 12.5);

    // Both sets of constants have to be of a TOF kind: the first adapter has linear functional
    // constants, the second linear physical ones.
    for (const auto& bad :
         {adapt(cal::makeConstantsFunctionalLinear(1.0, 2.0), physical),
          adapt(cal::makeConstantsFunctionalTOF1(3.5, 1.0, 0.0), cal::makeDefaultConstantsPhysicalLinear())}) {
        try {
            bad.tofTimeParameters();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "wrong transformator type, only TOF1 and TOF2 are OK");
        }
        using Projection = SelectiveProjection<DataFrame<int, int>>;
        EXPECT_THROW(Projection(bad, 10000), std::runtime_error);
    }
}

TEST(TransformatorProjectionCalibration, ConvertsThroughFractionalIndices) {
    // The fake doubles m/z to get an index. Index 11 must come back as 5.5, unrounded, and halves
    // are exact in binary, so plain equality works.
    const auto a = adapt(cal::makeConstantsFunctionalTOF2(0, 1, 0, 0, 0), cal::makeConstantsPhysicalTOF(0, 1));
    EXPECT_EQ(a.mzToIndex(250.0), 500.0);
    std::vector<double> mz;
    a.indicesToMz({10.0, 11.0}, mz);
    EXPECT_EQ(mz, (std::vector<double>{5.0, 5.5}));
}
