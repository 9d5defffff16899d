#pragma once
// Logging set-up of the tools whose standard output is their result (dumps, reports): the
// library's records go to standard error, from WARN on. Call first thing in main, before any
// logger is obtained.

#include <vexo/logging/logger.hpp>

namespace vexo::cli {

inline void logWarningsToStandardError() {
    vexo::logging::useConfiguration(
        "<vexo-logconf><sink name=\"err\" class=\"vexo.logging.StdErrSink\"/>"
        "<root level=\"WARN\"><sink ref=\"err\"/></root>"
        "</vexo-logconf>");
}

}  // namespace vexo::cli
