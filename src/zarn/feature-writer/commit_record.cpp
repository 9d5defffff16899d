// The commit record: its text, writing, reading, and the undoing of an unfinished commit.

#include "commit_record.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sys/directory_lock.hpp"
#include "vexo/sys/locked_temporary.hpp"
#include "vexo/sys/parse_number.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

namespace vexo::zarn::commit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "zarn commit 1";

logging::Logger logger() { return logging::Logger::getLogger("vexo.zarn.PendingOutputs"); }

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        const char c = text[i];
        if (c == '\\') {
            out += '\\';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

/// The outputs of a record's text, or why it is no record this program wrote.
struct Parsed {
    std::optional<std::vector<RecordedOutput>> outputs;
    std::string problem;
};

Parsed parseRecord(const std::string& text) {
    if (text.compare(0, std::strlen(kHeader) + 1, std::string(kHeader) + "\n") != 0) {
        return {std::nullopt, "its first line is not '" + std::string(kHeader) + "'"};
    }
    // The writer ends every line; a record that does not end so was cut.
    if (text.back() != '\n') return {std::nullopt, "its last line is cut"};
    std::vector<RecordedOutput> outputs;
    std::istringstream in(text.substr(std::strlen(kHeader) + 1));
    int number = 1;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (!line.empty() && line.back() == '\t') fields.emplace_back();
        const auto malformed = [number] { return Parsed{std::nullopt, fmt::format("line {} is malformed", number)}; };
        if (fields.size() != 4 || (fields[0] != "earlier" && fields[0] != "none")) return malformed();
        const auto finalName = unescaped(fields[1]);
        const auto temporary = unescaped(fields[2]);
        const auto kept = unescaped(fields[3]);
        if (!finalName || !temporary || !kept || !isPlainName(*finalName)) return malformed();
        // Only names numbered from their final name may a record make the commit or its undoing
        // rename or remove.
        if (!temporary->empty() && !AcquisitionDirectory::isNumbered(*temporary, *finalName, ".new-")) {
            return malformed();
        }
        if ((fields[0] == "earlier") != !kept->empty()) return malformed();
        if (!kept->empty() && !AcquisitionDirectory::isNumbered(*kept, *finalName, kKeptInfix)) return malformed();
        outputs.push_back({*finalName, *temporary, *kept});
    }
    return {std::move(outputs), {}};
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "'" : ", '") + n + "'";
    return text;
}

}  // namespace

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

Record::Record(fs::path directory, std::vector<RecordedOutput> outputs, int lockFd, uid_t owner)
    : directory_(std::move(directory)), outputs_(std::move(outputs)), lockFd_(lockFd), owner_(owner) {}

Record::~Record() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::unique_ptr<Record> writeRecord(const fs::path& directory, std::vector<RecordedOutput> outputs,
                                    const Steps& steps) {
    const fs::path path = directory / kRecordName;
    // Where the file system takes no locks, the record is written without one.
    auto made = sys::createLockedTemporary(path, sys::numberedName(".new-"), 0600, {},
                                           [&](int error) { warnWithoutLocks(directory, error); });
    if (!made)
        throw fs::filesystem_error("Cannot write the commit record", path, {made.error(), std::generic_category()});
    const fs::path temporary = made.path();
    const int fd = made.fd();
    auto record = std::make_unique<Record>(directory, std::move(outputs), made.release(), ::geteuid());
    std::string text = std::string(kHeader) + "\n";
    for (const auto& o : record->outputs()) {
        text += std::string(o.kept.empty() ? "none" : "earlier") + "\t" + escaped(o.finalName) + "\t" +
                escaped(o.temporary) + "\t" + escaped(o.kept) + "\n";
    }
    int error = 0;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = errno ? errno : EIO;
    if (error == 0) error = renameFile(temporary, path, 1, steps);
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw fs::filesystem_error("Cannot write the commit record", path, {error, std::generic_category()});
    }
    steps.done(1);
    return record;
}

