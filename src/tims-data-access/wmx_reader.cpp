/*
 * Opens an analysis directory for reading, hands out calibrations per frame and decodes compressed
 * scans into a data frame. WmxReaderImpl holds the connection, the binary stream, the prepared
 * statements and the caches, and chooses between a calibration store and the instrument
 * calibration; WmxReader forwards to it and adds plausibility checks. Decoding goes from the
 * frame's row to its block in the binary file, through the decoder for the compression type into a
 * sink, and from there scan by scan into the output. Many calls change the shared caches and
 * statements in place, so a read isn't free of side effects.
 */
#include "vexo/io/tims/wmx_reader.hpp"

#include "vexo/calibration/interfaces/cloneable.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/calibration/calibration_reader_sqlite.hpp"
#include "vexo/io/calibration/calibration_sqlite.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/io/tims/frame_data.hpp"
#include "vexo/io/tims/wmx_calibration_reader.hpp"
#include "vexo/sqlite/cell_number.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/sqlite/cppsqlite_tools.hpp"
#include "vexo/sys/parse_number.hpp"
#include "vexo/sys/regular_file.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace vexo::io::tims {

using vexo::io::calibration::CorruptDataError;
namespace fs = boost::filesystem;

// ---------------------------------------------------------- metadata ----

boost::optional<std::string> ISqliteReader::getGlobalMetadatum(const std::string& key) const {
    try {
        CppSQLite3Statement statement = getDatabase()->compileStatement("SELECT Value FROM GlobalMetadata WHERE Key=?");
        statement.bindString(1, key);
        CppSQLite3Query q = statement.execQuery();
        // A missing key and a null value both count as not set; an empty text is a value and is
        // returned.
        if (q.eof() || q.fieldIsNull(0)) return boost::none;
        return std::string(q.getStringField(0, ""));
    } catch (const CppSQLite3Exception& e) {
        VEXO_THROW(CorruptDataError(fmt::format("SQLite error retrieving global metadatum {}: {}", key, e.what())));
    }
}

// Turns an unset key into a corrupt-data error, for settings the reader can't work without.
std::string ISqliteReader::getGlobalMetadatumRequiredString(const std::string& key) const {
    auto v = getGlobalMetadatum(key);
    if (!v) VEXO_THROW(CorruptDataError(fmt::format("Global metadatum {} not set but required.", key)));
    return *v;
}

// Reads the metadatum as text and converts it, so that a value that can't be converted is reported
// with its key.
template <class T>
T getGlobalMetadatumRequired(const ISqliteReader& reader, const std::string& key) {
    const std::string text = reader.getGlobalMetadatumRequiredString(key);
    std::optional<T> value;
    if constexpr (std::is_unsigned_v<T>) {
        // A leading minus wraps modulo 2^N, as the unsigned conversion does.
        const std::string_view magnitude = std::string_view(text).substr(text.starts_with('-') ? 1 : 0);
        // Equal sizes mean there was no minus and the text is parsed as it stands. For "-1" the
        // magnitude "1" is parsed and 0u - 1 gives 4294967295. In "-+1" the second sign keeps the
        // value empty, which throws below.
        if (magnitude.size() == text.size()) {
            value = vexo::sys::parseNumber<T>(text);
        } else if (!magnitude.starts_with('+')) {
            value = vexo::sys::parseNumber<T>(magnitude);
            if (value) value = static_cast<T>(0u - *value);
        }
    } else {
        value = vexo::sys::parseNumber<T>(text);
    }
    if (!value) {
        VEXO_THROW(CorruptDataError(fmt::format("Global metadatum {} not interpretable as desired type.", key)));
    }
    return *value;
}

// The template is defined in this source file, so other sources can link only against the types
// instantiated here; a further type needs its own line.
template int getGlobalMetadatumRequired<int>(const ISqliteReader&, const std::string&);
template unsigned getGlobalMetadatumRequired<unsigned>(const ISqliteReader&, const std::string&);

// Reads one cell as a number that can be calculated with. The null replacement applies to a null
// cell alone: text, NaN or infinity throw even if a replacement is given, and without one a null
// cell throws as well.
double finiteFrameNumber(const CppSQLite3Query& row, int column, std::int64_t frameId, const std::string& what,
                         std::optional<double> nullValue) {
    CellNumber cell = cellNumber(row, column);
    if (row.fieldDataType(column) == SQLITE_NULL) cell.value = nullValue;
    if (!cell.value || !std::isfinite(*cell.value)) {
        VEXO_THROW(CorruptFrameDataError(frameId, fmt::format("{} {} is not a finite number.", what, cell.shown)));
    }
    return *cell.value;
}

// ------------------------------------------------------------ the impl ----

class WmxReaderImpl : public ISqliteReader {
public:
    WmxReaderImpl(const fs::path& dir, boost::optional<vexo::io::calibration::CalibrationStateSelector> selector);
    // The members go in reverse order: the frame-information statement, its cache,
    // the frame-data objects, the stream, the calibration readers, the connection.
    ~WmxReaderImpl() override = default;

