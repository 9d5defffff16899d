#pragma once
// Failure helpers of the de-isotoping: broken invariants are std::logic_error
// (throwLogic), problems of the input or the settings are named processing events
// (throwProcessing), and a cancellation noticed inside the input conversion
// unwinds as CancelRequested.

#include "vexo/algorithm/lcms-clustering/deisotoping_errors.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

namespace vexo::algorithm::lcms_cluster_deisotoping {

/// Thrown by the input conversion when the callback reports a cancellation;
/// only the de-isotoping process catches it.
struct CancelRequested {};

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
