#pragma once
// The calibration stage of the ion-mobility (4d) MS workflow ("Calibration"): per acquisition a
// router decides whether to recalibrate. The recalibration path reads the calibrant frames
// ("ReadTimsCalibrants", mobility refit included when enabled), recalibrates the mass axis
// ("MassRecalibration"), merges the new transformators into the frames' metadata, writes a new
// calibration state and builds the result; the other path builds a result saying nothing was
// recalibrated and an empty frame metadata map. One item (input description, result, frame
// metadata map) leaves per acquisition.
//
//   TimsCalibrationHandlingWorkflow calibration(topLevel, "Calibration");
//   // keys: "Calibration.ReadTimsCalibrants.referenceMassLists", "Calibration.MassRecalibration.…"
//
// All pieces of one acquisition carry the number that "[NumberingNode]" writes; the joins pair by
// it. The write join also receives the input of the keep path and holds it unmatched (silently)
// until the graph is reset.

#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/nupf/calibration-workflows/mass_recalibration_workflow.hpp"
#include "vexo/nupf/calibration-workflows/read_tims_calibrants.hpp"
#include "vexo/nupf/calibration-workflows/tims_calibration_bodies.hpp"
#include "vexo/nupf/calibration-workflows/write_calibration.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"

#include <string>

namespace vexo::nupf_calibration::tims {

class TimsCalibrationHandlingWorkflow
    : public nupf::SimpleWorkflow<nupf::TypeList<io::MsInputInfo>,
                                  nupf::TypeList<io::MsInputInfo, CalibrationResult, io::nupf::ScanMetaDataMap>> {
public:
    /// Builds the graph. Throws std::runtime_error "Can't connect ports that are nullptr." when an
    /// edge cannot be made.
    TimsCalibrationHandlingWorkflow(nupf::ITopLevelWorkflow& topLevel, const std::string& name);
    ~TimsCalibrationHandlingWorkflow() override = default;
};

}  // namespace vexo::nupf_calibration::tims
