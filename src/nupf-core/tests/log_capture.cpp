/*
 * Collects the debug output text of the process in memory so that tests can search it. The
 * exported function sends "Captured" loggers to a debug output sink at TRACE level, and a
 * LogCapture receives that output through the handler it installs.
 */
#include "log_capture.hpp"

#include "vexo/sys/system.hpp"

extern "C" __attribute__((visibility("default"))) void vexo_logging_get_logconf(std::string& text) {
    text =
        "<vexo-logconf>"
        "<sink name=\"console\" class=\"vexo.logging.ConsoleSink\"/>"
        "<sink name=\"capture\" class=\"vexo.logging.DebugOutputSink\"/>"
        "<root level=\"INFO\"><sink ref=\"console\"/></root>"
        "<logger name=\"Captured\" level=\"TRACE\"><sink ref=\"capture\"/></logger>"
        "</vexo-logconf>";
}

namespace vexo::nupf::test {

LogCapture::LogCapture() {
    // The handler keeps a raw this pointer, so the destructor must take it out again. Records may
    // come from several threads, hence the lock.
    sys::setDebugOutputHandler([this](const char* text) {
        std::lock_guard lock(mutex_);
        text_ += text;
    });
}

LogCapture::~LogCapture() { sys::setDebugOutputHandler({}); }

std::string LogCapture::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

}  // namespace vexo::nupf::test