    boost::shared_ptr<CppSQLite3DB> getDatabase() const override { return db_; }
    // With a store in use, a key it lacks is not looked up in the instrument's calibration, so
    // values of the two sources don't mix. The blob variant follows the same rule.
    boost::optional<std::string> getCalibrationInfoString(bool negative, const std::string& key) const override {
        if (store_) return store_->getCalibrationInfoString(negative, key);
        return calibration_->getCalibrationInfoString(negative, key);
    }
    boost::optional<std::vector<unsigned char>> getCalibrationInfoBlob(bool negative,
                                                                       const std::string& key) const override {
        if (store_) return store_->getCalibrationInfoBlob(negative, key);
        return calibration_->getCalibrationInfoBlob(negative, key);
    }
    // Without a store the flag has no effect and the instrument calibration is compensated. With a
    // store, the frame's own calibrator is taken if compensation isn't wanted and such calibrators
    // exist; otherwise the store computes one from the frame's polarity and temperatures.
    ICalibrationTransformatorPtr getMzTrafo(std::int64_t frameId, bool temperatureCompensation) const override {
        if (!store_) return calibration_->getMzTrafo(frameId, true);
        if (!temperatureCompensation && store_->hasFrameCalibrators()) return store_->getMzTrafo(frameId);
        CppSQLite3Statement statement = db_->compileStatement("SELECT Polarity, T1, T2 FROM Frames WHERE Id=?");
        statement.bindInt64(1, frameId);
        CppSQLite3Query q = statement.execQuery();
        if (q.eof()) {
            VEXO_THROW(std::invalid_argument(fmt::format("Frame {} does not exist.", frameId)));
        }
        // Any polarity text other than "-" counts as positive here, a null one included.
        return store_->getCompensatedMzTrafo(frameId, std::string(q.getStringField(0, "")) == "-",
                                             q.getFloatField(1, 0.0), q.getFloatField(2, 0.0), temperatureCompensation);
    }
    // Bypasses the store on purpose of its callers: recalibrateMz needs the instrument's scale
    // beside the one in use.
    ICalibrationTransformatorPtr getInstrumentMzTrafo(std::int64_t frameId) const override {
        return calibration_->getMzTrafo(frameId, true);
    }
    ICalibrationTransformatorPtr getReferenceMzTrafo(bool negative) const override {
        if (!store_) return calibration_->getReferenceMzTrafo(negative);
        // The store keeps its reference; callers get their own copy.
        auto ref = store_->getReferenceMzTrafo(negative);
        if (!ref) return {};
        // release() passes ownership of the fresh clone to the returned pointer.
        return ICalibrationTransformatorPtr(
            vexo::calibration::cloneAs<vexo::calibration::ICalibrationTransformator>(*ref).release());
    }
    bool usesCalibrationState() const override { return static_cast<bool>(store_); }
    boost::optional<std::string> getCalibrationStateUuid() const override {
        if (!store_) return boost::none;
        return store_->getCalibrationStateUuid();
    }

    std::unique_ptr<vexo::calibration::tims::ITransformator> getMobTrafo(std::int64_t frameId) const {
        if (store_) return store_->getMobTrafo(frameId);
        return calibration_->getMobTrafo(frameId);
    }

    // Looks the frame up once and serves later calls from the map. References into an
    // unordered_map survive later insertions, so callers may keep the result while other frames
    // are added. If reading throws, nothing is stored and the next call tries again.
    const detail::FrameInfo& getFrameInfo(std::int64_t frameId) {
        auto it = frameInfo_.find(frameId);
        if (it != frameInfo_.end()) return it->second;
        return frameInfo_.emplace(frameId, getFrameInfo_makeStruct(frameId)).first->second;
    }

    detail::FrameInfo getFrameInfo_makeStruct(std::int64_t frameId) {
        // Resets the shared statement on each way out, exceptions included, since SQLite refuses
        // new bindings on a statement that is still being stepped. Errors are swallowed because a
        // destructor that throws during unwinding would end the program.
        struct Reset {
            CppSQLite3Statement& st;
            ~Reset() {
                try {
                    st.reset();
                } catch (...) {
                }
            }
        } reset{frameInfoStatement_};
        frameInfoStatement_.bindInt64(1, frameId);
        CppSQLite3Query q = frameInfoStatement_.execQuery();
        if (q.eof()) VEXO_THROW(CorruptFrameDataError(frameId, "Frame doesn't exist"));
        detail::FrameInfo info;
        // A frame without a block reads as TimsId -1 for every schema version.
        info.TimsId = q.getInt64Field(0, -1);
        if (major_ == 1) {
            // The query for schema 1 has no time columns. Zero makes decodeScanRange use the
            // neutral factor 1.0.
            info.AccumulationTime = 0.0;
            info.RampTime = 0.0;
        } else if (major_ == 2 || major_ == 3) {
            info.AccumulationTime = q.getFloatField(1, 0.0);
            info.RampTime = q.getFloatField(2, 0.0);
        } else {
            VEXO_THROW(std::runtime_error("Schema version not implemented in WmxReader::getFrameInfo()"));
        }
        info.NumPeaks = -1;
        if (peaksStatement_) {
            Reset resetPeaks{*peaksStatement_};
            peaksStatement_->bindInt64(1, frameId);
            CppSQLite3Query p = peaksStatement_->execQuery();
            // DeclaredPeaks is set only from a value that isn't null; left unset, it switches off
            // the peak-count checks in decodeScanRange.
            if (!p.eof() && !p.fieldIsNull(0)) info.DeclaredPeaks = p.getInt64Field(0, 0);
        }
        return info;
    }

    // Bundles the bounds handed to the frame reader. A declared count of 5000 is passed as 5000; a
    // missing or negative one becomes -1.
    FrameLimits limitsOf(std::int64_t frameId, std::uint32_t numBins) {
        const auto& info = getFrameInfo(frameId);
        return FrameLimits{numBins, info.DeclaredPeaks && *info.DeclaredPeaks >= 0 ? *info.DeclaredPeaks : -1};
    }

