/*
 * Declares three calibrations whose polynomial runs from raw value to mass, which is why their
 * mass/raw policies are wrapped in RMInverse. The Transformator base does the conversions and
 * holds the constants; these classes add construction, cloning, printing and serialization. Index
 * to mass goes through the raw/index policy first and the inverted polynomial second, and mass to
 * index takes the same way back.
 */
#pragma once
// Transformators whose polynomial gives the mass from the raw value: the generic linear calibration
// and the ion-trap calibrations.

#include <vexo/calibration/transformation/Transformator.hpp>
#include <vexo/calibration/transformation/policies/RawIndexPolicies.hpp>
#include <vexo/calibration/transformation/policies/RawMassPolicies.hpp>

namespace vexo::calibration::Transformation {

// Passes itself as the first template argument, so the base can call its point conversions without
// virtual dispatch.
class CalibrationTransformatorLinear
    : public Transformator<CalibrationTransformatorLinear, RMInverse<RMLinear<NoSquareRoot>>, RILinear,
                           ConstantsSettingNoAction>,
      public TransformatorFunctionalDegree {
public:
    /// mass = raw = index + offset.
    CalibrationTransformatorLinear();
    // The typed pointers restrict this class to linear constants at compile time, while the base
    // stores them by their general interface.
    CalibrationTransformatorLinear(ICalibrationConstantsFunctionalLinearPtr functional,
                                   ICalibrationConstantsPhysicalLinearPtr physical);
    CalibrationTransformatorLinear(const CalibrationTransformatorLinear& other);

    // Returns the copy by the ICloneable interface, so a caller that needs a transformator has to
    // cast it back.
    std::unique_ptr<ICloneable> Clone() const override;
    std::string Print() const override;

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    std::uint16_t GetBlobTransformatorType() const override { return 4098; }
    void SerializeToText(std::string& out) const override;
    std::string GetConstantsTag() const override { return "V3.0CLinearCalibrationConstants"; }
    void SerializeDataToString(std::string& out) const override;
};

class CalibrationTransformatorDravikLinear
    : public Transformator<CalibrationTransformatorDravikLinear, RMInverse<RMLinear<NoSquareRoot>>, RILinear,
                           ConstantsSettingNoAction>,
      public TransformatorFunctionalDegree {
public:
    CalibrationTransformatorDravikLinear(ICalibrationConstantsFunctionalDravikPtr functional,
                                         ICalibrationConstantsPhysicalDravikPtr physical);
    CalibrationTransformatorDravikLinear(const CalibrationTransformatorDravikLinear& other);

    std::unique_ptr<ICloneable> Clone() const override;
    std::string Print() const override;

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    // The quadratic Dravik class returns the same number and the same constants tag, so neither
    // tells which of the two wrote the data.
    std::uint16_t GetBlobTransformatorType() const override { return 4097; }
    void SerializeToText(std::string& out) const override;
    std::string GetConstantsTag() const override { return "V3.0CDravikCalibrationConstants"; }
    void SerializeDataToString(std::string& out) const override;
};

// The serialization interface is named here and also reached through Transformator; as both paths
// are virtual, the object still holds one such base.
class CalibrationTransformatorDravikQuadratic
    : public virtual ICalibrationSerializationTransformators,
      public Transformator<CalibrationTransformatorDravikQuadratic, RMInverse<RMQuadratic<NoSquareRoot>>, RILinear,
                           ConstantsSettingNoAction>,
      public TransformatorFunctionalDegree {
public:
    // Takes the same constants types as the linear Dravik class; the degree follows from the class
    // chosen, not from the argument types.
    CalibrationTransformatorDravikQuadratic(ICalibrationConstantsFunctionalDravikPtr functional,
                                            ICalibrationConstantsPhysicalDravikPtr physical);
    CalibrationTransformatorDravikQuadratic(const CalibrationTransformatorDravikQuadratic& other);

    std::unique_ptr<ICloneable> Clone() const override;
    std::string Print() const override;

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    std::uint16_t GetBlobTransformatorType() const override { return 4097; }
    void SerializeToText(std::string& out) const override;
    std::string GetConstantsTag() const override { return "V3.0CDravikCalibrationConstants"; }
    void SerializeDataToString(std::string& out) const override;
};

}  // namespace vexo::calibration::Transformation
