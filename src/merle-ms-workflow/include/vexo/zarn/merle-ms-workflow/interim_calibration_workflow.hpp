#pragma once
// The calibration sub-workflow "Calibration" of the ion-mobility MS workflow, in its interim form
// until the ion-mobility calibration handling workflow is available: every acquisition keeps the
// calibration it carries (its stored state or the instrument's) and leaves with a calibration
// result saying so and an empty frame-metadata map, which makes the frame reader use the stored
// calibration. It has the real workflow's ports and declares the parameter keys the enclosing
// workflows forward to ("ReadTimsCalibrants.*", "MassRecalibration.*", "DecideCalibrationPath.*"),
// so the real one drops in without other changes.
//
//   #include "vexo/zarn/merle-ms-workflow/interim_calibration_workflow.hpp"   // target: merle-ms-workflow
//
//   auto& calibration = addChild(std::make_unique<InterimTimsCalibrationWorkflow>(top, "Calibration"));

#include "vexo/nupf/calibration-workflows/calibration_result.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

#include <string>

namespace vexo::zarn::merle {

/// Input (MsInputInfo) -> (MsInputInfo, CalibrationResult, ScanMetaDataMap), one item per item,
/// tags passed on. Builds its graph in the constructor.
class InterimTimsCalibrationWorkflow
    : public nupf::SimpleWorkflow<
          nupf::TypeList<io::MsInputInfo>,
          nupf::TypeList<io::MsInputInfo, nupf_calibration::CalibrationResult, io::nupf::ScanMetaDataMap>> {
public:
    InterimTimsCalibrationWorkflow(nupf::ITopLevelWorkflow& topLevel, const std::string& name);
};

}  // namespace vexo::zarn::merle
