/*
 * Creates a calibration database and fills it with rows through plain SQL. The constructor sets up
 * the file and schema; addState then yields the id that the other row writers take as their state.
 * Model rows go through one shared routine that widens the table to the number of coefficients,
 * and mapping rows tie frames to the ids of those model rows. Each method prepares its own
 * statement on the shared connection, so the work is done by the time it returns, and close ends
 * the use of that connection. The free functions at the end build byte vectors that can be stored
 * as info blobs.
 */
#include "vexo/io/calibration/testing/store_builder.hpp"

#include <vexo/sqlite/cppsqlite3.hpp>

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <stdexcept>

namespace vexo::io::calibration::testing {

namespace {

// The schema as the file format describes it, written out independently of the store code.
const char* const SchemaSql = R"sql(
CREATE TABLE GlobalMetadata (Key TEXT PRIMARY KEY, Value TEXT);
INSERT INTO GlobalMetadata VALUES ('SchemaType', 'CALIBRATION_SQLITE');
INSERT INTO GlobalMetadata VALUES ('SchemaVersionMajor', '1');
INSERT INTO GlobalMetadata VALUES ('SchemaVersionMinor', '0');
CREATE TABLE CalibrationState (Id INTEGER PRIMARY KEY AUTOINCREMENT, Key TEXT NOT NULL, DateTime DATETIME NOT NULL,
  Source TEXT NOT NULL, PositiveReferenceCalibratorId INTEGER, NegativeReferenceCalibratorId INTEGER,
  HasFrameCalibrators INTEGER NOT NULL CHECK (HasFrameCalibrators IN (0, 1)));
CREATE UNIQUE INDEX calibrationstate_key ON CalibrationState(Key);
CREATE TABLE CalibrationInfo (CalibrationState INTEGER NOT NULL, KeyPolarity CHAR(1) NOT NULL
  CHECK (KeyPolarity IN ('+', '-')), KeyName TEXT, Value TEXT, PRIMARY KEY (CalibrationState, KeyPolarity, KeyName),
  FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id)) WITHOUT ROWID;
CREATE TABLE LcMsLockMassCalibrationDiagnostic (CalibrationState INTEGER NOT NULL, Id INTEGER NOT NULL,
  LockMass REAL NOT NULL, PercentFound REAL NOT NULL, RetentionTimesInSeconds BLOB, MassDeviationInDa BLOB,
  PRIMARY KEY (CalibrationState, Id), FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id)) WITHOUT ROWID;
CREATE TABLE DigitizerConstants (CalibrationState INTEGER PRIMARY KEY, DigitizerTimebase REAL NOT NULL,
  DigitizerDelay REAL NOT NULL, FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id));
CREATE TABLE RefMzCalibration (CalibrationState INTEGER NOT NULL, Id INTEGER NOT NULL, ModelType INTEGER NOT NULL,
  T1 REAL NOT NULL, T2 REAL NOT NULL, dC1 REAL NOT NULL, dC2 REAL NOT NULL, C0, PRIMARY KEY(CalibrationState, Id),
  FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id),
  FOREIGN KEY(CalibrationState) REFERENCES DigitizerConstants(CalibrationState)) WITHOUT ROWID;
CREATE TABLE FrameMzCalibration (CalibrationState INTEGER NOT NULL, Id INTEGER NOT NULL, ModelType INTEGER NOT NULL,
  C0, PRIMARY KEY(CalibrationState, Id), FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id),
  FOREIGN KEY(CalibrationState) REFERENCES DigitizerConstants(CalibrationState)) WITHOUT ROWID;
CREATE TABLE TimsCalibration (CalibrationState INTEGER NOT NULL, Id INTEGER NOT NULL, ModelType INTEGER NOT NULL,
  C0, PRIMARY KEY(CalibrationState, Id), FOREIGN KEY(CalibrationState) REFERENCES CalibrationState(Id)) WITHOUT ROWID;
CREATE TABLE FrameMzCalibrationMapping (CalibrationState INTEGER NOT NULL, FrameId INTEGER NOT NULL,
  FrameMzCalibrationId INTEGER NOT NULL, PRIMARY KEY(CalibrationState, FrameId),
  FOREIGN KEY(CalibrationState, FrameMzCalibrationId) REFERENCES FrameMzCalibration(CalibrationState, Id))
  WITHOUT ROWID;
