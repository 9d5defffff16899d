#pragma once
// The traced 3D clustering of all MS1 frames of an ion-mobility acquisition at once:
// peaks bucketed on a grid, Gaussian traced clusters seeded and moved over generations,
// merged into aggregates, every peak assigned to one aggregate, one row per aggregate.

#include "vexo/algorithm/lcms-clustering/clustering3d_param.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"

namespace vexo::algorithm::timsclustering {

/// Clusters `in` into `out` (replaced at the end). `inPtr` is null or the address of `in`;
/// then the input is consumed and empty afterwards. `callback` may be null; progress goes to
/// it and it is polled before each frame of the bucketing, each iteration of the search, the
/// merge and the assignment. Results do not depend on the number of threads.
///
/// Throws std::logic_error for settings the node refuses (a zero cell size, a sampling
/// divisor below 1, ...), for input out of order ("wrong rt order", "wrong mobility order",
/// "wrong mz order", "in and inPtr don't match") and on internal inconsistencies;
/// std::runtime_error when a grid would need 2^63 cells or more; CancellationRequested when
/// the callback cancels (`out` then unchanged, except in the all-to-out path).
void runClustering3D(const TimsFrameTable& in, TimsFrameTable* inPtr, TimsClusterTable& out,
                     nupf::IAlgorithmCallback* callback, const logging::Logger& logger, const Clustering3DParam& param,
                     int minClusterSize);

}  // namespace vexo::algorithm::timsclustering
