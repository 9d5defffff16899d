#pragma once
// The calibration store "calibration.sqlite" of an acquisition: file name, schema
// identification and the schema script of a new store.

#include <vexo/sqlite/trusted_files.hpp>

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class CppSQLite3DB;

namespace vexo::sys {
class DirectoryLock;
}

namespace vexo::io::calibration {

inline constexpr const char* CalibrationFileName = "calibration.sqlite";
inline constexpr const char* CalibrationSchemaType = "CALIBRATION_SQLITE";
inline constexpr const char* CalibrationSchemaVersionMajor = "1";
inline constexpr const char* CalibrationSchemaVersionMinor = "0";

/// The store's path in an acquisition directory.
boost::filesystem::path calibrationFilePath(const boost::filesystem::path& analysisDirectory);

/// A store at the acquisition's name that is not the acquisition's own: another user's whom the
/// rule of vexo/sqlite/trusted_files.hpp does not take it from. Nothing is read from it or written
/// into it, and the run ends with this failure; readers that fall back to the instrument
/// calibration where a store holds no state pass it on.
class UntrustedStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// How a run opens its store: to read states only, or to store one.
enum class StoreAccess { Query, Write };

/// Opens the existing store at `storePath` and judges, once, the file the connection holds by the
/// rule of vexo/sqlite/trusted_files.hpp for the acquisition's raw data (vexo::io::acquisitionRawData)
/// before anything is read from it. A run that may write the store and its directory opens it as
/// a connection that writes (Query: restricted to queries, so that as the last connection to close
/// it folds the write-ahead log back and removes it with its index), where the file has one link;
/// every other run reads it without making a file beside it
/// (CppSQLite3DB::openReadOnlyCreatingNothing), and a Write run then fails at its first write
/// (SQLITE_READONLY). Throws UntrustedStoreError "Cannot use the calibration store '<store>': it
/// belongs to another user, nobody (user id 65534), who may not change the acquisition's data; this
/// run changed nothing; he, the directory's owner or root may move it aside, and a run with
/// --Workflow.calibrationMode off uses no store" where the file is not the acquisition's (for a file
/// with several links: "…: it has 2 links; this run changed nothing; in '<directory>', cp
/// calibration.sqlite x && mv x calibration.sqlite gives this name a file of its own"), and
/// CppSQLite3Exception where SQLite cannot open it.
void openStore(CppSQLite3DB& db, const boost::filesystem::path& storePath, StoreAccess access);

/// Throws UntrustedStoreError as openStore does where the regular file at `storePath` now (a link at
/// the name followed, and judged whatever it leads to) is not the acquisition's for `access`;
/// nothing is thrown where nothing, or no regular file, stands there. The look of a run before it
/// reads the data set; the file each open of the store then holds is judged again.
void checkStoreIsTheAcquisitions(const boost::filesystem::path& storePath, StoreAccess access);

/// Time base and delay of the time-of-flight digitizer of a calibration state.
struct DigitizerConstants {
    double DigitizerTimebase = 0.0;
    double DigitizerDelay = 0.0;
};

/// The statements that create every table of a new store with its global metadata
/// (one multi-statement text, run inside one transaction).
const char* calibrationSchemaScript();

/// Creates the store at `storePath` unless a file of that name exists: the schema
/// (UTF-8, WAL journal) is built in a temporary file in the run's work directory beside it
/// ("calibration.sqlite.new-<number>", mode 0600; vexo/sys/work_directory.hpp), which is then
/// given the mode of an ordinary new file (0666 less the umask) and moved into place without
/// replacing anything: by an exclusive rename or a hard link, or, on a file system with neither,
/// by a rename under the directory's lock (vexo::sys::DirectoryLock, waited for at most 60 s)
/// after checking that the name is free.
/// Returns true when this call created the store; false when it existed (or appeared
/// meanwhile), in which case nothing is changed. The store is never visible half-built.
/// Throws std::runtime_error "Cannot create <store>: …" when it cannot be put in place,
/// also where the file system refuses link, renameat2 and the lock alike (the message names
/// the three); the temporary is removed then.
bool createCalibrationStoreIfMissing(const boost::filesystem::path& storePath);

/// Whether `storePath` is a regular file of 0 bytes (as `touch` or the SQLite shell leave
/// when a store that does not exist yet is queried): a store that does not exist yet.
bool isEmptyStoreFile(const boost::filesystem::path& storePath);

/// Creates the tables of a new store in the open, empty `db` (UTF-8, WAL journal), in one
/// IMMEDIATE transaction that first checks that no table exists, so that concurrent writers
/// create them once. Returns false, changing nothing, when the file holds tables by then.
/// Throws CppSQLite3Exception (SQLITE_BUSY after the connection's busy timeout).
bool createTablesInEmptyStore(CppSQLite3DB& db);

/// Held by a writer while it sets up an existing store (the tables of an empty file, the
/// schema check), so that concurrent writers do that one at a time: an exclusive flock on the
/// store's directory. Not on the store itself: closing any descriptor of that file would drop
/// the POSIX locks SQLite holds on it. It is the directory lock the commit of a run's outputs
/// takes (vexo::sys::DirectoryLock), so a thread that holds it for a commit may take it again.
/// Waits at most `timeoutMs`, then throws std::runtime_error naming the directory. Where the file
/// system takes no locks at all, a WARN says so and the set-up goes on without the lock.
class StoreSetupLock {
public:
    StoreSetupLock(const boost::filesystem::path& storePath, int timeoutMs);
    ~StoreSetupLock();
    StoreSetupLock(const StoreSetupLock&) = delete;
    StoreSetupLock& operator=(const StoreSetupLock&) = delete;

private:
    std::unique_ptr<sys::DirectoryLock> lock_;
};

/// Removes from `analysisDirectory` the temporaries of new stores that the previous release made
/// beside the store ("calibration.sqlite.<hex>.tmp") and whose creator holds their lock no longer
/// (a killed run's), with their SQLite companions; returns how many.
/// Errors are ignored.
std::size_t removeAbandonedStoreTemporaries(const boost::filesystem::path& analysisDirectory) noexcept;

}  // namespace vexo::io::calibration
