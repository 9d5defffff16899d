/*
 * Instantiates the workflow template for LCMSMap, so its members are compiled here.
 */
#include "vexo/nupf/calibration-workflows/lcms_calibration_handling_workflow.hpp"

namespace vexo::nupf_calibration::lcms {

template class LcmsCalibrationHandlingWorkflow<algorithm::LCMSMap>;

}  // namespace vexo::nupf_calibration::lcms
