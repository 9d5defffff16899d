/*
 * Keeps a reference transformator with its temperatures, factors and mode information, and uses
 * them to derive a transformator for another measurement. The reference state has to be filled,
 * through the setters or InitializeFromReference, before CompensateTransformator has something to
 * work from.
 */
#pragma once
// Adapts a reference transformator to the temperatures measured with another spectrum or frame.

#include <vexo/calibration/interfaces/transformator.hpp>

namespace vexo::calibration {

namespace TemperatureCompensation {

class CalibrationTemperatureCompensator : public virtual ICalibrationTemperatureCompensator {
public:
    CalibrationTemperatureCompensator() = default;
    CalibrationTemperatureCompensator(const CalibrationTemperatureCompensator&) = default;

    // The clone gets its own temperature and factor vectors but shares the reference transformator
    // and the mode information with the original, as only the pointers are copied. Changing the
    // shared object shows in both; setting a new reference on one does not affect the other.
    std::unique_ptr<ICloneable> Clone() const override {
        return std::make_unique<CalibrationTemperatureCompensator>(*this);
    }

    ICalibrationTransformatorPtr GetReferenceTransformator() const override { return reference_; }
    void SetReferenceTransformator(ICalibrationTransformatorPtr reference) override {
        reference_ = std::move(reference);
    }
    std::vector<double> GetReferenceTemperatures() const override { return referenceTemperatures_; }
    // Stored without comparing its length with temperatureFactors_, so the caller must keep the
    // two lists consistent.
    void SetReferenceTemperatures(const std::vector<double>& t) override { referenceTemperatures_ = t; }
    std::vector<double> GetTemperatureFactors() const override { return temperatureFactors_; }
    void SetTemperatureFactors(const std::vector<double>& f) override { temperatureFactors_ = f; }
    IMeasurementModeInfoPtr GetReferenceMeasurementModeInfo() const override { return referenceModeInfo_; }
    void SetReferenceMeasurementModeInfo(IMeasurementModeInfoPtr info) override {
        referenceModeInfo_ = std::move(info);
    }
    ICalibrationTransformatorPtr CompensateTransformator(ICalibrationTransformatorPtr measured) const override;
    void InitializeFromReference(ICalibrationTransformatorPtr reference) override;

private:
    // Null after default construction.
    ICalibrationTransformatorPtr reference_;
    std::vector<double> referenceTemperatures_;
    std::vector<double> temperatureFactors_;
    IMeasurementModeInfoPtr referenceModeInfo_;
};

}  // namespace TemperatureCompensation

ICalibrationTemperatureCompensatorPtr makeCalibrationTemperatureCompensator();

}  // namespace vexo::calibration
