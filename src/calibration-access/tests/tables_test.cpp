/*
 * Checks how calibration models are stored as table rows and rebuilt from them. makeMzTrafoData
 * and makeMobTrafoData turn a transformator into a model type and a list of values;
 * CalibrationTableWriter stores these in columns C0, C1 and so on, adding columns when a row needs
 * more than the table has. CalibrationTableReader finds a row by its id, and by its state where
 * one is given, and a get function for the model type rebuilds the transformator from the query.
 * Damaged rows and models without a storage form have to raise an error.
 */
#include "vexo/io/calibration/calibration_tables.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"

#include <vexo/testing/exceptions.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/hpc/CalibrationTransformatorHPC.hpp>
#include <vexo/calibration/transformation/temperature_compensation.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <gtest/gtest.h>

using namespace vexo::io::calibration;
namespace cal = vexo::calibration;
namespace tims = vexo::calibration::tims;
using vexo::testing::messageOf;
using TempDir = vexo::testing::ScratchDirectory;

namespace {

class ModelTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(createCalibrationStoreIfMissing(calibrationFilePath(dir.path())));
        db = std::make_shared<CppSQLite3DB>();
        db->open(calibrationFilePath(dir.path()).string());
    }

    int columnCount(const std::string& table) { return db->getTable("PRAGMA TABLE_INFO(" + table + ")").numRows(); }

    TempDir dir;
    std::shared_ptr<CppSQLite3DB> db;
};

// Delay 150.0 and timebase 0.25 are not among the values of a time-of-flight row. They leave
// through the digitizer argument and must be passed in again when such a row is read.
cal::ICalibrationConstantsPhysicalPtr tofPhysical() { return cal::makeConstantsPhysicalTOF(150.0, 0.25); }

/// One transformator of every m/z model type, by expected model type.
std::vector<std::pair<std::int64_t, cal::ICalibrationTransformatorPtr>> mzTransformators() {
    // Other tests pick entries by index: 0 is the quadratic model, 2 the one with HPC and 3 the
    // ion trap, so new models belong at the end. Both time-of-flight forms are expected as model
    // type 1.
    std::vector<std::pair<std::int64_t, cal::ICalibrationTransformatorPtr>> all;
    const auto tof1 =
        cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(120.5, 2.5e7, 1e-6), tofPhysical());
    all.emplace_back(1, tof1);
    all.emplace_back(1, cal::makeTransformatorTOF2Cubic(
                            cal::makeConstantsFunctionalTOF2(110.0, 2.4e7, 2e-6, 3e-9, 0.25), tofPhysical()));
    std::vector<double> hpcCoefficients;
    // Distinct values, such as 0.001 at index 0 and 0.00025 at index 3, make a swapped or lost
    // coefficient visible in the row text.
    for (int i = 0; i < 12; ++i) hpcCoefficients.push_back(i == 1 ? 1.0 : 1e-3 / (i + 1));
    all.emplace_back(2, cal::makeTransformatorHPC(
                            tof1, cal::makeCalibrationPolynomialHPC(hpcCoefficients, 120.5, 1e-6, 100.0, 1700.0)));
    all.emplace_back(3, cal::makeTransformatorDravikQuadratic(cal::makeConstantsFunctionalDravik(0.1, 0.05, 1e-7),
                                                              cal::makeConstantsPhysicalDravik(50.0, 20.0)));
    all.emplace_back(4, cal::makeTransformatorFTMS04(cal::makeConstantsFunctionalFTMS04(1.5e8, 2.0e6, 4, 1),
                                                     cal::makeConstantsPhysicalFTMS(1.0e4, 5.0e5, 524288)));
    all.emplace_back(5, cal::makeTransformatorFTMS15(cal::makeConstantsFunctionalFTMS1356(-2.5e9, 1.5e8, 2.0e6, 5, 0),
                                                     cal::makeConstantsPhysicalFTMS(1.0e4, 5.0e5, 1048576)));
    return all;
}

