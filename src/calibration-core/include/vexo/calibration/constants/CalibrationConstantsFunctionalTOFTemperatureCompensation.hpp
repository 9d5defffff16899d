/*
 * Adds a list of temperatures, a list of correction factors and a compensation mode to the two
 * time-of-flight constants classes. The two generations do it differently: the TOF1 variant holds
 * a separate TOF1 object and forwards its coefficient and calibration mode accessors to it, while
 * the TOF2 variant inherits storage and accessors from the TOF2 class. This decides how each is
 * copied, since the wrapped object must be duplicated explicitly and the inherited fields are
 * copied as plain values. In both, the compensation mode is kept apart from the calibration mode.
 */
#pragma once
// Time-of-flight functional constants with temperatures and correction factors.

#include <vexo/calibration/constants/CalibrationConstantsFunctionalTOF.hpp>
#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>

#include <vector>

namespace vexo::calibration::Constants {

/// Wraps its own TOF1 constants object and adds the compensation information.
class CalibrationConstantsFunctionalTOF1TemperatureCompensation
    : public virtual ICalibrationConstantsFunctionalTemperatureCompensation,
      public virtual ICalibrationConstantsFunctionalTOF1,
      public virtual ICalibrationConstantsFunctionalComputationQuadratic,
      public virtual ICalibrationSerializationConstants,
      public virtual ICalibrationDeserializationConstants {
public:
    // Declaring these constructors suppresses the implicit default one, so a TOF1 variant cannot
    // exist without coefficients and temperatures.
    CalibrationConstantsFunctionalTOF1TemperatureCompensation(double c0, double c1, double c2,
                                                              const std::vector<double>& temperatures,
                                                              const std::vector<double>& correctionFactors, int mode);
    CalibrationConstantsFunctionalTOF1TemperatureCompensation(double c0, double c1, double c2,
                                                              const std::vector<double>& temperatures);
    CalibrationConstantsFunctionalTOF1TemperatureCompensation(double c0, double c1, double c2,
                                                              const std::vector<double>& temperatures, int mode);
    /// A deep copy: the copy owns a TOF1 object of its own.
    CalibrationConstantsFunctionalTOF1TemperatureCompensation(
        const CalibrationConstantsFunctionalTOF1TemperatureCompensation& other);
    /// No assignment: a member-wise one would share the TOF1 object between the two.
    CalibrationConstantsFunctionalTOF1TemperatureCompensation& operator=(
        const CalibrationConstantsFunctionalTOF1TemperatureCompensation&) = delete;

    std::unique_ptr<ICloneable> Clone() const override;

    // Calibration mode lives in the wrapped object, not in mode_, which holds the compensation
    // mode. Setting one leaves the other untouched.
    int GetCalibMode() const override { return tof_->GetCalibMode(); }
    void SetCalibMode(const int& mode) override { tof_->SetCalibMode(mode); }
    bool IsEqual(ICalibrationConstantsFunctionalPtr other) const override;
    // Differs from the 1 of the plain TOF1 class, although both offer the TOF1 interface, so code
    // that switches on the type number must handle both.
    int GetType() const override { return 9; }
    void AssimilateIndexOffset(double) override {}
    std::string ToString() const override;

    double GetC0() const override { return tof_->GetC0(); }
    void SetC0(const double& v) override { tof_->SetC0(v); }
    // Returns c1 as stored, while GetA1 below returns the wrapped object's converted value: c1 =
    // 2e12 here reads as 0.5 there.
    double GetC1() const override { return tof_->GetC1(); }
    void SetC1(const double& v) override { tof_->SetC1(v); }
    double GetC2() const override { return tof_->GetC2(); }
    void SetC2(const double& v) override { tof_->SetC2(v); }
    double GetA0() const override { return tof_->GetA0(); }
    void SetA0(const double& v) override { tof_->SetA0(v); }
    double GetA1() const override { return tof_->GetA1(); }
    // The wrapped object converts the value and overwrites its c1, so GetC1 changes too.
    void SetA1(const double& v) override { tof_->SetA1(v); }
    double GetA2() const override { return tof_->GetA2(); }
    void SetA2(const double& v) override { tof_->SetA2(v); }
    bool IsQuadraticFlagSet() const override { return tof_->IsQuadraticFlagSet(); }
    double GetA1Squared() const override { return tof_->GetA1Squared(); }

    // Returns a copy, so editing the result does not alter this object; changes have to go through
    // SetTemperatures. In a loop it pays to keep the returned vector instead of calling this for
    // each element.
    std::vector<double> GetTemperatures() const override { return temperatures_; }
    void SetTemperatures(const std::vector<double>& t) override;
    std::vector<double> GetCorrectionFactors() const override { return correctionFactors_; }
    // Replaces the whole list without comparing its length with temperatures_ and without changing
    // mode_.
    void SetCorrectionFactors(const std::vector<double>& f) override { correctionFactors_ = f; }
    // Tests the mode only, not the lists: modes 1 and 3 count as active even when no factors are
    // stored, and a mode of 2 gives false. The comparison rests on the numeric values of the
    // enumeration, so renumbering it would change the answer.
    bool IsCompensationActive() const override { return mode_ == 1 || mode_ == 3; }
    ENUM_TEMPERATURE_COMPENSATION_MODE GetCompensationMode() const override { return mode_; }
    void SetCompensationMode(ENUM_TEMPERATURE_COMPENSATION_MODE mode) override { mode_ = mode; }
    void AdaptToReference(ICalibrationConstantsFunctionalTemperatureCompensationPtr reference,
                          std::vector<double> referenceTemperatures, std::vector<double> temperatureFactors) override;

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    // Must never be null, because the forwarding accessors dereference it without a check. It must
    // also belong to this object alone: if two objects shared it, a SetC0 on one would change the
    // other, which is why copying is deep and assignment is deleted.
    ICalibrationConstantsFunctionalTOF1Ptr tof_;
    std::vector<double> temperatures_;
    std::vector<double> correctionFactors_;
    // Applies wherever a constructor does not set the mode itself.
    ENUM_TEMPERATURE_COMPENSATION_MODE mode_ = TEMPERATURE_COMPENSATION_NOT_ADAPTED;
};

/// TOF2 constants plus the compensation information.
class CalibrationConstantsFunctionalTOF2TemperatureCompensation
    : public CalibrationConstantsFunctionalTOF2,
      public virtual ICalibrationConstantsFunctionalTemperatureCompensation,
      public virtual ICalibrationSerializationConstants,
      public virtual ICalibrationDeserializationConstants {
public:
    // Possible here because the inherited TOF2 fields have start values of their own; there is no
    // inner object that would have to be created first.
    CalibrationConstantsFunctionalTOF2TemperatureCompensation() = default;
    CalibrationConstantsFunctionalTOF2TemperatureCompensation(double c0, double c1, double c2, double c3, double c4,
                                                              const std::vector<double>& temperatures,
                                                              const std::vector<double>& correctionFactors, int mode);
    CalibrationConstantsFunctionalTOF2TemperatureCompensation(double c0, double c1, double c2, double c3, double c4,
                                                              const std::vector<double>& temperatures, int mode);
    // Member-wise copying is enough, unlike in the TOF1 variant: the vectors duplicate their
    // elements and the TOF2 fields are plain numbers, so the two objects share nothing.
    CalibrationConstantsFunctionalTOF2TemperatureCompensation(
        const CalibrationConstantsFunctionalTOF2TemperatureCompensation&) = default;

    std::unique_ptr<ICloneable> Clone() const override;

    bool IsEqual(ICalibrationConstantsFunctionalPtr other) const override;
    // Replaces the 12 inherited from the TOF2 class, so the type number tells the compensated
    // constants from the plain ones even through a base pointer.
    int GetType() const override { return 13; }
    std::string ToString() const override;

    std::vector<double> GetTemperatures() const override { return temperatures_; }
    void SetTemperatures(const std::vector<double>& t) override;
    // Hands out a copy, as GetTemperatures does; the stored factors change only through this
    // class's own functions.
    std::vector<double> GetCorrectionFactors() const override { return correctionFactors_; }
    void SetCorrectionFactors(const std::vector<double>& f) override { correctionFactors_ = f; }
    // Same rule as in the TOF1 variant. The two classes share no code for it, so a change to the
    // active modes has to be made in both.
    bool IsCompensationActive() const override { return mode_ == 1 || mode_ == 3; }
    ENUM_TEMPERATURE_COMPENSATION_MODE GetCompensationMode() const override { return mode_; }
    // Stores the mode alone; the temperatures, the factors and the inherited coefficients stay as
    // they are.
    void SetCompensationMode(ENUM_TEMPERATURE_COMPENSATION_MODE mode) override { mode_ = mode; }
    void AdaptToReference(ICalibrationConstantsFunctionalTemperatureCompensationPtr reference,
                          std::vector<double> referenceTemperatures, std::vector<double> temperatureFactors) override;

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    // Empty after default construction, so code that reads a first or last element has to check
    // the size beforehand.
    std::vector<double> temperatures_;
    std::vector<double> correctionFactors_;
    ENUM_TEMPERATURE_COMPENSATION_MODE mode_ = TEMPERATURE_COMPENSATION_NOT_ADAPTED;
};

}  // namespace vexo::calibration::Constants
