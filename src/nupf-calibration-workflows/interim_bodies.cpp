/*
 * Runs a wrapped mass recalibration and derives the retention-time map of transformators from its
 * output, also when the run ends in a ProcessingEvent. The write body passes the input description
 * on and checks the frame records for their mass transformators.
 */
#include "vexo/nupf/calibration-workflows/interim_bodies.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/core/events.hpp"

namespace vexo::nupf_calibration {

void InterimMassRecalibration::process(const algorithm::LCMSMap& map, const algorithm::TrafoPtr& reference,
                                       algorithm::LCMSMap& out, LcmsCalibrationDiagnostics& diagnostics,
                                       algorithm::TrafoByRtMap& trafos) {
    // Forwarded before each run, so that the wrapped body reports to the callback set for this
    // call.
    body_.callback = callback;
    const auto finish = [&] {
        diagnostics.lockMassDiagnostics.reset();
        algorithm::ExtractTrafos().process(out, trafos);
    };
    try {
        body_.process(map, reference, out, diagnostics.characteristics);
    } catch (const nupf::ProcessingEvent&) {
        // The outputs are completed before the rethrow, so a caller that handles the event still
        // finds trafos derived from out and no stale lock-mass diagnostics.
        finish();
        throw;
    }
    finish();
}

InterimWriteCalibration::InterimWriteCalibration()
    : logger_(logging::Logger::getLogger("vexo.nupf_calibration.WriteCalibration")) {}

void InterimWriteCalibration::process(const io::MsInputInfo& input, const io::nupf::ScanMetaDataMap& metadata,
                                      const LcmsCalibrationDiagnostics&,
                                      const boost::optional<algorithm::CalibrationCharacteristicsMobility>&,
                                      io::MsInputInfo& output) {
    output = input;
    if (metadata.empty()) {
        VEXO_LOG_INFO(logger_) << "Frame meta data is empty. Not writing new calibration state to calibration.sqlite file.";
        return;
    }
    // output is already filled here; the first record without a transformator ends the check with
    // its frame id.
    for (const auto& [id, record] : metadata) {
        if (!record.mzTransformator) {
            VEXO_THROW(nupf::ProcessingEvent("WriteCalibrationIoError", "Mass trafo is null for frame #" + std::to_string(id)));
        }
    }
}

}  // namespace vexo::nupf_calibration
