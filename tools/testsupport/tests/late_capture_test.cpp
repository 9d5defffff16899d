// A test program that obtains a logger before it asks for the capture: the
// configuration in force is not the capture's, and the call says so.

#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(CaptureLoggers, RefusesWhenLoggingWasConfiguredBefore) {
    VEXO_LOG_DEBUG(vexo::logging::Logger::getLogger("Early")) << "configures logging with the defaults";
    try {
        vexo::testing::captureLoggers({{"Early"}});
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("logging was configured before"), std::string::npos) << e.what();
    }
}
