// Temporaries of a run's outputs: creation under lock, commit in rank order, removal.

#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace vexo::zarn {

namespace {

std::atomic<PendingOutputs*> currentOutputs{nullptr};

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path out = path;
    out += suffix;
    return out;
}

void removeFileAndCompanions(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    for (const char* suffix : kCompanions) std::filesystem::remove(withSuffix(path, suffix), ec);
}

mode_t ordinaryFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

struct PendingOutputs::Entry {
    std::filesystem::path temporary;
    std::filesystem::path finalPath;
    OutputRank rank;
    ReplaceNote onReplace;
    int lockFd = -1;

    void release() noexcept {
        if (lockFd >= 0) ::close(lockFd);
        lockFd = -1;
    }
};

PendingOutputs::PendingOutputs() = default;

PendingOutputs::~PendingOutputs() {
    discard();
    PendingOutputs* self = this;
    currentOutputs.compare_exchange_strong(self, nullptr);
}

PendingOutputs::Scope::Scope(PendingOutputs& outputs) : previous_(currentOutputs.exchange(&outputs)) {}
PendingOutputs::Scope::~Scope() { currentOutputs.store(previous_); }

PendingOutputs* PendingOutputs::current() { return currentOutputs.load(); }

std::filesystem::path PendingOutputs::create(const std::filesystem::path& finalPath, OutputRank rank,
                                             ReplaceNote onReplace) {
    const bool first = !temporaryOf(finalPath);
    if (first) removeAbandoned(finalPath);
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = finalPath;
        candidate += ".new-" + std::to_string(random() % 1000000000ull);
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            VEXO_THROW(
                std::runtime_error("Cannot create a file next to " + finalPath.string() + ": " + std::strerror(errno)));
        }
        // Another run's clean-up may have taken the file between its creation and the lock.
        struct stat st {};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        auto entry = std::make_unique<Entry>();
        entry->temporary = candidate;
        entry->finalPath = finalPath;
        entry->rank = rank;
        entry->onReplace = std::move(onReplace);
        entry->lockFd = fd;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
        return candidate;
    }
    VEXO_THROW(std::runtime_error("Cannot create a file next to " + finalPath.string() + ": no free name"));
}

std::optional<std::filesystem::path> PendingOutputs::temporaryOf(const std::filesystem::path& finalPath) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if ((*it)->finalPath == finalPath) return (*it)->temporary;
    }
    return std::nullopt;
}

void PendingOutputs::drop(const std::filesystem::path& temporary) noexcept {
    std::unique_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found =
            std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->temporary == temporary; });
        if (found == entries_.end()) return;
        entry = std::move(*found);
        entries_.erase(found);
    }
    removeFileAndCompanions(entry->temporary);
    entry->release();
}

bool PendingOutputs::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty();
}

namespace {

/// An earlier output kept under a locked temporary name while the commit runs, so that a
/// failed commit can give it back its name (and a killed one leaves only a temporary).
struct Kept {
    std::filesystem::path name;
    int lockFd = -1;
    std::vector<const char*> companions;  // of the earlier output, moved beside `name`

    ~Kept() {
        if (lockFd >= 0) ::close(lockFd);
    }
};

[[noreturn]] void throwCommitError(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

/// Refuses, before anything is renamed, a final name that no rename can take.
void checkRenameCanSucceed(const std::filesystem::path& finalPath) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(finalPath, ec);
    if (std::filesystem::is_directory(status)) throwCommitError("Cannot replace the output file", finalPath, EISDIR);
    const std::filesystem::path dir = finalPath.has_parent_path() ? finalPath.parent_path() : ".";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) throwCommitError("Cannot write the output file", finalPath, errno);
}

/// A second, locked name for the existing output at `finalPath`; null when there is none.
/// Throws when the file system cannot give one, before anything was changed.
std::unique_ptr<Kept> keepEarlier(const std::filesystem::path& finalPath) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(finalPath, ec))) return nullptr;
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto kept = std::make_unique<Kept>();
        kept->name = finalPath;
        kept->name += ".new-" + std::to_string(random() % 1000000000ull);
        // A second link: the earlier output keeps its name until its replacement takes it.
        if (::link(finalPath.c_str(), kept->name.c_str()) != 0) {
            if (errno == EEXIST) continue;
            if (errno == ENOENT) return nullptr;
            throwCommitError("Cannot keep the earlier output file", finalPath, errno);
        }
        const int fd = ::open(kept->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 1) {
            kept->lockFd = fd;
            return kept;
        }
        // Another run's clean-up took the unlocked name in between, or the earlier output is
        // not a file that can be opened (then it is replaced without a second name, as before).
        if (fd >= 0) ::close(fd);
        if (fd < 0) {
            ::unlink(kept->name.c_str());
            return nullptr;
        }
    }
    throwCommitError("Cannot keep the earlier output file", finalPath, EEXIST);
}

