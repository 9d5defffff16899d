// Judging another user's work directory by what its files show.

#include "another_users_records.hpp"

#include "commit_texts.hpp"
#include "record_format.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sys/acquisition_changes.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/sys/work_directory.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::zarn::commit {

namespace fs = std::filesystem;

namespace {

logging::Logger logger() { return logging::Logger::getLogger("vexo.zarn.PendingOutputs"); }

/// Whether the final name of `output` holds its new output as another user's killed commit left
/// it: a regular file with one link of the record's writer, with the recorded device and inode.
bool showsNewOutput(const Record& record, const RecordedOutput& output, uid_t writer) {
    struct stat st {};
    return output.made.known() && ::lstat(record.finalPath(output.finalName).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == writer &&
           FileId{st.st_dev, st.st_ino} == output.made;
}

/// Whether the kept copy of `output` is in the work directory as a regular file with one link.
bool keptCopyOf(const Record& record, const RecordedOutput& output) {
    struct stat kept {};
    return !output.kept.empty() && ::lstat(record.inWork(output.kept).c_str(), &kept) == 0 && S_ISREG(kept.st_mode) &&
           kept.st_nlink == 1;
}

/// The kept copies of `record` (as shown in texts) whose final names are empty.
std::vector<std::string> keptCopiesOverEmptyNames(const Record& record) {
    std::vector<std::string> names;
    for (const auto& o : record.outputs()) {
        if (keptCopyOf(record, o) && !present(record.finalPath(o.finalName))) names.push_back(record.shown(o.kept));
    }
    return names;
}

/// Whether `user` may read `directory`, as his run must to take its lock.
bool mayRead(uid_t user, const fs::path& directory) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) return false;
    if (user == 0) return true;
    if (user == st.st_uid) return (st.st_mode & S_IRUSR) != 0;
    if ((st.st_mode & S_IRGRP) != 0 && sys::isGroupMember(user, st.st_gid)) return true;
    return (st.st_mode & S_IROTH) != 0;
}

/// Calls `say` once per process for the work directory `found`: the start of a run and its
/// commit look at the same directory.
template <typename Say>
void noteOnce(const sys::FoundWorkDirectory& found, Say say) {
    static std::mutex notedMutex;
    static std::set<std::string> noted;
    std::lock_guard<std::mutex> guard(notedMutex);
    if (noted.insert(found.path().lexically_normal().string()).second) say();
}

}  // namespace

std::vector<RecordedOutput> shownLines(const Record& record, uid_t writer) {
    std::vector<RecordedOutput> shown;
    bool anyNew = false;
    for (const auto& o : record.outputs()) {
        const bool isNew = showsNewOutput(record, o, writer);
        // Anyone can make a file over a name that is empty, as every fresh acquisition's names
        // are: his kept copy there shows his commit only beside a new output of his.
        if (isNew || (keptCopyOf(record, o) && !present(record.finalPath(o.finalName)))) shown.push_back(o);
        anyNew = anyNew || isNew;
    }
    if (!anyNew) shown.clear();
    return shown;
}

void recoverAnotherUsersWorkDirectory(const fs::path& directory, const sys::FoundWorkDirectory& found,
                                      const std::vector<std::string>& outputNames, Undoer undoer,
                                      bool directoryLocked) {
    using State = sys::FoundWorkDirectory::State;
    // Where the file system takes no locks, a live commit cannot be told from a killed one.
    if (found.state() == State::Unknown || !present(found.access() / kRecordName)) return;
    const ReadRecord read = readRecord(directory, found, outputNames);
    std::vector<RecordedOutput> shown;
    if (read.record && read.writer == found.owner()) shown = shownLines(*read.record, found.owner());
    if (shown.empty()) {
        std::string why = "its commit record describes no commit of the outputs now there";
        if (!read.unread.empty()) {
            why = "its commit record " + read.unread;
        } else if (read.record && read.writer == found.owner()) {
            const auto alone = keptCopiesOverEmptyNames(*read.record);
            if (!alone.empty()) {
                noteOnce(found, [&] {
                    VEXO_LOG_WARN(logger())
                        << "Left the work directory '" << found.path().string() << "' of another user, "
                        << sys::userText(found.owner()) << ", as it is: it holds " << quotedList(alone)
                        << ", which its record names as kept copies of outputs whose names are empty, and no "
                           "new output of his stands at an output's name, so it shows no commit of his; it "
                           "stops nothing and stays until he removes it";
                });
                return;
            }
        }
        noteOnce(found, [&] {
            VEXO_LOG_INFO(logger()) << "Left the work directory '" << found.path().string() << "' of another user, "
                                    << sys::userText(found.owner()) << ", as it is: " << why;
        });
        return;
    }
    const Record record(directory, found.path(), found.access(), std::move(shown));
    // Every commit holds the acquisition's lock: where this run holds it, no commit of his is in
    // progress, whoever holds his directory's own lock, unless he may not read the directory and
    // so commits without that lock.
    const bool live = found.state() == State::Live && !(directoryLocked && mayRead(found.owner(), directory));
    if (undoer == Undoer::ReadingRun) {
        if (live) {
            noteCommitInProgress(directory);
        } else {
            VEXO_LOG_WARN(logger()) << "Left the outputs in '" << directory.string()
                                    << "' as they are: " << anotherUsersCommit(record, found.owner(), false);
        }
        return;
    }
    VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() + "': " +
                                  anotherUsersCommit(record, found.owner(), live) + sys::changedNothing(directory)));
}

}  // namespace vexo::zarn::commit
