#pragma once
// The calibration writer of both calibration graphs: stores a successful recalibration as a new
// calibration state in the acquisition's "calibration.sqlite" (per-frame transformators, the
// lock-mass diagnostics and the essential calibration information) and hands on the input
// description with a selector of that state.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/lcms_calibration_diagnostics.hpp"
#include "vexo/io/calibration/essential_calibration_information.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/optional.hpp>

#include <set>
#include <string>
#include <vector>

namespace vexo::nupf {
class IAlgorithmCallback;
}

namespace vexo::nupf_calibration {

/// Body of "WriteCalibration". One body per running item (the node keeps a pool).
class WriteCalibration {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, io::nupf::ScanMetaDataMap, LcmsCalibrationDiagnostics,
                                          boost::optional<algorithm::CalibrationCharacteristicsMobility>>;
    using output_typelist = nupf::TypeList<io::MsInputInfo>;

    WriteCalibration();

    /// "referenceMobilityCCSList" (vector of double, default empty).
    static void declareParameters(nupf::ParameterSet& set);
    /// "WriteCalibrationIoError".
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const nupf::IParameterSet& set);

    /// Copies `input` into `output`; writes a new state when the metadata is not empty and a
    /// recalibration succeeded, and then selects it in `output` by its uuid. Every failure of
    /// the store or of a record (a frame without mass transformator; on ion-mobility data
    /// without mobility transformator) is logged, reported as "WriteCalibrationIoError" through
    /// `callback` when set, and leaves `output` without selector and the store without the state.
    void process(const io::MsInputInfo& input, const io::nupf::ScanMetaDataMap& metadata,
                 const LcmsCalibrationDiagnostics& diagnostics,
                 const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility,
                 io::MsInputInfo& output) const;

    /// The information stored beside the state (date, users, software, fits' figures).
    io::calibration::EssentialCalibrationInformation essentialInformation(
        const LcmsCalibrationDiagnostics& diagnostics,
        const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) const;

    nupf::IAlgorithmCallback* callback = nullptr;  ///< set by the node before every call

private:
    std::string write(const std::string& directory, const io::MsInputInfo& input,
                      const io::nupf::ScanMetaDataMap& metadata, const LcmsCalibrationDiagnostics& diagnostics,
                      const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) const;

    logging::Logger logger_;
    std::vector<double> referenceMobilityCCSList_;
};

/// The stored code of a calibration model: 1 linear, 3 quadratic, 4 enhanced quadratic,
/// 6 enhanced cubic, 7 HPC; 0 for anything else.
int storedCalibrationModeCode(algorithm::CalibrationModel model);

}  // namespace vexo::nupf_calibration