    /// NumScans of the frame table, within [0, kMaxScansPerFrame]; 0 when missing.
    std::uint32_t numScansOfFrame(std::int64_t frameId) const {
        CppSQLite3Statement statement = db_->compileStatement("SELECT NumScans FROM Frames WHERE Id=?");
        statement.bindInt64(1, frameId);
        CppSQLite3Query q = statement.execQuery();
        if (q.eof() || q.fieldIsNull(0)) return 0;
        // Clamping happens with 64 bits before the cast, so -5 becomes 0 instead of a huge
        // unsigned count.
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(q.getInt64Field(0, 0), 0, kMaxScansPerFrame));
    }

    /// Scans the frame holds: its block's scan count, or for a frame-compressed frame
    /// without block (schema 2 and 3) as many as a frame can have.
    std::uint32_t numScansAvailable(std::int64_t frameId, std::uint32_t numBins) {
        const auto& info = getFrameInfo(frameId);
        // Returning here keeps the frame reader from being asked for a block at TimsId -1.
        if (frameReader_ && info.TimsId < 0 && major_ != 1) return kMaxScansPerFrame;
        requireBlock(frameId, info);
        if (cache_) {
            cache_->ensureFrameHeaderLoaded(file_, frameId, info.TimsId);
            return static_cast<std::uint32_t>(cache_->header().numScans());
        }
        // Reached with frame compression: WmxReader accepts types 1 and 2 only, and the
        // constructor creates exactly one of cache_ and frameReader_ for these.
        frameReader_->fill(file_, frameId, info.TimsId, limitsOf(frameId, numBins));
        return frameReader_->numScans();
    }

    /// Frames without a block have no scans to read, except in a frame-compressed
    /// analysis of schema 2 or 3, where such a frame is an empty frame.
    void requireBlock(std::int64_t frameId, const detail::FrameInfo& info) const {
        if (info.TimsId < 0 && (cache_ || major_ == 1)) {
            VEXO_THROW(CorruptFrameDataError(frameId, "Frame has no data block."));
        }
    }

    // Gives the still compressed bytes of one scan with their length, for scan-compressed
    // analyses. The cache is keyed by the block's TimsId and filled only if it doesn't hold the
    // scan yet.
    std::pair<const unsigned char*, std::uint32_t> getScanBlob(std::int64_t frameId, unsigned scan) {
        if (!cache_) {
            VEXO_THROW(std::runtime_error("Unexpected call to getScanBlob for analysis with frame compression"));
        }
        const auto& info = getFrameInfo(frameId);
        requireBlock(frameId, info);
        if (!cache_->holds(info.TimsId, scan)) cache_->fill(file_, frameId, info.TimsId, scan);
        return cache_->scanBytes(scan);
    }

    void hintWillReadScanRange(std::int64_t frameId, unsigned scanBegin, unsigned scanEnd) {
        // Checked ahead of the compression type, so that a reversed range throws for both kinds of
        // analysis. Equal ends are an empty range and pass.
        if (scanEnd < scanBegin) VEXO_THROW(std::invalid_argument("scan_end must be >= scan_begin."));
        // With frame compression the frame reader fills by frame, so there is no scan range to
        // load ahead.
        if (!cache_) return;
        const auto& info = getFrameInfo(frameId);
        requireBlock(frameId, info);
        cache_->fillRange(file_, frameId, info.TimsId, scanBegin, scanEnd);
    }

    // Counterpart of getScanBlob for frame compression: the returned buffer belongs to the frame
    // reader, and wordBegin and wordEnd are outputs that tell where the scan lies in it.
    const std::vector<unsigned char>& getDecompressedScanData(std::int64_t frameId, unsigned scan, unsigned& wordBegin,
                                                              unsigned& wordEnd, std::uint32_t numBins) {
        if (!frameReader_) {
            VEXO_THROW(
                std::runtime_error("Unexpected call to getDecompressedScanData for analysis with scan compression"));
        }
        const auto& info = getFrameInfo(frameId);
        requireBlock(frameId, info);
        frameReader_->fill(file_, frameId, info.TimsId, limitsOf(frameId, numBins));
        return frameReader_->get(scan, wordBegin, wordEnd);
    }

    // The schema version decides the frame query, the default normalisation and whether a frame
    // without a block may be empty.
    int major_ = 0;
    int minor_ = 0;
    int compression_ = 0;
    boost::shared_ptr<CppSQLite3DB> db_;
    vexo::logging::Logger logger_;
    // Null means that the instrument calibration is in use; the methods above branch on this.
    std::unique_ptr<vexo::io::calibration::CalibrationReaderSqlite> store_;
    // Created even when store_ is set, because getInstrumentMzTrafo still needs it.
    std::unique_ptr<vexo::io::tims_calibration::WmxCalibrationReaderImpl> calibration_;
    BinaryFile file_;
    // Set for TimsCompressionType 1, with frameReader_ null; for type 2 it is the other way round.
    // Several methods tell the compression type by testing these pointers.
    std::unique_ptr<WmxReaderCache> cache_;
    std::unique_ptr<WmxFrameReader> frameReader_;
    // Entries are added on first use and not removed, so the map grows with the number of frames
    // visited.
    std::unordered_map<std::int64_t, detail::FrameInfo> frameInfo_;
    // Must stay declared after db_: members are destroyed in reverse, and SQLite won't close a
    // connection that still has unfinalised statements.
    CppSQLite3Statement frameInfoStatement_;
    std::unique_ptr<CppSQLite3Statement> peaksStatement_;  ///< only when Frames has NumPeaks
};

