// The commit record in place, and the undoing of an unfinished commit: of the run's own work
// directories, and of the commit's own failure.

#include "commit_record.hpp"

#include "another_users_records.hpp"
#include "commit_texts.hpp"
#include "previous_layout.hpp"
#include "record_format.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/side_files.hpp"
#include "vexo/sys/acquisition_changes.hpp"
#include "vexo/sys/parse_number.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/sys/work_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vexo::zarn::commit {

namespace fs = std::filesystem;

namespace {

logging::Logger logger() { return logging::Logger::getLogger("vexo.zarn.PendingOutputs"); }

}  // namespace

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

FileId fileIdAt(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

Steps::Steps() {
    if (const char* hold = std::getenv("ZARN_TEST_HOLD_COMMIT")) holdFile_ = hold;
    const auto number = [](const char* name, int fallback) {
        const char* text = std::getenv(name);
        if (text == nullptr || *text == '\0') return fallback;
        return sys::parseNumber<int>(text).value_or(fallback);
    };
    holdStep_ = number("ZARN_TEST_COMMIT_STEP", 3);
    refuseFrom_ = number("ZARN_TEST_REFUSE_RENAMES_FROM", 0);
}

void Steps::done(int step) const {
    if (holdFile_.empty() || step != holdStep_) return;
    { std::ofstream(holdFile_) << "held at step " << step << "\n"; }
    for (int i = 0; i < 12000 && fs::exists(holdFile_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

int renameFile(const fs::path& from, const fs::path& to, int step, const Steps& steps) {
    if (const int refused = steps.refusal(step)) return refused;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int removeFile(const fs::path& path, int step, const Steps& steps) {
    if (!present(path)) return 0;
    if (const int refused = steps.refusal(step)) return refused;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

Record::Record(fs::path directory, fs::path work, fs::path access, std::vector<RecordedOutput> outputs)
    : directory_(std::move(directory)),
      work_(std::move(work)),
      access_(std::move(access)),
      outputs_(std::move(outputs)) {}

std::string Record::shown(const std::string& name) const { return (work_.filename() / name).string(); }

std::unique_ptr<Record> writeRecord(const fs::path& directory, const sys::WorkDirectory& work,
                                    std::vector<RecordedOutput> outputs, const Steps& steps) {
    auto made = work.create(kRecordName, ".new-", 0644);
    if (!made) {
        throw fs::filesystem_error("Cannot write the commit record", work.path() / kRecordName,
                                   {made.error(), std::generic_category()});
    }
    auto record = std::make_unique<Record>(directory, work.path(), work.access(), std::move(outputs));
    const std::string text = recordText(record->outputs());
    int error = 0;
    if (::write(made.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = errno ? errno : EIO;
    if (error == 0) error = renameFile(made.access(), record->inWork(kRecordName), 1, steps);
    if (error != 0) {
        ::unlink(made.access().c_str());
        throw fs::filesystem_error("Cannot write the commit record", work.path() / kRecordName,
                                   {error, std::generic_category()});
    }
    steps.done(1);
    return record;
}

AtFinal atFinal(const Record& record, const RecordedOutput& output) {
    const FileId id = fileIdAt(record.finalPath(output.finalName));
    if (!id.known()) return AtFinal::Absent;
    return output.made.known() && id == output.made ? AtFinal::New : AtFinal::Other;
}

namespace {

/// What the undoing of one output did, for its records.
struct GivenBack {
    int failure = 0;                // the first errno
    std::string blocked;            // why a kept copy stays where it is
    bool kept = false;              // the earlier output was given back
    bool removed = false;           // the new output was removed
    bool stays = false;             // a file that is not the commit's stays at a `none` line's name
    std::vector<std::string> left;  // companions that stay in the work directory: their name is taken
};

/// Moves the kept copy of `output` (and its companions) back to its final name, or removes a new
/// output that had no earlier one.
GivenBack giveBack(const Record& record, const RecordedOutput& output, const Steps& steps) {
    GivenBack done;
    const auto note = [&done](int error) {
        if (done.failure == 0) done.failure = error;
    };
    const fs::path finalPath = record.finalPath(output.finalName);
    const AtFinal at = atFinal(record, output);
    if (!output.kept.empty()) {
        const fs::path kept = record.inWork(output.kept);
        if (!present(kept)) return done;  // given back by an earlier undoing
        if (at == AtFinal::Other) {
            done.blocked = "'" + output.finalName +
                           "' holds a file that is not this commit's, so the earlier one stays '" +
                           record.shown(output.kept) + "'";
            return done;
        }
        for (const char* suffix : sqlite::kLogFiles) {
            if (!present(withSuffix(kept, suffix))) continue;
            if (present(withSuffix(finalPath, suffix))) {
                done.left.push_back(record.shown(output.kept + suffix));
                continue;
            }
            note(renameFile(withSuffix(kept, suffix), withSuffix(finalPath, suffix), Steps::kUndo, steps));
        }
        note(renameFile(kept, finalPath, Steps::kUndo, steps));
        done.kept = done.failure == 0;
    } else if (!output.temporary.empty()) {
        if (at == AtFinal::New) {
            note(removeFile(finalPath, Steps::kUndo, steps));
            done.removed = done.failure == 0;
        } else {
            done.stays = at == AtFinal::Other;
        }
    }
    return done;
}

}  // namespace

std::string undo(const Record& record, const Steps& steps) {
    int failure = 0;
    std::string blocked;
    std::vector<std::string> givenBack, removed, stays, left;
    for (auto it = record.outputs().rbegin(); it != record.outputs().rend(); ++it) {
        const GivenBack done = giveBack(record, *it, steps);
        if (done.failure != 0 && failure == 0) failure = done.failure;
        if (!done.blocked.empty() && blocked.empty()) blocked = done.blocked;
        if (done.kept) givenBack.insert(givenBack.begin(), it->finalName);
        if (done.removed) removed.insert(removed.begin(), it->finalName);
        if (done.stays) stays.insert(stays.begin(), it->finalName);
        left.insert(left.begin(), done.left.begin(), done.left.end());
    }
    if (!left.empty()) {
        VEXO_LOG_WARN(logger()) << quotedList(left)
                                << (left.size() == 1
                                        ? " stays in the work directory: a file of that name stands beside "
                                          "the output"
                                        : " stay in the work directory: files of those names stand beside "
                                          "the outputs");
    }
    if (failure != 0) return std::strerror(failure);
    if (!blocked.empty()) return blocked;
    if (const int error = removeFile(record.inWork(kRecordName), Steps::kUndo, steps)) return std::strerror(error);
    std::string said;
    if (!givenBack.empty()) said += "gave back the earlier " + quotedList(givenBack);
    if (!removed.empty()) said += std::string(said.empty() ? "" : "; ") + "removed the new " + quotedList(removed);
    if (said.empty()) said = "nothing had been replaced yet";
    if (!stays.empty()) said += "; " + quotedList(stays) + " is there, no output of this commit";
    VEXO_LOG_INFO(logger()) << "Undid the unfinished commit of the outputs in '" << record.directory().string()
                            << "': " << said;
    return {};
}

namespace {

/// Whether an own work directory without a usable record holds a commit past its point, as its
/// files show it: no output's temporary stands in it, and every output name whose kept copy it
/// holds holds a file, but for the MGF's (the one output a commit removes without a new one).
bool pastCommitPoint(const fs::path& directory, const sys::FoundWorkDirectory& found,
                     const std::vector<std::string>& outputNames, const std::vector<KeptCopy>& kept) {
    if (std::any_of(outputNames.begin(), outputNames.end(),
                    [&](const std::string& output) { return temporaryIn(found.access(), output); })) {
        return false;
    }
    return std::all_of(kept.begin(), kept.end(), [&](const KeptCopy& copy) {
        return fs::path(copy.finalName).extension() == ".mgf" || present(directory / copy.finalName);
    });
}

/// What recover() does with an own work directory of the listing.
void recoverOwnWorkDirectory(const fs::path& directory, sys::FoundWorkDirectory& found,
                             const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked) {
    using State = sys::FoundWorkDirectory::State;
    const bool hasRecord = present(found.access() / kRecordName);
    // Every commit holds the acquisition's lock: where this run holds it, a record shows a killed
    // commit, whoever holds the work directory's own lock.
    if (found.state() == State::Live && hasRecord && directoryLocked) found.disregardLock();
    if (found.state() == State::Live) {
        if (!hasRecord) return;
        if (undoer == Undoer::Commit && directoryLocked) {
            // Every commit holds the directory's lock, which this one holds.
            VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() +
                                          "': another run puts its outputs in place there and holds the commit "
                                          "record '" +
                                          (found.path() / kRecordName).string() + "'"));
        }
        noteCommitInProgress(directory);
        return;
    }
    if (found.state() == State::Unknown && !directoryLocked && undoer != Undoer::Commit) {
        if (hasRecord && undoer == Undoer::ReadingRun) {
            VEXO_LOG_WARN(logger()) << "Left the commit record '" << (found.path() / kRecordName).string()
                                    << "' as it is: the file system takes no locks, so another run's commit in "
                                       "progress cannot be told from a killed one; the next run that puts its "
                                       "outputs in place there undoes it";
        }
        return;
    }
    const auto stays = [&](const std::string& text) {
        // A run that writes nothing need not mend the outputs: it says in what state they are.
        if (undoer == Undoer::ReadingRun) {
            VEXO_LOG_WARN(logger()) << text;
            return;
        }
        VEXO_LOG_ERROR(logger()) << text;
        VEXO_THROW(std::runtime_error(text));
    };
    if (hasRecord) {
        ReadRecord read = readRecord(directory, found, outputNames);
        if (read.record) {
            if (const std::string failure = undo(*read.record, Steps()); !failure.empty()) {
                return stays(describeUnfinishedCommit(*read.record, failure));
            }
        } else if (const auto kept = keptCopiesIn(found.access()); !kept.empty()) {
            // What the record guarded is all that is left of the earlier outputs: it stays.
            return stays(describeUnusableRecord(directory, found, read.problem, kept, outputNames, read.readable));
        } else {
            VEXO_LOG_WARN(logger()) << "Removing '" << found.path().string()
                                    << "', whose commit record cannot be used (" << read.problem
                                    << "): it holds no kept copy of an earlier output";
        }
    } else if (const auto kept = keptCopiesIn(found.access());
               !kept.empty() && !pastCommitPoint(directory, found, outputNames, kept)) {
        // Removed before the commit point (by hand, or by a copy that skips it), the record no
        // longer tells which kept copy is the only earlier output.
        return stays(describeUnusableRecord(directory, found, "it is missing", kept, outputNames, {}));
    }
    found.remove();
}

}  // namespace

bool needsRecovery(const AcquisitionDirectory& listing, const std::vector<std::string>& finalNames) {
    return !listing.workDirectories().empty() || previous_layout::needsRecovery(listing, finalNames);
}

void recover(const fs::path& directory, const AcquisitionDirectory& listing,
             const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked) {
    previous_layout::recover(directory, listing, outputNames, undoer, directoryLocked);
    std::vector<std::unique_ptr<sys::FoundWorkDirectory>> others;
    // The run's own are undone first, so that another user's record is judged by the names as
    // the undoing leaves them.
    for (const auto& name : listing.workDirectories()) {
        auto found = std::make_unique<sys::FoundWorkDirectory>(directory, name);
        if (found->state() == sys::FoundWorkDirectory::State::NotOne) continue;
        if (!found->own()) {
            others.push_back(std::move(found));
            continue;
        }
        recoverOwnWorkDirectory(directory, *found, outputNames, undoer, directoryLocked);
    }
    for (const auto& found : others) {
        recoverAnotherUsersWorkDirectory(directory, *found, outputNames, undoer, directoryLocked);
    }
}

void checkEarlierOutputs(const fs::path& directory, const std::vector<std::string>& finalNames) {
    struct stat dir {};
    if (::stat(directory.c_str(), &dir) != 0) return;  // the renames say why
    const uid_t user = ::geteuid();
    const bool sticky = (dir.st_mode & S_ISVTX) != 0;
    const auto refuse = [&directory](const std::string& why) {
        VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() + "': " + why +
                                      sys::changedNothing(directory)));
    };
    for (const auto& name : finalNames) {
        struct stat output {};
        const bool regular = ::lstat((directory / name).c_str(), &output) == 0 && S_ISREG(output.st_mode);
        if (regular && sticky && user != 0 && user != dir.st_uid && output.st_uid != user) {
            refuse("the earlier output '" + name + "' belongs to " + sys::userText(output.st_uid) +
                   ", and in a directory with the sticky bit only its owner, the directory's owner or root may "
                   "rename it");
        }
        // The commit moves these along with the earlier output or removes them: only the run's
        // user's or the earlier output's own are its to take.
        for (const char* suffix : sqlite::kLogFiles) {
            struct stat f {};
            if (::lstat(withSuffix(directory / name, suffix).c_str(), &f) != 0 || f.st_uid == user ||
                (regular && f.st_uid == output.st_uid)) {
                continue;
            }
            refuse("'" + name + suffix + "' belongs to another user, " + sys::userText(f.st_uid) + "; it was left" +
                   (user == 0 ? ": remove it if it holds nothing of the earlier output"
                              : ", and only its owner, the directory's owner or root may remove it"));
        }
    }
}

}  // namespace vexo::zarn::commit