namespace {

/// What has a name of the directory, not following a link.
struct FileAt {
    bool present = false;
    struct stat st {};
    bool regular() const { return present && S_ISREG(st.st_mode); }
};

FileAt fileAt(const fs::path& path) {
    FileAt f;
    f.present = ::lstat(path.c_str(), &f.st) == 0;
    return f;
}

/// Whose files the undoing of a record may take.
struct Owners {
    uid_t record;     // the record's writer: its temporaries and new outputs are this user's
    uid_t directory;  // the directory's owner
    bool sticky;      // the directory has the sticky bit

    /// A regular file of the record's owner: the commit's temporary or new output.
    bool own(const FileAt& f) const { return f.regular() && f.st.st_uid == record; }
    /// A kept copy (or companion) the undoing may rename back. It has the earlier output's owner,
    /// the directory's when root replaced a user's outputs; without the sticky bit whoever may
    /// write the directory may rename the outputs anyway. Its mode is the outputs' own, so group
    /// and others may write it under the owner's umask.
    bool keptCopy(const FileAt& f) const {
        return f.regular() && (!sticky || f.st.st_uid == record || (record == 0 && f.st.st_uid == directory));
    }
};

Owners ownersOf(const Record& record) {
    struct stat dir {};
    if (::stat(record.directory().c_str(), &dir) != 0) return {record.owner(), record.owner(), true};
    return {record.owner(), dir.st_uid, (dir.st_mode & S_ISVTX) != 0};
}

/// Whether what stands at `output`'s final name is the new output of the record's commit: a
/// `none` line's final name, a regular file of the record's owner, with no regular file of the
/// record's owner left at the temporary's name (a file put there after a kill before the rename
/// is not the commit's).
bool isNewOutput(const Record& record, const RecordedOutput& output, const Owners& owners) {
    return output.kept.empty() && !output.temporary.empty() && owners.own(fileAt(record.at(output.finalName))) &&
           !owners.own(fileAt(record.at(output.temporary)));
}

/// What the undoing of one output did, for its records.
struct GivenBack {
    int failure = 0;                // the first errno
    bool kept = false;              // the earlier output was given back
    bool removed = false;           // the new output was removed
    bool stays = false;             // a file that is not the commit's stays at a `none` line's name
    std::vector<std::string> left;  // another user's files at the commit's names, left as they are
};

/// Moves the kept copy of `output` (and its companions) back to its final name, or removes a
/// new output that had no earlier one, then the temporary with its companions; files of other
/// users at those names are left.
GivenBack giveBack(const Record& record, const RecordedOutput& output, const Owners& owners, const Steps& steps) {
    GivenBack done;
    const auto note = [&done](int error) {
        if (done.failure == 0) done.failure = error;
    };
    const fs::path finalPath = record.at(output.finalName);
    const auto keptCompanions = AcquisitionDirectory::companions(AcquisitionDirectory::Kind::Kept);
    if (!output.kept.empty()) {
        const fs::path kept = record.at(output.kept);
        if (present(kept)) {
            note(renameFile(kept, finalPath, Steps::kUndo, steps));
            done.kept = true;
        }
        for (const char* suffix : keptCompanions) {
            if (present(withSuffix(kept, suffix))) {
                note(renameFile(withSuffix(kept, suffix), withSuffix(finalPath, suffix), Steps::kUndo, steps));
            } else if (const FileAt f = fileAt(withSuffix(finalPath, suffix)); f.present && !owners.own(f)) {
                done.left.push_back(output.finalName + suffix);
            }
        }
    } else if (isNewOutput(record, output, owners)) {
        note(removeFile(finalPath, Steps::kUndo, steps));
        done.removed = true;
        for (const char* suffix : keptCompanions) {
            const FileAt f = fileAt(withSuffix(finalPath, suffix));
            if (owners.own(f)) {
                note(removeFile(withSuffix(finalPath, suffix), Steps::kUndo, steps));
            } else if (f.present) {
                done.left.push_back(output.finalName + suffix);
            }
        }
    } else {
        done.stays = present(finalPath);
    }
    if (!output.temporary.empty()) {
        std::vector<std::string> names = {output.temporary};
        for (const char* suffix : AcquisitionDirectory::companions(AcquisitionDirectory::Kind::Temporary)) {
            names.push_back(output.temporary + suffix);
        }
        for (const auto& name : names) {
            const FileAt f = fileAt(record.at(name));
            if (owners.own(f)) {
                note(removeFile(record.at(name), Steps::kUndo, steps));
            } else if (f.present) {
                done.left.push_back(name);
            }
        }
    }
    return done;
}

/// "'a' belongs to another user; it was left", for the files an undoing left.
std::string leftText(const std::vector<std::string>& left) {
    return quotedList(left) +
           (left.size() == 1 ? " belongs to another user; it was left" : " belong to other users; they were left");
}

}  // namespace

