// Temporaries of a run's outputs: creation under lock, commit under the directory's lock, removal.

#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "commit_record.hpp"

#include "vexo/zarn/feature-writer/acquisition_directory.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/side_files.hpp"
#include "vexo/sys/acquisition_changes.hpp"
#include "vexo/sys/directory_lock.hpp"
#include "vexo/sys/regular_file.hpp"
#include "vexo/sys/work_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vexo::zarn {

namespace {

// Keeps a registry of the files a run is writing and moves them to their final names in a way that
// can be undone. create() registers an entry with the temporary's path, its open descriptor and a
// share of the work directory. commit() takes all entries out of the registry, undoes older
// leftovers, runs the checks that need no rename and hands over to putInPlace(), which works under
// a commit record. The mutex guards the registry's lists, and commit() lets go of it before it
// touches files. This pointer is how code elsewhere in the process finds the registry in use.
std::atomic<PendingOutputs*> currentOutputs{nullptr};

using sqlite::kSideFiles;

std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path out = path;
    out += suffix;
    return out;
}

// The error code is never read: a missing file or companion does not stop the removal of the
// others.
void removeFileAndCompanions(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    for (const char* suffix : kSideFiles) std::filesystem::remove(withSuffix(path, suffix), ec);
}

// A bare name such as "a.x" has an empty parent path, which names no directory for system calls,
// so it becomes "."; "d/a.x" gives "d".
std::filesystem::path directoryOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : ".";
}

[[noreturn]] void throwCannotCreateNextTo(const std::filesystem::path& finalPath, const std::string& why) {
    VEXO_THROW(std::runtime_error("Cannot create a file next to " + finalPath.string() + ": " + why));
}

}  // namespace

// One registered output. An empty `temporary` marks an entry made by removeOnCommit(): it has no
// descriptor and no work directory, and committing it only moves an earlier output away.
struct PendingOutputs::Entry {
    std::filesystem::path temporary;  // in `work`, reached through it whatever its name is by now
    std::filesystem::path finalPath;
    OutputRank rank;
    ReplaceNote onReplace;
    int fd = -1;
    std::shared_ptr<sys::WorkDirectory> work;  // kept while the temporary is there

    /// Its name, for texts.
    std::filesystem::path shown() const { return work ? work->path() / temporary.filename() : temporary; }
    /// Removes the temporary with its SQLite companions and closes its descriptor.
    void removeAndRelease() noexcept {
        // The files go before release(), because the temporary's path leads through the work
        // directory that release() gives up.
        if (!temporary.empty()) removeFileAndCompanions(temporary);
        release();
    }
    // A second call does nothing, since the first leaves the descriptor at -1 and the pointer
    // empty.
    void release() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
        work.reset();
    }
};

PendingOutputs::PendingOutputs() = default;

PendingOutputs::~PendingOutputs() {
    discard();
    // The exchange clears the global pointer only if it still names this object, so another
    // registry that is current stays so. It needs a variable of its own because a failed exchange
    // writes the value it found into it.
    PendingOutputs* self = this;
    currentOutputs.compare_exchange_strong(self, nullptr);
}

// Scopes nest: the exchange returns the registry that was current until now and the destructor
// puts it back, so scopes must end in the reverse order of their creation.
PendingOutputs::Scope::Scope(PendingOutputs& outputs) : previous_(currentOutputs.exchange(&outputs)) {}
PendingOutputs::Scope::~Scope() { currentOutputs.store(previous_); }

PendingOutputs* PendingOutputs::current() { return currentOutputs.load(); }

