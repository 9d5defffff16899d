// Opening a data set, its cache connection, the calibration choice, transformators
// and native arrays.

#include "cache_generator.hpp"

#include <vexo/io/ruv2sql/error_context.hpp>
#include <vexo/io/ruv2sql/ruv2sql.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>
#include <vexo/io/ruv2sql/ruv_path.hpp>
#include <vexo/io/ruv2sql/ruvlib/spectrum_blocks.hpp>

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/calibration/transformation/temperature_compensation.hpp>
#include <vexo/compression/compressor.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/io/calibration/calibration_reader_sqlite.hpp>
#include <vexo/io/calibration/calibration_sqlite.hpp>
#include <vexo/io/calibrator_ovu_reader.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>
#include <vexo/sys/parse_number.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/string_generator.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include <limits>
#include <map>
#include <mutex>
#include <sstream>

namespace vexo::io {

namespace fs = boost::filesystem;
namespace RUV = VEXO::io::RUV;
using vexo::logging::Level;
using namespace ruv2sql_detail;

// ---- connection owners ----------------------------------------------------------------------

namespace {

/// What a user can do about a damaged cache: it is derived from the data set alone.
const std::string kRebuildCache = "the cache is damaged: remove it to have it built again from the data set";

// Runs inside a shared pointer's deleter, where an escaping exception could end the program, so
// errors from closing are logged and dropped.
void closeConnection(CppSQLite3DB* db) {
    const auto log = vexo::logging::Logger::getLogger("vexo.io.ruv2sql");
    try {
        db->close();
    } catch (const CppSQLite3Exception& e) {
        VEXO_LOG_ERROR(log) << "Caught CppSQLite3Exception while closing SQLite: " << e.errorMessage();
    } catch (...) {
        VEXO_LOG_ERROR(log) << "Caught unspecified exception while closing SQLite.";
    }
    // Reached after a failed close too, so the connection object is freed either way.
    delete db;
}

// A failed removal is logged and leaves the file behind; it isn't reported to the caller, which is
// a deleter.
void deleteTemporaryCache(const fs::path& path) {
    const auto log = vexo::logging::Logger::getLogger("vexo.io.ruv2sql");
    try {
        // Logging has its own try block so that a failure to log can't keep the file from being
        // removed.
        VEXO_LOG_INFO(log) << "Deleting temporary SQLite database '" << path << "' after last user finished.";
    } catch (...) {
    }
    try {
        // A file that is already gone is no error: remove then returns false without throwing.
        fs::remove(path);
    } catch (const fs::filesystem_error& e) {
        try {
            VEXO_LOG_INFO(log) << "Can't delete: " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            VEXO_LOG_ERROR(log) << "Caught unspecified exception.";
        } catch (...) {
        }
    }
}

/// Closes the connection and, for a temporary cache (path not empty), deletes its file.
struct CacheDeleter {
    fs::path path;
    // The shared pointer destroys its deleter after calling it, so this is held until the
    // connection is closed and the file is deleted.
    std::shared_ptr<ruv2sql::PartialFile> partial;  ///< held while a partial file is the cache
    void operator()(CppSQLite3DB* db) const {
        // Closing comes first, because some systems refuse to delete a file that is still open.
        closeConnection(db);
        if (!path.empty()) deleteTemporaryCache(path);
    }
};

/// Binds an id as SQLite reads the same number written into the query text: an integer, or beyond
/// the signed 64-bit range a real.
void bindId(CppSQLite3Statement& statement, std::uint64_t id) {
    // The limit itself, 9223372036854775807, is still bound as an integer; one more becomes a
    // real, which has 53 bits of precision. Ids whose top byte is below 0x80 therefore stay exact.
    if (id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        statement.bindInt64(1, static_cast<std::int64_t>(id));
    else statement.bindDouble(1, static_cast<double>(id));
}

// Writes decimal, then hexadecimal: 16 gives "16 (0x10)". The order matters, because std::hex
// stays in force on the stream.
std::string idText(std::uint64_t id) {
    std::ostringstream s;
    s << id << " (0x" << std::hex << id << ")";
    return s.str();
}

/// The codec that the cache's table Info names; a text that names none is corrupt data.
vexo::compression::ICompressorPtr compressorNamed(const std::string& id) {
    boost::uuids::uuid uuid{};
    // Two try blocks keep two failures apart: text that isn't a UUID, and below it a well-formed
    // UUID for which no codec can be created.
    try {
        uuid = boost::uuids::string_generator()(id);
    } catch (const std::exception&) {
        VEXO_THROW(Ruv2SqlFileFormatError("The compressor id '" + id + "' in table Info is no UUID."));
    }
    try {
        return vexo::compression::createCompressor(uuid);
    } catch (const std::exception& e) {
        VEXO_THROW(Ruv2SqlFileFormatError(e.what()));
    }
}

}  // namespace

// ---- implementation ---------------------------------------------------------------------------

class Ruv2SqlImpl {
public:
    Ruv2SqlImpl(vexo::logging::Logger logger, const fs::path& path, Ruv2Sql::CalibrationPrefs calibration,
                const Ruv2Sql::VariablesPrefs& variables);

