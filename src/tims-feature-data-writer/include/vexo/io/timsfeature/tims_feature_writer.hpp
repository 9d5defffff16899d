#pragma once
// The only writer of the feature file (".features", SQLite, schema "TIMS-FEATURE" 2.0).
//
//   #include "vexo/io/timsfeature/tims_feature_writer.hpp"   // target: tims-feature-data-writer
//
//   auto writer = TimsFeatureWriter::create(path, "/data/Sample_A.d");
//   writer.writeClusters(batch, true);    // clusters before the features that list them
//   writer.writeFeatures(features);
//   writer.writePrecursorInfos(precursors);
//   writer.writeFeaturePrecursorAssignments(assignments);
//   writer.finish();                      // indices, commit (or roll back after a failed write), close
//
// A new file gets the schema and the metadata rows, is written with its journal in memory (it
// is nobody's result before it is finished) and gets its write-ahead journal when finished; an
// existing file must carry the expected metadata and keeps its journal. The analysis row of the identifier is committed
// at once; everything written afterwards is one transaction until finish(). Program numbers (cluster ids, feature
// numbers, precursor numbers) are translated to row ids of the current analysis; a number not stored there raises
// InvalidId. A real value that is not finite (an m/z, time, mobility, isolation value or intensity) raises
// NonFiniteValue before anything of its record is written. A writer is used by one thread at a time.

#include "vexo/io/timsfeature/feature_records.hpp"

#include "vexo/algorithm/precursor_info.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::io::timsfeature {

/// A program number that has no row in the current analysis (or does not fit a row number).
class InvalidId : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A value that is not a finite number: the file never holds one. The text names the file, the
/// column, the record and the value.
class NonFiniteValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SQLiteHandler;

class TimsFeatureWriter {
public:
    /// Opens or creates the file and begins the writer's transaction. Throws
    /// CppSQLite3Exception for SQLite errors, std::runtime_error "Invalid sqlite format in <path>"
    /// for an existing file of another kind and "Invalid empty analysis identifier".
    /// `shownPath` is the path that log records and errors name, when `path` is a temporary that
    /// will be put there (empty: `path` itself). A `fileFd` not negative is a descriptor (left
    /// open) of the file that must be written: `path` is then opened only as that file
    /// (CppSQLite3DB::openForOneThreadAs).
    static TimsFeatureWriter create(const std::filesystem::path& path, const std::string& analysisIdentifier,
                                    const std::filesystem::path& shownPath = {}, int fileFd = -1);

    TimsFeatureWriter(TimsFeatureWriter&&) noexcept;
    TimsFeatureWriter& operator=(TimsFeatureWriter&&) noexcept;
    /// Finishes the file unless finish() ran; failures are logged at ERROR, never thrown.
    ~TimsFeatureWriter();

    // Every write operation marks the writer failed when it throws; finish() then rolls back.
    /// Clusters, and their raw peaks when asked.
    void writeClusters(const ClusterBatch& batch, bool writeRawPeaks);
    /// Features and their feature-cluster rows; every listed cluster must have been written.
    void writeFeatures(const std::vector<FeatureRow>& rows);
    /// Precursors and, with an ion-mobility part, their MS/MS frames.
    void writePrecursorInfos(const std::vector<algorithm::PrecursorInfo>& precursors);
    /// Feature-precursor rows, precursors in ascending order.
    void writeFeaturePrecursorAssignments(const PrecursorAssignments& assignments);
    /// Parameter rows; withAnalysis false stores NULL as their analysis.
    void writeProcessingParameters(const ParameterRows& parameters, bool withAnalysis);
    /// One MS/MS peak list with its peaks, charge states and precursor links.
    void writeMsmsPeaklist(const ChargeStateRows& chargeStates, const MsmsPeakRows& peaks,
                           const std::vector<std::uint64_t>& precursorIds);

    /// Builds the indices and commits (after a failed write: rolls back first and builds them
    /// in a transaction of their own), then closes the file.
    /// Throws the SQLite error of any of these steps (the file is closed anyway). Once only.
    void finish();
    /// True after a write operation has thrown.
    bool failed() const;

private:
    struct Impl;
    explicit TimsFeatureWriter(std::unique_ptr<Impl> impl);
    void finishQuietly() noexcept;
    std::unique_ptr<Impl> impl_;
};

/// A new writer on a UTF-8 path, its records naming `shownPath` when given; the factory the
/// MS/MS sink uses. Throws as create().
std::unique_ptr<TimsFeatureWriter> makeTimsFeatureWriter(const std::string& path, const std::string& analysisIdentifier,
                                                         const std::string& shownPath = {}, int fileFd = -1);

/// The schema script of a new file (tables, view, metadata rows).
const std::string& featureFileSchemaScript();
/// The index statements run when a writer finishes, in order.
const std::vector<std::string>& featureFileIndexStatements();

}  // namespace vexo::io::timsfeature
