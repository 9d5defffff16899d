#pragma once
// Sink body that sends what the calibration did for one acquisition to the host suite's result
// service, after writing it to the log.

#include "vexo/zarn/vantor/calibration_result_mapping.hpp"
#include "vexo/zarn/vantor/calibration_result_parts.hpp"
#include "vexo/zarn/vantor/task_id.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/sys/time_text.hpp"
#include "vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp"

#include <memory>
#include <set>
#include <string>

namespace vexo::zarn {

/// Body of the concurrent sink "CalibrationVantorOutput" over the pair of input description and
/// the calibration workflows' result. `Result` needs a function `calibrationResultParts(const
/// Result&)` in its own namespace that returns its CalibrationResultParts.
/// Parameter "taskId" (required, non-empty). Event "CalibrationResultError": the client could not
/// be made, the result could not be converted or the call failed. One body per concurrently
/// processed item; a body is not thread-safe.
template <class Result = nupf_calibration::CalibrationResult>
class CalibrationResultOutput {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, Result>;

    CalibrationResultOutput() : logger_(logging::Logger::getLogger("vexo.zarn.CalibrationResultOutput")) {}

    static void declareParameters(nupf::ParameterSet& set) { declareTaskIdParameter(set); }
    static void declareEvents(std::set<std::string>& events) { events.insert("CalibrationResultError"); }

    /// Throws std::runtime_error "Can not accept empty taskId!".
    void setParameters(const nupf::IParameterSet& set) {
        taskId_ = readTaskId(set);
        requireTaskId(taskId_);
    }

    /// One addCalibrationInformation call per acquisition, with a new client for each.
    void consume(const io::MsInputInfo& input, const Result& result, const nupf::IMetaData&) {
        try {
            client_ = vantor::processing::corvane::zarn::createZarnLcmsResultServiceClient();
            const CalibrationResultParts parts = calibrationResultParts(result);
            VEXO_LOG_INFO(logger_) << "CalibrationResultOutput node received calibration result for "
                                   << shortFileName(input.fileName) << ": " << calibrationResultText(parts);
            const auto converted = convertCalibrationPartsToAdapterType(parts);
            VEXO_LOG_DEBUG(logger_) << "Sending calibration info for taskId "
                                    << sys::utf16_to_native(taskId_.data(), taskId_.data() + taskId_.size())
                                    << " (service call)";
            client_->addCalibrationInformation(taskId_, converted);
        } catch (const std::exception& e) {
            if (!callback) throw nupf::ProcessingEvent("CalibrationResultError", e.what());
            callback->reportEvent(nupf::ProcessingEvent("CalibrationResultError", e.what()));
        }
    }

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    logging::Logger logger_;
    std::wstring taskId_;
    std::shared_ptr<vantor::processing::corvane::zarn::ZarnLcmsResultServiceIF> client_;
};

}  // namespace vexo::zarn
