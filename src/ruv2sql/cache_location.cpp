// Where the cache of a data set lives, when an existing file is reused, and how a
// new one is made without ever exposing a half-written cache or touching a file
// that is not ours.

#include "cache_generator.hpp"

#include <vexo/io/data_format_detection.hpp>
#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_path.hpp>

#include <vexo/diag/stack_trace.hpp>
#include <vexo/sqlite/side_files.hpp>
#include <vexo/sqlite/trusted_files.hpp>
#include <vexo/sys/acquisition_changes.hpp>
#include <vexo/sys/directory_lock.hpp>
#include <vexo/sys/move_into_place.hpp>
#include <vexo/sys/regular_file.hpp>
#include <vexo/sys/work_directory.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include <sqlite3.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vexo::io::ruv2sql {

namespace fs = boost::filesystem;

namespace {

constexpr const char* kWriteTestText = "I can write!\n";
constexpr int kCreateAttempts = 100;

vexo::logging::Logger logger() { return vexo::logging::Logger::getLogger("vexo.io.ruv2sql"); }

std::string randomHex(std::size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s(n, '0');
    for (auto& c : s) c = digits[rng() % 16];
    return s;
}

/// "%%%%-%%%%-%%%%-%%%%-ruv.sqlite" with every % a random hexadecimal digit.
std::string temporaryName() {
    return randomHex(4) + "-" + randomHex(4) + "-" + randomHex(4) + "-" + randomHex(4) + "-ruv.sqlite";
}

constexpr const char* kPartialInfix = ".partial-";
constexpr std::size_t kPartialDigits = 6;
using vexo::sqlite::kSideFiles;

/// Creates a new partial file for `cache` in the run's work directory beside it, where no other
/// user can put or rename a file, through the directory itself; the file's descriptor is held
/// until the returned object goes. Empty when the directory cannot take a new file, with `why` set
/// where that is not because the directory may not be written (another user took the work
/// directory away). Readable by its owner only while it is filled; its journal gets the same mode.
/// `side` is set to the path that reaches the file through the work directory itself, `shown` to
/// its name for texts.
std::shared_ptr<PartialFile> createPartial(const fs::path& cache, fs::path& side, fs::path& shown, std::string& why) {
    std::shared_ptr<vexo::sys::WorkDirectory> work;
    try {
        work = vexo::sys::WorkDirectory::in(cache.has_parent_path() ? cache.parent_path().string() : ".");
    } catch (const std::system_error&) {
        return {};  // none can be made here
    } catch (const std::runtime_error& e) {
        why = e.what();
        return {};
    }
    auto made = work->create(cache.filename().string(), kPartialInfix, 0600);
    if (!made) return {};
    side = made.access().string();
    shown = made.shown().string();
    return std::make_shared<PartialFile>(made.release(), std::move(work));
}

/// Logs `text`, why the cache at `cache` is not kept, as a WARN the first time this process says it
/// of that cache and at DEBUG afterwards: each reader of a run opens the data set by itself, and
/// each makes a temporary cache of its own then.
void noteUnkeptCache(const fs::path& cache, const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> named;
    bool first = false;
    {
        const std::lock_guard<std::mutex> guard(mutex);
        first = named.insert(cache.string()).second;
    }
    if (first) {
        VEXO_LOG_WARN(logger()) << text;
    } else {
        VEXO_LOG_DEBUG(logger()) << text;
    }
}

/// Creates the file exclusively, readable by its owner only (a temporary cache in a shared
/// directory holds the acquisition's data); 0 or errno.
int createExclusive(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

/// Removes `path` when it is a regular file of the user this process runs as.
void removeIfOwn(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

void removeQuietly(const fs::path& p) {
    boost::system::error_code ec;
    fs::remove(p, ec);
}

/// Moves from onto to unless to exists. Where the file system refuses exclusive renames, hard
/// links and the directory lock, after a check without the lock: a cache that another run puts
/// there meanwhile is equal to this one.
vexo::sys::MoveResult moveNoReplace(const fs::path& from, const fs::path& to) {
    return vexo::sys::moveWithoutReplacing(from.string(), to.string(), vexo::sys::kDirectoryLockWait,
                                           vexo::sys::UnlockedMove::CheckAndRename);
}

std::unique_ptr<CppSQLite3DB> openReadOnly(const fs::path& p) {
    auto db = std::make_unique<CppSQLite3DB>();
    db->openReadOnly(p.string());
    return db;
}

/// The raw data whose cache `mainFile`'s is: its writers may write the cache too.
std::vector<std::string> rawDataOf(const fs::path& mainFile) {
    return vexo::io::rawDataFiles({vexo::io::DataFormat::ruv, mainFile});
}

/// The existing file at the cache path, opened read-only, when it serves this request. Where
/// SQLite refused a file beside it (another user's journal or log) or the file SQLite holds is
/// another user's whom the rule of trusted_files.hpp does not take it from, `refusal` says why.
std::unique_ptr<CppSQLite3DB> tryReuse(const fs::path& cache, const fs::path& mainFile,
                                       const Ruv2Sql::VariablesPrefs& prefs, std::string& refusal) {
    std::unique_ptr<CppSQLite3DB> db;
    try {
        db = openReadOnly(cache);
    } catch (const CppSQLite3Exception& e) {
        if (e.refusedFile()) refusal = e.errorMessage();
        VEXO_LOG_DEBUG(logger()) << "Existing SQLite cache " << cache << " cannot be opened: " << e.errorMessage();
        return {};
    }
    // Judged before a byte of it is read: the cache is what the run takes for the acquisition's data.
    if (std::string why = vexo::sqlite::whyNotAcquisitionState(*db, cache.string(), rawDataOf(mainFile),
                                                               vexo::sqlite::StateUse::Read);
        !why.empty()) {
        refusal = std::move(why);
        return {};
    }
    bool compatible = false, consistent = false;
    try {
        compatible = isCompatibleSQLiteCache(*db, prefs.mode == 2, prefs.variables);
        if (compatible) consistent = isConsistentSQLiteCache(*db, mainFile);
    } catch (const CppSQLite3Exception& e) {
        if (e.refusedFile()) refusal = e.errorMessage();
        // A file that only looks like a cache of ours.
        VEXO_LOG_DEBUG(logger()) << "Existing SQLite cache " << cache << " cannot be read: " << e.errorMessage();
        return {};
    } catch (const Ruv2SqlCacheError&) {
        consistent = false;
    }
    if (!compatible) {
        VEXO_LOG_DEBUG(logger()) << "Existing SQLite cache '" << cache << "' found to be incompatible.";
        return {};
    }
    if (!consistent) {
        VEXO_LOG_INFO(logger()) << "Existing SQLite cache '" << cache
                                << "' was generated for differently-sized RUV/XTR/IDX => inconsistent.";
        return {};
    }
    VEXO_LOG_DEBUG(logger()) << "Existing SQLite cache seems to be okay; re-using.";
    return db;
}

/// Whether a file at the cache path was made by this library: a cache of ours, an
/// SQLite file without tables, or the text an earlier version left as write test.
bool isOurs(const fs::path& p) {
    {
        std::ifstream in(p.string(), std::ios::binary);
        if (!in) return false;
        char buffer[32] = {};
        in.read(buffer, sizeof buffer);
        if (std::string(buffer, static_cast<std::size_t>(in.gcount())) == kWriteTestText) return true;
    }
    try {
        auto db = openReadOnly(p);
        if (db->execScalar("SELECT COUNT(*) FROM sqlite_master") == 0) return true;
        auto q = db->execQuery("SELECT Value FROM Properties WHERE Key = 'SchemaType'");
        return !q.eof() && std::string(q.getStringField(0)) == "Ruv2Sql";
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

/// Opens the new file, generates into it inside one transaction; on failure the
/// connection is closed (rolling back) and the error passes on.
std::unique_ptr<CppSQLite3DB> createSqlCache(const fs::path& mainFile, const fs::path& cache,
                                             const Ruv2Sql::VariablesPrefs& prefs, const fs::path& shown = {}) {
    auto db = std::make_unique<CppSQLite3DB>();
    try {
        db->open(cache.string());
        db->execDML("BEGIN TRANSACTION");
        {
            const std::set<std::string> requested(prefs.variables.begin(), prefs.variables.end());
            CacheGenerator generator(mainFile, *db, prefs.mode == 2, requested);
        }
        db->execDML("COMMIT TRANSACTION");
    } catch (const CppSQLite3Exception& e) {
        try {
            db->close();
        } catch (...) {
        }
        // An SQLite failure while generating is one of the cache: name the file being written.
        const char* remedy = e.errorCode() == SQLITE_FULL    ? ": free space on its disk and run again"
                             : e.errorCode() == SQLITE_IOERR ? ": its disk refused the write; check its free space "
                                                               "and that it can be written, then run again"
                                                             : "";
        VEXO_THROW(Ruv2SqlCacheError(std::string("Caught unexpected CppSQLite3Exception: ") + e.errorMessage() +
                                     " (writing the SQLite cache '" + (shown.empty() ? cache : shown).string() + "'" +
                                     remedy + ")"));
    } catch (...) {
        try {
            db->close();
        } catch (...) {
        }
        throw;
    }
    return db;
}

OpenedCache generateSqlCacheInTempDirectory(const fs::path& mainFile, const Ruv2Sql::VariablesPrefs& prefs) {
    const fs::path dir = fs::temp_directory_path();
    fs::path cache;
    for (int attempt = 0;; ++attempt) {
        cache = dir / temporaryName();
        const int err = createExclusive(cache);
        if (err == 0) break;
        if (err != EEXIST || attempt + 1 >= kCreateAttempts)
            VEXO_THROW(Ruv2SqlCacheError("Can't create temporary SQLite cache '" + cache.string() +
                                         "': " + std::strerror(err)));
    }
    VEXO_LOG_INFO(logger()) << "Generating new SQLite cache in tmpdir: " << cache.string();
    try {
        return OpenedCache{createSqlCache(mainFile, cache, prefs), cache, true, nullptr};
    } catch (...) {
        removeQuietly(cache);
        throw;
    }
}

/// What lets a later run keep the cache at `cache` that is not used for `refusal` (by
/// whyNotAcquisitionState); empty where the refusal names it (a file beside it).
std::string remedyFor(const fs::path& cache, const std::string& refusal) {
    const auto sentence = [](std::string text) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        return " " + text;
    };
    if (refusal.rfind("it has ", 0) == 0) return sentence(vexo::sqlite::fileOfItsOwn(cache.string())) + ".";
    if (refusal.rfind("it belongs to another user", 0) != 0 && refusal.rfind("it cannot be told", 0) != 0) return {};
    return sentence(vexo::sqlite::whoMayMoveAside(cache.string())) +
           " may move it aside; the next run then keeps a cache of its own.";
}

/// The WARN that the cache at `cache` is not used for `refusal`, and a temporary cache instead.
OpenedCache temporaryCacheInstead(const fs::path& cache, const std::string& refusal, const fs::path& mainFile,
                                  const Ruv2Sql::VariablesPrefs& prefs) {
    noteUnkeptCache(cache, "Not using the SQLite cache \"" + cache.string() + "\": " + refusal +
                               "; using a temporary cache instead." + remedyFor(cache, refusal));
    return generateSqlCacheInTempDirectory(mainFile, prefs);
}

/// Generates beside the data into a side file and moves it onto the cache path;
/// replaceExisting only when the file there was judged ours.
OpenedCache generateSqlCacheInAnalysisDirectory(const fs::path& mainFile, const fs::path& cache,
                                                const Ruv2Sql::VariablesPrefs& prefs, bool replaceExisting) {
    fs::path side, shown;
    std::string why;
    std::shared_ptr<PartialFile> partial = createPartial(cache, side, shown, why);
    if (!partial && !why.empty()) {
        noteUnkeptCache(cache, "Cannot keep the SQLite cache \"" + cache.string() + "\": " + why +
                                   "; using a temporary cache instead.");
        return generateSqlCacheInTempDirectory(mainFile, prefs);
    }
    if (!partial) {
        VEXO_LOG_INFO(logger()) << "Directory of RUV file, '" << fs::absolute(mainFile.parent_path()).string()
                                << "', write-protected.";
        return generateSqlCacheInTempDirectory(mainFile, prefs);
    }
    VEXO_LOG_INFO(logger()) << "Generating new SQLite cache in analysis directory: " << cache.string();
    try {
        createSqlCache(mainFile, side, prefs, shown)->close();
    } catch (...) {
        removeQuietly(side);
        throw;
    }

    int err = 0;
    why.clear();  // why the cache cannot be kept, when err is not 0
    const auto renameOnto = [&] {
        err = ::rename(side.c_str(), cache.c_str()) == 0 ? 0 : errno;
        if (err != 0) why = std::strerror(err);
    };
    if (!partial->giveMode(true)) {
        err = errno;
        why = std::string("cannot set its mode: ") + std::strerror(err);
    } else if (replaceExisting) {
        renameOnto();
    } else {
        const auto moved = moveNoReplace(side, cache);
        if (moved.outcome == vexo::sys::MoveOutcome::Failed) {
            err = moved.error != 0 ? moved.error : EIO;
            why = moved.reason;
        } else if (moved.outcome == vexo::sys::MoveOutcome::Exists) {
            // Another run finished first; its cache normally serves us as well.
            boost::system::error_code ec;
            const auto st = fs::symlink_status(cache, ec);
            std::string refusal;
            if (auto db = tryReuse(cache, mainFile, prefs, refusal)) {
                removeQuietly(side);
                return OpenedCache{std::move(db), cache, false, {}};
            }
            if (refusal.empty() && !ec && fs::is_regular_file(st) && isOurs(cache)) {
                renameOnto();
            } else {
                err = EEXIST;
                why = refusal.empty() ? "a file that is no SQLite cache of this program took its name meanwhile"
                                      : "the cache that took its name meanwhile is not used: " + refusal;
            }
        }
    }
    try {
        if (err != 0) {
            noteUnkeptCache(cache, "Cannot keep the SQLite cache \"" + cache.string() + "\": " + why +
                                       "; this run uses it under a temporary name and removes it at its end.");
            VEXO_LOG_TRACE(logger()) << "Can't delete: " << std::strerror(err);
            partial->giveMode(false);  // it stays a temporary
            auto db = std::make_unique<CppSQLite3DB>();
            db->open(side.string());
            return OpenedCache{std::move(db), side, true, partial};
        }
        vexo::sys::noteChangeIn(cache.has_parent_path() ? cache.parent_path().string() : ".");
        auto db = openReadOnly(cache);
        // The name holds this run's file, which no other user can replace in a directory with the
        // sticky bit; elsewhere whoever could is trusted already. Judged all the same.
        if (const std::string refusal = vexo::sqlite::whyNotAcquisitionState(*db, cache.string(), rawDataOf(mainFile),
                                                                             vexo::sqlite::StateUse::Read);
            !refusal.empty()) {
            return temporaryCacheInstead(cache, refusal, mainFile, prefs);
        }
        return OpenedCache{std::move(db), cache, false, {}};
    } catch (...) {
        if (err != 0) removeQuietly(side);
        throw;
    }
}

}  // namespace

PartialFile::~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool PartialFile::giveMode(bool ordinary) const {
    return ::fchmod(fd_, ordinary ? vexo::sys::ordinaryFileMode() : 0600) == 0;
}

void removeStalePartialFiles(const fs::path& cache) {
    const std::string prefix = cache.filename().string() + kPartialInfix;
    boost::system::error_code ec;
    fs::directory_iterator it(cache.parent_path(), ec), end;
    std::vector<fs::path> partials, journals;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + kPartialDigits) continue;
        const std::string rest = name.substr(prefix.size() + kPartialDigits);
        if (rest.empty()) {
            partials.push_back(it->path());
        } else {
            for (const char* suffix : kSideFiles)
                if (rest == suffix) journals.push_back(it->path());
        }
    }
    for (const auto& p : partials) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A lock we can take means that no creator holds it any longer; another user's file is
        // never this run's to remove.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && vexo::sys::isSameFile(fd, p.string())) {
            VEXO_LOG_INFO(logger()) << "Removing " << p << ", left behind by an interrupted cache generation.";
            for (const char* suffix : kSideFiles) removeIfOwn(p.string() + suffix);
            ::unlink(p.c_str());
        }
        ::close(fd);
    }
    // Journals whose partial file is gone.
    for (const auto& j : journals) {
        std::string owner = j.string();
        for (const char* suffix : kSideFiles) {
            const std::string sfx = suffix;
            if (owner.size() > sfx.size() && owner.compare(owner.size() - sfx.size(), sfx.size(), sfx) == 0) {
                owner.resize(owner.size() - sfx.size());
                break;
            }
        }
        if (!fs::exists(fs::symlink_status(fs::path(owner), ec))) removeIfOwn(j.string());
    }
}

}  // namespace vexo::io::ruv2sql

