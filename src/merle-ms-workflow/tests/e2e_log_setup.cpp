// The end-to-end runs capture the test top level's records and which calibration the MS/MS
// frames are read with and the progress weights; every other logger writes INFO and above to the console.
#include "vexo/testing/log_capture.hpp"

namespace {
const bool logsCaptured =
    vexo::testing::captureLoggers({{"MerleTop", vexo::logging::Level::INFO},
                                   {"vexo.merle.TimsFeatureFinderWorkflow", vexo::logging::Level::TRACE},
                                   {"vexo.zarn.PrepareMsmsExtraction", vexo::logging::Level::DEBUG},
                                   {"vexo.io.nupf.TimsDorixInputAlgo", vexo::logging::Level::DEBUG}});
}  // namespace
