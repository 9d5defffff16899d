#pragma once
// A stand-in for the calibration workflows' result: the parts the calibration sink reads.

#include "vexo/zarn/vantor/calibration_result_mapping.hpp"

#include <optional>
#include <string>

namespace vexo::zarn::testing {

struct TestCalibrationResult {
    bool usedExistingCalibrationState = false;
    std::string uuid;
    std::optional<nupf_calibration::LcmsCalibrationDiagnostics> lcms;
};

inline CalibrationResultParts calibrationResultParts(const TestCalibrationResult& result) {
    CalibrationResultParts parts;
    parts.usedExistingCalibrationState = result.usedExistingCalibrationState;
    parts.calibrationStateUuid = result.uuid;
    parts.lcms = result.lcms ? &*result.lcms : nullptr;
    return parts;
}

}  // namespace vexo::zarn::testing
