// SQLite's "unix" VFS with the rule of trusted_files.hpp applied to each file SQLite opens for a
// database: the database through a shim that forwards every method to the unix VFS's file, the
// rollback journal and the write-ahead log through descriptors of this VFS's own, and the
// shared-memory index checked before its first mapping.
//
// The checks never open and close an ordinary descriptor of a database or of a "-shm": SQLite may
// hold POSIX locks on those through another connection of this process, and a close of any
// descriptor of a file drops all of the process's locks on it. An O_PATH descriptor and lstat
// leave them alone. The journal and the log carry no locks of SQLite's.

#include "trusted_vfs.hpp"

#include "vexo/sqlite/trusted_files.hpp"

#include "vexo/sys/descriptor_path.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace vexo::sqlite::detail {

namespace {

/// The last refusal of this thread's SQLite calls: why, what lets the call succeed again (empty
/// where nothing is said), and the code the VFS returned for it.
struct Refusal {
    int code = SQLITE_OK;
    std::string why;
    std::string remedy;
    bool sharedMemory = false;  // a "-shm": SQLite may report its refused mapping as an I/O error
};
thread_local Refusal refusal;

/// Notes why a file is not used and returns `code`, the failure SQLite reports for it.
int refuse(int code, const std::string& why) {
    refusal.why = why;
    refusal.remedy.clear();
    refusal.code = code;
    refusal.sharedMemory = false;
    return code;
}

/// refuse() for the companion `path` with status `st`: where it is refused as another user's file,
/// the note says who may remove it.
int refuseCompanion(int code, const std::string& why, const std::string& path, const struct stat& st) {
    refuse(code, why);
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) refusal.remedy = whoMayMoveAside(path) + " may remove it";
    return code;
}

/// refuseCompanion() for a database's "-shm", which SQLite maps where it reads or switches to its log.
int refuseSharedMemory(const std::string& why, const std::string& path, const struct stat& st) {
    refuseCompanion(SQLITE_CANTOPEN, why, path, st);
    refusal.sharedMemory = true;
    return SQLITE_CANTOPEN;
}

/// refuse() for a "-shm" that changed under the check.
int refuseSharedMemory(const std::string& why) {
    refuse(SQLITE_CANTOPEN, why);
    refusal.sharedMemory = true;
    return SQLITE_CANTOPEN;
}

std::string quoted(const char* path) { return "'" + sys::shownPath(path) + "'"; }

sqlite3_vfs* unixVfs = nullptr;
sqlite3_vfs trustedVfs{};

// --- the main database file ---------------------------------------------------------------------

struct MainFile {
    sqlite3_file base;
    sqlite3_file* real;   // the unix VFS's file, in the storage after this header
    const char* name;     // as SQLite opened it; SQLite keeps it unchanged until xClose
    int pathFd;           // an O_PATH descriptor of the database SQLite holds
    bool createsNothing;  // opened to read only with "readonly_shm": no companion is made for it
    bool shmChecked;      // its "-shm" was checked before the mapping that holds it now
    bool shmKnown;        // the file checked, for the look after the mapping: device and inode
    dev_t shmDevice;
    ino_t shmInode;
};

constexpr std::size_t kMainHeader = (sizeof(MainFile) + 15) / 16 * 16;

// One method table per iVersion, so that each file offers what the unix file under it offers.
sqlite3_io_methods mainMethods[3];

bool isMainFile(const sqlite3_file* file) {
    return file != nullptr && file->pMethods >= &mainMethods[0] && file->pMethods <= &mainMethods[2];
}

