// The commit record: its text, writing, reading, and the undoing of an unfinished commit.

#include "commit_record.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sys/parse_number.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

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

/// The outputs of a record's text; nullopt when it is no record this program wrote.
std::optional<std::vector<RecordedOutput>> parseRecord(std::istream& in) {
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return std::nullopt;
    std::vector<RecordedOutput> outputs;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (!line.empty() && line.back() == '\t') fields.emplace_back();
        if (fields.size() != 4 || (fields[0] != "earlier" && fields[0] != "none")) return std::nullopt;
        const auto finalName = unescaped(fields[1]);
        const auto temporary = unescaped(fields[2]);
        const auto kept = unescaped(fields[3]);
        if (!finalName || !temporary || !kept || !isPlainName(*finalName)) return std::nullopt;
        if (!temporary->empty() && !isNumbered(*temporary, *finalName, ".new-")) return std::nullopt;
        if ((fields[0] == "earlier") != !kept->empty()) return std::nullopt;
        if (!kept->empty() && !isNumbered(*kept, *finalName, kKeptInfix)) return std::nullopt;
        outputs.push_back({*finalName, *temporary, *kept});
    }
    return outputs;
}

/// A new file `<path>.new-<n>` created exclusively and held under an exclusive flock.
std::pair<fs::path, int> createLockedTemporary(const fs::path& path, mode_t mode) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = path;
        candidate += ".new-" + std::to_string(random() % 1000000000ull);
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0)
            throw fs::filesystem_error("Cannot write the commit record", path, {errno, std::generic_category()});
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return {candidate, fd};
        ::close(fd);  // another run's clean-up took it between its creation and the lock
    }
    throw fs::filesystem_error("Cannot write the commit record", path, {EEXIST, std::generic_category()});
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
    const mode_t mask = ::umask(0);
    ::umask(mask);
    auto [temporary, fd] = createLockedTemporary(path, static_cast<mode_t>(0666 & ~mask));
    auto record = std::make_unique<Record>(directory, std::move(outputs), fd);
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

std::string describeUnfinishedCommit(const Record& record, const std::string& reason) {
    std::string text =
        "Cannot undo the commit of the outputs in '" + record.directory().string() + "' (" + reason + "), outputs now:";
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
    return text + " the record '" + record.path().string() +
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

/// The record in `directory` when no live process holds it; null when there is none or its
/// writer lives. An unreadable one is removed after a WARN.
std::unique_ptr<Record> abandonedRecord(const fs::path& directory) {
    const fs::path path = directory / kRecordName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    // A file system without flock cannot say whether the writer lives; such a record is undone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return nullptr;
    }
    std::optional<std::vector<RecordedOutput>> outputs;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
        std::ifstream in(path, std::ios::binary);
        outputs = parseRecord(in);
    }
    if (!outputs) {
        ::close(fd);
        VEXO_LOG_WARN(logger()) << "Removed the unreadable commit record '" << path.string()
                                << "': no run of this program wrote it";
        std::error_code ec;
        fs::remove(path, ec);
        return nullptr;
    }
    return std::make_unique<Record>(directory, std::move(*outputs), fd);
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

}  // namespace

void recover(const fs::path& directory, const std::vector<std::string>& finalNames) {
    PendingOutputs::removeAbandoned(directory / kRecordName);
    if (present(directory / kRecordName)) {
        const auto record = abandonedRecord(directory);
        if (!record && present(directory / kRecordName)) return;  // a live commit: its kept copies are its own
        if (record) {
            const Steps steps;
            const std::string failure = undo(*record, steps);
            if (!failure.empty()) {
                const std::string text = describeUnfinishedCommit(*record, failure);
                VEXO_LOG_ERROR(logger()) << text;
                VEXO_THROW(std::runtime_error(text));
            }
        }
    }
    removeKeptCopies(directory, finalNames);
}

}  // namespace vexo::zarn::commit
