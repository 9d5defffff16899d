// The commit record: its text, writing, reading, and the undoing of an unfinished commit.

#include "commit_record.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sys/directory_lock.hpp"
#include "vexo/sys/locked_temporary.hpp"
#include "vexo/sys/parse_number.hpp"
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
#include <utility>

namespace vexo::zarn::commit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "zarn commit 1";
constexpr const char* kCompanions[] = {"-wal", "-shm"};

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

/// Whether `name` is `base`, `infix` and a number: only such names may a record make the
/// commit or its undoing rename or remove.
bool isNumbered(const std::string& name, const std::string& base, const std::string& infix) {
    const std::string prefix = base + infix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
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
        if (!temporary->empty() && !isNumbered(*temporary, *finalName, ".new-")) return malformed();
        if ((fields[0] == "earlier") != !kept->empty()) return malformed();
        if (!kept->empty() && !isNumbered(*kept, *finalName, kKeptInfix)) return malformed();
        outputs.push_back({*finalName, *temporary, *kept});
    }
    return {std::move(outputs), {}};
}

/// Moves the kept copy of `output` (and its companions) back to its final name, or removes a
/// new output that had no earlier one. 0 or the first errno.
int giveBack(const Record& record, const RecordedOutput& output, const Steps& steps) {
    const fs::path finalPath = record.at(output.finalName);
    int failure = 0;
    const auto note = [&failure](int error) {
        if (failure == 0) failure = error;
    };
    if (!output.kept.empty()) {
        const fs::path kept = record.at(output.kept);
        if (present(kept)) note(renameFile(kept, finalPath, Steps::kUndo, steps));
        for (const char* suffix : kCompanions) {
            if (present(withSuffix(kept, suffix))) {
                note(renameFile(withSuffix(kept, suffix), withSuffix(finalPath, suffix), Steps::kUndo, steps));
            }
        }
    } else if (!output.temporary.empty() && !present(record.at(output.temporary))) {
        // Its temporary is gone, so what stands at the name is this commit's new output.
        note(removeFile(finalPath, Steps::kUndo, steps));
        for (const char* suffix : kCompanions) note(removeFile(withSuffix(finalPath, suffix), Steps::kUndo, steps));
    }
    if (!output.temporary.empty()) {
        const fs::path temporary = record.at(output.temporary);
        note(removeFile(temporary, Steps::kUndo, steps));
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            note(removeFile(withSuffix(temporary, suffix), Steps::kUndo, steps));
        }
    }
    return failure;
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

Record::Record(fs::path directory, std::vector<RecordedOutput> outputs, int lockFd)
    : directory_(std::move(directory)), outputs_(std::move(outputs)), lockFd_(lockFd) {}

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
    auto record = std::make_unique<Record>(directory, std::move(outputs), made.release());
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

std::string undo(const Record& record, const Steps& steps) {
    int failure = 0;
    std::vector<std::string> givenBack, removed;
    for (auto it = record.outputs().rbegin(); it != record.outputs().rend(); ++it) {
        const bool newOne = it->kept.empty() && !it->temporary.empty() && !present(record.at(it->temporary)) &&
                            present(record.at(it->finalName));
        const bool kept = !it->kept.empty() && present(record.at(it->kept));
        if (const int error = giveBack(record, *it, steps); error != 0 && failure == 0) failure = error;
        if (kept) givenBack.insert(givenBack.begin(), it->finalName);
        if (newOne) removed.insert(removed.begin(), it->finalName);
    }
    if (failure == 0) failure = removeFile(record.path(), Steps::kUndo, steps);
    if (failure != 0) return std::strerror(failure);
    std::string text = "Undid the unfinished commit of the outputs in '" + record.directory().string() + "'";
    if (!givenBack.empty()) text += ": gave back the earlier " + quotedList(givenBack);
    if (!removed.empty())
        text += std::string(givenBack.empty() ? ": " : "; ") + "removed the new " + quotedList(removed);
    if (givenBack.empty() && removed.empty()) text += ": nothing had been replaced yet";
    VEXO_LOG_INFO(logger()) << text;
    return {};
}