    /// The stored transformator `id`; `column`, when given, is where the cache refers to it.
    TransformatorPtr getRawTransformator(std::uint64_t id, const char* column = nullptr);
    // Entry point for callers outside the class: runs transformatorForSpectrumWhere with the cache
    // named as the file being read.
    TransformatorPtr getTransformatorForSpectrumWhere(const std::string& column, std::uint64_t value,
                                                      bool withTemperatureCompensation);
    TransformatorPtr transformatorForSpectrumWhere(const std::string& column, std::uint64_t value,
                                                   bool withTemperatureCompensation);
    std::uint64_t cachedId(const char* column, const char* text) const;
    [[noreturn]] void throwNoArrayType(std::uint64_t id) const;
    void checkId(std::uint64_t id, const std::string& caller) const;
    NativeType getNativeStorageFormat(std::uint64_t id);
    // Doesn't load a scan itself: for profile intensities loadScan must have run for the same id,
    // as getNativeStorageFormat does. Line arrays are positioned here if necessary.
    template <class T>
    void lowLevelReadNativeArrayData(std::uint64_t id, std::vector<T>& out);
    template <class T>
    void checkArrayValues(std::uint64_t id, const std::vector<T>& values);
    bool positionLine(std::uint64_t id);
    void loadScan(std::uint64_t offset);
    void initCalibrationReader();

    vexo::logging::Logger logger_;
    vexo::logging::Logger idLogger_;
    // Must stay declared before reader_, which is constructed from it.
    fs::path mainFile_;
    RUVBlockedReader reader_;
    // Shared with callers through Ruv2Sql::getDatabase, so the connection and a temporary cache
    // file last until the final holder lets go.
    std::shared_ptr<CppSQLite3DB> db_;
    fs::path cachePath_;
    std::string compressorId_;
    // Stays empty when the cache holds an empty compressor id; loadScan passes it on in that
    // state.
    vexo::compression::ICompressorPtr compressor_;
    RUV::ScanSpectrumBlock scan_;
    // Offset of the block held in scan_; 0 means that none is held.
    std::uint64_t scanOffset_ = 0;
    RUV::LineSpectrumBlock line_;
    // The id that the line fields below describe; 0 means none. checkId refuses ids with a zero
    // top byte, so 0 can't match a requested array.
    std::uint64_t lineId_ = 0;
    std::uint64_t lineDataPosition_ = 0;
    int lineType_ = 0;
    std::uint64_t lineCount_ = 0;
    bool lineExists_ = false;
    Ruv2Sql::CalibrationPrefs calibration_;
    // At most one of this and calibrationStore_ is set: the calibrator file is tried when no store
    // was opened.
    std::unique_ptr<CalibratorOvuReader> calibratorFile_;
    std::unique_ptr<vexo::io::calibration::CalibrationReaderSqlite> calibrationStore_;
    /// Prepared once for each text (declared after the connection: finalized before it closes).
    /// Compiling the transformator queries for every spectrum cost more than reading it.
    std::map<std::string, CppSQLite3Statement> statements_;

