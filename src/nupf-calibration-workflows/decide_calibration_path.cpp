/*
 * Chooses the output port for each input: on to recalibration, or onward with the calibration it
 * has. The switch is stored by setParameters and read by route, so parameters must be set before
 * data is routed. The map and the transformation do not influence the choice.
 */
#include "vexo/nupf/calibration-workflows/decide_calibration_path.hpp"

namespace vexo::nupf_calibration::lcms {

template <class Map>
DecideCalibrationPath<Map>::DecideCalibrationPath()
    : logger_(logging::Logger::getLogger("vexo.nupf_calibration.lcms.DecideCalibrationPath")) {}

template <class Map>
void DecideCalibrationPath<Map>::declareParameters(nupf::ParameterSet& set) {
    // The closing apostrophe belongs to the help text users have always seen.
    set.addParameter(
        "enableRecalibration",
        "enable re-calibration workflow (only procs if data was not read with existing calibration state)'",
        boost::any(true), false, nullptr);
}

template <class Map>
void DecideCalibrationPath<Map>::setParameters(const nupf::IParameterSet& set) {
    enableRecalibration_ = set.getParameterValue<bool>("enableRecalibration");
}

template <class Map>
std::size_t DecideCalibrationPath<Map>::route(const io::MsInputInfo& input, const Map&, const algorithm::TrafoPtr&) {
    // This test must stay ahead of the switch, so that data read with a calibration state is not
    // recalibrated even when recalibration is enabled.
    if (input.calibrationStateSelector) {
        VEXO_LOG_INFO(logger_) << "Data was read with calibration state '" << input.calibrationStateSelector->describe()
                               << "', not doing any recalibration.";
        return kKeepCalibrationPort;
    }
    if (enableRecalibration_) {
        VEXO_LOG_INFO(logger_) << "Recalibration enabled for " << input.fileName;
        return kRecalibratePort;
    }
    VEXO_LOG_INFO(logger_) << "Recalibration not enabled for " << input.fileName << ", using instrument calibration.";
    return kKeepCalibrationPort;
}

// The member bodies are in this source file, so another map type needs its own instantiation here
// to link.
template class DecideCalibrationPath<algorithm::LCMSMap>;

}  // namespace vexo::nupf_calibration::lcms
