#pragma once
// The record of a commit in progress and the undoing of a commit that did not reach its end.
//
// A run's unfinished files live in its work directory inside the outputs' directory
// (vexo/sys/work_directory.hpp), where no other user can put or rename anything. Before its first
// rename, a commit writes "zarn.commit" there: under a temporary name ("zarn.commit.new-<n>",
// mode 0644 so that every user's run can read it), then renamed into place, and the work
// directory's lock tells a live commit from a killed one. Its text:
//
//   zarn commit 3
//   earlier<TAB><final name><TAB><temporary><TAB><kept name><TAB><device>:<inode>
//   none<TAB><final name><TAB><temporary><TAB><TAB><device>:<inode>
//   end<TAB><CRC-32 of every byte before this line, 8 hexadecimal digits>
//
// one line per output: the final name in the outputs' directory, the temporary and the kept
// name in the work directory ("\\", "\t" and "\n" written as "\\\\", "\\t" and "\\n"), and the
// device and inode of the new output (empty where the commit removes the output and nothing
// replaces it); the last line says that the record is whole. The previous release's records
// ("zarn commit 2", without that line) are read and undone for one release. A record that cannot
// be used (cut, changed, naming no output of the acquisition, or not naming a kept copy beside
// it) is never taken for a whole one: its work directory stays while it holds a kept copy. The
// commit renames each earlier output (with its "-wal" and "-shm") into the work directory as "<final name>.kept-<n>"
// and the temporary onto the final name; removing the record is the commit point, after which the work directory goes
// with the kept copies. Nothing is synced: the record protects against the death of the process, not against the loss
// of power.
//
// Steps of a commit of n outputs, as the test seams count them: 1 the record is in place; 2i the
// earlier output i is kept, 2i+1 its temporary renamed onto its name; 2n+2 the record removed;
// 2n+2+i kept copy i removed. Test seams: ZARN_TEST_HOLD_COMMIT names a file; after step
// ZARN_TEST_COMMIT_STEP (default 3) the commit creates it and waits while it exists (at most
// 120 s). ZARN_TEST_REFUSE_RENAMES_FROM=k: from step k on, every rename and removal of the
// commit and of its undoing in this process fails with EROFS, as in a directory turned
// read-only.
//
// Used by PendingOutputs only; call everything here with the outputs' directory's lock held
// where the file system gives one. The record's text is written and read in record_format.cpp,
// the texts of killed commits are made in commit_texts.cpp, and another user's work directory is
// judged in another_users_records.cpp.

#include "vexo/zarn/feature-writer/acquisition_directory.hpp"

#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexo::sys {
class WorkDirectory;
}

namespace vexo::zarn::commit {

inline constexpr const char* kRecordName = kCommitRecordName;
inline constexpr const char* kKeptInfix = ".kept-";

/// A file as the kernel tells it apart: device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool known() const { return device != 0 || inode != 0; }
    bool operator==(const FileId&) const = default;
};

/// What has `path` now (not following a link); unknown when nothing has it.
FileId fileIdAt(const std::filesystem::path& path);

/// One output of a commit.
struct RecordedOutput {
    std::string finalName;  // in the outputs' directory
    std::string temporary;  // in the work directory; empty: the earlier output is removed, nothing replaces it
    std::string kept;       // in the work directory; the earlier output's kept name, empty when there was none
    FileId made;            // the new output: the temporary's file
};

/// The test seams, read from the environment once per commit.
class Steps {
public:
    Steps();
    /// Step `step` has been done: holds there when it is the hold step.
    void done(int step) const;
    /// Renames and removals of `step` fail with EROFS (test seam). Undoing is a late step.
    int refusal(int step) const { return refuseFrom_ > 0 && step >= refuseFrom_ ? EROFS : 0; }
    static constexpr int kUndo = 1 << 30;

private:
    std::string holdFile_;
    int holdStep_ = 3;
    int refuseFrom_ = 0;
};

/// `path` with `suffix` appended to its last component ("x.d.features" and "-wal").
std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix);
/// Whether something (also a dangling link) has the name `path`.
bool present(const std::filesystem::path& path);
/// Renames `from` onto `to`; 0 or the errno.
int renameFile(const std::filesystem::path& from, const std::filesystem::path& to, int step, const Steps& steps);
/// Removes `path`; 0 when it is gone (also when it was not there) or the errno.
int removeFile(const std::filesystem::path& path, int step, const Steps& steps);

/// A record in its work directory.
class Record {
public:
    /// `access`: the path that reaches the work directory `work` whatever its name is by now
    /// (vexo::sys::WorkDirectory::access).
    Record(std::filesystem::path directory, std::filesystem::path work, std::filesystem::path access,
           std::vector<RecordedOutput> outputs);