// Writes a row as text for exact comparison. The letters i and d keep an integer 1 apart from a
// double 1.0, and 17 significant digits are enough to tell two different doubles apart.
std::string rowText(const TrafoData& row) {
    std::ostringstream s;
    s.precision(17);
    s << row.ModelType << ":";
    for (const auto& v : row.values) {
        if (std::holds_alternative<std::int64_t>(v)) s << " i" << std::get<std::int64_t>(v);
        else s << " d" << std::get<double>(v);
    }
    return s.str();
}

}  // namespace

TEST_F(ModelTablesTest, ColumnsGrowAsRowsNeedThem) {
    CalibrationTableWriter tims(db, "TimsCalibration", 0, "", true);
    CalibrationTableWriter frames(db, "FrameMzCalibration", 0, "", true);
    CalibrationTableWriter refs(db, "RefMzCalibration", 4, "T1,T2,dC1,dC2,", true);
    EXPECT_EQ(tims.coefficientColumnCount(), 1);
    // The four named extra columns of the reference table are not counted as coefficients.
    EXPECT_EQ(refs.coefficientColumnCount(), 1);

    const auto mob =
        tims::makeLinearVoltageRampBasedTransformator(tims::LinearVoltageRamp(2, 8, 200, 40), 0.5, 0.2, 100, 50, 250);
    tims.writeRow(1, 1, makeMobTrafoData(*mob));
    EXPECT_EQ(columnCount("TimsCalibration"), 3 + 10);
    // SQLite keeps a type with each value, so integers and doubles of the row have to arrive as
    // such: C0 and C5 integer, C2 and C9 real.
    EXPECT_EQ(simpleCheckedQuery<std::string>(
                  *db, "SELECT typeof(C0) || typeof(C2) || typeof(C5) || typeof(C9) FROM TimsCalibration"),
              "integerrealintegerreal");

    boost::optional<DigitizerConstants> digitizer;
    frames.writeRow(1, 7, makeMzTrafoData(*mzTransformators()[0].second, digitizer));
    EXPECT_EQ(columnCount("FrameMzCalibration"), 3 + 5);
    ASSERT_TRUE(digitizer);
    EXPECT_EQ(digitizer->DigitizerTimebase, 0.25);
    EXPECT_EQ(digitizer->DigitizerDelay, 150.0);

    frames.writeRow(1, 8, makeMzTrafoData(*mzTransformators()[2].second, digitizer));  // HPC, 12 coefficients
    // An HPC row has eight leading values, the last of them the coefficient count, and then the
    // coefficients: 8 + 12 = 20, after the three fixed columns.
    EXPECT_EQ(columnCount("FrameMzCalibration"), 3 + 20);
    frames.writeRow(1, 9, makeMzTrafoData(*mzTransformators()[3].second, digitizer));  // ion trap, 5 values
    // The table keeps its 20 coefficient columns, so this shorter row fills C0 to C4 and leaves
    // the others NULL.
    EXPECT_EQ(simpleCheckedQuery<int>(*db,
                                      "SELECT COUNT(*) FROM FrameMzCalibration WHERE Id = 9 AND C4 IS NOT NULL "
                                      "AND C5 IS NULL AND C19 IS NULL"),
              1);
    EXPECT_EQ(refs.coefficientColumnCount(), 1);
}

TEST_F(ModelTablesTest, ColumnsAddedByAnotherConnectionAreCountedAgain) {
    CalibrationTableWriter tims(db, "TimsCalibration", 0, "", true);
    const auto mob =
        tims::makeLinearVoltageRampBasedTransformator(tims::LinearVoltageRamp(2, 8, 200, 40), 0.5, 0.2, 100, 50, 250);
    {
        // Another writer of the store grows the table after this writer counted its columns.
        auto other = std::make_shared<CppSQLite3DB>();
        other->open(calibrationFilePath(dir.path()).string());
        CalibrationTableWriter(other, "TimsCalibration", 0, "", true).writeRow(1, 1, makeMobTrafoData(*mob));
    }
    // This writer counted one column, but the table now has ten. Adding C1 again would fail as a
    // duplicate, so the writer has to count the real columns before it grows the table.
    tims.writeRow(2, 1, makeMobTrafoData(*mob));
    EXPECT_EQ(tims.coefficientColumnCount(), 10);
    EXPECT_EQ(columnCount("TimsCalibration"), 3 + 10);
    EXPECT_EQ(simpleCheckedQuery<int>(*db, "SELECT COUNT(*) FROM TimsCalibration WHERE C9 = 250"), 2);
}

