/*
 * Packages the outputs of one acquisition into a single result, after checking that the input
 * description and the calibration result refer to the same calibration state. The copying and the
 * moving entry point follow the same path: check first, then fill the result, then log diagnostics
 * if a recalibration was requested. Since the check is the step that rejects mismatched input, it
 * has to stay ahead of the first assignment.
 */
#include "vexo/zarn/merle-ms-workflow/gather_merle_result.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace vexo::zarn::merle {

namespace {

// Presence is compared first: a selector on one side only is an error, while none on either side
// is accepted. When both exist, the uuids are compared only if the input selects by uuid and
// actually holds one.
void checkSelectorsAgree(const io::MsInputInfo& inputInfo, const nupf_calibration::CalibrationResult& calibration) {
    const bool inputHas = inputInfo.calibrationStateSelector.has_value();
    const bool resultHas = calibration.calibrationState.has_value();
    if (inputHas != resultHas) VEXO_THROW(std::runtime_error("Calibration state selector is ambiguous!"));
    if (!inputHas) return;
    const auto selection = inputInfo.calibrationStateSelector->getSelection();
    // A first/last/last-incomplete choice names no state, so nothing can disagree.
    if (selection.mode != io::calibration::CalibrationStateMode::uuid || !selection.uuid) return;
    // Both sides are known to carry a state here, because the presence test above has thrown or
    // returned otherwise.
    if (*selection.uuid != calibration.calibrationStateUuid()) {
        VEXO_THROW(std::runtime_error("Calibration state selector is ambiguous!"));
    }
}

}  // namespace

GatherMerleResult::GatherMerleResult() : logger_(logging::Logger::getLogger("vexo.merle.GatherMerleResult")) {}

void GatherMerleResult::check(const ZarnFeatureTable4d& features, const FeatureClusterAssignments& assignments,
                              const io::MsInputInfo& inputInfo,
                              const nupf_calibration::CalibrationResult& calibrationResult) const {
    // The level is tested up front so that the selector description is not built when debug output
    // is off.
    if (logger_.isEnabled(logging::Level::DEBUG)) {
        const std::string selector =
            inputInfo.calibrationStateSelector ? inputInfo.calibrationStateSelector->describe() : std::string("N/A");
        VEXO_LOG_DEBUG(logger_) << "Gathering merle results: " << features.size() << " features, " << assignments.size()
                                << " assignments. "
                                << " CalibrationStateSelector: " << selector;
    }
    checkSelectorsAgree(inputInfo, calibrationResult);
}

void GatherMerleResult::process(const ZarnFeatureTable4d& features, const FeatureClusterAssignments& assignments,
                                const io::MsInputInfo& inputInfo,
                                const nupf_calibration::CalibrationResult& calibrationResult,
                                MerleMsResult& result) const {
    check(features, assignments, inputInfo, calibrationResult);
    // The caller may pass tables that already live inside the result; the address comparison then
    // skips a pointless self-copy.
    if (&result.features != &features) result.features = features;
    if (&result.assignments != &assignments) result.assignments = assignments;
    result.calibrationResult = calibrationResult;
    if (calibrationResult.recalibrationRequested) logDiagnostics(calibrationResult);
    VEXO_LOG_DEBUG(logger_) << "Gathering merle results done.";
}

void GatherMerleResult::processInPlace(ZarnFeatureTable4d& features, FeatureClusterAssignments& assignments,
                                       io::MsInputInfo& inputInfo,
                                       nupf_calibration::CalibrationResult& calibrationResult,
                                       MerleMsResult& result) const {
    // Must run before the moves: it reads the table sizes for the log, and if it throws, the
    // caller still has its tables intact.
    check(features, assignments, inputInfo, calibrationResult);
    // Here the address comparison matters more than in process, since moving a container onto
    // itself may leave it without its contents.
    if (&result.features != &features) result.features = std::move(features);
    if (&result.assignments != &assignments) result.assignments = std::move(assignments);
    result.calibrationResult = calibrationResult;
    if (calibrationResult.recalibrationRequested) logDiagnostics(calibrationResult);
    VEXO_LOG_DEBUG(logger_) << "Gathering merle results done.";
}

void GatherMerleResult::logDiagnostics(const nupf_calibration::CalibrationResult& calibrationResult) const {
    if (!logger_.isEnabled(logging::Level::DEBUG)) return;
    // Each diagnostic part is optional and is logged only if present; the lock-mass details are
    // nested in the LC-MS part, so they are skipped along with it.
    if (const auto& lcms = calibrationResult.lcmsDiagnostics) {
        VEXO_LOG_DEBUG(logger_) << lcms->characteristics.toString("");
        if (const auto& lock = lcms->lockMassDiagnostics) {
            // Reports the entry at index 0 only. Coverage is a fraction, so 0.25 is printed as
            // 25%.
            VEXO_LOG_DEBUG(logger_) << "LockMassCalibration for mz = " << lock->getLockMass(0)
                                    << ", coverage = " << static_cast<double>(lock->getCoverage(0)) * 100.0 << "%";
        }
    }
    // Tested separately from the LC-MS part, so mobility characteristics are logged even when that
    // part is absent.
    if (const auto& mobility = calibrationResult.mobilityCharacteristics) {
        VEXO_LOG_DEBUG(logger_) << mobility->toString();
    }
}

}  // namespace vexo::zarn::merle
