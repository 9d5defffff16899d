// Side files of a database: which of them another user holds.

#include "vexo/sqlite/side_files.hpp"

#include "vexo/sqlite/trusted_files.hpp"
#include "vexo/sys/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vexo::sqlite {

std::string foreignSideFile(const std::string& database) {
    try {
        for (const char* suffix : kSideFiles) {
            const std::string path = database + suffix;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) continue;
            return "'" + readablePath(path) + "' belongs to another user, " + sys::userText(st.st_uid);
        }
    } catch (...) {
    }
    return {};
}

}  // namespace vexo::sqlite