    CppSQLite3Statement& statement(const std::string& sql);
};

// Translates SQLite errors from opening the cache and from setting up the calibration. If the body
// throws, the members already built are destroyed, so db_ closes its connection and removes a
// temporary cache.
Ruv2SqlImpl::Ruv2SqlImpl(vexo::logging::Logger logger, const fs::path& path, Ruv2Sql::CalibrationPrefs calibration,
                         const Ruv2Sql::VariablesPrefs& variables)
    : logger_(std::move(logger)),
      idLogger_(vexo::logging::Logger::getLogger("vexo.io.ruv2sql.id")),
      mainFile_(checkAndGetRuvPath(path)),
      reader_(mainFile_),
      calibration_(std::move(calibration)) {
    try {
        auto opened = ruv2sql::openOrCreateSqlCache(mainFile_, variables);
        // Copied here because the path may be moved into the deleter below, while getCachePath and
        // the error texts still need it.
        cachePath_ = opened.path;
        // Moving the path cannot throw; should the shared pointer fail to take the
        // connection over, it runs the deleter itself.
        db_ = std::shared_ptr<CppSQLite3DB>(
            opened.db.release(),
            CacheDeleter{opened.temporary ? std::move(opened.path) : fs::path(), std::move(opened.partial)});
        VEXO_LOG_TRACE(logger_) << "Using SQLite cache: " << cachePath_;

        whileReadingFile(cachePath_, [&] {
            auto q = db_->execQuery("SELECT Compressor FROM Info");
            // A missing row and a NULL both mean a damaged cache, whereas an empty text is
            // accepted and leaves the arrays without a codec.
            if (q.eof() || q.fieldIsNull(0)) {
                VEXO_THROW(Ruv2SqlCacheError("Compressor ID not in SQLite cache. (" + kRebuildCache + ")"));
            }
            // Copies the text before finalize ends the statement that owns it.
            compressorId_ = q.getStringField(0);
            q.finalize();
            if (!compressorId_.empty()) compressor_ = compressorNamed(compressorId_);
        });
        // Inside the try block because it queries the cache too when the selector asks for
        // analysis information.
        initCalibrationReader();
    } catch (const CppSQLite3Exception& e) {
        // The error names the cache: it is the file the user can remove.
        VEXO_THROW(Ruv2SqlCacheError(std::string("CppSQLite3Exception: ") + e.errorMessage() + " (" +
                                     cachePath_.string() + ": " + kRebuildCache + ")"));
    }
}

// Picks the source of calibrations in order of preference: the calibration store, if a selector
// was given; then Calibrator.ovu, if allowed; otherwise neither is set and the transformators
// stored in the cache are used.
void Ruv2SqlImpl::initCalibrationReader() {
    using vexo::io::calibration::CalibrationStateMode;
    const fs::path directory = mainFile_.parent_path();
    if (calibration_.selector) {
        auto& selector = *calibration_.selector;
        if (selector.needsAnalysisInfo()) {
            // The highest spectrum id serves as the number of frames, which equals the number of
            // spectra when the ids run from 1 without gaps.
            const auto frames = simpleCheckedQuery<std::int64_t>(*db_, "SELECT MAX(Id) FROM Spectra");
            auto q = db_->execQuery("SELECT Polarity FROM AcquisitionKeys");
            if (q.eof()) VEXO_THROW(std::runtime_error("Missing polarity information!"));
            bool positive = false, negative = false;
            // Code 1 counts as negative and any other code as positive. Rows with 0 and 1 set both
            // flags, which tells the selector that the data set is mixed.
            for (; !q.eof(); q.nextRow()) (q.getIntField(0, 0) == 1 ? negative : positive) = true;
            selector.setAnalysisInfo(frames, positive, negative, false);
        }
        // An untrusted store stops the opening. Other failures count as no store found, so that
        // the calibrator file or the cached calibration can still be used.
        try {
            calibrationStore_ = vexo::io::calibration::createCalibrationReaderSqlite(directory, selector);
        } catch (const vexo::io::calibration::UntrustedStoreError&) {
            throw;
        } catch (const std::exception&) {
            calibrationStore_.reset();
        }
        if (!calibrationStore_) {
            const auto selection = selector.getSelection();
            // A calibration requested by its uuid must not be replaced silently by another one, so
            // this mode fails instead of falling back.
            if (selection.mode == CalibrationStateMode::uuid)
                VEXO_THROW(Ruv2SqlCalibrationStateError("Requested uuid " + selection.uuid.value_or("") +
                                                        " not found in calibration.sqlite"));
            VEXO_LOG_INFO(logger_) << "no state found in CalibrationReaderSqlite";
        }
    }
    if (!calibrationStore_ && calibration_.useCalibratorFile) {
        const fs::path ovu = directory / "Calibrator.ovu";
        boost::system::error_code ec;
        // symlink_status doesn't follow links, so a dangling link counts as present and leads to
        // the open error below instead of being passed over. With ec, a failed lookup doesn't
        // throw.
        if (fs::exists(fs::symlink_status(ovu, ec))) {
            calibratorFile_ = std::make_unique<CalibratorOvuReader>();
            // A calibrator file that exists but can't be opened is an error; falling back would
            // change the m/z values without notice.
            if (!calibratorFile_->open(ovu)) VEXO_THROW(std::runtime_error("Couldn't open OVU file " + ovu.string()));
        }
        if (!calibratorFile_) VEXO_LOG_INFO(logger_) << "no state found in Calibrator.ovu";
    }
    // Logged only if a recalibration was asked for; without such a request the cached calibration
    // is the expected one.
    if ((calibration_.selector || calibration_.useCalibratorFile) && !calibrationStore_ && !calibratorFile_)
        VEXO_LOG_INFO(logger_) << "no re-calibration found; using calibration state from RUV";
}

// Compiles a query on first use and returns the same statement afterwards. The returned reference
// stays valid as more are added, because a std::map doesn't move its elements. Callers bind their
// parameter again before each run.
CppSQLite3Statement& Ruv2SqlImpl::statement(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) found = statements_.emplace(sql, db_->compileStatement(sql)).first;
    return found->second;
}

// The column argument decides how a missing row is judged: with it, the id came from the cache and
// the cache is corrupt; without it, the caller passed an unknown id and gets
// std::invalid_argument.
TransformatorPtr Ruv2SqlImpl::getRawTransformator(std::uint64_t id, const char* column) {
    return whileReadingFile(cachePath_, [&] {
        auto& st = statement("SELECT Blob FROM Transformators WHERE ID = ?");
        bindId(st, id);
        StatementRun run(st);
        auto& q = run.query();
        if (q.eof() && column != nullptr) {
            VEXO_THROW(Ruv2SqlFileFormatError(std::string(column) + " " + std::to_string(id) +
                                              " names no row of Transformators."));
        }
        if (q.eof()) VEXO_THROW(std::invalid_argument("Couldn't get transformator blob."));
        int length = 0;
        const unsigned char* p = q.getBlobField(0, length);
        // Copies the bytes, because SQLite's memory for a column is valid only while the statement
        // stays on this row.
        std::vector<std::uint8_t> blob(p, p + length);
        try {
            return makeTransformatorFromBlob(blob);
        } catch (const std::exception& e) {
            VEXO_LOG_DEBUG(logger_) << "Transformator " << id << ": " << e.what();
            // Gives reader errors of whatever type one type, and adds the transformator id and the
            // blob size that the reader doesn't know.
            VEXO_THROW(
                Ruv2SqlFileFormatError(describeBlobFailure("Transformator " + std::to_string(id), blob.size(), e)));
        }
    });
}

TransformatorPtr Ruv2SqlImpl::getTransformatorForSpectrumWhere(const std::string& column, std::uint64_t value,
                                                               bool flag) {
    return whileReadingFile(cachePath_, [&] { return transformatorForSpectrumWhere(column, value, flag); });
}

// Finds the spectrum by the given column, then takes its transformator from the calibrator file,
// the calibration store or the cache. It returns a usable transformator or throws, so callers may
// dereference the result.
TransformatorPtr Ruv2SqlImpl::transformatorForSpectrumWhere(const std::string& column, std::uint64_t value, bool flag) {
    std::int64_t spectrumId = 0;
    std::int64_t transformatorId = 0;
    int polarity = 0;
    {
        // The column name becomes part of the query text, so callers pass fixed names; the value
        // is bound. Each column thus gets its own entry in statements_.
        auto& st = statement(
            "SELECT s.Id, ak.Polarity, TransformatorId, LineMzId, ProfileMzId, LineIndexId FROM Spectra s JOIN "
            "AcquisitionKeys ak ON ak.Id=s.AcquisitionKey WHERE " +
            column + " = ?");
        bindId(st, value);
        StatementRun run(st);
        auto& q = run.query();
        if (q.eof())
            VEXO_THROW(std::runtime_error("getTransformatorForSpectrum( " + column + " = " + std::to_string(value) +
                                          " ) failed"));
        spectrumId = q.getInt64Field(0, 0);
        // NULL means that the spectrum has no stored calibration at all; the check at the end
        // covers one that exists but yields nothing.
        if (q.fieldIsNull(2)) throwNoTransformator(cachePath_, spectrumId, false);
        // Read as text and parsed by cachedId, since SQLite would turn a text that is no number
        // into 0 and hide the damage.
        transformatorId = static_cast<std::int64_t>(
            whileReadingSpectrum(spectrumId, [&] { return cachedId("Spectra.TransformatorId", q.getStringField(2)); }));
        polarity = q.getIntField(1, 0);
    }
    TransformatorPtr t;
    if (calibratorFile_) {
        t = getRawTransformator(static_cast<std::uint64_t>(transformatorId), "Spectra.TransformatorId");
        // The file counts spectra from 0 and the cache from 1, so spectrum 1 is looked up as 0.
        // The stored transformator is handed over in t.
        calibratorFile_->getCalibrator(
            static_cast<std::uint64_t>(spectrumId - 1),
            polarity == 1 ? CalibratorOvuReader::EPolarity(1) : CalibratorOvuReader::EPolarity(0), t);
    } else if (calibrationStore_) {
        // Frame calibrators are used directly only if the caller didn't ask for temperature
        // compensation; otherwise the store needs the temperatures found in the stored
        // calibration.
        if (!flag && calibrationStore_->hasFrameCalibrators()) {
            t = calibrationStore_->getMzTrafo(spectrumId);
        } else {
            auto raw = getRawTransformator(static_cast<std::uint64_t>(transformatorId), "Spectra.TransformatorId");
            vexo::calibration::TemperatureCompensationInfo info;
            if (raw) info = vexo::calibration::getTemperatureCompensationInfo(*raw);
            // A missing temperature is passed as 0.0: with one value recorded, t1 gets it and t2
            // is 0.0.
            const double t1 = info.temperatures.size() > 0 ? info.temperatures[0] : 0.0;
            const double t2 = info.temperatures.size() > 1 ? info.temperatures[1] : 0.0;
            t = calibrationStore_->getCompensatedMzTrafo(spectrumId, polarity == 1, t1, t2, flag);
        }
    } else {
        t = getRawTransformator(static_cast<std::uint64_t>(transformatorId), "Spectra.TransformatorId");
    }
    // A stored calibration of type 65535 (or one this program cannot read) gives none;
    // every m/z computation needs one.
    if (!t) throwNoTransformator(cachePath_, spectrumId, true);
    return t;
}

void Ruv2SqlImpl::checkId(std::uint64_t id, const std::string& caller) const {
    if ((id >> 56) == 0)
        VEXO_THROW(Ruv2SqlCacheError("Requested array with non-existing Id " + idText(id) +
                                     " - upper 8 bits of the 64-bit Id shouldn't be zero; could be a type-conversion "
                                     "error in user's code (accidental truncation to 32 bits)."));
    if (idLogger_.isEnabled(Level::TRACE)) VEXO_LOG_TRACE(idLogger_) << caller << ": " << idText(id);
}

// Positions the reader at the first value of a line array and remembers the result for the last
// id. False means that the spectrum doesn't have this field.
bool Ruv2SqlImpl::positionLine(std::uint64_t id) {
    if (id == lineId_) {
        // Other reads may have moved the reader since, so even a remembered array needs the seek.
        reader_.seek(lineDataPosition_);
        return lineExists_;
    }
    // The low 56 bits are the file offset and the top 8 the array type: 0x1000000000001000 is type
    // 16 at offset 4096.
    const std::uint64_t offset = id & ((std::uint64_t(1) << 56) - 1);
    const int type = static_cast<int>(id >> 56);
    // Cleared before reading and set again at the end. If a read throws in between, the
    // half-updated fields aren't taken for a valid array next time.
    lineId_ = 0;
    reader_.seek(offset);
    lineExists_ = line_.ReadHeaderAndSeekToFieldData(reader_, type);
    lineDataPosition_ = reader_.tell();
    lineType_ = line_.valueType();
    lineCount_ = line_.count();
    lineId_ = id;
    return lineExists_;
}

void Ruv2SqlImpl::loadScan(std::uint64_t offset) {
    // Asking for the format and then for the values of one array therefore reads and decompresses
    // its block once.
    if (offset == scanOffset_) return;
    // As with lineId_, the offset is cleared first, so a failed read doesn't leave a broken block
    // marked as loaded.
    scanOffset_ = 0;
    reader_.seek(offset);
    scan_.Read(reader_, compressor_);
    scanOffset_ = offset;
}

// Reads as much of the array as it needs to tell the type, and leaves the line position or the
// scan block ready for a following read of the same id.
NativeType Ruv2SqlImpl::getNativeStorageFormat(std::uint64_t id) {
    checkId(id, "getNativeStorageFormat");
    const int type = static_cast<int>(id >> 56);
    const std::uint64_t offset = id & ((std::uint64_t(1) << 56) - 1);
    if (type >= kLineIndex && type <= kLineLastField)
        return positionLine(id) ? static_cast<NativeType>(lineType_) : NotAvailable;
    // m/z values are computed from the positions in the same block, so they exist exactly when the
    // position array does, and come out as doubles.
    if (type == kLineMz) return positionLine(ArrayId(offset, kLineIndex)) ? Float64 : NotAvailable;
    if (type == kProfileIntensity) {
        loadScan(offset);
        switch (scan_.dataType()) {
            case 6: return UInt32;
            case 9: return Float32;
            case 10: return Float64;
            default:
                VEXO_THROW(Ruv2SqlFileFormatError("ScanSpectrumBlock unsupported format " +
                                                  std::to_string(int(scan_.dataType()))));
        }
    }
    if (type == kProfileMz) {
        // The m/z type is fixed, but loading the block makes an unreadable one fail here and keeps
        // it for the read that follows.
        loadScan(offset);
        return Float64;
    }
    throwNoArrayType(id);
}

// Parses an id that the cache holds as text; null is treated as empty text.
std::uint64_t Ruv2SqlImpl::cachedId(const char* column, const char* text) const {
    const std::string_view value = text != nullptr ? text : "";
    if (const auto id = vexo::sys::parseNumber<std::uint64_t>(value)) return *id;
    try {
        VEXO_THROW(Ruv2SqlFileFormatError(std::string(column) + " '" + std::string(value) + "' is no id."));
    } catch (boost::exception& e) {
        // Adds the cache's path to the error in flight. The bare rethrow keeps its type, whereas
        // throwing e would slice it to boost::exception.
        e << DamagedFileInfo(cachePath_.string());
        throw;
    }
}

// The ids come from the cache: an id of another type is damage there.
void Ruv2SqlImpl::throwNoArrayType(std::uint64_t id) const {
    VEXO_LOG_DEBUG(logger_) << "Shouldn't happen.";
    try {
        VEXO_THROW(Ruv2SqlFileFormatError(fmt::format(
            "Array id {} names no array: its type 0x{:02x} is none of the array types.", idText(id), id >> 56)));
    } catch (boost::exception& e) {
        // Names the cache, because callers may be running with the main file as their context
        // while the wrong id came from the cache.
        e << DamagedFileInfo(cachePath_.string());
        throw;
    }
}

template <class T>
void Ruv2SqlImpl::lowLevelReadNativeArrayData(std::uint64_t id, std::vector<T>& out) {
    const int type = static_cast<int>(id >> 56);
    if (type == kLineMz || type == kProfileMz)
        VEXO_THROW(std::runtime_error("ProfileMZ and LineMZ have no on-disk representation."));
    if (type == kProfileIntensity) {
        // Copies from the block loaded last without comparing its offset with the id, hence the
        // rule that loadScan comes first.
        scan_.GetScanDataSave(out);
        return;
    }
    if (type < kLineIndex || type > kLineLastField) throwNoArrayType(id);
    // Skips the header when the array is the current one; the seek before the read below restores
    // the position.
    if (id != lineId_) positionLine(id);
    // An absent field gives an empty vector, not an error.
    if (!lineExists_) {
        out.clear();
        return;
    }
    // Value type 2 is 8 bytes wide and the others 4. Without this check, 100 stored floats read as
    // doubles would take 800 bytes where the array has 400.
    if (static_cast<std::size_t>(lineType_ == 2 ? 8 : 4) != sizeof(T)) {
        VEXO_LOG_DEBUG(logger_) << "Shouldn't happen.";
        VEXO_THROW(
            std::runtime_error(fmt::format("Array id {} holds {}-byte values; they cannot be read as {}-byte "
                                           "values.",
                                           idText(id), lineType_ == 2 ? 8 : 4, sizeof(T))));
    }
    if (lineCount_ == 0) {
        out.clear();
        return;
    }
    // The count comes from the file: check it against the file before allocating.
    reader_.seek(lineDataPosition_);
    // For 1000 doubles, 8000 bytes must remain in the file; a corrupt count fails here and not in
    // a huge allocation.
    reader_.requireAvailable(lineCount_ * sizeof(T), "line array");
    out.resize(lineCount_);
    reader_.read(out.data(), lineCount_ * sizeof(T));
}

// ---- public class -------------------------------------------------------------------------------

void throwNoTransformator(const fs::path& cache, std::int64_t spectrumId, bool stored) {
    // The flag selects the reason: true for a calibration that was looked up but gave no
    // transformator, false for an empty reference in Spectra.
    VEXO_THROW(std::runtime_error(
        cache.string() + ": spectrum " + std::to_string(spectrumId) +
        (stored ? ": no usable transformator: its stored calibration (from analysis.ruv_xtr) is empty or of a type "
                  "this program cannot read"
                : ": no stored transformator (Spectra.TransformatorId is empty)")));
}

Ruv2Sql::Ruv2Sql(const fs::path& path, CalibrationPrefs calibration, VariablesPrefs variables)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.ruv2sql")) {
    VEXO_LOG_TRACE(logger_) << "Trying to open RUV file: " << path;
    impl_ = std::make_unique<Ruv2SqlImpl>(logger_, path, std::move(calibration), variables);
}

