// Output file naming, the record of completed feature files and file replacement.

#include "vexo/zarn/feature-writer/output_file.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace vexo::zarn {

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
// Path -> completed since its latest start.
std::map<std::string, bool> files;

std::string key(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}
}  // namespace

void markStarted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    files[key(path)] = false;
}

void markCompleted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    files[key(path)] = true;
}

bool isCompleted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = files.find(key(path));
    return found != files.end() && found->second;
}
}  // namespace feature_file_record

std::filesystem::path createSiblingFile(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = target;
        candidate += ".new-" + std::to_string(random() % 1000000000ull);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        const int error = errno;
        if (error != EEXIST) {
            VEXO_THROW(
                std::runtime_error("Cannot create a file next to " + target.string() + ": " + std::strerror(error)));
        }
    }
    VEXO_THROW(std::runtime_error("Cannot create a file next to " + target.string() + ": no free name"));
}

void replaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Companions of an old database would be applied to the new file by the next reader.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path companion = target;
        companion += suffix;
        std::filesystem::remove(companion);
    }
    std::filesystem::rename(source, target);
}

void removeWithCompanions(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::filesystem::path companion = path;
        companion += suffix;
        std::filesystem::remove(companion, ec);
    }
}

}  // namespace vexo::zarn
