#include "vexo/nupf/testkit/testkit.hpp"

// The LC-MS clustering's records from TRACE on go into the capture of this test program.
const bool lcmsClusteringLogsCaptured =
    vexo::nupf::testkit::captureLogs({"vexo.algorithm.ClusteringWithSplitting", "vexo.algorithm.ZorStyleClustering"});
