// The commit record: its text, writing, reading, and the undoing of an unfinished commit.

#include "commit_record.hpp"

#include "previous_layout.hpp"
#include "record_text.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/side_files.hpp"
#include "vexo/sys/acquisition_changes.hpp"
#include "vexo/sys/parse_number.hpp"
#include "vexo/sys/system.hpp"
#include "vexo/sys/work_directory.hpp"

#include <fmt/format.h>
#include <zlib.h>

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

constexpr const char* kHeader = "zarn commit 3";
constexpr const char* kEarlierHeader = "zarn commit 2";  // the previous release's: read for one release
constexpr const char* kEnd = "end";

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

/// The last line of a record this release writes: what it says is whole, with the CRC-32 of
/// every byte before it.
std::string endLine(const std::string& text) {
    const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    return fmt::format("{}\t{:08x}\n", kEnd, static_cast<unsigned long>(crc));
}

Parsed parseRecord(const std::string& text) {
    // This release's records end with a line that says they are whole; the previous release's
    // ("zarn commit 2", read for one release) only with the newline of their last line.
    const bool whole = text.compare(0, std::strlen(kHeader) + 1, std::string(kHeader) + "\n") == 0;
    const bool earlierFormat =
        !whole && text.compare(0, std::strlen(kEarlierHeader) + 1, std::string(kEarlierHeader) + "\n") == 0;
    if (!whole && !earlierFormat) return {std::nullopt, "its first line is not '" + std::string(kHeader) + "'"};
    if (text.back() != '\n') return {std::nullopt, "its last line is cut"};
    std::string body = text.substr(std::strlen(whole ? kHeader : kEarlierHeader) + 1);
    if (whole) {
        const auto last = text.rfind('\n', text.size() - 2);
        const std::string lastLine = text.substr(last + 1);
        if (lastLine.rfind(std::string(kEnd) + "\t", 0) != 0) return {std::nullopt, "it ends before its last line"};
        if (lastLine != endLine(text.substr(0, last + 1))) return {std::nullopt, "it was changed after it was written"};
        body = text.substr(std::strlen(kHeader) + 1, last + 1 - (std::strlen(kHeader) + 1));
    }
    std::vector<RecordedOutput> outputs;
    std::istringstream in(body);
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
    std::string text = std::string(kHeader) + "\n";
    for (const auto& o : record->outputs()) {
        text += std::string(o.kept.empty() ? "none" : "earlier") + "\t" + recordfile::escaped(o.finalName) + "\t" +
                recordfile::escaped(o.temporary) + "\t" + recordfile::escaped(o.kept) + "\t" + fileIdText(o.made) +
                "\n";
    }
    text += endLine(text);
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

/// "<steps>, then removing 'zarn.work-x' restores the earlier outputs".
std::string restoredBy(const std::vector<std::string>& steps, const fs::path& work) {
    std::string text;
    for (std::size_t i = 0; i < steps.size(); ++i) text += (i == 0 ? "" : " and ") + steps[i];
    return (text.empty() ? "" : text + ", then ") + "removing '" + work.filename().string() +
           "' restores the earlier outputs";
}

/// "renaming 'zarn.work-x/a.kept-1' back to 'a' and removing 'b', then removing 'zarn.work-x'
/// restores the earlier outputs": what gives back the earlier outputs of a killed commit by hand.
std::string mendByHand(const Record& record) {
    std::vector<std::string> steps;
    for (const auto& o : record.outputs()) {
        const AtFinal at = atFinal(record, o);
        if (!o.kept.empty() && present(record.inWork(o.kept))) {
            giveBackByHand(steps, record.directory(), o.finalName, record.inWork(o.kept), record.shown(o.kept),
                           at == AtFinal::New);
        } else if (o.kept.empty() && at == AtFinal::New) {
            steps.push_back("removing '" + o.finalName + "'");
        }
    }
    return restoredBy(steps, record.work());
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

/// A kept copy in a work directory: "<final name>.kept-<n>".
struct KeptCopy {
    std::string name;
    std::string finalName;
};

/// The kept copies in the work directory reached as `access` (not their companions), sorted.
std::vector<KeptCopy> keptCopiesIn(const fs::path& access) {
    std::vector<KeptCopy> found;
    std::error_code ec;
    for (fs::directory_iterator it(access, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto infix = name.rfind(kKeptInfix);
        if (infix == std::string::npos || infix == 0) continue;
        const std::string finalName = name.substr(0, infix);
        if (AcquisitionDirectory::isNumbered(name, finalName, kKeptInfix)) found.push_back({name, finalName});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

/// The record in a work directory, or why none can be used (empty: there is none).
struct ReadRecord {
    std::unique_ptr<Record> record;
    std::string problem;
    uid_t writer = 0;  // the record's owner
};

ReadRecord readRecord(const fs::path& directory, const sys::FoundWorkDirectory& found,
                      const std::vector<std::string>& outputNames) {
    const fs::path access = found.access();
    const fs::path path = access / kRecordName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return {};
    if (fd < 0) return {nullptr, std::string("it cannot be read (") + std::strerror(errno) + ")"};
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text = readAll(fd, 1 << 20);
    ::close(fd);
    if (!text) return {nullptr, "it cannot be read whole", st.st_uid};
    Parsed parsed = parseRecord(*text);
    if (!parsed.outputs) return {nullptr, "it is not a record this program writes: " + parsed.problem, st.st_uid};
    std::set<std::string> named;
    std::set<std::string> kept;
    for (const auto& o : *parsed.outputs) {
        if (std::find(outputNames.begin(), outputNames.end(), o.finalName) == outputNames.end()) {
            return {nullptr, "it names '" + o.finalName + "', not an output of this acquisition", st.st_uid};
        }
        if (!named.insert(o.finalName).second) return {nullptr, "it names '" + o.finalName + "' twice", st.st_uid};
        if (!o.kept.empty()) kept.insert(o.kept);
    }
    // Every kept copy is named in the record before it is made: one the record does not name
    // shows a record that lost lines or was changed.
    for (const auto& copy : keptCopiesIn(access)) {
        if (kept.count(copy.name) == 0) {
            return {nullptr, "it does not name the kept copy '" + (found.path().filename() / copy.name).string() + "'",
                    st.st_uid};
        }
    }
    return {std::make_unique<Record>(directory, found.path(), access, std::move(*parsed.outputs)), {}, st.st_uid};
}

/// Whether the final name of `output` holds its new output as another user's killed commit left
/// it: a regular file with one link of the record's writer, with the recorded device and inode.
bool showsNewOutput(const Record& record, const RecordedOutput& output, uid_t writer) {
    struct stat st {};
    return output.made.known() && ::lstat(record.finalPath(output.finalName).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == writer &&
           FileId{st.st_dev, st.st_ino} == output.made;
}

/// The lines of another user's record that the files show: its new output at the final name (as
/// showsNewOutput), or its kept copy, a regular file with one link in his work directory, while
/// the final name is empty or holds that new output. A final name that holds anyone else's file
/// shows no line, whatever its device and inode.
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

/// The text of another user's commit that the files show: whose, what stands, who can undo it
/// and how. `live`: a process of his holds the work directory.
std::string anotherUsersCommit(const Record& record, uid_t writer, bool live) {
    const std::string who = sys::userText(writer);
    if (live) {
        return "another run of " + who +
               " puts its outputs in place there, or was killed doing so: his work "
               "directory '" +
               record.work().filename().string() +
               "' is held by a process of his and holds its "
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

/// What recover() does with another user's work directory: only the lines of its record that
/// the files show stop a run; it is never changed.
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

/// The text of an own work directory whose record cannot be used while it holds `kept`: what
/// stands, what is kept and how to restore either state by hand, claiming nothing more.
std::string describeUnusableRecord(const fs::path& directory, const sys::FoundWorkDirectory& found,
                                   const std::string& problem, const std::vector<KeptCopy>& kept) {
    const std::string work = found.path().filename().string();
    std::string text = "Cannot use the commit record '" + (found.path() / kRecordName).string() + "' (" + problem +
                       "), and its work directory holds earlier outputs, outputs now:";
    std::vector<std::string> steps;
    for (const auto& copy : kept) {
        const std::string shown = (fs::path(work) / copy.name).string();
        text += " '" + copy.finalName + "' " + (present(directory / copy.finalName) ? "holds a file" : "is absent") +
                ", an earlier one is kept as '" + shown + "';";
        giveBackByHand(steps, directory, copy.finalName, found.access() / copy.name, shown, false);
    }
    return text + " the work directory '" + found.path().string() + "' stays with everything in it; " +
           restoredBy(steps, found.path()) + "; removing '" + work + "' alone keeps the outputs now there";
}

/// What recover() does with one work directory of the listing.
void recoverWorkDirectory(const fs::path& directory, const std::string& name,
                          const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked) {
    const sys::FoundWorkDirectory found(directory, name);
    using State = sys::FoundWorkDirectory::State;
    if (found.state() == State::NotOne) return;
    if (!found.own()) {
        recoverAnotherUsersWorkDirectory(directory, found, outputNames, undoer);
        return;
    }
    const bool hasRecord = present(found.access() / kRecordName);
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
    if (hasRecord) {
        ReadRecord read = readRecord(directory, found, outputNames);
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
        } else if (const auto kept = keptCopiesIn(found.access()); !kept.empty()) {
            // What the record guarded is all that is left of the earlier outputs: it stays.
            const std::string text = describeUnusableRecord(directory, found, read.problem, kept);
            if (undoer == Undoer::ReadingRun) {
                VEXO_LOG_WARN(logger()) << text;
                return;
            }
            VEXO_LOG_ERROR(logger()) << text;
            VEXO_THROW(std::runtime_error(text));
        } else {
            VEXO_LOG_WARN(logger()) << "Removing '" << found.path().string()
                                    << "', whose commit record cannot be used (" << read.problem
                                    << "): it holds no kept copy of an earlier output";
        }
    }
    found.remove();
}

}  // namespace

std::string describeUnfinishedCommit(const Record& record, const std::string& reason) {
    const auto taken = takenNames(record);
    const std::string next = taken.empty() ? "the next run that can write the directory finishes undoing the commit"
                                           : "once " + quotedList(taken) + (taken.size() == 1 ? " is" : " are") +
                                                 " moved aside, the next run that can write the directory finishes "
                                                 "undoing the commit";
    return "Cannot undo the commit of the outputs in '" + record.directory().string() + "' (" + reason +
           "), outputs now:" + describeOutputs(record) + " the record '" + record.shownPath().string() +
           "' stays, and " + next + "; " + mendByHand(record);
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

std::string changedNothing(const fs::path& directory) {
    return sys::changedIn(directory) ? "; this run changed no output" : "; this run changed nothing";
}

void checkEarlierOutputs(const fs::path& directory, const std::vector<std::string>& finalNames) {
    struct stat dir {};
    if (::stat(directory.c_str(), &dir) != 0) return;  // the renames say why
    const uid_t user = ::geteuid();
    const bool sticky = (dir.st_mode & S_ISVTX) != 0;
    const auto refuse = [&directory](const std::string& why) {
        VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() + "': " + why +
                                      changedNothing(directory)));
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
