#pragma once
// Records of loggers named "Captured" (and below), at every level, for tests.

#include <mutex>
#include <string>

namespace vexo::nupf::test {

inline const char* const capturedTopName = "Captured";

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace vexo::nupf::test
