// A program that hands its configuration text to the logger before the first logger is
// obtained gets exactly that configuration; later texts are refused.
#include "vexo/logging/logger.hpp"

#include <gtest/gtest.h>

namespace {

const char* const kStdErrAtWarn =
    "<vexo-logconf><sink name=\"err\" class=\"vexo.logging.StdErrSink\"/>"
    "<root level=\"WARN\"><sink ref=\"err\"/></root></vexo-logconf>";

TEST(ProgramConfiguration, TextGivenBeforeTheFirstLoggerIsUsedAndLaterTextsAreRefused) {
    ASSERT_TRUE(vexo::logging::useConfiguration(kStdErrAtWarn));

    testing::internal::CaptureStderr();
    const auto logger = vexo::logging::Logger::getLogger("vexo.test.ProgramConfiguration");
    VEXO_LOG_INFO(logger) << "info record";
    VEXO_LOG_WARN(logger) << "warn record";
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err.find("info record"), std::string::npos) << err;
    EXPECT_NE(err.find("] [WARN ] vexo.test.ProgramConfiguration: warn record"), std::string::npos) << err;
    EXPECT_FALSE(vexo::logging::useConfiguration("<vexo-logconf/>"));
}

}  // namespace
