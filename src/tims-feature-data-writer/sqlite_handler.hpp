#pragma once
// The connection behind a feature-file writer: schema creation and check, the prepared
// inserts, the translation of program numbers into row ids of the current analysis.

#include "chunked_insert.hpp"

#include "vexo/io/timsfeature/tims_feature_writer.hpp"

#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexo::io::timsfeature {

class SQLiteHandler {
public:
    /// Opens or creates the file, checks or creates its schema, prepares the statements and
    /// selects the analysis. Throws as TimsFeatureWriter::create.
    /// `shownPath`: the path records and errors name (empty: `path`); `fileFd`: see
    /// TimsFeatureWriter::create.
    SQLiteHandler(const std::filesystem::path& path, const std::string& analysisIdentifier,
                  const std::filesystem::path& shownPath = {}, int fileFd = -1);
    /// Closes without throwing (finalize and close errors are swallowed).
    ~SQLiteHandler();
    SQLiteHandler(const SQLiteHandler&) = delete;
    SQLiteHandler& operator=(const SQLiteHandler&) = delete;

    /// Makes `identifier` the current analysis (inserting its row when new) and reloads the maps.
    void selectAnalysis(const std::string& identifier, bool force);
    /// True when the metadata rows name the expected schema; logs the reason at ERROR otherwise.
    bool checkSchema();

    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction();
    /// Builds the indices in the open transaction and commits it; a file this handler created
    /// gets its write-ahead log. Every row is then put into the file itself and no log is left
    /// beside it, else CppSQLite3Exception says why. Then closes the connection, also when a step
    /// fails (after rolling back), and rethrows.
    void commitWithIndicesAndClose();
    /// Closes the connection (statements first); errors are swallowed.
    void close() noexcept;

    void insertClusters(const ClusterBatch& batch, bool writeRawPeaks);
    void insertFeatures(const std::vector<FeatureRow>& rows);
    void insertPrecursors(const std::vector<algorithm::PrecursorInfo>& precursors);
    void insertAssignments(const PrecursorAssignments& assignments);
    void insertParameters(const ParameterRows& parameters, bool withAnalysis);
    void insertMsmsPeaklist(const ChargeStateRows& chargeStates, const MsmsPeakRows& peaks,
                            const std::vector<std::uint64_t>& precursorIds);

    const std::string& analysisIdentifier() const { return identifier_; }

private:
    void putLogIntoFile();
    void checkNoLogLeft() const;
    enum Statement : std::size_t {
        kInsertAnalysis,
        kInsertChargeState,
        kInsertPeaklist,
        kInsertMsmsPeak,
        kInsertPeaklistPrecursor,
        kInsertChargeStatePeak,
        kInsertParameter,
        kSelectFeatures,
        kSelectClusters,
        kSelectPrecursors,
        kStatementCount
    };

    // The tables written in bulk, sent a chunk of rows at a time.
    enum Chunked : std::size_t {
        kClusters,
        kRawPeaks,
        kFeatures,
        kFeatureClusters,
        kPrecursors,
        kMsmsFrames,
        kFeaturePrecursors,
        kChunkedCount
    };

    void createSchema();
    /// Sends the buffered rows of table `parents` (clusters, features, precursors), records the
    /// row id of each pending number in `rowIds`, and sends the rows of table `children` (raw
    /// peaks, member rows, frame rows) that can go now that column `parentColumn` is known.
    /// Returns the row id of the first parent sent (the others follow it one by one).
    std::int64_t sendParents(Chunked parents, std::unordered_map<std::int64_t, std::int64_t>& rowIds, Chunked children,
                             std::size_t parentColumn);
    void sendClusters() { sendParents(kClusters, clusters_, kRawPeaks, 5); }
    /// Sends the buffered features and writes their TRACE records, which name the row ids.
    void sendFeatures();
    void sendPrecursors() { sendParents(kPrecursors, precursors_, kMsmsFrames, 2); }
    /// Runs `write`; when it throws, the buffered rows are dropped before the error goes on.
    template <class F>
    void inChunks(F&& write);
    void prepareStatements();
    void loadAnalyses();
    void loadMap(Statement select, std::unordered_map<std::int64_t, std::int64_t>& map);
    std::int64_t execInsert(Statement statement);
    std::int64_t lookup(const std::unordered_map<std::int64_t, std::int64_t>& map, std::uint64_t number,
                        const char* what) const;
    std::int64_t checkedNumber(std::uint64_t number, const char* what) const;
    [[noreturn]] void throwInvalid(const char* what, const std::string& number) const;
    /// Binds the values to the parameters from `first` on, after checking that all are finite;
    /// `columns` names them ("<Table>.<Column>"), `record()` the record they belong to.
    template <std::size_t N, class Record>
    void bindFinite(CppSQLite3Statement& statement, int first, const double (&values)[N],
                    const char* const (&columns)[N], const Record& record) const;
    /// The same check, the values then added to the row being built in `insert`.
    template <std::size_t N, class Record>
    void addFinite(ChunkedInsert& insert, const double (&values)[N], const char* const (&columns)[N],
                   const Record& record) const;
    template <std::size_t N, class Record>
    void checkFinite(const double (&values)[N], const char* const (&columns)[N], const Record& record) const;

    logging::Logger logger_;
    CppSQLite3DB db_;
    std::filesystem::path path_;
    /// What records and errors call the file: the final path of a run's temporary.
    std::string shown_;
    /// Set while a file created here is written with its journal in memory.
    bool journalToLog_ = false;
    /// The connection's synchronous setting, restored for the commit that ends such a file.
    int synchronous_ = 2;
    std::int64_t analysisId_ = -1;
    std::string identifier_;
    std::unordered_map<std::string, std::int64_t> analyses_;
    std::unordered_map<std::int64_t, std::int64_t> features_;
    std::unordered_map<std::int64_t, std::int64_t> clusters_;
    std::unordered_map<std::int64_t, std::int64_t> precursors_;
    std::array<CppSQLite3Statement, kStatementCount> statements_;
    std::array<ChunkedInsert, kChunkedCount> chunked_;
    /// Program numbers of the buffered parent rows (clusters, features, precursors), in order.
    std::vector<std::int64_t> pendingNumbers_;
    /// The TRACE records of the buffered features, while TRACE is on: the feature number, and per
    /// member the cluster id with the feature's place in the chunk (its row id is known once sent).
    struct FeatureTrace {
        std::int64_t feature;
        std::optional<std::int64_t> clusterId;
        std::int64_t place;
    };
    std::vector<FeatureTrace> pendingTraces_;
};

}  // namespace vexo::io::timsfeature