std::string undo(const Record& record, const Steps& steps) {
    const Owners owners = ownersOf(record);
    int failure = 0;
    std::vector<std::string> givenBack, removed, stays, left;
    for (auto it = record.outputs().rbegin(); it != record.outputs().rend(); ++it) {
        const GivenBack done = giveBack(record, *it, owners, steps);
        if (done.failure != 0 && failure == 0) failure = done.failure;
        if (done.kept) givenBack.insert(givenBack.begin(), it->finalName);
        if (done.removed) removed.insert(removed.begin(), it->finalName);
        if (done.stays) stays.insert(stays.begin(), it->finalName);
        left.insert(left.begin(), done.left.begin(), done.left.end());
    }
    if (!left.empty()) VEXO_LOG_WARN(logger()) << leftText(left);
    if (failure == 0) failure = removeFile(record.path(), Steps::kUndo, steps);
    if (failure != 0) return std::strerror(failure);
    std::string text = "Undid the unfinished commit of the outputs in '" + record.directory().string() + "'";
    std::string said;
    if (!givenBack.empty()) said += "gave back the earlier " + quotedList(givenBack);
    if (!removed.empty()) said += std::string(said.empty() ? "" : "; ") + "removed the new " + quotedList(removed);
    if (said.empty()) said = "nothing had been replaced yet";
    if (!stays.empty()) said += "; " + quotedList(stays) + " stays: no output of this commit";
    VEXO_LOG_INFO(logger()) << text << ": " << said;
    return {};
}

