/*
 * Walks the frames or precursors of a WMX analysis and yields, for the current position, a
 * precursor record, calibrations and decoded frame data. Construction ends in init, which checks
 * schema and times, builds the filters and opens the cursors that mode_ needs: frames_ for 0,
 * frames_ with msmsInfo_ for 2, precursors_ with precursorInfo_ for 8. next moves the cursors on
 * and drops what was cached for the old position. In mode 8 preparePrecursor gathers the record
 * and its frame list in advance, while mode 2 builds the record when getMsmsInfo asks. Callers
 * test isEof first, as next and getMsmsInfo throw at the end.
 */
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/sqlite/cppsqlite_tools.hpp"
#include "vexo/sys/parse_number.hpp"
#include "vexo/sys/path_text.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>

namespace vexo::io::tims {

namespace {

std::string f6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

/// A retention time bound as the queries have always compared it: rounded to the six decimals
/// it is shown with.
BoundSql timeBound(double seconds) {
    // For 12.3456789 the text is "12.345679" and the bound compared is 12.345679, so a logged
    // query shows the number it really uses.
    const std::string shown = f6(seconds);
    return BoundSql::value(std::strtod(shown.c_str(), nullptr), shown);
}

std::unique_ptr<CppSQLite3Query> run(CppSQLite3DB& db, const BoundSql& sql) {
    return std::make_unique<CppSQLite3Query>(sql.compile(db).execQueryOwningStatement());
}

}  // namespace

// Only the exact text "+" gives 1; null, empty and other text give -1. The result is never 0,
// which leaves 0 free to mean "not read yet" in polarity_.
int SequentialFrameReaderWMX::polarityOf(const char* text) { return std::string(text ? text : "") == "+" ? 1 : -1; }

// Takes the mode as given. With autoSwitch_ off, a mode 8 reader whose precursor queries fail ends
// up with a precursor count of 0 instead of being set up again in mode 2.
SequentialFrameReaderWMX::SequentialFrameReaderWMX(const std::wstring& analysisPath, Selector selector, int msmsType,
                                                   RetentionTimeRange retentionTimeRange)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.tims.SequentialFrameReaderWMX")),
      mode_(msmsType),
      autoSwitch_(false),
      rtRange_(retentionTimeRange) {
    if (mode_ != 0 && mode_ != 2 && mode_ != 8) {
        VEXO_THROW(std::invalid_argument(fmt::format("Unsupported MsMsType {}.", mode_)));
    }
    reader_ = std::make_unique<WmxReader>(vexo::sys::wideToPathBytes(analysisPath), std::move(selector));
    init();
}

// An isDorix value of 1 starts in mode 8, any other value in mode 0. Since autoSwitch_ is on,
// initDorix may turn 8 into 2, so mode_ can differ from what was asked for.
SequentialFrameReaderWMX::SequentialFrameReaderWMX(const std::wstring& analysisPath, Selector selector, IsDorix isDorix,
                                                   RetentionTimeRange retentionTimeRange)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.tims.SequentialFrameReaderWMX")),
      mode_(isDorix.value == 1 ? 8 : 0),
      autoSwitch_(true),
      rtRange_(retentionTimeRange) {
    reader_ = std::make_unique<WmxReader>(vexo::sys::wideToPathBytes(analysisPath), std::move(selector));
    init();
}

std::unique_ptr<SequentialFrameReaderWMX> createSequentialFrameReader(
    const std::string& analysisPath, SequentialFrameReaderWMX::Selector selector, int isDorix,
    SequentialFrameReaderWMX::RetentionTimeRange retentionTimeRange) {
    return std::make_unique<SequentialFrameReaderWMX>(vexo::sys::pathBytesToWide(analysisPath), std::move(selector),
                                                      SequentialFrameReaderWMX::IsDorix{isDorix}, retentionTimeRange);
}

void SequentialFrameReaderWMX::checkSchema() {
    const auto schemaType = reader_->getGlobalMetadatum("SchemaType");
    const auto major = reader_->getGlobalMetadatum("SchemaVersionMajor");
    const auto minor = reader_->getGlobalMetadatum("SchemaVersionMinor");
    const auto description = reader_->getGlobalMetadatum("Description");
    if (!schemaType || *schemaType != "WMX") {
        VEXO_THROW(std::runtime_error("SequentialFrameReaderWmx does not support non-wmx formats."));
    }
    std::optional<int> majorValue;
    // The minor number only has to be present; its value is not compared. If either entry is
    // missing, majorValue stays empty and the version is refused below, so both can be
    // dereferenced in the log line.
    if (major && minor) majorValue = vexo::sys::parseNumber<int>(*major);
    if (!majorValue || *majorValue < 1) {
        VEXO_THROW(std::runtime_error("SequentialFrameReaderWmx does not support WMX before version 1.0."));
    }
    if (*majorValue > 3)
        VEXO_THROW(std::runtime_error("SequentialFrameReaderWmx does not support WMX after version 3.0"));
    VEXO_LOG_DEBUG(logger_) << "WMX version " << *major << "." << *minor;
    if (description) VEXO_LOG_DEBUG(logger_) << "WMX description: '" << *description << "'";
}

// Frames are stored in the order they were acquired: a time before the start or before the
// frame acquired just before is damaged data, which the walk in time order would otherwise
// reorder or carry into the results as it is. Times that are no finite number are refused
// when they are read, with their own text. The damage is found when the reader opens and
// raised when a frame is read, as the damage of a frame's own values is.
void SequentialFrameReaderWMX::checkFrameTimes() {
    damagedTime_.reset();
    // The query has no filter, so a damaged time counts even when its frame is of another type or
    // outside the requested time range.
    CppSQLite3Query q = db_->execQuery("SELECT Id, Time FROM Frames ORDER BY Id");
    std::optional<std::pair<std::int64_t, double>> previous;
    for (; !q.eof(); q.nextRow()) {
        const int type = q.fieldDataType(1);
        if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) continue;
        const std::int64_t id = q.getInt64Field(0, 0);
        const double time = q.getFloatField(1, 0.0);
        if (!std::isfinite(time)) continue;
        if (time < 0.0) {
            damagedTime_.emplace(id, fmt::format("Frame time {} is negative.", time));
            return;
        }
        // Skipped times do not replace previous: with 1.0, 2.0, NULL, 1.5 the last is compared
        // with 2.0 and recorded as damage. Equal times pass.
        if (previous && time < previous->second) {
            damagedTime_.emplace(id, fmt::format("Frame time {} is lower than the time {} of frame {}.", time,
                                                 previous->second, previous->first));
            return;
        }
        previous.emplace(id, time);
    }
}