/// Test hook: between two renames the commit waits while the file named by
/// ZARN_TEST_HOLD_COMMIT exists (it creates it), so that a test can send signals into it.
void holdCommitForTest() {
    const char* hold = std::getenv("ZARN_TEST_HOLD_COMMIT");
    if (hold == nullptr || *hold == '\0') return;
    { std::ofstream(hold) << "held\n"; }
    for (int i = 0; i < 12000 && std::filesystem::exists(hold); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

void PendingOutputs::commit() {
    std::vector<std::unique_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.swap(entries_);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a->rank < b->rank; });
    const auto logger = logging::Logger::getLogger("vexo.zarn.PendingOutputs");
    const mode_t mode = ordinaryFileMode();
    std::vector<std::unique_ptr<Kept>> kept(entries.size());
    std::size_t done = 0;
    try {
        // Everything that can fail without a rename fails before the first one.
        for (auto& e : entries) {
            if (::fchmod(e->lockFd, mode) != 0) {
                throwCommitError("Cannot set the mode of the output file", e->temporary, errno);
            }
            checkRenameCanSucceed(e->finalPath);
        }
        for (std::size_t i = 0; i < entries.size(); ++i) kept[i] = keepEarlier(entries[i]->finalPath);
        for (; done < entries.size(); ++done) {
            if (done > 0) holdCommitForTest();
            Entry& e = *entries[done];
            if (kept[done] && e.onReplace) e.onReplace(e.finalPath.string());
            // Companions of an old database would be applied to the new file by the next reader.
            std::error_code ignored;
            for (const char* suffix : {"-wal", "-shm"}) {
                const auto companion = withSuffix(e.finalPath, suffix);
                if (!std::filesystem::exists(std::filesystem::symlink_status(companion, ignored))) continue;
                if (kept[done] && ::rename(companion.c_str(), withSuffix(kept[done]->name, suffix).c_str()) == 0) {
                    kept[done]->companions.push_back(suffix);
                } else {
                    std::filesystem::remove(companion, ignored);
                }
            }
            std::filesystem::rename(e.temporary, e.finalPath);
        }
    } catch (...) {
        // Earlier outputs get their names back, new ones that had none go again.
        for (std::size_t i = done; i-- > 0;) {
            Entry& e = *entries[i];
            if (kept[i]) {
                ::rename(kept[i]->name.c_str(), e.finalPath.c_str());
                for (const char* suffix : kept[i]->companions) {
                    ::rename(withSuffix(kept[i]->name, suffix).c_str(), withSuffix(e.finalPath, suffix).c_str());
                }
            } else {
                ::unlink(e.finalPath.c_str());
            }
        }
        if (done < entries.size() && kept[done]) {
            for (const char* suffix : kept[done]->companions) {
                ::rename(withSuffix(kept[done]->name, suffix).c_str(),
                         withSuffix(entries[done]->finalPath, suffix).c_str());
            }
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Unrenamed earlier outputs still have their own name beside the second one.
            if (kept[i] && i >= done) ::unlink(kept[i]->name.c_str());
            if (i >= done) removeFileAndCompanions(entries[i]->temporary);
            entries[i]->release();
        }
        throw;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (kept[i]) removeFileAndCompanions(kept[i]->name);
        std::error_code ignored;
        for (const char* suffix : kCompanions)
            std::filesystem::remove(withSuffix(entries[i]->temporary, suffix), ignored);
        entries[i]->release();
        VEXO_LOG_INFO(logger) << "Committed output file '" << entries[i]->finalPath.string() << "'";
    }
}

void PendingOutputs::discard() noexcept {
    std::vector<std::unique_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.swap(entries_);
    }
    for (auto& e : entries) {
        removeFileAndCompanions(e->temporary);
        e->release();
    }
}

std::size_t PendingOutputs::removeAbandoned(const std::filesystem::path& finalPath) noexcept {
    std::size_t removed = 0;
    try {
        const std::filesystem::path dir = finalPath.has_parent_path() ? finalPath.parent_path() : ".";
        const std::string prefix = finalPath.filename().string() + ".new-";
        std::vector<std::filesystem::path> temporaries;
        std::vector<std::filesystem::path> companions;
        std::error_code ec;
        for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = item.path().filename().string();
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string rest = name.substr(prefix.size());
            const auto digits = std::find_if(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; });
            if (digits == rest.begin()) continue;
            if (digits == rest.end()) {
                temporaries.push_back(item.path());
            } else {
                const std::string suffix(digits, rest.end());
                if (std::find_if(std::begin(kCompanions), std::end(kCompanions),
                                 [&](const char* c) { return suffix == c; }) != std::end(kCompanions)) {
                    companions.push_back(item.path());
                }
            }
        }
        for (const auto& t : temporaries) {
            const int fd = ::open(t.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Unlinked while locked, so that no creator can take it over in between.
                if (std::filesystem::remove(t, ec)) ++removed;
                for (const char* suffix : kCompanions) std::filesystem::remove(withSuffix(t, suffix), ec);
            }
            ::close(fd);
        }
        // Companions whose temporary is gone belong to nobody.
        for (const auto& c : companions) {
            std::string base = c.string();
            for (const char* suffix : kCompanions) {
                const std::string s(suffix);
                if (base.size() > s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0) {
                    base.resize(base.size() - s.size());
                    break;
                }
            }
            if (!std::filesystem::exists(std::filesystem::symlink_status(base, ec))) std::filesystem::remove(c, ec);
        }
    } catch (...) {
    }
    return removed;
}

}  // namespace vexo::zarn