namespace {

/// The global metadatum `key` as T, checked; the messages quote the query with the key written in.
template <class T>
T requiredMetadatum(CppSQLite3DB& db, const std::string& key) {
    CppSQLite3Statement statement = db.compileStatement("SELECT Value FROM GlobalMetadata WHERE Key=?");
    statement.bindString(1, key);
    return simpleCheckedQuery<T>(statement, fmt::format("SELECT Value FROM GlobalMetadata WHERE Key='{}'", key));
}

/// Whether the database file's header marks write-ahead journal mode (its read and write
/// format versions, bytes 18 and 19, are 2).
bool isWalDatabase(const fs::path& file) {
    std::ifstream in;
    if (!vexo::sys::openRegularFile(in, file.string())) return false;
    unsigned char header[20] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // A file shorter than 20 bytes fails the count check and is treated as not being in this mode;
    // opening it as a database then reports what is wrong.
    return in.gcount() == sizeof header && (header[18] == 2 || header[19] == 2);
}

bool hasColumn(CppSQLite3DB& db, const std::string& table, const std::string& column) {
    CppSQLite3Query q = db.execQuery("PRAGMA table_info(" + table + ")");
    for (; !q.eof(); q.nextRow()) {
        if (std::string(q.getStringField(1, "")) == column) return true;
    }
    return false;
}

}  // namespace

// The steps build on each other: the database must be open before the schema version is read, the
// version selects the frame query, and the compression type selects the reader. The calibration
// sources come last.
WmxReaderImpl::WmxReaderImpl(const fs::path& dir,
                             boost::optional<vexo::io::calibration::CalibrationStateSelector> selector)
    : db_(boost::make_shared<CppSQLite3DB>()), logger_(vexo::logging::Logger::getLogger("vexo.io.tims.WmxReaderImpl")) {
    if (!fs::exists(dir)) VEXO_THROW(std::runtime_error("Specified analysis directory does not exist."));
    if (!fs::is_directory(dir)) VEXO_THROW(std::runtime_error("Specified path is not a directory."));
    const fs::path wmx = dir / "analysis.wmx";
    const fs::path bin = dir / "analysis.wmx_bin";
    if (!fs::exists(wmx)) VEXO_THROW(std::runtime_error(wmx.string() + " doesn't exist."));
    if (!fs::exists(bin)) VEXO_THROW(std::runtime_error(bin.string() + " doesn't exist."));

    // Only regular files are opened: SQLite and the stream would block on a FIFO.
    if (!vexo::sys::isRegularFile(wmx.string())) {
        VEXO_THROW(std::runtime_error("Can't open file: " + wmx.string() + " for reading."));
    }
    // The acquisition is only read, and a missing database is never created. A finished
    // acquisition in write-ahead journal mode (no "-wal" file beside it) is opened as
    // immutable, so that SQLite leaves no "-wal" and "-shm" files behind; one still being
    // written is opened normally to see what its log holds.
    if (isWalDatabase(wmx) && !fs::exists(fs::path(wmx.string() + "-wal"))) {
        db_->openReadOnlyImmutable(wmx.string());
    } else {
        db_->openReadOnly(wmx.string());
    }
    // Lets a query wait up to 15 seconds for a lock held by another process before it fails, which
    // matters while an acquisition is still being written.
    db_->execDML("PRAGMA busy_timeout=15000");

    major_ = requiredMetadatum<int>(*db_, "SchemaVersionMajor");
    minor_ = requiredMetadatum<int>(*db_, "SchemaVersionMinor");
    // Rejects newer schemas early. Versions below 1 pass this test and are refused where the frame
    // statement is prepared.
    if (major_ > 3) {
        VEXO_THROW(std::runtime_error(fmt::format("WMX schema version {}.{} not supported.", major_, minor_)));
    }

    if (!vexo::sys::openRegularFile(file_.stream, bin.string())) {
        VEXO_THROW(std::runtime_error("Can't open file: " + bin.string() + " for reading."));
    }
    // The size is found by seeking to the end, and the stream is then rewound. tellg gives -1 on
    // failure, which is stored as size 0 rather than wrapping to a huge unsigned number.
    file_.stream.seekg(0, std::ios::end);
    const auto end = file_.stream.tellg();
    file_.size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    file_.stream.seekg(0);

    // The column order must match getFrameInfo_makeStruct, which reads TimsId as field 0 and, for
    // schemas 2 and 3, the two times as fields 1 and 2.
    if (major_ == 1) {
        frameInfoStatement_ = db_->compileStatement("SELECT TimsId FROM Frames WHERE Id = ?");
    } else if (major_ == 2 || major_ == 3) {
        frameInfoStatement_ =
            db_->compileStatement("SELECT TimsId, AccumulationTime, RampTime FROM Frames WHERE Id = ?");
    } else {
        VEXO_THROW(std::runtime_error("Schema version not implemented in WmxReaderImpl::prepareFrameInfoStatement()"));
    }

    // The column is looked for first because compiling a query on a missing column would throw.
    if (hasColumn(*db_, "Frames", "NumPeaks")) {
        peaksStatement_ =
            std::make_unique<CppSQLite3Statement>(db_->compileStatement("SELECT NumPeaks FROM Frames WHERE Id = ?"));
    }

    compression_ = requiredMetadatum<int>(*db_, "TimsCompressionType");
    if (compression_ == 1) {
        cache_ = std::make_unique<WmxReaderCache>();
    } else if (compression_ == 2) {
        frameReader_ = std::make_unique<WmxFrameReader>();
    } else if (compression_ == 3) {
        // The three values are read for the check that comes with reading them, and the results
        // are dropped. Neither scan reader is created for this type, and WmxReader refuses it
        // afterwards.
        requiredMetadatum<bool>(*db_, "HasLineSpectra");
        requiredMetadatum<bool>(*db_, "HasLineSpectraPeakWidth");
        requiredMetadatum<bool>(*db_, "HasProfileSpectra");
    } else {
        VEXO_THROW(std::runtime_error(fmt::format("TimsCompressionType {} not supported.", compression_)));
    }

    // Without a selector store_ stays null and the instrument calibration is used. With one, a
    // missing file or an unusable state leads to a warning and the same fallback, unless a
    // particular uuid was asked for.
    if (selector) {
        const fs::path store = vexo::io::calibration::calibrationFilePath(dir);
        const auto selection = selector->getSelection();
        if (fs::exists(store)) {
            // Some selectors can't choose a state before they know the number of frames and the
            // polarities present, so these are gathered before the store is created.
            if (selector->needsAnalysisInfo()) {
                CppSQLite3Query c = db_->execQuery("SELECT COUNT(*) FROM Frames");
                if (c.eof()) VEXO_THROW(std::runtime_error("Unexpectly missing frame information!"));
                const int frameCount = c.getIntField(0, 0);
                CppSQLite3Query p = db_->execQuery("SELECT DISTINCT Polarity FROM Frames");
                if (p.eof()) VEXO_THROW(std::runtime_error("Unexpectly missing frame polarity information!"));
                bool positive = false, negative = false;
                for (; !p.eof(); p.nextRow()) {
                    // Anything but "+" counts as negative, so rows "+" and "-" set both flags.
                    if (std::string(p.getStringField(0, "")) == "+") {
                        positive = true;
                    } else {
                        negative = true;
                    }
                }
                selector->setAnalysisInfo(frameCount, positive, negative, true);
            }
            store_ = vexo::io::calibration::createCalibrationReaderSqlite(dir, *selector);
            if (store_) {
                VEXO_LOG_DEBUG(logger_) << "Reading data using calibration state " << store_->getCalibrationStateUuid();
            } else if (selection.mode != vexo::io::calibration::CalibrationStateMode::uuid) {
                VEXO_LOG_WARN(logger_) << "Requested calibration state not usable (" << selector->describe()
                                       << "). Fallback to instrument calibration from wmx.";
            }
        } else {
            std::ostringstream os;
            os << "Requested recalibration file " << store
               << " does not exists. Fallback to instrument calibration from wmx.";
            VEXO_LOG_WARN(logger_) << os.str();
        }
        // A caller who names a uuid wants exactly that state, so falling back to other masses
        // would mislead. The test covers both a missing file and a state not found in it.
        if (!store_ && selection.mode == vexo::io::calibration::CalibrationStateMode::uuid) {
            VEXO_THROW(CalibrationStateError("Requested uuid " + selection.uuid.value_or("MISSING") +
                                             " not found in calibration.sqlite"));
        }
    }

    calibration_ = std::make_unique<vexo::io::tims_calibration::WmxCalibrationReaderImpl>(db_, true);
    if (!store_) VEXO_LOG_DEBUG(logger_) << "Reading data using instrument calibration";
}