// The logger is copied, but the implementation moves, so the source is left without one and may
// only be destroyed or assigned to.
Ruv2Sql::Ruv2Sql(Ruv2Sql&& other) noexcept : logger_(other.logger_), impl_(std::move(other.impl_)) {}
Ruv2Sql& Ruv2Sql::operator=(Ruv2Sql&& other) noexcept {
    logger_ = other.logger_;
    impl_ = std::move(other.impl_);
    return *this;
}
// Defined at this point because destroying the unique_ptr requires the complete type Ruv2SqlImpl.
Ruv2Sql::~Ruv2Sql() = default;

std::shared_ptr<CppSQLite3DB> Ruv2Sql::getDatabase() { return impl_->db_; }

const fs::path& Ruv2Sql::getCachePath() const { return impl_->cachePath_; }

TransformatorPtr Ruv2Sql::getRawTransformator(std::uint64_t id) { return impl_->getRawTransformator(id); }

TransformatorPtr Ruv2Sql::getReferencedTransformator(std::uint64_t id, const char* column) {
    return impl_->getRawTransformator(id, column);
}

// The name is qualified because the query joins two tables that both have an Id column.
TransformatorPtr Ruv2Sql::getTransformatorForSpectrum(std::uint64_t spectrumId, bool flag) {
    return impl_->getTransformatorForSpectrumWhere("s.Id", spectrumId, flag);
}