MainFile* asMain(sqlite3_file* file) { return reinterpret_cast<MainFile*>(file); }
sqlite3_file* realOf(sqlite3_file* file) { return asMain(file)->real; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// Whether `name` (a link at it followed only when `follow`) leads to the file of `st`.
bool nameLeadsTo(const char* name, const struct stat& st, bool follow) {
    struct stat now {};
    return (follow ? ::stat(name, &now) : ::lstat(name, &now)) == 0 && sameFile(now, st);
}

/// Why the database at `name` with status `st` is not opened: a database written only as a
/// regular file with one link and no link at its name, one read only as a regular file (a fifo
/// would keep SQLite's open waiting).
std::string whyNotOpened(const char* name, const struct stat& st, bool writable) {
    if (writable) return whyUntrusted(name, st, name, st);
    return S_ISREG(st.st_mode) ? std::string() : quoted(name) + " is not a regular file";
}

void closeReal(MainFile* m) {
    if (m->real->pMethods != nullptr) m->real->pMethods->xClose(m->real);
    m->real->pMethods = nullptr;
}

bool hasMoved(sqlite3_file* real) {
    int moved = 0;
    const int rc = real->pMethods->xFileControl(real, SQLITE_FCNTL_HAS_MOVED, &moved);
    return rc == SQLITE_OK ? moved != 0 : rc != SQLITE_NOTFOUND;
}

int openMain(sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* m = new (file) MainFile{};
    m->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kMainHeader);
    m->real->pMethods = nullptr;
    m->name = name;
    m->pathFd = -1;
    const bool writable = (flags & SQLITE_OPEN_READWRITE) != 0;
    m->createsNothing = !writable && sqlite3_uri_boolean(name, "readonly_shm", 0) != 0;
    // The unix VFS resolved every link of the name already; one at it now was put there since.
    const int pathFlags = O_PATH | O_CLOEXEC | (writable ? O_NOFOLLOW : 0);
    int pathFd = ::open(name, pathFlags);
    struct stat st {};
    if (pathFd >= 0) {
        if (::fstat(pathFd, &st) != 0) {
            ::close(pathFd);
            return SQLITE_IOERR_FSTAT;
        }
        std::string why;
        try {
            why = whyNotOpened(name, st, writable);
        } catch (...) {
            ::close(pathFd);
            throw;
        }
        if (!why.empty()) {
            ::close(pathFd);
            return refuse(SQLITE_CANTOPEN, why);
        }
    }
    const int rc = unixVfs->xOpen(unixVfs, name, m->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        closeReal(m);
        if (pathFd >= 0) ::close(pathFd);
        return rc;
    }
    try {
        // A file the open made is looked at now.
        bool checked = pathFd >= 0;
        if (!checked) {
            pathFd = ::open(name, pathFlags);
            checked = pathFd >= 0 && ::fstat(pathFd, &st) == 0;
        }
        std::string why = checked ? whyNotOpened(name, st, writable) : std::string();
        // The name leads to the checked file before and after SQLite says that its file is the
        // one at the name: then both are the same.
        if (why.empty() &&
            (!checked || !nameLeadsTo(name, st, !writable) || hasMoved(m->real) || !nameLeadsTo(name, st, !writable))) {
            why = quoted(name) + " was replaced by another file";
        }
        if (why.empty()) {
            m->pathFd = pathFd;
            m->base.pMethods = &mainMethods[std::clamp(m->real->pMethods->iVersion, 1, 3) - 1];
            return SQLITE_OK;
        }
        closeReal(m);
        if (pathFd >= 0) ::close(pathFd);
        pathFd = -1;
        return refuse(SQLITE_CANTOPEN, why);
    } catch (...) {
        closeReal(m);
        if (pathFd >= 0) ::close(pathFd);
        return SQLITE_NOMEM;
    }
}

std::string directoryOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

/// Gives the new file of `fd` the owner (as root) or else the group of `database`, where this
/// process may, and the mode `mode`: then whoever may write the database may write the file.
void takeAfterDatabase(int fd, const struct stat& database, mode_t mode) {
    if (::geteuid() == 0) {
        (void)::fchown(fd, database.st_uid, database.st_gid);
    } else if (database.st_gid != ::getegid()) {
        (void)::fchown(fd, static_cast<uid_t>(-1), database.st_gid);  // refused unless a member
    }
    (void)::fchmod(fd, mode);
}

