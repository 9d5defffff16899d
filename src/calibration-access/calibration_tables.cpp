/*
 * Carries calibration constants between transformator objects and table rows. For writing, a maker
 * flattens a transformator into a model type and an ordered list of values, which
 * CalibrationTableWriter binds to the table's extra columns and then to C0, C1 and so on, widening
 * the table when a row is longer. For reading, CalibrationTableReader fetches a row by id and a
 * getter rebuilds the transformator from the fields starting at index f. The position of a value
 * is its only label, so a maker and its getter have to change together. The digitizer constants of
 * TOF data travel outside the row.
 */
#include "vexo/io/calibration/calibration_tables.hpp"

#include "vexo/io/calibration/corrupt_data_error.hpp"

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/interfaces/constants.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/numeric/conversion/cast.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace vexo::io::calibration {

namespace cal = vexo::calibration;
namespace tims = vexo::calibration::tims;

// ---------------------------------------------------------------------------------------------------------------
// Writing rows

namespace {

/// Binds the values of a row one after another, refusing more values than the
/// statement has columns for.
class InsertCalibrationVisitor {
public:
    InsertCalibrationVisitor(CppSQLite3Statement& statement, int firstParameter, int maxValues)
        : statement_(statement), next_(firstParameter), maxValues_(maxValues) {}

    // Separate overloads keep integers and reals apart in the store: the coefficient columns have
    // no declared type, so SQLite keeps each value in the type it was bound with.
    void operator()(std::int64_t value) {
        checkMaxNumCoeffs();
        statement_.bindInt64(next_++, value);
        ++bound_;
    }
    void operator()(double value) {
        checkMaxNumCoeffs();
        statement_.bindDouble(next_++, value);
        ++bound_;
    }
    int nextParameter() const { return next_; }

private:
    void checkMaxNumCoeffs() const {
        // Runs before each bind and counts values, not parameter numbers, since next_ starts
        // behind the fixed columns. With maxValues_ 5 the sixth value throws.
        if (bound_ >= maxValues_)
            VEXO_THROW(std::runtime_error(fmt::format("Max number {} of coeffs reached.", maxValues_)));
    }

    CppSQLite3Statement& statement_;
    int next_;
    int maxValues_;
    int bound_ = 0;
};

int tableColumnCount(CppSQLite3DB& db, const std::string& table) {
    CppSQLite3Table info = db.getTable("PRAGMA TABLE_INFO(" + table + ");");
    return info.numRows();
}

}  // namespace

// The fixed columns are Id and ModelType, preceded by CalibrationState if withState is set. The
// table must exist already, because its columns are counted here.
CalibrationTableWriter::CalibrationTableWriter(std::shared_ptr<CppSQLite3DB> db, std::string table, int numExtraColumns,
                                               std::string extraColumnNames, bool withState)
    : logger_(logging::Logger::getLogger("vexo.io.tims.WmxWriter.CalibrationTableWriter")),
      db_(std::move(db)),
      table_(std::move(table)),
      numExtraColumns_(numExtraColumns),
      extraColumnNames_(std::move(extraColumnNames)),
      withState_(withState),
      numFixedColumns_(withState ? 3 : 2) {
    // Whatever is neither fixed nor extra is taken for a coefficient. RefMzCalibration starts with
    // 8 columns; less 4 extra ones (T1, T2, dC1, dC2) and 3 fixed ones, that leaves 1, C0. Uses
    // db_ because the parameter has been moved from.
    numCoefficientColumns_ = tableColumnCount(*db_, table_) - numExtraColumns_ - numFixedColumns_;
}

// Finalizing may throw, and an exception leaving a destructor would end the process, so it is
// logged instead.
CalibrationTableWriter::~CalibrationTableWriter() {
    try {
        if (insert_) insert_->finalize();
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "In ~(): std::exception: " << e.what();
    } catch (...) {
        VEXO_LOG_ERROR(logger_) << "In ~(): caught an exception.";
    }
}

void CalibrationTableWriter::prepare() {
    std::string sql = "INSERT INTO " + table_ + " (";
    if (withState_) sql += "CalibrationState,";
    // The first coefficient name follows directly, so extraColumnNames_ has to end with a comma
    // unless it is empty.
    sql += "Id,ModelType," + extraColumnNames_;
    // Relies on the coefficient columns being named C0, C1 and so on without a gap, as writeRow
    // adds them.
    for (int i = 0; i < numCoefficientColumns_; ++i) sql += (i ? ",C" : "C") + std::to_string(i);
    sql += ") VALUES (";
    const int columns = numFixedColumns_ + numExtraColumns_ + numCoefficientColumns_;
    for (int i = 0; i < columns; ++i) sql += i ? ",?" : "?";
    sql += ")";
    VEXO_LOG_TRACE(logger_) << sql;
    insert_ = std::make_unique<CppSQLite3Statement>(db_->compileStatement(sql));
}

// The first numExtraColumns_ values of the row fill the extra columns and the rest fill C0
// onwards. A row longer than the table widens it; a shorter one is padded with NULL.
void CalibrationTableWriter::writeRow(int stateId, std::int64_t id, const TrafoData& row) {
    const int needed = static_cast<int>(row.values.size()) - numExtraColumns_;
    bool columnsChanged = false;
    if (needed > numCoefficientColumns_) {
        // Another writer may have added columns since they were counted (it held the write lock
        // meanwhile): count them again before adding the missing ones.
        const int current = tableColumnCount(*db_, table_) - numExtraColumns_ - numFixedColumns_;
        // If 1 column was counted, another writer has made it 5 and this row needs 5, nothing is
        // added below, but the statement still names only C0 and must be prepared again. Without
        // the new count, adding C1 would fail as a duplicate column.
        columnsChanged = current != numCoefficientColumns_;
        numCoefficientColumns_ = current;
    }
    for (int i = numCoefficientColumns_; i < needed; ++i) {
        const std::string sql = "ALTER TABLE " + table_ + " ADD COLUMN C" + std::to_string(i);
        VEXO_LOG_TRACE(logger_) << sql;
        db_->execDML(sql);
        numCoefficientColumns_ = i + 1;
        columnsChanged = true;
    }
    // An existing statement names the columns of the time it was prepared, so it is kept only
    // while their number stays the same.
    if (!insert_ || columnsChanged) prepare();

    CppSQLite3Statement& insert = *insert_;
    int parameter = 1;
    // The order of the binds has to follow the column order in prepare: state, id, model type,
    // extra columns, coefficients.
    if (withState_) insert.bindInt64(parameter++, stateId);
    insert.bindInt64(parameter++, id);
    insert.bindInt64(parameter++, row.ModelType);
    InsertCalibrationVisitor visitor(insert, parameter, numExtraColumns_ + numCoefficientColumns_);
    // The visitor is passed as an lvalue, so its position carries over from one value to the next.
    for (const TrafoValue& value : row.values) std::visit(visitor, value);
    const int columns = numFixedColumns_ + numExtraColumns_ + numCoefficientColumns_;
    // SQLite keeps bindings from one run of a statement to the next, so without these NULLs a
    // short row would inherit the tail of a longer one before it. With a state, 5 coefficient
    // columns and 3 values, parameters 4 to 6 hold the values and 7 and 8 become NULL.
    for (int p = visitor.nextParameter(); p <= columns; ++p) insert.bindNull(p);
    insert.execDML();
}

// ---------------------------------------------------------------------------------------------------------------
// Reading rows

CalibrationTableReader::CalibrationTableReader(std::shared_ptr<CppSQLite3DB> db, const std::string& table,
                                               int numExtraColumns, const std::string& extraSelect,
                                               boost::optional<int> stateId)
    : db_(std::move(db)), stateId_(stateId), numFixedColumns_(stateId ? 3 : 2) {
    const int columns = tableColumnCount(*db_, table);
    // At least one column beyond the fixed ones is required; a missing table has 0 and fails here
    // too.
    if (columns < numFixedColumns_ + 1) VEXO_THROW(std::runtime_error("Too few columns in table " + table));
    numCoefficientColumns_ = columns - numFixedColumns_ - numExtraColumns;
    // The result holds Id at index 0, ModelType at 1, then the extra columns, then the
    // coefficients, so those start at 2 plus the number of extra columns. The state only filters
    // and is not selected. extraSelect must end with a comma unless empty, and can use the alias
    // c.
    std::string select = "SELECT c.Id, c.ModelType, " + extraSelect;
    for (int i = 0; i < numCoefficientColumns_; ++i) select += (i ? ", c.C" : "c.C") + std::to_string(i);
    select += " FROM " + table;
    // Ends just before the id, which readRow appends as a bound value on each call.
    select_ = stateId_ ? BoundSql(select + " c WHERE c.CalibrationState=") + BoundSql::value(std::int64_t{*stateId_}) +
                             " AND c.Id = "
                       : BoundSql(select + " c WHERE c.Id = ");
}

// Leaves query on the row found, and false means that there is none. The query owns its statement,
// so it outlives the one compiled here.
bool CalibrationTableReader::readRow(std::int64_t id, CppSQLite3Query& query) const {
    query = (select_ + BoundSql::value(id)).compile(*db_).execQueryOwningStatement();
    return !query.eof() && !query.fieldIsNull(0);
}

// ---------------------------------------------------------------------------------------------------------------
// Row makers

namespace {

// An HPC transformator wraps a TOF one. The physical and functional constants come from the
// wrapped one, and the wrapper adds only its polynomial.
TrafoData makeMzTrafoDataTof(const cal::ICalibrationTransformator& transformator,
                             boost::optional<DigitizerConstants>& digitizerConstants) {
    const auto* hpc = dynamic_cast<const cal::ICalibrationTransformatorHPC*>(&transformator);
    const cal::ICalibrationTransformator* tof = &transformator;
    if (hpc != nullptr) {
        tof = hpc->GetDecoratedTransformator();
        if (tof == nullptr) VEXO_THROW(std::runtime_error("HPC transformator without decorated transformator."));
    }
    const auto physical =
        boost::dynamic_pointer_cast<cal::ICalibrationConstantsPhysicalTOF>(tof->GetPhysicalConstants());
    if (!physical) VEXO_THROW(std::runtime_error("No TOF physical constants available."));
    digitizerConstants = DigitizerConstants{physical->GetTimeBase(), physical->GetTimeDelay()};

    // Asks the wrapped transformator, so the branches below go by its type and not by the
    // wrapper's.
    const int strategy = tof->GetTransformatorType();
    const auto functional = tof->GetFunctionalConstants();
    TrafoData row;
    if (strategy == 1 || strategy == 9) {
        const auto tof1 = boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTOF1>(functional);
        if (!tof1) VEXO_THROW(std::runtime_error("Expected TOF1 functional constants."));
        // A wrapper with HPC switched off is stored as a plain TOF row, without its polynomial.
        if (hpc != nullptr && hpc->GetUseHpc()) {
            const auto polynomial = hpc->GetPolynomial();
            if (!polynomial) VEXO_THROW(std::runtime_error("HPC transformator without polynomial."));
            const std::vector<double> coefficients = polynomial->GetCoefficients();
            row.ModelType = MzModelType::TofHpc;
            // getMzTrafoTofHpc reads this order back: three TOF constants, four polynomial
            // parameters, the number of coefficients at offset 7 and the coefficients from offset
            // 8. With 3 coefficients the row has 11 values.
            row.values = {tof1->GetC0(),
                          tof1->GetC1(),
                          tof1->GetC2(),
                          polynomial->GetC0(),
                          polynomial->GetC2(),
                          polynomial->GetMinMass(),
                          polynomial->GetMaxMass(),
                          static_cast<std::int64_t>(coefficients.size())};
            for (double c : coefficients) row.values.emplace_back(c);
        } else {
            row.ModelType = MzModelType::Tof;
            // The zeros stand where a TOF2 row has its cubic constant and shift; getMzTrafoTof
            // takes two zeros there as the sign of a quadratic calibration.
            row.values = {tof1->GetC0(), tof1->GetC1(), tof1->GetC2(), 0.0, 0.0};
        }
        return row;
    }
    if (strategy == 12 || strategy == 13) {
        // The wrapper alone is enough to refuse, even with HPC switched off.
        if (hpc != nullptr) VEXO_THROW(std::runtime_error("TOF2+HPC not supported."));
        const auto tof2 = boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTOF2>(functional);
        const auto shift =
            boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalComputationShift>(functional);
        if (!tof2 || !shift) VEXO_THROW(std::runtime_error("Expected TOF2 functional constants."));
        row.ModelType = MzModelType::Tof;
        // The shift goes in fifth place and comes back as c4 in getMzTrafoTof.
        row.values = {tof2->GetC0(), tof2->GetC1(), tof2->GetC2(), tof2->GetC3(), shift->GetShift()};
        return row;
    }
    VEXO_THROW(std::invalid_argument(fmt::format("tof m/z transformator strategy {} not supported yet.", strategy)));
}

TrafoData makeMzTrafoDataDravik(const cal::ICalibrationTransformator& transformator) {
    const auto functional =
        boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalDravik>(transformator.GetFunctionalConstants());
    if (!functional) VEXO_THROW(std::runtime_error("No Dravik functional constants available."));
    TrafoData row;
    row.ModelType = MzModelType::Dravik;
    // Offsets 0 to 2 are functional and 3 and 4 physical, as getMzTrafoDravik expects. Linear and
    // quadratic calibrations share one model type, and C2 tells them apart.
    row.values = {functional->GetC0(), functional->GetC1(), functional->GetC2()};
    const auto physical =
        boost::dynamic_pointer_cast<cal::ICalibrationConstantsPhysicalDravik>(transformator.GetPhysicalConstants());
    if (!physical) VEXO_THROW(std::runtime_error("No Dravik pysical constants available."));
    row.values.emplace_back(physical->GetBeginRawMass());
    row.values.emplace_back(physical->GetMeasurementsPerRawMass());
    return row;
}

// The two functional variants have different lengths, 4 and 5 values, so the three physical values
// appended at the end start at offset 4 or 5. ModelType records which layout applies.
TrafoData makeMzTrafoDataFtms(const cal::ICalibrationTransformator& transformator) {
    const auto functional = transformator.GetFunctionalConstants();
    TrafoData row;
    if (const auto f04 = boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalFTMS04>(functional)) {
        row.ModelType = MzModelType::Ftms04;
        // The conversions to std::int64_t select the integer alternative of the value, so that the
        // modes are stored as integers.
        row.values = {std::int64_t{f04->GetCalibMode()}, f04->GetBeta(), f04->GetFreqHigh(),
                      std::int64_t{f04->GetFtmsRawMode()}};
    } else if (const auto f1356 =
                   boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalFTMS1356>(functional)) {
        row.ModelType = MzModelType::Ftms1356;
        row.values = {std::int64_t{f1356->GetCalibMode()}, f1356->GetAlpha(), f1356->GetBeta(), f1356->GetFreqHigh(),
                      std::int64_t{f1356->GetFtmsRawMode()}};
    } else {
        VEXO_THROW(std::invalid_argument("No FTMS functional constants available."));
    }
    const auto physical =
        boost::dynamic_pointer_cast<cal::ICalibrationConstantsPhysicalFTMS>(transformator.GetPhysicalConstants());
    if (!physical) VEXO_THROW(std::runtime_error("No FTMS pysical constants available."));
    row.values.emplace_back(physical->GetFreqLow());
    row.values.emplace_back(physical->GetFreqWidth());
    row.values.emplace_back(std::int64_t{physical->GetSize()});
    return row;
}

}  // namespace

// Sets digitizerConstants for the TOF strategies only; for 2 and 3 it keeps what the caller put
// in. A strategy without a row layout throws std::invalid_argument.
TrafoData makeMzTrafoData(const cal::ICalibrationTransformator& transformator,
                          boost::optional<DigitizerConstants>& digitizerConstants) {
    const int strategy = transformator.GetTransformatorType();
    switch (strategy) {
        case 1:
        case 9:
        case 12:
        case 13: return makeMzTrafoDataTof(transformator, digitizerConstants);
        case 2: return makeMzTrafoDataDravik(transformator);
        case 3: return makeMzTrafoDataFtms(transformator);
        default:
            VEXO_THROW(
                std::invalid_argument(fmt::format("m/z transformator strategy {} not supported yet.", strategy)));
    }
}

TrafoData makeMobTrafoData(const tims::ITransformator& transformator) {
    const int strategy = transformator.getStrategy();
    if (strategy != tims::LinearVoltageRampStrategy) {
        VEXO_THROW(
            std::invalid_argument(fmt::format("mobility transformator strategy {} not supported yet.", strategy)));
    }
    // A reference cast, so an object that reports this strategy without having the interface
    // throws std::bad_cast.
    const auto& lvr = dynamic_cast<const tims::ILinearVoltageRampBasedTransformator&>(transformator);
    const tims::LinearVoltageRamp ramp = lvr.getVoltageRamp();
    TrafoData row;
    row.ModelType = LinearVoltageRampModelType;
    // getMobTrafoLvrT4T3 reads these six values at offsets 0 to 5 and the coefficients from offset
    // 6.
    row.values = {std::int64_t{ramp.ndelay}, std::int64_t{ramp.ncycles},   ramp.vstart, ramp.vend,
                  lvr.getTransitTime(),      std::int64_t{lvr.getDegree()}};
    for (double c : lvr.getCoefficients()) row.values.emplace_back(c);
    return row;
}

// ---------------------------------------------------------------------------------------------------------------
// Row readers

namespace {

// A NULL field, such as the writer's padding in unused coefficient columns, reads as 0 in both
// helpers.
double real(const CppSQLite3Query& query, int column) { return query.getFloatField(column, 0.0); }
std::int64_t integer(const CppSQLite3Query& query, int column) { return query.getInt64Field(column, 0); }

}  // namespace

std::unique_ptr<tims::ILinearVoltageRampBasedTransformator> getMobTrafoLvrT4T3(const CppSQLite3Query& query, int f) {
    // numeric_cast throws for a value outside 0 to 65535, where a plain cast would turn 70000 into
    // 4464 unnoticed.
    const auto ndelay = boost::numeric_cast<std::uint16_t>(integer(query, f + 0));
    const auto ncycles = boost::numeric_cast<std::uint16_t>(integer(query, f + 1));
    const double vstart = real(query, f + 2);
    const double vend = real(query, f + 3);
    const double transitTime = real(query, f + 4);
    const auto degree = boost::numeric_cast<std::uint16_t>(integer(query, f + 5));
    // Checked before the coefficients are read, because the four fields taken below are the layout
    // for degree 1 only.
    if (degree != 1) VEXO_THROW(CorruptDataError("LVR: unsupported degree != 1."));
    const tims::LinearVoltageRamp ramp(ndelay, ncycles, vstart, vend);
    return tims::makeLinearVoltageRampBasedTransformator(ramp, transitTime, real(query, f + 6), real(query, f + 7),
                                                         real(query, f + 8), real(query, f + 9));
}

// Takes the delay before the timebase, the reverse of their order in DigitizerConstants. Both are
// doubles, so the compiler would not notice a swap.
cal::ICalibrationTransformatorPtr getMzTrafoTof(const CppSQLite3Query& query, int f, double digitizerDelay,
                                                double digitizerTimebase) {
    const double c0 = real(query, f), c1 = real(query, f + 1), c2 = real(query, f + 2);
    const double c3 = real(query, f + 3), c4 = real(query, f + 4);
    const auto physical = cal::makeConstantsPhysicalTOF(digitizerDelay, digitizerTimebase);
    // One model type covers both forms. Either value being nonzero calls for the cubic one, so a
    // TOF2 row whose cubic constant and shift are both 0 comes back as quadratic.
    if (c3 != 0.0 || c4 != 0.0) {
        return cal::makeTransformatorTOF2Cubic(cal::makeConstantsFunctionalTOF2(c0, c1, c2, c3, c4), physical);
    }
    return cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(c0, c1, c2), physical);
}