void SequentialFrameReaderWMX::throwIfTimesDamaged() const {
    if (damagedTime_) VEXO_THROW(CorruptFrameDataError(damagedTime_->first, damagedTime_->second));
}

// Supplies the query parts that add IccActive as the last column of an MS/MS query. Column 7
// exists either way, as the property's value or as a constant 0, so the code reading it needs no
// second case.
SequentialFrameReaderWMX::IccSelection SequentialFrameReaderWMX::iccSelection() {
    IccSelection icc;
    try {
        const int id =
            simpleCheckedQuery<int>(*db_, "SELECT Id from PropertyDefinitions where PermanentName = \"IMSICC_Active\"");
        VEXO_LOG_TRACE(logger_) << "IMSICC_Active property Id is " << id;
        // An inner join: a frame whose property group has no value for the property yields no row.
        // In mode 8 this can leave a precursor without information rows, which preparePrecursor
        // turns into a placeholder.
        icc.join = " JOIN GroupProperties gp on f.PropertyGroup = gp.PropertyGroup ";
        icc.propertyFilter = BoundSql(" AND gp.Property = ") + BoundSql::value(std::int64_t{id});
        icc.column = ", gp.value as IccActive";
    } catch (const std::exception&) {
        icc.column = ", 0 as IccActive";
        VEXO_LOG_WARN(logger_) << "IMSICC_Active poperty not found. Using default normalization.";
    }
    return icc;
}

