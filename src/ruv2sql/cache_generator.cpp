// Generation of the SQLite cache from the three files of a data set.

#include "cache_generator.hpp"

#include <vexo/io/ruv2sql/array_id.hpp>
#include <vexo/io/ruv2sql/error_context.hpp>
#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <sqlite3.h>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_set>

namespace vexo::io::ruv2sql {

namespace fs = boost::filesystem;
namespace RUV = VEXO::io::RUV;
using vexo::logging::Level;

namespace {

// The constructor runs these before it compiles any statement. The Value columns have no declared
// type, so SQLite keeps integers, doubles, texts and blobs as they were bound. The composite
// primary keys make a repeated variable fail with a constraint error, which the copy methods rely
// on. The Variables view yields one row per pair of spectrum and supported variable: the
// spectrum's own value wins, then the value for its segment and acquisition key, then the
// segment's value, and NULL if none is stored.
const char* const kCreateStatements[] = {
    "CREATE TABLE Properties (Key TEXT PRIMARY KEY,Value TEXT);",
    "CREATE TABLE Spectra (Id integer PRIMARY KEY,Rt double,Segment integer,AcquisitionKey integer,Parent "
    "integer,MzAcqRangeLower INTEGER,MzAcqRangeUpper INTEGER,SumIntensity double,MaxIntensity double,TransformatorId "
    "integer,ProfileMzId integer,ProfileIntensityId integer,LineIndexId integer,LineMzId integer,LineIntensityId "
    "integer,LineIndexWidthId integer,LinePeakAreaId integer,LineSnrId integer);",
    "CREATE TABLE Steps (TargetSpectrum integer,Number integer,IsolationType integer,ReactionType integer,MsLevel "
    "integer,Mass double);",
    "CREATE TABLE Transformators (Id integer PRIMARY KEY,Blob blob);",
    "CREATE TABLE ReferenceTransformators (Id integer PRIMARY KEY,AcquisitionKey integer,TransformatorId integer);",
    "CREATE TABLE AcquisitionKeys (Id integer PRIMARY KEY,Polarity integer,ScanMode integer,AcquisitionMode "
    "integer,MsLevel integer);",
    "CREATE TABLE PerSpectrumVariables (Spectrum INTEGER,Variable INTEGER,Value /* affinity NONE */,PRIMARY KEY "
    "(Spectrum, Variable)) WITHOUT ROWID;",
    "CREATE TABLE PerSegAcqKeyVariables (Segment INTEGER,AcquisitionKey INTEGER,Variable INTEGER,Value /* affinity "
    "NONE */,PRIMARY KEY (Segment, AcquisitionKey, Variable)) WITHOUT ROWID;",
    "CREATE TABLE PerSegmentVariables (Segment INTEGER,Variable INTEGER,Value /* affinity NONE */,PRIMARY KEY "
    "(Segment, Variable)) WITHOUT ROWID;",
    "CREATE TABLE SupportedVariables (Variable INTEGER PRIMARY KEY, PermanentName TEXT NOT NULL, Type INTEGER NOT "
    "NULL, DisplayGroupName TEXT NOT NULL, DisplayName TEXT NOT NULL, DisplayValueText TEXT NOT NULL, DisplayFormat "
    "TEXT NOT NULL, DisplayDimension TEXT NOT NULL );CREATE VIEW Variables AS SELECT s.Id Spectrum, sv.Variable "
    "Variable, COALESCE(specv.Value,psakv.Value,psv.Value) Value FROM Spectra                    s JOIN "
    "SupportedVariables         sv LEFT JOIN PerSegmentVariables   psv   ON psv.Segment=s.Segment AND "
    "psv.Variable=sv.Variable LEFT JOIN PerSegAcqKeyVariables psakv ON psakv.Segment=s.Segment AND "
    "psakv.AcquisitionKey=s.AcquisitionKey AND psakv.Variable=sv.Variable LEFT JOIN PerSpectrumVariables  specv ON "
    "specv.Spectrum=s.Id AND specv.Variable=sv.Variable;",
    "CREATE TABLE RequestedVariables (RequestedVariable TEXT PRIMARY KEY);",
    "CREATE TABLE Info (SchemaVersion text,Compressor text,RUVSize integer,IDXSize integer,XTRSize "
    "integer,AllVariables boolean);",
};

// SQLite's primary result code for a constraint violation; the copy methods compare it with
// errorCode() to tell a repeated variable from a real failure.
constexpr int kSqliteConstraint = 19;

// The raw blob is kept beside the deserialized object because storeReferencesAndKeys writes the
// original bytes to the cache, and it does so only for calibrations that find() has marked as
// used.
struct ReferenceCalibration {
    std::vector<std::uint8_t> blob;
    TransformatorPtr transformator;
    bool used = false;
};
using ReferenceMap = std::unordered_map<AcquisitionKey, ReferenceCalibration, AcquisitionKeyHash>;

// Calibrations with msLevel 0 live in ms1 and the rest in msn, so that find() can fall back from
// the second map to the first.
struct ReferenceTransformatorTable {
    ReferenceMap ms1;
    ReferenceMap msn;