// Empty also when Calibrator.ovu is in use; appliesRecalibration covers both sources.
boost::optional<std::string> Ruv2Sql::getCalibrationStateUuid() const {
    if (!impl_->calibrationStore_) return boost::none;
    return impl_->calibrationStore_->getCalibrationStateUuid();
}

bool Ruv2Sql::appliesRecalibration() const { return impl_->calibratorFile_ || impl_->calibrationStore_; }

NativeType Ruv2Sql::getNativeStorageFormat(std::uint64_t id) {
    return whileReadingFile(impl_->mainFile_, [&] { return impl_->getNativeStorageFormat(id); });
}

std::uint64_t Ruv2Sql::parseCachedId(const char* column, const char* text) const {
    return impl_->cachedId(column, text);
}

void Ruv2Sql::traceRead(const char* text) const {
    if (logger_.isEnabled(Level::TRACE)) VEXO_LOG_TRACE(logger_) << text;
}

namespace {
// Declared without a general body, so using a type that has no specialization fails at build time.
template <class T>
const char* typeName();
template <>
const char* typeName<std::uint32_t>() {
    return "uint32_t";
}
template <>
const char* typeName<float>() {
    return "float";
}
template <>
const char* typeName<double>() {
    return "double";
}

/// The spectra column that holds ids of this array type; null for types no column holds.
const char* spectraColumn(int type) {
    switch (type) {
        case kLineIndex: return "LineIndexId";
        case kLineIntensity: return "LineIntensityId";
        case kLineMz: return "LineMzId";
        case kProfileIntensity: return "ProfileIntensityId";
        case kProfileMz: return "ProfileMzId";
        default: return nullptr;
    }
}

}  // namespace