namespace {

/// "'<a>' is new, the earlier one is kept as '<a>.kept-<n>'; '<b>' is the earlier one;", as the
/// record says of each of its outputs.
std::string describeOutputs(const Record& record) {
    std::string text;
    for (const auto& o : record.outputs()) {
        const bool kept = !o.kept.empty() && present(record.at(o.kept));
        const bool atName = present(record.at(o.finalName));
        text += " '" + o.finalName + "' ";
        if (kept) {
            text += std::string(atName ? "is new" : "is absent") + ", the earlier one is kept as '" + o.kept + "';";
        } else if (!o.kept.empty()) {
            text += "is the earlier one;";
        } else {
            text += atName && (o.temporary.empty() || !present(record.at(o.temporary))) ? "is new (no earlier one);"
                                                                                        : "is absent as before;";
        }
    }
    return text;
}

/// The kept copies of `finalName` in `directory` (without their companions), sorted.
std::vector<std::string> keptCopiesOf(const fs::path& directory, const std::string& finalName) {
    std::vector<std::string> copies;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(directory, ec)) {
        const std::string name = item.path().filename().string();
        if (isNumbered(name, finalName, kKeptInfix)) copies.push_back(name);
    }
    std::sort(copies.begin(), copies.end());
    return copies;
}

/// What stands at each of `outputNames` and which kept copies lie beside it, for a record whose
/// word is not taken.
std::string describeDirectory(const fs::path& directory, const std::vector<std::string>& outputNames) {
    std::string text;
    for (const auto& name : outputNames) {
        text += " '" + name + "' " + (present(directory / name) ? "is there" : "is absent");
        const auto copies = keptCopiesOf(directory, name);
        if (!copies.empty()) text += ", kept beside it: " + quotedList(copies);
        text += ";";
    }
    return text;
}

}  // namespace

std::string describeUnfinishedCommit(const Record& record, const std::string& reason) {
    return "Cannot undo the commit of the outputs in '" + record.directory().string() + "' (" + reason +
           "), outputs now:" + describeOutputs(record) + " the record '" + record.path().string() +
           "' stays, and the next run that can write the directory finishes undoing the commit";
}

bool needsRecovery(const fs::path& directory, const std::vector<std::string>& finalNames) {
    if (present(directory / kRecordName)) return true;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(directory, ec)) {
        const std::string name = item.path().filename().string();
        for (const auto& f : finalNames) {
            if (name.compare(0, f.size() + std::strlen(kKeptInfix), f + kKeptInfix) == 0) return true;
        }
    }
    return false;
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

