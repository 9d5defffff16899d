#pragma once
// Model tables: one m/z or mobility calibration as one row of a model type and
// coefficient columns C0, C1, ... (added to the table on demand), the row makers
// that turn transformators into rows and the row readers that turn rows back.
//
// The same layouts serve "calibration.sqlite" (RefMzCalibration,
// FrameMzCalibration, TimsCalibration, keyed by state and Id) and the analysis
// database (MzCalibration, TimsCalibration, keyed by Id).

#include "vexo/io/calibration/calibration_sqlite.hpp"

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/calibration/tims/transformator.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vexo::io::calibration {

/// One value of a model row: an integer or a real column.
using TrafoValue = std::variant<std::int64_t, double>;

/// A model row before insertion: the values fill the table's extra named columns
/// first, then C0, C1, ...
struct TrafoData {
    std::int64_t ModelType = 0;
    std::vector<TrafoValue> values;
};

/// m/z model types of the m/z tables.
struct MzModelType {
    enum type : std::int64_t { Tof = 1, TofHpc = 2, Dravik = 3, Ftms04 = 4, Ftms1356 = 5 };
};
/// Mobility model type of the TimsCalibration tables.
inline constexpr std::int64_t LinearVoltageRampModelType = 2;

/// Inserts rows into one model table, adding coefficient columns as rows need them.
class CalibrationTableWriter {
public:
    /// `extraColumnNames`: each name followed by a comma ("T1,T2,dC1,dC2,").
    CalibrationTableWriter(std::shared_ptr<CppSQLite3DB> db, std::string table, int numExtraColumns,
                           std::string extraColumnNames, bool withState);
    ~CalibrationTableWriter();
    CalibrationTableWriter(const CalibrationTableWriter&) = delete;
    CalibrationTableWriter& operator=(const CalibrationTableWriter&) = delete;

    /// Inserts (state, id, row); the state is bound only for tables with a state column.
    void writeRow(int stateId, std::int64_t id, const TrafoData& row);

    int coefficientColumnCount() const { return numCoefficientColumns_; }

private:
    void prepare();

    logging::Logger logger_;
    std::shared_ptr<CppSQLite3DB> db_;
    std::string table_;
    int numExtraColumns_;
    std::string extraColumnNames_;
    bool withState_;
    int numFixedColumns_;
    int numCoefficientColumns_ = 0;
    std::unique_ptr<CppSQLite3Statement> insert_;
};

/// Selects one row of a model table by Id. Result columns: 0 Id, 1 ModelType, the
/// extra columns, then C0, C1, ...
class CalibrationTableReader {
public:
    /// `extraSelect`: the extra columns with alias and trailing separator
    /// ("c.T1, c.T2, c.dC1, c.dC2, "). Throws std::runtime_error "Too few columns
    /// in table <name>" for a table without coefficient columns.
    CalibrationTableReader(std::shared_ptr<CppSQLite3DB> db, const std::string& table, int numExtraColumns,
                           const std::string& extraSelect, boost::optional<int> stateId);

    /// Runs the select for the Id; true when a row came back.
    bool readRow(std::int64_t id, CppSQLite3Query& query) const;

    int coefficientColumnCount() const { return numCoefficientColumns_; }

private:
    std::shared_ptr<CppSQLite3DB> db_;
    boost::optional<int> stateId_;
    int numFixedColumns_;
    int numCoefficientColumns_;
    BoundSql select_;  ///< up to the Id, which each read binds
};

/// The row of a frame m/z calibration. Time-of-flight transformators also hand out
/// their digitizer constants.
TrafoData makeMzTrafoData(const vexo::calibration::ICalibrationTransformator& transformator,
                          boost::optional<DigitizerConstants>& digitizerConstants);
/// The row of a mobility calibration.
TrafoData makeMobTrafoData(const vexo::calibration::tims::ITransformator& transformator);

/// Row readers: `query` stands on the row, `firstColumn` is the query column of C0.
std::unique_ptr<vexo::calibration::tims::ILinearVoltageRampBasedTransformator> getMobTrafoLvrT4T3(
    const CppSQLite3Query& query, int firstColumn);
vexo::calibration::ICalibrationTransformatorPtr getMzTrafoTof(const CppSQLite3Query& query, int firstColumn,
                                                              double digitizerDelay, double digitizerTimebase);
vexo::calibration::ICalibrationTransformatorPtr getMzTrafoTofHpc(const CppSQLite3Query& query, int firstColumn,
                                                                 double digitizerDelay, double digitizerTimebase);
vexo::calibration::ICalibrationTransformatorPtr getMzTrafoDravik(const CppSQLite3Query& query, int firstColumn);
vexo::calibration::ICalibrationTransformatorPtr getMzTrafoFtms04(const CppSQLite3Query& query, int firstColumn);
vexo::calibration::ICalibrationTransformatorPtr getMzTrafoFtms1356(const CppSQLite3Query& query, int firstColumn);

}  // namespace vexo::io::calibration
