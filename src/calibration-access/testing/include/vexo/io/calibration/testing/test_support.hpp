#pragma once
// Helpers of the calibration store and container tests: temporary directories,
// captured log records and file contents.

#include <vexo/sys/system.hpp>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace vexo::io::calibration::testing {

/// A fresh directory, removed with its content at the end of the test.
class TempDir {
public:
    TempDir()
        : path_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("calibration-test-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::permissions(path_, boost::filesystem::owner_all, ec);
        boost::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    boost::filesystem::path path_;
};

/// The log records written while it is alive. The test's logging configuration
/// must route the loggers to the debugger output, as testing/logconf.xml does
/// (VEXO_LOGGING_LOGCONF_PATH).
class LogCapture {
public:
    LogCapture() {
        vexo::sys::setDebugOutputHandler([this](const char* text) {
            std::lock_guard lock(mutex_);
            text_ += text;
        });
    }
    ~LogCapture() { vexo::sys::setDebugOutputHandler({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    /// Whether a record of the level (e.g. "INFO") contains the text.
    bool has(const std::string& level, const std::string& part) const {
        const std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(start, end - start);
            if (line.find("[" + level) != std::string::npos && line.find(part) != std::string::npos) return true;
            start = end + 1;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

inline std::string fileBytes(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vexo::io::calibration::testing
