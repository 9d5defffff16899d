#pragma once
// Fixtures of the traced clustering's tests: frame tables of Gaussian compounds on a grid
// of one frame per second, and the node body's declared parameters.

#include "vexo/algorithm/lcms-clustering/testkit/frames.hpp"
#include "vexo/algorithm/lcms-clustering/testkit/parameters.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"

#include <map>
#include <string>

namespace tracedtest {

using namespace vexo::algorithm;

/// 40 frames one second apart, 60 scans of 0.002 from 1.2 down.
inline testkit::FrameGrid grid() {
    testkit::FrameGrid g;
    g.frames = 40;
    g.rtStep = 1.0;
    g.scans = 60;
    g.mobilityStep = 0.002;
    return g;
}

/// Three compounds, two of them 0.2 apart in m/z.
inline TimsFrameTable threeCompounds() {
    return testkit::makeFrameTable(
        grid(),
        {{500.0, 15, 3.0, 1.1, 0.01, 1000}, {500.2, 20, 3.0, 1.12, 0.01, 800}, {650.3, 25, 3.0, 1.1, 0.01, 500}});
}

/// The declared keys, the required ones at their defaults, then `values`.
inline vexo::nupf::ParameterSet parameters(const std::map<std::string, boost::any>& values = {}) {
    return testkit::declaredParameters<timsclustering::TimsClustering<TimsFrameTable>>(values);
}

}  // namespace tracedtest
