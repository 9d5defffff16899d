// Side files of a database: which of them another user holds.

#include "vexo/sqlite/side_files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vexo::sqlite {

std::string foreignSideFile(const std::string& database) {
    try {
        for (const char* suffix : kSideFiles) {
            const std::string path = database + suffix;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) continue;
            std::string owner;
            std::vector<char> buffer(16384);
            struct passwd entry {};
            struct passwd* found = nullptr;
            if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
                owner = std::string(found->pw_name) + ", ";
            }
            return "'" + path + "' belongs to another user (" + owner + "uid " + std::to_string(st.st_uid) + ")";
        }
    } catch (...) {
    }
    return {};
}

}  // namespace vexo::sqlite
