#pragma once
// The wrapper's VFS (internal to the sqlite module): SQLite's "unix" VFS with the rule of
// trusted_files.hpp applied to each file it opens for a database, and the note of the last
// file it refused, which the wrapper adds to the exception of the call that failed on it.

#include <string>

struct sqlite3_file;
struct stat;

namespace vexo::sqlite::detail {

/// The status of the file SQLite holds as `file`, a database opened through this VFS (from an
/// O_PATH descriptor of the very file checked at its open); false for any other file.
bool heldFileStatus(sqlite3_file* file, struct stat& status);

/// Registers the VFS as SQLite's default, once (later calls do nothing). Thread-safe.
void registerTrustedVfs();

/// Forgets what this thread's SQLite calls refused so far: called as each wrapper call into
/// SQLite begins, so that a note never reaches the exception of a later, unrelated call.
void forgetRefusal();

/// Notes that `why` keeps SQLite from opening a file, as the VFS notes what it refuses.
void noteRefusal(const std::string& why);

/// What this thread's SQLite calls refused since forgetRefusal() ("'<file>' has 2 links; SQLite
/// does not use it", and who may remove another user's file: "…; he, the directory's owner or root
/// may remove it") when
/// the refusal is what made the call fail with the (extended) result code `failure`, else empty;
/// the note is forgotten either way. SQLite goes on past some refusals (a journal it may not
/// remove beside an empty database), and a later failure of the same call is not theirs.
std::string takeRefusal(int failure);

}  // namespace vexo::sqlite::detail
