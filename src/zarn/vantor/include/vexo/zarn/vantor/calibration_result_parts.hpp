#pragma once
// The calibration workflows' result seen as the parts the host suite is told about, so that the
// calibration sink can take it (found by argument-dependent lookup).

#include "vexo/zarn/vantor/calibration_result_mapping.hpp"

#include "vexo/nupf/calibration-workflows/calibration_result.hpp"

namespace vexo::nupf_calibration {

/// A view of `result`: the pointers refer into it, so the parts live no longer than the result.
/// The calibration-state text is the uuid of a state chosen by uuid, else empty. Thread-safe on a
/// result nobody changes; throws only allocation failures.
zarn::CalibrationResultParts calibrationResultParts(const CalibrationResult& result);

}  // namespace vexo::nupf_calibration