// Runs from the constructors, and a second time from initDorix after a switch to mode 2, so cached
// state is cleared here first.
void SequentialFrameReaderWMX::init() {
    parentMzTrafo_.reset();
    mobTrafo_.reset();
    parentCalibration_ = ParentCalibration();
    numScans_.clear();
    polarity_ = 0;
    db_ = reader_->getDatabase();
    try {
        checkSchema();
        checkFrameTimes();
        BoundSql where = BoundSql(" WHERE MsMsType = ") + BoundSql::value(std::int64_t{mode_});
        BoundSql timeFilter;
        if (rtRange_) {
            // Both comparisons are strict, so a frame exactly on a bound is left out.
            timeFilter =
                BoundSql(" Time > ") + timeBound(rtRange_->first) + " AND Time < " + timeBound(rtRange_->second);
            where += " AND " + timeFilter;
            // Becomes a complete WHERE clause for the DORIX queries, which do not filter on
            // MsMsType. Without a range it stays empty and they take precursors of any time.
            timeFilter = " WHERE " + timeFilter;
        }
        const BoundSql countQuery = "SELECT count(*) FROM Frames " + where;
        VEXO_LOG_TRACE(logger_) << "initial numFrames query: '" << countQuery.shown() << "'";
        CppSQLite3Statement counting = countQuery.compile(*db_);
        numFrames_ = simpleCheckedQuery<unsigned>(counting, countQuery.shown());
        const BoundSql frameQuery =
            "SELECT Id, Polarity, Time, TimsId, NumScans from Frames " + where + " ORDER BY Time";
        if (mode_ == 0) {
            numMsmsSpectra_ = 0;
            frames_ = frameQuery.compile(*db_).execQueryOwningStatement();
            return;
        }
        const IccSelection icc = iccSelection();
        if (mode_ == 8) {
            // frames_ is not opened in mode 8, where precursors_ holds the position. Code shared
            // by the modes has to test mode_ before it touches frames_.
            initDorix(timeFilter, icc);
            return;
        }
        numMsmsSpectra_ = numFrames_;
        // Uses the same type and time filter as frameQuery and also sorts by time, because next
        // moves msmsInfo_ and frames_ by one row each without comparing their ids.
        const BoundSql msmsQuery =
            "SELECT Frame, f.Time, f.numScans, CollisionEnergy, PrecursorCharge, "
            "IsolationWidth, TriggerMass" +
            icc.column + " FROM FrameMsMsInfo fmmi JOIN Frames f on f.Id = fmmi.Frame " + icc.join + where +
            icc.propertyFilter + " ORDER by f.Time";
        VEXO_LOG_TRACE(logger_) << "MsmsInfo query: '" << msmsQuery.shown() << "'";
        if (numFrames_ != 0) msmsInfo_ = run(*db_, msmsQuery);
        frames_ = frameQuery.compile(*db_).execQueryOwningStatement();
    } catch (const CppSQLite3Exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not construct sequential reader: " << e.what();
        throw;
    }
}

void SequentialFrameReaderWMX::initDorix(const BoundSql& timeFilter, const IccSelection& icc) {
    try {
        // The rows are not used. The statement throws when the table does not exist, and that
        // leads to the handler below.
        db_->execQuery("SELECT * FROM Precursors");
        VEXO_LOG_DEBUG(logger_) << "Found Precursor table.";
        const BoundSql countPrecursors =
            "SELECT count(distinct p.Id) FROM Precursors p join DorixFrameMsMsInfo m on p.Id = m.Precursor "
            "join Frames f on f.Id = m.Frame " +
            timeFilter;
        VEXO_LOG_TRACE(logger_) << "numPrecursors query: '" << countPrecursors.shown() << "'";
        CppSQLite3Statement counting = countPrecursors.compile(*db_);
        numMsmsSpectra_ = simpleCheckedQuery<unsigned>(counting, countPrecursors.shown());
        // The join gives one row for each MS/MS frame of a precursor, and distinct reduces them to
        // one. The order by Id has to match the order of infoQuery, since preparePrecursor walks
        // both cursors as a merge.
        const BoundSql precursorQuery =
            "SELECT distinct pre.Id, Parent, ScanNumBegin, ScanNumEnd, ScanNumber, Charge, MonoisotopicMz FROM "
            "Precursors pre JOIN DorixFrameMsMsInfo fmmi on fmmi.Precursor = pre.Id JOIN Frames f on f.Id = "
            "fmmi.Frame " +
            timeFilter + " ORDER BY pre.Id";
        VEXO_LOG_TRACE(logger_) << "Precursors query: '" << precursorQuery.shown() << "'";
        // The time range picks precursors, not their frames: for 10 to 20 s, a precursor with
        // frames at 19 s and 21 s is kept and both frames are listed.
        const BoundSql infoQuery =
            "SELECT pa.Precursor, f.Id, f.Time, CollisionEnergy, IsolationMz, IsolationWidth, f.Polarity" + icc.column +
            " from DorixFrameMsMsInfo pa join Frames f on f.Id = pa.Frame " + icc.join +
            " WHERE pa.Precursor in  ( SELECT distinct pre.Id FROM Precursors pre JOIN DorixFrameMsMsInfo fmmi "
            "on fmmi.Precursor = pre.Id  JOIN Frames f on f.Id = fmmi.Frame " +
            timeFilter + ") " + icc.propertyFilter + " ORDER by pa.Precursor";
        VEXO_LOG_TRACE(logger_) << "Precursor info query: '" << infoQuery.shown() << "'";
        precursors_ = run(*db_, precursorQuery);
        precursorInfo_ = run(*db_, infoQuery);
    } catch (const CppSQLite3Exception&) {
        // A null precursors_ is what makes isEof true in mode 8. Without the reset, a cursor
        // opened before infoQuery failed would still look readable.
        precursors_.reset();
        precursorInfo_.reset();
        if (autoSwitch_) {
            VEXO_LOG_INFO(logger_)
                << "No Precursor table found. This is not a DORIX analysis. Switching to AutoMsms Mode.";
            // Has to change before init is called again: init then takes the mode 2 path, which
            // does not come back here, so the nesting ends after one step.
            mode_ = 2;
            init();
            return;
        }
        VEXO_LOG_INFO(logger_)
            << "No Precursor table found. This is not a DORIX analysis. Setting precursor count to 0.";
        numMsmsSpectra_ = 0;
        return;
    }
    // Stands outside the try block, so damaged values in the first precursor leave the constructor
    // as an error instead of causing a switch of mode.
    if (!precursors_->eof()) preparePrecursor();
}

