#pragma once
// Test fixtures: "calibration.sqlite" stores written with plain SQL straight from
// the file format, independently of the calibration writer, so that readers and
// the writer can be checked against the format itself.
//
//   CalibrationStoreBuilder store(dir);                 // schema, WAL, three metadata rows
//   auto id = store.addState({"uuid-1", "nupf"});
//   store.setDigitizerConstants(id, 0.2, 150.0);
//   store.addFrameMzRow(id, 1, 1, {2.5e2, 1.6e7, 0.0, 0.0, 0.0});
//   store.mapFrameMz(id, 1, 1);

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

class CppSQLite3DB;

namespace vexo::io::calibration::testing {

/// One stored value of a coefficient column: NULL, an integer or a real.
using StoredValue = std::variant<std::monostate, std::int64_t, double>;

struct StateRow {
    std::string key;
    std::string source = "nupf";
    std::string dateTime = "2024-03-01T10:00:00.000+01:00";
    boost::optional<std::int64_t> positiveReferenceCalibratorId;
    boost::optional<std::int64_t> negativeReferenceCalibratorId;
    bool hasFrameCalibrators = false;
};

class CalibrationStoreBuilder {
public:
    /// Creates "<directory>/calibration.sqlite" with the schema (WAL journal, UTF-8).
    explicit CalibrationStoreBuilder(const boost::filesystem::path& directory);
    ~CalibrationStoreBuilder();
    CalibrationStoreBuilder(const CalibrationStoreBuilder&) = delete;
    CalibrationStoreBuilder& operator=(const CalibrationStoreBuilder&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    CppSQLite3DB& db() { return *db_; }

    void setGlobalMetadata(const std::string& key, const std::string& value);
    /// Inserts a CalibrationState row; returns its Id.
    std::int64_t addState(const StateRow& state);
    void setDigitizerConstants(std::int64_t state, double timebase, double delay);

    /// Model rows; coefficient columns C<i> are added to the table as needed.
    void addFrameMzRow(std::int64_t state, std::int64_t id, std::int64_t modelType,
                       const std::vector<StoredValue>& coefficients);
    void addTimsRow(std::int64_t state, std::int64_t id, std::int64_t modelType,
                    const std::vector<StoredValue>& coefficients);
    void addRefMzRow(std::int64_t state, std::int64_t id, std::int64_t modelType, double t1, double t2, double dC1,
                     double dC2, const std::vector<StoredValue>& coefficients);

    void mapFrameMz(std::int64_t state, std::int64_t frameId, std::int64_t calibrationId);
    void mapTims(std::int64_t state, std::int64_t frameId, std::int64_t calibrationId);
    /// Maps frames first ... last to one calibration row.
    void mapFrameMzRange(std::int64_t state, std::int64_t first, std::int64_t last, std::int64_t calibrationId);
    void mapTimsRange(std::int64_t state, std::int64_t first, std::int64_t last, std::int64_t calibrationId);

    void addCalibrationInfoText(std::int64_t state, char polarity, const std::string& key, const std::string& value);
    void addCalibrationInfoBlob(std::int64_t state, char polarity, const std::string& key,
                                const std::vector<unsigned char>& value);
    void addCalibrationInfoNull(std::int64_t state, char polarity, const std::string& key);

    /// Closes the connection (the WAL is checkpointed into the file).
    void close();

private:
    void addModelRow(const std::string& table, std::int64_t state, std::int64_t id, std::int64_t modelType,
                     const std::vector<double>& extra, const std::vector<std::string>& extraNames,
                     const std::vector<StoredValue>& coefficients);
    void ensureCoefficientColumns(const std::string& table, std::size_t count);

    boost::filesystem::path path_;
    std::unique_ptr<CppSQLite3DB> db_;
};

/// Doubles as the 8-byte little-endian BLOB of a list of reals.
std::vector<unsigned char> realsBlob(const std::vector<double>& values);
/// Strings each followed by a NUL byte.
std::vector<unsigned char> stringsBlob(const std::vector<std::string>& values);

/// A sample "TCA" type-2 mobility blob, written byte by byte.
std::vector<unsigned char> mobilityBlobType2(std::uint16_t ndelay, std::uint16_t ncycles, double vstart, double vend,
                                             double transitTime, double c0, double c1, double vmin, double vmax);

}  // namespace vexo::io::calibration::testing
