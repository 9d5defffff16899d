#pragma once
// "Ms", the MS part of the LC-MS (3d) feature finder: one older-format acquisition description
// in, its MS result (features, precursor assignments, calibration result) out.
//
//   #include "vexo/zarn/zarn3d-ms-workflow/zarn_ms_workflow.hpp"     // target: zarn3d-ms-workflow
//
//   auto& ms = parent.addChild(std::make_unique<ZarnMsWorkflow>(topLevel, "Ms"));
//   // keys "Ms.ReadMsData.enableDenoising", "Ms.Clustering.mzTolerance", "Ms.MakeSubsetRanges.rtLower", ...
//
// Graph: "[NumberingNode]" -> "ReadMsData" -> "Calibration" -> "CalibrationResultNode"; then in
// parallel "DensityViewOutput", "MakeSubsetRanges" -> "ExtractLCMSMapSubset" -> "Clustering",
// and "PrecursorInfoSource"; "ClusterDeisotoping"; in parallel "IsotopeClustersOutput" and
// "MiniFeatureConverter"; "GatherZarnResult". Every join pairs by the number of
// "[NumberingNode]", so acquisitions in flight at the same time never mix. The children
// "CalibrationResultNode", "ClusterDeisotoping" and "IsotopeClustersOutput" are looked up by
// name from outside.

#include "vexo/zarn/results/ms_feature_finder_workflow.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/density_view_output.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/gather_zarn_result.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/lcms_map_subset.hpp"
#include "vexo/zarn/zarn3d-ms-workflow/mini_features_converter.hpp"

#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"

#include <string>

namespace vexo::zarn {

/// Built whole by the constructor; owns its children. Items may enter concurrently.
class ZarnMsWorkflow : public nupf::SimpleWorkflow<nupf::TypeList<io::MsInputInfo>, nupf::TypeList<ZarnMsResult3d>>,
                       public IMsFeatureFinderWorkflow {
public:
    using CalibrationResultSplit = nupf::SplitNode<nupf::TypeList<io::MsInputInfo, nupf_calibration::CalibrationResult>,
                                                   nupf::TypeList<algorithm::LCMSMap>>;

    /// Throws std::runtime_error "Can't connect ports that are nullptr." when an edge cannot be made.
    ZarnMsWorkflow(nupf::ITopLevelWorkflow& topLevel, const std::string& name);
    ~ZarnMsWorkflow() override;

    nupf::Workflow& workflow() override { return *this; }
    /// Progress groups "calibration" 0.0 and "ms" 1.0.
    void disableCalibrationProgress() override;

    /// Adds input port inIdx of `target` as one more receiver of (description, calibration
    /// result) behind "CalibrationResultNode". Throws as makeEdge does.
    template <std::size_t inIdx = 0, class Target>
    void connectCalibrationResult(Target* target) {
        nupf::makeEdge<0, inIdx>(&calibrationResultNode(), target);
    }
    /// The child "CalibrationResultNode".
    CalibrationResultSplit& calibrationResultNode();

protected:
    /// The feature writer's switch "featureWriterWriteRawPeaks" (declareRawPeaksSwitch), as the
    /// ion-mobility MS workflow has it. The command line sets it in both modes.
    void addOwnParameters(nupf::ParameterSet& parameters) override;

private:
    struct Nodes;
    void makeNodes(nupf::ITopLevelWorkflow& top, Nodes& nodes);
    void connect(Nodes& nodes);
};

}  // namespace vexo::zarn