bool SequentialFrameReaderWMX::isEof() const {
    if (mode_ == 8) return !precursors_ || precursors_->eof();
    return frames_.eof();
}

void SequentialFrameReaderWMX::throwIfEof() const {
    if (isEof()) VEXO_THROW(std::runtime_error("EOF. There is no 'current spectrum'."));
}

void SequentialFrameReaderWMX::throwIfPlaceholder() const {
    if (isPlaceholder()) {
        VEXO_THROW(std::runtime_error("Precursor #" + std::to_string(current_.precursorId) +
                                      " has no MS/MS frames; it has neither frame data nor calibration."));
    }
}

void SequentialFrameReaderWMX::next() {
    throwIfEof();
    // These belong to the old position. parentCalibration_ is kept, since the next precursor may
    // have the same parent frame.
    parentMzTrafo_.reset();
    mobTrafo_.reset();
    polarity_ = 0;
    if (mode_ != 8) frames_.nextRow();
    if (mode_ == 2 && msmsInfo_ && !msmsInfo_->eof()) msmsInfo_->nextRow();
    if (mode_ == 8) {
        precursors_->nextRow();
        if (!precursors_->eof()) preparePrecursor();
    }
}

// Moves precursorInfo_ to the rows of the current precursor and consumes them, leaving it on the
// first row of a later one. With precursors 3 and 5 and information rows for 3, 3, 4 and 5, the
// first call takes two rows, and the second skips the row of 4 and takes one. As the rows are used
// up, it has to run just once for each position.
void SequentialFrameReaderWMX::preparePrecursor() {
    CppSQLite3Query& p = *precursors_;
    const std::int64_t id = p.getInt64Field(0, 0);
    if (p.fieldIsNull(1)) {
        VEXO_THROW(std::runtime_error("Unsupported analysis, NULL values for Precursor Parent are not supported"));
    }
    current_ = vexo::algorithm::PrecursorInfo();
    dorixFrames_.clear();
    placeholder_ = false;
    // Negative scan numbers become 0 before the cast, which would turn -1 into a huge unsigned
    // value. The upper limit is applied for each frame in getCurrentFrame.
    scanBegin_ = static_cast<unsigned>(std::max<std::int64_t>(0, p.getInt64Field(2, 0)));
    scanEnd_ = static_cast<unsigned>(std::max<std::int64_t>(0, p.getInt64Field(3, 0)));
    CppSQLite3Query& info = *precursorInfo_;
    // Information rows of precursors that the precursor cursor does not hold are skipped.
    while (!info.eof() && info.getInt64Field(0, 0) < id) {
        VEXO_LOG_WARN(logger_) << "Skipping frame #" << info.getInt64Field(1, 0) << " of precursor #"
                               << info.getInt64Field(0, 0) << ", which is not walked.";
        info.nextRow();
    }
    if (info.eof() || info.getInt64Field(0, 0) != id) {
        VEXO_LOG_WARN(logger_) << "There are no frames for the current precursor #" << id;
        placeholder_ = true;
        // The charge sign follows the parent frame.
        CppSQLite3Statement parentStatement = db_->compileStatement("SELECT Polarity FROM Frames WHERE Id=?");
        parentStatement.bindInt64(1, p.getInt64Field(1, 0));
        CppSQLite3Query parent = parentStatement.execQuery();
        // Has to be set before getCharge runs, which would otherwise look for the polarity in
        // frames_, a cursor that is not open in this mode. A parent id without a frame counts as
        // negative.
        polarity_ = parent.eof() ? -1 : polarityOf(parent.getStringField(0, ""));
        const double nan = std::numeric_limits<double>::quiet_NaN();
        current_ = vexo::algorithm::PrecursorInfo(static_cast<std::uint64_t>(id), nan, nan, getCharge(), nan, nan, nan,
                                                  {nan, nan}, 0);
        return;
    }
    polarity_ = polarityOf(info.getStringField(6, ""));
    // Reads the information row the cursor stands on, so it has to come before the loop moves on.
    // This first MS/MS frame supplies the time, energy and isolation values of the record.
    current_ = makeDorixPrecursorInfo();
    do {
        const std::int64_t frameId = info.getInt64Field(1, 0);
        // Every merged frame's time is checked, though only the first frame's time is the precursor's.
        finiteFrameNumber(info, 2, frameId, "Frame time");
        current_.dorixInfo->msmsFrameIds.push_back(static_cast<std::uint64_t>(frameId));
        dorixFrames_.emplace_back(frameId, info.getIntField(7, 0));
        polarity_ = polarityOf(info.getStringField(6, ""));
        info.nextRow();
    } while (!info.eof() && info.getInt64Field(0, 0) == id);
}

