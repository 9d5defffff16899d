#pragma once
// The text of a commit record (its form: commit_record.hpp) and the reading of the record in a
// work directory, with the checks that tell a record this program wrote from anything else.

#include "commit_record.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexo::sys {
class FoundWorkDirectory;
}

namespace vexo::zarn::commit {

/// The whole text of the record of `outputs`, its end line included.
std::string recordText(const std::vector<RecordedOutput>& outputs);

/// A kept copy in a work directory: "<final name>.kept-<n>".
struct KeptCopy {
    std::string name;
    std::string finalName;
};

/// The kept copies in the work directory reached as `access` (not their companions), sorted.
std::vector<KeptCopy> keptCopiesIn(const std::filesystem::path& access);

/// Whether the work directory reached as `access` holds a temporary of the output `name`
/// ("<name>.new-<n>"): the commit has not put that output in place.
bool temporaryIn(const std::filesystem::path& access, const std::string& name);

/// The record in a work directory, or why none can be used (no record and no problem: there is none).
struct ReadRecord {
    std::unique_ptr<Record> record;
    std::string problem;
    uid_t writer = 0;    // the record's owner
    std::string unread;  // why the file was not read ("cannot be read (…)"); empty where it was
    // Where it cannot be used: its lines that read as an output's (final name, kept name and new
    // file only), which the files may still bear out one by one.
    std::vector<RecordedOutput> readable;
};

/// Reads the record of the work directory `found` of `directory`: one this program wrote, naming
/// only `outputNames`, each once, and every kept copy beside it.
ReadRecord readRecord(const std::filesystem::path& directory, const sys::FoundWorkDirectory& found,
                      const std::vector<std::string>& outputNames);

}  // namespace vexo::zarn::commit
