// The names of the commit in an acquisition directory: one listing, one rule.

#include "vexo/zarn/feature-writer/acquisition_directory.hpp"

#include "vexo/sqlite/side_files.hpp"
#include "vexo/sys/work_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

namespace vexo::zarn {

namespace fs = std::filesystem;

namespace {

// A name of the commit is the base, one of these infixes and a run of digits: for the base `a.db`,
// `a.db.new-12` is a temporary and `a.db.kept-3` a kept copy.
constexpr const char* kTemporaryInfix = ".new-";
constexpr const char* kKeptInfix = ".kept-";

const char* infixOf(AcquisitionDirectory::Kind kind) {
    return kind == AcquisitionDirectory::Kind::Temporary ? kTemporaryInfix : kKeptInfix;
}

/// Whether `path` is a regular file of the user this process runs as (a link is not followed).
bool isOwnRegularFile(const fs::path& path) {
    struct stat st {};
    // A name that is gone fails lstat and gives false, so callers may pass names from a listing
    // that has since gone stale.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

// Reads the directory once; every query below works on these names, so a file made or removed
// later does not change the answers. A directory that cannot be read raises no filesystem error
// here: the listing holds the names read up to that point, perhaps none.
AcquisitionDirectory::AcquisitionDirectory(fs::path directory) : directory_(std::move(directory)) {
    std::error_code ec;
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        names_.push_back(it->path().filename().string());
    }
    // holds() searches by bisection and needs this order. It is text order, so `.new-10` comes
    // before `.new-2`.
    std::sort(names_.begin(), names_.end());
}

bool AcquisitionDirectory::isNumbered(const std::string& name, const std::string& base, const std::string& infix) {
    const std::string prefix = base + infix;
    // At least one character must follow the infix: `a.db.new-` is no numbered name.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

std::span<const char* const> AcquisitionDirectory::companions(Kind kind) {
    // A temporary is a database being written, a kept copy one that was complete.
    if (kind == Kind::Temporary) return sqlite::kSideFiles;
    return sqlite::kLogFiles;
}

// Tries the name as it stands first, then with each companion suffix of the kind cut off. `of` is
// the numbered name in both cases; `companion` is empty for the numbered file itself.
std::optional<AcquisitionDirectory::Name> AcquisitionDirectory::classify(const std::string& name,
                                                                         const std::string& base) {
    for (const Kind kind : {Kind::Temporary, Kind::Kept}) {
        if (isNumbered(name, base, infixOf(kind))) return Name{kind, name, {}};
        for (const char* suffix : companions(kind)) {
            const std::size_t n = std::strlen(suffix);
            // A name no longer than the suffix is skipped, so the subtraction cannot wrap around.
            if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0) continue;
            std::string of = name.substr(0, name.size() - n);
            if (isNumbered(of, base, infixOf(kind))) return Name{kind, std::move(of), suffix};
        }
    }
    return std::nullopt;
}

std::vector<std::string> AcquisitionDirectory::named(const std::string& base, Kind kind) const {
    std::vector<std::string> found;
    for (const auto& name : names_) {
        if (isNumbered(name, base, infixOf(kind))) found.push_back(name);
    }
    return found;
}

std::vector<std::string> AcquisitionDirectory::withCompanions(const std::string& base, Kind kind) const {
    std::vector<std::string> found;
    for (const auto& name : names_) {
        const auto what = classify(name, base);
        if (what && what->kind == kind) found.push_back(name);
    }
    return found;
}

std::vector<std::string> AcquisitionDirectory::workDirectories() const {
    std::vector<std::string> found;
    std::copy_if(names_.begin(), names_.end(), std::back_inserter(found), sys::isWorkDirectoryName);
    return found;
}

bool AcquisitionDirectory::holds(const std::string& name) const {
    return std::binary_search(names_.begin(), names_.end(), name);
}

// Counts the temporaries removed, not their companions. An exception ends the work early, and the
// count so far is returned.
std::size_t AcquisitionDirectory::removeAbandonedTemporaries(const std::vector<std::string>& bases) const noexcept {
    std::size_t removed = 0;
    try {
        std::error_code ec;
        for (const auto& base : bases) {
            for (const auto& name : named(base, Kind::Temporary)) {
                const fs::path t = directory_ / name;
                // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from
                // waiting on a FIFO that has no writer.
                const int fd = ::open(t.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
                if (fd < 0) continue;
                struct stat st {};
                // The lock is tried last, so only a regular file of this user is ever locked. A
                // lock held elsewhere marks a temporary still in use, which is left with its
                // companions.
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    // Unlinked while locked, so that no creator can take it over in between.
                    if (fs::remove(t, ec)) ++removed;
                    for (const char* suffix : sqlite::kSideFiles) {
                        fs::path companion = t;
                        companion += suffix;
                        if (isOwnRegularFile(companion)) fs::remove(companion, ec);
                    }
                }
                ::close(fd);
            }
            // Companions whose temporary is gone belong to nobody.
            for (const auto& name : withCompanions(base, Kind::Temporary)) {
                // Always has a value: withCompanions() returns only names that classify() accepts.
                const auto what = classify(name, base);
                // The listing still shows temporaries removed above, so the disk is asked again. A
                // companion stays while anything, even a dangling link, stands at its temporary's
                // name.
                if (what->companion.empty() || fs::exists(fs::symlink_status(directory_ / what->of, ec))) continue;
                if (isOwnRegularFile(directory_ / name)) fs::remove(directory_ / name, ec);
            }
        }
    } catch (...) {
    }
    return removed;
}

void AcquisitionDirectory::removeKeptCopies(const std::vector<std::string>& outputs) const noexcept {
    try {
        std::error_code ec;
        for (const auto& output : outputs) {
            // Takes in the log files beside each kept copy, also where the copy itself is already
            // gone.
            for (const auto& name : withCompanions(output, Kind::Kept)) {
                if (isOwnRegularFile(directory_ / name)) fs::remove(directory_ / name, ec);
            }
        }
    } catch (...) {
    }
}

}  // namespace vexo::zarn