// ------------------------------------------------------------- WmxReader ----

namespace {

/// The acquisition's stated m/z range. Only informative: an end that is missing, no number or
/// no plausible m/z is left out, and a range whose ends are the wrong way round is no range, so
/// damage of the metadata is never taken for damage of a calibration.
StatedMzRange readStatedMzRange(const ISqliteReader& reader) {
    // Judges one end by itself: with "100" below and "abc" above, the lower end is kept and the
    // range reads "100 upwards". The negated condition also drops NaN, for which both comparisons
    // are false.
    const auto end = [&](const char* key) -> std::optional<double> {
        const auto text = reader.getGlobalMetadatum(key);
        if (!text) return std::nullopt;
        const auto value = vexo::sys::parseNumber<double>(*text);
        if (!value || !(*value > 0.0 && *value <= kMaxPlausibleMz)) return std::nullopt;
        return value;
    };
    StatedMzRange range{end("MzAcqRangeLower"), end("MzAcqRangeUpper")};
    // Equal ends are dropped as well, since the lower one must be truly smaller.
    if (range.lower && range.upper && !(*range.lower < *range.upper)) return {};
    return range;
}

}  // namespace

// impl_ is built in the initialiser list because the metadata helpers in the body reach the
// database through it.
WmxReader::WmxReader(const fs::path& analysisDirectory,
                     boost::optional<vexo::io::calibration::CalibrationStateSelector> selector)
    : impl_(std::make_unique<WmxReaderImpl>(analysisDirectory, std::move(selector))),
      logger_(vexo::logging::Logger::getLogger("vexo.io.tims.WmxReader")),
      lzfBuffer_(1000, 0) {
    compressionType_ = impl_->compression_;
    if (compressionType_ != 1 && compressionType_ != 2) {
        VEXO_THROW(std::runtime_error(fmt::format("TimsCompressionType {} not supported.", compressionType_)));
    }
    const int scale = getGlobalMetadatumRequired<int>(*this, "PeakListIndexScaleFactor");
    const unsigned samples = getGlobalMetadatumRequired<unsigned>(*this, "DigitizerNumSamples");
    // This product is taken modulo 2^32: 65536 x 65536 gives 0 and is refused at once. Other
    // overflows, such as a sample count of "-1" read as 4294967295, are caught by the 64-bit
    // product below.
    numBins_ = static_cast<std::uint32_t>(scale) * samples;
    if (numBins_ == 0) VEXO_THROW(CorruptDataError("Unreasonable digitizer timing settings in global metadata."));
    // Indices are handed out as int: every bin must be one.
    const std::int64_t bins = std::int64_t(scale) * samples;
    // A negative scale needs its own test, because its cast to unsigned has already made numBins_
    // meaningless.
    if (scale < 0 || bins > std::numeric_limits<std::int32_t>::max()) {
        VEXO_THROW(
            CorruptDataError(fmt::format("Number of index bins {} (PeakListIndexScaleFactor {} x "
                                         "DigitizerNumSamples {}) outside the index range 1 to {}.",
                                         bins, scale, samples, std::numeric_limits<std::int32_t>::max())));
    }
    // Decoders receive a pointer to this member through BinLimit, so it belongs to the reader and
    // outlives a single decoding call.
    binsWarning_.clear();
    statedMzRange_ = readStatedMzRange(*this);
}

