#pragma once
// Library-internal pieces of the SQLite cache: acquisition keys, acquisition
// variables, the generator and the cache service. Not installed.

#include <vexo/io/ruv2sql/ruv2sql.hpp>
#include <vexo/io/ruv2sql/ruvlib/metadata_blocks.hpp>
#include <vexo/io/ruv2sql/transformator_from_blob.hpp>

#include <vexo/logging/logger.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <map>
#include <memory>

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexo::io::ruv2sql {

/// Schema version this library writes and accepts.
inline constexpr const char* kSchemaVersion = "1.6.2c";

/// Windows-1252 bytes to UTF-8; the five bytes the code page leaves undefined map to
/// the control characters of the same number.
std::string windows1252ToUtf8(const std::string& text);

/// Local time text with offset, e.g. 2019-06-06T22:00:00.000-01:30.
/// std::out_of_range "Time-zone offset > 23:59." beyond 1439 minutes; an invalid date
/// fails with the date library's error.
std::string utcToLocalTimeIso8601(std::uint16_t year, std::uint16_t month, std::uint16_t day, std::uint32_t hour,
                                  std::uint32_t minute, std::uint32_t second, std::uint32_t millisecond, int offset);

struct AcquisitionKey {
    int polarity = 0;
    int scanMode = 0;
    int acquisitionMode = 0;
    std::uint8_t msLevel = 0;
    bool operator==(const AcquisitionKey&) const = default;
};
std::string toString(const AcquisitionKey& key);

struct AcquisitionKeyHash {
    std::size_t operator()(const AcquisitionKey& key) const;
};

/// Cache ids 1, 2, 3 ... of acquisition keys in order of first appearance.
class AcquisitionKeyMap {
public:
    int getId(const AcquisitionKey& key);
    int find(const AcquisitionKey& key) const;
    const std::unordered_map<AcquisitionKey, int, AcquisitionKeyHash>& entries() const { return ids_; }

private:
    std::unordered_map<AcquisitionKey, int, AcquisitionKeyHash> ids_;
};

enum VariableType : int {
    kInteger = 0,
    kDouble = 1,
    kString = 2,
    kIntegerVector = 10,
    kDoubleVector = 11,
    kStringVector = 12,
    kDeclaredOnly = 255,
};

/// Permanent names and fixed cache ids of the variables every cache lists.
const std::vector<std::pair<std::string, int>>& builtInVariables();

struct VariableDescription {
    std::uint16_t index = 0;
    std::uint8_t typeByte = 0;
    bool isVector = false;
    std::string permanentName, displayGroupName, displayName, displayValueText, displayFormat, displayDimension;
};

struct VariableInfo {
    VariableType type = kDeclaredOnly;
    int cacheId = 0;
    VariableDescription description;
};

class VariableDescriptions {
public:
    VariableDescriptions(const std::vector<VariableDescription>& descriptions,
                         const std::vector<std::pair<std::string, int>>& builtIn, bool allVariables,
                         const std::set<std::string>& requested);

    boost::optional<VariableInfo> findByIndex(std::uint16_t index) const;
    boost::optional<VariableInfo> findByName(const std::string& permanentName) const;
    VariableType getVariableType(const std::string& permanentName) const;
    /// Entries in list order.
    const std::vector<VariableInfo>& list() const { return list_; }

private:
    void add(std::uint16_t index, VariableInfo info);

    vexo::logging::Logger logger_;
    std::unordered_map<std::uint16_t, std::size_t> byIndex_;
    std::vector<VariableInfo> list_;
};

struct Setting {
    int acquisitionKeyId = -1;
    boost::any value;
};

class VariableSettings {
public:
    VariableSettings(std::shared_ptr<const VariableDescriptions> descriptions,
                     std::shared_ptr<const AcquisitionKeyMap> keys, const VEXO::io::RUV::SEGMENT_CONDITION& segment);
    VariableSettings(std::shared_ptr<const VariableDescriptions> descriptions,
                     const VEXO::io::RUV::SPECTRUM_CONDITION& spectrum);

    void logSettings() const;
    const std::multimap<std::string, Setting>& settings() const { return settings_; }

private:
    template <class Elements, class Get>
    void readTable(const Elements& elements, std::initializer_list<VariableType> accepted, Get get);

    vexo::logging::Logger logger_;
    std::shared_ptr<const VariableDescriptions> descriptions_;
    std::shared_ptr<const AcquisitionKeyMap> keys_;
    int currentKeyId_ = -1;
    std::multimap<std::string, Setting> settings_;
};

/// Fills an empty, open database with the cache of a data set; a returned object
/// means a filled cache. The caller owns the transaction.
class CacheGenerator {
public:
    CacheGenerator(const boost::filesystem::path& mainFile, CppSQLite3DB& db, bool allVariables,
                   const std::set<std::string>& requested);
    CacheGenerator(const CacheGenerator&) = delete;
    CacheGenerator& operator=(const CacheGenerator&) = delete;

    static void insertAnyIntoSQLite(CppSQLite3Statement& statement, int column, VariableType type,
                                    const boost::any& value);

private:
    struct Pass;
    struct IndexWalk;
    struct ExtraPassNotes;

    void fillSqlCacheFromRuv(const boost::filesystem::path& mainFile, bool allVariables,
                             const std::set<std::string>& requested);
    // The steps of fillSqlCacheFromRuv, in the order it runs them.
    void mainPass(Pass& pass);
    void readInstrumentInfo(Pass& pass);
    void readAnalysisHeader(Pass& pass);
    void populateReferences(const VEXO::io::RUV::ANALYSIS_HEADER& header, Pass& pass);
    void addAnalysisProperties(const VEXO::io::RUV::ANALYSIS_HEADER& header,
                               const VEXO::io::RUV::AnalysisDescriptionBlock& description);
    void readCompressionInfo(Pass& pass);
    void afterMainPass(Pass& pass);
    void indexPass(Pass& pass);
    void indexEntry(Pass& pass, IndexWalk& walk, const VEXO::io::RUV::FILE_CONTAINER_INDEX_ENTRY& entry);
    void flushPendingSpectrum(Pass& pass, IndexWalk& walk);
    void extraPass(Pass& pass);
    void quickInfoRecord(Pass& pass, ExtraPassNotes& notes, const VEXO::io::RUV::QuickInfoRecord& record);
    void bindParent(Pass& pass, ExtraPassNotes& notes);
    void bindAcquisitionRange(Pass& pass, ExtraPassNotes& notes, const VEXO::io::RUV::QuickInfoRecord& record,
                              const AcquisitionKey& key, const std::vector<std::uint8_t>& blob);
    void storeReferencesAndKeys(Pass& pass);
    void variablePass(Pass& pass);
    /// Every file ends with its end resource and all three hold the same number of
    /// spectra; otherwise Ruv2SqlFileFormatError naming the files and their counts.
    void requireCompleteFiles(Pass& pass);
    void readSegmentCondition(RUVBlockedReader& ruv, const vexo::logging::Logger& vartab);
    void readSpectrumCondition(RUVBlockedReader& ruv, const vexo::logging::Logger& vartab);
    void finish(Pass& pass);
    void addProperty(const char* key, const std::string& value);
    void addProperty(const char* key, std::int64_t value);
    void copySegmentVariables(const VariableSettings& settings);
    void copySpectrumVariables(const VariableSettings& settings, std::uint32_t spectrumNumber);
    void insertSupportedVariables();

    vexo::logging::Logger logger_;
    CppSQLite3DB& db_;
    CppSQLite3Statement segAcqKeyInsert_;
    CppSQLite3Statement spectrumVariableInsert_;
    CppSQLite3Statement propertyInsert_;
    bool warnedSegmentDuplicate_ = false;
    bool warnedSpectrumDuplicate_ = false;
    std::shared_ptr<VariableDescriptions> descriptions_;
    std::shared_ptr<AcquisitionKeyMap> keys_;
    bool segmentSeen_ = false;
    int segment_ = 0;
};

}  // namespace vexo::io::ruv2sql