std::filesystem::path PendingOutputs::create(const std::filesystem::path& finalPath, OutputRank rank,
                                             ReplaceNote onReplace) {
    // Where the file system takes no locks, the files are used without one.
    const auto unlocked = [&](int error) { commit::warnWithoutLocks(directoryOf(finalPath), error); };
    std::shared_ptr<sys::WorkDirectory> work;
    // std::system_error derives from std::runtime_error, so its handler has to stand first;
    // otherwise the reason would be the whole exception text instead of the plain errno text.
    try {
        work = sys::WorkDirectory::in(directoryOf(finalPath), unlocked);
    } catch (const std::system_error& e) {
        throwCannotCreateNextTo(finalPath, std::strerror(e.code().value()));
    } catch (const std::runtime_error& e) {
        throwCannotCreateNextTo(finalPath, e.what());  // the work directory taken away
    }
    auto made = work->create(finalPath.filename().string(), ".new-", 0600);
    if (!made) throwCannotCreateNextTo(finalPath, std::strerror(made.error()));
    auto entry = std::make_unique<Entry>();
    entry->temporary = made.access();
    entry->finalPath = finalPath;
    entry->rank = rank;
    entry->onReplace = std::move(onReplace);
    // The descriptor passes from `made` to the entry, whose release() closes it. The entry joins
    // the list only when it is complete, so other threads never see half of one.
    entry->fd = made.release();
    entry->work = std::move(work);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    // The path is copied while the mutex is still held; afterwards another thread could drop the
    // entry.
    return entries_.back()->temporary;
}

void PendingOutputs::checkCanPutInPlace(const std::vector<std::filesystem::path>& finalPaths) {
    if (finalPaths.empty()) return;
    // Only the first path gives the directory, so all paths must share it. The access test below
    // uses the effective ids, as the creation of a file there will.
    const std::filesystem::path directory = directoryOf(finalPaths.front());
    // What the run's work directory needs: a new name in the directory.
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        throwCannotCreateNextTo(finalPaths.front(), std::strerror(errno));
    }
    std::vector<std::string> names;
    for (const auto& path : finalPaths) names.push_back(path.filename().string());
    commit::checkEarlierOutputs(directory, names);
}

int PendingOutputs::descriptorOf(const std::filesystem::path& temporary) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Paths are compared as spelled, so the caller must pass the path that create() returned.
    for (const auto& e : entries_) {
        if (e->temporary == temporary) return e->fd;
    }
    return -1;
}

std::optional<std::filesystem::path> PendingOutputs::temporaryOf(const std::filesystem::path& finalPath) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The search runs from the newest entry back, so a final path registered twice gives its
    // latest temporary. For an entry made by removeOnCommit() the result holds an empty path
    // rather than nullopt.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if ((*it)->finalPath == finalPath) return (*it)->temporary;
    }
    return std::nullopt;
}

void PendingOutputs::drop(const std::filesystem::path& temporary) noexcept {
    // The entry leaves the list under the mutex but its files are removed after it, so other
    // threads do not wait for the disk. An unknown temporary is ignored.
    std::unique_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found =
            std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->temporary == temporary; });
        if (found == entries_.end()) return;
        entry = std::move(*found);
        entries_.erase(found);
    }
    entry->removeAndRelease();
}

bool PendingOutputs::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty();
}