// Defined here, where WmxReaderImpl is a complete type, as the unique_ptr needs that to delete it.
WmxReader::~WmxReader() = default;

boost::shared_ptr<CppSQLite3DB> WmxReader::getDatabase() const { return impl_->getDatabase(); }

boost::optional<std::string> WmxReader::getCalibrationInfoString(bool negative, const std::string& key) const {
    return impl_->getCalibrationInfoString(negative, key);
}

boost::optional<std::vector<unsigned char>> WmxReader::getCalibrationInfoBlob(bool negative,
                                                                              const std::string& key) const {
    return impl_->getCalibrationInfoBlob(negative, key);
}

namespace {

/// The stated range as a text for messages: "100 to 1700", "100 upwards", "up to 1700".
std::string rangeText(const StatedMzRange& range) {
    // At least one end must be set, since the last line reads the upper end without a test.
    // checkMzSpan keeps to this by calling it only after a comparison with an existing end has
    // failed.
    if (range.lower && range.upper) return fmt::format("{} to {}", *range.lower, *range.upper);
    if (range.lower) return fmt::format("{} upwards", *range.lower);
    return fmt::format("up to {}", *range.upper);
}

/// A scale that is a scale (checked before) but can hold no ion of the acquisition: its
/// highest m/z below any ion's, or its span wholly outside the stated range by the margin.
void checkMzSpan(std::int64_t frameId, double lowest, double highest, const StatedMzRange& range) {
    if (highest < kMinPlausibleHighestMz) {
        VEXO_THROW(CorruptFrameDataError(
            frameId, fmt::format("Corrupt m/z calibration: m/z scale from {:g} to {:g} stays below m/z {}.", lowest,
                                 highest, kMinPlausibleHighestMz)));
    }
    // The margin leaves room for a scale that misses the range slightly. Were it 2, a stated lower
    // end of 100 would reject only scales that end below 50, and an upper end of 1700 only those
    // that start above 3400. A missing end disables its side.
    const bool below = range.lower && highest < *range.lower / kStatedMzRangeMargin;
    const bool above = range.upper && lowest > *range.upper * kStatedMzRangeMargin;
    if (below || above) {
        VEXO_THROW(CorruptFrameDataError(
            frameId,
            fmt::format("Corrupt m/z calibration: m/z scale from {:g} to {:g} lies wholly {} the acquisition's "
                        "m/z range {}.",
                        lowest, highest, below ? "below" : "above", rangeText(range))));
    }
}

/// The m/z scale over the whole bin range, sampled: finite, within (0, kMaxPlausibleMz],
/// increasing, and able to hold the acquisition's ions (checkMzSpan); anything else is a
/// corrupt calibration of the frame.
void checkMzScale(std::int64_t frameId, const vexo::calibration::ICalibrationTransformator& trafo,
                  std::uint32_t numBins, const StatedMzRange& range) {
    constexpr int kSamples = 64;
    double previous = 0.0;
    double lowest = 0.0;
    for (int k = 0; k <= kSamples; ++k) {
        // Spreads 65 samples from index 0 to the last bin: with 6401 bins they fall on 0, 100, 200
        // and so on up to 6400. Irregularities between two samples go unnoticed.
        const double index = std::floor(double(numBins - 1) * k / kSamples);
        double mz = 0.0;
        try {
            mz = trafo.DIndexToMass(index);
        } catch (const std::exception& e) {
            VEXO_THROW(CorruptFrameDataError(
                frameId, fmt::format("Corrupt m/z calibration: m/z at index {} fails: {}", index, e.what())));
        }
        // Tested before the comparison with the previous sample, so that NaN is reported as a bad
        // value and not as a missing increase.
        if (!std::isfinite(mz) || mz <= 0.0 || mz > kMaxPlausibleMz) {
            VEXO_THROW(
                CorruptFrameDataError(frameId, fmt::format("Corrupt m/z calibration: m/z {} at index {}.", mz, index)));
        }
        if (k > 0 && !(mz > previous)) {
            VEXO_THROW(CorruptFrameDataError(
                frameId, fmt::format("Corrupt m/z calibration: m/z {} at index {} does not increase from {}.", mz,
                                     index, previous)));
        }
        if (k == 0) lowest = mz;
        previous = mz;
    }
    // As the samples increase, the last one is the highest m/z.
    checkMzSpan(frameId, lowest, previous, range);
}

/// 1/K0 over the frame's scans, sampled: finite, within (0, kMaxPlausibleOneOverK0) and
/// monotonic in either direction.
void checkMobilityScale(std::int64_t frameId, const vexo::calibration::tims::ITransformator& trafo,
                        std::uint32_t numScans) {
    constexpr int kSamples = 16;
    // A frame with a missing count or a single scan is checked over scans 0 and 1, so there are
    // always two points to compare.
    const double last = double(std::max<std::uint32_t>(numScans, 2) - 1);
    double previous = 0.0;
    int direction = 0;
    for (int k = 0; k <= kSamples; ++k) {
        const double scan = std::floor(last * k / kSamples);
        double value = 0.0;
        try {
            value = trafo.scanNumberToOneOverK0(scan);
        } catch (const std::exception& e) {
            VEXO_THROW(CorruptFrameDataError(
                frameId, fmt::format("Corrupt mobility calibration: 1/K0 at scan {} fails: {}", scan, e.what())));
        }
        if (!std::isfinite(value) || value <= 0.0 || value >= kMaxPlausibleOneOverK0) {
            VEXO_THROW(CorruptFrameDataError(
                frameId, fmt::format("Corrupt mobility calibration: 1/K0 {} at scan {}.", value, scan)));
        }
        // Short frames put several samples on the same scan: with 5 scans, k = 0 to 3 all give
        // scan 0. Equal values there are no error, so a comparison is made only when the scan has
        // moved on.
        if (k > 0 && scan > std::floor(last * (k - 1) / kSamples)) {
            const int step = value > previous ? 1 : (value < previous ? -1 : 0);
            // The first step fixes the direction. Values 1.5, 1.4, 1.3 give -1 twice; a following
            // 1.35 gives 1 and throws, as does a value that repeats on a different scan.
            if (step == 0 || (direction != 0 && step != direction)) {
                VEXO_THROW(CorruptFrameDataError(
                    frameId,
                    fmt::format("Corrupt mobility calibration: 1/K0 {} at scan {} not monotonic.", value, scan)));
            }
            direction = step;
        }
        previous = value;
    }
}

}  // namespace

