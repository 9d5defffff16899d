#pragma once
// Per-frame metadata of an ion-mobility frame as it travels through the reading
// nodes and the recalibration: position among the frames read, frame id, retention
// time and the two transformators of the frame.

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/calibration/tims/transformator.hpp>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>

namespace vexo::io::nupf {

struct ScanMetaData {
    std::uint64_t frameIndex = 0;  ///< position among the frames read for the item, from 0
    std::uint64_t frameId = 0;     ///< Id of the frame in the analysis
    float retentionTime = 0.0f;    ///< seconds
    vexo::calibration::ICalibrationTransformatorConstPtr mzTransformator;  ///< may be empty; shared, never changed
    boost::shared_ptr<vexo::calibration::tims::ITransformator> mobilityTransformator;  ///< may be empty
};

/// Metadata by frame id, as the calibration step hands it to the frame reading.
using ScanMetaDataMap = std::map<std::uint64_t, ScanMetaData>;

}  // namespace vexo::io::nupf
