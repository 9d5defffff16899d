#pragma once
// Collects what the default log sinks write to the console while a test step runs.

#include <gtest/gtest.h>

#include <string>

class LogCapture {
public:
    LogCapture() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    /// Console output so far (standard error, then standard output); ends the capture.
    std::string text() {
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();
        return err + out;
    }
};
