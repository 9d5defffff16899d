// Paths through this process's descriptors.

#include "vexo/sys/descriptor_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vexo::sys {

namespace {

constexpr const char* kPrefix = "/proc/self/fd/";

std::filesystem::path procPath(int fd) { return kPrefix + std::to_string(fd); }

}  // namespace

// Compares device and inode of the descriptor with what its /proc name reaches, and returns an
// empty path when either call fails or they differ, as when /proc is not mounted.
std::filesystem::path throughDescriptor(int fd) {
    const std::filesystem::path proc = procPath(fd);
    struct stat held {};
    struct stat reached {};
    if (::fstat(fd, &held) != 0 || ::stat(proc.c_str(), &reached) != 0 || held.st_dev != reached.st_dev ||
        held.st_ino != reached.st_ino) {
        return {};
    }
    return proc;
}

// Wants digits, one slash and a non-empty last name after the prefix: "/proc/self/fd/7/a.db"
// passes, while "/proc/self/fd/7", "/proc/self/fd/7/" and "/proc/self/fd/7/a/b" do not.
bool isThroughDescriptor(const std::string& path) {
    const std::size_t n = std::strlen(kPrefix);
    if (path.compare(0, n, kPrefix) != 0) return false;
    std::size_t p = n;
    if (p == path.size() || path[p] < '0' || path[p] > '9') return false;
    while (p < path.size() && path[p] >= '0' && path[p] <= '9') ++p;
    return p + 1 < path.size() && path[p] == '/' && path.find('/', p + 1) == std::string::npos;
}

std::filesystem::path nameNow(int fd) {
    char now[4096];
    // readlink() writes no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink(procPath(fd).c_str(), now, sizeof now - 1);
    if (n <= 0) return {};
    return std::string(now, static_cast<std::size_t>(n));
}

std::string shownPath(const std::string& path) {
    if (!isThroughDescriptor(path)) return path;
    const auto slash = path.rfind('/');
    char target[4096];
    const ssize_t n = ::readlink(path.substr(0, slash).c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    // With descriptor 7 open on /data, "/proc/self/fd/7/a.db" becomes "/data/a.db"; the suffix
    // brings its own slash.
    return std::string(target, static_cast<std::size_t>(n)) + path.substr(slash);
}

}  // namespace vexo::sys
