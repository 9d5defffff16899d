#pragma once
// The record of a commit in progress and the undoing of a commit that did not reach its end.
//
// Before its first rename, a commit writes "zarn.commit" into the outputs' directory: under a
// temporary name ("zarn.commit.new-<n>", mode 0600, held under an exclusive flock by its writer
// from its creation on where the file system takes locks), then renamed into place, and held
// locked until the commit removes it. Its text:
//
//   zarn commit 1
//   earlier<TAB><final name><TAB><temporary><TAB><kept name>
//   none<TAB><final name><TAB><temporary><TAB>
//
// one line per output, names relative to the directory ("\\", "\t" and "\n" written as "\\\\",
// "\\t" and "\\n"). An empty temporary is an output the commit removes. Each earlier output is
// kept as "<final name>.kept-<n>" (with its "-wal" and "-shm") until the record is removed, the
// commit point; then the kept copies go. Nothing is synced: the record protects against the
// death of the process, not against the loss of power.
//
// Steps of a commit of n outputs, as the test seams count them: 1 the record is in place; 2i the
// earlier output i is kept, 2i+1 its temporary renamed onto its name; 2n+2 the record removed;
// 2n+2+i kept copy i removed. Test seams: ZARN_TEST_HOLD_COMMIT names a file; after step
// ZARN_TEST_COMMIT_STEP (default 3) the commit creates it and waits while it exists (at most
// 120 s). ZARN_TEST_REFUSE_RENAMES_FROM=k: from step k on, every rename and removal of the
// commit and of its undoing in this process fails with EROFS, as in a directory turned
// read-only.
//
// The record is trusted no further than its writer: a run undoes only a record that names this
// acquisition's outputs and was written by its own user (see recover). Used by PendingOutputs
// only; call everything here with the directory's lock held where the file system gives one.

#include "vexo/zarn/feature-writer/acquisition_directory.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexo::zarn::commit {

inline constexpr const char* kRecordName = kCommitRecordName;
inline constexpr const char* kKeptInfix = ".kept-";

/// One output of a commit; names relative to the record's directory.
struct RecordedOutput {
    std::string finalName;
    std::string temporary;  // empty: the earlier output is removed, nothing replaces it
    std::string kept;       // the earlier output's kept name; empty when there was none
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

/// Whether something (also a dangling link) has the name `path`.
bool present(const std::filesystem::path& path);
/// Renames `from` onto `to`; 0 or the errno.
int renameFile(const std::filesystem::path& from, const std::filesystem::path& to, int step, const Steps& steps);
/// Removes `path`; 0 when it is gone (also when it was not there) or the errno.
int removeFile(const std::filesystem::path& path, int step, const Steps& steps);

/// A record in place, locked by this process while the object lives.
class Record {
public:
    /// `owner`: the user who wrote it, whose files its undoing takes for the commit's own.
    Record(std::filesystem::path directory, std::vector<RecordedOutput> outputs, int lockFd, uid_t owner);
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const std::vector<RecordedOutput>& outputs() const { return outputs_; }
    std::filesystem::path path() const { return directory_ / kRecordName; }
    std::filesystem::path at(const std::string& name) const { return directory_ / name; }
    uid_t owner() const { return owner_; }

private:
    std::filesystem::path directory_;
    std::vector<RecordedOutput> outputs_;
    int lockFd_;
    uid_t owner_;
};

/// Writes the record of `outputs` into `directory` (step 1). Throws
/// std::filesystem::filesystem_error; nothing is left then.
std::unique_ptr<Record> writeRecord(const std::filesystem::path& directory, std::vector<RecordedOutput> outputs,
                                    const Steps& steps);

/// Undoes the commit of `record`: each kept copy (with its "-wal" and "-shm") goes back to its
/// final name, a new output that had no earlier one is removed, then the temporaries and the
/// record go. Only regular files of the record's owner count as the commit's temporaries and new
/// outputs: another user's file at one of those names (or at a final name's "-wal" or "-shm") is
/// left where it is, named in one WARN. May be interrupted and repeated. Logs one INFO record
/// naming the outputs given back or removed and any that stays. On failure the record stays;
/// returns the reason of the first failure (empty: undone).
std::string undo(const Record& record, const Steps& steps);

/// The ERROR text of an undoing that failed for `reason`: which outputs are new, which earlier,
/// and under what name each earlier one is kept.
std::string describeUnfinishedCommit(const Record& record, const std::string& reason);

/// Who undoes a record, which decides what a record that cannot be undone means.
enum class Undoer {
    WritingRun,  ///< the start of a run that writes outputs: a failed undoing ends it
    ReadingRun,  ///< the start of a run that writes none: a failed undoing is a WARN
    Commit,      ///< a commit before its own record: any record it cannot take ends it
};

/// What a run does at its start and a commit before its record, with `listing` a listing of
/// `directory` made for this step. A record is undone only when it is this program's text, names
/// nothing but `outputNames` (the acquisition's outputs) with temporaries and kept copies numbered
/// from them, is a regular file of the user the run runs as (for root also of the directory's
/// owner), every file it would touch at a final or kept name is a regular file and, in a
/// directory with the sticky bit, the record may be written by no one else and the kept copies
/// it would rename belong to the record's owner (for a record of root also to the directory's
/// owner). A record held by a live process, one that cannot be told from a live one (the file
/// system takes no locks and `directoryLocked` is false), and any other (foreign) record are left
/// as they are with all kept copies: a WARN at a run's start that says whose the record is and
/// how to mend (a run that writes leaves one that cannot be told to its commit without a word),
/// std::runtime_error (nothing changed) for a commit, which undoes the one that cannot be told
/// as it must write its own record. Where no record stands, or after the undoing, the kept
/// copies of `outputNames` go (they belong to finished commits). A failed undoing throws
/// std::runtime_error after its ERROR record, except for a ReadingRun, which logs it as a WARN.
void recover(const std::filesystem::path& directory, const AcquisitionDirectory& listing,
             const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked);

/// Whether `listing` holds a record or a kept copy of one of `finalNames`.
bool needsRecovery(const AcquisitionDirectory& listing, const std::vector<std::string>& finalNames);

/// Before the first rename of a commit of `finalNames` in `directory`: throws std::runtime_error
/// naming the file and its owner when an earlier output belongs to another user in a directory
/// with the sticky bit (the run may not rename it) or a final name's "-wal" or "-shm" belongs to
/// a user other than the run's and the earlier output's.
void checkEarlierOutputs(const std::filesystem::path& directory, const std::vector<std::string>& finalNames);

/// One WARN per directory and process that the outputs in `directory` are written without file
/// locks for `error`; later calls for the same directory log nothing. Whether this call logged.
bool warnWithoutLocks(const std::filesystem::path& directory, int error);
/// Whether warnWithoutLocks has named `directory` in this process.
bool warnedWithoutLocks(const std::filesystem::path& directory);

/// The INFO record of a run that leaves a record to the live commit that holds it.
void noteCommitInProgress(const std::filesystem::path& directory);

}  // namespace vexo::zarn::commit