// The sign comes from the polarity: a stored 2 at a negative position gives -2. A NULL charge or a
// missing row gives 0.
int SequentialFrameReaderWMX::getCharge() {
    int charge = 0;
    if (mode_ == 8) {
        charge = precursors_->getIntField(5, 0);
    } else if (msmsInfo_ && !msmsInfo_->eof()) {
        charge = msmsInfo_->getIntField(4, 0);
    }
    return getPolarity() == -1 ? -charge : charge;
}

int SequentialFrameReaderWMX::getPolarity() {
    throwIfEof();
    // 0 means not read yet for this position. In mode 8 preparePrecursor fills polarity_, so the
    // lookup in frames_ is meant for modes 0 and 2.
    if (polarity_ == 0) polarity_ = polarityOf(frames_.getStringField(1, ""));
    return polarity_;
}

// The frame whose calibration applies to the position. In mode 8 that is the precursor's parent,
// whereas getCurrentFrameId returns its first MS/MS frame.
std::int64_t SequentialFrameReaderWMX::positionFrameId() const {
    if (mode_ == 8) return precursors_->getInt64Field(1, 0);
    return frames_.getInt64Field(0, 0);
}

std::uint64_t SequentialFrameReaderWMX::getCurrentFrameId() const {
    throwIfTimesDamaged();
    throwIfEof();
    if (mode_ == 8) {
        throwIfPlaceholder();
        return static_cast<std::uint64_t>(dorixFrames_.front().first);
    }
    return static_cast<std::uint64_t>(frames_.getInt64Field(0, 0));
}

double SequentialFrameReaderWMX::getRetentionTime() const {
    throwIfTimesDamaged();
    throwIfEof();
    if (mode_ == 8) return current_.retentionTime;
    return finiteFrameNumber(frames_, 2, frames_.getInt64Field(0, 0), "Frame time");
}

ICalibrationTransformatorPtr SequentialFrameReaderWMX::getMzTransformator(bool temperatureCompensation) {
    throwIfEof();
    throwIfPlaceholder();
    const std::int64_t frameId = positionFrameId();
    // Fetched from the reader on each call, unlike the mobility transformator; a cache here would
    // have to be kept apart by temperatureCompensation.
    auto trafo = reader_->getMzTrafo(frameId, temperatureCompensation);
    if (!trafo) VEXO_THROW(CorruptFrameDataError(frameId, "Frame has no m/z calibration."));
    return trafo;
}

ICalibrationTransformatorPtr SequentialFrameReaderWMX::getReferenceMzTransformator() {
    throwIfEof();
    return reader_->getReferenceMzTrafo(getPolarity() != 1);
}

boost::shared_ptr<vexo::calibration::tims::ITransformator> SequentialFrameReaderWMX::getMobilityTransformator() {
    throwIfEof();
    throwIfPlaceholder();
    // Kept until next moves on. In mode 8 makeDorixPrecursorInfo has already stored the parent's
    // object here, so the reader is not asked again.
    if (!mobTrafo_) {
        const std::int64_t frameId = positionFrameId();
        auto trafo = reader_->getMobTrafo(frameId);
        if (!trafo) VEXO_THROW(CorruptFrameDataError(frameId, "Frame has no mobility calibration."));
        mobTrafo_ = boost::shared_ptr<vexo::calibration::tims::ITransformator>(trafo.release());
    }
    return mobTrafo_;
}