namespace vexo::io {

void removeAbandonedCacheTemporaries(const boost::filesystem::path& analysisDirectory) noexcept {
    try {
        boost::filesystem::path cache = analysisDirectory / kRuvMainFileName;
        cache.replace_extension(".sqlite");
        ruv2sql::removeStalePartialFiles(cache);
    } catch (...) {
    }
}

}  // namespace vexo::io

namespace vexo::io::ruv2sql {

void throwConvertedCppSQLite3Exception(const CppSQLite3Exception& e) {
    VEXO_THROW(Ruv2SqlCacheError(std::string("Caught unexpected CppSQLite3Exception: ") + e.errorMessage()));
}

bool isCompatibleSQLiteCache(CppSQLite3DB& db, bool allVariables, const std::unordered_set<std::string>& requested) {
    const auto log = logger();
    std::string version;
    try {
        auto q = db.execQuery("SELECT SchemaVersion FROM Info");
        if (q.eof() || q.fieldIsNull(0)) {
            VEXO_LOG_DEBUG(log) << "The SQLite cache has no readable schema information.";
            return false;
        }
        version = q.getStringField(0);
    } catch (const CppSQLite3Exception& e) {
        // A file beside it that SQLite may not use is no sign of another schema.
        if (e.refusedFile()) throw;
        VEXO_LOG_DEBUG(log) << "The SQLite cache has no readable schema information.";
        return false;
    }
    if (version != kSchemaVersion) {
        VEXO_LOG_DEBUG(log) << "The SQLite cache has an incompatible schema version (" << version << ").";
        return false;
    }
    if (db.execScalar("SELECT AllVariables FROM Info", 0) != 0) return true;
    if (allVariables) {
        VEXO_LOG_DEBUG(log) << "Caller requests all variables, but SQLite cache has only minimal set.";
        return false;
    }
    for (const auto& name : requested) {
        int count = 0;
        try {
            char* sql =
                sqlite3_mprintf("SELECT COUNT(*) From RequestedVariables WHERE RequestedVariable = %Q", name.c_str());
            const std::string text = sql ? sql : "";
            sqlite3_free(sql);
            count = db.execScalar(text);
        } catch (const CppSQLite3Exception&) {
            VEXO_LOG_DEBUG(log) << "The SQLite cache has no readable RequestedVariables information.";
            return false;
        }
        if (count == 0) {
            VEXO_LOG_DEBUG(log) << "Caller requested the optional variable '" << name
                                << "' not requested previously in the SQLite cache.";
            return false;
        }
    }
    return true;
}

bool isConsistentSQLiteCache(CppSQLite3DB& db, const fs::path& mainFile) {
    checkIfRuvExists(mainFile);
    auto q = db.execQuery("SELECT RUVSize, XTRSize, IDXSize FROM Info");
    if (q.eof()) VEXO_THROW(Ruv2SqlCacheError("Can't read consistency info from SQLite cache."));
    fs::path idx = mainFile, xtr = mainFile;
    idx.replace_extension(".ruv_idx");
    xtr.replace_extension(".ruv_xtr");
    const fs::path files[] = {mainFile, xtr, idx};
    bool consistent = true;
    for (int i = 0; i < 3 && consistent; ++i) {
        boost::system::error_code ec;
        const auto size = fs::file_size(files[i], ec);
        std::uint64_t recorded = 0;
        consistent = !q.fieldIsNull(i) && !ec &&
                     boost::conversion::try_lexical_convert(std::string(q.getStringField(i)), recorded) &&
                     recorded == size;
    }
    if (!consistent)
        VEXO_LOG_INFO(logger()) << "The SQLite cache was generated for differently-sized RUV/XTR/IDX => inconsistent.";
    return consistent;
}

OpenedCache openOrCreateSqlCache(const fs::path& path, const Ruv2Sql::VariablesPrefs& prefs) {
    try {
        const fs::path mainFile = checkAndGetRuvPath(path);
        fs::path idx = mainFile, xtr = mainFile, cache = mainFile;
        idx.replace_extension(".ruv_idx");
        xtr.replace_extension(".ruv_xtr");
        cache.replace_extension(".sqlite");
        checkIfRuvExists(idx);
        checkIfRuvExists(xtr);
        removeStalePartialFiles(cache);

        boost::system::error_code ec;
        const auto st = fs::symlink_status(cache, ec);
        if (ec || st.type() == fs::file_not_found)
            return generateSqlCacheInAnalysisDirectory(mainFile, cache, prefs, false);
        // Another user's link is judged before it is followed (the kernel may refuse that in a
        // directory with the sticky bit).
        struct stat link {};
        if (fs::is_symlink(st) && ::lstat(cache.c_str(), &link) == 0) {
            if (const std::string refusal = vexo::sqlite::whyNotAcquisitionState(
                    cache.string(), link, rawDataOf(mainFile), vexo::sqlite::StateUse::Read);
                !refusal.empty()) {
                return temporaryCacheInstead(cache, refusal, mainFile, prefs);
            }
        }
        // SQLite would block in opening a FIFO: a link must lead to a regular file.
        if (fs::is_regular_file(st) || (fs::is_symlink(st) && vexo::sys::isRegularFile(cache.string()))) {
            std::string refusal;
            if (auto db = tryReuse(cache, mainFile, prefs, refusal)) {
                return OpenedCache{std::move(db), cache, false, nullptr};
            }
            if (!refusal.empty()) {
                return temporaryCacheInstead(cache, refusal, mainFile, prefs);
            }
            if (fs::is_regular_file(st) && isOurs(cache))
                return generateSqlCacheInAnalysisDirectory(mainFile, cache, prefs, true);
        }
        noteUnkeptCache(cache, "Not replacing \"" + cache.string() +
                                   "\", which is no SQLite cache of this program; using a temporary cache instead.");
        return generateSqlCacheInTempDirectory(mainFile, prefs);
    } catch (const CppSQLite3Exception& e) {
        throwConvertedCppSQLite3Exception(e);
    }
}

}  // namespace vexo::io::ruv2sql