namespace {

/// "'<a>' is new, the earlier one is kept as '<a>.kept-<n>'; '<b>' is the earlier one;", as the
/// record says of each of its outputs and by the rules of its undoing.
std::string describeOutputs(const Record& record) {
    const Owners owners = ownersOf(record);
    std::string text;
    for (const auto& o : record.outputs()) {
        const bool kept = !o.kept.empty() && present(record.at(o.kept));
        const bool atName = present(record.at(o.finalName));
        text += " '" + o.finalName + "' ";
        if (kept) {
            text += std::string(atName ? "is new" : "is absent") + ", the earlier one is kept as '" + o.kept + "';";
        } else if (!o.kept.empty()) {
            text += "is the earlier one;";
        } else if (isNewOutput(record, o, owners)) {
            text += "is new (no earlier one);";
        } else {
            text += atName ? "is there, no output of this commit;" : "is absent as before;";
        }
    }
    return text;
}

/// Whether `f` belongs to the user this process runs as; for root also the directory's owner's,
/// whose outputs a run of root keeps under that user.
bool isRunUsers(const FileAt& f, const struct stat& dir) {
    const uid_t user = ::geteuid();
    return f.st.st_uid == user || (user == 0 && f.st.st_uid == dir.st_uid);
}

/// A kept copy that renaming back would restore, or why it is not one.
struct KeptCopy {
    std::string name;
    std::string notThis;  // empty: it restores an earlier output
};

/// The kept copies of `output` in the listing: the latest one of the run's user restores the
/// earlier output; any other is named with the reason it is not to be renamed back.
std::vector<KeptCopy> keptCopiesOf(const AcquisitionDirectory& listing, const fs::path& directory,
                                   const std::string& output, const struct stat& dir) {
    std::vector<KeptCopy> copies;
    std::optional<std::size_t> latest;
    struct timespec latestTime {};
    for (const auto& name : listing.named(output, AcquisitionDirectory::Kind::Kept)) {
        const FileAt f = fileAt(directory / name);
        if (!f.present) continue;
        KeptCopy copy{name, {}};
        if (!f.regular()) {
            copy.notThis = S_ISLNK(f.st.st_mode) ? "is a symbolic link" : "is not a regular file";
        } else if (!isRunUsers(f, dir)) {
            copy.notThis = "belongs to another user, " + sys::userText(f.st.st_uid);
        } else {
            // A rename changes the time of the file's inode: the latest is the latest commit's.
            const auto& t = f.st.st_ctim;
            if (!latest || t.tv_sec > latestTime.tv_sec ||
                (t.tv_sec == latestTime.tv_sec && t.tv_nsec > latestTime.tv_nsec)) {
                if (latest) copies[*latest].notThis = "is an older kept copy";
                latest = copies.size();
                latestTime = t;
            } else {
                copy.notThis = "is an older kept copy";
            }
        }
        copies.push_back(std::move(copy));
    }
    return copies;
}

/// What stands at each of `outputNames` and which kept copies lie beside it, for a record whose
/// word is not taken.
std::string describeDirectory(const AcquisitionDirectory& listing, const fs::path& directory,
                              const std::vector<std::string>& outputNames) {
    struct stat dir {};
    ::stat(directory.c_str(), &dir);
    std::string text;
    for (const auto& name : outputNames) {
        text += " '" + name + "' " + (present(directory / name) ? "is there" : "is absent");
        std::vector<std::string> copies;
        for (const auto& c : keptCopiesOf(listing, directory, name, dir)) {
            copies.push_back(c.notThis.empty() ? "'" + c.name + "'" : "'" + c.name + "' (" + c.notThis + ")");
        }
        if (!copies.empty()) {
            text += ", kept beside it: ";
            for (std::size_t i = 0; i < copies.size(); ++i) text += (i == 0 ? "" : ", ") + copies[i];
        }
        text += ";";
    }
    return text;
}

/// How the user mends what a record that is not this run's to undo left: who owns the record and
/// who may remove it, which kept copies to rename back to restore the earlier outputs (only the
/// run's user's, the latest of each output), and what removing the record alone leaves.
std::string remedy(const AcquisitionDirectory& listing, const fs::path& directory,
                   const std::vector<std::string>& outputNames) {
    struct stat dir {};
    ::stat(directory.c_str(), &dir);
    std::string text;
    if (const FileAt record = fileAt(directory / kRecordName); record.present) {
        text = "the record belongs to " + sys::userText(record.st.st_uid);
        const uid_t user = ::geteuid();
        const bool sticky = (dir.st_mode & S_ISVTX) != 0;
        const bool mayRemove = ::access(directory.c_str(), W_OK | X_OK) == 0 &&
                               (!sticky || user == 0 || user == record.st.st_uid || user == dir.st_uid);
        if (!mayRemove) text += ", and only its writer, the directory's owner or root may remove it";
        text += "; ";
    }
    std::vector<std::string> restores, others, states;
    bool anyKept = false;
    for (const auto& name : outputNames) {
        bool restored = false;
        for (const auto& c : keptCopiesOf(listing, directory, name, dir)) {
            anyKept = true;
            if (c.notThis.empty()) {
                restores.push_back("'" + c.name + "' back to '" + name + "'");
                // The earlier database's log goes back with it.
                for (const char* suffix : AcquisitionDirectory::companions(AcquisitionDirectory::Kind::Kept)) {
                    if (present(directory / (c.name + suffix))) {
                        restores.push_back("'" + c.name + suffix + "' back to '" + name + suffix + "'");
                    }
                }
                restored = true;
            } else {
                others.push_back("'" + c.name + "' " + c.notThis);
            }
        }
        const bool atName = present(directory / name);
        states.push_back("'" + name + "' " + (!atName ? "absent" : restored ? "new" : "the earlier one"));
    }
    const auto joined = [](const std::vector<std::string>& parts, const char* separator) {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
        return out;
    };
    if (!restores.empty()) {
        text += "renaming " + joined(restores, " and ") + " and then removing the record restores the earlier outputs";
        if (!others.empty()) text += " (" + joined(others, ", ") + ", not to be renamed back)";
        text += "; removing the record alone keeps";
    } else {
        if (!others.empty()) text += joined(others, ", ") + ", not to be renamed back; ";
        text += "removing the record keeps";
    }
    text += " the outputs as they are now: " + joined(states, ", ");
    if (anyKept) text += ", and lets the next run remove the kept copies";
    return text;
}

}  // namespace