/// Why the file `name` of the directory may not be touched by the undoing of a record of `owner`;
/// empty when it may (also when it is not there). `renamed`: the undoing would rename it.
std::string whyUntouchable(const fs::path& directory, const std::string& name, bool renamed, bool sticky, uid_t owner) {
    struct stat st {};
    if (::lstat((directory / name).c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return "'" + name + "' is a symbolic link";
    if (S_ISDIR(st.st_mode)) return "'" + name + "' is a directory";
    if (!S_ISREG(st.st_mode)) return "'" + name + "' is not a regular file";
    if (!renamed || !sticky) return {};
    if (st.st_uid != owner) return "'" + name + "' belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others than its owner may write '" + name + "'";
    return {};
}

/// Why the undoing of `outputs` may not touch what they name; empty when it may.
std::string whyUntouchable(const fs::path& directory, const std::vector<RecordedOutput>& outputs, bool sticky,
                           uid_t owner) {
    for (const auto& o : outputs) {
        std::vector<std::pair<std::string, bool>> names = {{o.finalName, false}};
        if (!o.kept.empty()) {
            names.emplace_back(o.kept, true);
            for (const char* suffix : kCompanions) names.emplace_back(o.kept + suffix, true);
        }
        if (!o.temporary.empty()) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) names.emplace_back(o.temporary + suffix, false);
        }
        for (const auto& [name, renamed] : names) {
            if (auto why = whyUntouchable(directory, name, renamed, sticky, owner); !why.empty()) return why;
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
    auto record = std::make_unique<Record>(directory, std::move(*parsed.outputs), descriptor.release());
    if (const auto why = whyUntouchable(directory, record->outputs(), sticky, st.st_uid); !why.empty()) {
        return foreign(why, std::move(record));
    }
    if (lockRefusal != 0) return {Found::Kind::Unknown, std::move(record), std::strerror(lockRefusal)};
    return {Found::Kind::Undoable, std::move(record), {}};
}

void removeKeptCopies(const fs::path& directory, const std::vector<std::string>& finalNames) {
    std::error_code ec;
    std::vector<fs::path> copies;
    for (const auto& item : fs::directory_iterator(directory, ec)) {
        std::string name = item.path().filename().string();
        for (const char* suffix : kCompanions) {
            const std::size_t n = std::strlen(suffix);
            if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) name.resize(name.size() - n);
        }
        for (const auto& f : finalNames) {
            if (isNumbered(name, f, kKeptInfix)) copies.push_back(item.path());
        }
    }
    for (const auto& c : copies) fs::remove(c, ec);
}

constexpr const char* kRemedy =
    "renaming each kept copy back to its name and then removing the record restores the earlier outputs; "
    "removing the record alone lets the next run remove the kept copies";

/// The error of a commit that finds a record it may not take where it must write its own.
[[noreturn]] void refuseCommit(const fs::path& directory, const std::vector<std::string>& outputNames,
                               const Found& found) {
    const fs::path path = directory / kRecordName;
    if (found.kind == Found::Kind::Held) {
        VEXO_THROW(std::runtime_error("Cannot put the outputs in place in '" + directory.string() +
                                      "': another run puts its outputs in place there and holds the commit record '" +
                                      path.string() + "'"));
    }
    VEXO_THROW(
        std::runtime_error("Cannot put the outputs in place in '" + directory.string() + "': the commit record '" +
                           path.string() + "' is not this run's to undo (" + found.reason + "), outputs now:" +
                           (found.record ? describeOutputs(*found.record) : describeDirectory(directory, outputNames)) +
                           " " + kRemedy + "; this run changed nothing"));
}

}  // namespace

void recover(const fs::path& directory, const std::vector<std::string>& outputNames, Undoer undoer,
             bool directoryLocked) {
    PendingOutputs::removeAbandoned(directory / kRecordName);
    Found found = inspect(directory, outputNames);
    const fs::path path = directory / kRecordName;
    // A commit must write its record where this one stands: only one it may take can go.
    if (found.kind == Found::Kind::Held || found.kind == Found::Kind::Foreign) {
        if (undoer == Undoer::Commit) refuseCommit(directory, outputNames, found);
        if (found.kind == Found::Kind::Held) {
            noteCommitInProgress(directory);
        } else {
            VEXO_LOG_WARN(logger()) << "Left the commit record '" << path.string() << "' as it is: " << found.reason
                                    << "; no output or kept copy was moved or removed; " << kRemedy;
        }
        return;
    }
    if (found.kind == Found::Kind::Unknown && !directoryLocked && undoer != Undoer::Commit) {
        VEXO_LOG_WARN(logger()) << "Left the commit record '" << path.string()
                                << "' as it is: the file system takes no locks (" << found.reason
                                << "), so another run's commit in progress cannot be told from a killed one; the "
                                   "next run that puts its outputs in place there undoes it";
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
    removeKeptCopies(directory, outputNames);
}

}  // namespace vexo::zarn::commit
