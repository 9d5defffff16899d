#pragma once
// The router body at the start of the LC-MS calibration graph: recalibrate an acquisition
// (port 0) or keep the calibration it was read with (port 1).

#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <cstddef>

namespace vexo::nupf_calibration::lcms {

/// Port of the recalibration path and of the path that keeps the calibration.
inline constexpr std::size_t kRecalibratePort = 0;
inline constexpr std::size_t kKeepCalibrationPort = 1;

/// One body per pool slot of the router: route is not called concurrently on one body.
template <class Map>
class DecideCalibrationPath {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, Map, algorithm::TrafoPtr>;

    DecideCalibrationPath();

    /// "enableRecalibration" (bool, default true).
    static void declareParameters(nupf::ParameterSet& set);
    void setParameters(const nupf::IParameterSet& set);

    /// Data read with a stored calibration state keeps it (port 1) whatever the parameter;
    /// otherwise port 0 when recalibration is enabled, else port 1. The map and the reference
    /// transformator are not read.
    std::size_t route(const io::MsInputInfo& input, const Map& map, const algorithm::TrafoPtr& reference);

private:
    logging::Logger logger_;
    bool enableRecalibration_ = true;
};

extern template class DecideCalibrationPath<algorithm::LCMSMap>;

}  // namespace vexo::nupf_calibration::lcms
