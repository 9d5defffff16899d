#pragma once
// Body of "GatherZarnResult": the MS result of one LC-MS acquisition (features, precursor
// assignments, calibration result), checked against the calibration state the acquisition's
// description asked for.
//
//   #include "vexo/zarn/zarn3d-ms-workflow/gather_zarn_result.hpp"   // target: zarn3d-ms-workflow

#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/zarn/results/zarn_ms_result.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/internal/skip_helpers.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

namespace vexo::zarn {

using ZarnMsResult3d = ZarnMsResult<FeatureFinder3d>;

/// No parameters, no events, no state besides its logger.
class GatherZarnResult {
public:
    using input_typelist = nupf::TypeList<ZarnFeatureTable, FeatureClusterAssignments, io::MsInputInfo,
                                          nupf_calibration::CalibrationResult>;
    using output_typelist = nupf::TypeList<ZarnMsResult3d>;

    GatherZarnResult();
    /// Fills `result`, then throws std::runtime_error "Calibration state selector is ambiguous!"
    /// when only one of the description and the calibration result names a calibration state,
    /// or both name one by uuid and the uuids differ (a selection by mode is not compared).
    void process(const ZarnFeatureTable& features, const FeatureClusterAssignments& assignments,
                 const io::MsInputInfo& info, const nupf_calibration::CalibrationResult& calibration,
                 ZarnMsResult3d& result) const;

private:
    void logCalibration(const nupf_calibration::CalibrationResult& calibration) const;

    logging::Logger logger_;
};

}  // namespace vexo::zarn

namespace vexo::nupf {
/// The node offers "skip_computation"; skipping fails, as the body's input and output differ.
template <>
struct skippable_algorithm<zarn::GatherZarnResult> : std::true_type {};
}  // namespace vexo::nupf