ICalibrationTransformatorPtr SequentialFrameReaderWMX::parentMzTrafo() {
    if (!parentMzTrafo_) parentMzTrafo_ = parentCalibration(precursors_->getInt64Field(1, 0)).mz;
    return parentMzTrafo_;
}

// The precursors of one parent frame follow each other: building its calibrations once for
// all of them saves most of the cost of walking the precursors.
const SequentialFrameReaderWMX::ParentCalibration& SequentialFrameReaderWMX::parentCalibration(std::int64_t parent) {
    // The returned reference points to the member, so its content lasts only until a call for
    // another parent, or init, replaces it.
    if (parentCalibration_.frameId == parent) return parentCalibration_;
    // The old entry is dropped and the new one built in a local. If a step below throws, the cache
    // is left empty rather than half filled.
    parentCalibration_ = ParentCalibration();
    ParentCalibration c;
    c.instrumentMz = reader_->getInstrumentMzTrafo(parent);
    c.mz = reader_->getMzTrafo(parent, false);
    if (!c.mz) VEXO_THROW(CorruptFrameDataError(parent, "Frame has no m/z calibration."));
    auto mobility = reader_->getMobTrafo(parent);
    if (!mobility) VEXO_THROW(CorruptFrameDataError(parent, "Frame has no mobility calibration."));
    c.mobility = boost::shared_ptr<vexo::calibration::tims::ITransformator>(mobility.release());
    c.frameId = parent;
    parentCalibration_ = std::move(c);
    return parentCalibration_;
}

unsigned SequentialFrameReaderWMX::numScansOf(std::int64_t frameId) {
    auto known = numScans_.find(frameId);
    if (known == numScans_.end()) {
        CppSQLite3Statement statement = db_->compileStatement("SELECT NumScans FROM Frames WHERE Id=?");
        statement.bindInt64(1, frameId);
        const auto n =
            simpleCheckedQuery<unsigned>(statement, fmt::format("SELECT NumScans FROM Frames WHERE Id={}", frameId));
        known = numScans_.emplace(frameId, n).first;
    }
    return known->second;
}

namespace {

/// An m/z of a precursor: finite, above 0 and at most kMaxPlausibleMz.
double plausibleMz(std::int64_t frameId, std::uint64_t precursorId, const std::string& what, double mz) {
    // The negated range refuses NaN as well: the test mz <= 0.0 || mz > kMaxPlausibleMz would be
    // false for NaN and let it through.
    if (!(mz > 0.0 && mz <= kMaxPlausibleMz)) {
        VEXO_THROW(CorruptFrameDataError(frameId, fmt::format("Precursor #{}: {} {} is not a plausible m/z (above 0, "
                                                              "at most {}).",
                                                              precursorId, what, mz, kMaxPlausibleMz)));
    }
    return mz;
}

/// The index of a precursor's m/z under its frame's calibration: a position on the digitizer,
/// so finite and above 0 (a calibration that puts a measured m/z before the first sample is
/// damaged).
double plausibleIndex(std::int64_t frameId, std::uint64_t precursorId, const std::string& what, double value) {
    // isfinite is needed because no upper limit stands here that would stop infinity.
    if (!(std::isfinite(value) && value > 0.0)) {
        VEXO_THROW(CorruptFrameDataError(
            frameId,
            fmt::format("Precursor #{}: {} {} is not a plausible index (finite, above 0).", precursorId, what, value)));
    }
    return value;
}

/// A 1/K0 of a precursor (V·s/cm²): finite, above 0 and below kMaxPlausibleOneOverK0.
double plausibleMobility(std::int64_t frameId, std::uint64_t precursorId, const std::string& what, double value) {
    if (!(value > 0.0 && value < kMaxPlausibleOneOverK0)) {
        VEXO_THROW(CorruptFrameDataError(frameId, fmt::format("Precursor #{}: {} {} is not a plausible 1/K0 (above "
                                                              "0, below {}).",
                                                              precursorId, what, value, kMaxPlausibleOneOverK0)));
    }
    return value;
}

}  // namespace

