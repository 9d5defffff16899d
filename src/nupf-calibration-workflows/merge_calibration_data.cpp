/*
 * Builds frame metadata by walking the rows of a map and looking up the transformator stored for
 * the row's retention time. Rows without one are logged and skipped, and the mobility output stays
 * as the caller passed it.
 */
#include "vexo/nupf/calibration-workflows/merge_calibration_data.hpp"

namespace vexo::nupf_calibration::lcms {

template <class Map>
MergeCalibrationDataNonTims<Map>::MergeCalibrationDataNonTims()
    : logger_(logging::Logger::getLogger("vexo.nupf_calibration.lcms.MergeCalibrationData")) {}

template <class Map>
void MergeCalibrationDataNonTims<Map>::process(const algorithm::TrafoByRtMap& trafos, const Map& map,
                                               io::nupf::ScanMetaDataMap& metadata,
                                               boost::optional<algorithm::CalibrationCharacteristicsMobility>&) {
    for (std::size_t row = 0; row < map.size(); ++row) {
        // Widening keeps the float's exact value: 0.1f becomes about 0.10000000149, not the double
        // 0.1, so a key computed in double would be missed.
        const float rt = map.template value<algorithm::tags::RT>(row);
        // The map of transformators was made from these very retention times: exact keys only.
        const auto found = trafos.find(static_cast<double>(rt));
        if (found == trafos.end()) {
            VEXO_LOG_WARN(logger_) << "No mass trafo at rt = " << static_cast<double>(rt);
            continue;
        }
        const std::uint64_t id = map.template value<algorithm::tags::SpectrumId>(row);
        io::nupf::ScanMetaData record;
        record.frameId = id;
        record.retentionTime = rt;
        record.mzTransformator = found->second;
        // emplace keeps a record already present, so for a repeated spectrum id the first row with
        // a transformator wins.
        metadata.emplace(id, std::move(record));
    }
}

// The member definitions live in this source file, so a further map type needs its own
// instantiation here.
template class MergeCalibrationDataNonTims<algorithm::LCMSMap>;

}  // namespace vexo::nupf_calibration::lcms