/// Creates `path` exclusively (no link followed) as SQLite's unix VFS makes a database's
/// companions, with the database's mode and group, or its owner too when running as root; a
/// descriptor for reading and writing, or -1 with errno set. Where the file system can, the file
/// is made unnamed and linked at `path` only once it has them: another user of the database who
/// opened it in between would find it read-only, and SQLite would refuse his writes.
int createLikeDatabase(const char* path, const struct stat* database) {
    const mode_t mode = database != nullptr ? (database->st_mode & 0777) : 0644;
    const int named = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (database == nullptr) return ::open(path, named, mode);
    const int unnamed = ::open(directoryOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (unnamed >= 0) {
        takeAfterDatabase(unnamed, *database, mode);
        const std::string self = sys::throughDescriptor(unnamed).string();
        if (!self.empty() && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return unnamed;
        const int error = errno;
        ::close(unnamed);
        errno = error;
        if (error == EEXIST) return -1;
    }
    // No unnamed files here (a FUSE volume, an older kernel) or no /proc: made at its name.
    const int fd = ::open(path, named, mode);
    if (fd >= 0) takeAfterDatabase(fd, *database, mode);
    return fd;
}

/// Checks the "-shm" at the name, or makes it where none is, before the unix VFS maps it. Where
/// another connection of this process maps it already, the unix VFS opens nothing; the check is
/// made all the same.
int checkSharedMemory(MainFile* m) {
    const std::string shm = std::string(m->name) + "-shm";
    struct stat database {};
    if (::fstat(m->pathFd, &database) != 0) return SQLITE_IOERR_FSTAT;
    m->shmKnown = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        if (::lstat(shm.c_str(), &st) == 0) {
            const std::string why = whyUntrusted(shm, st, m->name, database);
            if (!why.empty()) return refuseSharedMemory(why, shm, st);
            m->shmKnown = true;
            m->shmDevice = st.st_dev;
            m->shmInode = st.st_ino;
            return SQLITE_OK;
        }
        if (errno != ENOENT) return SQLITE_OK;  // the unix VFS meets the same and reports it
        // The unix VFS opens a "readonly_shm" index only as it is, and fails without one.
        if (m->createsNothing) return SQLITE_OK;
        // A new inode carries no lock, so its descriptor may be closed.
        const int fd = createLikeDatabase(shm.c_str(), &database);
        if (fd >= 0) {
            const bool known = ::fstat(fd, &st) == 0;
            ::close(fd);
            m->shmKnown = known;
            m->shmDevice = st.st_dev;
            m->shmInode = st.st_ino;
            return SQLITE_OK;
        }
        // A directory this process may not write: the unix VFS decides, as it does without this VFS.
        if (errno != EEXIST) return SQLITE_OK;
    }
    return refuseSharedMemory("'" + shm + "' was replaced by another file");
}

int mainShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** mapped) {
    MainFile* m = asMain(file);
    const bool first = !m->shmChecked;
    if (first) {
        try {
            if (const int rc = checkSharedMemory(m); rc != SQLITE_OK) return rc;
        } catch (...) {
            return SQLITE_NOMEM;
        }
    }
    const int rc = m->real->pMethods->xShmMap(m->real, page, pageSize, extend, mapped);
    if (!first || (rc != SQLITE_OK && (rc & 0xff) != SQLITE_READONLY)) return rc;
    if (m->shmKnown) {
        // The unix VFS opened the file at the name after the check: it must be the one checked.
        struct stat now {};
        const std::string shm = std::string(m->name) + "-shm";
        if (::lstat(shm.c_str(), &now) != 0 || now.st_dev != m->shmDevice || now.st_ino != m->shmInode) {
            m->real->pMethods->xShmUnmap(m->real, 0);
            try {
                return refuseSharedMemory("'" + shm + "' was replaced by another file");
            } catch (...) {
                return SQLITE_NOMEM;
            }
        }
    }
    m->shmChecked = true;
    return rc;
}

int mainShmUnmap(sqlite3_file* file, int deleteFlag) {
    MainFile* m = asMain(file);
    m->shmChecked = false;
    return m->real->pMethods->xShmUnmap(m->real, deleteFlag);
}

int mainClose(sqlite3_file* file) {
    MainFile* m = asMain(file);
    const int rc = m->real->pMethods != nullptr ? m->real->pMethods->xClose(m->real) : SQLITE_OK;
    m->real->pMethods = nullptr;
    if (m->pathFd >= 0) ::close(m->pathFd);
    m->pathFd = -1;
    return rc;
}

int mainRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
}
int mainWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return realOf(f)->pMethods->xWrite(realOf(f), buffer, amount, offset);
}
int mainTruncate(sqlite3_file* f, sqlite3_int64 size) { return realOf(f)->pMethods->xTruncate(realOf(f), size); }
int mainSync(sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); }
int mainFileSize(sqlite3_file* f, sqlite3_int64* size) { return realOf(f)->pMethods->xFileSize(realOf(f), size); }
int mainLock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); }
int mainUnlock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int mainCheckReservedLock(sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int mainFileControl(sqlite3_file* f, int op, void* arg) {
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int mainSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int mainDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int mainShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void mainShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int mainFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** p) {
    return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, p);
}
int mainUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return realOf(f)->pMethods->xUnfetch(realOf(f), offset, p);
}