std::string describeUnfinishedCommit(const Record& record, const std::string& reason) {
    return "Cannot undo the commit of the outputs in '" + record.directory().string() + "' (" + reason +
           "), outputs now:" + describeOutputs(record) + " the record '" + record.path().string() +
           "' stays, and the next run that can write the directory finishes undoing the commit";
}

bool needsRecovery(const AcquisitionDirectory& listing, const std::vector<std::string>& finalNames) {
    if (listing.holds(kRecordName)) return true;
    return std::any_of(finalNames.begin(), finalNames.end(), [&](const std::string& f) {
        return !listing.withCompanions(f, AcquisitionDirectory::Kind::Kept).empty();
    });
}

namespace {

std::mutex warnedMutex;
std::set<std::string> warnedDirectories;  // those whose lack of locks a WARN has named

}  // namespace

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

void checkEarlierOutputs(const fs::path& directory, const std::vector<std::string>& finalNames) {
    struct stat dir {};
    if (::stat(directory.c_str(), &dir) != 0) return;  // the renames say why
    const uid_t user = ::geteuid();
    const bool sticky = (dir.st_mode & S_ISVTX) != 0;
    const auto refuse = [&directory](const std::string& why) {
        VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() + "': " + why +
                                      "; this run changed nothing"));
    };
    for (const auto& name : finalNames) {
        const FileAt output = fileAt(directory / name);
        if (output.regular() && sticky && user != 0 && user != dir.st_uid && output.st.st_uid != user) {
            refuse("the earlier output '" + name + "' belongs to " + sys::userText(output.st.st_uid) +
                   ", and in a directory with the sticky bit only its owner, the directory's owner or root may "
                   "rename it");
        }
        // The commit renames these along with the earlier output or removes them: only the run's
        // user's or the earlier output's own are its to take.
        for (const char* suffix : AcquisitionDirectory::companions(AcquisitionDirectory::Kind::Kept)) {
            const FileAt f = fileAt(withSuffix(directory / name, suffix));
            if (!f.present || f.st.st_uid == user || (output.regular() && f.st.st_uid == output.st.st_uid)) continue;
            refuse("'" + name + suffix + "' belongs to another user, " + sys::userText(f.st.st_uid) +
                   "; it was left, and only its owner, the directory's owner or root may remove it");
        }
    }
}

