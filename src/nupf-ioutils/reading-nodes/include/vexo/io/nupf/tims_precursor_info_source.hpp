#pragma once
// Lists the MS/MS precursors of an ion-mobility analysis: its DORIX precursors
// when it has them, otherwise its AutoMsms frames.

#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexo::io::nupf {

class TimsPrecursorInfoSource {
public:
    using input_typelist = vexo::nupf::TypeList<MsInputInfo>;
    using output_typelist = vexo::nupf::TypeList<std::vector<vexo::algorithm::PrecursorInfo>>;

    TimsPrecursorInfoSource();

    static void declareParameters(vexo::nupf::ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    /// Throws the event "InvalidParameters" unless rtMinInSeconds < rtMaxInSeconds.
    void setParameters(const vexo::nupf::IParameterSet& set);
    void process(const MsInputInfo& info, std::vector<vexo::algorithm::PrecursorInfo>& precursors);

    vexo::nupf::IAlgorithmCallback* callback = nullptr;

private:
    void read(const MsInputInfo& info, std::vector<vexo::algorithm::PrecursorInfo>& precursors,
              const std::string& analysisPath);

    vexo::logging::Logger logger_;
    std::pair<double, double> rtRange_{0.0, 1e11};
};

}  // namespace vexo::io::nupf