void fillMainMethods() {
    for (int version = 1; version <= 3; ++version) {
        sqlite3_io_methods& methods = mainMethods[version - 1];
        methods = sqlite3_io_methods{};
        methods.iVersion = version;
        methods.xClose = mainClose;
        methods.xRead = mainRead;
        methods.xWrite = mainWrite;
        methods.xTruncate = mainTruncate;
        methods.xSync = mainSync;
        methods.xFileSize = mainFileSize;
        methods.xLock = mainLock;
        methods.xUnlock = mainUnlock;
        methods.xCheckReservedLock = mainCheckReservedLock;
        methods.xFileControl = mainFileControl;
        methods.xSectorSize = mainSectorSize;
        methods.xDeviceCharacteristics = mainDeviceCharacteristics;
        if (version >= 2) {
            methods.xShmMap = mainShmMap;
            methods.xShmLock = mainShmLock;
            methods.xShmBarrier = mainShmBarrier;
            methods.xShmUnmap = mainShmUnmap;
        }
        if (version >= 3) {
            methods.xFetch = mainFetch;
            methods.xUnfetch = mainUnfetch;
        }
    }
}

// --- the rollback journal and the write-ahead log -------------------------------------------------

struct CompanionFile {
    sqlite3_file base;
    int fd;
    bool syncDirectory;  // made by this open: its directory entry is synced with its first sync
    int sectorSize;
    int deviceCharacteristics;
    const char* name;
};

CompanionFile* asCompanion(sqlite3_file* file) { return reinterpret_cast<CompanionFile*>(file); }

int companionClose(sqlite3_file* file) {
    CompanionFile* c = asCompanion(file);
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
    return SQLITE_OK;
}

int companionRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    auto* out = static_cast<char*>(buffer);
    int got = 0;
    while (got < amount) {
        const ssize_t n = ::pread(asCompanion(file)->fd, out + got, static_cast<std::size_t>(amount - got),
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SQLITE_IOERR_READ;
        if (n == 0) break;
        got += static_cast<int>(n);
    }
    if (got == amount) return SQLITE_OK;
    // SQLite reads past the end of a journal as zeros.
    std::memset(out + got, 0, static_cast<std::size_t>(amount - got));
    return SQLITE_IOERR_SHORT_READ;
}

int companionWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    const auto* in = static_cast<const char*>(buffer);
    int put = 0;
    while (put < amount) {
        const ssize_t n = ::pwrite(asCompanion(file)->fd, in + put, static_cast<std::size_t>(amount - put),
                                   static_cast<off_t>(offset + put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        if (n == 0) return SQLITE_FULL;
        put += static_cast<int>(n);
    }
    return SQLITE_OK;
}

int companionTruncate(sqlite3_file* file, sqlite3_int64 size) {
    int rc;
    while ((rc = ::ftruncate(asCompanion(file)->fd, static_cast<off_t>(size))) != 0 && errno == EINTR) {
    }
    return rc == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

/// Syncs the directory `directory`; one that cannot be opened as a directory is skipped (never
/// waited for, should a fifo stand at its name).
void syncDirectory(const std::string& directory) {
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
}

int companionSync(sqlite3_file* file, int flags) {
    CompanionFile* c = asCompanion(file);
    const bool dataOnly = (flags & SQLITE_SYNC_DATAONLY) != 0;
    if ((dataOnly ? ::fdatasync(c->fd) : ::fsync(c->fd)) != 0) return SQLITE_IOERR_FSYNC;
    if (c->syncDirectory) {
        // As SQLite's unix VFS does for a new journal: its name survives a crash too. A directory
        // that cannot be opened is not an error there either.
        syncDirectory(directoryOf(c->name));
        c->syncDirectory = false;
    }
    return SQLITE_OK;
}

int companionFileSize(sqlite3_file* file, sqlite3_int64* size) {
    struct stat st {};
    if (::fstat(asCompanion(file)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
    *size = static_cast<sqlite3_int64>(st.st_size);
    return SQLITE_OK;
}

// SQLite takes no locks on a journal or a log.
int companionLock(sqlite3_file*, int) { return SQLITE_OK; }
int companionUnlock(sqlite3_file*, int) { return SQLITE_OK; }
int companionCheckReservedLock(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
int companionFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int companionSectorSize(sqlite3_file* file) { return asCompanion(file)->sectorSize; }
int companionDeviceCharacteristics(sqlite3_file* file) { return asCompanion(file)->deviceCharacteristics; }

const sqlite3_io_methods companionMethods = {
    1,
    companionClose,
    companionRead,
    companionWrite,
    companionTruncate,
    companionSync,
    companionFileSize,
    companionLock,
    companionUnlock,
    companionCheckReservedLock,
    companionFileControl,
    companionSectorSize,
    companionDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/// The database a journal or log belongs to, as its companions are judged and made by.
struct Database {
    std::string path;
    struct stat status {};
    bool known = false;           // its status could be taken
    bool createsNothing = false;  // opened to read only with "readonly_shm"
    int sectorSize = 4096;
    int deviceCharacteristics = SQLITE_IOCAP_POWERSAFE_OVERWRITE;
};

Database databaseOf(sqlite3_filename name, int flags) {
    Database db;
    sqlite3_file* main = sqlite3_database_file_object(name);
    if (isMainFile(main)) {
        const MainFile* m = asMain(main);
        db.path = m->name;
        db.known = ::fstat(m->pathFd, &db.status) == 0;
        db.createsNothing = m->createsNothing;
        db.sectorSize = m->real->pMethods->xSectorSize(m->real);
        db.deviceCharacteristics = m->real->pMethods->xDeviceCharacteristics(m->real);
    } else {
        const std::size_t suffix = (flags & SQLITE_OPEN_WAL) != 0 ? 4 : 8;  // "-wal", "-journal"
        const std::string full(name);
        db.path = full.substr(0, full.size() > suffix ? full.size() - suffix : 0);
        db.known = ::stat(db.path.c_str(), &db.status) == 0;
    }
    if (!db.known) {
        db.status = {};
        db.status.st_uid = ::geteuid();
        db.status.st_mode = S_IFREG;
    }
    return db;
}

/// A descriptor above the standard streams, so that no stray write to them lands in the file.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return high;
}

/// Opens the existing `name` without following a link and without waiting (a fifo would keep a
/// reader waiting for a writer): for reading and writing where `readWrite` and the file allows it,
/// else for reading (then `readWrite` is cleared), as SQLite's unix VFS opens one it may only read.
int openExistingCompanion(const char* name, bool& readWrite) {
    const int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(name, (readWrite ? O_RDWR : O_RDONLY) | common);
    if (fd < 0 && readWrite && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        readWrite = false;
        fd = ::open(name, O_RDONLY | common);
    }
    return fd;
}

int openCompanion(sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* c = new (file) CompanionFile{};
    c->fd = -1;
    const Database db = databaseOf(name, flags);
    const bool create = (flags & SQLITE_OPEN_CREATE) != 0 && !db.createsNothing;
    bool readWrite = (flags & SQLITE_OPEN_READWRITE) != 0;
    bool created = false;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        if (create) {
            fd = createLikeDatabase(name, db.known ? &db.status : nullptr);
            if (fd >= 0) {
                created = true;
                break;
            }
            if (errno == EACCES && ::access(name, F_OK) != 0) return SQLITE_READONLY_DIRECTORY;
        }
        fd = openExistingCompanion(name, readWrite);
        if (fd >= 0) break;
        // Removed since the exclusive create found it: made anew.
        if (errno == ENOENT && create) continue;
        // A link, a socket or another user's file this process may not open is named too.
        struct stat st {};
        if (::lstat(name, &st) == 0) {
            const std::string why = whyUntrusted(name, st, db.path, db.status);
            if (!why.empty()) return refuseCompanion(SQLITE_CANTOPEN, why, name, st);
        }
        return SQLITE_CANTOPEN;
    }
    fd = aboveStandardStreams(fd);
    if (fd < 0) return SQLITE_CANTOPEN;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return SQLITE_CANTOPEN;
    }
    std::string why;
    try {
        why = whyUntrusted(name, st, db.path, db.status);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (!why.empty()) {
        ::close(fd);
        return refuseCompanion(SQLITE_CANTOPEN, why, name, st);
    }
    if (!created) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    c->fd = fd;
    c->syncDirectory = created;
    c->sectorSize = db.sectorSize;
    c->deviceCharacteristics = db.deviceCharacteristics;
    c->name = name;
    c->base.pMethods = &companionMethods;
    if (outFlags != nullptr) {
        *outFlags = readWrite ? flags : (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    return SQLITE_OK;
}

// --- the VFS ------------------------------------------------------------------------------------------

int trustedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    file->pMethods = nullptr;
    // Temporary files, statement journals and super-journals are SQLite's own, under names no
    // other user can know first.
    if (name == nullptr) return unixVfs->xOpen(unixVfs, name, file, flags, outFlags);
    try {
        if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return openMain(name, file, flags, outFlags);
        if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
            return openCompanion(name, file, flags, outFlags);
        }
    } catch (...) {
        // Thrown only before a file was opened.
        return SQLITE_NOMEM;
    }
    return unixVfs->xOpen(unixVfs, name, file, flags, outFlags);
}

/// The length of the suffix of a journal's or a log's name, or 0.
std::size_t companionSuffix(const char* name) {
    const std::size_t length = std::strlen(name);
    for (const char* suffix : {"-journal", "-wal"}) {
        const std::size_t n = std::strlen(suffix);
        if (length > n && std::strcmp(name + length - n, suffix) == 0) return n;
    }
    return 0;
}

// SQLite removes a journal or log that it finds beside an empty database; one it may not use is
// another user's to remove.
int trustedDelete(sqlite3_vfs*, const char* name, int syncDir) {
    try {
        if (const std::size_t suffix = companionSuffix(name); suffix != 0) {
            const std::string path(name);
            const std::string why = whyUntrustedCompanion(path, path.substr(0, path.size() - suffix));
            struct stat st {};
            if (!why.empty()) {
                if (::lstat(name, &st) != 0) st = {};
                return refuseCompanion(SQLITE_IOERR_DELETE, why, path, st);
            }
        }
    } catch (...) {
        return SQLITE_IOERR_NOMEM;
    }
    // As the unix VFS deletes, but its directory sync would wait for ever on a fifo put at the
    // directory's name.
    if (::unlink(name) != 0) return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
    if ((syncDir & 1) != 0) syncDirectory(directoryOf(name));
    return SQLITE_OK;
}

int trustedAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return unixVfs->xAccess(unixVfs, name, flags, out);
}
int trustedFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    // A file in a directory reached through its descriptor (vexo/sys/descriptor_path.hpp, a run's
    // work directory) keeps that name: resolved, the files SQLite makes beside it would be made
    // by the directory's name, which another user may have put something else at.
    if (sys::isThroughDescriptor(name)) {
        const std::size_t length = std::strlen(name);
        if (length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
        std::memcpy(out, name, length + 1);
        return SQLITE_OK;
    }
    return unixVfs->xFullPathname(unixVfs, name, size, out);
}
void* trustedDlOpen(sqlite3_vfs*, const char* name) { return unixVfs->xDlOpen(unixVfs, name); }
void trustedDlError(sqlite3_vfs*, int size, char* out) { unixVfs->xDlError(unixVfs, size, out); }
void (*trustedDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return unixVfs->xDlSym(unixVfs, handle, symbol);
}
void trustedDlClose(sqlite3_vfs*, void* handle) { unixVfs->xDlClose(unixVfs, handle); }
int trustedRandomness(sqlite3_vfs*, int size, char* out) { return unixVfs->xRandomness(unixVfs, size, out); }
int trustedSleep(sqlite3_vfs*, int microseconds) { return unixVfs->xSleep(unixVfs, microseconds); }
int trustedCurrentTime(sqlite3_vfs*, double* now) { return unixVfs->xCurrentTime(unixVfs, now); }
int trustedGetLastError(sqlite3_vfs*, int size, char* out) { return unixVfs->xGetLastError(unixVfs, size, out); }
int trustedCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) { return unixVfs->xCurrentTimeInt64(unixVfs, now); }
int trustedSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return unixVfs->xSetSystemCall(unixVfs, name, call);
}
sqlite3_syscall_ptr trustedGetSystemCall(sqlite3_vfs*, const char* name) {
    return unixVfs->xGetSystemCall(unixVfs, name);
}
const char* trustedNextSystemCall(sqlite3_vfs*, const char* name) { return unixVfs->xNextSystemCall(unixVfs, name); }

using OpenCall = int (*)(const char*, int, int);
OpenCall unixOpenCall = nullptr;

/// The unix VFS opens a database and its "-shm" with O_CREAT. Linux refuses O_CREAT on an existing
/// file of a third user in a sticky directory that others may write (fs.protected_regular, 2 in
/// Debian's defaults), even where the file's mode lets the opener write it: the unix VFS then
/// opens it read-only, and the writes of a user sharing a store fail. The same open in two steps
/// is not refused: an existing file opened as it is, a missing one made exclusively.
int openCreatingOnlyMissing(const char* path, int flags, int mode) {
    if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) return unixOpenCall(path, flags, mode);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = unixOpenCall(path, flags & ~O_CREAT, mode);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = unixOpenCall(path, flags | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    // A link at the name that leads nowhere: as the unix VFS would.
    return unixOpenCall(path, flags, mode);
}

bool registerOnce() {
    unixVfs = sqlite3_vfs_find("unix");
    if (unixVfs == nullptr || unixVfs->iVersion < 3) return false;
    unixOpenCall = reinterpret_cast<OpenCall>(unixVfs->xGetSystemCall(unixVfs, "open"));
    if (unixOpenCall != nullptr) {
        (void)unixVfs->xSetSystemCall(unixVfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(openCreatingOnlyMissing));
    }
    fillMainMethods();
    trustedVfs.iVersion = 3;
    trustedVfs.szOsFile =
        static_cast<int>(std::max({kMainHeader + static_cast<std::size_t>(unixVfs->szOsFile), sizeof(CompanionFile)}));
    trustedVfs.mxPathname = unixVfs->mxPathname;
    trustedVfs.zName = kTrustedVfsName;
    trustedVfs.xOpen = trustedOpen;
    trustedVfs.xDelete = trustedDelete;
    trustedVfs.xAccess = trustedAccess;
    trustedVfs.xFullPathname = trustedFullPathname;
    trustedVfs.xDlOpen = trustedDlOpen;
    trustedVfs.xDlError = trustedDlError;
    trustedVfs.xDlSym = trustedDlSym;
    trustedVfs.xDlClose = trustedDlClose;
    trustedVfs.xRandomness = trustedRandomness;
    trustedVfs.xSleep = trustedSleep;
    trustedVfs.xCurrentTime = trustedCurrentTime;
    trustedVfs.xGetLastError = trustedGetLastError;
    trustedVfs.xCurrentTimeInt64 = trustedCurrentTimeInt64;
    trustedVfs.xSetSystemCall = trustedSetSystemCall;
    trustedVfs.xGetSystemCall = trustedGetSystemCall;
    trustedVfs.xNextSystemCall = trustedNextSystemCall;
    return sqlite3_vfs_register(&trustedVfs, 1) == SQLITE_OK;
}

}  // namespace