/// Values that no spectrum can hold: non-finite positions and intensities, negative
/// intensities, m/z outside (0, kMaxPlausibleMz], m/z (which the spectrum's calibration gives)
/// all below kMinPlausibleHighestMz. The error names the spectrum.
template <class T>
void Ruv2SqlImpl::checkArrayValues(std::uint64_t id, const std::vector<T>& values) {
    const int type = static_cast<int>(id >> 56);
    const bool mz = type == kLineMz || type == kProfileMz;
    const char* what = nullptr;
    std::size_t at = 0;
    double highest = 0.0;
    // The increment still runs after a bad value is found, so its index is at - 1: a bad value at
    // index 3 ends the loop with at = 4.
    for (; at < values.size() && !what; ++at) {
        const double v = static_cast<double>(values[at]);
        if (type == kLineIndex && !std::isfinite(v)) what = "line position";
        // Written as a negated condition so that NaN, for which comparisons are false, is refused
        // as well.
        if ((type == kLineIntensity || type == kProfileIntensity) && !(std::isfinite(v) && v >= 0.0))
            what = "intensity";
        if (mz && !(std::isfinite(v) && v > 0.0 && v <= kMaxPlausibleMz)) what = "m/z";
        highest = std::max(highest, v);
    }
    // Judged only when each single m/z passed; an empty array has no highest value and is
    // accepted.
    const bool noIon = !what && mz && !values.empty() && highest < kMinPlausibleHighestMz;
    if (!what && !noIon) return;
    std::string spectrum = "?";
    if (const char* column = spectraColumn(type)) {
        // Runs on the failure path alone, so the statement isn't kept in statements_. If no row or
        // column matches, the spectrum is reported as "?".
        auto st = db_->compileStatement(std::string("SELECT Id FROM Spectra WHERE ") + column + " = ?");
        st.bindInt64(1, static_cast<std::int64_t>(id));
        auto q = st.execQuery();
        if (!q.eof()) spectrum = std::to_string(q.getInt64Field(0, 0));
    }
    if (noIon) {
        VEXO_THROW(Ruv2SqlFileFormatError(
            fmt::format("Spectrum #{}: corrupt m/z calibration: the m/z of array {} stay below m/z {} (highest {:g}).",
                        spectrum, idText(id), kMinPlausibleHighestMz, highest)));
    }
    VEXO_THROW(Ruv2SqlFileFormatError(fmt::format("Spectrum #{}: corrupt {} {} at position {} of array {}.", spectrum,
                                                  what, static_cast<double>(values[at - 1]), at - 1, idText(id))));
}