    // Marks the calibration it returns as used, so a lookup also decides what is stored later. The
    // key is taken by value because the fallback edits it. An empty pointer means that neither map
    // has a match.
    TransformatorPtr find(AcquisitionKey k) {
        if (k.msLevel != 0) {
            auto it = msn.find(k);
            if (it != msn.end()) {
                it->second.used = true;
                return it->second.transformator;
            }
            // An MS/MS key without its own calibration borrows one from level 0. For example, scan
            // mode 2 with level 1 is searched again as scan mode 0 with level 0, while polarity
            // and acquisition mode must still match exactly.
            k.msLevel = 0;
            if (k.scanMode == 2) k.scanMode = 0;
        }
        auto it = ms1.find(k);
        if (it == ms1.end()) return {};
        it->second.used = true;
        return it->second.transformator;
    }
};

// Decides whether MS/MS metadata is interpreted: for other families Spectra.Parent stays NULL and
// the type and level columns of Steps get -1.
bool interpretableFamily(int family) {
    return family == 1 || family == 2 || family == 6 || family == 7 || family == 8 || family == 9;
}

std::string hex(std::uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// Leaves the reader behind the header. Handlers that pass the whole resource to a Read method
// therefore step back 8 bytes first.
RUV::_RESOURCE_HEADER readHeader(RUVBlockedReader& reader) {
    unsigned char raw[RUV::_RESOURCE_HEADER::kSize];
    reader.read(raw, sizeof raw);
    return RUV::_RESOURCE_HEADER::fromBytes(raw);
}

/// Rounds half away from zero into int32; none when that is impossible.
boost::optional<std::int32_t> roundToInt32(double v) {
    // NaN has to be caught here, since it would pass both range comparisons below and reach the
    // cast.
    if (!std::isfinite(v)) return boost::none;
    const double r = std::round(v);
    // Converting a double outside the int32 range is undefined behaviour, so the range is tested
    // on the rounded value first. Both limits are exact as doubles. For example, 2.5 gives 3, -2.5
    // gives -3 and 3e9 gives none.
    if (r < double(std::numeric_limits<std::int32_t>::min()) || r > double(std::numeric_limits<std::int32_t>::max()))
        return boost::none;
    return static_cast<std::int32_t>(r);
}

VariableDescription toDescription(const RUV::VarTabDescEntryBlock& e) {
    VariableDescription d;
    d.index = e.index();
    d.typeByte = e.valueType();
    d.isVector = e.isVector();
    d.permanentName = e.permanentName();
    d.displayGroupName = e.displayGroupName();
    d.displayName = e.displayName();
    d.displayValueText = e.displayValueText();
    d.displayFormat = e.displayFormat();
    d.displayDimension = e.displayDimension();
    return d;
}

/// Runs f; std::runtime_error and date errors thrown while reading the data set's
/// structure become Ruv2SqlFileFormatError with the same text.
template <class F>
void asFormatError(F&& f) {
    // Handlers are tried in order, so the types that must pass unchanged come before the general
    // one. What reaches the last handler is any other std::exception, of which only the what()
    // text survives.
    try {
        f();
    } catch (const Ruv2SqlFileFormatError&) {
        throw;
    } catch (const Ruv2SqlFileNotFoundError&) {
        throw;
    } catch (const Ruv2SqlCannotOpenFileError&) {
        throw;
    } catch (const CppSQLite3Exception&) {
        throw;
    } catch (const std::exception& e) {
        VEXO_THROW(Ruv2SqlFileFormatError(e.what()));
    }
}

}  // namespace

// ---- construction -------------------------------------------------------------------

CacheGenerator::CacheGenerator(const fs::path& mainFile, CppSQLite3DB& db, bool allVariables,
                               const std::set<std::string>& requested)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.ruv2sql.CacheGenerator")),
      db_(db),
      keys_(std::make_shared<AcquisitionKeyMap>()) {
    // The tables must exist before the statements below are compiled, because SQLite resolves
    // table and column names while preparing. The constructor does the whole generation: it
    // returns with a filled cache or throws.
    for (const char* sql : kCreateStatements) db_.execDML(sql);
    segAcqKeyInsert_ = db_.compileStatement(
        "INSERT INTO PerSegAcqKeyVariables (Segment,AcquisitionKey,Variable,Value) VALUES (?,?,?,?)");
    spectrumVariableInsert_ =
        db_.compileStatement("INSERT INTO PerSpectrumVariables (Spectrum,Variable,Value) VALUES (?,?,?)");
    propertyInsert_ = db_.compileStatement("INSERT INTO Properties (Key,Value) VALUES (?,?)");
    // With no requested names the RequestedVariables table simply stays empty.
    if (!requested.empty()) {
        auto st = db_.compileStatement("INSERT INTO RequestedVariables (RequestedVariable) VALUES (?)");
        for (const auto& name : requested) {
            st.bindString(1, name);
            st.execDML();
            st.reset();
        }
    }
    fillSqlCacheFromRuv(mainFile, allVariables, requested);
}

// ---- value encoding -------------------------------------------------------------------

void CacheGenerator::insertAnyIntoSQLite(CppSQLite3Statement& st, int column, VariableType type,
                                         const boost::any& value) {
    // Binds the value to the given column, then executes and resets the statement, so the caller
    // must have bound the other columns before. The type has to match what the boost::any holds;
    // otherwise any_cast throws and nothing is inserted.
    switch (type) {
        case kInteger: st.bindInt64(column, boost::any_cast<int>(value)); break;
        case kDouble: st.bindDouble(column, boost::any_cast<double>(value)); break;
        case kString: st.bindString(column, windows1252ToUtf8(boost::any_cast<std::string>(value))); break;
        // Integers are stored back to back as 4 bytes each in the byte order of the host, so three
        // values give a blob of 12 bytes. The test for an empty vector keeps memcpy away from null
        // pointers.
        case kIntegerVector: {
            const auto& v = boost::any_cast<const std::vector<int>&>(value);
            std::vector<unsigned char> bytes(v.size() * 4);
            if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
            st.bindBlob(column, bytes.data(), static_cast<int>(bytes.size()));
            break;
        }
        // Same layout as the integer vector, with 8 bytes per element.
        case kDoubleVector: {
            const auto& v = boost::any_cast<const std::vector<double>&>(value);
            std::vector<unsigned char> bytes(v.size() * 8);
            if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
            st.bindBlob(column, bytes.data(), static_cast<int>(bytes.size()));
            break;
        }
        case kStringVector: {
            const auto& v = boost::any_cast<const std::vector<std::string>&>(value);
            std::string joined;
            for (std::size_t i = 0; i < v.size(); ++i) {
                // A NUL byte goes between the strings but not after the last one: "a" and "bc"
                // become the four bytes a, NUL, b, c. The blob carries no count, so a vector
                // without strings and one with a single empty string both join to zero bytes.
                if (i) joined.push_back('\0');
                joined += windows1252ToUtf8(v[i]);
            }
            st.bindBlob(column, reinterpret_cast<const unsigned char*>(joined.data()), static_cast<int>(joined.size()));
            break;
        }
        default: VEXO_THROW(std::runtime_error("Not implemented yet."));
    }
    // The statement is shared by many inserts and the callers swallow constraint errors, so it
    // must be reset on failure as well; SQLite refuses new bindings on a statement that has not
    // been reset.
    try {
        st.execDML();
    } catch (...) {
        st.reset();
        throw;
    }
    st.reset();
}

// Stores the settings of one segment condition under the current segment_, one row per setting.
// Settings without an acquisition key, marked by -1, or without a known description are logged and
// skipped instead of ending the generation.
void CacheGenerator::copySegmentVariables(const VariableSettings& settings) {
    for (const auto& [name, s] : settings.settings()) {
        if (s.acquisitionKeyId == -1) {
            VEXO_LOG_WARN(logger_) << "copySegmentVariables(): unexpected setting of " << name
                                   << " for AK = -1. Skipping.";
            continue;
        }
        const auto info = descriptions_->findByName(name);
        if (!info) {
            VEXO_LOG_WARN(logger_) << "copySegmentVariables(): no variable info for " << name << ". Skipping.";
            continue;
        }
        // Columns 1 to 3 form the primary key of PerSegAcqKeyVariables; insertAnyIntoSQLite adds
        // the value as column 4 and executes.
        segAcqKeyInsert_.bindInt64(1, segment_);
        segAcqKeyInsert_.bindInt64(2, s.acquisitionKeyId);
        segAcqKeyInsert_.bindInt64(3, info->cacheId);
        try {
            insertAnyIntoSQLite(segAcqKeyInsert_, 4, info->type, s.value);
        } catch (const CppSQLite3Exception& e) {
            // A constraint error means the segment, acquisition key and variable already have a
            // row. The first value stays and the later one is dropped. The flag is a member, so
            // the warning appears once per generator, not once per segment.
            if (e.errorCode() != kSqliteConstraint) throw;
            if (!warnedSegmentDuplicate_) {
                warnedSegmentDuplicate_ = true;
                VEXO_LOG_WARN(logger_) << "RUV contains multiply defined per-segment variable (schema variable ID = "
                                       << info->cacheId << "). Ignoring this and all other duplicates.";
            }
        }
    }
}

// Counterpart of copySegmentVariables with the key test turned round: here a setting must have
// acquisition key -1, because its value belongs to a single spectrum.
void CacheGenerator::copySpectrumVariables(const VariableSettings& settings, std::uint32_t spectrumNumber) {
    for (const auto& [name, s] : settings.settings()) {
        if (s.acquisitionKeyId != -1) {
            VEXO_LOG_WARN(logger_) << "copySpectrumVariables(): unexpected setting of " << name
                                   << " for AK != -1. Skipping.";
            continue;
        }
        const auto info = descriptions_->findByName(name);
        if (!info) {
            VEXO_LOG_WARN(logger_) << "copySpectrumVariables(): no variable info for " << name << ". Skipping.";
            continue;
        }
        // The Variables view joins this number to Spectra.Id, so it is stored unchanged, whereas
        // the numbers from the index file get one added before they become an Id.
        spectrumVariableInsert_.bindInt64(1, spectrumNumber);
        spectrumVariableInsert_.bindInt64(2, info->cacheId);
        try {
            insertAnyIntoSQLite(spectrumVariableInsert_, 3, info->type, s.value);
        } catch (const CppSQLite3Exception& e) {
            // Duplicates are treated as for segments: the first row wins, one warning covers the
            // rest, and other database errors go on to the caller.
            if (e.errorCode() != kSqliteConstraint) throw;
            if (!warnedSpectrumDuplicate_) {
                warnedSpectrumDuplicate_ = true;
                VEXO_LOG_WARN(logger_) << "RUV contains multiply defined variable " << name
                                       << ". Ignoring this and all other duplicates.";
            }
        }
    }
}

void CacheGenerator::insertSupportedVariables() {
    // The insert names no columns, so the order of the bindings below must follow the column order
    // of the CREATE TABLE statement. descriptions_ is set by readAnalysisHeader, and afterMainPass
    // throws if that never ran.
    auto st = db_.compileStatement("INSERT INTO SupportedVariables VALUES (?,?,?,?,?,?,?,?)");
    for (const auto& v : descriptions_->list()) {
        const auto& d = v.description;
        const std::string dimension = windows1252ToUtf8(d.displayDimension);
        VEXO_LOG_TRACE(logger_) << "Supported variable ID = " << v.cacheId << ", permname = " << d.permanentName
                                << ", dimension = " << dimension;
        st.bindInt64(1, v.cacheId);
        st.bindString(2, d.permanentName);
        st.bindInt64(3, v.type);
        st.bindString(4, d.displayGroupName);
        st.bindString(5, d.displayName);
        st.bindString(6, d.displayValueText);
        st.bindString(7, d.displayFormat);
        st.bindString(8, dimension);
        st.execDML();
        st.reset();
    }
}

// ---- the passes ---------------------------------------------------------------------------

/// What the passes of one generation hand on to each other.
struct CacheGenerator::Pass {
    // Opens the main file at once. The two other paths start as copies of it and are replaced by
    // fillSqlCacheFromRuv.
    Pass(const fs::path& main, bool all, const std::set<std::string>& names)
        : mainFile(main), idxPath(main), xtrPath(main), allVariables(all), requested(names), ruv(main) {}

