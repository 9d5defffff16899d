// Output file naming and the record of completed feature files.

#include "vexo/zarn/feature-writer/output_file.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vexo::zarn {

// Builds output paths beside the input file and keeps a process-wide map of how the latest write
// of each path went. Each mark function replaces the whole state of its path, and the queries read
// it under the same mutex; a path that was never marked reads as not completed and without a
// failure. An input "/data/s/raw.bin" with the analysis name "s" and the extension "x" gives
// "/data/s/s.x".
std::string makeOutputFilePath(const io::MsInputInfo& info, const std::string& extension) {
    const auto pos = info.fileName.find_last_of("/\\");
    if (info.fileName.empty() || pos == std::string::npos) {
        VEXO_THROW(std::runtime_error("Cannot name the output file: the input file path '" + info.fileName +
                                      "' names no directory"));
    }
    return info.fileName.substr(0, pos) + "/" + info.analysisName + "." + extension;
}

namespace feature_file_record {
namespace {
std::mutex mutex;
struct State {
    bool completed = false;  // since its latest start
    std::string failure;     // why its latest write failed
};
std::map<std::string, State> files;

// Lets different spellings of one path share a map entry: with the working directory /data,
// "a/../b.x" and "/data/b.x" both give "/data/b.x". The cleaning is lexical, so symbolic links are
// not resolved. If no absolute path can be had, the path is normalized as given.
std::string key(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}
}  // namespace

void markStarted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    files[key(path)] = {};
}

void markCompleted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    files[key(path)] = {true, {}};
}

void markFailed(const std::string& path, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    files[key(path)] = {false, reason};
}

bool isCompleted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = files.find(key(path));
    return found != files.end() && found->second.completed;
}

std::string failureOf(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = files.find(key(path));
    return found == files.end() ? std::string() : found->second.failure;
}
}  // namespace feature_file_record

}  // namespace vexo::zarn