// Reads first and checks afterwards, so when the check throws, out already contains the refused
// values.
template <class T>
void Ruv2Sql::readNativeArrayData(std::uint64_t id, std::vector<T>& out) {
    whileReadingFile(impl_->mainFile_, [&] {
        readNativeArrayDataUnchecked(id, out);
        impl_->checkArrayValues(id, out);
    });
}

template <class T>
void Ruv2Sql::readNativeArrayDataUnchecked(std::uint64_t id, std::vector<T>& out) {
    impl_->checkId(id, std::string("readNativeArrayData<") + typeName<T>() + ">");
    // Computed m/z arrays are offered as doubles only; for the other types the low-level read
    // refuses them.
    if constexpr (!std::is_same_v<T, double>) {
        impl_->lowLevelReadNativeArrayData(id, out);
    } else {
        const int type = static_cast<int>(id >> 56);
        const std::uint64_t offset = id & ((std::uint64_t(1) << 56) - 1);
        if ((type >= kLineIndex && type <= kLineLastField) || type == kProfileIntensity) {
            impl_->lowLevelReadNativeArrayData(id, out);
        } else if (type == kLineMz) {
            out.clear();
            // Fetches the positions of the same line block, which are then converted to m/z in
            // place.
            readArrayData(ArrayId(offset, kLineIndex), out);
            // The spectrum is found by the m/z id itself, so that id must occur in the LineMzId
            // column.
            auto t = impl_->getTransformatorForSpectrumWhere("LineMzId", id, false);
            t->DIndexToMass(out);
        } else if (type == kProfileMz) {
            auto t = impl_->getTransformatorForSpectrumWhere("ProfileMzId", id, false);
            impl_->loadScan(offset);
            const int n = impl_->scan_.GetNumberOfEntries();
            // A profile has no stored positions: its points are the indices 0 to n - 1, so 5
            // entries are converted as 0 to 4.
            t->IndexRangeToMassRange(0, n - 1, out);
        } else {
            impl_->throwNoArrayType(id);
        }
    }
}

// The template bodies are in this source file, so other sources can link only against the types
// instantiated here. A new type also needs a typeName specialization.
template void Ruv2Sql::readNativeArrayData<std::uint32_t>(std::uint64_t, std::vector<std::uint32_t>&);
template void Ruv2Sql::readNativeArrayData<float>(std::uint64_t, std::vector<float>&);
template void Ruv2Sql::readNativeArrayData<double>(std::uint64_t, std::vector<double>&);

}  // namespace vexo::io