void PendingOutputs::removeOnCommit(const std::filesystem::path& finalPath, OutputRank rank, ReplaceNote onRemoved) {
    auto entry = std::make_unique<Entry>();
    entry->finalPath = finalPath;
    entry->rank = rank;
    // The note shares the field with replacement notes. The empty temporary is what tells
    // putInPlace() to call it after the commit point instead of before a rename.
    entry->onReplace = std::move(onRemoved);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

struct PendingOutputs::Lock {
    Lock(const std::filesystem::path& directory, std::chrono::milliseconds timeout,
         const std::function<bool()>& cancelled)
        : lock(directory, timeout, cancelled) {}
    sys::DirectoryLock lock;
};

namespace {

namespace fs = std::filesystem;
using commit::present;

[[noreturn]] void throwCommitError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throwReplacedTemporary(const fs::path& finalPath, const fs::path& temporary) {
    VEXO_THROW(std::runtime_error("Cannot put the output file '" + finalPath.string() + "' in place: its temporary '" +
                                  temporary.string() + "' was replaced by another file"));
}

/// Refuses, before anything is renamed, a final name that no rename can take.
void checkRenameCanSucceed(const fs::path& finalPath) {
    // symlink_status() does not follow links, so a link to a directory passes: a rename replaces
    // the link itself. A name that does not exist passes too.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(finalPath, ec))) {
        throwCommitError("Cannot replace the output file", finalPath, EISDIR);
    }
    // A rename changes entries of the directory, so the directory's permissions decide, not those
    // of the file being replaced.
    if (::access(directoryOf(finalPath).c_str(), W_OK | X_OK) != 0) {
        throwCommitError("Cannot write the output file", finalPath, errno);
    }
}

/// Refuses a temporary whose SQLite log still holds what its file does not: committed, the file
/// would lack those rows, and the log would be removed with the work directory.
void checkNothingLeftInLog(const fs::path& finalPath, const fs::path& temporary, const fs::path& shown) {
    // A log that is missing or has 0 bytes passes; one of any other size stops the commit.
    struct stat st {};
    if (::lstat(withSuffix(temporary, "-wal").c_str(), &st) == 0 && st.st_size > 0) {
        VEXO_THROW(std::runtime_error("Cannot put the output file '" + finalPath.string() + "' in place: its log '" +
                                      withSuffix(shown, "-wal").string() +
                                      "' still holds rows that are not in the file"));
    }
}

commit::FileId fileIdOf(int fd) {
    // Device and inode identify the file whatever its name is. An entry without a temporary has
    // the descriptor -1 and gets a default id.
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

}  // namespace

bool PendingOutputs::lockForCommit(const std::function<bool()>& cancelled, std::chrono::milliseconds timeout) {
    fs::path directory;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // With nothing registered, or with a lock already stored, there is nothing to wait for.
        // The first entry's directory stands for all of them; commit() checks that the others
        // share it. The mutex is let go before the wait, so outputs can still be registered or
        // dropped meanwhile.
        if (entries_.empty() || lock_) return true;
        directory = directoryOf(entries_.front()->finalPath);
    }
    const auto logger = logging::Logger::getLogger("vexo.zarn.PendingOutputs");
    // The first attempt does not wait, so the INFO record appears only when the lock is really
    // taken by someone else. The second attempt does the waiting.
    auto lock = std::make_unique<Lock>(directory, std::chrono::milliseconds(0), cancelled);
    if (lock->lock.state() == sys::DirectoryLock::State::Busy) {
        VEXO_LOG_INFO(logger) << "Waiting for the lock on '" << directory.string()
                              << "': another run puts its outputs in place there";
        lock = std::make_unique<Lock>(directory, timeout, cancelled);
    }
    switch (lock->lock.state()) {
        // Nothing is stored and the entries stay registered, so the caller can still discard them.
        case sys::DirectoryLock::State::Stopped: return false;
        case sys::DirectoryLock::State::Busy:
            VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() +
                                          "': another process holds the lock on the directory (waited " +
                                          std::to_string(timeout.count() / 1000) + " s)"));
        case sys::DirectoryLock::State::Refused:
            // Where no file takes a lock either, the WARN of that says it all.
            if (!commit::warnedWithoutLocks(directory)) {
                VEXO_LOG_WARN(logger) << "Putting the outputs in place in '" << directory.string()
                                      << "' without a lock on the directory: " << std::strerror(lock->lock.error());
            }
            break;
        case sys::DirectoryLock::State::Held: break;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // A refused lock is stored as well, though it holds nothing: a pointer that is set keeps
    // commit() from trying and warning again, and held() then tells the recovery that the
    // directory is not locked.
    lock_ = std::move(lock);
    return true;
}

