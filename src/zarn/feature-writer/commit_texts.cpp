// The texts of killed commits and of work directories that stay.

#include "commit_texts.hpp"

#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/side_files.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/sys/work_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace vexo::zarn::commit {

namespace fs = std::filesystem;

namespace {

logging::Logger logger() { return logging::Logger::getLogger("vexo.zarn.PendingOutputs"); }

/// The steps that give the kept copy `kept` (reached as `keptAccess`, named `keptShown` in texts)
/// back to `finalName` by hand: what stands at the final name or at its companions' names is
/// moved aside first, unless it is the commit's own new output (`replacesNew`), which the rename
/// replaces; then the copy and each of its companions go back.
void giveBackByHand(std::vector<std::string>& steps, const fs::path& directory, const std::string& finalName,
                    const fs::path& keptAccess, const std::string& keptShown, bool replacesNew) {
    if (!replacesNew && present(directory / finalName)) steps.push_back("moving '" + finalName + "' aside");
    for (const char* suffix : sqlite::kLogFiles) {
        // A log beside the name would be read into the earlier database once it is back.
        if (present(withSuffix(directory / finalName, suffix))) {
            steps.push_back("moving '" + finalName + suffix + "' aside");
        }
    }
    steps.push_back("renaming '" + keptShown + "' back to '" + finalName + "'");
    for (const char* suffix : sqlite::kLogFiles) {
        if (present(withSuffix(keptAccess, suffix))) {
            steps.push_back("'" + keptShown + suffix + "' back to '" + finalName + suffix + "'");
        }
    }
}

/// "<steps>, then removing 'zarn.work-x' restores the earlier outputs", claiming nothing of the
/// names in `untold` (the record cannot tell what stands there) and not removing a work
/// directory while `staying` (kept copies the steps do not rename) are in it.
std::string restoredBy(const std::vector<std::string>& steps, const fs::path& work,
                       const std::vector<std::string>& untold = {}, const std::vector<std::string>& staying = {}) {
    std::string text;
    for (std::size_t i = 0; i < steps.size(); ++i) text += (i == 0 ? "" : " and ") + steps[i];
    if (staying.empty()) {
        text += (text.empty() ? "" : ", then ") + std::string("removing '") + work.filename().string() + "'";
    }
    text += " restores the earlier outputs";
    if (!untold.empty()) text += " but " + quotedList(untold) + ", which the record cannot tell as new or earlier";
    if (!staying.empty()) {
        text += std::string(untold.empty() ? " but " : ", and ") + quotedList(staying) + ", whose earlier " +
                (staying.size() == 1 ? "one stays" : "ones stay") + " kept in '" + work.filename().string() + "'";
    }
    return text;
}

/// The outputs of `record` whose final name holds a file that is not the commit's while their
/// earlier one is still kept: the undoing cannot go on until that file is moved aside.
std::vector<std::string> takenNames(const Record& record) {
    std::vector<std::string> names;
    for (const auto& o : record.outputs()) {
        if (!o.kept.empty() && present(record.inWork(o.kept)) && atFinal(record, o) == AtFinal::Other) {
            names.push_back(o.finalName);
        }
    }
    return names;
}

/// Whether `name` in `directory` holds a file of this user with one link that a readable line of
/// a record that cannot be used names, device and inode, as the new output of a line without an
/// earlier one: no damage to a record makes up the inode of a file that stands.
bool newOutputAt(const fs::path& directory, const std::string& name, const std::vector<RecordedOutput>& readable) {
    struct stat st {};
    if (::lstat((directory / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid()) {
        return false;
    }
    return std::any_of(readable.begin(), readable.end(), [&](const RecordedOutput& o) {
        return o.finalName == name && o.kept.empty() && o.made.known() && o.made == FileId{st.st_dev, st.st_ino};
    });
}

/// Who may move the files at `names` aside where this user may not (in a directory with the
/// sticky bit, another user's file: its owner, the directory's owner or root); empty where this
/// user may.
std::string othersAt(const Record& record, const std::vector<std::string>& names) {
    struct stat dir {};
    const uid_t user = ::geteuid();
    if (user == 0 || ::stat(record.directory().c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 ||
        dir.st_uid == user) {
        return {};
    }
    for (const auto& name : names) {
        struct stat st {};
        if (::lstat(record.finalPath(name).c_str(), &st) == 0 && st.st_uid != user) {
            return "its owner, " + sys::userText(st.st_uid) + ", the directory's owner or root";
        }
    }
    return {};
}

std::mutex warnedMutex;
std::set<std::string> warnedDirectories;  // those whose lack of locks a WARN has named

}  // namespace

std::string quotedList(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "'" : ", '") + n + "'";
    return text;
}

std::string describeOutputs(const Record& record) {
    std::string text;
    for (const auto& o : record.outputs()) {
        const AtFinal at = atFinal(record, o);
        text += " '" + o.finalName + "' ";
        if (!o.kept.empty() && present(record.inWork(o.kept))) {
            text += std::string(at == AtFinal::New      ? "is new"
                                : at == AtFinal::Absent ? "is absent"
                                                        : "holds a file that is not this commit's") +
                    ", the earlier one is kept as '" + record.shown(o.kept) + "';";
        } else if (!o.kept.empty()) {
            text += at == AtFinal::New ? "is new, and its earlier one is kept nowhere;" : "is the earlier one;";
        } else if (at == AtFinal::New) {
            text += "is new (no earlier one);";
        } else {
            text += at == AtFinal::Other ? "is there, no output of this commit;" : "is absent as before;";
        }
    }
    return text;
}

std::string mendByHand(const Record& record) {
    std::vector<std::string> steps;
    std::set<std::string> renamed;
    for (const auto& o : record.outputs()) {
        const AtFinal at = atFinal(record, o);
        if (!o.kept.empty() && present(record.inWork(o.kept))) {
            giveBackByHand(steps, record.directory(), o.finalName, record.inWork(o.kept), record.shown(o.kept),
                           at == AtFinal::New);
            renamed.insert(o.kept);
        } else if (at == AtFinal::New) {
            steps.push_back("removing '" + o.finalName + "'");
        }
    }
    // Another user's record tells only the lines his files show: a kept copy of another line
    // stays in his work directory, which the mend then leaves.
    std::vector<std::string> staying;
    for (const auto& copy : keptCopiesIn(record.inWork(""))) {
        if (renamed.count(copy.name) == 0) staying.push_back(copy.finalName);
    }
    return restoredBy(steps, record.work(), {}, staying);
}

std::string anotherUsersCommit(const Record& record, uid_t writer, bool live) {
    const std::string who = sys::userText(writer);
    if (live) {
        return "another run of " + who +
               " puts its outputs in place there, or was killed doing so: his work "
               "directory '" +
               record.work().filename().string() +
               "' is held by a process and holds its "
               "record, outputs now:" +
               describeOutputs(record) + " it stays while that process holds it";
    }
    struct stat dir {};
    const bool directoryOwner = ::stat(record.directory().c_str(), &dir) == 0 && dir.st_uid == ::geteuid();
    std::string text = "the commit of the outputs by another user, " + who + ", was killed: his work directory '" +
                       record.work().filename().string() +
                       "' holds its record, outputs now:" + describeOutputs(record) +
                       " his next run on the acquisition undoes it";
    if (::geteuid() == 0) {
        text += "; as root, " + mendByHand(record);
    } else {
        text += "; root can undo it by hand: " + mendByHand(record);
        if (directoryOwner) {
            text +=
                "; the directory is yours, but only he or root may move files out of his work directory: ask "
                "him to run on the acquisition again or root to do it";
        }
    }
    return text;
}

std::string describeUnusableRecord(const fs::path& directory, const sys::FoundWorkDirectory& found,
                                   const std::string& problem, const std::vector<KeptCopy>& kept,
                                   const std::vector<std::string>& outputNames,
                                   const std::vector<RecordedOutput>& readable) {
    const std::string work = found.path().filename().string();
    std::string text = "Cannot use the commit record '" + (found.path() / kRecordName).string() + "' (" + problem +
                       "), and its work directory holds earlier outputs, outputs now:";
    std::vector<std::string> steps, untold;
    std::vector<std::string> names = outputNames;
    for (const auto& copy : kept) {
        if (std::find(names.begin(), names.end(), copy.finalName) == names.end()) names.push_back(copy.finalName);
    }
    for (const auto& name : names) {
        const fs::path at = directory / name;
        bool keptHere = false;
        for (const auto& copy : kept) {
            if (copy.finalName != name) continue;
            keptHere = true;
            const std::string shown = (fs::path(work) / copy.name).string();
            text += " '" + name + "' " + (present(at) ? "holds a file" : "is absent") +
                    ", an earlier one is kept as '" + shown + "';";
            giveBackByHand(steps, directory, name, found.access() / copy.name, shown, false);
        }
        if (keptHere) continue;
        if (!present(at)) {
            text += " '" + name + "' is absent, and no earlier one is kept;";
        } else if (newOutputAt(directory, name, readable)) {
            text += " '" + name + "' is new (no earlier one);";
            steps.push_back("removing '" + name + "'");
        } else if (temporaryIn(found.access(), name)) {
            text += " '" + name + "' is the earlier one;";
        } else {
            text += " '" + name + "' holds a file that the record cannot tell as new or earlier;";
            untold.push_back(name);
        }
    }
    return text + " the work directory '" + found.path().string() + "' stays with everything in it; " +
           restoredBy(steps, found.path(), untold) + "; removing '" + work + "' alone keeps the outputs now there";
}

std::string describeUnfinishedCommit(const Record& record, const std::string& reason) {
    const auto taken = takenNames(record);
    const std::string next = taken.empty() ? "the next run that can write the directory finishes undoing the commit"
                                           : "once " + quotedList(taken) + (taken.size() == 1 ? " is" : " are") +
                                                 " moved aside, the next run that can write the directory finishes "
                                                 "undoing the commit";
    std::string text = "Cannot undo the commit of the outputs in '" + record.directory().string() + "' (" + reason +
                       "), outputs now:" + describeOutputs(record) + " the record '" + record.shownPath().string() +
                       "' stays, and " + next + "; " + mendByHand(record);
    // Another user's file at a name may be moved aside only by those the directory lets: the
    // outputs now there are the other way out.
    if (const auto owners = othersAt(record, taken); !owners.empty()) {
        text += " (moving " + quotedList(taken) + " aside needs " + owners + ")";
    }
    if (!taken.empty()) {
        text += "; removing '" + record.work().filename().string() + "' alone keeps the outputs now there";
    }
    return text;
}

bool warnedWithoutLocks(const fs::path& directory) {
    std::lock_guard<std::mutex> lock(warnedMutex);
    return warnedDirectories.count(directory.lexically_normal().string()) != 0;
}

bool warnWithoutLocks(const fs::path& directory, int error) {
    {
        std::lock_guard<std::mutex> lock(warnedMutex);
        if (!warnedDirectories.insert(directory.lexically_normal().string()).second) return false;
    }
    VEXO_LOG_WARN(logger()) << "Writing the outputs in '" << directory.string()
                            << "' without file locks: " << std::strerror(error)
                            << "; on such a file system only one run at a time may work on an acquisition";
    return true;
}

void noteCommitInProgress(const fs::path& directory) {
    VEXO_LOG_INFO(logger()) << "Another run puts its outputs in place in '" << directory.string()
                            << "': its commit record and kept copies stay";
}

}  // namespace vexo::zarn::commit