    /// The outputs' directory.
    const std::filesystem::path& directory() const { return directory_; }
    /// The work directory that holds the record, temporaries and kept copies.
    const std::filesystem::path& work() const { return work_; }
    const std::vector<RecordedOutput>& outputs() const { return outputs_; }
    /// The record's name, for texts only: the record itself is reached as inWork(kRecordName).
    std::filesystem::path shownPath() const { return work_ / kRecordName; }
    std::filesystem::path finalPath(const std::string& name) const { return directory_ / name; }
    /// A file of the work directory, reached through the directory itself.
    std::filesystem::path inWork(const std::string& name) const { return access_ / name; }
    /// A name of the work directory as the outputs' directory reaches it ("zarn.work-x/y").
    std::string shown(const std::string& name) const;

private:
    std::filesystem::path directory_;
    std::filesystem::path work_;
    std::filesystem::path access_;
    std::vector<RecordedOutput> outputs_;
};

/// What stands at an output's final name, as the record tells it.
enum class AtFinal { Absent, New, Other };
AtFinal atFinal(const Record& record, const RecordedOutput& output);

/// Writes the record of `outputs` into `work`, the work directory inside `directory` (step 1).
/// Throws std::filesystem::filesystem_error; nothing is left then.
std::unique_ptr<Record> writeRecord(const std::filesystem::path& directory, const sys::WorkDirectory& work,
                                    std::vector<RecordedOutput> outputs, const Steps& steps);

/// Undoes the commit of `record`: each kept copy (with its "-wal" and "-shm") goes back to its
/// final name while that name holds the commit's new output or nothing; a new output that had no
/// earlier one is removed while it is the one the record names; then the record goes. A kept
/// copy whose final name holds another file stays where it is, and the undoing fails saying so.
/// May be interrupted and repeated. Logs one INFO record naming the outputs given back or
/// removed. On failure the record stays; returns the reason of the first failure (empty: undone).
std::string undo(const Record& record, const Steps& steps);

/// The ERROR text of an undoing that failed for `reason`: which outputs are new, which earlier,
/// and under what name each earlier one is kept.
std::string describeUnfinishedCommit(const Record& record, const std::string& reason);

/// Who undoes a record, which decides what a record that cannot be undone means.
enum class Undoer {
    WritingRun,  ///< the start of a run that writes outputs: a failed undoing ends it
    ReadingRun,  ///< the start of a run that writes none: a failed undoing is a WARN
    Commit,      ///< a commit before its own record: any unfinished commit it cannot undo ends it
};

/// What a run does at its start and a commit before its record, with `listing` a listing of
/// `directory` made for this step: for each work directory of the listing that its maker left, of
/// the user this process runs as, undoes the commit its record describes and removes it; live
/// ones (and, where the file system takes no locks and `directoryLocked` is false, those that
/// cannot be told from live ones, except for a commit) stay; an own record that cannot be used
/// leaves its work directory as it is while it holds a kept copy, as an undoing that fails does.
/// Another user's work directory is never changed, and its record is believed only as far as the
/// files show it: a line whose new output stands at its final name (a regular file with one link
/// of the record's writer, with the recorded device and inode), or whose kept copy is in his work
/// directory while the final name is empty. Only such lines, live or killed, make a WARN at the
/// start of a run that writes nothing and std::runtime_error (nothing changed) for a run that
/// writes, naming him and how to mend; a record that shows none is one INFO record. A commit record of the previous
/// layout is handled first (see previous_layout.hpp). A failed undoing throws std::runtime_error after its ERROR
/// record, except for a ReadingRun, which logs it as a WARN.
void recover(const std::filesystem::path& directory, const AcquisitionDirectory& listing,
             const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked);

/// Whether `listing` holds anything recover() may have to look at.
bool needsRecovery(const AcquisitionDirectory& listing, const std::vector<std::string>& finalNames);

/// Before the first rename of a commit of `finalNames` in `directory`: throws std::runtime_error
/// naming the file and its owner when an earlier output belongs to another user in a directory
/// with the sticky bit (the run may not rename it) or a final name's "-wal" or "-shm" belongs to
/// a user other than the run's and the earlier output's (a run never moves another user's file).
void checkEarlierOutputs(const std::filesystem::path& directory, const std::vector<std::string>& finalNames);

/// One WARN per directory and process that the outputs in `directory` are written without file
/// locks for `error`; later calls for the same directory log nothing. Whether this call logged.
bool warnWithoutLocks(const std::filesystem::path& directory, int error);
/// Whether warnWithoutLocks has named `directory` in this process.
bool warnedWithoutLocks(const std::filesystem::path& directory);

/// The INFO record of a run that leaves a record to the live commit that holds it.
void noteCommitInProgress(const std::filesystem::path& directory);

}  // namespace vexo::zarn::commit
