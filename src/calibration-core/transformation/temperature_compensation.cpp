/*
 * Reads, attaches and applies the temperature-compensation data held in a transformator's
 * functional constants. One function extracts mode, correction factors and temperatures into a
 * plain struct, one goes the opposite way and builds a transformator whose constants carry such a
 * struct, and one sets newly measured temperatures and lets a compensator compute the adjusted
 * transformator. That last step uses the extracted struct as its reference state, so extraction
 * has to come before the temperatures are overwritten.
 */
#include <vexo/calibration/transformation/temperature_compensation.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTemperatureCompensator.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/diag/stack_trace.hpp>

namespace vexo::calibration {

// Constants without the compensation interface and constants with mode 0 both give a
// default-constructed info, so a caller cannot tell the two cases apart from the result.
TemperatureCompensationInfo getTemperatureCompensationInfo(const ICalibrationTransformator& transformator) {
    auto view = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        transformator.GetFunctionalConstants());
    if (!view) return {};
    const int mode = static_cast<int>(view->GetCompensationMode());
    if (mode == 0) return {};
    TemperatureCompensationInfo info;
    info.compensationMode = ICalibrationConstantsFunctionalTemperatureCompensation::compensationModeFromInt(mode);
    info.correctionFactors = view->GetCorrectionFactors();
    info.temperatures = view->GetTemperatures();
    return info;
}

ICalibrationTransformatorPtr addTemperatureCompensationInfo(
    const boost::shared_ptr<const ICalibrationTransformator>& transformator, const TemperatureCompensationInfo& info) {
    if (boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
            transformator->GetFunctionalConstants())) {
        VEXO_THROW(std::runtime_error("Already contains temp-comp info."));
    }
    // An HPC transformator wraps another one. Type and constants are read from the wrapped object,
    // while hpc remembers the wrapper so that the result can be wrapped in the same way.
    const auto* hpc = dynamic_cast<const ICalibrationTransformatorHPC*>(transformator.get());
    const ICalibrationTransformator* work = hpc != nullptr ? hpc->GetDecoratedTransformator() : transformator.get();
    Transformation::CalibrationTransformatorFactory factory;
    const int mode = static_cast<int>(info.compensationMode);
    switch (work->GetTransformatorType()) {
        case 1:
        case 9: {
            auto tof = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF1>(work->GetFunctionalConstants());
            auto constants = makeConstantsFunctionalTOF1TemperatureCompensation(
                tof->GetC0(), tof->GetC1(), tof->GetC2(), info.temperatures, info.correctionFactors, mode);
            if (hpc != nullptr) {
                // Cloning the wrapper and exchanging only the inner constants retains the HPC
                // layer; the factory call below is given nothing from which it could rebuild one.
                ICalibrationTransformatorHPCPtr copy(cloneAs<ICalibrationTransformatorHPC>(*transformator).release());
                copy->GetDecoratedTransformator()->SetFunctionalConstants(constants);
                return copy;
            }
            return factory.createTransformator(constants, work->GetPhysicalConstants());
        }
        case 12:
        case 13: {
            // Only the TOF1 branch has a path that keeps a wrapper, so wrapped input is refused
            // here before any constants are built.
            if (hpc != nullptr) VEXO_THROW(std::runtime_error("TOF2+HPC not supported."));
            auto tof = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTOF2>(work->GetFunctionalConstants());
            auto constants = makeConstantsFunctionalTOF2TemperatureCompensation(
                tof->GetC0(), tof->GetC1(), tof->GetC2(), tof->GetC3(), tof->GetShift(), info.temperatures,
                info.correctionFactors, mode);
            return factory.createTransformator(constants, work->GetPhysicalConstants());
        }
        default: VEXO_THROW(std::runtime_error("Non-supported strategy."));
    }
}

// On success the caller's pointer is replaced by the compensated transformator; if the type check
// throws, it still refers to the old object.
void performTemperatureCompensation(ICalibrationTransformatorPtr& transformator,
                                    const std::vector<double>& temperatures) {
    // Must run before SetTemperatures below: these temperatures become the reference, while the
    // argument supplies the measured ones.
    const TemperatureCompensationInfo info = getTemperatureCompensationInfo(*transformator);
    auto measured = boost::dynamic_pointer_cast<ICalibrationConstantsFunctionalTemperatureCompensation>(
        transformator->GetFunctionalConstants());
    if (!measured) {
        VEXO_THROW(
            std::invalid_argument("reference transformator lacks temperature-compensation functional constants"));
    }
    // Work on a copy: the caller's object keeps its stored temperatures.
    ICalibrationTransformatorPtr reference = cloneShared(transformator);
    measured->SetTemperatures(temperatures);
    reference->SetFunctionalConstants(measured);
    auto compensator = makeCalibrationTemperatureCompensator();
    compensator->SetReferenceTransformator(reference);
    compensator->SetTemperatureFactors(info.correctionFactors);
    compensator->SetReferenceTemperatures(info.temperatures);
    transformator = compensator->CompensateTransformator(reference);
}

}  // namespace vexo::calibration