void PendingOutputs::commit() {
    // When this throws, the entries are still registered and their temporaries still exist;
    // discard() or the destructor removes them.
    if (!lock_) lockForCommit({});
    std::vector<std::unique_ptr<Entry>> entries;
    std::unique_ptr<Lock> lock;  // released when the commit has ended
    {
        // From here this call alone owns the entries. An output registered meanwhile belongs to
        // the next commit.
        std::lock_guard<std::mutex> guard(mutex_);
        entries.swap(entries_);
        lock.swap(lock_);
    }
    if (entries.empty()) return;
    // The sort keeps the order of registration within a rank: ranks 1, 0, 1 become 0, 1, 1, with
    // the two entries of rank 1 in their old order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a->rank < b->rank; });
    const fs::path directory = directoryOf(entries.front()->finalPath);
    try {
        std::vector<std::string> names = acquisitionOutputs();
        for (const auto& e : entries) {
            if (directoryOf(e->finalPath) != directory) {
                VEXO_THROW(std::logic_error("The outputs of one commit must share their directory: " +
                                            e->finalPath.string() + " is not in " + directory.string()));
            }
            // The recovery accepts a record only if it knows every name in it, so the names of
            // this commit join those of the acquisition, each once.
            const std::string name = e->finalPath.filename().string();
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        // What a killed commit left is undone first, so that its earlier outputs are the ones kept.
        commit::recover(directory, AcquisitionDirectory(directory), names, commit::Undoer::Commit,
                        lock && lock->lock.held());
        // The earlier outputs are examined after the recovery, because it may just have given some
        // of them their names back.
        std::vector<std::string> committed;
        for (const auto& e : entries) committed.push_back(e->finalPath.filename().string());
        commit::checkEarlierOutputs(directory, committed);
        // Everything that can fail without a rename fails before the first one.
        const mode_t mode = sys::ordinaryFileMode();
        // The mode is set through the descriptor, so it reaches the file this run made whatever
        // its name leads to. With a umask of 022 the file goes from 0600 to 0644. Entries that
        // only remove an output have no descriptor and skip this.
        for (auto& e : entries) {
            if (e->fd >= 0 && ::fchmod(e->fd, mode) != 0) {
                throwCommitError("Cannot set the mode of the output file", e->shown(), errno);
            }
            checkRenameCanSucceed(e->finalPath);
            if (!e->temporary.empty()) checkNothingLeftInLog(e->finalPath, e->temporary, e->shown());
        }
        putInPlace(directory, entries);
    } catch (...) {
        // The entries have already left the registry, so a failed commit cannot be repeated: its
        // temporaries are removed here and the outputs would have to be written anew.
        for (auto& e : entries) e->removeAndRelease();
        throw;
    }
    const auto logger = logging::Logger::getLogger("vexo.zarn.PendingOutputs");
    for (auto& e : entries) {
        // A pure removal has no new file to announce; its note was called in putInPlace().
        if (e->temporary.empty()) continue;
        std::error_code ignored;
        // The temporary itself now bears its final name, so only companions can be left under the
        // old one.
        for (const char* suffix : kSideFiles) fs::remove(withSuffix(e->temporary, suffix), ignored);
        // This gives up the entry's share of the work directory while the directory lock is still
        // held, since `lock` lives until the function ends.
        e->release();
        VEXO_LOG_INFO(logger) << "Committed output file '" << e->finalPath.string() << "'";
    }
}

void PendingOutputs::putInPlace(const fs::path& directory, const std::vector<std::unique_ptr<Entry>>& entries) {
    // The kept copies go into the work directory of the temporaries (one for a commit that only
    // removes outputs), which goes with them once the commit has ended.
    std::shared_ptr<sys::WorkDirectory> work;
    try {
        work = sys::WorkDirectory::in(directory, [&](int error) { commit::warnWithoutLocks(directory, error); });
    } catch (const std::system_error& e) {
        throwCommitError("Cannot make the work directory of the commit in", directory, e.code().value());
    } catch (const std::runtime_error& e) {
        VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() + "': " + e.what() +
                                      sys::changedNothing(directory)));
    }
    // The two lists run in parallel: planned[i] is the entry behind plan[i]. Skipped entries are
    // in neither, so an index into `entries` would not match.
    std::vector<commit::RecordedOutput> plan;
    std::vector<Entry*> planned;
    for (const auto& e : entries) {
        // Whether an earlier output exists is decided here once and goes into the record as its
        // kept name. An empty kept name tells the later steps that there is nothing to move aside
        // or give back.
        const bool earlier = present(e->finalPath);
        if (e->temporary.empty() && !earlier) continue;  // nothing to remove
        plan.push_back({e->finalPath.filename().string(), e->temporary.filename().string(),
                        earlier ? sys::WorkDirectory::newName(e->finalPath.filename().string(), commit::kKeptInfix)
                                : std::string(),
                        fileIdOf(e->fd)});
        planned.push_back(e.get());
    }
    if (plan.empty()) return;
    const commit::Steps steps;
    // The record has to stand before the first rename, because it is what a later run reads to
    // learn which names to give back.
    const auto record = commit::writeRecord(directory, *work, plan, steps);
    // Step numbers follow the order of the work. With n = 2 the first output has steps 2 and 3,
    // the second 4 and 5, the removal of the record is 6 and the kept copies are 7 and 8.
    const int n = static_cast<int>(plan.size());
    try {
        for (int i = 0; i < n; ++i) {
            Entry& e = *planned[i];
            keepEarlier(*record, plan[i], e, 2 * i + 2, steps);
            steps.done(2 * i + 2);
            if (!e.temporary.empty()) {
                // Only the file this run made goes in place, and only onto a name that the
                // earlier output has left.
                if (!sys::isSameFile(e.fd, e.temporary)) throwReplacedTemporary(e.finalPath, e.shown());
                // A rename would silently replace a file that came to the name after the earlier
                // output was moved away.
                if (present(e.finalPath)) throwCommitError("Cannot put the output file in place", e.finalPath, EEXIST);
                if (const int error = commit::renameFile(e.temporary, e.finalPath, 2 * i + 3, steps)) {
                    throw fs::filesystem_error("cannot rename", e.shown(), e.finalPath,
                                               std::error_code(error, std::generic_category()));
                }
                // The name of the temporary could have changed hands between the first check and
                // the rename. A mismatch throws and is undone like a failed rename.
                if (!sys::isSameFile(e.fd, e.finalPath)) throwReplacedTemporary(e.finalPath, e.shown());
            }
            steps.done(2 * i + 3);
        }
        // As long as the record stands, the next run would undo this commit. Failing to remove it
        // therefore counts as a failed commit, although every output is already in place.
        if (const int error = commit::removeFile(record->inWork(commit::kRecordName), 2 * n + 2, steps)) {
            throwCommitError("Cannot remove the commit record", record->shownPath(), error);
        }
    } catch (...) {
        // An empty text means that the undoing succeeded, and the first exception goes on to the
        // caller. Otherwise a new one that describes the unfinished state takes its place.
        if (const std::string failure = commit::undo(*record, steps); !failure.empty()) {
            work->keep();  // with the record, for the next run to finish undoing
            const std::string text = commit::describeUnfinishedCommit(*record, failure);
            VEXO_LOG_ERROR(logging::Logger::getLogger("vexo.zarn.PendingOutputs")) << text;
            VEXO_THROW(std::runtime_error(text));
        }
        throw;
    }
    steps.done(2 * n + 2);
    // Committed: the kept copies belong to nobody now (a kill here leaves them to the next run).
    for (int i = 0; i < n; ++i) {
        if (!plan[i].kept.empty()) {
            const fs::path kept = record->inWork(plan[i].kept);
            // The results of these removals are dropped: past the commit point a copy that cannot
            // be deleted must not turn a finished commit into a failed one.
            commit::removeFile(kept, 2 * n + 3 + i, steps);
            for (const char* suffix : sqlite::kLogFiles)
                commit::removeFile(withSuffix(kept, suffix), 2 * n + 3 + i, steps);
            // Replacements had their note in keepEarlier(). This one is for pure removals, and
            // only where a file really was there, since the kept name is not empty.
            if (planned[i]->temporary.empty() && planned[i]->onReplace)
                planned[i]->onReplace(planned[i]->finalPath.string());
        }
        steps.done(2 * n + 3 + i);
    }
}