// Turns an empty transformator into an error naming the frame, and checks the scale over the
// reader's whole bin range before handing it out.
ICalibrationTransformatorPtr WmxReader::getMzTrafo(std::int64_t frameId, bool temperatureCompensation) const {
    auto trafo = impl_->getMzTrafo(frameId, temperatureCompensation);
    if (!trafo) VEXO_THROW(CorruptFrameDataError(frameId, "Frame has no m/z calibration."));
    checkMzScale(frameId, *trafo, numBins_, statedMzRange_);
    return trafo;
}

// Applies the same checks to the instrument's scale, whether or not a store is in use.
ICalibrationTransformatorPtr WmxReader::getInstrumentMzTrafo(std::int64_t frameId) const {
    auto trafo = impl_->getInstrumentMzTrafo(frameId);
    if (!trafo) VEXO_THROW(CorruptFrameDataError(frameId, "Frame has no m/z calibration."));
    checkMzScale(frameId, *trafo, numBins_, statedMzRange_);
    return trafo;
}

// Passed on as it comes. With a store the result may be empty if it has no reference for the
// polarity; without one, the instrument reader throws instead.
ICalibrationTransformatorPtr WmxReader::getReferenceMzTrafo(bool negative) const {
    return impl_->getReferenceMzTrafo(negative);
}

bool WmxReader::usesCalibrationState() const { return impl_->usesCalibrationState(); }

boost::optional<std::string> WmxReader::getCalibrationStateUuid() const { return impl_->getCalibrationStateUuid(); }

const detail::FrameInfo& WmxReader::getFrameInfo(std::int64_t frameId) { return impl_->getFrameInfo(frameId); }

std::pair<const unsigned char*, std::uint32_t> WmxReader::getScanBlob(std::int64_t frameId, unsigned scan) {
    return impl_->getScanBlob(frameId, scan);
}

void WmxReader::hintWillReadScanRange(std::int64_t frameId, unsigned scanBegin, unsigned scanEnd) {
    impl_->hintWillReadScanRange(frameId, scanBegin, scanEnd);
}

const std::vector<unsigned char>& WmxReader::getDecompressedScanData(std::int64_t frameId, unsigned scan,
                                                                     unsigned& wordBegin, unsigned& wordEnd) {
    return impl_->getDecompressedScanData(frameId, scan, wordBegin, wordEnd, numBins_);
}

// Schema 1 has no accumulation time to normalise by, so its intensities stay raw.
NormalizationType WmxReader::getDefaultNormalizationType() const {
    if (impl_->major_ == 1) return NormalizationType::Raw;
    if (impl_->major_ == 2) return NormalizationType::DutyCycle;
    return NormalizationType::AccumulationTime100ms;
}

// The frame's scan count sets how far the scale is sampled; a missing count is read as 0, which
// the check allows for.
std::unique_ptr<vexo::calibration::tims::ITransformator> WmxReader::getMobTrafo(std::int64_t frameId) const {
    auto trafo = impl_->getMobTrafo(frameId);
    if (!trafo) VEXO_THROW(CorruptFrameDataError(frameId, "Frame has no mobility calibration."));
    checkMobilityScale(frameId, *trafo, impl_->numScansOfFrame(frameId));
    return trafo;
}

