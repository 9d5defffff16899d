// Announcement of each input to the host suite's result service.

#include "vexo/zarn/vantor/announce_result_output.hpp"

#include "vexo/zarn/vantor/task_id.hpp"

#include <vexo/nupf/core/events.hpp>
#include <vexo/sys/time_text.hpp>

namespace vexo::zarn {

// Tells the host suite's result service, once for each input that arrives, that a result for the
// configured task id is coming. The task id is read in setParameters, which must run before
// consume. A failed call becomes a processing event, which goes to the callback or is thrown.
AnnounceResultOutput::AnnounceResultOutput() : logger_(logging::Logger::getLogger("vexo.zarn.AnnounceResultOutput")) {}

void AnnounceResultOutput::declareParameters(nupf::ParameterSet& set) { declareTaskIdParameter(set); }

void AnnounceResultOutput::declareEvents(std::set<std::string>& events) { events.insert("AnnounceResultError"); }

void AnnounceResultOutput::setParameters(const nupf::IParameterSet& set) {
    taskId_ = readTaskId(set);
    requireTaskId(taskId_);
}

void AnnounceResultOutput::consume(const io::MsInputInfo& input, const nupf::IMetaData&) {
    try {
        // A new client is made for each input and replaces the previous one; a failure to create
        // it is handled like a failed call.
        client_ = ::vexo::vantor::processing::corvane::zarn::createZarnLcmsResultServiceClient();
        VEXO_LOG_TRACE(logger_) << "Preparing context info...";
        const std::wstring context = taskId_;
        VEXO_LOG_DEBUG(logger_) << "Announcing result for taskId "
                                << sys::utf16_to_native(context.data(), context.data() + context.size())
                                << " (service call), short input file name = '" << shortFileName(input.fileName) << "'";
        client_->announceResult(context);
    } catch (const std::exception& e) {
        // With a callback the event is reported and consume returns normally; without one it is
        // thrown to the caller. The name must be the one that declareEvents registers.
        if (callback) callback->reportEvent(nupf::ProcessingEvent("AnnounceResultError", e.what()));
        else throw nupf::ProcessingEvent("AnnounceResultError", e.what());
    }
}

}  // namespace vexo::zarn