// Builds the record anew from the current msmsInfo_ row at each call. The frame id doubles as the
// precursor id, since in this mode each record stands for one frame.
vexo::algorithm::PrecursorInfo SequentialFrameReaderWMX::makeAutoMsmsPrecursorInfo() {
    CppSQLite3Query& q = *msmsInfo_;
    const std::int64_t frameId = q.getInt64Field(0, 0);
    const auto id = static_cast<std::uint64_t>(frameId);
    const double time = finiteFrameNumber(q, 1, frameId, "Frame time");
    // A NULL energy or width is taken as 0.0; a width of 0.0 shrinks the isolation window to a
    // single point.
    const double energy = finiteFrameNumber(q, 3, frameId, "CollisionEnergy", 0.0);
    const double width = finiteFrameNumber(q, 5, frameId, "IsolationWidth", 0.0);
    const double trigger = plausibleMz(frameId, id, "TriggerMass", finiteFrameNumber(q, 6, frameId, "TriggerMass"));
    const double m = plausibleMz(frameId, id, "recalibrated TriggerMass", reader_->recalibrateMz(frameId, trigger));
    const double index =
        plausibleIndex(frameId, id, "index of the TriggerMass", getMzTransformator(false)->MassToDIndex(m));
    // With m = 500 and width = 3 the window is 498.5 to 501.5. The one m/z fills both places that
    // the DORIX record gives to mono and i.
    return vexo::algorithm::PrecursorInfo(id, time, energy, getCharge(), m, m, index,
                                          {m - width * 0.5, m + width * 0.5}, 1);
}

vexo::algorithm::PrecursorInfo SequentialFrameReaderWMX::makeDorixPrecursorInfo() {
    CppSQLite3Query& p = *precursors_;
    CppSQLite3Query& info = *precursorInfo_;
    const std::int64_t parent = p.getInt64Field(1, 0);
    // The reference stays valid through this method because parentMzTrafo, called further down,
    // asks for the same parent and so does not rebuild the entry.
    const ParentCalibration& calibration = parentCalibration(parent);
    // As WmxReader::recalibrateMz: through the instrument's index into the calibration in use.
    const auto recalibrate = [&calibration](double mz) {
        return calibration.mz->DIndexToMass(calibration.instrumentMz->MassToDIndex(mz));
    };
    // Values of the first MS/MS frame's row (frame `frameId`) and of the precursor's row (its parent).
    const auto id = static_cast<std::uint64_t>(p.getInt64Field(0, 0));
    const std::int64_t frameId = info.getInt64Field(1, 0);
    const double time = finiteFrameNumber(info, 2, frameId, "Frame time");
    const double energy = finiteFrameNumber(info, 3, frameId, "CollisionEnergy", 0.0);
    const double isolation =
        plausibleMz(frameId, id, "IsolationMz", finiteFrameNumber(info, 4, frameId, "IsolationMz"));
    const double width = finiteFrameNumber(info, 5, frameId, "IsolationWidth", 0.0);
    const double i = plausibleMz(frameId, id, "recalibrated IsolationMz", recalibrate(isolation));
    // A precursor without monoisotopic m/z has 0 (or NULL) there.
    const double storedMono = finiteFrameNumber(p, 6, parent, "MonoisotopicMz", 0.0);
    // A missing value skips the plausibility check, which demands an m/z above 0 and would refuse
    // a precursor merely because its monoisotopic m/z is unknown.
    const double mono = storedMono > 0.0
                            ? plausibleMz(parent, id, "recalibrated MonoisotopicMz", recalibrate(storedMono))
                            : recalibrate(storedMono);
    const double index = plausibleIndex(frameId, id, "index of the IsolationMz", parentMzTrafo()->MassToDIndex(i));
    vexo::algorithm::PrecursorInfo record(id, time, energy, getCharge(), mono, i, index,
                                          {i - width * 0.5, i + width * 0.5}, 1);
    mobTrafo_ = calibration.mobility;
    // ScanNumber is read as a floating point number, so a peak between two scans, such as 350.5,
    // keeps its fraction.
    const double peak = plausibleMobility(parent, id, "1/K0 of the ScanNumber",
                                          mobTrafo_->scanNumberToOneOverK0(p.getFloatField(4, 0.0)));
    // 1/K0 falls as the scan number rises, so the end of the scan range gives the lower limit and
    // its beginning the upper one.
    const double lower =
        plausibleMobility(parent, id, "1/K0 of the ScanNumEnd",
                          mobTrafo_->scanNumberToOneOverK0(static_cast<double>(p.getInt64Field(3, 0))));
    const double upper =
        plausibleMobility(parent, id, "1/K0 of the ScanNumBegin",
                          mobTrafo_->scanNumberToOneOverK0(static_cast<double>(p.getInt64Field(2, 0))));
    // The MS/MS frame ids are added afterwards by preparePrecursor, which relies on dorixInfo
    // being set here.
    record.dorixInfo = vexo::algorithm::DorixInfo(static_cast<std::uint64_t>(parent), peak, {lower, upper});
    return record;
}

