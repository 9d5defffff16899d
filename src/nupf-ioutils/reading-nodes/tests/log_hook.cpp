#include <string>

// Logging configuration of this test program (exported hook): every "vexo"
// logger writes TRACE records into the capture; the console gets errors only.
extern "C" __attribute__((visibility("default"))) void vexo_logging_get_logconf(std::string& text) {
    text =
        "<vexo-logconf>"
        "<sink name=\"console\" class=\"vexo.logging.ConsoleSink\"/>"
        "<sink name=\"capture\" class=\"vexo.logging.DebugOutputSink\"/>"
        "<root level=\"FATAL\"><sink ref=\"console\"/></root>"
        "<logger name=\"vexo\" level=\"TRACE\"><sink ref=\"capture\"/></logger>"
        "</vexo-logconf>";
}

