#include "vexo/io/calibration/calibration_sqlite.hpp"

#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/side_files.hpp"
#include "vexo/sys/acquisition_changes.hpp"
#include "vexo/sys/directory_lock.hpp"
#include "vexo/sys/move_into_place.hpp"
#include "vexo/sys/regular_file.hpp"
#include "vexo/sys/work_directory.hpp"

#include <vexo/diag/stack_trace.hpp>
#include <vexo/io/data_format_detection.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>
#include <vexo/sqlite/trusted_files.hpp>

#include <boost/filesystem/operations.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexo::io::calibration {

boost::filesystem::path calibrationFilePath(const boost::filesystem::path& analysisDirectory) {
    return analysisDirectory / CalibrationFileName;
}

namespace {

boost::filesystem::path directoryOf(const boost::filesystem::path& storePath) {
    return storePath.has_parent_path() ? storePath.parent_path() : ".";
}

sqlite::StateUse useOf(StoreAccess access) {
    return access == StoreAccess::Write ? sqlite::StateUse::Write : sqlite::StateUse::Read;
}

[[noreturn]] void throwUntrustedStore(const boost::filesystem::path& storePath, const std::string& why) {
    const std::string directory = directoryOf(storePath).string();
    std::string remedy;
    if (why.rfind("it has ", 0) == 0) {
        remedy = sqlite::fileOfItsOwn(storePath.string());
    } else {
        remedy = sqlite::whoMayMoveAside(storePath.string()) +
                 " may move it aside, and a run with --Workflow.calibrationMode off uses no store";
    }
    VEXO_THROW(UntrustedStoreError("Cannot use the calibration store '" + storePath.string() + "': " + why +
                                   sys::changedNothing(directory) + "; " + remedy));
}

/// Opens the store for SQLite's reads and writes where this run may write it, its directory and
/// the file has one link; false, with nothing open, elsewhere.
bool openWriting(CppSQLite3DB& db, const boost::filesystem::path& storePath, StoreAccess access) {
    struct stat st {};
    if (::access(storePath.c_str(), W_OK) != 0 || ::stat(storePath.c_str(), &st) != 0 || st.st_nlink != 1) {
        return false;
    }
    if (access == StoreAccess::Write) {
        db.openExisting(storePath.string());
        return true;
    }
    if (::access(directoryOf(storePath).c_str(), W_OK) != 0) return false;
    try {
        db.openExisting(storePath.string());
        db.execDML("PRAGMA query_only=1");
        simpleCheckedQuery<std::int64_t>(db, "SELECT COUNT(*) FROM sqlite_master");
        return true;
    } catch (const CppSQLite3Exception&) {
        db.close();
        return false;
    }
}

}  // namespace

void openStore(CppSQLite3DB& db, const boost::filesystem::path& storePath, StoreAccess access) {
    const bool writes = openWriting(db, storePath, access);
    if (!writes) db.openReadOnlyCreatingNothing(storePath.string());
    const std::string why =
        sqlite::whyNotAcquisitionState(db, storePath.string(), acquisitionRawData(directoryOf(storePath)),
                                       writes ? sqlite::StateUse::Write : useOf(access));
    if (!why.empty()) {
        db.close();
        throwUntrustedStore(storePath, why);
    }
}

