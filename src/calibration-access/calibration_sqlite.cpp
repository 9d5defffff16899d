#include "vexo/io/calibration/calibration_sqlite.hpp"

#include <vexo/diag/stack_trace.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vexo::io::calibration {

boost::filesystem::path calibrationFilePath(const boost::filesystem::path& analysisDirectory) {
    return analysisDirectory / CalibrationFileName;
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

/// Removes a file when leaving the scope (errors ignored).
class RemoveOnExit {
public:
    explicit RemoveOnExit(boost::filesystem::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        boost::system::error_code ec;
        boost::filesystem::remove(path_, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    boost::filesystem::path path_;
};

/// Gives `from` the name `to` unless `to` exists; false when it exists.
bool moveIntoPlaceWithoutReplacing(const boost::filesystem::path& from, const boost::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    int error = errno;
    if (error == EEXIST) return false;
    // File systems without hard links: an exclusive rename.
    if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        error = errno;
        if (error == EEXIST) return false;
    }
    VEXO_THROW(std::runtime_error("Cannot create " + to.string() + ": " +
                                  std::generic_category().message(error)));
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
    const boost::filesystem::path temporary =
        storePath.parent_path() /
        boost::filesystem::unique_path(storePath.filename().string() + ".%%%%-%%%%-%%%%-%%%%.tmp");
    RemoveOnExit removeTemporary(temporary);
    {
        CppSQLite3DB db;
        db.open(temporary.string());
        db.execDML("PRAGMA encoding = \"UTF-8\"");
        db.execDML("PRAGMA busy_timeout=1000");
        db.execQuery("PRAGMA journal_mode=WAL");
        db.execDML("BEGIN IMMEDIATE TRANSACTION");
        db.execDML(calibrationSchemaScript());
        db.execDML("COMMIT TRANSACTION");
        db.close();  // checkpoints the journal into the file and removes it
    }
    return moveIntoPlaceWithoutReplacing(temporary, storePath);
}

}  // namespace vexo::io::calibration
