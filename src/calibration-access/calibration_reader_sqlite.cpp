/*
 * Reads the m/z and mobility calibrations of one selected calibration state from an acquisition's
 * SQLite store. The public reader forwards to an implementation object whose constructor opens the
 * store, selects the state and prepares its queries, in that order, since later steps use what
 * earlier ones set. Frame lookups then go from a frame id through a mapping table to a calibration
 * row, whose model type decides which transformator is built. Reference calibrations are loaded
 * per polarity on first use and kept. The factory at the end turns construction failures into a
 * null pointer, apart from two kinds that it passes on.
 */
#include "vexo/io/calibration/calibration_reader_sqlite.hpp"

#include "vexo/io/calibration/calibration_sqlite.hpp"
#include "vexo/io/calibration/calibration_tables.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/sys/regular_file.hpp"

#include <vexo/calibration/interfaces/cloneable.hpp>
#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>
#include <vexo/calibration/transformation/MeasurementModeInfo.hpp>
#include <vexo/calibration/transformation/temperature_compensation.hpp>
#include <vexo/diag/once.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vexo::io::calibration {

namespace cal = vexo::calibration;
namespace tims = vexo::calibration::tims;

namespace {

using TemperatureMode = cal::ICalibrationConstantsFunctionalTemperatureCompensation;

// 15 seconds. It is applied at the end of selectState, so the queries made before that run with
// whatever timeout the opening left.
constexpr int ReaderBusyTimeoutMs = 15000;

/// The m/z model of a stored model type; other values are corrupt data.
MzModelType::type mzModel(std::int64_t modelType) {
    // Both bounds are inclusive. The check must precede the cast, because the callers switch over
    // the result and have no default case for a stray number.
    if (modelType < MzModelType::Tof || modelType > MzModelType::Ftms1356) {
        VEXO_THROW(CorruptDataError("Unknown m / z calibration model " + std::to_string(modelType)));
    }
    return static_cast<MzModelType::type>(modelType);
}

/// Whether `file` is a whole SQLite database, as SQLite's quick check finds it on a connection
/// that creates nothing beside the file: opening one that is not (a store cut short, garbage)
/// the ordinary way leaves the write-ahead log and shared-memory files of the failed connection
/// beside it. Only asked when neither companion exists: with a log, the file alone may be
/// shorter than the database.
bool looksWhole(const boost::filesystem::path& file) {
    try {
        CppSQLite3DB db;
        db.openReadOnlyImmutable(file.string());
        // The argument 1 makes SQLite stop at the first problem. A sound database gives a single
        // row reading "ok"; otherwise the row describes the problem, so the text has to be
        // compared and a row alone proves nothing.
        CppSQLite3Query check = db.execQuery("PRAGMA quick_check(1)");
        return !check.eof() && std::string(check.getStringField(0)) == "ok";
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

}  // namespace

// Owns the connection and everything derived from the selected state. The constructor fixes the
// state for the object's lifetime; afterwards just the reference slots and the bindings of the
// frame mapping query change.
class CalibrationReaderSqliteImpl {
public:
    using RefPair = std::pair<cal::ICalibrationTransformatorConstPtr, details::MzCalibTemperatureInfo>;

    CalibrationReaderSqliteImpl(const boost::filesystem::path& analysisDirectory,
                                const CalibrationStateSelector& selector);

    std::pair<cal::ICalibrationTransformatorPtr, bool> loadFrameMzTrafo(std::int64_t frameId);
    const RefPair& getRefMzTrafo(bool negative);
    boost::optional<RefPair> loadRefMzTrafo(bool negative);
    cal::ICalibrationTransformatorPtr getCompensatedMzTrafo(std::int64_t frameId, bool negative, double t1, double t2,
                                                            bool temperatureCompensation);
    std::unique_ptr<tims::ITransformator> getMobTrafo(std::int64_t frameId);
    /// The steps of the constructor: open the store of the acquisition, find the selected state,
    /// and read that state's settings and prepare its queries.
    void openStore(const boost::filesystem::path& analysisDirectory);
    void selectState(const CalibrationStateSelector& selector, const boost::filesystem::path& analysisDirectory);
    void prepareState();
    /// Runs `use` on the query positioned on the value's row; false when there is none.
    template <class Use>
    bool withCalibrationInfoValue(bool negative, const std::string& keyName, Use&& use);

    logging::Logger logger_;
    // Shared with the table readers, which receive this pointer in prepareState.
    std::shared_ptr<CppSQLite3DB> db_;
    // The numeric Id of the state's row, used to bind the queries, whereas stateKey_ is the
    // textual key the selector returned. prepareState looks up the first from the second.
    int stateId_ = -1;
    std::string stateKey_;
    int schemaMajor_ = 0;
    int schemaMinor_ = 0;
    bool hasFrameCalibrators_ = false;
    // Stays empty when the state has no such row; loading a TOF model then throws, while the other
    // models do not need it.
    boost::optional<DigitizerConstants> digitizerConstants_;
    std::unique_ptr<CalibrationTableReader> refMzReader_;
    std::unique_ptr<CalibrationTableReader> frameMzReader_;
    std::unique_ptr<CalibrationTableReader> timsReader_;
    // Compiled once and reused for the frame lookups. It is declared after db_, so it is destroyed
    // before this object gives up its hold on the connection.
    CppSQLite3Statement frameMapping_;
    vexo::diag::Once refOnce_[2];
    // Index 0 is positive polarity, 1 negative, as in refOnce_. An empty slot after its load has
    // run means that the state names no reference for that polarity.
    boost::optional<RefPair> refSlot_[2];
};

CalibrationReaderSqliteImpl::CalibrationReaderSqliteImpl(const boost::filesystem::path& analysisDirectory,
                                                         const CalibrationStateSelector& selector)
    : logger_(logging::Logger::getLogger("io.calibration.CalibrationReaderSqliteImpl")),
      db_(std::make_shared<CppSQLite3DB>()) {
    openStore(analysisDirectory);
    selectState(selector, analysisDirectory);
    prepareState();
}

void CalibrationReaderSqliteImpl::openStore(const boost::filesystem::path& analysisDirectory) {
    boost::system::error_code ec;
    // The error_code overload does not throw. A path whose status cannot be determined also fails
    // the exists test, so it is reported as not existing.
    const auto status = boost::filesystem::status(analysisDirectory, ec);
    if (!boost::filesystem::exists(status)) {
        VEXO_LOG_ERROR(logger_) << "Specified analysis directory does not exist";
        VEXO_THROW(std::runtime_error("Specified analysis directory does not exist"));
    }
    if (!boost::filesystem::is_directory(status)) {
        VEXO_LOG_ERROR(logger_) << "Specified path is not a directory";
        VEXO_THROW(std::runtime_error("Specified path is not a directory"));
    }
    const boost::filesystem::path filePath = calibrationFilePath(analysisDirectory);
    // A link at the name is judged before it is followed (the kernel may refuse that in a directory
    // with the sticky bit); the file the open then holds is judged again.
    if (boost::filesystem::is_symlink(filePath, ec)) checkStoreIsTheAcquisitions(filePath, StoreAccess::Query);
    if (!boost::filesystem::exists(filePath, ec)) {
        const std::string message = filePath.string() + " doesn't exist";
        VEXO_LOG_INFO(logger_) << message;
        VEXO_THROW(std::runtime_error(message));
    }
    // Only a regular file is opened: SQLite would block in opening a FIFO.
    if (!vexo::sys::isRegularFile(filePath.string())) {
        const std::string message = filePath.string() + " is not a regular file";
        VEXO_LOG_WARN(logger_) << message;
        VEXO_THROW(std::runtime_error(message));
    }
    // Uses symlink_status, so a companion that is a dangling link still counts as present.
    const auto companion = [&](const char* suffix) {
        return boost::filesystem::exists(boost::filesystem::symlink_status(filePath.string() + suffix, ec));
    };
    // Told apart from a store that is not whole, which SQLite cannot read either.
    if (::access(filePath.c_str(), R_OK) != 0) {
        const std::string message = filePath.string() + " cannot be read: " + std::strerror(errno);
        VEXO_LOG_WARN(logger_) << message;
        VEXO_THROW(std::runtime_error(message));
    }
    // The whole-file check runs when neither companion is there and the file has content. An empty
    // file skips it and goes straight to the open below.
    if (!companion("-wal") && !companion("-shm") && boost::filesystem::file_size(filePath, ec) > 0 &&
        !looksWhole(filePath)) {
        const std::string message = filePath.string() + " is not a whole SQLite database";
        VEXO_LOG_WARN(logger_) << message;
        VEXO_THROW(std::runtime_error(message));
    }
    // The qualification is needed: inside this class the plain name finds the member function,
    // which takes different arguments.
    calibration::openStore(*db_, filePath, StoreAccess::Query);
}

void CalibrationReaderSqliteImpl::selectState(const CalibrationStateSelector& selector,
                                              const boost::filesystem::path& analysisDirectory) {
    // Checked before the state tables are queried, so a database of another kind is refused by its
    // schema type and not by a failing query further on.
    const std::string type =
        simpleCheckedQuery<std::string>(*db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaType'");
    if (type != CalibrationSchemaType) {
        const std::string message = "Schema type '" + type + "' not supported";
        VEXO_LOG_ERROR(logger_) << message;
        VEXO_THROW(std::runtime_error(message));
    }
    // A std::exception from the selector is rethrown as a runtime_error with its reason appended.
    // In createCalibrationReaderSqlite that ends as a null result.
    try {
        stateKey_ = selector.getUUID(*db_);
    } catch (const std::exception& e) {
        const std::string message = std::string("No matching calibration state found, reason ") + e.what();
        VEXO_LOG_INFO(logger_) << message;
        VEXO_THROW(std::runtime_error(message));
    }
    // A selector may return a key without a matching row, so its existence is tested here. This
    // gives a clear message before prepareState looks up the Id by the same key.
    if (simpleCheckedQuery<std::int64_t>(*db_, "SELECT COUNT(*) FROM CalibrationState WHERE Key=?", {stateKey_}) == 0) {
        const std::string message = "Requested calibration state " + stateKey_ + " does not exist";
        VEXO_LOG_INFO(logger_) << message;
        VEXO_THROW(std::runtime_error(message));
    }
    VEXO_LOG_DEBUG(logger_) << boost::format("Using calibration state %1% for analysis %2%") % stateKey_ %
                                   analysisDirectory;
    db_->setBusyTimeout(ReaderBusyTimeoutMs);
}

void CalibrationReaderSqliteImpl::prepareState() {
    schemaMajor_ = simpleCheckedQuery<int>(*db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaVersionMajor'");
    schemaMinor_ = simpleCheckedQuery<int>(*db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaVersionMinor'");
    // Just the major number decides: 1.9 is accepted and 2.0 is refused. The minor number appears
    // in the message.
    if (schemaMajor_ > 1) {
        VEXO_THROW(std::runtime_error(
            fmt::format("calibration schema version {}.{} not supported.", schemaMajor_, schemaMinor_)));
    }
    stateId_ = simpleCheckedQuery<int>(*db_, "SELECT Id FROM CalibrationState WHERE Key=?", {stateKey_});

    // The count 4 must match the number of extra columns listed. They occupy columns 2 to 5 of the
    // row, after the model type in column 1, and push the coefficients to column 6. loadRefMzTrafo
    // relies on exactly this order.
    refMzReader_ =
        std::make_unique<CalibrationTableReader>(db_, "RefMzCalibration", 4, "c.T1, c.T2, c.dC1, c.dC2, ", stateId_);
    // No extra columns here or for the TIMS table, so the coefficients of these rows start at
    // column 2.
    frameMzReader_ = std::make_unique<CalibrationTableReader>(db_, "FrameMzCalibration", 0, "", stateId_);
    timsReader_ = std::make_unique<CalibrationTableReader>(db_, "TimsCalibration", 0, "", stateId_);

    {
        CppSQLite3Statement state =
            db_->compileStatement("SELECT HasFrameCalibrators FROM CalibrationState WHERE Id=?");
        state.bindInt64(1, stateId_);
        hasFrameCalibrators_ = simpleCheckedQuery<bool>(
            state, fmt::format("SELECT HasFrameCalibrators FROM CalibrationState WHERE Id={}", stateId_));
    }

    CppSQLite3Statement digitizerStatement = db_->compileStatement(
        "SELECT DigitizerTimebase, DigitizerDelay FROM DigitizerConstants WHERE CalibrationState=?");
    digitizerStatement.bindInt64(1, stateId_);
    CppSQLite3Query digitizer = digitizerStatement.execQuery();
    // Missing constants are logged and not treated as an error, because a state whose models are
    // not TOF can be used without them.
    if (digitizer.eof()) {
        VEXO_LOG_INFO(logger_) << "No digitizer constants in calibration state " << stateKey_;
    } else {
        digitizerConstants_ = DigitizerConstants{digitizer.getFloatField(0), digitizer.getFloatField(1)};
    }
    frameMapping_ = db_->compileStatement(
        "SELECT FrameMzCalibrationId FROM FrameMzCalibrationMapping WHERE CalibrationState=? AND FrameId=?");
    // Bound once for the life of the statement. loadFrameMzTrafo sets just parameter 2, which
    // works because resetting an SQLite statement keeps its bindings.
    frameMapping_.bindInt64(1, stateId_);
}

// Resolves the frame to a calibration id and then loads that row. The bool in the result is true
// for the two TOF models, the ones to which getCompensatedMzTrafo may attach temperatures. A frame
// without a mapping and a mapping to an absent row raise the same message.
std::pair<cal::ICalibrationTransformatorPtr, bool> CalibrationReaderSqliteImpl::loadFrameMzTrafo(std::int64_t frameId) {
    const std::string missing = "No m/z trafo for id [" + std::to_string(frameId) + "] available";
    std::int64_t calibrationId = 0;
    {
        frameMapping_.bindInt64(2, frameId);
        CppSQLite3Query mapping = frameMapping_.execQuery();
        const bool found = !mapping.eof();
        if (found) calibrationId = mapping.getInt64Field(0);
        // Ends the cursor before the statement is reset. The id has been copied out by then, and
        // the throw for a missing frame comes after the reset, so an unknown frame leaves the
        // statement ready for the next lookup.
        mapping = CppSQLite3Query();
        frameMapping_.reset();
        if (!found) VEXO_THROW(std::runtime_error(missing));
    }
    CppSQLite3Query row;
    if (!frameMzReader_->readRow(calibrationId, row)) VEXO_THROW(std::runtime_error(missing));
    // Column 1 holds the model type and the coefficients start at column 2, the offset passed to
    // the builders below.
    switch (mzModel(row.getInt64Field(1))) {
        case MzModelType::Tof:
            if (!digitizerConstants_) {
                VEXO_THROW(std::runtime_error("Missing digitizer constants, unable to load tof m/z transformators"));
            }
            return {getMzTrafoTof(row, 2, digitizerConstants_->DigitizerDelay, digitizerConstants_->DigitizerTimebase),
                    true};
        case MzModelType::TofHpc:
            if (!digitizerConstants_) {
                VEXO_THROW(
                    std::runtime_error("Missing digitizer constants, unable to load tof hpc m/z transformators"));
            }
            return {
                getMzTrafoTofHpc(row, 2, digitizerConstants_->DigitizerDelay, digitizerConstants_->DigitizerTimebase),
                true};
        case MzModelType::Dravik: return {getMzTrafoDravik(row, 2), false};
        case MzModelType::Ftms04: return {getMzTrafoFtms04(row, 2), false};
        case MzModelType::Ftms1356: return {getMzTrafoFtms1356(row, 2), false};
    }
    // mzModel has already rejected numbers outside its range, so this is reached only if a model
    // is added there without a case here.
    VEXO_THROW(std::logic_error("unreachable m/z model"));
}

// Returns a reference into refSlot_, valid as long as this object lives. The load runs once per
// polarity, and an empty result counts as loaded: later calls throw the error below without
// querying again.
const CalibrationReaderSqliteImpl::RefPair& CalibrationReaderSqliteImpl::getRefMzTrafo(bool negative) {
    const int index = negative ? 1 : 0;
    // A load that throws is tried again by the next call.
    refOnce_[index].call([&] { refSlot_[index] = loadRefMzTrafo(negative); });
    if (!refSlot_[index]) {
        VEXO_THROW(std::runtime_error(
            fmt::format("no reference calibration available for {} polarity", (negative ? "negative" : "positive"))));
    }
    return *refSlot_[index];
}

// Tells two situations apart: a state that names no reference gives none, while a named id without
// a calibration row throws.
boost::optional<CalibrationReaderSqliteImpl::RefPair> CalibrationReaderSqliteImpl::loadRefMzTrafo(bool negative) {
    const std::string sql =
        fmt::format("SELECT {} FROM CalibrationState WHERE Id={}",
                    (negative ? "NegativeReferenceCalibratorId" : "PositiveReferenceCalibratorId"), stateId_);
    VEXO_LOG_TRACE(logger_) << sql;
    std::int64_t referenceId = 0;
    {
        // A column name cannot be a bound parameter, so it is formatted into the text from two
        // fixed literals; the id is bound.
        CppSQLite3Statement statement = db_->compileStatement(
            fmt::format("SELECT {} FROM CalibrationState WHERE Id=?",
                        (negative ? "NegativeReferenceCalibratorId" : "PositiveReferenceCalibratorId")));
        statement.bindInt64(1, stateId_);
        CppSQLite3Query q = statement.execQuery();
        // Covers both a missing state row and a NULL id. The NULL test has to come before the
        // field is read as an integer, since SQLite converts NULL to 0.
        if (q.eof() || q.fieldIsNull(0)) return boost::none;
        referenceId = q.getInt64Field(0);
    }
    CppSQLite3Query row;
    if (!refMzReader_->readRow(referenceId, row)) {
        VEXO_THROW(std::runtime_error("No m/z trafo for id [" + std::to_string(referenceId) + "] available"));
    }
    // Filled from the row in the TOF branch alone; the Dravik branch does not read the temperature
    // columns.
    details::MzCalibTemperatureInfo temperature;
    cal::ICalibrationTransformatorPtr trafo;
    const MzModelType::type model = mzModel(row.getInt64Field(1));
    switch (model) {
        case MzModelType::Tof:
        case MzModelType::TofHpc: {
            if (!digitizerConstants_) {
                VEXO_THROW(std::runtime_error("Missing digitizer constants, unable to load tof m/z transformators"));
            }
            // The offset is 6 and not 2 as for frame calibrations, because the four extra columns
            // come first.
            const auto base = model == MzModelType::Tof ? getMzTrafoTof(row, 6, digitizerConstants_->DigitizerDelay,
                                                                        digitizerConstants_->DigitizerTimebase)
                                                        : getMzTrafoTofHpc(row, 6, digitizerConstants_->DigitizerDelay,
                                                                           digitizerConstants_->DigitizerTimebase);
            // Reads T1, T2, dC1 and dC2 in the order of the column list given to refMzReader_. The
            // values are both attached to the transformator and returned beside it, so that
            // getCompensatedMzTrafo can test the factors later.
            temperature = {row.getFloatField(2), row.getFloatField(3), row.getFloatField(4), row.getFloatField(5)};
            cal::TemperatureCompensationInfo info;
            info.temperatures = {temperature.T1, temperature.T2};
            info.correctionFactors = {temperature.dC1, temperature.dC2};
            info.compensationMode = TemperatureMode::TEMPERATURE_COMPENSATION_MULTIPLE;
            trafo = cal::addTemperatureCompensationInfo(base, info);
            break;
        }
        case MzModelType::Dravik:
            // The coefficients follow the four temperature columns.
            trafo = getMzTrafoDravik(row, 6);
            break;
        case MzModelType::Ftms04: VEXO_THROW(std::runtime_error("FTMS04 as reference trafo is not supported."));
        case MzModelType::Ftms1356: VEXO_THROW(std::runtime_error("FTMS1356 as reference trafo is not supported."));
    }
    // The second argument carries the polarity, 1 for negative and 0 for positive, the same
    // numbering as the slots.
    trafo->SetMeasurementModeInfo(cal::makeMeasurementModeInfo(2, negative ? 1 : 0, 0, 0));
    return RefPair{trafo, temperature};
}

// Chooses between two sources. With frame calibrators the frame's own calibration is used and the
// polarity plays no part; without them the reference of that polarity is adapted to t1 and t2, and
// the frame id plays no part. The temperatureCompensation flag is consulted for frame
// calibrations, whereas the reference path goes by the stored factors.
cal::ICalibrationTransformatorPtr CalibrationReaderSqliteImpl::getCompensatedMzTrafo(std::int64_t frameId,
                                                                                     bool negative, double t1,
                                                                                     double t2,
                                                                                     bool temperatureCompensation) {
    if (hasFrameCalibrators_) {
        auto [trafo, isTof] = loadFrameMzTrafo(frameId);
        // Other models come back as loaded, even when compensation is requested. For the TOF
        // models the info carries the measured temperatures and the mode, with no correction
        // factors set here.
        if (temperatureCompensation && isTof) {
            cal::TemperatureCompensationInfo info;
            info.temperatures = {t1, t2};
            info.compensationMode = TemperatureMode::TEMPERATURE_COMPENSATION_MULTIPLE;
            trafo = cal::addTemperatureCompensationInfo(trafo, info);
        }
        return trafo;
    }
    const RefPair& reference = getRefMzTrafo(negative);
    // The cached reference serves later calls too, so it must not be altered. The changes below go
    // to this clone, which belongs to the caller.
    cal::ICalibrationTransformatorPtr copy(cal::clone(*reference.first).release());
    // One non-zero factor is enough: dC1 = 0 with dC2 = 0.5 compensates, while 0 and 0 goes on to
    // the branch below.
    if (!(reference.second.dC1 == 0.0) || !(reference.second.dC2 == 0.0)) {
        cal::performTemperatureCompensation(copy, {t1, t2});
        return copy;
    }
    VEXO_LOG_DEBUG(logger_) << "Not performing temperature compensation, as coefficients are 0.0";
    // With both factors zero the temperatures and the mode are still recorded, provided the
    // functional constants have this interface. Otherwise the cast gives null and the clone is
    // returned unchanged.
    if (const auto constants = boost::dynamic_pointer_cast<TemperatureMode>(copy->GetFunctionalConstants())) {
        constants->SetTemperatures({t1, t2});
        constants->SetCompensationMode(TemperatureMode::TEMPERATURE_COMPENSATION_MULTIPLE);
        copy->SetFunctionalConstants(constants);
    }
    return copy;
}

// Follows the same two steps as the m/z lookup, from frame to calibration id to row, but compiles
// its mapping statement on each call instead of keeping one.
std::unique_ptr<tims::ITransformator> CalibrationReaderSqliteImpl::getMobTrafo(std::int64_t frameId) {
    std::int64_t id = 0;
    try {
        CppSQLite3Statement statement = db_->compileStatement(
            "SELECT TimsCalibrationId FROM TimsCalibrationMapping WHERE CalibrationState=? AND FrameId=?");
        statement.bindInt64(1, stateId_);
        statement.bindInt64(2, frameId);
        id = simpleCheckedQuery<std::int64_t>(
            statement,
            fmt::format("SELECT TimsCalibrationId FROM TimsCalibrationMapping WHERE CalibrationState={} AND FrameId={}",
                        stateId_, frameId));
    } catch (const std::exception&) {
        const std::string message = fmt::format("Missing TimsCalibrator mapping for Frame [{}]", frameId);
        VEXO_LOG_ERROR(logger_) << message;
        VEXO_THROW(std::runtime_error(message));
    }
    CppSQLite3Query row;
    if (!timsReader_->readRow(id, row)) {
        VEXO_THROW(std::runtime_error("No mobility trafo for id [" + std::to_string(id) + "] available"));
    }
    const std::int64_t modelType = row.getInt64Field(1);
    // One mobility model is supported, and another number counts as corrupt data. The check has to
    // come before the coefficients from column 2 on are interpreted as that model's.
    if (modelType != LinearVoltageRampModelType) {
        VEXO_THROW(CorruptDataError(fmt::format("Unknown TIMS calibration model {}", modelType)));
    }
    return getMobTrafoLvrT4T3(row, 2);
}

// The callback runs while the statement and its row are still alive, so it must copy what it needs
// before returning. False means that there is no row or that its value is NULL; in both cases the
// callback is not called.
template <class Use>
bool CalibrationReaderSqliteImpl::withCalibrationInfoValue(bool negative, const std::string& keyName, Use&& use) {
    // The polarity is stored as a one-character text and is part of the key, so the same name can
    // hold different values for each polarity.
    const char polarity = negative ? '-' : '+';
    try {
        CppSQLite3Statement statement = db_->compileStatement(
            "SELECT Value FROM CalibrationInfo WHERE CalibrationState=? AND KeyPolarity=? AND KeyName=?");
        statement.bindInt64(1, stateId_);
        statement.bindString(2, std::string(1, polarity));
        statement.bindString(3, keyName);
        CppSQLite3Query query = statement.execQuery();
        if (query.eof() || query.fieldIsNull(0)) return false;
        use(query);
        return true;
    } catch (const CppSQLite3Exception& e) {
        VEXO_THROW(CorruptDataError(
            fmt::format("SQLite error retrieving calibration info {} / {}: {}", keyName, polarity, e.what())));
    }
}

// ---------------------------------------------------------------------------------------------------------------

CalibrationReaderSqlite::CalibrationReaderSqlite(const boost::filesystem::path& analysisDirectory,
                                                 const CalibrationStateSelector& selector)
    : impl_(std::make_unique<CalibrationReaderSqliteImpl>(analysisDirectory, selector)) {}

// Defined here because the implementation class is complete in this file, which unique_ptr needs
// in order to delete it.
CalibrationReaderSqlite::~CalibrationReaderSqlite() = default;

std::string CalibrationReaderSqlite::getCalibrationStateUuid() const { return impl_->stateKey_; }

bool CalibrationReaderSqlite::hasFrameCalibrators() const { return impl_->hasFrameCalibrators_; }

// Gives the calibration as stored, without temperatures. The explicit check reports a state
// without frame calibrators as such, before a mapping lookup could fail with a message about a
// single id.
cal::ICalibrationTransformatorPtr CalibrationReaderSqlite::getMzTrafo(std::int64_t frameId) const {
    if (!impl_->hasFrameCalibrators_) VEXO_THROW(std::runtime_error("No frame m/z trafos available"));
    return impl_->loadFrameMzTrafo(frameId).first;
}

cal::ICalibrationTransformatorPtr CalibrationReaderSqlite::getCompensatedMzTrafo(std::int64_t frameId,
                                                                                 bool negativePolarity, double t1,
                                                                                 double t2,
                                                                                 bool temperatureCompensation) const {
    return impl_->getCompensatedMzTrafo(frameId, negativePolarity, t1, t2, temperatureCompensation);
}

// Hands out the cached object itself, not a clone, so callers of the same polarity share it; the
// pointer to const keeps them from changing it.
cal::ICalibrationTransformatorConstPtr CalibrationReaderSqlite::getReferenceMzTrafo(bool negativePolarity) const {
    return impl_->getRefMzTrafo(negativePolarity).first;
}

std::unique_ptr<tims::ITransformator> CalibrationReaderSqlite::getMobTrafo(std::int64_t frameId) const {
    return impl_->getMobTrafo(frameId);
}

boost::optional<std::string> CalibrationReaderSqlite::getCalibrationInfoString(bool negativePolarity,
                                                                               const std::string& keyName) const {
    boost::optional<std::string> value;
    impl_->withCalibrationInfoValue(negativePolarity, keyName, [&](const CppSQLite3Query& q) {
        const char* text = q.fieldValue(0);
        // A null pointer becomes an empty string, because std::string cannot be built from null.
        // An empty result therefore means an empty value, while none means that the entry is
        // absent or NULL.
        value = std::string(text != nullptr ? text : "");
    });
    return value;
}

boost::optional<std::vector<unsigned char>> CalibrationReaderSqlite::getCalibrationInfoBlob(
    bool negativePolarity, const std::string& keyName) const {
    boost::optional<std::vector<unsigned char>> value;
    impl_->withCalibrationInfoValue(negativePolarity, keyName, [&](const CppSQLite3Query& q) {
        int length = 0;
        // The bytes belong to the query and go away with it, so they are copied into the vector
        // here. getBlobField sets length, which has to happen before the range is formed.
        const unsigned char* bytes = q.getBlobField("Value", length);
        value = std::vector<unsigned char>(bytes, bytes + length);
    });
    return value;
}

// A null result stands for a store that could not be used, for example a missing file, an
// unsupported schema or a state that was not found. Two failures reach the caller as exceptions:
// an SQLite error with refusedFile set and an UntrustedStoreError.
std::unique_ptr<CalibrationReaderSqlite> createCalibrationReaderSqlite(const boost::filesystem::path& analysisDirectory,
                                                                       const CalibrationStateSelector& selector) {
    try {
        return std::make_unique<CalibrationReaderSqlite>(analysisDirectory, selector);
    } catch (const CppSQLite3Exception& e) {
        // A store beside another user's log is not a store without the state: its reader says so.
        if (e.refusedFile()) throw;
        return nullptr;
    } catch (const UntrustedStoreError&) {
        throw;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace vexo::io::calibration