cal::ICalibrationTransformatorPtr getMzTrafoTofHpc(const CppSQLite3Query& query, int f, double digitizerDelay,
                                                   double digitizerTimebase) {
    const auto base = cal::makeTransformatorTOFQuadratic(
        cal::makeConstantsFunctionalTOF1(real(query, f), real(query, f + 1), real(query, f + 2)),
        cal::makeConstantsPhysicalTOF(digitizerDelay, digitizerTimebase));
    const std::int64_t n = integer(query, f + 7);
    // Fields left after the eight leading values. With f = 2 and 13 fields there is room for 3
    // coefficients, and a stored count of 4 throws. Checking before reserve also keeps a damaged
    // count from asking for a huge allocation.
    const std::int64_t available = static_cast<std::int64_t>(query.numFields()) - f - 8;
    if (n < 0 || n > available) {
        VEXO_THROW(CorruptDataError(fmt::format("HPC coefficient count {} does not fit the row", n)));
    }
    std::vector<double> coefficients;
    coefficients.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) coefficients.push_back(real(query, f + 8 + static_cast<int>(i)));
    // Offsets 3 to 6 hold the polynomial's C0, C2, minimum mass and maximum mass, in the order the
    // maker wrote them.
    const auto polynomial = cal::makeCalibrationPolynomialHPC(coefficients, real(query, f + 3), real(query, f + 4),
                                                              real(query, f + 5), real(query, f + 6));
    return cal::makeTransformatorHPC(base, polynomial);
}