CREATE TABLE TimsCalibrationMapping (CalibrationState INTEGER NOT NULL, FrameId INTEGER NOT NULL,
  TimsCalibrationId INTEGER NOT NULL, PRIMARY KEY(CalibrationState, FrameId),
  FOREIGN KEY(CalibrationState, TimsCalibrationId) REFERENCES TimsCalibration(CalibrationState, Id)) WITHOUT ROWID;
)sql";

// Copies the value's bytes in host order, without padding, so the documented little-endian blobs
// come out on a little-endian host. The type of the argument fixes the width.
template <class T>
void appendBytes(std::vector<unsigned char>& out, T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

}  // namespace

// The directory should not hold a finished store yet: the schema uses plain CREATE TABLE, which
// fails on tables that exist.
CalibrationStoreBuilder::CalibrationStoreBuilder(const boost::filesystem::path& directory)
    : path_(directory / "calibration.sqlite"), db_(std::make_unique<CppSQLite3DB>()) {
    boost::filesystem::create_directories(directory);
    db_->open(path_.string());
    // SQLite fixes the text encoding when the database is first written, so this has to come
    // before the schema.
    db_->execDML("PRAGMA encoding = \"UTF-8\"");
    db_->execQuery("PRAGMA journal_mode=WAL");
    // One transaction around the script means that a store has either the whole schema with its
    // metadata rows or none of it.
    db_->execDML("BEGIN IMMEDIATE TRANSACTION");
    db_->execDML(SchemaSql);
    db_->execDML("COMMIT TRANSACTION");
}

// Defined here because the header only declares CppSQLite3DB, and deleting it through the
// unique_ptr needs the complete type.
CalibrationStoreBuilder::~CalibrationStoreBuilder() = default;

// The db_ object outlives this call but its connection does not, so add and map rows first.
void CalibrationStoreBuilder::close() { db_->close(); }

void CalibrationStoreBuilder::setGlobalMetadata(const std::string& key, const std::string& value) {
    // Key is the primary key, so a repeated key overwrites its row. This lets a caller change the
    // seeded metadata, such as SchemaVersionMajor; the other writers use a plain INSERT, which
    // fails on a duplicate key.
    CppSQLite3Statement s = db_->compileStatement("INSERT OR REPLACE INTO GlobalMetadata (Key, Value) VALUES (?, ?)");
    s.bindString(1, key);
    s.bindString(2, value);
    s.execDML();
}

// Key has a unique index, so a second state with the same key fails. Absent calibrator ids are
// stored as NULL, not as zero.
std::int64_t CalibrationStoreBuilder::addState(const StateRow& state) {
    CppSQLite3Statement s = db_->compileStatement(
        "INSERT INTO CalibrationState (Key, DateTime, Source, PositiveReferenceCalibratorId,"
        " NegativeReferenceCalibratorId, HasFrameCalibrators) VALUES (?, ?, ?, ?, ?, ?)");
    s.bindString(1, state.key);
    s.bindString(2, state.dateTime);
    s.bindString(3, state.source);
    if (state.positiveReferenceCalibratorId) s.bindInt64(4, *state.positiveReferenceCalibratorId);
    else s.bindNull(4);
    if (state.negativeReferenceCalibratorId) s.bindInt64(5, *state.negativeReferenceCalibratorId);
    else s.bindNull(5);
    s.bindInt64(6, state.hasFrameCalibrators ? 1 : 0);
    s.execDML();
    // Must directly follow the insert, since it reports the last row inserted on this connection.
    // The first state of a new store gets Id 1.
    return db_->lastRowId();
}

// The state is the primary key, so a second call for the same state fails. The RefMz and FrameMz
// tables refer to this row by foreign key; where foreign keys are enforced, call this before
// adding their rows. Nothing in this code switches enforcement on.
void CalibrationStoreBuilder::setDigitizerConstants(std::int64_t state, double timebase, double delay) {
    CppSQLite3Statement s = db_->compileStatement(
        "INSERT INTO DigitizerConstants (CalibrationState, DigitizerTimebase, DigitizerDelay) VALUES (?, ?, ?)");
    s.bindInt64(1, state);
    s.bindDouble(2, timebase);
    s.bindDouble(3, delay);
    s.execDML();
}

