#pragma once
// The bodies of the ion-mobility calibration graph around the calibrant reading: the path
// decision, the merge of the new mass transformators into the frames' metadata, the empty
// metadata of the path that keeps the calibration, and the result after recalibration.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/optional.hpp>

#include <cstddef>
#include <vector>

namespace vexo::nupf_calibration {

/// The frames read for calibration, in reading order.
using ScanMetaDataList = std::vector<io::nupf::ScanMetaData>;

/// Body of "MakeReCalibrationResult" in the ion-mobility graph: like MakeReCalibrationResult,
/// and the mobility outcome besides.
class MakeReCalibrationResultWithMobility {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, LcmsCalibrationDiagnostics,
                                          boost::optional<algorithm::CalibrationCharacteristicsMobility>>;
    using output_typelist = nupf::TypeList<CalibrationResult>;

    MakeReCalibrationResultWithMobility();
    void process(const io::MsInputInfo& input, const LcmsCalibrationDiagnostics& diagnostics,
                 const boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility,
                 CalibrationResult& result);

private:
    logging::Logger logger_;
};

namespace tims {

/// Router body of "DecideCalibrationPath": port 0 recalibrates, port 1 keeps the calibration.
class DecideCalibrationPath {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo>;

    DecideCalibrationPath();
    /// "enableRecalibration" (bool, default true).
    static void declareParameters(nupf::ParameterSet& set);
    void setParameters(const nupf::IParameterSet& set);
    /// Data read with a stored state keeps it; else port 0 exactly when recalibration is enabled.
    std::size_t route(const io::MsInputInfo& input);

private:
    logging::Logger logger_;
    bool enableRecalibration_ = true;
};

/// Body of "MergeCalibrationData": every frame whose retention time (widened to double) is a
/// key of the map gets that transformator; others get a WARN and no entry; the first frame of
/// an id wins.
class MergeCalibrationDataTims {
public:
    using input_typelist = nupf::TypeList<algorithm::TrafoByRtMap, ScanMetaDataList>;
    using output_typelist = nupf::TypeList<io::nupf::ScanMetaDataMap>;

    MergeCalibrationDataTims();
    void process(const algorithm::TrafoByRtMap& trafos, const ScanMetaDataList& frames,
                 io::nupf::ScanMetaDataMap& metadata);

private:
    logging::Logger logger_;
};

/// Body of "DummyMetadataNode": an empty frame metadata map, so that the keep path's join gets
/// its piece and the frame reader falls back to the calibration the data was read with.
struct PrepareEmptyMetadata {
    using input_typelist = nupf::TypeList<io::MsInputInfo>;
    using output_typelist = nupf::TypeList<io::nupf::ScanMetaDataMap>;
    void process(const io::MsInputInfo&, io::nupf::ScanMetaDataMap&) {}
};

}  // namespace tims
}  // namespace vexo::nupf_calibration
