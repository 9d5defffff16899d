#pragma once
// The MS result of one acquisition: its features, the precursor assignments and what the
// calibration did. Built once by the feature finder's gathering node, then only read.
//
//   #include "vexo/zarn/results/zarn_ms_result.hpp"     // target: zarn-results
//
// The calibration result belongs to the calibration workflows; a user of the MS result includes
// its header before instantiating ZarnMsResult<FF>.

#include "vexo/zarn/results/feature_tables.hpp"

namespace vexo::nupf_calibration {
struct CalibrationResult;
}

namespace vexo::zarn {

template <class FF, class Calibration = nupf_calibration::CalibrationResult>
struct ZarnMsResult {
    FeatureTable<FF> features;
    FeatureClusterAssignments assignments;
    Calibration calibrationResult;
};

/// The converter of a de-isotoping result into the feature table of FF (one instance per workflow).
template <class FF, class ClusterTable>
class MiniFeaturesConverter;

}  // namespace vexo::zarn
