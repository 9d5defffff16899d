// The feature file's connection: schema, prepared inserts and number-to-row-id maps.

#include "sqlite_handler.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/sqlite/cppsqlite_tools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <system_error>

namespace vexo::io::timsfeature {
namespace {

// Writes LC-TIMS-MS features, clusters, precursors and MS/MS peaks into an SQLite file, creating
// the schema in a new file and checking it in an existing one. The constructor opens the
// connection, prepares the inserts and selects an analysis, whose known numbers are loaded into
// maps from number to row id. Rows that refer to others are resolved through these maps, so
// clusters must go in before the features that name them, and features and precursors before their
// assignments. Bulk rows collect in chunks; child rows hold their parent's place in the chunk
// until the parents are sent. The caller opens the transaction, and commitWithIndicesAndClose()
// ends it and the connection.
constexpr const char* kSchemaType = "TIMS-FEATURE";
constexpr const char* kSchemaVersionMajor = "2";
constexpr const char* kSchemaVersionMinor = "0";

// Entry i is compiled into statements_[i], which the methods reach through the Statement values,
// so the order here must match that enumeration. The row-by-row inserts are the ones whose new row
// id is needed at once or whose tables are filled outside the chunks.
constexpr std::array<const char*, 10> kStatementTexts = {
    "INSERT INTO Analysis (AnalysisIdentifier) VALUES (?)",
    "INSERT INTO DeisotopedChargeState (Charge, MZ, Intensity, MsmsPeaklistId, MonoisotopicMsmsPeakId) VALUES "
    "(?,?,?,?,?)",
    "INSERT INTO MsmsPeaklist (Id) VALUES (NULL)",
    "INSERT INTO MsmsPeak (MsmsPeaklistId, MZ, Intensity) VALUES (?,?,?)",
    "INSERT INTO MsmsPeaklistToPrecursor (MsmsPeaklistId, PrecursorId) VALUES (?,?)",
    "INSERT INTO DeisotopedChargeStateToMsmsPeak (DeisotopedChargeStateId, MsmsPeakId) VALUES (?,?)",
    "INSERT INTO ProcessingParameter (AnalysisId, Name, ParameterValue) VALUES (?,?,?)",
    "SELECT Id, FeatureId FROM LcTimsMsFeature WHERE AnalysisId=?",
    "SELECT Id, ClusterId FROM LcTimsMsCluster WHERE AnalysisId=?",
    "SELECT Id, PrecursorId FROM Precursor WHERE AnalysisId=?",
};

// The bulk tables: table, columns in parameter order, their number.
struct ChunkedTable {
    const char* table;
    const char* columns;
    // Must equal both the names in columns and the add() calls made for one row. A cluster row,
    // for example, has its number, the analysis id, ten measured values and the raw peak count,
    // which makes 13.
    std::size_t count;
};
// Ordered like the Chunked values that index chunked_: prepareStatements() pairs the two by
// position.
constexpr std::array<ChunkedTable, 7> kChunkedTables = {{
    {"LcTimsMsCluster",
     "ClusterId, AnalysisId, MZ, MZ_lower, MZ_upper, RT, RT_lower, RT_upper, Mobility, Mobility_lower, "
     "Mobility_upper, Intensity, RawPeakCount",
     13},
    {"RawPeaks", "MZ, RT, Mobility, Intensity, ClusterId", 5},
    {"LcTimsMsFeature",
     "FeatureId, AnalysisId, MZ, MZ_lower, MZ_upper, RT, RT_lower, RT_upper, Mobility, Mobility_lower, "
     "Mobility_upper, Intensity, Charge, ClusterCount",
     14},
    {"FeatureClusterMapping", "FeatureId, ClusterId, Intensity, Monoisotopic", 4},
    {"Precursor",
     "PrecursorId, AnalysisId, CollisionEnergyEv, RT, ChargeState, MonoisotopicMz, IsolationMZ, IsolationIndex, "
     "IsolationWindow_lower, IsolationWindow_upper, FragmentationMode, ParentFrameId, PrecursorPeakMobility, "
     "Mobility_lower, Mobility_upper",
     15},
    {"MsmsFrame", "FrameId, PrecursorId", 2},
    {"FeaturePrecursorMapping", "FeatureId, PrecursorId", 2},
}};

// The real columns each insert checks, in parameter order.
constexpr const char* kClusterColumns[] = {
    "LcTimsMsCluster.MZ",       "LcTimsMsCluster.MZ_lower",       "LcTimsMsCluster.MZ_upper",
    "LcTimsMsCluster.RT",       "LcTimsMsCluster.RT_lower",       "LcTimsMsCluster.RT_upper",
    "LcTimsMsCluster.Mobility", "LcTimsMsCluster.Mobility_lower", "LcTimsMsCluster.Mobility_upper",
    "LcTimsMsCluster.Intensity"};
constexpr const char* kRawPeakColumns[] = {"RawPeaks.MZ", "RawPeaks.RT", "RawPeaks.Mobility", "RawPeaks.Intensity"};
// Names pair with the values array by position. The check takes both arrays with one shared length
// N, so a missing name does not compile, but two swapped names would only show as a wrong column
// in the error text.
constexpr const char* kFeatureColumns[] = {
    "LcTimsMsFeature.MZ",       "LcTimsMsFeature.MZ_lower",       "LcTimsMsFeature.MZ_upper",
    "LcTimsMsFeature.RT",       "LcTimsMsFeature.RT_lower",       "LcTimsMsFeature.RT_upper",
    "LcTimsMsFeature.Mobility", "LcTimsMsFeature.Mobility_lower", "LcTimsMsFeature.Mobility_upper",
    "LcTimsMsFeature.Intensity"};
constexpr const char* kFeatureClusterColumns[] = {"FeatureClusterMapping.Intensity"};
// The precursor's numbers are checked in separate groups because ChargeState, an integer, stands
// between RT and MonoisotopicMz in the row.
constexpr const char* kPrecursorColumns[] = {"Precursor.CollisionEnergyEv", "Precursor.RT"};
constexpr const char* kIsolationColumns[] = {"Precursor.MonoisotopicMz", "Precursor.IsolationMZ",
                                             "Precursor.IsolationIndex", "Precursor.IsolationWindow_lower",
                                             "Precursor.IsolationWindow_upper"};
// Checked only for precursors that carry dorixInfo; the others store NULL in these columns.
constexpr const char* kPrecursorMobilityColumns[] = {"Precursor.PrecursorPeakMobility", "Precursor.Mobility_lower",
                                                     "Precursor.Mobility_upper"};
constexpr const char* kMsmsPeakColumns[] = {"MsmsPeak.MZ", "MsmsPeak.Intensity"};
constexpr const char* kChargeStateColumns[] = {"DeisotopedChargeState.MZ", "DeisotopedChargeState.Intensity"};

// An empty regular file counts as new: it holds no database yet (SQLite reads it as an empty
// one), and a caller may have reserved the name with it.
bool holdsContent(const std::filesystem::path& path) {
    // A path that is not there counts as new. Something that exists but is not a regular file
    // counts as content, so it goes through the schema check and no schema is created in it.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return false;
    if (!std::filesystem::is_regular_file(status)) return true;
    const auto size = std::filesystem::file_size(path, ec);
    // A size that cannot be read counts as content, which leads to checking the file and not to
    // creating tables in it.
    return ec || size > 0;
}

}  // namespace

SQLiteHandler::SQLiteHandler(const std::filesystem::path& path, const std::string& analysisIdentifier,
                             const std::filesystem::path& shownPath, int fileFd)
    : logger_(logging::Logger::getLogger("vexo.io.tims.FeatureWriter.SQLiteHandler")),
      path_(path),
      shown_(shownPath.empty() ? path.string() : shownPath.string()) {
    VEXO_LOG_INFO(logger_) << "Trying to open tims feature file " << shown_;
    const bool existed = holdsContent(path_);
    // A negative descriptor means the caller has none, and the file is opened by its path alone.
    if (fileFd >= 0) {
        db_.openForOneThreadAs(path_.string(), fileFd);
    } else {
        db_.openForOneThread(path_.string());
    }
    // The file is written in one transaction: with the default cache of a few MB its pages
    // would go to the log and be read back over and over while the tables and keys grow.
    db_.execDML("PRAGMA cache_size=-65536");
    // Either branch leaves a file with the expected schema or throws. Only a file created here has
    // its journal switched to the write-ahead log at the end; an existing one keeps the mode it
    // has.
    if (!existed) {
        createSchema();
        journalToLog_ = true;
    } else if (!checkSchema()) {
        VEXO_THROW(std::runtime_error("Invalid sqlite format in " + shown_));
    }
    // The count itself is not used. checkSchema() reads only GlobalMetadata, so this is the first
    // access to the Analysis table, and SQLite refuses the query if that table is absent.
    simpleCheckedQuery<int>(db_, "SELECT COUNT(*) FROM Analysis");
    prepareStatements();
    loadAnalyses();
    // Must follow the two calls above: it needs the prepared statements and the analyses already
    // in the file. No transaction is open yet, so a newly inserted Analysis row is committed by
    // itself.
    selectAnalysis(analysisIdentifier, true);
}

// Without an earlier commitWithIndicesAndClose(), closing the connection makes SQLite roll back a
// transaction that is still open. After one, close() simply runs a second time.
SQLiteHandler::~SQLiteHandler() { close(); }

void SQLiteHandler::createSchema() {
    // SQLite fixes the text encoding when the database is first written, so this has to come
    // before the tables.
    db_.execDML("PRAGMA encoding = \"UTF-8\"");
    db_.execDML("PRAGMA busy_timeout=1000");
    // A new file is nobody's result until it is finished: while it is written, the journal
    // that undoes a failed write stays in memory instead of taking every page a second time
    // (log, then checkpoint), and its commits wait for no disk. The file gets its write-ahead
    // log when it is finished, in a commit that puts the whole file on the disk.
    db_.execDML("PRAGMA journal_mode=MEMORY");
    // Read before the next line turns it off; otherwise the value restored at the end would be OFF
    // as well.
    synchronous_ = simpleCheckedQuery<int>(db_, "PRAGMA synchronous");
    db_.execDML("PRAGMA synchronous=OFF");
    // SQLite ignores this setting inside a transaction, so it must stand before BEGIN.
    db_.execDML("PRAGMA foreign_keys=ON");
    db_.execDML("BEGIN IMMEDIATE TRANSACTION");
    db_.execDML(featureFileSchemaScript());
    db_.execDML("COMMIT TRANSACTION");
}

// Reports a mismatch by returning false, after logging the details. A failing query, for instance
// because GlobalMetadata is absent, is caught and gives false too, so the constructor has one
// failure to handle. The versions are compared as text and must match exactly: major 2 with minor
// 1 is refused.
bool SQLiteHandler::checkSchema() {
    try {
        const auto type =
            simpleCheckedQuery<std::string>(db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaType'");
        if (type != kSchemaType) {
            VEXO_LOG_ERROR(logger_) << "Invalid SchemaType [" << type << "] expected [" << kSchemaType << "]";
            return false;
        }
        const auto major =
            simpleCheckedQuery<std::string>(db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaVersionMajor'");
        const auto minor =
            simpleCheckedQuery<std::string>(db_, "SELECT Value FROM GlobalMetadata WHERE Key='SchemaVersionMinor'");
        if (major != kSchemaVersionMajor || minor != kSchemaVersionMinor) {
            VEXO_LOG_ERROR(logger_) << "Invalid SchemaVersion [" << major << "." << minor << "] expected ["
                                    << kSchemaVersionMajor << "." << kSchemaVersionMinor << "]";
            return false;
        }
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Invalid format for writing tims features detected in " << shown_ << " reason "
                                << e.what();
        return false;
    }
    return true;
}

void SQLiteHandler::prepareStatements() {
    // Compares only the sizes with the enumerations; the order of the entries is not checked by
    // the compiler.
    static_assert(kStatementTexts.size() == kStatementCount && kChunkedTables.size() == kChunkedCount);
    for (std::size_t i = 0; i < kStatementCount; ++i) statements_[i] = db_.compileStatement(kStatementTexts[i]);
    for (std::size_t i = 0; i < kChunkedCount; ++i) {
        chunked_[i].prepare(db_, kChunkedTables[i].table, kChunkedTables[i].columns, kChunkedTables[i].count);
    }
}

// Maps each identifier to its row id, so that selecting an analysis already in the file reuses its
// row. If two rows share an identifier, the one read last stays in the map.
void SQLiteHandler::loadAnalyses() {
    CppSQLite3Query query = db_.execQuery("SELECT Id, AnalysisIdentifier FROM Analysis");
    for (; !query.eof(); query.nextRow()) analyses_[query.getStringField(1, "")] = query.getInt64Field(0);
}

// Makes an analysis current, inserting its row if the identifier is unknown, and replaces the
// three number maps with that analysis's rows. Feature, cluster and precursor numbers therefore
// need to be unique only within one analysis. The current analysis is kept without any reload
// unless force is set; an empty identifier throws.
void SQLiteHandler::selectAnalysis(const std::string& identifier, bool force) {
    if (identifier.empty()) VEXO_THROW(std::runtime_error("Invalid empty analysis identifier"));
    if (identifier == identifier_ && !force) return;
    const auto found = analyses_.find(identifier);
    if (found == analyses_.end()) {
        statements_[kInsertAnalysis].bindString(1, identifier);
        analysisId_ = execInsert(kInsertAnalysis);
        analyses_[identifier] = analysisId_;
    } else {
        analysisId_ = found->second;
    }
    identifier_ = identifier;
    // These queries bind analysisId_, so it must already hold the new analysis. Each call clears
    // its map first, which keeps numbers of the previous analysis from resolving.
    loadMap(kSelectClusters, clusters_);
    loadMap(kSelectFeatures, features_);
    loadMap(kSelectPrecursors, precursors_);
}

// Fills the map from number (column 1) to row id (column 0) for the current analysis. A number
// stored twice keeps the row id read last.
void SQLiteHandler::loadMap(Statement select, std::unordered_map<std::int64_t, std::int64_t>& map) {
    map.clear();
    auto& statement = statements_[select];
    statement.bindInt64(1, analysisId_);
    {
        CppSQLite3Query query = statement.execQuery();
        for (; !query.eof(); query.nextRow()) map[query.getInt64Field(1)] = query.getInt64Field(0);
    }
    // The query object has gone out of scope by now. The statement is reset because SQLite refuses
    // new bindings on one that is still being stepped, and the next selectAnalysis() binds it
    // again.
    statement.reset();
}

// Runs a statement whose parameters are already bound and returns the new row's id. SQLite keeps
// the last row id per connection, so it has to be read before another insert runs.
std::int64_t SQLiteHandler::execInsert(Statement statement) {
    statements_[statement].execDML();
    return db_.lastRowId();
}

// IMMEDIATE takes the write lock at once, so a competing writer shows up here and not at the first
// insert.
void SQLiteHandler::beginTransaction() { db_.execDML("BEGIN IMMEDIATE TRANSACTION"); }
void SQLiteHandler::commitTransaction() { db_.execDML("COMMIT TRANSACTION"); }
void SQLiteHandler::rollbackTransaction() { db_.execDML("ROLLBACK"); }

// Finishes the file: indices, commit, journal switch, checkpoint, close, in that order. It needs
// the transaction from beginTransaction() to be open, since SQLite rejects a COMMIT without one.
// On failure the connection is closed as well and the first error is rethrown, so the object
// cannot write afterwards in either case.
void SQLiteHandler::commitWithIndicesAndClose() {
    try {
        // Built from the finished tables, each index is one sort instead of a B-tree insert per row.
        for (const auto& statement : featureFileIndexStatements()) db_.execDML(statement);
        commitTransaction();
        if (journalToLog_) {
            db_.execDML("PRAGMA synchronous=" + std::to_string(synchronous_));
            // SQLite answers with the mode now in force and may keep the old one without raising
            // an error, so the answer has to be compared.
            const auto mode = simpleCheckedQuery<std::string>(db_, "PRAGMA journal_mode=WAL");
            if (mode != "wal") {
                const std::string text = "Cannot give " + shown_ + " its write-ahead log: journal mode " + mode;
                throw CppSQLite3Exception(CPPSQLITE_ERROR, text.c_str());
            }
            journalToLog_ = false;
        }
        putLogIntoFile();
    } catch (...) {
        try {
            // If the failure came after the commit, no transaction is open and SQLite rejects the
            // ROLLBACK. That second error is swallowed so that the first one reaches the caller.
            rollbackTransaction();
        } catch (...) {
            // the connection closes below either way
        }
        close();
        throw;
    }
    close();
    // Runs after the close because SQLite normally deletes the log when the last connection
    // closes; before that, its presence would say nothing.
    checkNoLogLeft();
}

void SQLiteHandler::putLogIntoFile() {
    // Rows in the log are the file's only once they are in it: a close that cannot checkpoint
    // (the file's name moved, another connection reads it) would leave them in a log that does
    // not go with the file.
    if (simpleCheckedQuery<std::string>(db_, "PRAGMA journal_mode") != "wal") return;
    // Returns one row: a busy flag, the pages in the log and the pages copied into the file. With
    // 1, 40 and 25 the error reads "25 of 40 pages written, another connection held it".
    CppSQLite3Query result = db_.execQuery("PRAGMA wal_checkpoint(TRUNCATE)");
    const int busy = result.getIntField(0);
    const int frames = result.getIntField(1);
    const int checkpointed = result.getIntField(2);
    // The three numbers are copied out first, as the row is gone once the query is finalized.
    result.finalize();
    if (busy != 0 || frames != checkpointed) {
        const std::string text = fmt::format(
            "Cannot finish {}: its write-ahead log could not be put into the file ({} of {} pages written{})", shown_,
            checkpointed, frames, busy != 0 ? ", another connection held it" : "");
        throw CppSQLite3Exception(CPPSQLITE_ERROR, text.c_str());
    }
}

// Accepts a log that is absent or an empty regular file, and throws for anything else under that
// name. It does not follow links, so even a link to nothing counts as left behind.
void SQLiteHandler::checkNoLogLeft() const {
    std::error_code ec;
    const std::filesystem::path log = path_.string() + "-wal";
    const auto status = std::filesystem::symlink_status(log, ec);
    if (!std::filesystem::exists(status)) return;
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(log, ec) == 0 && !ec) return;
    const std::string text = "Cannot finish " + shown_ + ": its write-ahead log '" + log.string() +
                             "' was left beside it with rows that are not in the file";
    throw CppSQLite3Exception(CPPSQLITE_ERROR, text.c_str());
}

// Statements go before the connection because sqlite3_close() refuses while some are not
// finalized. Each step catches its own exception, so one failure does not keep the rest from being
// released, and nothing escapes the noexcept function, which would end the program.
void SQLiteHandler::close() noexcept {
    for (auto& insert : chunked_) insert.finalize();
    for (auto& statement : statements_) {
        try {
            statement.finalize();
        } catch (...) {
        }
    }
    try {
        db_.close();
    } catch (...) {
    }
}

// Never returns, which is what lets lookup() dereference its iterator right after the check.
[[noreturn]] void SQLiteHandler::throwInvalid(const char* what, const std::string& number) const {
    VEXO_THROW(InvalidId(fmt::format("Invalid {} [{}] for analysis [{}]", what, number, identifier_)));
}

// Throws at the first NaN or infinity, naming the column and the row. SQLite would store a NaN as
// NULL without an error. The record argument is a callable and runs only on failure, so good rows
// do not pay for formatting the text.
template <std::size_t N, class Record>
void SQLiteHandler::checkFinite(const double (&values)[N], const char* const (&columns)[N],
                                const Record& record) const {
    for (std::size_t k = 0; k < N; ++k) {
        if (!std::isfinite(values[k])) {
            VEXO_THROW(NonFiniteValue(fmt::format("Refusing to write {} {} of {} to '{}': not a finite number.",
                                                  columns[k], values[k], record(), shown_)));
        }
    }
}

// Checks all values before binding the first. SQLite counts parameters from 1: for an MS/MS peak,
// first is 2, so MZ goes to parameter 2 and intensity to 3, after the peaklist id in 1.
template <std::size_t N, class Record>
void SQLiteHandler::bindFinite(CppSQLite3Statement& statement, int first, const double (&values)[N],
                               const char* const (&columns)[N], const Record& record) const {
    checkFinite(values, columns, record);
    for (std::size_t k = 0; k < N; ++k) statement.bindDouble(first + static_cast<int>(k), values[k]);
}

template <std::size_t N, class Record>
void SQLiteHandler::addFinite(ChunkedInsert& insert, const double (&values)[N], const char* const (&columns)[N],
                              const Record& record) const {
    checkFinite(values, columns, record);
    for (std::size_t k = 0; k < N; ++k) insert.add(values[k]);
}

// Runs one bulk insert and, if it throws, drops the rows, numbers and trace entries still waiting,
// so the next call starts with place 0 and no leftovers. Chunks already sent stay in the
// transaction; undoing them is up to the caller's rollback.
template <class F>
void SQLiteHandler::inChunks(F&& write) {
    try {
        write();
    } catch (...) {
        for (auto& insert : chunked_) insert.clear();
        pendingNumbers_.clear();
        pendingTraces_.clear();
        throw;
    }
}

// Accepts up to 9223372036854775807 and throws InvalidId from there on; the check is what makes
// the cast exact.
std::int64_t SQLiteHandler::checkedNumber(std::uint64_t number, const char* what) const {
    // Row numbers are signed 64-bit: a larger number would be stored as another one.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throwInvalid(what, std::to_string(number));
    }
    return static_cast<std::int64_t>(number);
}

// Turns a caller's number into a row id of the current analysis. A number neither loaded from the
// file nor inserted since throws InvalidId, so the parent row must come first.
std::int64_t SQLiteHandler::lookup(const std::unordered_map<std::int64_t, std::int64_t>& map, std::uint64_t number,
                                   const char* what) const {
    const auto found = map.find(checkedNumber(number, what));
    if (found == map.end()) throwInvalid(what, std::to_string(number));
    return found->second;
}

// Sends the waiting parent rows, records their row ids and then lets the children go. With numbers
// 501, 502, 503 waiting and 41 as the first row id, the map gets 501 to 41, 502 to 42 and 503 to
// 43, and a child holding place 2 belongs to row 43. The parents must go first, since their ids
// are not known earlier.
std::int64_t SQLiteHandler::sendParents(Chunked parents, std::unordered_map<std::int64_t, std::int64_t>& rowIds,
                                        Chunked children, std::size_t parentColumn) {
    const std::int64_t first = chunked_[parents].flush(db_);
    for (std::size_t k = 0; k < pendingNumbers_.size(); ++k) {
        rowIds[pendingNumbers_[k]] = first + static_cast<std::int64_t>(k);
    }
    // Places are taken from this vector's size, so clearing it makes the next chunk count from 0
    // again.
    pendingNumbers_.clear();
    chunked_[children].resolveParents(parentColumn, first);
    chunked_[children].sendChunks(db_);
    return first;
}

// Trace lines wait until here because a feature's row id exists only once its chunk is sent. An
// entry without a cluster id stands for the feature itself, one with it for a member cluster.
void SQLiteHandler::sendFeatures() {
    const std::int64_t first = sendParents(kFeatures, features_, kFeatureClusters, 1);
    // The row ids of a chunk are consecutive from its first one.
    for (const auto& t : pendingTraces_) {
        if (!t.clusterId) {
            VEXO_LOG_TRACE(logger_) << "Writing feature id " << t.feature;
        } else {
            VEXO_LOG_TRACE(logger_) << "Writing feature cluster, cluster id " << *t.clusterId << ", internalFeatureId "
                                    << first + t.place;
        }
    }
    pendingTraces_.clear();
}

void SQLiteHandler::insertClusters(const ClusterBatch& batch, bool writeRawPeaks) {
    inChunks([&] {
        auto& cluster = chunked_[kClusters];
        auto& rawPeak = chunked_[kRawPeaks];
        for (std::size_t i = 0; i < batch.size(); ++i) {
            VEXO_LOG_TRACE(logger_) << "Writing cluster id " << batch.id[i];
            const double values[] = {batch.mz[i],       batch.mzLower[i],       batch.mzUpper[i],
                                     batch.rt[i],       batch.rtLower[i],       batch.rtUpper[i],
                                     batch.mobility[i], batch.mobilityLower[i], batch.mobilityUpper[i],
                                     batch.intensity[i]};
            checkFinite(values, kClusterColumns, [&] { return fmt::format("cluster {}", batch.id[i]); });
            // The raw peaks point at their cluster's place in the chunk until its row id is known.
            const auto place = static_cast<std::int64_t>(pendingNumbers_.size());
            cluster.add(batch.id[i]);
            cluster.add(analysisId_);
            for (const double value : values) cluster.add(value);
            // Written even when writeRawPeaks is false, so the count does not depend on whether
            // the peaks themselves are stored.
            cluster.add(batch.rawPeakCount[i]);
            pendingNumbers_.push_back(batch.id[i]);
            if (writeRawPeaks) {
                const auto& peaks = batch.rawPeaks[i];
                for (std::size_t p = 0; p < peaks.size(); ++p) {
                    VEXO_LOG_TRACE(logger_) << "Writing raw peak for cluster id " << batch.id[i];
                    const double peak[] = {peaks.mz[p], peaks.rt[p], peaks.mobility[p], peaks.intensity[p]};
                    addFinite(rawPeak, peak, kRawPeakColumns,
                              [&] { return fmt::format("a raw peak of cluster {}", batch.id[i]); });
                    rawPeak.add(place);
                }
            }
            // Comes after this cluster's raw peaks are queued. Sending earlier would clear the
            // pending numbers, and the peaks' place would then point into the next chunk.
            if (cluster.full()) sendClusters();
        }
        // Sends the last, partly filled chunk and gives its raw peaks their row ids; only then may
        // the remaining peaks be flushed.
        sendClusters();
        rawPeak.flush(db_);
    });
}

// Writes each feature with its member clusters. Every cluster must already be in clusters_, from
// an earlier insertClusters() or from the file; an unknown one throws and ends the whole call.
void SQLiteHandler::insertFeatures(const std::vector<FeatureRow>& rows) {
    inChunks([&] {
        auto& feature = chunked_[kFeatures];
        auto& member = chunked_[kFeatureClusters];
        // Asked once per call, so that with tracing off no trace entries are collected.
        const bool trace = logger_.isEnabled(logging::Level::TRACE);
        for (const auto& f : rows) {
            const double values[] = {f.mz,       f.mzLower,       f.mzUpper,       f.rt,       f.rtLower, f.rtUpper,
                                     f.mobility, f.mobilityLower, f.mobilityUpper, f.intensity};
            checkFinite(values, kFeatureColumns, [&] { return fmt::format("feature {}", f.number); });
            const auto place = static_cast<std::int64_t>(pendingNumbers_.size());
            if (trace) pendingTraces_.push_back({f.number, std::nullopt, place});
            feature.add(f.number);
            feature.add(analysisId_);
            for (const double value : values) feature.add(value);
            feature.add(f.charge);
            feature.add(static_cast<std::int64_t>(f.clusters.size()));
            pendingNumbers_.push_back(f.number);
            for (const auto& entry : f.clusters) {
                if (trace) pendingTraces_.push_back({f.number, static_cast<std::int64_t>(entry.clusterId), place});
                const auto found = clusters_.find(entry.clusterId);
                if (found == clusters_.end()) throwInvalid("clusterId", std::to_string(entry.clusterId));
                const double intensity[] = {entry.isotopeIntensity};
                checkFinite(intensity, kFeatureClusterColumns,
                            [&] { return fmt::format("cluster {} of feature {}", entry.clusterId, f.number); });
                // The two ids differ in kind: the feature's is still a place in the chunk, to be
                // resolved by sendFeatures(), while the cluster's is its final row id.
                member.add(place);
                member.add(found->second);
                member.add(entry.isotopeIntensity);
                member.add(std::int64_t{entry.monoisotopic ? 1 : 0});
            }
            if (feature.full()) sendFeatures();
        }
        sendFeatures();
        member.flush(db_);
    });
}

void SQLiteHandler::insertPrecursors(const std::vector<algorithm::PrecursorInfo>& precursors) {
    inChunks([&] {
        auto& precursor = chunked_[kPrecursors];
        auto& frame = chunked_[kMsmsFrames];
        for (const auto& p : precursors) {
            VEXO_LOG_TRACE(logger_) << "Writing precursor info, id " << p.precursorId;
            // All numbers of the precursor row are checked before its first add(), so a refused
            // precursor leaves no half-filled row behind.
            const std::int64_t id = checkedNumber(p.precursorId, "precursorId");
            const auto record = [&] { return fmt::format("precursor {}", p.precursorId); };
            const double energyAndTime[] = {p.collisionEnergy, p.retentionTime};
            checkFinite(energyAndTime, kPrecursorColumns, record);
            const double isolation[] = {p.monoisotopicMz, p.isolationMz, p.isolationIndex, p.isolationWindow.first,
                                        p.isolationWindow.second};
            checkFinite(isolation, kIsolationColumns, record);
            std::int64_t parentFrame = 0;
            if (p.dorixInfo) {
                parentFrame = checkedNumber(p.dorixInfo->parentFrameId, "parentFrameId");
                const double mobility[] = {p.dorixInfo->peakMobility, p.dorixInfo->mobilityWindow.first,
                                           p.dorixInfo->mobilityWindow.second};
                checkFinite(mobility, kPrecursorMobilityColumns, record);
            }
            const auto place = static_cast<std::int64_t>(pendingNumbers_.size());
            precursor.add(id);
            precursor.add(analysisId_);
            for (const double value : energyAndTime) precursor.add(value);
            // Braces instead of a cast: the compiler rejects them if the field's type might not
            // fit into 64 signed bits.
            precursor.add(std::int64_t{p.charge});
            for (const double value : isolation) precursor.add(value);
            precursor.add(std::int64_t{p.fragmentationMode});
            if (p.dorixInfo) {
                precursor.add(parentFrame);
                precursor.add(p.dorixInfo->peakMobility);
                precursor.add(p.dorixInfo->mobilityWindow.first);
                precursor.add(p.dorixInfo->mobilityWindow.second);
            } else {
                // Stands for ParentFrameId, PrecursorPeakMobility and the two mobility bounds. The
                // row needs its full 15 values, 11 before this point and 4 here, or later values
                // would shift into the wrong columns.
                for (int k = 0; k < 4; ++k) precursor.addNull();
            }
            pendingNumbers_.push_back(id);
            if (p.dorixInfo) {
                for (const auto frameId : p.dorixInfo->msmsFrameIds) {
                    frame.add(checkedNumber(frameId, "frameId"));
                    // The precursor's place, replaced by its row id when its chunk is sent.
                    frame.add(place);
                }
            }
            if (precursor.full()) sendPrecursors();
        }
        sendPrecursors();
        frame.flush(db_);
    });
}

// Writes one row per pair, so a precursor with three features gives three rows. Both sides are
// existing rows, so their ids are looked up directly and no places are needed. A precursor with an
// empty feature list writes nothing and is not looked up.
void SQLiteHandler::insertAssignments(const PrecursorAssignments& assignments) {
    inChunks([&] {
        auto& mapping = chunked_[kFeaturePrecursors];
        for (const auto& [precursorId, featureNumbers] : assignments) {
            for (const auto number : featureNumbers) {
                mapping.add(lookup(features_, number, "featureId"));
                mapping.add(lookup(precursors_, precursorId, "precursorId"));
                if (mapping.full()) mapping.flush(db_);
            }
        }
        mapping.flush(db_);
    });
}

void SQLiteHandler::insertParameters(const ParameterRows& parameters, bool withAnalysis) {
    auto& parameter = statements_[kInsertParameter];
    for (const auto& [name, value] : parameters) {
        VEXO_LOG_TRACE(logger_) << "Writing processing parameter [" << name << "]=" << value;
        if (withAnalysis) {
            parameter.bindInt64(1, analysisId_);
        } else {
            // SQLite keeps bindings from one execution to the next, so without this NULL the row
            // could take the analysis id bound by an earlier call.
            parameter.bindNull(1);
        }
        parameter.bindString(2, name);
        parameter.bindString(3, value);
        execInsert(kInsertParameter);
    }
}

// Writes one peaklist with its peaks, then the charge states that refer to those peaks, then the
// links to precursors. Each step needs row ids from the one before, so the rows go one at a time
// and not in chunks. The precursors must have been inserted or loaded already.
void SQLiteHandler::insertMsmsPeaklist(const ChargeStateRows& chargeStates, const MsmsPeakRows& peaks,
                                       const std::vector<std::uint64_t>& precursorIds) {
    // Maps a peak's index to its row id for this call only, so charge states can refer only to
    // peaks passed along with them. If an index occurs twice, the later peak is the one found.
    std::unordered_map<std::uint64_t, std::int64_t> peakRows;
    std::optional<std::int64_t> peaklist;
    // A peaklist row is also made when there are precursors but no peaks, since the link rows need
    // it. With neither, the charge states are stored with a NULL peaklist.
    if (peaks.size() > 0 || !precursorIds.empty()) {
        peaklist = execInsert(kInsertPeaklist);
        auto& peak = statements_[kInsertMsmsPeak];
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            peak.bindInt64(1, *peaklist);
            const double values[] = {peaks.mz[i], peaks.intensity[i]};
            bindFinite(peak, 2, values, kMsmsPeakColumns,
                       [&] { return fmt::format("MS/MS peak {}", peaks.peakIndex[i]); });
            peakRows[peaks.peakIndex[i]] = execInsert(kInsertMsmsPeak);
        }
    }
    auto& state = statements_[kInsertChargeState];
    auto& link = statements_[kInsertChargeStatePeak];
    for (std::size_t i = 0; i < chargeStates.size(); ++i) {
        const double mz = chargeStates.mz[i];
        VEXO_LOG_TRACE(logger_) << "Writing charge state for MZ " << mz;
        const auto peakRow = [&](std::uint64_t index, const char* what) {
            const auto found = peakRows.find(index);
            if (found == peakRows.end()) {
                VEXO_THROW(InvalidId(fmt::format("Invalid {} [{}] for charge state with mz [{:.6f}] in analysis [{}]",
                                                 what, index, mz, identifier_)));
            }
            return found->second;
        };
        state.bindInt64(1, chargeStates.charge[i]);
        const double values[] = {mz, chargeStates.intensity[i]};
        bindFinite(state, 2, values, kChargeStateColumns,
                   [&] { return fmt::format("a charge state of charge {}", chargeStates.charge[i]); });
        if (peaklist) {
            state.bindInt64(4, *peaklist);
        } else {
            state.bindNull(4);
        }
        if (const auto& main = chargeStates.mainPeakIndex[i]) {
            state.bindInt64(5, peakRow(*main, "monositopic peakId"));
        } else {
            // A state without a main peak needs an explicit NULL, or it would keep the peak bound
            // for the state before it.
            state.bindNull(5);
        }
        // Kept in a variable because the link inserts below change the connection's last row id.
        const std::int64_t stateRow = execInsert(kInsertChargeState);
        for (const auto index : chargeStates.peakIndices[i]) {
            link.bindInt64(1, stateRow);
            link.bindInt64(2, peakRow(index, "peakId"));
            execInsert(kInsertChargeStatePeak);
        }
    }
    auto& toPrecursor = statements_[kInsertPeaklistPrecursor];
    for (const auto precursorId : precursorIds) {
        const std::int64_t precursorRow = lookup(precursors_, precursorId, "precursorId");
        if (peaklist) {
            toPrecursor.bindInt64(1, *peaklist);
        } else {
            toPrecursor.bindNull(1);
        }
        toPrecursor.bindInt64(2, precursorRow);
        execInsert(kInsertPeaklistPrecursor);
    }
}

}  // namespace vexo::io::timsfeature
