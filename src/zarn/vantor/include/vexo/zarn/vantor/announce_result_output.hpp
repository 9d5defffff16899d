#pragma once
// Sink body that announces each input to the host suite's result service under the task id,
// as soon as the input enters the run.

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp"

#include <memory>
#include <set>
#include <string>

namespace vexo::zarn {

/// Body of the serial sink "AnnounceVantorOutput". Parameter "taskId" (required, non-empty).
/// Event "AnnounceResultError": the client could not be made or the call failed; its text is
/// the failure's. Not thread-safe (one body per serial node).
class AnnounceResultOutput {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo>;

    AnnounceResultOutput();

    static void declareParameters(nupf::ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    /// Throws std::runtime_error "Can not accept empty taskId!".
    void setParameters(const nupf::IParameterSet& set);
    /// One announceResult call per input description, with a new client for each.
    void consume(const io::MsInputInfo& input, const nupf::IMetaData& metaData);

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    logging::Logger logger_;
    std::wstring taskId_;
    std::shared_ptr<vantor::processing::corvane::zarn::ZarnLcmsResultServiceIF> client_;
};

}  // namespace vexo::zarn
