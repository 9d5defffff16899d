/*
 * Selects the policies from which the Transformator base builds two conversion chains. A mass m
 * becomes u = 1 / m, a linear or quadratic polynomial in u gives the raw value, and RILinear turns
 * that into a fractional index that FTMSIndexChecker clamps; the way back clamps the index first.
 * Clamping loses information: with 1000 samples, indexes 1000 and 1200 both become 999, so a mass
 * beyond the grid comes back as the mass at its edge.
 */
#pragma once
// FTMS transformators: the frequency as a polynomial in the reciprocal mass, on a clamped index grid.

#include <vexo/calibration/transformation/Transformator.hpp>
#include <vexo/calibration/transformation/policies/RawIndexPolicies.hpp>
#include <vexo/calibration/transformation/policies/RawMassPolicies.hpp>

namespace vexo::calibration::Transformation {

using FTMSIndexPolicy = IndexCheck<RILinear, FTMSIndexChecker>;

/// raw = c0 + c1 / m (modes 0 and 4).
class CalibrationTransformatorFTMS04
    : public virtual ICalibrationTransformatorFTMS,
      public Transformator<CalibrationTransformatorFTMS04, RMReciprocal<RMLinear<NoSquareRoot>>, FTMSIndexPolicy,
                           ConstantsSettingAdjustForFTMS> {
public:
    // With c0 = 10 and c1 = 1000, mass 500 gives 1000 / 500 + 10 = 12, and the inverse 1 / ((12 -
    // 10) / 1000) returns 500.
    CalibrationTransformatorFTMS04(ICalibrationConstantsFunctionalFTMS04Ptr functional,
                                   ICalibrationConstantsPhysicalFTMSPtr physical);
    CalibrationTransformatorFTMS04(const CalibrationTransformatorFTMS04& other);

    std::unique_ptr<ICloneable> Clone() const override;
    std::string Print() const override;

    int GetFTMSRawMode() const override;
    void SetFTMSRawMode(const int& mode) override;

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    std::uint16_t GetBlobTransformatorType() const override;
    void SerializeToText(std::string& out) const override;
    std::string GetConstantsTag() const override { return "V3.0CICRCalibrationConstants"; }
    void SerializeDataToString(std::string& out) const override;
};

/// raw = c0 + c1 / m + c2 / m^2 (modes 1 and 5).
class CalibrationTransformatorFTMS15
    : public virtual ICalibrationTransformatorFTMSQuadratic,
      public virtual ICalibrationSerializationTransformators,
      public Transformator<CalibrationTransformatorFTMS15, RMReciprocal<RMQuadraticTilt>, FTMSIndexPolicy,
                           ConstantsSettingAdjustForFTMS> {
public:
    // With c0 = 0, c1 = 100 and c2 = 1000, mass 100 gives 0.1 + 1 = 1.1, and the inverse solves
    // 1000 u^2 + 100 u - 1.1 = 0 to u = 0.01. A raw value past the extremum is solved on the
    // mirrored parabola instead of throwing.
    CalibrationTransformatorFTMS15(ICalibrationConstantsFunctionalFTMS1356Ptr functional,
                                   ICalibrationConstantsPhysicalFTMSPtr physical);
    CalibrationTransformatorFTMS15(const CalibrationTransformatorFTMS15& other);

    std::unique_ptr<ICloneable> Clone() const override;
    std::string Print() const override;

    int GetFTMSRawMode() const override;
    void SetFTMSRawMode(const int& mode) override;
    bool GetQuadraticFlag() const override { return quadraticFlag_; }
    void SetQuadraticFlag(const bool& flag) override { quadraticFlag_ = flag; }

    void SerializeToBlob(std::vector<unsigned char>& blob) const override;
    std::uint16_t GetBlobTransformatorType() const override;
    void SerializeToText(std::string& out) const override;
    // The same tag as in CalibrationTransformatorFTMS04, so the tag alone does not tell the two
    // models apart.
    std::string GetConstantsTag() const override { return "V3.0CICRCalibrationConstants"; }
    void SerializeDataToString(std::string& out) const override;

private:
    // Not an input of RMQuadraticTilt, whose formulas use only c0, c1 and c2.
    bool quadraticFlag_ = false;
};

}  // namespace vexo::calibration::Transformation
