#pragma once
// Stand-ins for the mass-recalibration sub-workflow and the calibration writer of the calibration
// graphs, with their port types: the recalibration runs the mass recalibration body directly
// (no lock mass) and the writer checks the records but does not yet store a calibration state.
// They keep the LC-MS calibration graph complete until the full nodes replace them.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/lcms_calibration_diagnostics.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/optional.hpp>

#include <set>
#include <string>

namespace vexo::nupf_calibration {

/// The events of the mass recalibration that let the data travel on with its old calibration.
inline const std::set<std::string> kMassRecalibrationContinueEvents{
    "CalibrantSpectraRTWindowInvalid", "NoReferenceMZLists", "NotEnoughCalibrants",
    "CalibrationNotPossibleForNumericalReasons", "TemperatureCompensationNotPossible"};

/// Node "MassRecalibration": the map recalibrated, the diagnostics and the new transformators
/// by retention time. A failure of the recalibration completes all three outputs (the unchanged
/// map) before its event is raised again for the node's policy.
class InterimMassRecalibration {
public:
    using input_typelist = nupf::TypeList<algorithm::LCMSMap, algorithm::TrafoPtr>;
    using output_typelist =
        nupf::TypeList<algorithm::LCMSMap, LcmsCalibrationDiagnostics, algorithm::TrafoByRtMap>;
    using Body = algorithm::LCMSCalibration<algorithm::LCMSMap, algorithm::LCMSMap,
                                            algorithm::CalibrationCharacteristicsLCMS>;

    static void declareParameters(nupf::ParameterSet& set) { Body::declareParameters(set); }
    static void declareEvents(std::set<std::string>& events) { Body::declareEvents(events); }
    void setParameters(const nupf::IParameterSet& set) { body_.setParameters(set); }

    void process(const algorithm::LCMSMap& map, const algorithm::TrafoPtr& reference, algorithm::LCMSMap& out,
                 LcmsCalibrationDiagnostics& diagnostics, algorithm::TrafoByRtMap& trafos);

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    Body body_;
};

/// Node "WriteCalibration": passes the input description on; raises "WriteCalibrationIoError"
/// for a record without mass transformator.
class InterimWriteCalibration {
public:
    using input_typelist =
        nupf::TypeList<io::MsInputInfo, io::nupf::ScanMetaDataMap, LcmsCalibrationDiagnostics,
                       boost::optional<algorithm::CalibrationCharacteristicsMobility>>;
    using output_typelist = nupf::TypeList<io::MsInputInfo>;

    InterimWriteCalibration();
    static void declareEvents(std::set<std::string>& events) { events.insert("WriteCalibrationIoError"); }

    void process(const io::MsInputInfo& input, const io::nupf::ScanMetaDataMap& metadata,
                 const LcmsCalibrationDiagnostics& diagnostics,
                 const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility,
                 io::MsInputInfo& output);

private:
    logging::Logger logger_;
};

}  // namespace vexo::nupf_calibration