// Mode 8 returns a copy of the record prepared by initDorix or next, even for a placeholder, whose
// time and m/z are NaN. In mode 2 damaged values come to light only in this call.
vexo::algorithm::PrecursorInfo SequentialFrameReaderWMX::getMsmsInfo() {
    throwIfTimesDamaged();
    throwIfEof();
    if (mode_ == 0) {
        VEXO_THROW(std::runtime_error("Cannot produce PrecursorInfo for MS1 spectra (Reader is MS1 mode!)"));
    }
    if (mode_ == 8) return current_;
    if (!msmsInfo_ || msmsInfo_->eof()) {
        VEXO_THROW(std::runtime_error(
            "Unexpected error: EOF in msms info table. Number of msms info line != number of spectra."));
    }
    return makeAutoMsmsPrecursorInfo();
}

// Only an IccActive of 1 gives Raw. In mode 8 the answer holds for the first MS/MS frame, while
// getCurrentFrame decides for each merged frame separately.
NormalizationType SequentialFrameReaderWMX::getNormalizationType() const {
    throwIfEof();
    if (mode_ == 2 && msmsInfo_ && !msmsInfo_->eof() && msmsInfo_->getIntField(7, 0) == 1) {
        VEXO_LOG_TRACE(logger_) << "Precursor #" << msmsInfo_->getInt64Field(0, 0) << ", Frame #"
                                << msmsInfo_->getInt64Field(0, 0) << ": NormalizationType::Raw";
        return NormalizationType::Raw;
    }
    if (mode_ == 8 && !dorixFrames_.empty() && dorixFrames_.front().second == 1) {
        VEXO_LOG_TRACE(logger_) << "Precursor #" << current_.precursorId << ", Frame #" << dorixFrames_.front().first
                                << ": NormalizationType::Raw";
        return NormalizationType::Raw;
    }
    return NormalizationType::ReaderDefault;
}

void SequentialFrameReaderWMX::readFrame(std::uint64_t frameId, Frame& frame, NormalizationType normalizationType) {
    throwIfTimesDamaged();
    const unsigned numScans = numScansOf(static_cast<std::int64_t>(frameId));
    frame.reset();
    reader_->decodeScanRange(static_cast<std::int64_t>(frameId), 0, numScans, sink_, frame, normalizationType);
}

// In mode 8 only the precursor's own scan range is decoded and merged over its MS/MS frames; the
// other modes decode the whole frame.
void SequentialFrameReaderWMX::getCurrentFrame(Frame& frame) {
    throwIfTimesDamaged();
    throwIfEof();
    if (mode_ != 8) {
        readFrame(getCurrentFrameId(), frame, getNormalizationType());
        return;
    }
    throwIfPlaceholder();
    getCurrentFrame(frame, scanBegin_, scanEnd_);
}

void SequentialFrameReaderWMX::getCurrentFrame(Frame& frame, unsigned scanBegin, unsigned scanEnd) {
    throwIfTimesDamaged();
    throwIfEof();
    throwIfPlaceholder();
    // Limits the range to the scans a frame has and keeps begin from passing end. For a frame of
    // 900 scans, 850 to 950 becomes 850 to 900, and 950 to 1000 becomes the empty range 900 to
    // 900.
    auto clamp = [&](std::int64_t frameId) {
        const unsigned n = numScansOf(frameId);
        const unsigned end = std::min(scanEnd, n);
        return std::make_pair(std::min(scanBegin, end), end);
    };
    if (mode_ != 8) {
        const std::int64_t id = frames_.getInt64Field(0, 0);
        const auto [b, e] = clamp(id);
        frame.reset();
        reader_->decodeScanRange(id, b, e, sink_, frame, getNormalizationType());
        return;
    }
    // Each MS/MS frame of the precursor is normalised as its own IccActive says.
    std::vector<Frame> parts(dorixFrames_.size());
    // Frames are decoded into separate parts because the clamped scan range can differ from frame
    // to frame as well.
    for (std::size_t k = 0; k < dorixFrames_.size(); ++k) {
        const auto [id, icc] = dorixFrames_[k];
        const auto [b, e] = clamp(id);
        reader_->decodeScanRange(id, b, e, sink_, parts[k],
                                 icc == 1 ? NormalizationType::Raw : NormalizationType::ReaderDefault);
    }
    // Each part gets the same weight of 1.0, whatever its number of scans.
    merger_.mergeFrames(parts, frame, std::vector<double>(parts.size(), 1.0), false);
}

}  // namespace vexo::io::tims
