#pragma once
// The last node of the ion-mobility MS workflow: the feature table and precursor assignments of
// one acquisition, its input description and its calibration result packaged into the MS result,
// after checking that description and calibration agree on the calibration state.
//
//   #include "vexo/zarn/merle-ms-workflow/gather_merle_result.hpp"   // target: merle-ms-workflow
//
//   GatherMerleResult gather;
//   ZarnMsResult<FeatureFinder4d> result;
//   gather.process(features, assignments, inputInfo, calibrationResult, result);         // copies
//   gather.processInPlace(features, assignments, inputInfo, calibrationResult, result);  // moves the tables

#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/zarn/results/zarn_ms_result.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

namespace vexo::zarn::merle {

using MerleMsResult = ZarnMsResult<FeatureFinder4d>;

/// Body of "GatherMerleResult". Holds only its logger; `process` and `processInPlace` are const
/// and may run on several bodies at once.
class GatherMerleResult {
public:
    using input_typelist = nupf::TypeList<ZarnFeatureTable4d, FeatureClusterAssignments, io::MsInputInfo,
                                          nupf_calibration::CalibrationResult>;
    using output_typelist = nupf::TypeList<MerleMsResult>;

    GatherMerleResult();

    /// Fills `result` with copies of the inputs and logs a summary (DEBUG) and, after a
    /// recalibration, its diagnostics. Throws std::runtime_error "Calibration state selector is
    /// ambiguous!" (leaving `result` untouched) when only one of `inputInfo` and
    /// `calibrationResult` carries a selector, or when the input's selector names a uuid that
    /// differs from the calibration result's.
    void process(const ZarnFeatureTable4d& features, const FeatureClusterAssignments& assignments,
                 const io::MsInputInfo& inputInfo, const nupf_calibration::CalibrationResult& calibrationResult,
                 MerleMsResult& result) const;
    /// As process, but takes the feature table and the assignments over instead of copying them
    /// (the node calls it only when it is their sole consumer); the input description and the
    /// calibration result may be shared with other items and are copied.
    void processInPlace(ZarnFeatureTable4d& features, FeatureClusterAssignments& assignments,
                        io::MsInputInfo& inputInfo, nupf_calibration::CalibrationResult& calibrationResult,
                        MerleMsResult& result) const;

private:
    void check(const ZarnFeatureTable4d& features, const FeatureClusterAssignments& assignments,
               const io::MsInputInfo& inputInfo, const nupf_calibration::CalibrationResult& calibrationResult) const;

    void logDiagnostics(const nupf_calibration::CalibrationResult& calibrationResult) const;

    logging::Logger logger_;
};

}  // namespace vexo::zarn::merle
