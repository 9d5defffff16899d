// The commit record: its text, writing, reading, and the undoing of an unfinished commit.

#include "commit_record.hpp"

#include "previous_layout.hpp"
#include "record_text.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/side_files.hpp"
#include "vexo/sys/locked_temporary.hpp"
#include "vexo/sys/parse_number.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/sys/work_directory.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vexo::zarn::commit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "zarn commit 2";

logging::Logger logger() { return logging::Logger::getLogger("vexo.zarn.PendingOutputs"); }

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "'" : ", '") + n + "'";
    return text;
}

std::string fileIdText(const FileId& id) {
    return id.known() ? fmt::format("{}:{}", static_cast<unsigned long long>(id.device),
                                    static_cast<unsigned long long>(id.inode))
                      : std::string();
}

std::optional<FileId> parseFileId(const std::string& text) {
    if (text.empty()) return FileId{};
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto device = sys::parseNumber<unsigned long long>(text.substr(0, colon));
    const auto inode = sys::parseNumber<unsigned long long>(text.substr(colon + 1));
    if (!device || !inode) return std::nullopt;
    return FileId{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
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
        const auto fields = recordfile::splitFields(line);
        const auto malformed = [number] { return Parsed{std::nullopt, fmt::format("line {} is malformed", number)}; };
        if (fields.size() != 5 || (fields[0] != "earlier" && fields[0] != "none")) return malformed();
        const auto finalName = recordfile::unescaped(fields[1]);
        const auto temporary = recordfile::unescaped(fields[2]);
        const auto kept = recordfile::unescaped(fields[3]);
        const auto made = parseFileId(fields[4]);
        if (!finalName || !temporary || !kept || !made || !recordfile::isPlainName(*finalName)) return malformed();
        // Only names numbered from their final name may a record make the undoing rename.
        if (!temporary->empty() && !AcquisitionDirectory::isNumbered(*temporary, *finalName, ".new-")) {
            return malformed();
        }
        if ((fields[0] == "earlier") != !kept->empty()) return malformed();
        if (!kept->empty() && !AcquisitionDirectory::isNumbered(*kept, *finalName, kKeptInfix)) return malformed();
        if (temporary->empty() == made->known()) return malformed();
        outputs.push_back({*finalName, *temporary, *kept, *made});
    }
    return {std::move(outputs), {}};
}

}  // namespace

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

Record::Record(fs::path directory, fs::path work, std::vector<RecordedOutput> outputs, int lockFd)
    : directory_(std::move(directory)), work_(std::move(work)), outputs_(std::move(outputs)), lockFd_(lockFd) {}

Record::~Record() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::string Record::shown(const std::string& name) const { return (work_.filename() / name).string(); }

std::unique_ptr<Record> writeRecord(const fs::path& directory, const fs::path& work,
                                    std::vector<RecordedOutput> outputs, const Steps& steps) {
    const fs::path path = work / kRecordName;
    // Where the file system takes no locks, the record is written without one.
    auto made = sys::createLockedTemporary(path, sys::numberedName(".new-"), 0644, {},
                                           [&](int error) { warnWithoutLocks(directory, error); });
    if (!made) {
        throw fs::filesystem_error(made.error() == EEXIST ? "Cannot write the commit record: no free temporary name"
                                                          : "Cannot write the commit record",
                                   path, {made.error(), std::generic_category()});
    }
    const fs::path temporary = made.path();
    const int fd = made.fd();
    auto record = std::make_unique<Record>(directory, work, std::move(outputs), made.release());
    std::string text = std::string(kHeader) + "\n";
    for (const auto& o : record->outputs()) {
        text += std::string(o.kept.empty() ? "none" : "earlier") + "\t" + recordfile::escaped(o.finalName) + "\t" +
                recordfile::escaped(o.temporary) + "\t" + recordfile::escaped(o.kept) + "\t" + fileIdText(o.made) +
                "\n";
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

/// What stands at an output's final name, as the record tells it.
enum class AtFinal { Absent, New, Other };

AtFinal atFinal(const Record& record, const RecordedOutput& output) {
    const FileId id = fileIdAt(record.finalPath(output.finalName));
    if (!id.known()) return AtFinal::Absent;
    return output.made.known() && id == output.made ? AtFinal::New : AtFinal::Other;
}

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
    if (const int error = removeFile(record.path(), Steps::kUndo, steps)) return std::strerror(error);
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

/// "'<a>' is new, the earlier one is kept as 'zarn.work-x/<a>.kept-<n>'; '<b>' is the earlier
/// one;", as the record says of each of its outputs.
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
            text += "is the earlier one;";
        } else if (at == AtFinal::New) {
            text += "is new (no earlier one);";
        } else {
            text += at == AtFinal::Other ? "is there, no output of this commit;" : "is absent as before;";
        }
    }
    return text;
}

