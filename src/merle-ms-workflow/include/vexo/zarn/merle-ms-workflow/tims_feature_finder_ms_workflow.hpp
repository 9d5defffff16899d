#pragma once
// The MS part "Ms" of the ion-mobility feature finder: per acquisition, calibration, MS1 frame
// reading, precursor reading, clustering over retention time and mobility, de-isotoping, the
// feature file, the feature table and the MS result.
//
//   #include "vexo/zarn/merle-ms-workflow/tims_feature_finder_ms_workflow.hpp"   // target: merle-ms-workflow
//
//   auto& ms = addChild(std::make_unique<TimsFeatureFinderMsWorkflow>(top, "Ms", 1));
//   // keys: "Ms.featureWriterWriteRawPeaks", "Ms.ReadTimsData.…", "Ms.ClusterDeisotoping.…", …
//
// Graph: "Buffer" -> limiter (threshold) -> "[NumberingNode]" -> "Calibration" ->
// "CalibrationResultNode" -> "ReadTimsData" -> "Clustering" -> "ClusterDeisotoping" (with
// "PrecursorInfoSource") -> "IsotopeClustersOutput" and "MiniFeatureConverter" ->
// "GatherMerleResult". The completion signal of "ClusterDeisotoping" releases the limiter, so at
// most `threshold` acquisitions are between admission and the end of de-isotoping. All joins pair
// by the number of "[NumberingNode]". The children named "CalibrationResultNode",
// "ClusterDeisotoping" and "IsotopeClustersOutput" are looked up by enclosing workflows.

#include "vexo/zarn/merle-ms-workflow/gather_merle_result.hpp"
#include "vexo/zarn/merle-ms-workflow/mini_features_converter.hpp"
#include "vexo/zarn/results/ms_feature_finder_workflow.hpp"

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

#include <cstdint>
#include <string>

namespace vexo::zarn::merle {

class TimsFeatureFinderMsWorkflow
    : public nupf::SimpleWorkflow<nupf::TypeList<io::MsInputInfo>, nupf::TypeList<MerleMsResult>>,
      public IMsFeatureFinderWorkflow {
public:
    using CalibrationTarget = nupf::Inputs<nupf::TypeList<io::MsInputInfo, nupf_calibration::CalibrationResult>>;
    using DeisotopingOutputs =
        nupf::Outputs<typename algorithm::LcmsClusterDeisotoping<algorithm::TimsClusterTable>::output_typelist>;

    /// Builds the whole graph; throws std::runtime_error "Can't connect ports that are nullptr."
    /// when an edge cannot be made.
    TimsFeatureFinderMsWorkflow(nupf::ITopLevelWorkflow& topLevel, const std::string& name,
                                std::uint64_t limiterThreshold);
    ~TimsFeatureFinderMsWorkflow() override;

    /// The feature writer's switch "featureWriterWriteRawPeaks" (declareRawPeaksSwitch), forwarded
    /// to "IsotopeClustersOutput.writeRawPeaks" and "ClusterDeisotoping.timsOutputRawData".
    void addOwnParameters(nupf::ParameterSet& parameters) override;

    /// Sends `target` every (MsInputInfo, CalibrationResult) item that leaves the calibration.
    /// Call before the run.
    void connectCalibrationResult(CalibrationTarget& target);
    /// The node whose output carries the isotope clusters, for a further consumer.
    DeisotopingOutputs& getDeisotopingOutputs();

    nupf::Workflow& workflow() override { return *this; }
    /// Weighs the calibration's progress 0 and the rest 1 (when nothing is recalibrated).
    void disableCalibrationProgress() override;

    std::uint64_t limiterThreshold() const { return limiterThreshold_; }

private:
    void build(nupf::ITopLevelWorkflow& topLevel);

    std::uint64_t limiterThreshold_;
    logging::Logger logger_;
};

}  // namespace vexo::zarn::merle
