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
// The functions never change a file and are thread-safe.

#include <sys/stat.h>

#include <string>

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

}  // namespace vexo::sqlite