namespace {

/// What stands at the record's name, and whether this run may undo it.
struct Found {
    enum class Kind {
        None,      // no record
        Undoable,  // a record of this run's user, of this acquisition's outputs, whose writer is gone
        Held,      // its writer lives
        Unknown,   // otherwise undoable, but the file system takes no locks: its writer may live
        Foreign,   // any other: `reason` says why
    } kind = Kind::None;
    std::unique_ptr<Record> record;  // Undoable and Unknown; Foreign once its names are the outputs'
    std::string reason;              // Foreign: why it is not undone; Unknown: the lock's refusal
};

Found foreign(std::string reason, std::unique_ptr<Record> record = nullptr) {
    return {Found::Kind::Foreign, std::move(record), std::move(reason)};
}

/// Why the file `name` may not be touched by the undoing of a record; empty when it may (also
/// when it is not there). Another user's file at a temporary's name is no reason: it is left.
std::string whyUntouchable(const Record& record, const std::string& name, const Owners& owners, bool renamed,
                           bool temporary) {
    const FileAt f = fileAt(record.at(name));
    if (!f.present) return {};
    if (temporary && f.st.st_uid != owners.record) return {};
    if (S_ISLNK(f.st.st_mode)) return "'" + name + "' is a symbolic link";
    if (S_ISDIR(f.st.st_mode)) return "'" + name + "' is a directory";
    if (!S_ISREG(f.st.st_mode)) return "'" + name + "' is not a regular file";
    if (renamed && !owners.keptCopy(f)) return "'" + name + "' belongs to another user";
    return {};
}

/// Why the undoing of `record` may not touch what it names; empty when it may.
std::string whyUntouchable(const Record& record) {
    const Owners owners = ownersOf(record);
    const auto keptCompanions = AcquisitionDirectory::companions(AcquisitionDirectory::Kind::Kept);
    for (const auto& o : record.outputs()) {
        std::vector<std::tuple<std::string, bool, bool>> names = {{o.finalName, false, false}};
        if (!o.kept.empty()) {
            names.emplace_back(o.kept, true, false);
            for (const char* suffix : keptCompanions) {
                names.emplace_back(o.kept + suffix, true, false);
                // The earlier output's journal goes back onto its name only over the owner's file.
                if (present(record.at(o.kept + suffix))) {
                    const FileAt f = fileAt(record.at(o.finalName + suffix));
                    if (f.present && !owners.own(f)) return "'" + o.finalName + suffix + "' belongs to another user";
                }
            }
        }
        if (!o.temporary.empty()) {
            names.emplace_back(o.temporary, false, true);
            for (const char* suffix : AcquisitionDirectory::companions(AcquisitionDirectory::Kind::Temporary)) {
                names.emplace_back(o.temporary + suffix, false, true);
            }
        }
        for (const auto& [name, renamed, temporary] : names) {
            if (auto why = whyUntouchable(record, name, owners, renamed, temporary); !why.empty()) return why;
        }
    }
    return {};
}

/// The whole text behind `fd`, at most `limit` bytes; nullopt when larger or unreadable.
std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::nullopt;
    }
}

/// Closes a descriptor unless it was handed on.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

Found inspect(const fs::path& directory, const std::vector<std::string>& outputNames) {
    const fs::path path = directory / kRecordName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return {};
    if (fd < 0 && errno == ELOOP) return foreign("it is a symbolic link");
    if (fd < 0) return foreign(std::string("it cannot be read (") + std::strerror(errno) + ")");
    Descriptor descriptor{fd};
    struct stat st {};
    struct stat dir {};
    if (::fstat(fd, &st) != 0 || ::stat(directory.c_str(), &dir) != 0) {
        return foreign(std::string("it cannot be read (") + std::strerror(errno) + ")");
    }
    if (S_ISDIR(st.st_mode)) return foreign("it is a directory");
    if (!S_ISREG(st.st_mode)) return foreign("it is not a regular file");
    int lockRefusal = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (!sys::isLockUnsupported(errno)) return {Found::Kind::Held, nullptr, {}};
        lockRefusal = errno;
    }
    const uid_t user = ::geteuid();
    if (st.st_uid != user && !(user == 0 && st.st_uid == dir.st_uid)) {
        return foreign(fmt::format("it was written by another user (user id {})", st.st_uid));
    }
    const bool sticky = (dir.st_mode & S_ISVTX) != 0;
    if (sticky && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return foreign("others than its owner may write it in a directory with the sticky bit");
    }
    const auto text = readAll(fd, 1 << 20);
    if (!text) return foreign("it cannot be read whole");
    Parsed parsed = parseRecord(*text);
    if (!parsed.outputs) return foreign("it is not a record this program writes: " + parsed.problem);
    std::set<std::string> named;
    for (const auto& o : *parsed.outputs) {
        if (std::find(outputNames.begin(), outputNames.end(), o.finalName) == outputNames.end()) {
            return foreign("it names '" + o.finalName + "', not an output of this acquisition");
        }
        if (!named.insert(o.finalName).second) return foreign("it names '" + o.finalName + "' twice");
    }
    auto record = std::make_unique<Record>(directory, std::move(*parsed.outputs), descriptor.release(), st.st_uid);
    if (const auto why = whyUntouchable(*record); !why.empty()) return foreign(why, std::move(record));
    if (lockRefusal != 0) return {Found::Kind::Unknown, std::move(record), std::strerror(lockRefusal)};
    return {Found::Kind::Undoable, std::move(record), {}};
}

