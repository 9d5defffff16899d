#include "vexo/nupf/testkit/testkit.hpp"

// The clustering's records from TRACE on go into the capture of this test program.
const bool tracedClusteringLogsCaptured = vexo::nupf::testkit::captureLogs({"vexo.algorithm.clustering"});
