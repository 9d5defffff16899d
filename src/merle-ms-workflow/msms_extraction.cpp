/*
 * Prepares the MS/MS reading from the MS result and decides whether it takes place. The first body
 * copies the acquisition description, replaces its calibration selector and requests the
 * precursors; the second picks an output by precursor count.
 */
#include "vexo/zarn/merle-ms-workflow/msms_extraction.hpp"

namespace vexo::zarn::merle {

PrepareMsmsExtraction::PrepareMsmsExtraction()
    : logger_(logging::Logger::getLogger("vexo.zarn.PrepareMsmsExtraction")) {}

void PrepareMsmsExtraction::process(const io::MsInputInfo& input, const MerleMsResult& result, io::MsInputInfo& output,
                                    io::nupf::DorixReaderConfig& config) {
    VEXO_LOG_INFO(logger_) << "Assigned " << result.assignments.size() << " precursor IDs from MS1 result of "
                           << input.analysisName;
    // Every precursor is read, not only the assigned ones: unassigned spectra still yield compounds.
    config.readAllPrecursors = 1;
    // The whole copy has to come before the selector is set, or it would bring the old selector
    // back. A result without a selector clears the one from the input.
    output = input;
    // MS/MS frames must be read with the calibration the MS part ended up using.
    output.calibrationStateSelector = result.calibrationResult.calibrationState;
    if (logger_.isEnabled(logging::Level::DEBUG)) {
        if (result.calibrationResult.calibrationState) {
            VEXO_LOG_DEBUG(logger_) << "CalibrationStateSelector for DORIX data of '" << input.analysisName
                                    << "': " << result.calibrationResult.calibrationState->describe();
        } else {
            VEXO_LOG_DEBUG(logger_) << "No CalibrationStateSelector for DORIX data of '" << input.analysisName << "'";
        }
    }
}

DecideMsms::DecideMsms() : logger_(logging::Logger::getLogger("vexo.merle.DecideMsms")) {}

// The return value is the output index: 0 leads to the MS/MS workflow, 1 is for acquisitions
// without precursors. The reader configuration has no influence.
std::size_t DecideMsms::route(const io::MsInputInfo& input, const io::nupf::DorixReaderConfig&) {
    if (input.numberPrecursors > 0) {
        VEXO_LOG_DEBUG(logger_) << "There are MSMS precursors to be retrieved for '" << input.analysisName
                                << "'. Sending item on to MSMS workflow.";
        return 0;
    }
    VEXO_LOG_DEBUG(logger_) << "No MSMS precursors to be retrieved for '" << input.analysisName << "'";
    return 1;
}

}  // namespace vexo::zarn::merle
