#pragma once
// The MS sub-workflow of a feature finder, as the top-level workflow reaches into it.
//
//   #include "vexo/zarn/results/ms_feature_finder_workflow.hpp"   // target: zarn-results

#include "vexo/nupf/nodes/workflow_access.hpp"

namespace vexo::nupf {
class Workflow;
}

namespace vexo::zarn {

/// Implemented by the MS sub-workflows of both feature finders ("Ms").
class IMsFeatureFinderWorkflow {
public:
    /// The sub-workflow itself, whose direct children ("IsotopeClustersOutput",
    /// "ClusterDeisotoping") the top level looks up by name.
    virtual nupf::Workflow& workflow() = 0;
    /// Weighs the calibration's progress 0 and the MS part's 1 (no recalibration runs).
    virtual void disableCalibrationProgress() = 0;

protected:
    ~IMsFeatureFinderWorkflow() = default;
};

}  // namespace vexo::zarn
