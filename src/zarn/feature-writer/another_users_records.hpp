#pragma once
// Another user's work directory: never changed, and its record believed only as far as the files
// show it (commit_record.hpp, recover).

#include "commit_record.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vexo::sys {
class FoundWorkDirectory;
}

namespace vexo::zarn::commit {

/// The lines of `record`, written by `writer`, that the files show: its new output at the final
/// name (a regular file of `writer` with one link and the recorded device and inode), and, where
/// one line shows that, each kept copy (a regular file with one link in his work directory) whose
/// final name is empty. A final name that holds anyone else's file shows no line, whatever its
/// device and inode; a kept copy over an empty name alone shows none.
std::vector<RecordedOutput> shownLines(const Record& record, uid_t writer);

/// What recover() does with another user's work directory `found` of `directory`: only the lines
/// of its record that the files show stop a run (std::runtime_error for a writing run, a WARN
/// for one that writes nothing); it is never changed. `directoryLocked`: this run holds the lock
/// of `directory`, which every commit of a user who may read it holds, so that his commit is
/// judged as a killed one whoever holds his work directory's lock.
void recoverAnotherUsersWorkDirectory(const std::filesystem::path& directory, const sys::FoundWorkDirectory& found,
                                      const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked);

}  // namespace vexo::zarn::commit