TEST_F(ModelTablesTest, RowsReadBackAsTheSameTransformators) {
    CalibrationTableWriter frames(db, "FrameMzCalibration", 0, "", true);
    const auto all = mzTransformators();
    std::vector<std::string> written;
    for (std::size_t i = 0; i < all.size(); ++i) {
        boost::optional<DigitizerConstants> digitizer;
        const TrafoData row = makeMzTrafoData(*all[i].second, digitizer);
        EXPECT_EQ(row.ModelType, all[i].first);
        frames.writeRow(3, static_cast<std::int64_t>(i + 1), row);
        written.push_back(rowText(row));
    }
    CalibrationTableWriter tims(db, "TimsCalibration", 0, "", true);
    const auto mob = tims::makeLinearVoltageRampBasedTransformator(tims::LinearVoltageRamp(5, 900, -250, -30), -1.25,
                                                                   0.05, 160, 20, 400);
    tims.writeRow(3, 1, makeMobTrafoData(*mob));

    const CalibrationTableReader reader(db, "FrameMzCalibration", 0, "", 3);
    const CalibrationTableReader other(db, "FrameMzCalibration", 0, "", 4);
    CppSQLite3Query q;
    // State and id must both match: id 1 exists, but under state 3, and id 99 does not exist
    // there. A missing row gives false and not an exception.
    EXPECT_FALSE(other.readRow(1, q));
    EXPECT_FALSE(reader.readRow(99, q));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(written[i]);
        ASSERT_TRUE(reader.readRow(static_cast<std::int64_t>(i + 1), q));
        EXPECT_EQ(q.getInt64Field(1), all[i].first);
        cal::ICalibrationTransformatorPtr back;
        // The model type in column 1 decides which function can read the row, and the coefficients
        // start at column 2. A type without a case leaves back null, which the check after the
        // switch catches.
        switch (all[i].first) {
            case 1: back = getMzTrafoTof(q, 2, 150.0, 0.25); break;
            case 2: back = getMzTrafoTofHpc(q, 2, 150.0, 0.25); break;
            case 3: back = getMzTrafoDravik(q, 2); break;
            case 4: back = getMzTrafoFtms04(q, 2); break;
            case 5: back = getMzTrafoFtms1356(q, 2); break;
        }
        ASSERT_TRUE(back);
        EXPECT_EQ(back->GetTransformatorType(), all[i].second->GetTransformatorType());
        boost::optional<DigitizerConstants> digitizer;
        // Turning the rebuilt model into a row again must give the same text, so no value was
        // rounded or changed its type on the way.
        EXPECT_EQ(rowText(makeMzTrafoData(*back, digitizer)), written[i]);
        // Compares results as well as coefficients. The tolerance is relative: a raw value of
        // 100000 may differ by 0.0001.
        for (double mass : {150.0, 622.0, 1221.9}) {
            EXPECT_NEAR(back->MassToRaw(mass), all[i].second->MassToRaw(mass),
                        1e-9 * std::abs(all[i].second->MassToRaw(mass)));
        }
    }
    const CalibrationTableReader timsReader(db, "TimsCalibration", 0, "", 3);
    ASSERT_TRUE(timsReader.readRow(1, q));
    EXPECT_TRUE(*getMobTrafoLvrT4T3(q, 2) == *mob);
}