    fs::path mainFile, idxPath, xtrPath;
    bool allVariables;
    // Held by reference, so the caller's set must outlive the pass.
    const std::set<std::string>& requested;
    RUVBlockedReader ruv;

    // Seconds per retention tick; -1 until the analysis header has been read.
    double timeBase = -1;
    int family = 0;
    bool interpretable = false;
    // Both stay "-1" when the main pass meets no instrument info, and afterMainPass tests serial2
    // for that value.
    std::string serial1 = "-1", serial2 = "-1";
    int numericSerial = -1;
    std::string compressor;
    bool headerDone = false, compressionDone = false;
    ReferenceTransformatorTable references;
    // Holds the numbers as the index file gives them, one lower than Spectra.Id. The extra pass
    // leaves intensities and acquisition range NULL for these spectra.
    std::unordered_set<std::uint32_t> noDataSpectra;
    // Built after the main pass but executed only in finish().
    BoundSql infoStatement;

    /// What each file's walk saw of the spectra, and how the walk ended.
    struct FileTally {
        std::uint64_t spectra = 0;
        RUVBlockedReader::WalkEnd end = RUVBlockedReader::WalkEnd::NotYet;
        std::uint64_t endPosition = 0;
        void ended(const RUVBlockedReader& reader) {
            end = reader.walkEnd();
            endPosition = reader.walkEndPosition();
        }
    };
    FileTally mainTally, idxTally, xtrTally;