void PendingOutputs::keepEarlier(const commit::Record& record, const commit::RecordedOutput& output, Entry& e, int step,
                                 const commit::Steps& steps) {
    // Nothing was at the name when the plan was made, so only a log without its database can be
    // left there.
    if (output.kept.empty()) {
        // Companions of an old database would be applied to the new file by the next reader.
        for (const char* suffix : sqlite::kLogFiles) {
            if (const int error = commit::removeFile(withSuffix(e.finalPath, suffix), step, steps)) {
                throwCommitError("Cannot remove the companion of the output file", withSuffix(e.finalPath, suffix),
                                 error);
            }
        }
        return;
    }
    std::error_code ec;
    // The test is repeated because a directory may have taken the name since commit() looked, and
    // a rename would move it aside like a file.
    if (fs::is_directory(fs::symlink_status(e.finalPath, ec))) {
        throwCommitError("Cannot replace the output file", e.finalPath, EISDIR);
    }
    // The note comes while the earlier output still has its name. A pure removal has no temporary
    // and waits for the commit point.
    if (!e.temporary.empty() && e.onReplace) e.onReplace(e.finalPath.string());
    const fs::path kept = record.inWork(output.kept);
    if (const int error = commit::renameFile(e.finalPath, kept, step, steps)) {
        throwCommitError("Cannot keep the earlier output file", e.finalPath, error);
    }
    // The log goes with its database; until then it stays beside the name the undoing gives back.
    for (const char* suffix : sqlite::kLogFiles) {
        // The suffix is added to the kept name, so "a.x-wal" beside a database kept as
        // "a.x.kept-5" becomes "a.x.kept-5-wal", where SQLite looks for it.
        if (!present(withSuffix(e.finalPath, suffix))) continue;
        if (const int error =
                commit::renameFile(withSuffix(e.finalPath, suffix), withSuffix(kept, suffix), step, steps)) {
            throwCommitError("Cannot keep the earlier output file", withSuffix(e.finalPath, suffix), error);
        }
    }
}

