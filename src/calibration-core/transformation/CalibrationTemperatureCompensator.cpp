/*
 * Builds a transformator for a measurement by adapting a stored reference to the temperatures the
 * measurement carries. InitializeFromReference supplies the state for this: a clone of the
 * reference plus its temperatures and correction factors. CompensateTransformator then works on a
 * further clone and joins the adapted functional constants of the reference with the physical
 * constants of the measurement. Without a reference or a measurement it returns a null pointer.
 */
#include <vexo/calibration/transformation/CalibrationTemperatureCompensator.hpp>

#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>
#include <vexo/diag/stack_trace.hpp>

namespace vexo::calibration {

namespace TemperatureCompensation {

ICalibrationTransformatorPtr CalibrationTemperatureCompensator::CompensateTransformator(
    ICalibrationTransformatorPtr measured) const {
    if (!measured || !reference_) return ICalibrationTransformatorPtr();
    auto measuredView = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        measured->GetFunctionalConstants());
    // A measurement without temperature data gives nothing to adapt to, so the caller gets a plain
    // copy of the reference, including its physical constants.
    if (!measuredView) return cloneShared(reference_);
    const std::vector<double> temperatures = measuredView->GetTemperatures();
    const ICalibrationConstantsPhysicalPtr physical = measured->GetPhysicalConstants();

    ICalibrationTransformatorPtr result = cloneShared(reference_);
    result->SetPhysicalConstants(physical);
    auto adapted = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        result->GetFunctionalConstants());
    auto referenceView = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        reference_->GetFunctionalConstants());
    if (!adapted || !referenceView) {
        VEXO_THROW(std::invalid_argument(
            "CalibrationTemperatureCompensator::CompensateTransformator: the reference transformator's functional "
            "constants carry no temperature compensation"));
    }
    // The measured temperatures have to be in place before AdaptToReference, whose arguments
    // describe only the reference side.
    adapted->SetTemperatures(temperatures);
    adapted->AdaptToReference(referenceView, referenceTemperatures_, temperatureFactors_);
    result->SetFunctionalConstants(adapted);
    // Drops the mode info that the clone brought along from the reference.
    result->SetMeasurementModeInfo(IMeasurementModeInfoPtr());
    return result;
}

void CalibrationTemperatureCompensator::InitializeFromReference(ICalibrationTransformatorPtr reference) {
    // A null reference leaves the earlier state untouched.
    if (!reference) return;
    auto view = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        reference->GetFunctionalConstants());
    SetReferenceTransformator(cloneShared(reference));
    if (view) {
        referenceTemperatures_ = view->GetTemperatures();
        temperatureFactors_ = view->GetCorrectionFactors();
    }
    referenceModeInfo_ = reference->GetMeasurementModeInfo();
}

}  // namespace TemperatureCompensation

ICalibrationTemperatureCompensatorPtr makeCalibrationTemperatureCompensator() {
    return ICalibrationTemperatureCompensatorPtr(new TemperatureCompensation::CalibrationTemperatureCompensator());
}

}  // namespace vexo::calibration
