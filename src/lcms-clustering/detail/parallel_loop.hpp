#pragma once
// The parallel loops of the traced clustering: a task body over an index range, run by TBB
// (grain 1, automatic partitioner) or serially on the calling thread. A body writes only
// the elements of its own range, so results do not depend on the number of threads.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cstddef>

namespace vexo::algorithm::timsclustering {

using IndexRange = tbb::blocked_range<std::size_t>;

/// Runs task(range) over [0, n): in parallel when asked and n > 0, else once over all of it.
template <class Task>
void runTask(const Task& task, std::size_t n, bool parallel) {
    if (parallel && n > 0) {
        tbb::parallel_for(IndexRange(0, n, 1), task, tbb::auto_partitioner());
    } else if (n > 0) {
        task(IndexRange(0, n, n));
    }
}

}  // namespace vexo::algorithm::timsclustering
