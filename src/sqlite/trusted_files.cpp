// The rule for the files SQLite may use for the program.

#include "vexo/sqlite/trusted_files.hpp"

#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/sys/descriptor_path.hpp"
#include "vexo/sys/directory_lock.hpp"
#include "vexo/sys/system.hpp"

#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vexo::sqlite {

namespace {

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

/// Whether only a user who may write a file can make a hard link to it: the kernel's protection
/// (fs.protected_hardlinks) is on, as Debian sets it.
bool linksAreProtected() {
    std::ifstream setting("/proc/sys/fs/protected_hardlinks");
    std::string value;
    return setting >> value && value == "1";
}

/// Whether the file system holding `path` is a local one: the kernel's link protection holds
/// only for links made through this kernel, not for a server's or a FUSE daemon's.
bool isLocalFileSystem(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    // NFS, SMB, CIFS, SMB2, FUSE, Coda, AFS, 9P, Ceph, NCP, GFS2, OCFS2, Lustre.
    constexpr unsigned long kRemote[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x65735546,
                                         0x73757245, 0x5346414F, 0x01021997, 0x00C36400, 0x564C,
                                         0x01161970, 0x7461636F, 0x0BD00BD0};
    const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFUL;
    return std::find(std::begin(kRemote), std::end(kRemote), type) == std::end(kRemote);
}

}  // namespace

std::string whoMayMoveAside(const std::string& path) {
    const std::string directory = directoryOf(path);
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) != 0) return "he, the directory's owner or root";
    return "whoever may write '" + sys::shownPath(directory) + "'";
}

std::string fileOfItsOwn(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return "in '" + directoryOf(path) + "', cp " + name + " x && mv x " + name + " gives this name a file of its own";
}

bool isTrustedOwner(unsigned int owner, const struct stat& database) {
    if (owner == ::geteuid() || owner == 0 || owner == database.st_uid) return true;
    if ((database.st_mode & S_IWOTH) != 0) return true;
    return (database.st_mode & S_IWGRP) != 0 && sys::isGroupMember(owner, database.st_gid);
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

bool isAcquisitionStateOwner(unsigned int owner, const struct stat& directory,
                             const std::vector<struct stat>& rawData) {
    if (owner == ::geteuid() || owner == 0 || owner == directory.st_uid) return true;
    for (const struct stat& raw : rawData) {
        if (owner == raw.st_uid || (raw.st_mode & S_IWOTH) != 0) return true;
        if ((raw.st_mode & S_IWGRP) != 0 && sys::isGroupMember(owner, raw.st_gid)) return true;
    }
    const bool sticky = (directory.st_mode & S_ISVTX) != 0;
    const bool othersWrite = (directory.st_mode & S_IWOTH) != 0;
    // Without the sticky bit whoever may write the directory may replace any file in it; with
    // it, a group that alone may write the directory is the group the directory is shared with.
    if (othersWrite && !sticky) return true;
    return (directory.st_mode & S_IWGRP) != 0 && !(othersWrite && sticky) &&
           sys::isGroupMember(owner, directory.st_gid);
}

std::string whyNotAcquisitionState(const std::string& databasePath, const struct stat& database,
                                   const std::vector<std::string>& rawDataPaths, StateUse use) {
    const std::string directoryPath = directoryOf(databasePath);
    struct stat directory {};
    if (::stat(directoryPath.c_str(), &directory) != 0) {
        directory = {};
        directory.st_uid = ::geteuid();
        directory.st_mode = S_IFDIR | 0755;
    }
    std::vector<struct stat> rawData;
    for (const std::string& path : rawDataPaths) {
        struct stat raw {};
        if (::stat(path.c_str(), &raw) == 0) rawData.push_back(raw);
    }
    const auto refused = [](unsigned int owner) {
        return "it belongs to another user, " + sys::userText(owner) + ", who may not change the acquisition's data";
    };
    // Whoever put a link at the name chose the file it leads to.
    struct stat atName {};
    if (::lstat(databasePath.c_str(), &atName) == 0 && S_ISLNK(atName.st_mode) &&
        !isAcquisitionStateOwner(atName.st_uid, directory, rawData)) {
        return refused(atName.st_uid);
    }
    if (!isAcquisitionStateOwner(database.st_uid, directory, rawData)) return refused(database.st_uid);
    // Another name of a trusted user's file (another acquisition's store) that someone else made,
    // unless the kernel let only those who may write the file make it.
    if (S_ISREG(database.st_mode) && database.st_nlink > 1 &&
        (use == StateUse::Write || !linksAreProtected() || !isLocalFileSystem(directoryPath))) {
        return "it has " + std::to_string(database.st_nlink) + " links";
    }
    return {};
}

std::string whyNotAcquisitionState(const CppSQLite3DB& db, const std::string& databasePath,
                                   const std::vector<std::string>& rawDataPaths, StateUse use) {
    struct stat held {};
    if (!db.heldFileStatus(held)) return "it cannot be told whose it is";
    std::string why = whyNotAcquisitionState(databasePath, held, rawDataPaths, use);
    if (why.empty() || held.st_nlink < 2) return why;
    // A run putting a new store or cache in place by a link and an unlink does so under the lock.
    const sys::DirectoryLock lock(directoryOf(databasePath), sys::kDirectoryLockWait);
    if (!db.heldFileStatus(held)) return "it cannot be told whose it is";
    return whyNotAcquisitionState(databasePath, held, rawDataPaths, use);
}

}  // namespace vexo::sqlite