void PendingOutputs::discard() noexcept {
    // After a commit or an earlier discard the list is empty, so the destructor can call this
    // again without effect.
    std::vector<std::unique_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.swap(entries_);
    }
    for (auto& e : entries) e->removeAndRelease();
    // The directory lock goes last, so the temporaries are gone before another run can get it.
    std::lock_guard<std::mutex> guard(mutex_);
    lock_.reset();
}

void PendingOutputs::recover(const std::filesystem::path& directory, const AcquisitionDirectory& listing,
                             const std::vector<std::string>& finalNames, bool writes) {
    // Without leftovers in the listing no lock is attempted at all.
    if (!commit::needsRecovery(listing, finalNames)) return;
    // Held: another run commits there now; this run's own commit undoes what is left.
    const sys::DirectoryLock lock(directory, std::chrono::milliseconds(0));
    if (lock.state() == sys::DirectoryLock::State::Busy) {
        const auto names = listing.workDirectories();
        // The record is looked for on the disk, since the other run may have written it after the
        // listing was made. It can stand in the directory itself or in a work directory. With no
        // record found, the busy lock is passed over without a word.
        const bool recorded = present(directory / commit::kRecordName) ||
                              std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                                  return present(directory / n / commit::kRecordName);
                              });
        if (recorded) commit::noteCommitInProgress(directory);
        return;
    }
    // A refused lock also gets here; held() is then false, and the recovery is told that it runs
    // without one.
    commit::recover(directory, listing, finalNames, writes ? commit::Undoer::WritingRun : commit::Undoer::ReadingRun,
                    lock.held());
}

void PendingOutputs::setAcquisitionOutputs(std::vector<std::string> finalNames) {
    std::lock_guard<std::mutex> guard(mutex_);
    acquisitionOutputs_ = std::move(finalNames);
}

// Returns a copy, so commit() can add its own names without holding the mutex or changing the
// stored list.
std::vector<std::string> PendingOutputs::acquisitionOutputs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return acquisitionOutputs_;
}

}  // namespace vexo::zarn