// Table names cannot be bound as parameters and are pasted into the SQL, so pass only the fixed
// names used in this class.
void CalibrationStoreBuilder::ensureCoefficientColumns(const std::string& table, std::size_t count) {
    CppSQLite3Table info = db_->getTable("PRAGMA table_info(" + table + ")");
    std::size_t existing = 0;
    for (int r = 0; r < info.numRows(); ++r) {
        info.setRow(r);
        const std::string name = info.fieldValue(1);
        // Counts names made of a capital C followed by digits only. CalibrationState fails the
        // digit test, and dC1 and dC2 start with a lower-case letter, so none of them counts.
        if (name.size() > 1 && name[0] == 'C' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
            ++existing;
        }
    }
    // The count serves as the next index, which relies on the columns running from C0 without
    // gaps. A new table has only C0, so five coefficients add C1 to C4. Rows stored earlier read
    // NULL in the added columns. The columns have no declared type, so SQLite keeps integers and
    // reals as they were bound.
    for (std::size_t i = existing; i < count; ++i) {
        db_->execDML("ALTER TABLE " + table + " ADD COLUMN C" + std::to_string(i));
    }
}

// extra and extraNames must have the same length and order, as names and values are written
// separately. Coefficient columns beyond those given stay NULL in the new row.
void CalibrationStoreBuilder::addModelRow(const std::string& table, std::int64_t state, std::int64_t id,
                                          std::int64_t modelType, const std::vector<double>& extra,
                                          const std::vector<std::string>& extraNames,
                                          const std::vector<StoredValue>& coefficients) {
    // Has to run before the statement is compiled, because SQLite resolves column names at that
    // point.
    ensureCoefficientColumns(table, coefficients.size());
    std::string sql = "INSERT INTO " + table + " (CalibrationState, Id, ModelType";
    for (const auto& name : extraNames) sql += ", " + name;
    for (std::size_t i = 0; i < coefficients.size(); ++i) sql += ", C" + std::to_string(i);
    sql += ") VALUES (?, ?, ?";
    // Three placeholders are already there. A RefMz row with two coefficients has four extra
    // values, so six more are added, nine in all.
    for (std::size_t i = 0; i < extra.size() + coefficients.size(); ++i) sql += ", ?";
    sql += ")";
    CppSQLite3Statement s = db_->compileStatement(sql);
    // SQLite numbers parameters from 1. The binding order below must match the column order above:
    // fixed columns, extras, coefficients.
    int p = 1;
    s.bindInt64(p++, state);
    s.bindInt64(p++, id);
    s.bindInt64(p++, modelType);
    for (double v : extra) s.bindDouble(p++, v);
    for (const StoredValue& v : coefficients) {
        if (const auto* i = std::get_if<std::int64_t>(&v)) s.bindInt64(p, *i);
        else if (const auto* d = std::get_if<double>(&v)) s.bindDouble(p, *d);
        else s.bindNull(p);
        // Advances once per coefficient whichever branch was taken, so a NULL keeps its place and
        // later values stay in their own columns.
        ++p;
    }
    s.execDML();
}

void CalibrationStoreBuilder::addFrameMzRow(std::int64_t state, std::int64_t id, std::int64_t modelType,
                                            const std::vector<StoredValue>& coefficients) {
    addModelRow("FrameMzCalibration", state, id, modelType, {}, {}, coefficients);
}

void CalibrationStoreBuilder::addTimsRow(std::int64_t state, std::int64_t id, std::int64_t modelType,
                                         const std::vector<StoredValue>& coefficients) {
    addModelRow("TimsCalibration", state, id, modelType, {}, {}, coefficients);
}

void CalibrationStoreBuilder::addRefMzRow(std::int64_t state, std::int64_t id, std::int64_t modelType, double t1,
                                          double t2, double dC1, double dC2,
                                          const std::vector<StoredValue>& coefficients) {
    // The names must stay in step with the values, since each value is bound by position.
    addModelRow("RefMzCalibration", state, id, modelType, {t1, t2, dC1, dC2}, {"T1", "T2", "dC1", "dC2"}, coefficients);
}

void CalibrationStoreBuilder::mapFrameMz(std::int64_t state, std::int64_t frameId, std::int64_t calibrationId) {
    // A range whose two ends are equal writes exactly one row.
    mapFrameMzRange(state, frameId, frameId, calibrationId);
}

void CalibrationStoreBuilder::mapTims(std::int64_t state, std::int64_t frameId, std::int64_t calibrationId) {
    mapTimsRange(state, frameId, frameId, calibrationId);
}

namespace {

/// Inserts one mapping row (state, frame, calibration) per frame first ... last.
void mapRange(CppSQLite3DB& db, const char* insertSql, std::int64_t state, std::int64_t first, std::int64_t last,
              std::int64_t calibrationId) {
    // Compiled once and bound again for each frame. Both ends are included: 3 to 5 writes frames
    // 3, 4 and 5, and first greater than last writes nothing. A frame already mapped in the same
    // state breaks the primary key. No transaction is opened here, so for long ranges a caller may
    // want to open one through db().
    CppSQLite3Statement s = db.compileStatement(insertSql);
    for (std::int64_t f = first; f <= last; ++f) {
        s.bindInt64(1, state);
        s.bindInt64(2, f);
        s.bindInt64(3, calibrationId);
        s.execDML();
    }
}

}  // namespace

