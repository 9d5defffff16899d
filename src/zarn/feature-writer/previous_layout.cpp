// The previous release's commit records: reading and undoing them, and removing their leftovers.

#include "previous_layout.hpp"

#include "record_text.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/side_files.hpp"
#include "vexo/sys/acquisition_changes.hpp"
#include "vexo/sys/directory_lock.hpp"
#include "vexo/sys/system.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace vexo::zarn::previous_layout {

namespace fs = std::filesystem;
using commit::Undoer;

namespace {

// Undoes a commit whose record stands directly in the output directory, then clears the
// temporaries and kept copies left beside it. recover() leads: recoverRecord() opens, locks,
// checks and parses the record, and undo() gives the earlier outputs their names back. The
// outputs' leftovers are removed only once no record stands, because until then they are what the
// undoing works from. The Undoer value decides whether a record that must stay is logged or ends
// the run with an exception.
constexpr const char* kHeader = "zarn commit 1";

logging::Logger logger() { return logging::Logger::getLogger("vexo.zarn.PendingOutputs"); }

// One output of the record. An empty `temporary` means that no new file was made for it, an empty
// `kept` that there was no earlier one.
struct Line {
    std::string finalName, temporary, kept;
};

std::optional<std::vector<Line>> parse(const std::string& text) {
    // The header is compared with its newline, so "zarn commit 10" does not pass. The newline at
    // the end shows that the last line is complete; back() is reached only after the header
    // matched, so the text is not empty there.
    if (text.compare(0, std::strlen(kHeader) + 1, std::string(kHeader) + "\n") != 0 || text.back() != '\n') {
        return std::nullopt;
    }
    std::vector<Line> lines;
    std::istringstream in(text.substr(std::strlen(kHeader) + 1));
    for (std::string line; std::getline(in, line);) {
        const auto fields = recordfile::splitFields(line);
        // One bad line rejects the whole record. A valid one has four fields, such as "earlier",
        // "a.x", "a.x.new-1", "a.x.kept-2", or "none", "a.x", "a.x.new-1" and an empty one.
        if (fields.size() != 4 || (fields[0] != "earlier" && fields[0] != "none")) return std::nullopt;
        const auto finalName = recordfile::unescaped(fields[1]);
        const auto temporary = recordfile::unescaped(fields[2]);
        const auto kept = recordfile::unescaped(fields[3]);
        if (!finalName || !temporary || !kept || !recordfile::isPlainName(*finalName)) return std::nullopt;
        // The temporary and the kept copy must be numbered names built on the final name, so no
        // line can have an unrelated file renamed or removed.
        if (!temporary->empty() && !AcquisitionDirectory::isNumbered(*temporary, *finalName, ".new-")) {
            return std::nullopt;
        }
        // "earlier" needs a kept name and "none" must not have one; the comparison catches both
        // mismatches.
        if ((fields[0] == "earlier") == kept->empty()) return std::nullopt;
        if (!kept->empty() && !AcquisitionDirectory::isNumbered(*kept, *finalName, commit::kKeptInfix)) {
            return std::nullopt;
        }
        lines.push_back({*finalName, *temporary, *kept});
    }
    return lines;
}

bool ownRegularFile(const fs::path& path) {
    struct stat st {};
    // lstat() does not follow links, so a link is not a regular file here, even when it leads to
    // one of this user.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

/// Undoes the record's lines as the previous release did, touching only this user's regular
/// files; the errno of the first failure, or 0.
int undo(const fs::path& directory, const std::vector<Line>& lines, const commit::Steps& steps) {
    // The first error is remembered and the work goes on, so one stuck file does not keep the
    // other outputs from getting their names back.
    int failure = 0;
    const auto note = [&failure](int error) {
        if (failure == 0) failure = error;
    };
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const fs::path finalPath = directory / it->finalName;
        if (!it->kept.empty()) {
            const fs::path kept = directory / it->kept;
            // A missing kept copy means that the earlier output was never moved or is already
            // back, so the final name is left alone. This lets a later run repeat an undoing that
            // was cut short.
            if (ownRegularFile(kept)) note(commit::renameFile(kept, finalPath, commit::Steps::kUndo, steps));
            for (const char* suffix : sqlite::kLogFiles) {
                // A log is moved back only onto a free name, so one that never left its database
                // is not overwritten.
                if (ownRegularFile(withSuffix(kept, suffix)) && !commit::present(withSuffix(finalPath, suffix))) {
                    note(commit::renameFile(withSuffix(kept, suffix), withSuffix(finalPath, suffix),
                                            commit::Steps::kUndo, steps));
                }
            }
        } else if (!it->temporary.empty() && ownRegularFile(finalPath) && !commit::present(directory / it->temporary)) {
            // With no earlier output and the temporary gone, the file at the final name is the one
            // the commit put there, so it goes. While the temporary still exists, that rename has
            // not happened and the final name is not touched.
            note(commit::removeFile(finalPath, commit::Steps::kUndo, steps));
        }
        if (!it->temporary.empty()) {
            const fs::path temporary = directory / it->temporary;
            if (ownRegularFile(temporary)) note(commit::removeFile(temporary, commit::Steps::kUndo, steps));
            for (const char* suffix : sqlite::kSideFiles) {
                if (ownRegularFile(withSuffix(temporary, suffix))) {
                    note(commit::removeFile(withSuffix(temporary, suffix), commit::Steps::kUndo, steps));
                }
            }
        }
    }
    // The record goes last and only when all else worked; after a failure it stays, so that the
    // next run can try again.
    if (failure == 0) failure = commit::removeFile(directory / commit::kRecordName, commit::Steps::kUndo, steps);
    return failure;
}

/// Reads the record at `path` held by `fd`; nullopt when it is none this program wrote.
std::optional<std::vector<Line>> read(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
        // The limit is 1 << 20, or 1,048,576 bytes; it ends the reading of a file that is far too
        // large or keeps growing.
        if (text.size() > (1 << 20)) return std::nullopt;
    }
    return text.empty() ? std::nullopt : parse(text);
}

