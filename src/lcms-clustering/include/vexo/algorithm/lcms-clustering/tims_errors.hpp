#pragma once
// Errors of the ion-mobility clustering, thrown with the caller's function, file,
// line and a stack trace attached, and the empty type a cancelled run leaves by.

#include "vexo/diag/throw.hpp"

namespace vexo::algorithm::timsclustering {

using diag::throwLogic;
using diag::throwRuntime;

/// Thrown (and caught by the clustering driver) when the item's callback asks to cancel.
struct CancellationRequested {};

}  // namespace vexo::algorithm::timsclustering
