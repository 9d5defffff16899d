// The calibration workflows' result as the parts the host suite is told about.

#include "vexo/zarn/vantor/calibration_result_parts.hpp"

namespace vexo::nupf_calibration {

zarn::CalibrationResultParts calibrationResultParts(const CalibrationResult& result) {
    zarn::CalibrationResultParts parts;
    parts.usedInstrumentCalibration = result.usedInstrumentCalibration;
    parts.recalibrationRequested = result.recalibrationRequested;
    parts.usedExistingCalibrationState = result.usedExistingCalibrationState;
    parts.calibrationStateUuid = result.calibrationStateUuid();
    parts.lcms = result.lcmsDiagnostics ? &*result.lcmsDiagnostics : nullptr;
    parts.mobility = result.mobilityCharacteristics ? &*result.mobilityCharacteristics : nullptr;
    return parts;
}

}  // namespace vexo::nupf_calibration
