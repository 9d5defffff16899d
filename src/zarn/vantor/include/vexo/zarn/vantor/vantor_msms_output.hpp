#pragma once
// Sink body that sends the MS/MS spectra of an acquisition, with their charge states and fill
// peaks, to the host suite's result service in chunks.

#include "vexo/zarn/results/zarn_compound.hpp"
#include "vexo/zarn/vantor/features_output_support.hpp"
#include "vexo/zarn/vantor/msms_output_support.hpp"
#include "vexo/zarn/vantor/task_id.hpp"

#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp"

#include <boost/any.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>

namespace vexo::zarn {

/// Body of the serial sink "MsmsVantorOutput" over the result of one MS/MS spectrum (`Compound`
/// has the members `compounds`, the deconvolution result, and `precursorInfo`). Parameters
/// "enable", "taskId" (required and non-empty when enabled), "chunkSize" (1 to 2147483647,
/// default 100), "fillStrategy" ("topN") and "fillNonDeconvolutedValue" (150). Disabled it takes
/// every item without a record or call. Event "OutputMsmsError": the client could not be made, a
/// spectrum could not be converted or a call failed; a chunk whose send failed is kept and sent
/// again, under the next number, with the next chunk or at destruction. The last partial chunk
/// is sent on destruction (a failure there is logged at ERROR and the chunk dropped). Not
/// thread-safe (one body per serial node).
template <class Compound = ZarnCompound>
class VantorMsmsOutput {
public:
    using input_typelist = nupf::TypeList<Compound>;

    VantorMsmsOutput() : logger_(logging::Logger::getLogger("vexo.zarn.VantorMsmsOutput")) {
        VEXO_LOG_TRACE(logger_) << "Creating VantorMsmsOutput class.";
    }

    ~VantorMsmsOutput() {
        if (!chunk_.spectra.empty()) {
            VEXO_LOG_DEBUG(logger_) << "Workflow ended. Flushing current chunk of size " << chunk_.spectra.size()
                                    << ", sending it to zarn service (addMsNChunk service call).";
            try {
                ++chunk_.chunkNumber;
                if (!client_) throw std::runtime_error("no result service client");
                client_->addMsNChunk(taskId_, chunk_);
            } catch (const std::exception& e) {
                // Nobody can handle a failure here: the workflow is being destroyed.
                VEXO_LOG_ERROR(logger_) << "Error while writing msms spectra to zarn service: " << e.what();
            }
        } else {
            VEXO_LOG_DEBUG(logger_) << "Destroying VantorMsmsOutput. Nothing to flush.";
        }
        VEXO_LOG_TRACE(logger_) << "Destroying VantorMsmsOutput class.";
    }

    VantorMsmsOutput(const VantorMsmsOutput&) = delete;
    VantorMsmsOutput& operator=(const VantorMsmsOutput&) = delete;

    static void declareParameters(nupf::ParameterSet& set) {
        set.addParameter("enable", "enable vantor output", boost::any(true), true);
        declareTaskIdParameter(set);
        set.addParameter("chunkSize", "Sets the number of msms spectra in each output chunk.", boost::any(100), false,
                         std::make_shared<nupf::RangeConstraint<int>>(1, std::numeric_limits<int>::max()));
        set.addParameter("fillStrategy", "Defines how non-deconvoluted peaks are filled up.",
                         boost::any(std::string("topN")), false);
        set.addParameter("fillNonDeconvolutedValue",
                         "Parameter for filling the msms spectra with non-deconvoluted peaks", boost::any(150.0),
                         false);
    }
    static void declareEvents(std::set<std::string>& events) { events.insert("OutputMsmsError"); }

    /// Throws std::runtime_error "Can not accept empty taskId!" when enabled without a task id.
    void setParameters(const nupf::IParameterSet& set) {
        enable_ = set.getParameterValue<bool>("enable");
        taskId_ = readTaskId(set);
        if (enable_) requireTaskId(taskId_);
        chunkSize_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(set.getParameterValue<int>("chunkSize")));
        fill_.value = set.getParameterValue<double>("fillNonDeconvolutedValue");
        fill_.strategy = set.getParameterValue<std::string>("fillStrategy");
    }

    void consume(const Compound& compound, const nupf::IMetaData&) {
        if (!enable_) return;
        const auto& precursor = compound.precursorInfo;
        VEXO_LOG_DEBUG(logger_) << "output #" << precursor.precursorId;
        // The DORIX reader's empty chunk (no spectrum found) carries precursor number 0, which no
        // real precursor has: there is no spectrum to send.
        if (precursor.precursorId == 0 && compound.compounds.peaks.empty()) return;
        try {
            client_ = vantor::processing::corvane::zarn::createZarnLcmsResultServiceClient();
            chunk_.spectra.push_back(toMsNSpectrum(precursor, compound.compounds, fill_, logger_));
            if (chunk_.spectra.size() >= chunkSize_) {
                VEXO_LOG_DEBUG(logger_) << "Msms chunk reached requested chunk size (" << chunkSize_
                                        << "), sending it to zarn service.";
                ++chunk_.chunkNumber;
                client_->addMsNChunk(taskId_, chunk_);
                chunk_.spectra.clear();
            } else {
                VEXO_LOG_TRACE(logger_) << "Done adding msms data to chunk added, gathering more data before transfer.";
            }
        } catch (const std::exception& e) {
            VEXO_LOG_ERROR(logger_) << "Error while writing msms spectra to zarn service: " << e.what();
            if (!callback) throw nupf::ProcessingEvent("OutputMsmsError", e.what());
            callback->reportEvent(nupf::ProcessingEvent("OutputMsmsError", e.what()));
        }
    }

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    logging::Logger logger_;
    bool enable_ = true;
    MsmsFillSettings fill_;
    std::wstring taskId_;
    std::uint64_t chunkSize_ = 100;
    vantor::processing::corvane::zarn::MsNChunk chunk_;
    std::shared_ptr<vantor::processing::corvane::zarn::ZarnLcmsResultServiceIF> client_;
};

}  // namespace vexo::zarn