/// "renaming 'zarn.work-x/a.kept-1' back to 'a' and removing 'b' then removing 'zarn.work-x'":
/// what gives back the earlier outputs of a killed commit by hand.
std::string mendByHand(const Record& record) {
    std::vector<std::string> steps;
    for (const auto& o : record.outputs()) {
        const AtFinal at = atFinal(record, o);
        if (!o.kept.empty() && present(record.inWork(o.kept)) && at != AtFinal::Other) {
            steps.push_back("renaming '" + record.shown(o.kept) + "' back to '" + o.finalName + "'");
            for (const char* suffix : sqlite::kLogFiles) {
                if (present(record.inWork(o.kept + suffix))) {
                    steps.push_back("'" + record.shown(o.kept + suffix) + "' back to '" + o.finalName + suffix + "'");
                }
            }
        } else if (o.kept.empty() && at == AtFinal::New) {
            steps.push_back("removing '" + o.finalName + "'");
        }
    }
    std::string text;
    for (std::size_t i = 0; i < steps.size(); ++i) text += (i == 0 ? "" : " and ") + steps[i];
    return (text.empty() ? "" : text + ", then ") + "removing '" + record.work().filename().string() +
           "' restores the earlier outputs";
}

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

/// The record in the work directory `work`, or why none can be read (empty: there is none).
struct ReadRecord {
    std::unique_ptr<Record> record;
    std::string problem;
};

ReadRecord readRecord(const fs::path& directory, const fs::path& work, const std::vector<std::string>& outputNames) {
    const fs::path path = work / kRecordName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return {};
    if (fd < 0) return {nullptr, std::string("it cannot be read (") + std::strerror(errno) + ")"};
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text = readAll(fd, 1 << 20);
    ::close(fd);
    if (!text) return {nullptr, "it cannot be read whole"};
    Parsed parsed = parseRecord(*text);
    if (!parsed.outputs) return {nullptr, "it is not a record this program writes: " + parsed.problem};
    std::set<std::string> named;
    for (const auto& o : *parsed.outputs) {
        if (std::find(outputNames.begin(), outputNames.end(), o.finalName) == outputNames.end()) {
            return {nullptr, "it names '" + o.finalName + "', not an output of this acquisition"};
        }
        if (!named.insert(o.finalName).second) return {nullptr, "it names '" + o.finalName + "' twice"};
    }
    return {std::make_unique<Record>(directory, work, std::move(*parsed.outputs), -1), {}};
}

/// The text of another user's killed commit: whose, what stands, who can undo it and how.
std::string anotherUsersCommit(const Record& record, uid_t writer) {
    struct stat dir {};
    const bool directoryOwner = ::stat(record.directory().c_str(), &dir) == 0 && dir.st_uid == ::geteuid();
    const std::string who = sys::userText(writer);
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

/// What recover() does with one work directory of the listing.
void recoverWorkDirectory(const fs::path& directory, const std::string& name,
                          const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked) {
    const sys::FoundWorkDirectory found(directory, name);
    using State = sys::FoundWorkDirectory::State;
    if (found.state() == State::NotOne) return;
    const bool hasRecord = present(found.path() / kRecordName);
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
    if (!found.own()) {
        if (found.state() != State::Abandoned || !hasRecord) return;
        ReadRecord read = readRecord(directory, found.path(), outputNames);
        if (!read.record) return;  // a record of no output of ours changes nothing here
        const std::string text = anotherUsersCommit(*read.record, found.owner());
        if (undoer == Undoer::ReadingRun) {
            VEXO_LOG_WARN(logger()) << "Left the outputs in '" << directory.string() << "' as they are: " << text;
            return;
        }
        VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() + "': " + text +
                                      "; this run changed nothing"));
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
    if (hasRecord) {
        ReadRecord read = readRecord(directory, found.path(), outputNames);
        if (read.record) {
            if (const std::string failure = undo(*read.record, Steps()); !failure.empty()) {
                const std::string text = describeUnfinishedCommit(*read.record, failure);
                // A run that writes nothing need not mend the outputs: it says in what state they are.
                if (undoer == Undoer::ReadingRun) {
                    VEXO_LOG_WARN(logger()) << text;
                    return;
                }
                VEXO_LOG_ERROR(logger()) << text;
                VEXO_THROW(std::runtime_error(text));
            }
        } else {
            // Only the record's own writer wrote it, and nothing is renamed before it is whole.
            VEXO_LOG_WARN(logger()) << "Removing '" << found.path().string()
                                    << "', whose commit record cannot be used (" << read.problem
                                    << "): no output was replaced before it was written";
        }
    }
    found.remove();
}

}  // namespace

std::string describeUnfinishedCommit(const Record& record, const std::string& reason) {
    return "Cannot undo the commit of the outputs in '" + record.directory().string() + "' (" + reason +
           "), outputs now:" + describeOutputs(record) + " the record '" + record.path().string() +
           "' stays, and the next run that can write the directory finishes undoing the commit; " + mendByHand(record);
}

bool needsRecovery(const AcquisitionDirectory& listing, const std::vector<std::string>& finalNames) {
    return !listing.workDirectories().empty() || previous_layout::needsRecovery(listing, finalNames);
}

void recover(const fs::path& directory, const AcquisitionDirectory& listing,
             const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked) {
    previous_layout::recover(directory, listing, outputNames, undoer, directoryLocked);
    for (const auto& name : listing.workDirectories()) {
        recoverWorkDirectory(directory, name, outputNames, undoer, directoryLocked);
    }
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