TEST_F(ModelTablesTest, TimeOfFlightRowsChooseTheirModel) {
    CalibrationTableWriter frames(db, "FrameMzCalibration", 0, "", true);
    // Both rows store model type 1, so the values decide which model is built: with C4 at 0 the
    // transformator type is 1, and even a tiny 1e-12 in C4 leads to type 12. C3 is 0 in both and
    // plays no part here.
    frames.writeRow(1, 1, {1, {120.0, 2.5e7, 1e-6, 0.0, 0.0}});
    frames.writeRow(1, 2, {1, {120.0, 2.5e7, 1e-6, 0.0, 1e-12}});
    const CalibrationTableReader reader(db, "FrameMzCalibration", 0, "", 1);
    CppSQLite3Query q;
    ASSERT_TRUE(reader.readRow(1, q));
    EXPECT_EQ(getMzTrafoTof(q, 2, 150.0, 0.25)->GetTransformatorType(), 1);
    ASSERT_TRUE(reader.readRow(2, q));
    EXPECT_EQ(getMzTrafoTof(q, 2, 150.0, 0.25)->GetTransformatorType(), 12);
}

TEST_F(ModelTablesTest, CorruptRows) {
    CalibrationTableWriter tims(db, "TimsCalibration", 0, "", true);
    // A valid row to be damaged one value at a time. Index 5 holds the degree, and indexes 2 and 3
    // the start and end voltage.
    const std::vector<TrafoValue> lvr{
        std::int64_t{2}, std::int64_t{8}, 200.0, 40.0, 0.5, std::int64_t{1}, 0.2, 100.0, 50.0, 250.0};
    // Works on a copy, so the damage of one row does not carry over to the next.
    auto withValue = [&](std::size_t index, TrafoValue value) {
        std::vector<TrafoValue> v = lvr;
        v[index] = value;
        return TrafoData{2, v};
    };
    tims.writeRow(1, 1, withValue(5, std::int64_t{2}));
    tims.writeRow(1, 2, withValue(0, std::int64_t{-1}));
    tims.writeRow(1, 3, withValue(1, std::int64_t{70000}));
    tims.writeRow(1, 4, withValue(3, 200.0));
    const CalibrationTableReader timsReader(db, "TimsCalibration", 0, "", 1);
    CppSQLite3Query q;
    ASSERT_TRUE(timsReader.readRow(1, q));
    // Bad values surface as different exception types: an unsupported degree as CorruptDataError,
    // -1 and 70000 as range errors of the integer conversion instead of wrapping around, and an
    // end voltage equal to the start, both 200.0, as std::invalid_argument.
    EXPECT_EQ(messageOf<CorruptDataError>([&] { getMobTrafoLvrT4T3(q, 2); }), "LVR: unsupported degree != 1.");
    ASSERT_TRUE(timsReader.readRow(2, q));
    EXPECT_THROW(getMobTrafoLvrT4T3(q, 2), boost::numeric::negative_overflow);
    ASSERT_TRUE(timsReader.readRow(3, q));
    EXPECT_THROW(getMobTrafoLvrT4T3(q, 2), boost::numeric::positive_overflow);
    ASSERT_TRUE(timsReader.readRow(4, q));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { getMobTrafoLvrT4T3(q, 2); }), "Vend must be != Vstart.");

    // HPC rows whose coefficient count does not fit the columns.
    CalibrationTableWriter frames(db, "FrameMzCalibration", 0, "", true);
    // Index 7 is the coefficient count, here 2, and the values after it are the coefficients. The
    // ten values make the table grow to C9.
    const std::vector<TrafoValue> hpc{120.0, 2.5e7, 1e-6, 120.0, 1e-6, 100.0, 1000.0, std::int64_t{2}, 0.0, 1.0};
    frames.writeRow(1, 1, {2, hpc});
    auto bad = hpc;
    bad[7] = std::int64_t{-1};
    frames.writeRow(1, 2, {2, bad});
    // Three coefficients after the eight leading values would need 11 columns where the table has
    // 10, so the count must be refused before it leads past the end of the row.
    bad[7] = std::int64_t{3};
    frames.writeRow(1, 3, {2, bad});
    const CalibrationTableReader reader(db, "FrameMzCalibration", 0, "", 1);
    ASSERT_TRUE(reader.readRow(1, q));
    EXPECT_NO_THROW(getMzTrafoTofHpc(q, 2, 150.0, 0.25));
    ASSERT_TRUE(reader.readRow(2, q));
    EXPECT_EQ(messageOf<CorruptDataError>([&] { getMzTrafoTofHpc(q, 2, 150.0, 0.25); }),
              "HPC coefficient count -1 does not fit the row");
    ASSERT_TRUE(reader.readRow(3, q));
    EXPECT_EQ(messageOf<CorruptDataError>([&] { getMzTrafoTofHpc(q, 2, 150.0, 0.25); }),
              "HPC coefficient count 3 does not fit the row");

    db->execDML("CREATE TABLE Bare (CalibrationState INTEGER, Id INTEGER, ModelType INTEGER)");
    // Read with a state, a table needs four columns: the state, Id, ModelType and at least one
    // coefficient, and Bare has three. Plain has three as well, but is read without a state, so
    // its C0 is enough.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { CalibrationTableReader(db, "Bare", 0, "", 1); }),
              "Too few columns in table Bare");
    db->execDML("CREATE TABLE Plain (Id INTEGER, ModelType INTEGER, C0)");
    EXPECT_NO_THROW(CalibrationTableReader(db, "Plain", 0, "", boost::none));
}