cal::ICalibrationTransformatorPtr getMzTrafoDravik(const CppSQLite3Query& query, int f) {
    const double c2 = real(query, f + 2);
    const auto functional = cal::makeConstantsFunctionalDravik(real(query, f), real(query, f + 1), c2);
    const auto physical = cal::makeConstantsPhysicalDravik(real(query, f + 3), real(query, f + 4));
    // Exactly 0 means linear, which is also what a NULL in that column gives.
    return c2 != 0.0 ? cal::makeTransformatorDravikQuadratic(functional, physical)
                     : cal::makeTransformatorDravikLinear(functional, physical);
}

cal::ICalibrationTransformatorPtr getMzTrafoFtms04(const CppSQLite3Query& query, int f) {
    // The arguments are not in row order: the calibration mode is stored first but passed third,
    // after beta and the high frequency.
    const auto functional =
        cal::makeConstantsFunctionalFTMS04(real(query, f + 1), real(query, f + 2), static_cast<int>(integer(query, f)),
                                           static_cast<int>(integer(query, f + 3)));
    const auto physical =
        cal::makeConstantsPhysicalFTMS(real(query, f + 4), real(query, f + 5), static_cast<int>(integer(query, f + 6)));
    return cal::makeTransformatorFTMS04(functional, physical);
}

cal::ICalibrationTransformatorPtr getMzTrafoFtms1356(const CppSQLite3Query& query, int f) {
    // Here too the mode is stored first but passed after the real constants. Alpha at offset 1
    // shifts each later field one place compared with the FTMS04 row, so the physical values start
    // at offset 5.
    const auto functional = cal::makeConstantsFunctionalFTMS1356(
        real(query, f + 1), real(query, f + 2), real(query, f + 3), static_cast<int>(integer(query, f)),
        static_cast<int>(integer(query, f + 4)));
    const auto physical =
        cal::makeConstantsPhysicalFTMS(real(query, f + 5), real(query, f + 6), static_cast<int>(integer(query, f + 7)));
    return cal::makeTransformatorFTMS15(functional, physical);
}

}  // namespace vexo::io::calibration