// Goes from m/z to the index on the instrument's scale and from that index to m/z on the scale in
// use. If 500.000 lies at index 200000 and the scale in use has 500.002 there, the result is
// 500.002. Both scales are built and checked on each call, so a loop over many values of one frame
// repeats that work.
double WmxReader::recalibrateMz(std::int64_t frameId, double mz) const {
    auto instrument = getInstrumentMzTrafo(frameId);
    auto inUse = getMzTrafo(frameId, false);
    return inUse->DIndexToMass(instrument->MassToDIndex(mz));
}

// Decodes scans from scanBegin up to but not including scanEnd and appends them to the frame one
// by one. Limits are checked first; an error found later, while decoding, leaves the scans already
// written in place.
void WmxReader::decodeScanRange(std::int64_t frameId, unsigned scanBegin, unsigned scanEnd, ScanSink& sink,
                                vexo::algorithm::DataFrame<int, int>& frame, NormalizationType type) {
    // Resolved first, because the switch has no case for ReaderDefault and would throw.
    if (type == NormalizationType::ReaderDefault) type = getDefaultNormalizationType();
    Normalizer norm;
    switch (type) {
        case NormalizationType::Raw: break;
        case NormalizationType::DutyCycle:
        case NormalizationType::DutyCycleRounded:
        case NormalizationType::AccumulationTime100ms: {
            const auto& info = getFrameInfo(frameId);
            double factor = 1.0;
            // An accumulation time of 0 keeps the factor at 1.0 and avoids the division. With 50
            // accumulated and a ramp of 100, the duty cycle types give 100 / 50 = 2, and the 100
            // ms type gives 100.0 / 50 = 2 as well.
            if (info.AccumulationTime != 0.0) {
                factor = type == NormalizationType::AccumulationTime100ms ? 100.0 / info.AccumulationTime
                                                                          : info.RampTime / info.AccumulationTime;
            }
            // Catches damaged times, such as a negative one or NaN, before they reach an
            // intensity.
            if (!std::isfinite(factor) || factor < 0.0) {
                VEXO_THROW(CorruptFrameDataError(frameId, "Invalid intensity normalisation factor."));
            }
            norm.raw = false;
            norm.factor = factor;
            // DutyCycle alone gets offset 0.0; DutyCycleRounded and AccumulationTime100ms get 0.5.
            norm.offset = type == NormalizationType::DutyCycle ? 0.0 : 0.5;
            break;
        }
        default: VEXO_THROW(std::runtime_error("decodeScanRange() : Unknown NormalizationType"));
    }
    if (scanEnd < scanBegin) VEXO_THROW(std::invalid_argument("scan_end must be >= scan_begin."));
    // Counts from the frame table are checked before they size anything.
    const std::uint32_t available = impl_->numScansAvailable(frameId, numBins_);
    // The end is exclusive: with 900 scans an end of 900 passes and 901 throws. As scanBegin is
    // not above scanEnd, this bounds both.
    if (scanEnd > available) {
        VEXO_THROW(CorruptFrameDataError(
            frameId, fmt::format("Scan range end {} beyond the frame's {} scans.", scanEnd, available)));
    }
    const auto declaredPeaks = getFrameInfo(frameId).DeclaredPeaks;
    if (declaredPeaks && *declaredPeaks < 0) {
        VEXO_THROW(CorruptFrameDataError(frameId, fmt::format("NumPeaks {} is negative.", *declaredPeaks)));
    }
    // Asks for the whole range at once; getScanBlob still loads a scan that the cache doesn't
    // hold.
    hintWillReadScanRange(frameId, scanBegin, scanEnd);
    const BinLimit bins{numBins_, &binsWarning_};
    // A frame-compressed frame without a block is a frame of empty scans.
    const bool emptyFrame = compressionType_ == 2 && getFrameInfo(frameId).TimsId < 0 && impl_->major_ != 1;
    std::uint64_t peaks = 0;
    for (unsigned s = scanBegin; s < scanEnd; ++s) {
        // The sink is reused, so without clearing it the peaks of earlier scans would be written
        // and counted again.
        sink.clear();
        if (emptyFrame) {
            // nothing to decode
        } else if (compressionType_ == 1) {
            const auto [bytes, length] = getScanBlob(frameId, s);
            decompressUimf(bytes, length, norm, lzfBuffer_, kMaxLzfBufferSize, bins, frameId, s, sink);
        } else {
            unsigned wb = 0, we = 0;
            const auto& block = getDecompressedScanData(frameId, s, wb, we);
            decoding::decodeRLE2(frameId, s, block, wb, we, bins, norm, sink);
        }
        const std::size_t n = sink.indices.size();
        peaks += n;
        // The sum runs over the requested scans, so a part of the frame may stay below NumPeaks
        // but must not exceed it. With NumPeaks 100, scans of 60 and 50 peaks throw at the second,
        // before it is written.
        if (declaredPeaks && peaks > static_cast<std::uint64_t>(*declaredPeaks)) {
            VEXO_THROW(CorruptFrameDataError(
                frameId, fmt::format("Frame decodes to more peaks than its NumPeaks {}.", *declaredPeaks)));
        }
        // Also runs with n = 0, so an empty scan still takes its place in the frame and scan
        // positions stay aligned. Room is requested for n values of each kind, so the sink must
        // hold as many intensities as indices.
        auto [idx, val] = frame.startWriteScan(n);
        std::copy(sink.indices.begin(), sink.indices.end(), idx);
        std::copy(sink.intensities.begin(), sink.intensities.end(), val);
        frame.finishWriteScan(n);
    }
}

}  // namespace vexo::io::tims
