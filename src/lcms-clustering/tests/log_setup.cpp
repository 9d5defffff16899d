#include "vexo/testing/log_capture.hpp"

// The clustering's records from DEBUG on go into the capture of this test program.
const bool clusteringLogsCaptured =
    vexo::testing::captureLoggers({{"vexo.algorithm.clustering", vexo::logging::Level::DEBUG}});
