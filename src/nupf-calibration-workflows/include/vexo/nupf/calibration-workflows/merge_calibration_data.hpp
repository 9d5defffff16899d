#pragma once
// The merge of the recalibrated mass transformators (by retention time) into per-spectrum scan
// metadata for the calibration writer.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

#include <boost/optional.hpp>

namespace vexo::nupf_calibration::lcms {

/// Body of "MergeCalibrationData"; holds only its logger.
template <class Map>
class MergeCalibrationDataNonTims {
public:
    using input_typelist = nupf::TypeList<algorithm::TrafoByRtMap, Map>;
    using output_typelist =
        nupf::TypeList<io::nupf::ScanMetaDataMap, boost::optional<algorithm::CalibrationCharacteristicsMobility>>;

    MergeCalibrationDataNonTims();

    /// One record for each spectrum whose retention time (widened to double) is a key of `trafos`:
    /// its id, retention time and that transformator (shared, not copied), keyed by the id; the
    /// first row of an id wins. Other spectra get a WARN "No mass trafo at rt = <rt>" and no
    /// record. `mobility` stays absent.
    void process(const algorithm::TrafoByRtMap& trafos, const Map& map, io::nupf::ScanMetaDataMap& metadata,
                 boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility);

private:
    logging::Logger logger_;
};

extern template class MergeCalibrationDataNonTims<algorithm::LCMSMap>;

}  // namespace vexo::nupf_calibration::lcms
