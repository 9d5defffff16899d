#pragma once
// The outputs of one run, written under temporary names in the run's work directory beside
// their final names and put in place together once the run has finished well, or removed when
// it has not.
//
//   #include "vexo/zarn/feature-writer/pending_outputs.hpp"   // target: zarn-feature-writer
//
//   PendingOutputs outputs;                 // owned by the top level of a run
//   PendingOutputs::Scope scope(outputs);   // the sinks of this process find it as current()
//   ...                                     // sinks: create(final, rank, onReplace) and write there
//   outputs.commit();                       // or discard(): earlier outputs stay as they were
//
// A temporary is "<work>/<final name>.new-<number>", in the run's work directory inside the final
// name's directory (vexo/sys/work_directory.hpp), where no other user can create or rename a
// file; created exclusively with mode 0600 through the directory itself (WorkDirectory::create)
// and held open by this process until it is committed or removed. Its writers write the file
// made, not whatever its name leads to (descriptorOf). Where the file system takes no locks, the
// work directory goes without its lock after one WARN: one run at a time per acquisition there.
//
// commit() puts the outputs in place one at a time by rising rank (then in the order they were
// registered), under the lock of their directory (vexo::sys::DirectoryLock, the one the
// calibration store's writers take), so that one commit runs at a time per directory. It first
// undoes what a killed commit of this user left (see commit_record.hpp), refuses a feature file
// whose log still holds rows, then writes the commit record, and for each output renames an
// earlier one into the work directory ("<final name>.kept-<number>") and the temporary, given the
// mode an ordinary new file gets (0666 less the umask), onto the final name, checking right
// before and after that rename that the name is the file made (else it fails as a refused rename
// does); removing the record is the commit point, after which the work directory goes with the
// kept copies. Nothing is linked. A failed commit gives every earlier output its name back; a
// killed one is undone by the next run of its user. It calls the replacement note of an output
// whose final name exists just before its rename, and logs "Committed output file '<final>'" at
// INFO afterwards. Thread-safe.

#include "vexo/sys/directory_lock.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexo::zarn {

class AcquisitionDirectory;

namespace commit {
class Record;
class Steps;
struct RecordedOutput;
}  // namespace commit

/// The order in which the outputs of a run are committed.
enum class OutputRank { FeatureFile = 0, MgfFile = 1, DensityView = 2 };

class PendingOutputs {
public:
    /// Called with the final path just before an existing output of that name is replaced.
    using ReplaceNote = std::function<void(const std::string& finalPath)>;

    PendingOutputs();
    /// Removes whatever was neither committed nor discarded.
    ~PendingOutputs();
    PendingOutputs(const PendingOutputs&) = delete;
    PendingOutputs& operator=(const PendingOutputs&) = delete;

    /// Makes `outputs` the registry of the run in progress while the scope lives.
    class Scope {
    public:
        explicit Scope(PendingOutputs& outputs);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PendingOutputs* previous_;
    };
    /// The registry of the run in progress, or nullptr when no run owns one.
    static PendingOutputs* current();

    /// A new temporary for `finalPath`, registered for commit. Throws std::runtime_error
    /// "Cannot create a file next to <final>: <reason>".
    std::filesystem::path create(const std::filesystem::path& finalPath, OutputRank rank, ReplaceNote onReplace = {});
    /// Before a run that writes `finalPaths` (of one directory) reads its data set: throws what
    /// create() throws where no file can be made in their directory (for the first of them), and
    /// what commit() throws before its first rename where an earlier output of theirs or its "-wal"
    /// or "-shm" is not this run's to move (std::runtime_error "Cannot put the outputs in place in
    /// '<directory>': …; this run changed nothing"). What changes after it is met by commit().
    static void checkCanPutInPlace(const std::vector<std::filesystem::path>& finalPaths);
    /// The descriptor of the file that create() made as `temporary`, open while it is registered
    /// (the caller does not close it): its writers write that file through it or open its name
    /// only as that file, so that nothing put at the name meanwhile is written. -1 when
    /// `temporary` is not registered.
    int descriptorOf(const std::filesystem::path& temporary) const;
    /// The registered temporary of `finalPath`, if any.
    std::optional<std::filesystem::path> temporaryOf(const std::filesystem::path& finalPath) const;
    /// Removes the registered `temporary` with its SQLite companions and forgets it.
    void drop(const std::filesystem::path& temporary) noexcept;
    /// Registers the removal of an earlier output at `finalPath` that this run replaces by
    /// nothing: the commit keeps and records it like a replaced one, so that a failed or killed
    /// commit gives it back, and calls `onRemoved` after the commit point when there was one.
    void removeOnCommit(const std::filesystem::path& finalPath, OutputRank rank, ReplaceNote onRemoved);
    /// Whether anything is registered.
    bool empty() const;

    /// Takes the lock of the outputs' directory that commit() needs, waiting at most `timeout`
    /// (after an INFO record when it must wait) and giving up when `cancelled` returns true
    /// (then false is returned). Throws
    /// std::runtime_error naming the directory when another process holds it for the whole wait;
    /// where the file system refuses the lock, logs a WARN naming the directory and the reason
    /// and returns true (the commit goes on without it).
    bool lockForCommit(const std::function<bool()>& cancelled,
                       std::chrono::milliseconds timeout = sys::kDirectoryLockWait);

    /// Puts every registered temporary in place (see above) and forgets it; takes the lock
    /// first unless lockForCommit() did. Throws std::filesystem::filesystem_error when a rename
    /// fails (every earlier output is then back at its name and no temporary is left), and
    /// std::runtime_error after an ERROR record naming the state of each output when that
    /// undoing fails too (the commit record then stays for the next run).
    void commit();
    /// Removes every registered temporary with its SQLite companions; errors are ignored.
    void discard() noexcept;

    /// At the start of a run, with `listing` the run's listing of `directory`: under the
    /// directory's lock (when another run holds it, this run's commit does the work), undoes a
    /// commit in `directory` that a killed run of this user left and removes the work directories
    /// of this user's killed runs; `finalNames` are the file names of all of the acquisition's
    /// outputs, whatever this run writes. Another user's killed commit stays, after a WARN or, if
    /// the run `writes`, std::runtime_error (see commit_record.hpp). When the undoing fails,
    /// throws std::runtime_error after an ERROR record if the run `writes` outputs, and logs the
    /// same text as a WARN if it does not.
    static void recover(const std::filesystem::path& directory, const AcquisitionDirectory& listing,
                        const std::vector<std::string>& finalNames, bool writes);

    /// The file names of every output a run of the acquisition may write (its feature file and
    /// MGF file), of which a commit record may name only these; the commit adds its own.
    void setAcquisitionOutputs(std::vector<std::string> finalNames);

private:
    struct Entry;
    struct Lock;
    void putInPlace(const std::filesystem::path& directory, const std::vector<std::unique_ptr<Entry>>& entries);
    static void keepEarlier(const commit::Record& record, const commit::RecordedOutput& output, Entry& entry, int step,
                            const commit::Steps& steps);
    std::vector<std::string> acquisitionOutputs() const;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::string> acquisitionOutputs_;
    std::unique_ptr<Lock> lock_;
};

}  // namespace vexo::zarn
