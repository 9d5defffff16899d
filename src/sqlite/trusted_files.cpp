// The rule for the files SQLite may use for the program.

#include "vexo/sqlite/trusted_files.hpp"

#include "vexo/sys/descriptor_path.hpp"
#include "vexo/sys/system.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vexo::sqlite {

namespace {

/// Whether the user `uid` is a member of the group `gid`, by his primary group or a
/// supplementary one; false for a user the password database does not know.
bool isGroupMember(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr) return false;
    if (found->pw_gid == gid) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // `count` is the number needed now; a group added meanwhile makes it grow again.
        groups.resize(std::max(groups.size() * 2, static_cast<std::size_t>(count)));
    }
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

bool isTrustedOwner(unsigned int owner, const struct stat& database) {
    if (owner == ::geteuid() || owner == 0 || owner == database.st_uid) return true;
    if ((database.st_mode & S_IWOTH) != 0) return true;
    return (database.st_mode & S_IWGRP) != 0 && isGroupMember(owner, database.st_gid);
}

std::string whyUntrusted(const std::string& path, const struct stat& file, const std::string& databasePath,
                         const struct stat& database) {
    const std::string quoted = "'" + sys::shownPath(path) + "'";
    if (S_ISLNK(file.st_mode)) return quoted + " is a symbolic link";
    if (!S_ISREG(file.st_mode)) return quoted + " is not a regular file";
    if (file.st_nlink != 1) return quoted + " has " + std::to_string(file.st_nlink) + " links";
    if (!isTrustedOwner(file.st_uid, database)) {
        return quoted + " belongs to another user, " + sys::userText(file.st_uid) + ", who may not write '" +
               sys::shownPath(databasePath) + "'";
    }
    return {};
}

std::string whyUntrustedCompanion(const std::string& companionPath, const std::string& databasePath) {
    struct stat file {};
    if (::lstat(companionPath.c_str(), &file) != 0) return {};
    struct stat database {};
    if (::stat(databasePath.c_str(), &database) != 0) {
        database = {};
        database.st_uid = ::geteuid();
        database.st_mode = S_IFREG;
    }
    return whyUntrusted(companionPath, file, databasePath, database);
}

}  // namespace vexo::sqlite
