#include "vexo/sys/regular_file.hpp"

#include "vexo/sys/descriptor_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (const auto through = throughDescriptor(fd); !through.empty()) stream.open(through, std::ios::in | std::ios::binary);
    if (!stream.is_open()) {
        struct stat again {};
        if (::stat(path.c_str(), &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
            stream.open(path, std::ios::in | std::ios::binary);
    }
    ::close(fd);
    return stream.is_open();
}

}  // namespace vexo::sys