TEST(ModelRowMakersTest, UnsupportedTransformators) {
    boost::optional<DigitizerConstants> digitizer;
    const auto linear = cal::makeCalibrationTransformatorFactory()->createTransformatorLinearFromCoefficients(1.0, 2.0);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { makeMzTrafoData(*linear, digitizer); }),
              "m/z transformator strategy 4 not supported yet.");
    const auto tof2 = cal::makeTransformatorTOF2Cubic(cal::makeConstantsFunctionalTOF2(110.0, 2.4e7, 2e-6, 3e-9, 0.25),
                                                      tofPhysical());
    // The cubic model can be stored alone, as type 1, but not under HPC: an HPC row holds just
    // three values for its base model, which leaves no room for the further cubic ones.
    const auto tof2Hpc = cal::makeTransformatorHPC(tof2, cal::makeCalibrationPolynomialHPC({0.0, 1.0}, 1, 2, 3, 4));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { makeMzTrafoData(*tof2Hpc, digitizer); }), "TOF2+HPC not supported.");

    // An HPC decorator whose correction is switched off is stored as the plain model.
    const auto tof1 =
        cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(120.5, 2.5e7, 1e-6), tofPhysical());
    const auto off = cal::makeTransformatorHPC(tof1, cal::makeCalibrationPolynomialHPC({0.0, 1.0}, 1, 2, 3, 4));
    boost::dynamic_pointer_cast<cal::ICalibrationTransformatorHPC>(off)->SetUseHpc(false);
    // The decorator's switch decides and not its class: with the correction on, the same kind of
    // object gives type 2.
    EXPECT_EQ(makeMzTrafoData(*off, digitizer).ModelType, 1);

    // What counts is getStrategy, which returns a number that makeMobTrafoData does not support;
    // the other overrides give dummy results so that the class can be instantiated.
    class OtherMobility : public tims::ITransformator {
    public:
        std::string toString() const override { return {}; }
        void scanNumbersToOneOverK0(std::vector<double>&, int, int) const override {}
        double scanNumberToOneOverK0(double) const override { return 0; }
        void scanNumbersToVoltage(std::vector<double>&, int, int) const override {}
        double scanNumberToVoltage(double) const override { return 0; }
        double oneOverK0ToScanNumber(double) const override { return 0; }
        double voltageToScanNumber(double) const override { return 0; }
        double voltageToOneOverK0(double) const override { return 0; }
        double oneOverK0ToVoltage(double) const override { return 0; }
        int getStrategy() const override { return 1; }
    };
    EXPECT_EQ(messageOf<std::invalid_argument>([] { makeMobTrafoData(OtherMobility()); }),
              "mobility transformator strategy 1 not supported yet.");
}
