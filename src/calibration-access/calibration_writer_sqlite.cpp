/*
 * Records calibration results for a mass spectrometry run in an SQLite store inside the analysis
 * directory. The public class checks the directory and forwards its calls to an implementation
 * object that owns the connection, the prepared statements and the bookkeeping. Construction
 * creates or checks the store, opens a transaction and inserts one calibration state row whose id
 * ties the later rows together. Frames are linked to calibrations through mapping tables, so a
 * frame without its own calibration can share another's. Work becomes permanent only through
 * commit(), which immediately tries to open the next transaction; destroying the writer rolls back
 * what was not committed.
 */
#include "vexo/io/calibration/calibration_writer_sqlite.hpp"

#include "vexo/io/calibration/calibration_sqlite.hpp"
#include "vexo/io/calibration/calibration_tables.hpp"

#include <vexo/calibration/tims/blob.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>
#include <vexo/sys/acquisition_changes.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

namespace vexo::io::calibration {

namespace cal = vexo::calibration;
namespace tims = vexo::calibration::tims;

namespace {

// Primary SQLite result codes. Errors are compared after masking with 0xff, because an extended
// code keeps its primary code in the low byte: 2067 (unique constraint) is 8 * 256 + 19, so
// masking gives 19.
constexpr int SqliteBusy = 5;
constexpr int SqliteConstraint = 19;
// Upper limit for the blob-to-id cache. Reaching it empties the whole map, which costs only
// duplicate calibration rows later, not wrong ids.
constexpr std::size_t MobilityIdCacheSize = 64;
// Applies when this writer made the store or its tables and the caller gave no timeout.
constexpr int CreatorBusyTimeoutMs = 1000;

// Copies the doubles as raw memory in host byte order, 8 bytes each on the usual platforms, so
// three values give 24 bytes. A reader gets the element count from the blob length.
std::vector<unsigned char> realsBlob(const std::vector<double>& values) {
    std::vector<unsigned char> bytes(values.size() * sizeof(double));
    // An empty vector may return a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Ends each string with a zero byte instead of storing lengths. {"a", "bc"} becomes the five bytes
// 'a' 0 'b' 'c' 0; an empty string adds a single zero, and an empty list gives an empty blob.
std::vector<unsigned char> stringsBlob(const std::vector<std::string>& values) {
    std::vector<unsigned char> bytes;
    for (const std::string& s : values) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
    }
    return bytes;
}

void bindBlob(CppSQLite3Statement& statement, int parameter, const std::vector<unsigned char>& bytes) {
    statement.bindBlob(parameter, bytes.data(), static_cast<int>(bytes.size()));
}

/// Equal up to three units in the last place; NaN is never equal.
bool nearlyEqual(double a, double b) {
    // The tolerance scales with the larger magnitude, about 6.7e-16 near 1.0. Two zeros pass
    // because 0 <= 0, while zero against a nonzero value fails however small that value is.
    return std::fabs(a - b) <= std::max(std::fabs(a), std::fabs(b)) * 3.0 * std::ldexp(1.0, -52);
}

}  // namespace

// One instance stands for one CalibrationState row. The adding and cloning methods expect an open
// transaction, which the owning class ensures before it calls them; they do not open one
// themselves.
class CalibrationWriterSqliteImpl {
public:
    CalibrationWriterSqliteImpl(const boost::filesystem::path& filePath, const std::string& source,
                                boost::optional<int> busyTimeoutMs);
    ~CalibrationWriterSqliteImpl();

    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction(bool writerEnds);
    bool inTransaction() const { return inTransaction_; }
    /// Opens a transaction when the last commit could not open the next one.
    void ensureTransaction() {
        if (!inTransaction_) beginTransaction();
    }

    std::int64_t addFrameMzTransformator(std::int64_t frameId, const cal::ICalibrationTransformator& trafo,
                                         bool fillGaps);
    std::int64_t addMobilityTransformator(std::int64_t frameId, const std::vector<unsigned char>& blob, bool fillGaps);
    void cloneFrameMzTransformator(std::int64_t sourceFrame, std::int64_t firstFrame, std::int64_t lastFrame);
    void cloneMobilityTransformator(std::int64_t sourceFrame, std::int64_t firstFrame, std::int64_t lastFrame);
    void checkAndAddDigitizerConstants(const DigitizerConstants& constants);
    void setEssentialCalibrationInformation(bool negative, const EssentialCalibrationInformation& info);
    void addLockMassDiagnostic(const LockMassCalibrationDiagnostic& diagnostic);

    const std::string& stateKey() const { return stateKey_; }
    std::string directory() const { return filePath_.parent_path().string(); }

private:
    bool isSchemaCompatible();
    void prepareStatements();
    void insertCalibrationState();
    void cloneMapping(CppSQLite3Statement& statement, std::int64_t frame, std::int64_t sourceFrame, const char* what);