namespace vexo::sys {
class WorkDirectory;
}

namespace vexo::io::ruv2sql {

/// The descriptor of a partial cache file in the run's work directory, held while the file is
/// there (closing another descriptor of it would drop SQLite's locks).
class PartialFile {
public:
    /// `work`: the run's work directory that holds the partial file, kept while it is there.
    PartialFile(int fd, std::shared_ptr<vexo::sys::WorkDirectory> work) : fd_(fd), work_(std::move(work)) {}
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    /// Gives the file the mode an ordinary new file gets (0666 less the umask) when it becomes
    /// the cache (`ordinary`), else the temporary's 0600; false when that fails.
    bool giveMode(bool ordinary) const;

private:
    int fd_;
    std::shared_ptr<vexo::sys::WorkDirectory> work_;
};

/// Result of the cache service. `partial` is set when the cache is a partial file in the run's
/// work directory in use as a temporary cache; it must live as long as the connection.
struct OpenedCache {
    std::unique_ptr<CppSQLite3DB> db;
    boost::filesystem::path path;
    bool temporary = false;
    std::shared_ptr<PartialFile> partial;
};

/// Removes the partial cache files that the previous release made beside `cache`
/// ("analysis.sqlite.partial-<hex>", and their journals) whose creator is gone: those whose flock
/// can be taken. Files still locked are kept. Never throws.
void removeStalePartialFiles(const boost::filesystem::path& cache);

OpenedCache openOrCreateSqlCache(const boost::filesystem::path& path, const Ruv2Sql::VariablesPrefs& prefs);
bool isCompatibleSQLiteCache(CppSQLite3DB& db, bool allVariables, const std::unordered_set<std::string>& requested);
bool isConsistentSQLiteCache(CppSQLite3DB& db, const boost::filesystem::path& mainFile);
[[noreturn]] void throwConvertedCppSQLite3Exception(const CppSQLite3Exception& e);

}  // namespace vexo::io::ruv2sql
