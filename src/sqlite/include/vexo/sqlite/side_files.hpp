#pragma once
// The files SQLite keeps beside a database file "<db>": its rollback journal "<db>-journal",
// its write-ahead log "<db>-wal" and the log's index "<db>-shm". Whoever renames, removes or
// creates a database file by name handles these with it.
//
//   #include "vexo/sqlite/side_files.hpp"   // target: sqlite
//
//   for (const char* suffix : vexo::sqlite::kSideFiles) ::unlink((db + suffix).c_str());

namespace vexo::sqlite {

/// Every side file of a database.
inline constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};

/// The side files of a database in write-ahead-log mode that hold its state between connections:
/// they go with the file when it is renamed, and those of an earlier file at a name would be
/// applied to a new file put there.
inline constexpr const char* kLogFiles[] = {"-wal", "-shm"};

}  // namespace vexo::sqlite