/// The error of a commit that finds a record it may not take where it must write its own.
[[noreturn]] void refuseCommit(const AcquisitionDirectory& listing, const fs::path& directory,
                               const std::vector<std::string>& outputNames, const Found& found) {
    const fs::path path = directory / kRecordName;
    if (found.kind == Found::Kind::Held) {
        VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() +
                                      "': another run puts its outputs in place there and holds the commit record '" +
                                      path.string() + "'"));
    }
    VEXO_THROW(std::runtime_error(
        "Cannot put the outputs in place in '" + directory.string() + "': the commit record '" + path.string() +
        "' is not this run's to undo (" + found.reason + "), outputs now:" +
        (found.record ? describeOutputs(*found.record) : describeDirectory(listing, directory, outputNames)) + " " +
        remedy(listing, directory, outputNames) + "; this run changed nothing"));
}

}  // namespace

void recover(const fs::path& directory, const AcquisitionDirectory& listing,
             const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked) {
    listing.removeAbandonedTemporaries({kRecordName});
    Found found = inspect(directory, outputNames);
    const fs::path path = directory / kRecordName;
    // A commit must write its record where this one stands: only one it may take can go.
    if (found.kind == Found::Kind::Held || found.kind == Found::Kind::Foreign) {
        if (undoer == Undoer::Commit) refuseCommit(listing, directory, outputNames, found);
        if (found.kind == Found::Kind::Held) {
            noteCommitInProgress(directory);
        } else {
            VEXO_LOG_WARN(logger()) << "Left the commit record '" << path.string() << "' as it is: " << found.reason
                                    << "; no output or kept copy was moved or removed; "
                                    << remedy(listing, directory, outputNames);
        }
        return;
    }
    if (found.kind == Found::Kind::Unknown && !directoryLocked && undoer != Undoer::Commit) {
        // A run that writes leaves it to its own commit, whose record of the undoing is the one.
        if (undoer == Undoer::ReadingRun) {
            VEXO_LOG_WARN(logger()) << "Left the commit record '" << path.string()
                                    << "' as it is: the file system takes no locks (" << found.reason
                                    << "), so another run's commit in progress cannot be told from a killed one; the "
                                       "next run that puts its outputs in place there undoes it";
        }
        return;
    }
    if (found.record) {
        const Steps steps;
        if (const std::string failure = undo(*found.record, steps); !failure.empty()) {
            const std::string text = describeUnfinishedCommit(*found.record, failure);
            // A run that writes nothing need not mend the outputs: it says in what state they are.
            if (undoer == Undoer::ReadingRun) {
                VEXO_LOG_WARN(logger()) << text;
                return;
            }
            VEXO_LOG_ERROR(logger()) << text;
            VEXO_THROW(std::runtime_error(text));
        }
    }
    // Kept copies given back by the undoing are gone from their names by now.
    listing.removeKeptCopies(outputNames);
}

}  // namespace vexo::zarn::commit