    // Compiled at the start of indexPass and used again by the extra pass and
    // storeReferencesAndKeys, so the index pass has to run before both.
    CppSQLite3Statement spectraInsert, spectraUpdate, transformatorInsert, stepsInsert;
};

/// The once-only notes of the extra pass and the MS1 spectrum MS/MS records point to.
struct CacheGenerator::ExtraPassNotes {
    bool msnAnnounced = false, orphanWarned = false, noReferenceLogged = false, noTransformatorLogged = false;
    // Number of the last level 0 record in file order, already in the form of Spectra.Id; empty
    // until the first one has been read.
    std::optional<std::uint32_t> latestMs1;
};

// Key is the primary key of Properties, so each key can be added only once per cache; a second
// insert throws.
void CacheGenerator::addProperty(const char* key, const std::string& value) {
    propertyInsert_.bindString(1, key);
    propertyInsert_.bindString(2, value);
    propertyInsert_.execDML();
    propertyInsert_.reset();
}

void CacheGenerator::addProperty(const char* key, std::int64_t value) {
    propertyInsert_.bindString(1, key);
    propertyInsert_.bindInt64(2, value);
    propertyInsert_.execDML();
    propertyInsert_.reset();
}

// The steps build on each other. The main pass supplies time base, instrument family, reference
// calibrations and variable descriptions; the index pass inserts the Spectra rows that the extra
// pass then updates; the extra pass also collects acquisition keys and marks the references in
// use, which must be complete before they are stored. The variable pass fills the last of the
// three spectrum counts that requireCompleteFiles compares.
void CacheGenerator::fillSqlCacheFromRuv(const fs::path& mainFile, bool allVariables,
                                         const std::set<std::string>& requested) {
    fs::path idxPath = mainFile, xtrPath = mainFile;
    // Only the extension changes, so the three files must share folder and base name: run.ruv goes
    // with run.ruv_idx and run.ruv_xtr.
    idxPath.replace_extension(".ruv_idx");
    xtrPath.replace_extension(".ruv_xtr");
    VEXO_LOG_TRACE(logger_) << "RUV_IDX: " << idxPath;
    VEXO_LOG_TRACE(logger_) << "RUV_XTR: " << xtrPath;

    Pass pass(mainFile, allVariables, requested);
    pass.idxPath = idxPath;
    pass.xtrPath = xtrPath;
    VEXO_LOG_TRACE(logger_) << "RUV file opened successfully.";
    addProperty("SchemaType", std::string("Ruv2Sql"));

    // An error names the file whose walk found it.
    whileReadingFile(mainFile, [&] {
        mainPass(pass);
        afterMainPass(pass);
    });
    whileReadingFile(idxPath, [&] { indexPass(pass); });
    whileReadingFile(xtrPath, [&] { extraPass(pass); });
    storeReferencesAndKeys(pass);
    whileReadingFile(mainFile, [&] { variablePass(pass); });
    requireCompleteFiles(pass);
    insertSupportedVariables();
    finish(pass);
}

namespace {

// Builds one file's part of the mismatch message. A walk that met its end resource adds no remark,
// giving for instance "run.ruv_idx 41 indexed spectrum conditions".
std::string tallyText(const fs::path& file, std::uint64_t count, const char* what, RUVBlockedReader::WalkEnd end,
                      std::uint64_t at) {
    std::string text = file.filename().string() + " " + std::to_string(count) + " " + what;
    if (end == RUVBlockedReader::WalkEnd::EndOfFile)
        text += " (it ends at offset " + std::to_string(at) + " without its end resource)";
    else if (end == RUVBlockedReader::WalkEnd::EmptyContainer)
        text += " (an empty container at offset " + std::to_string(at) + " ends it before its end resource)";
    return text;
}

}  // namespace

// A file cut at a resource boundary still walks cleanly; only its end resource and the
// spectrum counts of the three files tell that spectra are missing.
void CacheGenerator::requireCompleteFiles(Pass& pass) {
    using End = RUVBlockedReader::WalkEnd;
    const auto& m = pass.mainTally;
    const auto& i = pass.idxTally;
    const auto& x = pass.xtrTally;
    // Both conditions are needed. Three proper endings with 100, 100 and 99 spectra still fail,
    // and so do equal counts when one file lacks its end resource. The main tally is filled by
    // variablePass, so this check cannot run earlier.
    if (m.end == End::EndResource && i.end == End::EndResource && x.end == End::EndResource && m.spectra == i.spectra &&
        i.spectra == x.spectra)
        return;
    // The damaged file is the one that ends without its end resource, when only one does.
    std::vector<const fs::path*> cut;
    if (m.end != End::EndResource) cut.push_back(&pass.mainFile);
    if (i.end != End::EndResource) cut.push_back(&pass.idxPath);
    if (x.end != End::EndResource) cut.push_back(&pass.xtrPath);
    // With exactly one cut file the error is reported for that file. With none, two or three, no
    // single file can be blamed and the common folder is named instead.
    whileReadingFile(cut.size() == 1 ? *cut.front() : pass.mainFile.parent_path(), [&] {
        VEXO_THROW(Ruv2SqlFileFormatError(
            "RUV: the files of " + pass.mainFile.parent_path().string() + " disagree on the spectra: " +
            tallyText(pass.mainFile, m.spectra, "spectrum conditions", m.end, m.endPosition) + ", " +
            tallyText(pass.idxPath, i.spectra, "indexed spectrum conditions", i.end, i.endPosition) + ", " +
            tallyText(pass.xtrPath, x.spectra, "quick-information records", x.end, x.endPosition) + "."));
    });
}

// Reads the main file only until both the analysis header and the compression info have been seen,
// in whichever order they come. Other resources are stepped over, and variablePass later rewinds
// the same reader to pick up the conditions.
void CacheGenerator::mainPass(Pass& pass) {
    RUVBlockedReader& ruv = pass.ruv;
    while (ruv.nextResource() != 0) {
        const auto h = readHeader(ruv);
        switch (h.type) {
            case RUV::RESTYPE_INSTRUMENT_INFO: readInstrumentInfo(pass); break;
            case RUV::RESTYPE_ANALYSIS_HEADER: readAnalysisHeader(pass); break;
            case RUV::RESTYPE_COMPRESSION_INFO: readCompressionInfo(pass); break;
            default: break;
        }
        ruv.advance();
        if (pass.headerDone && pass.compressionDone) break;
    }
}

void CacheGenerator::readInstrumentInfo(Pass& pass) {
    VEXO_LOG_TRACE(logger_) << "INSTRUMENT_INFO found.";
    // readHeader has already consumed the 8 header bytes, but Read parses the resource from its
    // start.
    pass.ruv.skip(-8);
    RUV::INSTRUMENT_INFO info;
    info.Read(pass.ruv);
    // These two strings are the parts from which afterMainPass builds the serial number.
    pass.serial1 = info.strings[1];
    pass.serial2 = info.strings[3];
}

void CacheGenerator::readAnalysisHeader(Pass& pass) {
    VEXO_LOG_TRACE(logger_) << "ANALYSIS_HEADER found.";
    pass.ruv.skip(-8);
    RUV::ANALYSIS_HEADER header;
    header.Read(pass.ruv);
    // Converts microseconds per tick to seconds. A time base of 100 gives 0.0001 s, so a record
    // with 25000 ticks gets a retention time of 2.5 s.
    pass.timeBase = header.timeBaseMicroseconds() * 1e-6;
    VEXO_LOG_TRACE(logger_) << "Timebase is " << pass.timeBase << "s";
    VEXO_LOG_TRACE(logger_) << "Analysis header pool contains " << header.calibrations.size()
                            << " reference transformators.";
    populateReferences(header, pass);
    // A default block stands in for a missing description, so that the same set of Properties rows
    // is written either way.
    static const RUV::AnalysisDescriptionBlock noDescription;
    if (!header.description)
        VEXO_LOG_WARN(logger_) << "Analysis header without analysis description; its texts stay empty.";
    const auto& d = header.description ? *header.description : noDescription;
    addAnalysisProperties(header, d);
    pass.family = d.instrumentFamily();
    pass.interpretable = interpretableFamily(pass.family);
    const float serial = d.serialNumber();
    // The limit lies just below the largest int, which keeps the cast defined. The fraction is cut
    // off, so 1234.7 becomes 1234; NaN, infinity and larger values become -1.
    pass.numericSerial = std::isfinite(serial) && std::fabs(serial) < 2.1e9f ? static_cast<int>(serial) : -1;
    std::vector<VariableDescription> descriptions;
    // Without a description table the list stays empty, and VariableDescriptions is built from the
    // built-in variables alone.
    if (header.variableDescriptions)
        for (const auto& e : header.variableDescriptions->entries) descriptions.push_back(toDescription(*e));
    descriptions_ =
        std::make_shared<VariableDescriptions>(descriptions, builtInVariables(), pass.allVariables, pass.requested);
    pass.headerDone = true;
}

// Sorts the header's calibrations into the two reference maps. A blob that cannot be deserialized
// ends the generation, while one that yields no transformator or no measurement mode is only
// skipped with a warning.
void CacheGenerator::populateReferences(const RUV::ANALYSIS_HEADER& header, Pass& pass) {
    auto& references = pass.references;
    const auto rootLogger = vexo::logging::Logger::getLogger("vexo.io.ruv2sql");
    for (const auto& block : header.calibrations) {
        TransformatorPtr t;
        try {
            t = makeTransformatorFromBlob(block->data);
        } catch (const std::exception& e) {
            VEXO_LOG_DEBUG(logger_) << "Reference calibration: " << e.what();
            VEXO_THROW(Ruv2SqlFileFormatError(
                describeBlobFailure("A reference calibration of the analysis header", block->data.size(), e)));
        }
        if (!t) {
            VEXO_LOG_WARN(logger_) << "Reference calibration without transformator; skipping it.";
            continue;
        }
        const auto mode = t->GetMeasurementModeInfo();
        if (!mode) {
            VEXO_LOG_WARN(logger_) << "Reference calibration without measurement-mode information; skipping it.";
            continue;
        }
        const AcquisitionKey key{mode->GetPolarity(), mode->GetScanMode(), mode->GetAcquisitionMode(),
                                 mode->GetMSMSLevel()};
        VEXO_LOG_TRACE(rootLogger) << "Populating RefTrafos for " << toString(key);
        // Level 0 marks MS1, the same split that find() expects.
        auto& map = key.msLevel == 0 ? references.ms1 : references.msn;
        // emplace does not overwrite, so the first calibration wins when two have the same key.
        map.emplace(key, ReferenceCalibration{block->data, t, false});
    }
}

void CacheGenerator::addAnalysisProperties(const RUV::ANALYSIS_HEADER& header, const RUV::AnalysisDescriptionBlock& d) {
    addProperty("AcquisitionSoftware", d.acquisitionSoftware());
    addProperty("AcquisitionSoftwareVendor", std::string("Halvik"));
    addProperty("AcquisitionSoftwareVersion", d.acquisitionSoftwareVersion());
    addProperty("InstrumentVendor", std::string("Halvik"));
    addProperty("InstrumentFamily", static_cast<std::int64_t>(d.instrumentFamily()));
    addProperty("InstrumentName", d.instrumentName());
    addProperty("InstrumentRevision", static_cast<std::int64_t>(d.instrumentRevision()));
    addProperty("InstrumentSourceType", static_cast<std::int64_t>(d.instrumentSourceType()));
    addProperty("OperatorName", d.operatorName());
    addProperty("Description", d.description());
    addProperty("SampleName", d.sampleName());
    addProperty("AcquisitionMethod", d.acquisitionMethod());
    std::string when;
    // The conversion can throw on date fields that form no valid date; the wrapper turns that into
    // a file format error, since the fields come from the data set.
    asFormatError([&] {
        when = utcToLocalTimeIso8601(header.year(), header.month(), header.day(), header.hour(), header.minute(),
                                     header.second(), header.millisecond(), header.timeZoneOffsetMinutes());
    });
    addProperty("AcquisitionDateTime", when);
}

// An empty entry list is accepted: the compressor text then stays empty and is stored that way in
// Info. Two or more entries are rejected.
void CacheGenerator::readCompressionInfo(Pass& pass) {
    VEXO_LOG_TRACE(logger_) << "COMPRESSION_INFO found.";
    pass.ruv.skip(-8);
    RUV::COMPRESSION_INFO info;
    info.Read(pass.ruv);
    if (info.entries.size() > 1)
        VEXO_THROW(Ruv2SqlFileFormatError("Don't know how to handle more than one COMPRESSION INFO ENTRY."));
    if (info.entries.size() == 1) {
        pass.compressor = info.entries[0].guidText();
        VEXO_LOG_TRACE(logger_) << "Using compressor " << pass.compressor;
    }
    // Set even when there was no entry, because afterMainPass asks only whether the block was
    // present.
    pass.compressionDone = true;
}

void CacheGenerator::afterMainPass(Pass& pass) {
    // Three cases. Without instrument info, a numeric serial of 1234 gives "-1.1234". With "77"
    // and "1234" the two are joined to "77.1234". A second string that already contains a dot is
    // taken as it is.
    std::string serialText;
    if (pass.serial2 == "-1") serialText = "-1." + std::to_string(pass.numericSerial);
    else if (pass.serial2.find('.') == std::string::npos) serialText = pass.serial1 + "." + pass.serial2;
    else serialText = pass.serial2;
    addProperty("InstrumentSerialNumber", serialText);
    // The later passes need the time base and descriptions_ from the header, so the generation
    // stops here if either block was not found.
    if (!pass.headerDone || !pass.compressionDone)
        VEXO_THROW(Ruv2SqlFileFormatError("Important blocks missing from main RUV file."));
    VEXO_LOG_TRACE(logger_) << "RUV file scanned successfully.";
    const auto size = [](std::uintmax_t bytes) { return BoundSql::value(static_cast<std::int64_t>(bytes)); };
    // The row is prepared while the sizes are at hand. Boost's file_size throws for a missing
    // file, so an absent index or extra file is noticed here, before the index pass opens it.
    pass.infoStatement =
        BoundSql("INSERT INTO Info (SchemaVersion, RUVSize, IDXSize, XTRSize, Compressor, AllVariables) VALUES (") +
        BoundSql::value(kSchemaVersion) + "," + size(pass.ruv.fileSize()) + "," + size(fs::file_size(pass.idxPath)) +
        "," + size(fs::file_size(pass.xtrPath)) + "," + BoundSql::value(pass.compressor) + "," +
        BoundSql::value(std::int64_t{pass.allVariables ? 1 : 0}) + ")";
}

/// Where the index pass stands: the spectrum whose row is being bound.
struct CacheGenerator::IndexWalk {
    // Before the first segment condition a spectrum gets a NULL segment; afterwards segments are
    // counted from 1.
    bool segmentSeen = false;
    int segment = 0;
    // Number of the spectrum condition whose row is bound but not yet inserted; empty before the
    // first one and after each flush.
    std::optional<std::uint32_t> pending;
    // Tells whether a profile or line entry has followed the pending condition. If not, the
    // spectrum counts as having no data.
    bool dataBound = false;
    std::uint64_t lines = 0, profiles = 0;
};

// Creates one Spectra row per spectrum condition. The entries that locate a spectrum's arrays come
// after its condition, so a row is only bound at first and is inserted when the next condition or
// the end of the file arrives.
void CacheGenerator::indexPass(Pass& pass) {
    pass.spectraInsert = db_.compileStatement(
        "INSERT INTO Spectra (Id, Segment, LineIndexId, LineIntensityId, LineIndexWidthId, LinePeakAreaId, LineSnrId, "
        "LineMzId, ProfileIntensityId, ProfileMzId) VALUES (?,?,?,?,?,?,?,?,?,?)");
    pass.spectraUpdate = db_.compileStatement(
        "UPDATE Spectra SET Rt = ?, AcquisitionKey = ?, Parent = ?, MzAcqRangeLower = ?, MzAcqRangeUpper = ?, "
        "SumIntensity = ?, MaxIntensity = ?, TransformatorId = ? WHERE Id = ?");
    pass.transformatorInsert = db_.compileStatement("INSERT INTO Transformators (Blob) VALUES (?)");
    pass.stepsInsert = db_.compileStatement(
        "INSERT INTO Steps (TargetSpectrum,Number,IsolationType,ReactionType,MsLevel,Mass) VALUES (?,?,?,?,?,?)");
    RUVBlockedReader idx(pass.idxPath);
    VEXO_LOG_TRACE(logger_) << "IDX file opened successfully.";
    // Resources start with an ordinary header until RESTYPE_IDX_ENTRIES has been seen; from then
    // on each one is read as an index entry. The for loop advances the reader on continue as well.
    bool entries = false;
    IndexWalk walk;
    for (std::uint64_t n; (n = idx.nextResource()) != 0; idx.advance()) {
        if (!entries) {
            const auto h = readHeader(idx);
            VEXO_LOG_TRACE(logger_) << "IDX resource type = 0x" << hex(h.type);
            if (h.type == RUV::RESTYPE_IDX_ENTRIES) entries = true;
            else if (h.type != RUV::RESTYPE_4001 && h.type != RUV::RESTYPE_IDX_SKIP)
                VEXO_LOG_WARN(logger_) << "Skipping unexpected data in RESOURCE_HEADER with: "
                                       << "Type = 0x" << hex(h.type);
            continue;
        }
        unsigned char raw[RUV::FILE_CONTAINER_INDEX_ENTRY::kSize];
        idx.read(raw, sizeof raw);
        const auto e = RUV::FILE_CONTAINER_INDEX_ENTRY::fromBytes(raw);
        VEXO_LOG_TRACE(logger_) << "IDX: entry type = 0x" << hex(e.type);
        // A length of 24 is an entry with nothing behind it. A longer one causes a warning, but
        // its entry is still used.
        if (n != 24) VEXO_LOG_WARN(logger_) << "IDX: contained data size non-zero, expected zero.";
        indexEntry(pass, walk, e);
        if (e.type == RUV::RESTYPE_SPECTRUM_CONDITION) ++pass.idxTally.spectra;
    }
    pass.idxTally.ended(idx);
    // No further condition follows the last spectrum, so without this call its row would be lost.
    flushPendingSpectrum(pass, walk);
    VEXO_LOG_TRACE(logger_) << "Index file scanned successfully: " << walk.lines << " line spectra, " << walk.profiles
                            << " profile spectra.";
}

// Applies one index entry to the row being bound. Profile and line entries fill the array ids of
// the pending spectrum, a spectrum condition closes that row and starts another, and a segment
// condition changes the segment of the rows that follow.
void CacheGenerator::indexEntry(Pass& pass, IndexWalk& walk, const RUV::FILE_CONTAINER_INDEX_ENTRY& e) {
    auto& insert = pass.spectraInsert;
    switch (e.type) {
        case RUV::RESTYPE_SCAN_SPECTRUM:
            VEXO_LOG_TRACE(logger_) << "IDX: RESTYPE_SCAN_SPECTRUM";
            // Both profile arrays share one file position and differ only in the type byte that
            // ArrayId puts on top. The cast keeps the bit pattern, as SQLite integers are signed.
            insert.bindInt64(9, static_cast<std::int64_t>(ArrayId(e.position, kProfileIntensity)));
            insert.bindInt64(10, static_cast<std::int64_t>(ArrayId(e.position, kProfileMz)));
            walk.dataBound = true;
            ++walk.profiles;
            break;
        case RUV::RESTYPE_LINE_SPECTRUM: {
            VEXO_LOG_TRACE(logger_) << "IDX: RESTYPE_LINE_SPECTRUM";
            // The order must match parameters 3 to 8 of the Spectra insert, because the loop binds
            // types[i] to parameter 3 + i. For a position of 0x1000, a type byte of 3 would give
            // the id 0x0300000000001000.
            const std::uint8_t types[] = {kLineIndex,    kLineIntensity, kLineIndexWidth,
                                          kLinePeakArea, kLineSnr,       kLineMz};
            for (int i = 0; i < 6; ++i)
                insert.bindInt64(3 + i, static_cast<std::int64_t>(ArrayId(e.position, types[i])));
            walk.dataBound = true;
            ++walk.lines;
            break;
        }
        case RUV::RESTYPE_SEGMENT_CONDITION:
            VEXO_LOG_TRACE(logger_) << "IDX: RESTYPE_SEGMENT_CONDITION found.";
            // Segments are numbered by counting their entries; the number stored in the entry is
            // not used.
            walk.segment = walk.segmentSeen ? walk.segment + 1 : 1;
            walk.segmentSeen = true;
            break;
        case RUV::RESTYPE_SPECTRUM_CONDITION:
            VEXO_LOG_TRACE(logger_) << "IDX: RESTYPE_SPECTRUM_CONDITION #" << e.number;
            // This must come before the bindings below, which would overwrite the pending row.
            flushPendingSpectrum(pass, walk);
            // Entry numbers start at 0 and Spectra.Id at 1. The sum is formed in 64 bits, so the
            // largest 32-bit number does not wrap to 0. The text becomes an integer because the
            // column is an INTEGER PRIMARY KEY.
            insert.bindString(1, std::to_string(std::uint64_t(e.number) + 1));
            if (walk.segmentSeen) insert.bindInt64(2, walk.segment);
            else insert.bindNull(2);
            // Bindings survive a reset in SQLite, so the array ids of the previous spectrum have
            // to be cleared. Those that no later entry sets stay NULL.
            for (int i = 3; i <= 10; ++i) insert.bindNull(i);
            walk.pending = e.number;
            break;
        // These types are expected in the index but contribute nothing to a spectrum, so they pass
        // without the warning below.
        case RUV::RESTYPE_INSTRUMENT_INFO:
        case RUV::RESTYPE_2003:
        case RUV::RESTYPE_ANALYSIS_HEADER:
        case RUV::RESTYPE_4004: break;
        default:
            VEXO_LOG_WARN(logger_) << "Skipping unexpected data in FILE_CONTAINER_INDEX_ENTRY with: "
                                   << "Type = 0x" << hex(e.type) << ", EntryIndexNo = 0x" << hex(e.number);
    }
}

// Inserts the bound row and clears the walk for the next spectrum. It does nothing when no
// condition is pending, as at the first condition or in an index without spectra.
void CacheGenerator::flushPendingSpectrum(Pass& pass, IndexWalk& walk) {
    if (!walk.pending) return;
    try {
        pass.spectraInsert.execDML();
    } catch (const CppSQLite3Exception& e) {
        // The cache's key is the spectrum number: a second entry of one number is a damaged index.
        const std::string n = std::to_string(*walk.pending);
        const std::string why = e.errorCode() == SQLITE_CONSTRAINT
                                    ? "the index lists spectrum condition #" + n + " twice"
                                    : "spectrum condition #" + n + " cannot be stored in the SQLite cache";
        VEXO_THROW(Ruv2SqlCacheError(std::string("Caught unexpected CppSQLite3Exception: ") + e.errorMessage() + " (" +
                                     pass.idxPath.string() + ": " + why + ")"));
    }
    // Only now is it certain that no array entry belongs to this spectrum, since such an entry
    // would have come before the flush.
    if (!walk.dataBound) pass.noDataSpectra.insert(*walk.pending);
    pass.spectraInsert.reset();
    walk.pending.reset();
    walk.dataBound = false;
}

// Completes the Spectra rows made by the index pass from the quick-information records. As in the
// index file, ordinary headers come first, and after RESTYPE_XTR_RECORDS each resource is one
// record.
void CacheGenerator::extraPass(Pass& pass) {
    RUVBlockedReader xtr(pass.xtrPath);
    VEXO_LOG_TRACE(logger_) << "XTR file opened successfully.";
    bool records = false;
    ExtraPassNotes notes;
    for (; xtr.nextResource() != 0; xtr.advance()) {
        if (!records) {
            const auto h = readHeader(xtr);
            if (h.type == RUV::RESTYPE_XTR_RECORDS) records = true;
            else if (h.type != RUV::RESTYPE_4001 && h.type != RUV::RESTYPE_XTR_SKIP)
                VEXO_LOG_WARN(logger_) << "Skipping unexpected data in RESOURCE_HEADER with: "
                                       << "Type = 0x" << hex(h.type);
            continue;
        }
        RUV::QuickInfoRecord q;
        // The second argument is the position just behind the resource, which tells Read where the
        // record ends.
        q.Read(xtr, xtr.currentResourcePosition() + xtr.lastResourceLength());
        quickInfoRecord(pass, notes, q);
        ++pass.xtrTally.spectra;
    }
    pass.xtrTally.ended(xtr);
    VEXO_LOG_TRACE(logger_) << "XTR file scanned successfully.";
}

// Writes one record to three tables: its calibration blob to Transformators, its values to the
// Spectra row of the same number, and its precursor masses to Steps. The record's number counts
// from 1 and equals Spectra.Id.
void CacheGenerator::quickInfoRecord(Pass& pass, ExtraPassNotes& notes, const RUV::QuickInfoRecord& q) {
    const std::uint32_t n = q.spectrumNumber();
    VEXO_LOG_TRACE(logger_) << "Quickinfo entry for spectrum condition #" << (std::int64_t(n) - 1);

    const auto blob = q.calibrationBlob();
    pass.transformatorInsert.bindBlob(1, blob.data(), static_cast<int>(blob.size()));
    pass.transformatorInsert.execDML();
    pass.transformatorInsert.reset();
    // Has to be read straight after the insert, because the next insert on this connection changes
    // it. The id links the Spectra row to its own calibration.
    const std::int64_t blobId = db_.lastRowId();

    const RUV::AcquisitionKeyBytes kb = q.key();
    const AcquisitionKey key{kb.polarity, kb.scanMode, kb.acquisitionMode, kb.msLevel};
    auto& update = pass.spectraUpdate;
    update.bindDouble(1, static_cast<double>(q.retentionTicks()) * pass.timeBase);
    // The id comes from the shared key map, whose entries storeReferencesAndKeys later writes to
    // AcquisitionKeys.
    update.bindInt64(2, keys_->getId(key));
    // NULL is the default parent. Without this binding the parent of the previous record would
    // carry over, since bindParent does not always set one.
    update.bindNull(3);
    if (key.msLevel != 0) bindParent(pass, notes);
    else notes.latestMs1 = n;
    // Range and intensities start as NULL and stay so for a spectrum without data.
    for (int i = 4; i <= 7; ++i) update.bindNull(i);
    const float sum = q.sumIntensity(), max = q.maxIntensity();
    // The test states what is acceptable and negates it, so NaN and infinity are refused along
    // with negative values; zero passes. It also applies to spectra without data, whose
    // intensities are not stored.
    if (!(std::isfinite(sum) && sum >= 0.0f && std::isfinite(max) && max >= 0.0f)) {
        VEXO_THROW(Ruv2SqlFileFormatError(fmt::format(
            "Spectrum #{}: corrupt quick information: summed intensity {}, maximum intensity {}.", n, sum, max)));
    }
    // The set holds the index file's numbers, which start at 0, hence the minus one.
    if (!pass.noDataSpectra.count(n - 1)) {
        bindAcquisitionRange(pass, notes, q, key, blob);
        update.bindDouble(6, double(q.sumIntensity()));
        update.bindDouble(7, double(q.maxIntensity()));
    }
    update.bindInt64(8, blobId);
    // Selects the row to update. SQLite reports no error when an UPDATE matches no row, so this
    // statement does not reveal a spectrum that the index lacks.
    update.bindInt64(9, n);
    update.execDML();
    update.reset();
    // One row per precursor mass. With two masses, an interpretable family gets Number 0 and 1
    // with MsLevel 1 and 2; any other family gets -1 for both types and the level, leaving only
    // number and mass.
    for (std::size_t i = 0; i < q.precursorMasses.size(); ++i) {
        auto& steps = pass.stepsInsert;
        steps.bindInt64(1, n);
        steps.bindInt64(2, static_cast<std::int64_t>(i));
        steps.bindInt64(3, pass.interpretable ? 1 : -1);
        steps.bindInt64(4, pass.interpretable ? 1 : -1);
        steps.bindInt64(5, pass.interpretable ? static_cast<std::int64_t>(i) + 1 : -1);
        steps.bindDouble(6, double(q.precursorMasses[i]));
        steps.execDML();
        steps.reset();
    }
}

// Takes the most recent level 0 record as parent, which relies on the order of the records in the
// file. Parent stays NULL if there is no such record yet or the family is not interpretable.
void CacheGenerator::bindParent(Pass& pass, ExtraPassNotes& notes) {
    if (!notes.msnAnnounced) {
        notes.msnAnnounced = true;
        if (pass.interpretable)
            VEXO_LOG_TRACE(logger_) << "Instrument family " << pass.family << ": assuming Auto-MS/MS measurement.";
        else
            VEXO_LOG_DEBUG(logger_) << "Can't interpret MS/MS metadata; unsupported instrument family " << pass.family
                                    << " - filling only masses in 'Steps' table, leaving 'Spectra.Parent' empty.";
    }
    if (notes.latestMs1) {
        if (pass.interpretable) pass.spectraUpdate.bindInt64(3, *notes.latestMs1);
    } else if (!notes.orphanWarned) {
        notes.orphanWarned = true;
        VEXO_LOG_WARN(logger_) << "Encountered MS^n (n>1) spectrum without preceding MS^1 spectrum. "
                                  "Leaving 'Spectra.Parent' empty; not printing more warnings of this "
                                  "type.";
    }
}

// Converts the acquisition limits from digitizer index to whole m/z values and binds them as
// parameters 4 and 5. A matching reference calibration is preferred to the spectrum's own, and
// looking it up marks it as used.
void CacheGenerator::bindAcquisitionRange(Pass& pass, ExtraPassNotes& notes, const RUV::QuickInfoRecord& q,
                                          const AcquisitionKey& key, const std::vector<std::uint8_t>& blob) {
    TransformatorPtr t = pass.references.find(key);
    if (!t) {
        if (!notes.noReferenceLogged) {
            notes.noReferenceLogged = true;
            VEXO_LOG_DEBUG(logger_) << "Can't find reference transformator for " << toString(key)
                                    << ". Using spectrum transformator.";
        }
        // Unlike a broken reference calibration, a broken spectrum blob is not fatal: it is only
        // logged, and the range stays NULL.
        try {
            t = makeTransformatorFromBlob(blob);
        } catch (const std::exception& e) {
            VEXO_LOG_DEBUG(logger_) << "Exception while deserializing spectrum transformator: " << e.what();
            t.reset();
        }
    }
    if (!t) {
        if (!notes.noTransformatorLogged) {
            notes.noTransformatorLogged = true;
            VEXO_LOG_DEBUG(logger_) << "Spectrum has no transformator. Leaving MzAcqRange empty.";
        }
        // Leaves the NULLs that quickInfoRecord bound beforehand.
        return;
    }
    boost::optional<std::int32_t> lower, upper;
    try {
        lower = roundToInt32(t->DIndexToMass(double(q.acquisitionRangeLower())));
        upper = roundToInt32(t->DIndexToMass(double(q.acquisitionRangeUpper())));
    } catch (const std::exception&) {
        // Clearing one limit is enough, because the check below fails when either is missing. A
        // conversion that throws thus ends in the same error as a result that does not fit into
        // int32.
        lower.reset();
    }
    if (!lower || !upper)
        VEXO_THROW(Ruv2SqlFileFormatError("Spectrum #" + std::to_string(q.spectrumNumber()) +
                                          ": acquisition range cannot be converted to m/z."));
    pass.spectraUpdate.bindInt64(4, *lower);
    // The stored upper limit is at least one above the lower. Limits of 50.1 and 50.4 both round
    // to 50 and are stored as 50 and 51. The addition is done in 64 bits, so it cannot overflow at
    // the largest int32.
    pass.spectraUpdate.bindInt64(5, *upper > *lower ? std::int64_t(*upper) : std::int64_t(*lower) + 1);
}

// Must follow the extra pass, which sets the used flags and collects the acquisition keys, and the
// index pass, which compiles transformatorInsert.
void CacheGenerator::storeReferencesAndKeys(Pass& pass) {
    auto st = db_.compileStatement("INSERT INTO ReferenceTransformators (AcquisitionKey,TransformatorId) VALUES (?,?)");
    for (const ReferenceMap* map : {&pass.references.ms1, &pass.references.msn}) {
        for (const auto& [key, ref] : *map) {
            // A calibration that no spectrum asked for is left out of the cache.
            if (!ref.used) continue;
            pass.transformatorInsert.bindBlob(1, ref.blob.data(), static_cast<int>(ref.blob.size()));
            pass.transformatorInsert.execDML();
            pass.transformatorInsert.reset();
            st.bindInt64(1, keys_->find(key));
            // Still the row just added to Transformators; the insert into ReferenceTransformators
            // below would change lastRowId().
            st.bindInt64(2, db_.lastRowId());
            st.execDML();
            st.reset();
        }
    }
    auto ak = db_.compileStatement(
        "INSERT INTO AcquisitionKeys (Id,Polarity,ScanMode,AcquisitionMode,MsLevel) VALUES (?,?,?,?,?)");
    // The ids are written explicitly, because the Spectra rows already refer to them.
    for (const auto& [key, id] : keys_->entries()) {
        ak.bindInt64(1, id);
        ak.bindInt64(2, key.polarity);
        ak.bindInt64(3, key.scanMode);
        ak.bindInt64(4, key.acquisitionMode);
        ak.bindInt64(5, key.msLevel);
        ak.execDML();
        ak.reset();
    }
}

// The variable pass reads the whole main file again, so that conditions lying before
// the analysis header keep their values.
void CacheGenerator::variablePass(Pass& pass) {
    VEXO_LOG_TRACE(logger_) << "Now reading variable tables.";
    const auto vartab = vexo::logging::Logger::getLogger("vexo.io.ruv2sql.vartab");
    RUVBlockedReader& ruv = pass.ruv;
    // The segment count starts afresh, as this walk meets the segment conditions from the
    // beginning of the file.
    segmentSeen_ = false;
    segment_ = 0;
    // mainPass left the shared reader wherever it had found both of its blocks.
    ruv.setCurrentResourcePosition(0);
    // After the end of the variables the walk goes on to the end resource, counting the
    // spectrum conditions only.
    bool variablesEnded = false;
    while (ruv.nextResource() != 0) {
        const auto h = readHeader(ruv);
        // Counted before the variablesEnded test, so that conditions behind the end marker are
        // included in the comparison with the other two files.
        if (h.type == RUV::RESTYPE_SPECTRUM_CONDITION) ++pass.mainTally.spectra;
        if (!variablesEnded) {
            switch (h.type) {
                case RUV::RESTYPE_SEGMENT_CONDITION: readSegmentCondition(ruv, vartab); break;
                case RUV::RESTYPE_SPECTRUM_CONDITION: readSpectrumCondition(ruv, vartab); break;
                case RUV::RESTYPE_END_OF_VARIABLES_8:
                case RUV::RESTYPE_END_OF_VARIABLES_A: variablesEnded = true; break;
                default: break;
            }
        }
        ruv.advance();
    }
    pass.mainTally.ended(ruv);
}

// Opens the next segment and stores its variables. segment_ is set before the copy because
// copySegmentVariables writes it into each row.
void CacheGenerator::readSegmentCondition(RUVBlockedReader& ruv, const vexo::logging::Logger& vartab) {
    ruv.skip(-8);
    RUV::SEGMENT_CONDITION seg;
    seg.Read(ruv);
    VEXO_LOG_TRACE(vartab) << "RUV: segment condition #" << seg.segmentNumber();
    // The file's own numbers must run 1, 2, 3 without gaps: a first segment numbered 2, or a 3
    // directly after a 1, is rejected.
    segment_ = segmentSeen_ ? segment_ + 1 : 1;
    segmentSeen_ = true;
    if (seg.segmentNumber() != static_cast<std::uint32_t>(segment_))
        VEXO_THROW(Ruv2SqlFileFormatError("Expected consecutive numbering of segments starting at one."));
    VariableSettings settings(descriptions_, keys_, seg);
    settings.logSettings();
    copySegmentVariables(settings);
}

// A spectrum condition must follow a segment condition and name that same segment. Otherwise its
// values could not be matched with the segment's values, so the generation stops.
void CacheGenerator::readSpectrumCondition(RUVBlockedReader& ruv, const vexo::logging::Logger& vartab) {
    ruv.skip(-8);
    RUV::SPECTRUM_CONDITION sc;
    sc.Read(ruv);
    VEXO_LOG_TRACE(vartab) << "RUV: Spectrum condition #" << sc.spectrumNumber() << " for segment #"
                           << sc.segmentNumber();
    char text[200];
    if (!segmentSeen_) {
        std::snprintf(text, sizeof text, "Error parsing RUV SPECTRUM_CONDITION #%d: no SEGMENT_CONDITION specified yet",
                      int(sc.spectrumNumber()));
        VEXO_THROW(Ruv2SqlFileFormatError(text));
    }
    if (sc.segmentNumber() != static_cast<std::uint32_t>(segment_)) {
        std::snprintf(text, sizeof text,
                      "Error parsing RUV spectrum condition #%d: contains segment number #%d, expected #%d",
                      int(sc.spectrumNumber()), int(sc.segmentNumber()), segment_);
        VEXO_THROW(Ruv2SqlFileFormatError(text));
    }
    // The key map is not passed here, since settings of a spectrum condition carry no acquisition
    // key.
    VariableSettings settings(descriptions_, sc);
    settings.logSettings();
    copySpectrumVariables(settings, sc.spectrumNumber());
}

// The indexes are created after the bulk inserts, which is cheaper than updating them with each
// row. The Info row comes last, so it is written only when the steps before it have succeeded.
void CacheGenerator::finish(Pass& pass) {
    db_.execDML("CREATE INDEX PropertyDefinitionsIndex ON SupportedVariables (PermanentName)");
    db_.execDML("CREATE INDEX TrafoLineMzHelper ON Spectra (LineMzId)");
    db_.execDML("CREATE INDEX TrafoProfileMzHelper ON Spectra (ProfileMzId)");
    pass.infoStatement.compile(db_).execDML();
}

}  // namespace vexo::io::ruv2sql
