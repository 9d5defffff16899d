/*
 * Bundles features, assignments and calibration into one result and checks that the calibration
 * used agrees with the one requested. process copies the three parts first and checks afterwards,
 * so after an exception the result is already filled and must not be taken as valid. Calibration
 * details are logged only once the checks have passed.
 */
#include "vexo/zarn/zarn3d-ms-workflow/gather_zarn_result.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <stdexcept>

namespace vexo::zarn {

GatherZarnResult::GatherZarnResult() : logger_(logging::Logger::getLogger("vexo.zarn.GatherZarnResult")) {}

void GatherZarnResult::process(const ZarnFeatureTable& features, const FeatureClusterAssignments& assignments,
                               const io::MsInputInfo& info, const nupf_calibration::CalibrationResult& calibration,
                               ZarnMsResult3d& result) const {
    const auto& requested = info.calibrationStateSelector;
    VEXO_LOG_DEBUG(logger_) << "Gathering zarn results: " << features.size() << " features, " << assignments.size()
                            << " assignments. "
                            << " CalibrationStateSelector: "
                            << (requested ? requested->describe() : std::string("N/A"));
    result.features = features;
    result.assignments = assignments;
    result.calibrationResult = calibration;

    const bool used = calibration.calibrationState.has_value();
    // Refuses a state that was requested but not used, and one used without a request. Past this
    // line both are present or both absent, which is why requested may be dereferenced below.
    if (used != requested.has_value()) VEXO_THROW(std::runtime_error("Calibration state selector is ambiguous!"));
    if (used) {
        const auto selection = requested->getSelection();
        // The uuid is tested for presence before it is dereferenced; a uuid selection without a
        // value is not compared.
        if (selection.mode == io::calibration::CalibrationStateMode::uuid && selection.uuid &&
            *selection.uuid != calibration.calibrationStateUuid()) {
            VEXO_THROW(std::runtime_error("Calibration state selector is ambiguous!"));
        }
    }
    if (calibration.recalibrationRequested) logCalibration(calibration);
    VEXO_LOG_DEBUG(logger_) << "Gathering zarn results done.";
}

void GatherZarnResult::logCalibration(const nupf_calibration::CalibrationResult& calibration) const {
    // The diagnostics are optional, and so is their lock mass part.
    if (!calibration.lcmsDiagnostics) return;
    VEXO_LOG_DEBUG(logger_) << calibration.lcmsDiagnostics->characteristics.toString("");
    if (const auto& lockMass = calibration.lcmsDiagnostics->lockMassDiagnostics) {
        VEXO_LOG_DEBUG(logger_) << "LockMassCalibration for mz = " << lockMass->getLockMass(0)
                                << ", coverage = " << lockMass->getCoverage(0) * 100 << "%";
    }
}

}  // namespace vexo::zarn