    logging::Logger logger_;
    boost::filesystem::path filePath_;
    // Shared because the table writers are handed the same connection. It is declared before the
    // statements, so it is destroyed after them.
    std::shared_ptr<CppSQLite3DB> db_;
    // Changes only after BEGIN, COMMIT or ROLLBACK has succeeded, so a failed statement leaves it
    // at its previous value.
    bool inTransaction_ = false;

    // Compiled once in prepareStatements() and bound again for each row.
    CppSQLite3Statement insertCalibrationInfo_;
    CppSQLite3Statement insertTimsMapping_;
    CppSQLite3Statement cloneTimsMapping_;
    CppSQLite3Statement insertCalibrationState_;
    CppSQLite3Statement insertLockMassDiagnostic_;
    CppSQLite3Statement insertDigitizerConstants_;
    CppSQLite3Statement insertFrameMzMapping_;
    CppSQLite3Statement cloneFrameMzMapping_;

    std::unique_ptr<CalibrationTableWriter> refMzWriter_;
    std::unique_ptr<CalibrationTableWriter> frameMzWriter_;
    std::unique_ptr<CalibrationTableWriter> timsWriter_;

    // Mirrors the HasFrameCalibrators column, so the UPDATE runs for the first m/z calibrator
    // only.
    bool hasFrameCalibrators_ = false;
    // Last frame that got its own m/z calibrator, and the source for gap filling. -1 means there
    // is none yet.
    std::int64_t lastMzFrameId_ = -1;
    // End of the range last covered by clones. Gap filling starts after the larger of this and
    // lastMzFrameId_, so that frames already cloned are not mapped twice.
    std::int64_t lastFilledMzFrameId_ = -1;
    std::int64_t lastMobilityFrameId_ = -1;
    // Empty until an m/z calibrator supplies constants; from then on it is the reference for later
    // ones.
    boost::optional<DigitizerConstants> digitizerConstants_;
    // One flag per polarity, so each polarity can be written once.
    bool negativeInfoWritten_ = false;
    bool positiveInfoWritten_ = false;
    // Maps a serialized mobility calibration to the id of its stored row, so frames with identical
    // bytes share one row.
    std::map<std::vector<unsigned char>, std::int64_t> mobilityIdCache_;
    // Ids are handed out from 1 upwards; this is the last one whose row was written.
    std::int64_t lastMobilityId_ = 0;
    std::int64_t lastLockMassDiagnosticId_ = 0;
    std::string stateKey_;
    // Database id of this writer's state row. It stays -1 until insertCalibrationState() has run,
    // so that call must come before the other inserts.
    int stateId_ = -1;
    std::string source_;
};

CalibrationWriterSqliteImpl::CalibrationWriterSqliteImpl(const boost::filesystem::path& filePath,
                                                         const std::string& source, boost::optional<int> busyTimeoutMs)
    : logger_(logging::Logger::getLogger("vexo.io.calibration.CalibrationWriterSqlite.CalibrationWriterSqliteImpl")),
      filePath_(filePath),
      db_(std::make_shared<CppSQLite3DB>()),
      stateKey_(boost::uuids::to_string(boost::uuids::random_generator()())),
      source_(source) {
    VEXO_LOG_TRACE(logger_) << "SQLiteHandler()...";
    bool created = createCalibrationStoreIfMissing(filePath_);
    // The caller's timeout wins. Otherwise a writer that just created the store waits up to 1000
    // ms, and one that found it there uses the library default.
    const int busyTimeout = busyTimeoutMs.value_or(created ? CreatorBusyTimeoutMs : CppSQLite3DB::defaultBusyTimeoutMs);
    // Writers of an existing store set it up one at a time: one that finds an empty file makes
    // its tables while the others wait, and none reads the schema while another changes it.
    std::optional<StoreSetupLock> setup;
    if (!created) setup.emplace(filePath_, busyTimeout);
    const bool empty = !created && isEmptyStoreFile(filePath_);
    db_->setBusyTimeout(busyTimeout);
    // The store exists by now: it is opened as it is, never created or followed through a link, and
    // judged before the tables of an empty file are made or anything is read (a store another user
    // put at its name is not the acquisition's). A store this run may not write is read without a
    // file beside it, and the first write fails.
    openStore(*db_, filePath_, StoreAccess::Write);
    // An empty file is a store that does not exist yet; one that has tables by now is checked.
    if (empty && createTablesInEmptyStore(*db_)) {
        // Having made the tables itself, this writer now counts as the creator: the schema check
        // below is skipped and the creator's timeout replaces the one set above.
        created = true;
        db_->setBusyTimeout(busyTimeoutMs.value_or(CreatorBusyTimeoutMs));
    }
    if (!created && !isSchemaCompatible()) {
        VEXO_THROW(std::runtime_error("Invalid sqlite format in " + filePath_.string()));
    }
    // The setup lock covers only making and checking the tables. From here on writers are kept
    // apart by SQLite's own write lock, taken in beginTransaction().
    setup.reset();
    // SQLite compiles a statement against the existing schema, so the tables must be there before
    // this call.
    prepareStatements();
    // Opened before the state row is inserted, so a writer that is destroyed without a commit
    // leaves no state row behind.
    beginTransaction();
    insertCalibrationState();
    VEXO_LOG_TRACE(logger_) << "SQLiteHandler() done.";
}

// Releases the table writers and statements while the connection is still open, since SQLite does
// not fully close a connection that has unfinalized statements. Exceptions are logged and dropped
// because one leaving a destructor would end the process. An open transaction is not handled here;
// the owning class rolls it back first.
CalibrationWriterSqliteImpl::~CalibrationWriterSqliteImpl() {
    VEXO_LOG_TRACE(logger_) << "~SQLiteHandler()...";
    try {
        refMzWriter_.reset();
        frameMzWriter_.reset();
        timsWriter_.reset();
        for (CppSQLite3Statement* s :
             {&insertCalibrationInfo_, &insertTimsMapping_, &cloneTimsMapping_, &insertCalibrationState_,
              &insertLockMassDiagnostic_, &insertDigitizerConstants_, &insertFrameMzMapping_, &cloneFrameMzMapping_}) {
            s->finalize();
        }
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "In ~(): std::exception: " << e.what();
    } catch (...) {
        VEXO_LOG_ERROR(logger_) << "In ~(): caught an exception.";
    }
    VEXO_LOG_TRACE(logger_) << "~SQLiteHandler() done.";
}

// Returns false, after logging the reason, for another schema type or version and also when a
// query throws, for instance because GlobalMetadata does not exist. The constructor turns false
// into an exception.
bool CalibrationWriterSqliteImpl::isSchemaCompatible() {
    try {
        const std::string type =
            simpleCheckedQuery<std::string>(*db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaType'");
        if (type != CalibrationSchemaType) {
            VEXO_LOG_ERROR(logger_) << "Invalid SchemaType [" << type << "] expected [" << CalibrationSchemaType << "]";
            return false;
        }
        const std::string major =
            simpleCheckedQuery<std::string>(*db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaVersionMajor'");
        const std::string minor =
            simpleCheckedQuery<std::string>(*db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaVersionMinor'");
        // Both parts are compared as text and must match exactly, so a store that differs only in
        // its minor version is refused too.
        if (major != CalibrationSchemaVersionMajor || minor != CalibrationSchemaVersionMinor) {
            VEXO_LOG_ERROR(logger_) << "Invalid SchemaVersion [" << major << "." << minor << "] expected ["
                                    << CalibrationSchemaVersionMajor << "." << CalibrationSchemaVersionMinor << "]";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        // A store beside another user's journal or log is not a store of another format: the
        // refusal names that file.
        if (const auto* sqlite = dynamic_cast<const CppSQLite3Exception*>(&e); sqlite && sqlite->refusedFile()) throw;
        // Falls back to a fixed text when the exception has a null or empty message, so the log
        // line still gives a reason.
        const char* reason = e.what();
        VEXO_LOG_ERROR(logger_) << "Invalid format for writing sqlite calibration detected in " << filePath_.string()
                                << " reason " << (reason != nullptr && *reason ? reason : "Unknown exception");
        return false;
    }
}

void CalibrationWriterSqliteImpl::prepareStatements() {
    insertCalibrationInfo_ = db_->compileStatement(
        "INSERT INTO CalibrationInfo (CalibrationState,KeyPolarity,KeyName,Value) VALUES (?,?,?,?)");
    insertTimsMapping_ = db_->compileStatement(
        "INSERT INTO TimsCalibrationMapping (CalibrationState,FrameId,TimsCalibrationId) VALUES (?,?,?)");
    // The SELECT finds the source frame's mapping, so the number of inserted rows tells whether
    // the source exists: none means it has no mapping. Parameter 1 is the new frame, 2 the state
    // and 3 the source frame, the order in which cloneMapping() binds them.
    cloneTimsMapping_ = db_->compileStatement(
        "INSERT INTO TimsCalibrationMapping (CalibrationState,FrameId,TimsCalibrationId) SELECT CalibrationState, ?, "
        "TimsCalibrationId FROM TimsCalibrationMapping WHERE CalibrationState=? AND FrameId=?");
    // HasFrameCalibrators starts at 0; addFrameMzTransformator() sets it to 1 with the first
    // calibrator it writes.
    insertCalibrationState_ = db_->compileStatement(
        "INSERT INTO CalibrationState (Key,DateTime,Source,HasFrameCalibrators) VALUES (?,?,?,0)");
    insertLockMassDiagnostic_ = db_->compileStatement(
        "INSERT INTO LcMsLockMassCalibrationDiagnostic (CalibrationState,Id,LockMass,PercentFound,"
        "RetentionTimesInSeconds,MassDeviationInDa) VALUES (?,?,?,?,?,?)");
    insertDigitizerConstants_ = db_->compileStatement(
        "INSERT INTO DigitizerConstants (CalibrationState, DigitizerTimebase, DigitizerDelay) VALUES (?,?,?)");
    insertFrameMzMapping_ = db_->compileStatement(
        "INSERT INTO FrameMzCalibrationMapping (CalibrationState,FrameId,FrameMzCalibrationId) VALUES (?,?,?)");
    cloneFrameMzMapping_ = db_->compileStatement(
        "INSERT INTO FrameMzCalibrationMapping (CalibrationState,FrameId,FrameMzCalibrationId) SELECT "
        "CalibrationState, ?, FrameMzCalibrationId FROM FrameMzCalibrationMapping WHERE CalibrationState=? AND "
        "FrameId=?");
    refMzWriter_ = std::make_unique<CalibrationTableWriter>(db_, "RefMzCalibration", 4, "T1,T2,dC1,dC2,", true);
    frameMzWriter_ = std::make_unique<CalibrationTableWriter>(db_, "FrameMzCalibration", 0, "", true);
    timsWriter_ = std::make_unique<CalibrationTableWriter>(db_, "TimsCalibration", 0, "", true);
}

void CalibrationWriterSqliteImpl::insertCalibrationState() {
    insertCalibrationState_.bindString(1, stateKey_);
    insertCalibrationState_.bindString(2, currentLocalTimeIsoString());
    insertCalibrationState_.bindString(3, source_);
    insertCalibrationState_.execDML();
    // The database assigns the id, so it is read back through the random key that was just
    // inserted.
    stateId_ = simpleCheckedQuery<int>(*db_, "SELECT Id From CalibrationState WHERE Key=?", {stateKey_});
}

// Throws if a transaction is already open, since SQLite does not nest BEGIN.
void CalibrationWriterSqliteImpl::beginTransaction() {
    VEXO_LOG_TRACE(logger_) << "beginTransaction()";
    if (inTransaction_) VEXO_THROW(std::runtime_error("Already inside transaction"));
    try {
        // IMMEDIATE takes the write lock now instead of at the first insert. A competing writer
        // therefore shows up here, after the busy timeout, and not halfway through a frame.
        db_->execDML("BEGIN IMMEDIATE TRANSACTION");
    } catch (const CppSQLite3Exception& e) {
        // The mask also catches extended busy codes, such as 517 = 2 * 256 + 5.
        if ((e.errorCode() & 0xff) == SqliteBusy) {
            VEXO_THROW(std::runtime_error("Someone else acquired a lock on the database; needed to busy-wait."));
        }
        throw;
    }
    inTransaction_ = true;
}

void CalibrationWriterSqliteImpl::commitTransaction() {
    VEXO_LOG_TRACE(logger_) << "commitTransaction()";
    if (!inTransaction_) VEXO_THROW(std::runtime_error("Not inside transaction"));
    VEXO_LOG_TRACE(logger_) << "Start committing SQLite transaction...";
    db_->execDML("COMMIT TRANSACTION");
    // Reached only if COMMIT succeeded. After a failed one the flag stays true, so the destructor
    // of the owning class still attempts a rollback.
    inTransaction_ = false;
    VEXO_LOG_TRACE(logger_) << " finished committing SQLite transaction.";
}

// Undoes the database work since the last BEGIN but not the counters, the id cache or stateId_.
// That is enough because it is called only while the writer is being destroyed; using the writer
// after a rollback would need those reset as well.
void CalibrationWriterSqliteImpl::rollbackTransaction(bool /*writerEnds*/) {
    VEXO_LOG_TRACE(logger_) << "rollbackTransaction()";
    if (!inTransaction_) VEXO_THROW(std::runtime_error("Not inside transaction"));
    VEXO_LOG_TRACE(logger_) << "Start rollback SQLite transaction...";
    db_->execDML("ROLLBACK TRANSACTION");
    inTransaction_ = false;
    VEXO_LOG_TRACE(logger_) << " finished rollback SQLite transaction.";
}

// Copies only the mapping row, so both frames then point to the same calibration row. If frame 3
// maps to calibration 2, cloning it to frame 5 adds the mapping 5 to 2. The source may itself be a
// clone, but it must already be mapped in this state.
void CalibrationWriterSqliteImpl::cloneMapping(CppSQLite3Statement& statement, std::int64_t frame,
                                               std::int64_t sourceFrame, const char* what) {
    statement.bindInt64(1, frame);
    statement.bindInt64(2, stateId_);
    statement.bindInt64(3, sourceFrame);
    // Zero inserted rows is not an SQL error, so a missing source frame has to be detected through
    // the count.
    if (statement.execDML() != 1) {
        VEXO_THROW(std::runtime_error(std::string("Failed to clone ") + what + " transformator for source frame [" +
                                      std::to_string(sourceFrame) + "]"));
    }
}

// Writes one calibration row per call and uses the frame id as its id, which is also the return
// value. With fillGaps, the unmapped frames before this one are first mapped to the last
// calibrated frame.
std::int64_t CalibrationWriterSqliteImpl::addFrameMzTransformator(std::int64_t frameId,
                                                                  const cal::ICalibrationTransformator& trafo,
                                                                  bool fillGaps) {
    // Frame 1 has no predecessors, so it may come first even with fillGaps. A later frame needs an
    // earlier calibrated one to clone from.
    if (fillGaps && frameId > 1) {
        if (lastMzFrameId_ < 0)
            VEXO_THROW(std::runtime_error("Cannot fill frame gaps, missing calibrator for prior frame"));
        // With frame 3 calibrated last and frame 7 arriving, frames 4, 5 and 6 are cloned from 3.
        // If cloneFrameMzTransformator() has already covered frames up to 5, only 6 is left.
        for (std::int64_t i = std::max(lastMzFrameId_, lastFilledMzFrameId_) + 1; i < frameId; ++i) {
            cloneMapping(cloneFrameMzMapping_, i, lastMzFrameId_, "frame mz");
        }
        lastFilledMzFrameId_ = frameId - 1;
    }
    boost::optional<DigitizerConstants> digitizer;
    const TrafoData row = makeMzTrafoData(trafo, digitizer);
    // Constants that contradict the earlier ones throw here, before this frame's own mapping and
    // calibration row are inserted.
    if (digitizer) checkAndAddDigitizerConstants(*digitizer);

    insertFrameMzMapping_.bindInt64(1, stateId_);
    insertFrameMzMapping_.bindInt64(2, frameId);
    // Parameters 2 and 3 are both the frame id, because m/z calibrations are not shared by content
    // as mobility calibrations are.
    insertFrameMzMapping_.bindInt64(3, frameId);
    insertFrameMzMapping_.execDML();
    frameMzWriter_->writeRow(stateId_, frameId, row);

    if (!hasFrameCalibrators_) {
        CppSQLite3Statement update =
            db_->compileStatement("UPDATE CalibrationState SET HasFrameCalibrators=1 WHERE Id=?");
        update.bindInt64(1, stateId_);
        const int changed = update.execDML();
        // The state row was inserted by this writer, so a count other than 1 means that stateId_
        // does not identify it.
        if (changed != 1) {
            VEXO_THROW(std::runtime_error("Modified an unexpected number of rows: " + std::to_string(changed)));
        }
        hasFrameCalibrators_ = true;
    }
    // Set last, so a frame whose writing threw does not become the source for later gaps.
    lastMzFrameId_ = frameId;
    return frameId;
}

// Stores a mobility calibration once per distinct blob and maps the frame to it. If frames 1 and 2
// bring the same blob and frame 3 another, the mappings are 1 to 1, 2 to 1 and 3 to 2. The return
// value is the calibration id, not the frame id.
std::int64_t CalibrationWriterSqliteImpl::addMobilityTransformator(std::int64_t frameId,
                                                                   const std::vector<unsigned char>& blob,
                                                                   bool fillGaps) {
    if (fillGaps && frameId > 1) {
        if (lastMobilityFrameId_ < 0)
            VEXO_THROW(std::runtime_error("Cannot fill frame gaps, missing calibrator for prior frame"));
        for (std::int64_t i = lastMobilityFrameId_ + 1; i < frameId; ++i) {
            cloneMapping(cloneTimsMapping_, i, lastMobilityFrameId_, "mobility");
        }
    }
    // The decoded object supplies the columns of a new row; when the blob is found in the cache,
    // only the id is needed.
    const std::unique_ptr<tims::ITransformator> decoded = tims::deserializeFromBlob(blob);

    std::int64_t id = 0;
    const auto cached = mobilityIdCache_.find(blob);
    if (cached != mobilityIdCache_.end()) {
        id = cached->second;
    } else {
        // Ids continue from lastMobilityId_ after the map is emptied, so a blob seen again gets a
        // fresh row and its old row stays valid for the frames mapped to it.
        if (mobilityIdCache_.size() >= MobilityIdCacheSize) mobilityIdCache_.clear();
        id = lastMobilityId_ + 1;
        timsWriter_->writeRow(stateId_, id, makeMobTrafoData(*decoded));
        // The counter and the cache change only after the row is written, so a failed write
        // neither uses up the id nor leaves a cache entry pointing to a missing row.
        lastMobilityId_ = id;
        mobilityIdCache_.emplace(blob, id);
    }
    insertTimsMapping_.bindInt64(1, stateId_);
    insertTimsMapping_.bindInt64(2, frameId);
    insertTimsMapping_.bindInt64(3, id);
    insertTimsMapping_.execDML();
    lastMobilityFrameId_ = frameId;
    return id;
}

// The range includes both ends. It stops with an exception at the first frame that cannot be
// cloned.
void CalibrationWriterSqliteImpl::cloneFrameMzTransformator(std::int64_t sourceFrame, std::int64_t firstFrame,
                                                            std::int64_t lastFrame) {
    for (std::int64_t frame = firstFrame; frame <= lastFrame; ++frame) {
        cloneMapping(cloneFrameMzMapping_, frame, sourceFrame, "frame mz");
    }
    // Tells later gap filling that these frames are mapped, so it does not insert them a second
    // time.
    lastFilledMzFrameId_ = lastFrame;
}

void CalibrationWriterSqliteImpl::cloneMobilityTransformator(std::int64_t sourceFrame, std::int64_t firstFrame,
                                                             std::int64_t lastFrame) {
    for (std::int64_t frame = firstFrame; frame <= lastFrame; ++frame) {
        cloneMapping(cloneTimsMapping_, frame, sourceFrame, "mobility");
    }
}

// Keeps one set of constants per calibration state: the first call writes the row, and later calls
// only compare. The comparison allows for rounding, so values that were recomputed slightly
// differently still pass.
void CalibrationWriterSqliteImpl::checkAndAddDigitizerConstants(const DigitizerConstants& constants) {
    if (digitizerConstants_) {
        if (!nearlyEqual(digitizerConstants_->DigitizerTimebase, constants.DigitizerTimebase) ||
            !nearlyEqual(digitizerConstants_->DigitizerDelay, constants.DigitizerDelay)) {
            VEXO_THROW(std::runtime_error("Digitizer constants must not change!"));
        }
        return;
    }
    insertDigitizerConstants_.bindInt64(1, stateId_);
    insertDigitizerConstants_.bindDouble(2, constants.DigitizerTimebase);
    insertDigitizerConstants_.bindDouble(3, constants.DigitizerDelay);
    insertDigitizerConstants_.execDML();
    // Remembered only after the insert succeeded, so a failed first attempt is not taken as the
    // reference.
    digitizerConstants_ = constants;
}

// Stores the structure as key/value rows, one per field, marked with "-" or "+" for the polarity.
// A second call for the same polarity throws. The flag is set after the last insert, so it stands
// for a complete set.
void CalibrationWriterSqliteImpl::setEssentialCalibrationInformation(bool negative,
                                                                     const EssentialCalibrationInformation& info) {
    if (negative && negativeInfoWritten_) {
        VEXO_THROW(
            std::runtime_error("Can't set essential calibration information for negative polarity more than once."));
    }
    if (!negative && positiveInfoWritten_) {
        VEXO_THROW(std::runtime_error("Can't set essential calibration information more than once."));
    }
    CppSQLite3Statement& s = insertCalibrationInfo_;
    const std::string polarity = negative ? "-" : "+";
    // Binds the three columns that the rows have in common; the text and blob helpers then add
    // parameter 4 and execute.
    auto begin = [&](const char* key) {
        s.bindInt64(1, stateId_);
        s.bindString(2, polarity);
        s.bindString(3, key);
    };
    auto text = [&](const char* key, const std::string& value) {
        begin(key);
        s.bindString(4, value);
        s.execDML();
    };
    auto blob = [&](const char* key, const std::vector<unsigned char>& value) {
        begin(key);
        bindBlob(s, 4, value);
        s.execDML();
    };
    text("CalibrationDateTime", info.CalibrationDateTime);
    text("CalibrationUser", info.CalibrationUser);
    text("CalibrationSoftware", info.CalibrationSoftware);
    text("CalibrationSoftwareVersion", info.CalibrationSoftwareVersion);
    text("MzCalibrationMode", std::to_string(info.MzCalibrationMode));
    // For a floating-point value std::to_string writes six digits after the point, so 0.25 is
    // stored as "0.250000" and anything finer is lost.
    text("MzStandardDeviationPPM", std::to_string(info.MzStandardDeviationPPM));
    text("ReferenceMassList", info.ReferenceMassList);
    text("MzCalibrationSpectrumDescription", info.MzCalibrationSpectrumDescription);
    blob("ReferenceMassPeakNames", stringsBlob(info.ReferenceMassPeakNames));
    blob("ReferencePeakMasses", realsBlob(info.ReferencePeakMasses));
    blob("MeasuredTimesOfFlight", realsBlob(info.MeasuredTimesOfFlight));
    blob("MeasuredMassPeakIntensities", realsBlob(info.MeasuredMassPeakIntensities));
    blob("MassesPreviousCalibration", realsBlob(info.MassesPreviousCalibration));
    blob("MassesCorrectedCalibration", realsBlob(info.MassesCorrectedCalibration));
    text("MobilityCalibrationDateTime", info.MobilityCalibrationDateTime);
    text("MobilityCalibrationUser", info.MobilityCalibrationUser);
    text("MobilityStandardDeviationPercent", std::to_string(info.MobilityStandardDeviationPercent));
    text("ReferenceMobilityList", info.ReferenceMobilityList);
    text("CalibrationMobilogramDescription", info.CalibrationMobilogramDescription);
    blob("ReferenceMobilityPeakNames", stringsBlob(info.ReferenceMobilityPeakNames));
    blob("ReferencePeakMobilities", realsBlob(info.ReferencePeakMobilities));
    blob("MeasuredTimsVoltages", realsBlob(info.MeasuredTimsVoltages));
    blob("MeasuredMobilityPeakIntensities", realsBlob(info.MeasuredMobilityPeakIntensities));
    blob("MobilitiesPreviousCalibration", realsBlob(info.MobilitiesPreviousCalibration));
    blob("MobilitiesCorrectedCalibration", realsBlob(info.MobilitiesCorrectedCalibration));
    (negative ? negativeInfoWritten_ : positiveInfoWritten_) = true;
}

// Diagnostics are numbered from 1 within this writer's state, in the order of the calls.
void CalibrationWriterSqliteImpl::addLockMassDiagnostic(const LockMassCalibrationDiagnostic& diagnostic) {
    ++lastLockMassDiagnosticId_;
    CppSQLite3Statement& s = insertLockMassDiagnostic_;
    s.bindInt64(1, stateId_);
    s.bindInt64(2, lastLockMassDiagnosticId_);
    s.bindDouble(3, diagnostic.LockMass);
    s.bindDouble(4, diagnostic.PercentFound);
    bindBlob(s, 5, realsBlob(diagnostic.RetentionTimesInSeconds));
    bindBlob(s, 6, realsBlob(diagnostic.MassDeviationInDa));
    s.execDML();
}

// ---------------------------------------------------------------------------------------------------------------

CalibrationWriterSqlite::CalibrationWriterSqlite(const boost::filesystem::path& analysisDirectory,
                                                 const std::string& source, boost::optional<int> busyTimeoutMs)
    : logger_(logging::Logger::getLogger("vexo.io.calibration.CalibrationWriterSqlite")),
      analysisDirectory_(analysisDirectory),
      filePath_(calibrationFilePath(analysisDirectory)) {
    // With an error code, status() reports failure through its result instead of throwing, so a
    // path that cannot be examined ends in the "does not exist" error below. Symbolic links are
    // followed, so a link to a directory is accepted.
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(analysisDirectory_, ec);
    if (!boost::filesystem::exists(status)) {
        VEXO_THROW(std::runtime_error("Specified analysis directory does not exist."));
    }
    if (!boost::filesystem::is_directory(status)) {
        VEXO_THROW(std::runtime_error("Specified analysis directory is not a directory."));
    }
    // Comes after the directory checks because constructing the implementation may create the
    // store file.
    impl_ = std::make_unique<CalibrationWriterSqliteImpl>(filePath_, source, busyTimeoutMs);
}

// Discards what was added since the last commit(), so callers must commit before they let the
// writer go. An open transaction is the normal case here, since commit() opens a new one. Rollback
// errors are only logged, as a destructor must not throw.
CalibrationWriterSqlite::~CalibrationWriterSqlite() {
    if (!impl_) return;
    if (impl_->inTransaction()) {
        try {
            impl_->rollbackTransaction(true);
        } catch (const std::exception& e) {
            VEXO_LOG_ERROR(logger_) << "Rollback of the calibration state failed: " << e.what();
        } catch (...) {
            VEXO_LOG_ERROR(logger_) << "Rollback of the calibration state failed.";
        }
    }
    impl_.reset();
}

// Runs a frame operation inside a transaction, logs failures and passes them on. A constraint
// error is turned into a message that names the frame.
template <class F>
void CalibrationWriterSqlite::guardedFrameOperation(std::int64_t frameId, F&& operation) {
    try {
        impl_->ensureTransaction();
        operation();
    } catch (const CppSQLite3Exception& e) {
        VEXO_LOG_ERROR(logger_) << "CppSQLite error adding frame mz and mobility transformators: " << e.what();
        // The id in the message is the frame passed in, even if the constraint failed on a gap
        // frame cloned on its behalf. Throwing from inside this handler bypasses the catch clauses
        // below, so the error is not logged twice.
        if ((e.errorCode() & 0xff) == SqliteConstraint) {
            VEXO_THROW(std::runtime_error("Transformator already set for id " + std::to_string(frameId)));
        }
        throw;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Error adding frame transformator: " << e.what();
        throw;
    } catch (...) {
        VEXO_LOG_ERROR(logger_) << "Unknown error adding frame transformator.";
        throw;
    }
}

void CalibrationWriterSqlite::addFrameMzTransformator(std::int64_t frameId,
                                                      const cal::ICalibrationTransformator& mzTrafo, bool fillGaps) {
    guardedFrameOperation(frameId, [&] { impl_->addFrameMzTransformator(frameId, mzTrafo, fillGaps); });
}

void CalibrationWriterSqlite::addFrameMzTransformator(std::int64_t frameId,
                                                      const cal::ICalibrationTransformatorPtr& mzTrafo, bool fillGaps) {
    // A null pointer is refused before a transaction is opened or anything is written.
    if (!mzTrafo) VEXO_THROW(std::invalid_argument("No m/z transformator given for frame " + std::to_string(frameId)));
    addFrameMzTransformator(frameId, *mzTrafo, fillGaps);
}

void CalibrationWriterSqlite::addFrameTransformators(std::int64_t frameId,
                                                     const cal::ICalibrationTransformator& mzTrafo,
                                                     const tims::ITransformator& mobilityTrafo, bool fillGaps) {
    // Both calibrations go through one guarded call in the same transaction, with m/z first. The
    // serialized mobility blob is also the key by which identical calibrations are recognised.
    guardedFrameOperation(frameId, [&] {
        impl_->addFrameMzTransformator(frameId, mzTrafo, fillGaps);
        impl_->addMobilityTransformator(frameId, tims::serializeToBlob(mobilityTrafo), fillGaps);
    });
}

void CalibrationWriterSqlite::addFrameTransformators(std::int64_t frameId,
                                                     const cal::ICalibrationTransformatorPtr& mzTrafo,
                                                     const tims::ITransformator& mobilityTrafo, bool fillGaps) {
    if (!mzTrafo) VEXO_THROW(std::invalid_argument("No m/z transformator given for frame " + std::to_string(frameId)));
    addFrameTransformators(frameId, *mzTrafo, mobilityTrafo, fillGaps);
}

void CalibrationWriterSqlite::cloneFrameMzTransformator(std::int64_t sourceFrame, std::int64_t firstFrame,
                                                        std::int64_t lastFrame) {
    // Cloning runs without the frame guard, so SQLite errors reach the caller unchanged.
    impl_->ensureTransaction();
    impl_->cloneFrameMzTransformator(sourceFrame, firstFrame, lastFrame);
}

void CalibrationWriterSqlite::cloneMobilityTransformator(std::int64_t sourceFrame, std::int64_t firstFrame,
                                                         std::int64_t lastFrame) {
    impl_->ensureTransaction();
    impl_->cloneMobilityTransformator(sourceFrame, firstFrame, lastFrame);
}

void CalibrationWriterSqlite::addLockMassDiagnostic(const LockMassCalibrationDiagnostic& diagnostic) {
    impl_->ensureTransaction();
    impl_->addLockMassDiagnostic(diagnostic);
}

void CalibrationWriterSqlite::setEssentialCalibrationInformation(bool negativePolarity,
                                                                 const EssentialCalibrationInformation& info) {
    impl_->ensureTransaction();
    impl_->setEssentialCalibrationInformation(negativePolarity, info);
}

void CalibrationWriterSqlite::commit() {
    // If the previous commit() could not open its follow-up transaction, this opens one now, so
    // that commitTransaction() does not throw for lack of one.
    impl_->ensureTransaction();
    impl_->commitTransaction();
    // Reported only after COMMIT has succeeded, so a failed commit announces no change.
    vexo::sys::noteChangeIn(impl_->directory());
    try {
        // Takes the write lock again at once, so other writers stay locked out between commits.
        // Failing here is only a warning because the data is already committed, and the next
        // writing call tries again through ensureTransaction().
        impl_->beginTransaction();
    } catch (const std::exception& e) {
        VEXO_LOG_WARN(logger_) << "Committed; the next transaction could not be opened yet: " << e.what();
    }
}

// The key is fixed at construction, but other connections find its state row only after the first
// successful commit().
std::string CalibrationWriterSqlite::getCalibrationStateKey() const { return impl_->stateKey(); }

}  // namespace vexo::io::calibration