bool heldFileStatus(sqlite3_file* file, struct stat& status) {
    if (!isMainFile(file)) return false;
    const MainFile* m = asMain(file);
    return m->pathFd >= 0 && ::fstat(m->pathFd, &status) == 0;
}

void registerTrustedVfs() {
    static const bool registered = registerOnce();
    (void)registered;
}

void forgetRefusal() {
    refusal.why.clear();
    refusal.remedy.clear();
    refusal.code = SQLITE_OK;
    refusal.sharedMemory = false;
}

void noteRefusal(const std::string& why) { refuse(SQLITE_CANTOPEN, why); }

std::string takeRefusal(int failure) {
    Refusal taken;
    std::swap(taken, refusal);
    // A refused open fails SQLite's call as one it cannot open, or, where it was a journal that a
    // reader only looked into, as a hot journal that a reader may not roll back; a refused "-shm"
    // met while a database switches to its log, as an I/O error.
    const bool caused = failure == taken.code ||
                        ((taken.code & 0xff) == SQLITE_CANTOPEN &&
                         ((failure & 0xff) == SQLITE_CANTOPEN || failure == SQLITE_READONLY_ROLLBACK)) ||
                        (taken.sharedMemory && (failure & 0xff) == SQLITE_IOERR);
    if (!caused) return {};
    return taken.why + "; SQLite does not use it" + (taken.remedy.empty() ? "" : "; " + taken.remedy);
}

}  // namespace vexo::sqlite::detail
