/*
 * Declares the linear and quadratic transformators for first-generation time-of-flight data. Here
 * the polynomial in the square root of the mass gives the raw value directly, so the policies are
 * not wrapped in RMInverse. The Transformator base converts and stores the constants, while these
 * classes add mass ranges and serialization.
 */
#pragma once
// First-generation time-of-flight transformators: raw = c0 + sqrt(k m) (+ c2 m).

#include <vexo/calibration/transformation/Transformator.hpp>
#include <vexo/calibration/transformation/policies/RawIndexPolicies.hpp>
#include <vexo/calibration/transformation/policies/RawMassPolicies.hpp>

namespace vexo::calibration::Transformation {

class CalibrationTransformatorTOFLinear
    : public Transformator<CalibrationTransformatorTOFLinear, RMLinear<SquareRoot>, RILinear, ConstantsSettingNoAction>,
      public TransformatorFunctionalDegree {
public:
    CalibrationTransformatorTOFLinear(ICalibrationConstantsFunctionalTOF1Ptr functional,
                                      ICalibrationConstantsPhysicalTOFPtr physical);
    CalibrationTransformatorTOFLinear(const CalibrationTransformatorTOFLinear& other);

    std::unique_ptr<ICloneable> Clone() const override;
    // Gives a stretch of masses around massInside on which raw value and mass correspond one to
    // one.
    std::pair<double, double> monotonicMassRange(double massInside) const override;
    std::pair<double, double> usableMassRange(double massInside, double acceptableError) const override;
    std::string Print() const override;

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    // Not a fixed number, because mode information and compensation both count: with both it is 2,
    // and with the mode information removed it is 3.
    std::uint16_t GetBlobTransformatorType() const override;
    void SerializeToText(std::string& out) const override;
    std::string GetConstantsTag() const override { return "V3.0CTOFCalibrationConstants"; }
    void SerializeDataToString(std::string& out) const override { serializeConstantsTwice(out); }
};

// The extra term can bend the curve back. With k = 4 and c2 = -0.5, raw - c0 is 1.5 at mass 1, 2
// at mass 4 and 1.5 again at mass 9, so one raw value can belong to two masses.
class CalibrationTransformatorTOFQuadratic
    : public Transformator<CalibrationTransformatorTOFQuadratic, RMQuadratic<SquareRoot>, RILinear,
                           ConstantsSettingNoAction>,
      public TransformatorFunctionalDegree {
public:
    CalibrationTransformatorTOFQuadratic(ICalibrationConstantsFunctionalTOF1Ptr functional,
                                         ICalibrationConstantsPhysicalTOFPtr physical);
    CalibrationTransformatorTOFQuadratic(const CalibrationTransformatorTOFQuadratic& other);

    std::unique_ptr<ICloneable> Clone() const override;
    // Matters more here than in the linear class: a curve that turns has two branches, and
    // massInside says which one is wanted.
    std::pair<double, double> monotonicMassRange(double massInside) const override;
    std::pair<double, double> usableMassRange(double massInside, double acceptableError) const override;
    std::string Print() const override;

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    std::uint16_t GetBlobTransformatorType() const override;
    void SerializeToText(std::string& out) const override;
    std::string GetConstantsTag() const override { return "V3.0CTOFCalibrationConstants"; }
    void SerializeDataToString(std::string& out) const override { serializeConstantsTwice(out); }
};

/// Blob type of a TOF1 transformator: 1 plain, 2 mode information and compensation, 3 compensation, 4 mode information.
std::uint16_t tof1BlobType(const ICalibrationTransformator& transformator);

}  // namespace vexo::calibration::Transformation