/// Says why the record stays: a WARN for a run that writes nothing, an error otherwise.
void leave(const fs::path& directory, const std::string& why, Undoer undoer) {
    const fs::path path = directory / commit::kRecordName;
    // Only a reading run gets back to the caller from here. For the other undoers the call throws,
    // and the "return false" after it is not reached.
    if (undoer == Undoer::ReadingRun) {
        VEXO_LOG_WARN(logger()) << "Left the commit record '" << path.string()
                                << "' of an earlier release as it is: " << why << "; no output was moved or removed";
        return;
    }
    VEXO_THROW(std::runtime_error(
        "Cannot put the outputs in place in '" + directory.string() + "': the commit record '" + path.string() +
        "' of an earlier release is not this run's to undo (" + why + ")" + sys::changedNothing(directory)));
}

/// The record's part of recover(); whether no record stands afterwards.
bool recoverRecord(const fs::path& directory, const std::vector<std::string>& outputNames, Undoer undoer,
                   bool directoryLocked) {
    const fs::path path = directory / commit::kRecordName;
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting when
    // the name is a pipe without a writer. The file type is then checked on the descriptor, not on
    // the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return true;
    if (fd < 0) {
        leave(directory, std::string("it cannot be read (") + std::strerror(errno) + ")", undoer);
        return false;
    }
    // Closes the descriptor on every way out. That also ends the lock taken below, which therefore
    // lasts through the whole undoing.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        leave(directory, "it is not a regular file", undoer);
        return false;
    }
    bool unknown = false;
    // A lock held elsewhere means that the record's run is still alive: a commit throws, other
    // runs note it and leave the record. Where locks are not supported, `unknown` records that
    // this could not be found out.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (!sys::isLockUnsupported(errno)) {
            if (undoer == Undoer::Commit) leave(directory, "the live run that writes it holds it", undoer);
            commit::noteCommitInProgress(directory);
            return false;
        }
        unknown = true;
    }
    if (st.st_uid != ::geteuid()) {
        leave(directory,
              "it belongs to another user, " + sys::userText(st.st_uid) +
                  ": only his run undoes it (as the earlier release did), or he or root removes it after renaming "
                  "the kept copies it names back",
              undoer);
        return false;
    }
    const auto lines = read(fd);
    if (!lines) {
        leave(directory, "it is not a record this program writes", undoer);
        return false;
    }
    // Only the acquisition's outputs are a record's to move, each once.
    std::vector<std::string> named;
    for (const auto& line : *lines) {
        if (std::find(outputNames.begin(), outputNames.end(), line.finalName) == outputNames.end()) {
            leave(directory, "it names '" + line.finalName + "', not an output of this acquisition", undoer);
            return false;
        }
        if (std::find(named.begin(), named.end(), line.finalName) != named.end()) {
            leave(directory, "it names '" + line.finalName + "' twice", undoer);
            return false;
        }
        named.push_back(line.finalName);
    }
    // With neither lock, a live writer cannot be ruled out, so only a commit goes on. The false
    // result also makes recover() leave the kept copies.
    if (unknown && !directoryLocked && undoer != Undoer::Commit) return false;
    if (const int error = undo(directory, *lines, commit::Steps())) {
        const std::string text = "Cannot undo the commit of the outputs in '" + directory.string() +
                                 "' of an earlier release (" + std::strerror(error) + "): the record '" +
                                 path.string() + "' stays, and the next run that can write the directory finishes it";
        if (undoer == Undoer::ReadingRun) {
            VEXO_LOG_WARN(logger()) << text;
            return false;
        }
        VEXO_LOG_ERROR(logger()) << text;
        VEXO_THROW(std::runtime_error(text));
    }
    VEXO_LOG_INFO(logger()) << "Undid the unfinished commit of an earlier release in '" << directory.string() << "'";
    return true;
}

}  // namespace

bool needsRecovery(const AcquisitionDirectory& listing, const std::vector<std::string>& finalNames) {
    // Leftovers count without a record too: a commit may have ended before it had one or after it
    // removed it, and recover() clears their files as well.
    if (listing.holds(commit::kRecordName)) return true;
    for (const auto& f : finalNames) {
        if (!listing.withCompanions(f, AcquisitionDirectory::Kind::Kept).empty() ||
            !listing.withCompanions(f, AcquisitionDirectory::Kind::Temporary).empty()) {
            return true;
        }
    }
    return !listing.withCompanions(commit::kRecordName, AcquisitionDirectory::Kind::Temporary).empty();
}

void recover(const fs::path& directory, const AcquisitionDirectory& listing,
             const std::vector<std::string>& outputNames, Undoer undoer, bool directoryLocked) {
    if (!needsRecovery(listing, outputNames)) return;
    std::vector<std::string> bases = outputNames;
    bases.push_back(commit::kRecordName);
    // Only the record's own temporaries may go now. Those of the outputs must wait, because undo()
    // concludes from a missing temporary that its file was put in place.
    listing.removeAbandonedTemporaries({commit::kRecordName});
    if (!recoverRecord(directory, outputNames, undoer, directoryLocked)) return;
    listing.removeAbandonedTemporaries(bases);
    // Copies that a record named have been moved back by now, so no undoing needs those that
    // remain.
    listing.removeKeptCopies(outputNames);
}

}  // namespace vexo::zarn::previous_layout
