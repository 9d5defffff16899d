/*
 * Holds the small bodies the TIMS calibration nodes run: choosing between recalibrating and
 * keeping the calibration, attaching recalibrated mass transformators to frames by retention time,
 * and summing up the outcome. The bodies don't call each other; a graph passes data between them,
 * the route first, the merge before the state is written and the summary after it.
 */
#include "vexo/nupf/calibration-workflows/tims_calibration_bodies.hpp"

namespace vexo::nupf_calibration {

MakeReCalibrationResultWithMobility::MakeReCalibrationResultWithMobility()
    : logger_(logging::Logger::getLogger("vexo.zarn.MakeReCalibrationResultWithMobility")) {}

void MakeReCalibrationResultWithMobility::process(
    const io::MsInputInfo& input, const LcmsCalibrationDiagnostics& diagnostics,
    const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility, CalibrationResult& result) {
    result.recalibrationRequested = true;
    result.usedExistingCalibrationState = false;
    const bool lockMass = diagnostics.lockMassDiagnostics && diagnostics.lockMassDiagnostics->isSuccessful();
    const bool mobilityDone = mobility && mobility->successfulCalibration;
    // Negates the same three conditions that let WriteCalibration store a state; the two must stay
    // in step, or the result would contradict the store.
    result.usedInstrumentCalibration = !(diagnostics.characteristics.successfulCalibration || lockMass || mobilityDone);
    result.lcmsDiagnostics = diagnostics;
    result.mobilityCharacteristics = mobility;
    // Names the new state just when input is the output of the writer, which has replaced the
    // selector.
    result.calibrationState = input.calibrationStateSelector;
}

namespace tims {

DecideCalibrationPath::DecideCalibrationPath()
    : logger_(logging::Logger::getLogger("vexo.nupf_calibration.tims.DecideCalibrationPath")) {}

void DecideCalibrationPath::declareParameters(nupf::ParameterSet& set) {
    set.addParameter(
        "enableRecalibration",
        "enable re-calibration workflow (only procs if data was not read with existing calibration state)'",
        boost::any(true), false, nullptr);
}

void DecideCalibrationPath::setParameters(const nupf::IParameterSet& set) {
    enableRecalibration_ = set.getParameterValue<bool>("enableRecalibration");
}

std::size_t DecideCalibrationPath::route(const io::MsInputInfo& input) {
    // Checked first, so an existing state wins over enableRecalibration. Return values are output
    // ports: 0 recalibrates, 1 keeps the calibration.
    if (input.calibrationStateSelector) {
        VEXO_LOG_INFO(logger_) << "Data was read with calibration state '" << input.calibrationStateSelector->describe()
                               << "', not doing any recalibration.";
        return 1;
    }
    if (enableRecalibration_) {
        VEXO_LOG_INFO(logger_) << "Recalibration enabled for " << input.analysisName;
        return 0;
    }
    VEXO_LOG_INFO(logger_) << "Recalibration not enabled for " << input.analysisName
                           << ", using instrument calibration.";
    return 1;
}

MergeCalibrationDataTims::MergeCalibrationDataTims()
    : logger_(logging::Logger::getLogger("vexo.nupf_calibration.tims.MergeCalibrationData")) {}

void MergeCalibrationDataTims::process(const algorithm::TrafoByRtMap& trafos, const ScanMetaDataList& frames,
                                       io::nupf::ScanMetaDataMap& metadata) {
    for (const auto& frame : frames) {
        // Looks up the float widened to double, so keys must come from the same float: 0.1f
        // becomes 0.10000000149, which misses a key of 0.1.
        const auto found = trafos.find(static_cast<double>(frame.retentionTime));
        if (found == trafos.end()) {
            VEXO_LOG_WARN(logger_) << "No mass trafo at rt = " << frame.retentionTime;
            continue;
        }
        io::nupf::ScanMetaData copy = frame;
        copy.mzTransformator = found->second;
        // emplace keeps the first frame of a repeated id.
        metadata.emplace(frame.frameId, std::move(copy));
    }
}

}  // namespace tims
}  // namespace vexo::nupf_calibration
