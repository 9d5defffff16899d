// The directories this process changed besides its outputs, by their canonical names.

#include "vexo/sys/acquisition_changes.hpp"

#include <mutex>
#include <set>
#include <string>

namespace vexo::sys {

namespace {

// Taken by callers before they use changed(), and only after keyOf() is done, so no thread waits
// here on another's file system calls.
std::mutex changedMutex;
std::set<std::string>& changed() {
    static std::set<std::string> directories;
    return directories;
}

// Resolves links so that two names of one directory give one key; a directory that cannot be
// resolved gets its absolute name, with links left in.
std::string keyOf(const std::filesystem::path& directory) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(directory, ec);
    return (ec ? std::filesystem::absolute(directory, ec) : canonical).lexically_normal().string();
}

}  // namespace

// An exception here, such as a failed allocation, costs only the note.
void noteChangeIn(const std::filesystem::path& directory) noexcept {
    try {
        const std::string key = keyOf(directory);
        std::lock_guard<std::mutex> guard(changedMutex);
        changed().insert(key);
    } catch (...) {
    }
}

bool changedIn(const std::filesystem::path& directory) {
    const std::string key = keyOf(directory);
    std::lock_guard<std::mutex> guard(changedMutex);
    return changed().count(key) != 0;
}

std::string changedNothing(const std::filesystem::path& directory) {
    return changedIn(directory) ? "; this run changed no output" : "; this run changed nothing";
}

}  // namespace vexo::sys
