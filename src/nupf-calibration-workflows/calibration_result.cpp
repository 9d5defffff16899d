/*
 * Records which calibration an input ended up with and renders that record as text for the log.
 * One process method covers inputs that are not recalibrated and derives its flags from the
 * calibration selector alone. The other takes the diagnostics of a recalibration and derives from
 * their success whether the instrument calibration stayed in use. Neither fills the mobility
 * characteristics, so toString prints whatever the result already holds there.
 */
#include "vexo/nupf/calibration-workflows/calibration_result.hpp"

#include <sstream>

namespace vexo::nupf_calibration {

namespace {
const char* yesNo(bool value) { return value ? "yes" : "no"; }
}  // namespace

// Returns an empty string unless the selector is present, is in uuid mode and actually holds a
// uuid, so callers need not check these cases themselves.
std::string CalibrationResult::calibrationStateUuid() const {
    if (!calibrationState) return "";
    const auto selection = calibrationState->getSelection();
    if (selection.mode != io::calibration::CalibrationStateMode::uuid || !selection.uuid) return "";
    return *selection.uuid;
}

std::string CalibrationResult::toString() const {
    std::ostringstream os;
    os << "CalibrationResult {"
       << "usedInstrumentCalibration: " << yesNo(usedInstrumentCalibration)
       << ", recalibrationRequested: " << yesNo(recalibrationRequested)
       << ", usedExistingCalibrationState: " << yesNo(usedExistingCalibrationState) << ", calibration state UUID = {"
       << calibrationStateUuid() << "}" << '\n';
    // Absent diagnostics mean that no recalibration took place. Diagnostics with an empty
    // reference list mean that one ran without calibrants, and that gets its own text.
    if (!lcmsDiagnostics) {
        os << "\tNo mass recalibration (lcms or lock mass)" << '\n';
    } else {
        const auto& c = lcmsDiagnostics->characteristics;
        if (c.referenceListMz.empty()) {
            os << "No mass calibrants.\n";
        } else {
            os << c.toString("") << '\n';
        }
        if (const auto& lock = lcmsDiagnostics->lockMassDiagnostics) {
            // Entry 0 is read as soon as lock mass diagnostics exist, whether or not they were
            // successful. Coverage is held as a fraction, so 0.5 prints as 50 %.
            os << "LockMassCalibration { mz = " << lock->getLockMass(0)
               << ", coverage = " << static_cast<double>(lock->getCoverage(0)) * 100.0 << " %"
               << "}\n";
        } else {
            os << "\tNo lock mass recalibration." << '\n';
        }
    }
    if (!mobilityCharacteristics) {
        os << "\tNo mobility recalibration." << '\n';
    } else if (mobilityCharacteristics->calibrants.empty()) {
        os << "No mobility calibrants.";
    } else {
        os << mobilityCharacteristics->toString() << '\n';
    }
    return os.str();
}

MakeCalibrationResultNoRecalibration::MakeCalibrationResultNoRecalibration()
    : logger_(logging::Logger::getLogger("vexo.zarn.MakeCalibrationResultNoRecalibration")) {}

void MakeCalibrationResultNoRecalibration::process(const io::MsInputInfo& input, CalibrationResult& result) {
    result.recalibrationRequested = false;
    result.calibrationState = input.calibrationStateSelector;
    // The input source pins "first" and "last" to the uuid of the state its reader used; one
    // still unpinned fell back to the instrument calibration.
    const auto& selector = input.calibrationStateSelector;
    // The presence test comes first. No selector or one still on first or last gives false, and
    // only a pinned state gives true.
    result.usedExistingCalibrationState = selector.has_value() && !io::calibration::isFirstOrLast(selector);
    result.usedInstrumentCalibration = !result.usedExistingCalibrationState;
    VEXO_LOG_INFO(logger_) << "'" << input.fileName << "': " << result.toString();
}

MakeReCalibrationResult::MakeReCalibrationResult()
    : logger_(logging::Logger::getLogger("vexo.zarn.MakeReCalibrationResult")) {}

void MakeReCalibrationResult::process(const io::MsInputInfo& input, const LcmsCalibrationDiagnostics& diagnostics,
                                      CalibrationResult& result) {
    VEXO_LOG_DEBUG(logger_) << "Preparing CalibrationResult after recalibration";
    result.recalibrationRequested = true;
    // This stays false even if the input carries a selector, which is still copied into the result
    // below.
    result.usedExistingCalibrationState = false;
    const bool lockMassSucceeded = diagnostics.lockMassDiagnostics && diagnostics.lockMassDiagnostics->isSuccessful();
    // One success is enough: the instrument calibration counts as used only if both the
    // calibrant-based and the lock mass calibration failed.
    result.usedInstrumentCalibration = !(diagnostics.characteristics.successfulCalibration || lockMassSucceeded);
    result.lcmsDiagnostics = diagnostics;
    result.calibrationState = input.calibrationStateSelector;
}

}  // namespace vexo::nupf_calibration
