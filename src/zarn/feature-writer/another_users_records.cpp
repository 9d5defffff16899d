// Judging another user's work directory by what its files show.

#include "another_users_records.hpp"

#include "commit_texts.hpp"
#include "record_format.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/sys/work_directory.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <stdexcept>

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

}  // namespace

std::vector<RecordedOutput> shownLines(const Record& record, uid_t writer) {
    std::vector<RecordedOutput> shown;
    for (const auto& o : record.outputs()) {
        const bool isNew = showsNewOutput(record, o, writer);
        struct stat kept {};
        const bool keptCopy = !o.kept.empty() && ::lstat(record.inWork(o.kept).c_str(), &kept) == 0 &&
                              S_ISREG(kept.st_mode) && kept.st_nlink == 1;
        if (isNew || (keptCopy && !present(record.finalPath(o.finalName)))) shown.push_back(o);
    }
    return shown;
}

void recoverAnotherUsersWorkDirectory(const fs::path& directory, const sys::FoundWorkDirectory& found,
                                      const std::vector<std::string>& outputNames, Undoer undoer) {
    using State = sys::FoundWorkDirectory::State;
    // Where the file system takes no locks, a live commit cannot be told from a killed one.
    if (found.state() == State::Unknown || !present(found.access() / kRecordName)) return;
    const ReadRecord read = readRecord(directory, found, outputNames);
    std::vector<RecordedOutput> shown;
    if (read.record && read.writer == found.owner()) shown = shownLines(*read.record, found.owner());
    if (shown.empty()) {
        // Once per process: the start of a run and its commit look at the same directory.
        static std::mutex notedMutex;
        static std::set<std::string> noted;
        std::lock_guard<std::mutex> guard(notedMutex);
        if (noted.insert(found.path().lexically_normal().string()).second) {
            VEXO_LOG_INFO(logger()) << "Left the work directory '" << found.path().string() << "' of another user, "
                                    << sys::userText(found.owner())
                                    << ", as it is: its commit record describes no commit of the outputs now there";
        }
        return;
    }
    const Record record(directory, found.path(), found.access(), std::move(shown));
    const bool live = found.state() == State::Live;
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
                                  anotherUsersCommit(record, found.owner(), live) + "; this run changed nothing"));
}

}  // namespace vexo::zarn::commit
