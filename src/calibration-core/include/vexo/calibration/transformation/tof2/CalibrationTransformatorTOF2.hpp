#pragma once
// Second-generation time-of-flight transformators: models in the square root of the shifted mass.

#include <vexo/calibration/transformation/Transformator.hpp>
#include <vexo/calibration/transformation/policies/RawIndexPolicies.hpp>
#include <vexo/calibration/transformation/policies/RawMassPolicies.hpp>
#include <vexo/logging/logger.hpp>

#include <functional>

namespace vexo::calibration::Transformation {

/// Blob type of a TOF2 transformator: 9 plain, 10 compensated, 11 mode information, 12 both.
std::uint16_t tof2BlobType(const ICalibrationTransformator& transformator);

namespace detail {
/// The TOF2 block; temperature-compensated constants put their own tag in front.
void appendTof2Data(std::string& out, const ICalibrationConstantsPhysicalPtr& physical,
                    const ICalibrationConstantsFunctionalPtr& functional);
}  // namespace detail

#define VEXO_CALIB_TOF2_COMMON(ClassName)                                                                       \
public:                                                                                                         \
    ClassName(ICalibrationConstantsFunctionalTOF2Ptr functional, ICalibrationConstantsPhysicalTOFPtr physical); \
    ClassName(const ClassName& other);                                                                          \
    std::unique_ptr<ICloneable> Clone() const override;                                                         \
    std::pair<double, double> monotonicMassRange(double massInside) const override;                             \
    std::pair<double, double> usableMassRange(double massInside, double acceptableError) const override;        \
    std::string Print() const override;                                                                         \
    void SerializeToBlob(std::vector<unsigned char>& blob) const override;                                      \
    std::uint16_t GetBlobTransformatorType() const override { return tof2BlobType(*this); }                     \
    void SerializeToText(std::string& out) const override;                                                      \
    std::string GetConstantsTag() const override { return "V1.0CTOF2CalibrationConstants"; }                    \
    void SerializeDataToString(std::string& out) const override { detail::appendTof2Data(out, physical_, functional_); }

class CalibrationTransformatorTOF2Linear
    : public Transformator<CalibrationTransformatorTOF2Linear, RMShift<RMLinear<SquareRoot>>, RILinear,
                           ConstantsSettingNoAction>,
      public TransformatorFunctionalDegree {
    VEXO_CALIB_TOF2_COMMON(CalibrationTransformatorTOF2Linear)
};

class CalibrationTransformatorTOF2Quadratic
    : public Transformator<CalibrationTransformatorTOF2Quadratic, RMShift<RMQuadratic<SquareRoot>>, RILinear,
                           ConstantsSettingNoAction>,
      public TransformatorFunctionalDegree {
    VEXO_CALIB_TOF2_COMMON(CalibrationTransformatorTOF2Quadratic)
};

/// Cubic model in the signed square root of the shifted mass, with an exact inverse and range analysis.
class CalibrationTransformatorTOF2Cubic
    : public Transformator<CalibrationTransformatorTOF2Cubic, RMShift<RMCubic<SquareRoot>>, RILinear,
                           ConstantsSettingNoAction>,
      public TransformatorFunctionalDegree {
    VEXO_CALIB_TOF2_COMMON(CalibrationTransformatorTOF2Cubic)

public:
    /// The mass in [massLow, massHigh] whose model time is `time`, from the polynomial's roots.
    double exactRawToMass(double time, double massLow, double massHigh) const;

    /// Bracketing zero search (secant, inverse quadratic interpolation, bisection) on [a, b].
    static double findZeroInRange(double a, double b, const std::function<double(double)>& f, double tol,
                                  int maxIterations, int* iterationsOut = nullptr);

private:
    std::pair<double, double> getUsableMonotonicMassRange(double massInside) const;
    std::pair<double, double> getUsableMonotonicTimeRange(std::pair<double, double> massRange) const;
    double approximateTime(double mass) const;
    double roundTripError(double mass, double acceptableError) const;

    logging::Logger logger_;
};

#undef VEXO_CALIB_TOF2_COMMON

}  // namespace vexo::calibration::Transformation
