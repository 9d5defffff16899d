#pragma once
// Failure helpers of the de-isotoping: broken invariants are std::logic_error
// (throwLogic), problems of the input or the settings are named processing events
// (throwProcessingEvent, with the names of deisotoping_events.hpp), and a cancellation
// noticed inside the input conversion unwinds as CancelRequested.

#include "vexo/diag/throw.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

namespace vexo::algorithm::lcms_cluster_deisotoping {

using diag::throwLogic;
using nupf::throwProcessingEvent;

/// Thrown by the input conversion when the callback reports a cancellation;
/// only the de-isotoping process catches it.
struct CancelRequested {};

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
