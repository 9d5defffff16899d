// Test binaries write the library's records at DEBUG and above, and every other
// record from WARN on, to standard error, where the tests read them.

#include <string>

extern "C" __attribute__((visibility("default"))) void vexo_logging_get_logconf(std::string& text) {
    text =
        "<vexo-logconf><sink name=\"err\" class=\"vexo.logging.StdErrSink\"/>"
        "<root level=\"WARN\"><sink ref=\"err\"/></root>"
        "<logger name=\"vexo.io\" level=\"DEBUG\"/>"
        "</vexo-logconf>";
}
