#pragma once
// Which files SQLite may use for the program: the rule that every open through the wrapper
// applies (through its VFS, registered as SQLite's default at the first open) to a database it
// writes and to each file SQLite keeps beside a database, its rollback journal "<db>-journal",
// its write-ahead log "<db>-wal" and the log's index "<db>-shm". Such a companion decides what
// SQLite reads as the database's content, so one that another user could have put there would
// let him write into the database; it is used only when it is a regular file with one link,
// reached without a symbolic link at its own name, that belongs to
//   - the user this process runs as (its effective user id),
//   - root,
//   - the owner of the database file, or
//   - a user whom the database file's mode lets write it: a member of its group (primary or
//     supplementary) where it is group-writable, anyone where it is world-writable. Such a user
//     can change the database itself; his companion gives him nothing more.
// A database opened for writing is used only when it is a regular file with one link, reached
// without a symbolic link at its own name; one opened for reading only may be reached through a
// link, and its companions are looked for beside the file the link leads to. A refused file
// makes SQLite's call fail, and the wrapper's exception names it: "SQLITE_CANTOPEN[14]: unable
// to open database file ('/x/y.features-wal' belongs to another user, nobody (user id 65534),
// who may not write '/x/y.features'; SQLite does not use it)".
//
//   #include "vexo/sqlite/trusted_files.hpp"   // target: sqlite
//
//   const std::string why = vexo::sqlite::whyUntrustedCompanion(db + "-wal", db);
//   if (!why.empty()) warn(why);   // "'x.d.features-wal' is a symbolic link"
//
// A database that a run reads as the acquisition's own state and writes into (the 3d cache
// "analysis.sqlite", the calibration store "calibration.sqlite") decides what the run computes, so
// one that another user put at its name would let him change the acquisition's results. It is
// taken as the acquisition's only where it has one link and its owner (and, where a symbolic link
// stands at its name, the link's owner) is one whose writes the run depends on already:
//   - the user this process runs as, or root,
//   - the owner of the directory holding it (the acquisition directory),
//   - the owner of the raw data, or a user whom the raw data's mode lets write it (a member of its
//     group where it is group-writable, anyone where it is world-writable),
//   - where that directory has no sticky bit, anyone who may write it by its mode (a member of
//     its group where it is group-writable, anyone where it is world-writable),
//   - where that directory lets its group but not others write it, a member of its group.
// The database's own mode and group give no trust: a user who shares any group with the run's
// user could make his own file group-writable. Such a user can change the raw data or put any
// file at the name; his database gives him nothing more.
// A database with several links is read where the kernel's link protections are on
// (/proc/sys/fs/protected_hardlinks reads 1) and its file system is local: then only a user who
// may already write the file could have linked it (the user's own snapshot made with `cp -al`).
// It is never written: a write through one name changes the other, whose write-ahead log and
// index SQLite keeps apart. A file seen with several links is judged again once under the lock of
// its directory (vexo::sys::DirectoryLock), under which a run of the program puts a new store or
// cache in place by a link and an unlink.
//
// The functions never change a file and are thread-safe.

#include <sys/stat.h>

#include <string>
#include <vector>

class CppSQLite3DB;

namespace vexo::sqlite {

/// The name under which the wrapper's VFS is registered (over SQLite's "unix" VFS).
inline constexpr const char* kTrustedVfsName = "vexo-trusted";

/// Whether a companion of the user `owner` beside the database file with status `database` may
/// be used: `owner` is this process's effective user, root, the database's owner, or a user
/// whom the database's mode lets write it. Reads the password and group databases for a
/// group-writable database.
bool isTrustedOwner(unsigned int owner, const struct stat& database);

/// Why SQLite must not use the file `path` with status `file` (as lstat or fstat of a
/// descriptor opened without following a link gives it) beside, or as, the database
/// `databasePath` with status `database`; empty when it may. The texts:
///   "'<path>' is a symbolic link", "'<path>' is not a regular file", "'<path>' has 2 links",
///   "'<path>' belongs to another user, nobody (user id 65534), who may not write '<db>'".
/// For a database itself pass its own path and status twice: its owner is then trusted.
std::string whyUntrusted(const std::string& path, const struct stat& file, const std::string& databasePath,
                         const struct stat& database);

/// whyUntrusted for what stands at `companionPath` now (not following a link at its name) beside
/// the database `databasePath` (following links); empty also when nothing stands there. Where
/// the database cannot be read, only this process's user and root are trusted.
std::string whyUntrustedCompanion(const std::string& companionPath, const std::string& databasePath);

/// Who may remove or rename another user's file `path`, for the texts that say what lets a run use
/// its name again: "he, the directory's owner or root" in a directory with the sticky bit, else
/// "whoever may write '<directory>'".
std::string whoMayMoveAside(const std::string& path);

/// What gives the name `path` of a file with several links a file of its own, for the texts of a
/// database refused for its links: "in '<directory>', cp <name> x && mv x <name> gives this name a
/// file of its own".
std::string fileOfItsOwn(const std::string& path);

/// How a run uses a database it takes as the acquisition's state.
enum class StateUse {
    Read,   // only read: a file with several links may be read (the rule above)
    Write,  // written, or read by a connection that writes (folds its log back on close)
};

/// Whether a database of the user `owner` in the directory with status `directory`, beside the
/// raw data with the statuses `rawData`, may be taken as the acquisition's state (the rule above).
/// Reads the password and group databases for a group-writable directory or raw data file.
bool isAcquisitionStateOwner(unsigned int owner, const struct stat& directory, const std::vector<struct stat>& rawData);

/// Why the database `databasePath` with status `database` (as stat or fstat of the opened file
/// gives it) is not taken as the acquisition's state of the raw data `rawDataPaths` (a file
/// missing among them counts for nothing); empty when it may be. The directory holding
/// `databasePath` and a symbolic link at its name are looked at now. A file with several links is
/// refused for `use` Write, and for Read where the kernel's link protections are off or the file
/// system is a network or FUSE one: another user may have made a name of a trusted user's file
/// (another acquisition's store) there. The texts:
///   "it belongs to another user, nobody (user id 65534), who may not change the acquisition's data",
///   "it has 2 links".
/// Where the directory cannot be read, only this process's user and root are trusted.
std::string whyNotAcquisitionState(const std::string& databasePath, const struct stat& database,
                                   const std::vector<std::string>& rawDataPaths, StateUse use);

/// whyNotAcquisitionState for the very file that the open connection `db` holds as its database,
/// opened from `databasePath`: the file SQLite reads (or the connection's copy was read from),
/// whatever stands at the name now. A file refused for its links is judged again once under the
/// lock of its directory, waited for at most 60 s. A connection whose file cannot be told is
/// refused as another user's would be ("it cannot be told whose it is").
std::string whyNotAcquisitionState(const CppSQLite3DB& db, const std::string& databasePath,
                                   const std::vector<std::string>& rawDataPaths, StateUse use);

}  // namespace vexo::sqlite
