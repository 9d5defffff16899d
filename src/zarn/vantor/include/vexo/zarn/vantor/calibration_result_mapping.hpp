#pragma once
// What the calibration of one acquisition did, converted into the flat, self-contained picture
// the host suite receives, and the text the calibration sink logs about it.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/lcms_calibration_diagnostics.hpp"
#include "vexo/algorithm/lcms-calibration/lock_mass_diagnostics.hpp"
#include "vexo/vantor/processing/corvane/common/calibration/calibration_result.hpp"

#include <string>
#include <vector>

namespace vexo::zarn {

namespace transfer = vantor::processing::corvane::common::calibration;

/// The parts of the calibration workflows' result that the host suite is told about; the
/// optional parts are null when absent. Read only during a call.
struct CalibrationResultParts {
    bool usedInstrumentCalibration = false;
    bool recalibrationRequested = false;
    bool usedExistingCalibrationState = false;
    std::string calibrationStateUuid;  ///< native text; empty without a calibration state
    const nupf_calibration::LcmsCalibrationDiagnostics* lcms = nullptr;
    const algorithm::CalibrationCharacteristicsMobility* mobility = nullptr;
};

// The conversions are pure apart from logging (each through its own logger
// "vexo.io.result-adapter-type-mapping.<function>"), thread-safe, and throw only what the
// native-to-UTF-16 conversion throws for invalid text. Mismatched per-calibrant lengths are
// logged at WARN and cut to the common length.

/// The whole result. An LC-MS calibration whose only failure is "NoReferenceMZLists" is left
/// out (its lock-mass entries are still sent).
transfer::CalibrationResult convertCalibrationPartsToAdapterType(const CalibrationResultParts& parts);

/// The whole result of the calibration workflows; `calibrationResultParts(result)` is found in
/// the namespace of Result.
template <class Result>
transfer::CalibrationResult convertCalibrationResultToAdapterType(const Result& result) {
    return convertCalibrationPartsToAdapterType(calibrationResultParts(result));
}

transfer::LcmsCalibrationResult convertLcmsCalibrationResultToAdapterType(
    const algorithm::CalibrationCharacteristicsLCMS& characteristics);

/// One entry per lock-mass trace.
std::vector<transfer::LockmassCalibrationResult> convertLockmassCalibrationResultToAdapterType(
    const algorithm::LockMassDiagnostics& diagnostics);

/// Only the calibrants that were found.
transfer::MobilityCalibrationResult convertMobilityCalibrationResultToAdapterType(
    const algorithm::CalibrationCharacteristicsMobility& characteristics);

/// "CalibrationResult {usedInstrumentCalibration: yes|no, ..., calibration state UUID = {...}"
/// and the lines on mass, lock-mass and mobility recalibration. Throws nothing but allocation
/// failures.
std::string calibrationResultText(const CalibrationResultParts& parts);

}  // namespace vexo::zarn
