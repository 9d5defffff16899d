#include "vexo/sys/regular_file.hpp"

#include "vexo/sys/descriptor_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

namespace vexo::sys {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool openRegularFile(std::ifstream& stream, const std::string& path) {
    stream.close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // The descriptor's own name opens the very file checked, whatever the path names now.
    if (const auto through = throughDescriptor(fd); !through.empty())
        stream.open(through, std::ios::in | std::ios::binary);
    if (!stream.is_open()) {
        struct stat again {};
        if (::stat(path.c_str(), &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
            stream.open(path, std::ios::in | std::ios::binary);
    }
    ::close(fd);
    return stream.is_open();
}

mode_t ordinaryFileMode() {
    // The kernel tells the umask without changing it. umask() itself can only be read by setting
    // it, and while it is set to 0 every file another thread of the run creates (a database's
    // journal, a log file) gets the whole mode it asks for; that stays as the fall-back only.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        const auto first = line.find_first_not_of(" \t", 6);
        unsigned int mask = 0;
        if (first == std::string::npos) break;
        const auto [end, error] = std::from_chars(line.data() + first, line.data() + line.size(), mask, 8);
        if (error != std::errc() || end != line.data() + line.size() || mask > 0777) break;
        return static_cast<mode_t>(0666 & ~mask);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

bool isSameFile(int fd, const std::filesystem::path& path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace vexo::sys