void checkStoreIsTheAcquisitions(const boost::filesystem::path& storePath, StoreAccess access) {
    // What is no file SQLite could read as a store (a directory, a fifo) is left to the readers and
    // writers, which refuse it; a link at the name is judged whatever it leads to.
    const auto judge = [&] {
        struct stat st {};
        const bool followed = ::stat(storePath.c_str(), &st) == 0;
        if (!followed || !S_ISREG(st.st_mode)) {
            if (::lstat(storePath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
        }
        return sqlite::whyNotAcquisitionState(storePath.string(), st, acquisitionRawData(directoryOf(storePath)),
                                              useOf(access));
    };
    std::string why = judge();
    // A run putting a new store in place by a link and an unlink does so under the lock.
    if (why.rfind("it has ", 0) == 0) {
        const sys::DirectoryLock lock(directoryOf(storePath).string(), sys::kDirectoryLockWait);
        why = judge();
    }
    if (!why.empty()) throwUntrustedStore(storePath, why);
}

const char* calibrationSchemaScript() {
    return "CREATE TABLE GlobalMetadata (Key TEXT PRIMARY KEY, Value TEXT);\n"
           "INSERT INTO GlobalMetadata (Key, Value) VALUES ('SchemaType', 'CALIBRATION_SQLITE');\n"
           "INSERT INTO GlobalMetadata (Key, Value) VALUES ('SchemaVersionMajor', '1');\n"
           "INSERT INTO GlobalMetadata (Key, Value) VALUES ('SchemaVersionMinor', '0');\n"
           "CREATE TABLE CalibrationState (\n"
           "  Id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
           "  Key TEXT NOT NULL,\n"
           "  DateTime DATETIME NOT NULL,\n"
           "  Source TEXT NOT NULL,\n"
           "  PositiveReferenceCalibratorId INTEGER,\n"
           "  NegativeReferenceCalibratorId INTEGER,\n"
           "  HasFrameCalibrators INTEGER NOT NULL CHECK (HasFrameCalibrators IN (0, 1)));\n"
           "CREATE UNIQUE INDEX calibrationstate_key ON CalibrationState(Key);\n"
           "CREATE TABLE CalibrationInfo (\n"
           "  CalibrationState INTEGER NOT NULL,\n"
           "  KeyPolarity CHAR(1) NOT NULL CHECK (KeyPolarity IN ('+', '-')),\n"
           "  KeyName TEXT,\n"
           "  Value TEXT,\n"
           "  PRIMARY KEY (CalibrationState, KeyPolarity, KeyName),\n"
           "  FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id)) WITHOUT ROWID;\n"
           "CREATE TABLE LcMsLockMassCalibrationDiagnostic (\n"
           "  CalibrationState INTEGER NOT NULL,\n"
           "  Id INTEGER NOT NULL,\n"
           "  LockMass REAL NOT NULL,\n"
           "  PercentFound REAL NOT NULL,\n"
           "  RetentionTimesInSeconds BLOB,\n"
           "  MassDeviationInDa BLOB,\n"
           "  PRIMARY KEY (CalibrationState, Id),\n"
           "  FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id)) WITHOUT ROWID;\n"
           "CREATE TABLE DigitizerConstants (\n"
           "  CalibrationState INTEGER PRIMARY KEY,\n"
           "  DigitizerTimebase REAL NOT NULL,\n"
           "  DigitizerDelay REAL NOT NULL,\n"
           "  FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id));\n"
           "CREATE TABLE RefMzCalibration (\n"
           "  CalibrationState INTEGER NOT NULL,\n"
           "  Id INTEGER NOT NULL,\n"
           "  ModelType INTEGER NOT NULL,\n"
           "  T1 REAL NOT NULL,\n"
           "  T2 REAL NOT NULL,\n"
           "  dC1 REAL NOT NULL,\n"
           "  dC2 REAL NOT NULL,\n"
           "  C0,\n"
           "  PRIMARY KEY(CalibrationState, Id),\n"
           "  FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id),\n"
           "  FOREIGN KEY(CalibrationState) REFERENCES DigitizerConstants(CalibrationState)) WITHOUT ROWID;\n"
           "CREATE TABLE FrameMzCalibration (\n"
           "  CalibrationState INTEGER NOT NULL,\n"
           "  Id INTEGER NOT NULL,\n"
           "  ModelType INTEGER NOT NULL,\n"
           "  C0,\n"
           "  PRIMARY KEY(CalibrationState, Id),\n"
           "  FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id),\n"
           "  FOREIGN KEY(CalibrationState) REFERENCES DigitizerConstants(CalibrationState)) WITHOUT ROWID;\n"
           "CREATE TABLE TimsCalibration (\n"
           "  CalibrationState INTEGER NOT NULL,\n"
           "  Id INTEGER NOT NULL,\n"
           "  ModelType INTEGER NOT NULL,\n"
           "  C0,\n"
           "  PRIMARY KEY(CalibrationState, Id),\n"
           "  FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id)) WITHOUT ROWID;\n"
           "CREATE TABLE FrameMzCalibrationMapping (\n"
           "  CalibrationState INTEGER NOT NULL,\n"
           "  FrameId INTEGER NOT NULL,\n"
           "  FrameMzCalibrationId INTEGER NOT NULL,\n"
           "  PRIMARY KEY(CalibrationState, FrameId),\n"
           "  FOREIGN KEY(CalibrationState, FrameMzCalibrationId) REFERENCES FrameMzCalibration(CalibrationState, Id))"
           " WITHOUT ROWID;\n"
           "CREATE TABLE TimsCalibrationMapping (\n"
           "  CalibrationState INTEGER NOT NULL,\n"
           "  FrameId INTEGER NOT NULL,\n"
           "  TimsCalibrationId INTEGER NOT NULL,\n"
           "  PRIMARY KEY(CalibrationState, FrameId),\n"
           "  FOREIGN KEY(CalibrationState, TimsCalibrationId) REFERENCES TimsCalibration(CalibrationState, Id))"
           " WITHOUT ROWID;\n";
}

namespace {

// The previous release's temporaries of new stores, "calibration.sqlite.<hex>.tmp" beside the store.
constexpr const char* kTemporarySuffix = ".tmp";

/// Removes `path` and its SQLite companions that are regular files of the user this process runs as.
void removeWithCompanions(const std::string& path) noexcept {
    const auto removeIfOwn = [](const std::string& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(p.c_str());
    };
    removeIfOwn(path);
    for (const char* suffix : sqlite::kSideFiles) removeIfOwn(path + suffix);
}

/// The temporary of a new store: created exclusively in the run's work directory beside the
/// store, where no other user can put or rename a file, readable by its owner only. The
/// descriptor stays open while SQLite uses the file: closing any descriptor of a file drops the
/// process's SQLite (POSIX) locks on it.
class StoreTemporary {
public:
    explicit StoreTemporary(const boost::filesystem::path& storePath) {
        const boost::filesystem::path directory = storePath.has_parent_path() ? storePath.parent_path() : ".";
        try {
            work_ = sys::WorkDirectory::in(directory.string());
        } catch (const std::system_error& e) {
            VEXO_THROW(std::runtime_error("Cannot create a file next to " + storePath.string() + ": " +
                                          std::strerror(e.code().value())));
        } catch (const std::runtime_error& e) {
            VEXO_THROW(std::runtime_error("Cannot create a file next to " + storePath.string() + ": " + e.what()));
        }
        file_ = work_->create(storePath.filename().string(), ".new-", 0600);
        if (!file_) {
            VEXO_THROW(std::runtime_error("Cannot create a file next to " + storePath.string() + ": " +
                                          std::strerror(file_.error())));
        }
        path_ = file_.access().string();
    }
    ~StoreTemporary() { removeWithCompanions(path_.string()); }
    StoreTemporary(const StoreTemporary&) = delete;
    StoreTemporary& operator=(const StoreTemporary&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    /// Gives the file the mode an ordinary new file gets (0666 less the umask).
    void giveOrdinaryMode() const {
        if (::fchmod(file_.fd(), sys::ordinaryFileMode()) != 0) {
            VEXO_THROW(
                std::runtime_error("Cannot set the mode of " + file_.shown().string() + ": " + std::strerror(errno)));
        }
    }

private:
    std::shared_ptr<sys::WorkDirectory> work_;
    sys::WorkFile file_;
    boost::filesystem::path path_;
};

/// Gives `from` the name `to` unless `to` exists; false when it exists. Where the file system
/// has neither exclusive renames nor hard links, a rename under the directory lock; where it
/// refuses the lock too, an error: a check and a rename without it could replace the store
/// another run has just made, and lose the states written into it.
bool moveIntoPlaceWithoutReplacing(const boost::filesystem::path& from, const boost::filesystem::path& to) {
    const auto moved =
        sys::moveWithoutReplacing(from.string(), to.string(), sys::kDirectoryLockWait, sys::UnlockedMove::Refuse);
    if (moved.outcome == sys::MoveOutcome::Failed) {
        // An empty file at the name is a store that does not exist yet, set up in place.
        const std::string remedy = moved.noSafeWay ? "; an empty file made at its name first (touch '" + to.string() +
                                                         "') lets a recalibration store its state there, one "
                                                         "run at a time on the acquisition"
                                                   : "";
        VEXO_THROW(std::runtime_error("Cannot create " + to.string() + ": " + moved.reason + remedy));
    }
    return moved.outcome == sys::MoveOutcome::Moved;
}

}  // namespace

bool createCalibrationStoreIfMissing(const boost::filesystem::path& storePath) {
    boost::system::error_code ec;
    const auto status = boost::filesystem::symlink_status(storePath, ec);
    // A link would let the store be created or written wherever it points.
    if (status.type() == boost::filesystem::symlink_file) {
        VEXO_THROW(std::runtime_error("Calibration store " + storePath.string() +
                                      " is a symbolic link; a store must be a regular file"));
    }
    if (boost::filesystem::exists(status)) return false;
    const StoreTemporary temporary(storePath);
    {
        CppSQLite3DB db;
        db.open(temporary.path().string());
        db.execDML("PRAGMA encoding = \"UTF-8\"");
        db.execDML("PRAGMA busy_timeout=1000");
        db.execQuery("PRAGMA journal_mode=WAL");
        db.execDML("BEGIN IMMEDIATE TRANSACTION");
        db.execDML(calibrationSchemaScript());
        db.execDML("COMMIT TRANSACTION");
        db.close();  // checkpoints the journal into the file and removes it
    }
    temporary.giveOrdinaryMode();
    return moveIntoPlaceWithoutReplacing(temporary.path(), storePath);
}

bool isEmptyStoreFile(const boost::filesystem::path& storePath) {
    struct stat st {};
    return ::lstat(storePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

StoreSetupLock::StoreSetupLock(const boost::filesystem::path& storePath, int timeoutMs) {
    const boost::filesystem::path directory = storePath.has_parent_path() ? storePath.parent_path() : ".";
    // The lock the commit of a run's outputs takes too: one per process and directory.
    lock_ = std::make_unique<sys::DirectoryLock>(directory.string(), std::chrono::milliseconds(timeoutMs));
    if (lock_->held()) return;
    const std::string reason = std::strerror(lock_->error());
    if (lock_->state() == sys::DirectoryLock::State::Refused) {
        // A file system that takes no locks at all takes one run per acquisition at a time, as
        // the outputs' commit does there.
        if (sys::isLockUnsupported(lock_->error())) {
            VEXO_LOG_WARN(logging::Logger::getLogger("vexo.io.calibration.StoreSetupLock"))
                << "Setting up the calibration store in '" << directory.string()
                << "' without a lock on the directory: " << reason
                << "; on such a file system only one run at a time may work on an acquisition";
            return;
        }
        VEXO_THROW(std::runtime_error("Cannot lock " + directory.string() + ": " + reason));
    }
    VEXO_THROW(std::runtime_error("Cannot set up the calibration store in " + directory.string() +
                                  ": another writer holds it (" + reason + ")"));
}

StoreSetupLock::~StoreSetupLock() = default;

bool createTablesInEmptyStore(CppSQLite3DB& db) {
    db.execDML("PRAGMA encoding = \"UTF-8\"");
    db.execQuery("PRAGMA journal_mode=WAL");
    db.execDML("BEGIN IMMEDIATE TRANSACTION");
    try {
        // Another run may have made the store since the file was seen empty.
        if (db.execScalar("SELECT COUNT(*) FROM sqlite_master") != 0) {
            db.execDML("ROLLBACK TRANSACTION");
            return false;
        }
        db.execDML(calibrationSchemaScript());
        db.execDML("COMMIT TRANSACTION");
    } catch (...) {
        try {
            db.execDML("ROLLBACK TRANSACTION");
        } catch (...) {
        }
        throw;
    }
    return true;
}

std::size_t removeAbandonedStoreTemporaries(const boost::filesystem::path& analysisDirectory) noexcept {
    std::size_t removed = 0;
    try {
        const std::string prefix = std::string(CalibrationFileName) + ".";
        // "calibration.sqlite.%%%%-%%%%-%%%%-%%%%.tmp": 19 characters between prefix and suffix.
        const auto isTemporaryName = [&](const std::string& name) {
            constexpr std::size_t kMiddle = 19;
            const std::size_t suffix = std::strlen(kTemporarySuffix);
            if (name.size() != prefix.size() + kMiddle + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
                name.compare(name.size() - suffix, suffix, kTemporarySuffix) != 0) {
                return false;
            }
            for (std::size_t i = 0; i < kMiddle; ++i) {
                const char c = name[prefix.size() + i];
                if (i % 5 == 4 ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
            }
            return true;
        };
        boost::system::error_code ec;
        std::vector<std::string> temporaries, companions;
        for (boost::filesystem::directory_iterator it(analysisDirectory, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (isTemporaryName(name)) temporaries.push_back(it->path().string());
            for (const char* suffix : sqlite::kSideFiles) {
                const std::size_t n = std::strlen(suffix);
                if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 &&
                    isTemporaryName(name.substr(0, name.size() - n))) {
                    companions.push_back(it->path().string());
                }
            }
        }
        for (const auto& t : temporaries) {
            const int fd = ::open(t.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            // A lock that can be taken is held by no creator: unlinked while locked, so that
            // no creator can take it over in between.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                ::flock(fd, LOCK_EX | LOCK_NB) == 0 && sys::isSameFile(fd, t)) {
                removeWithCompanions(t);
                ++removed;
            }
            ::close(fd);
        }
        // Companions whose temporary is gone belong to nobody.
        for (const auto& c : companions) {
            std::string owner = c.substr(0, c.rfind('-'));
            struct stat st {};
            if (::lstat(owner.c_str(), &st) != 0 && ::lstat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == ::geteuid()) {
                ::unlink(c.c_str());
            }
        }
    } catch (...) {
    }
    return removed;
}

}  // namespace vexo::io::calibration