// calibrationId refers to the Id of a FrameMzCalibration row in the same state, not to a row of
// TimsCalibration.
void CalibrationStoreBuilder::mapFrameMzRange(std::int64_t state, std::int64_t first, std::int64_t last,
                                              std::int64_t calibrationId) {
    mapRange(*db_,
             "INSERT INTO FrameMzCalibrationMapping (CalibrationState, FrameId, FrameMzCalibrationId) VALUES (?, ?, ?)",
             state, first, last, calibrationId);
}

void CalibrationStoreBuilder::mapTimsRange(std::int64_t state, std::int64_t first, std::int64_t last,
                                           std::int64_t calibrationId) {
    mapRange(*db_, "INSERT INTO TimsCalibrationMapping (CalibrationState, FrameId, TimsCalibrationId) VALUES (?, ?, ?)",
             state, first, last, calibrationId);
}

namespace {

// Binds the first three parameters and leaves the fourth, the value, to the caller, which must
// bind it before executing. The schema accepts only '+' or '-' as polarity, and one row per state,
// polarity and key.
CppSQLite3Statement infoStatement(CppSQLite3DB& db, std::int64_t state, char polarity, const std::string& key) {
    CppSQLite3Statement s = db.compileStatement(
        "INSERT INTO CalibrationInfo (CalibrationState, KeyPolarity, KeyName, Value) VALUES (?, ?, ?, ?)");
    s.bindInt64(1, state);
    s.bindString(2, std::string(1, polarity));
    s.bindString(3, key);
    return s;
}

}  // namespace

void CalibrationStoreBuilder::addCalibrationInfoText(std::int64_t state, char polarity, const std::string& key,
                                                     const std::string& value) {
    CppSQLite3Statement s = infoStatement(*db_, state, polarity, key);
    s.bindString(4, value);
    s.execDML();
}

void CalibrationStoreBuilder::addCalibrationInfoBlob(std::int64_t state, char polarity, const std::string& key,
                                                     const std::vector<unsigned char>& value) {
    CppSQLite3Statement s = infoStatement(*db_, state, polarity, key);
    // The Value column is declared TEXT, but SQLite does not convert blobs for it, so the bytes
    // are stored unchanged as a BLOB. The size must fit in an int.
    s.bindBlob(4, value.data(), static_cast<int>(value.size()));
    s.execDML();
}

void CalibrationStoreBuilder::addCalibrationInfoNull(std::int64_t state, char polarity, const std::string& key) {
    CppSQLite3Statement s = infoStatement(*db_, state, polarity, key);
    // The key then exists with a NULL value, which a reader can tell from a key that has no row.
    s.bindNull(4);
    s.execDML();
}

// No count is stored; the length implies it. Two values give 16 bytes, and an empty list gives an
// empty blob.
std::vector<unsigned char> realsBlob(const std::vector<double>& values) {
    std::vector<unsigned char> out;
    for (double v : values) appendBytes(out, v);
    return out;
}

// {"ab", "c"} gives five bytes: a, b, NUL, c, NUL. An empty string adds just its NUL, and a NUL
// inside a string would look like the end of one.
std::vector<unsigned char> stringsBlob(const std::vector<std::string>& values) {
    std::vector<unsigned char> out;
    for (const auto& s : values) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    return out;
}

std::vector<unsigned char> mobilityBlobType2(std::uint16_t ndelay, std::uint16_t ncycles, double vstart, double vend,
                                             double transitTime, double c0, double c1, double vmin, double vmax) {
    // Fields are appended one at a time instead of copying a struct, so there is no alignment
    // padding. The two 16-bit counts start at offset 4, the first three doubles at 8, the 16-bit
    // constant at 32 and the last four doubles at 34, for 66 bytes in total.
    std::vector<unsigned char> out{'T', 'C', 'A', 2};
    appendBytes(out, ndelay);
    appendBytes(out, ncycles);
    for (double v : {vstart, vend, transitTime}) appendBytes(out, v);
    appendBytes(out, std::uint16_t{1});
    for (double v : {c0, c1, vmin, vmax}) appendBytes(out, v);
    return out;
}

}  // namespace vexo::io::calibration::testing
