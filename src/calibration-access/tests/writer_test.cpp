/*
 * Drives the SQLite calibration writer against a scratch directory and checks the resulting
 * database with plain SQL. A typical test builds a writer, adds or clones frame transformators,
 * commits, and then queries through separate connections, which see committed data only. Commits
 * and the writer's lifetime therefore matter: a writer destroyed without a commit loses its state,
 * and a live writer keeps the write lock against other writers. The remaining tests cover gap
 * filling between frames, sharing of mobility rows, polarity information, refusal of unsuitable
 * stores, and two writers competing for one store.
 */
#include "vexo/io/calibration/calibration_reader_sqlite.hpp"
#include "vexo/io/calibration/calibration_writer_sqlite.hpp"

#include <vexo/testing/exceptions.hpp>
#include <vexo/testing/file_contents.hpp>
#include <vexo/testing/log_capture.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/tims/blob.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/io/calibration/calibration_sqlite.hpp>
#include <vexo/io/calibration/testing/store_builder.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <boost/algorithm/hex.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

using namespace vexo::io::calibration;
namespace cal = vexo::calibration;
namespace tims = vexo::calibration::tims;
using vexo::testing::messageOf;
using vexo::testing::readFile;

using TempDir = vexo::testing::ScratchDirectory;
using vexo::testing::LogCapture;

// Every logger's records go into the log capture.
const bool logsCaptured = vexo::testing::captureLoggers({{""}});

namespace {

// Builds a TOF transformator whose defaults are the same on each call, so repeated calls agree on
// the digitizer constants. Passing another timebase is how tests provoke a digitizer mismatch; the
// delay stays fixed at 150.0.
cal::ICalibrationTransformatorPtr tofTrafo(double timebase = 0.25, double c0 = 120.5) {
    return cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(c0, 2.5e7, 1e-6),
                                              cal::makeConstantsPhysicalTOF(150.0, timebase));
}

// Gives equal calibrations for equal c1 and distinct ones otherwise, which the row sharing tests
// rely on. The value of c1 ends up in column C7 of TimsCalibration.
std::unique_ptr<tims::ILinearVoltageRampBasedTransformator> mobilityTrafo(double c1 = 100.0) {
    return tims::makeLinearVoltageRampBasedTransformator(tims::LinearVoltageRamp(2, 900, 250, 30), 0.5, 0.05, c1, 20,
                                                         400);
}

// GoogleTest constructs a new fixture for each test, so each one starts with its own scratch
// directory and no store.
class CalibrationWriterTest : public ::testing::Test {
protected:
    // Opens a new connection on each call and hands it to the caller. Being separate from the
    // writer's connection, it cannot see rows the writer has not committed.
    std::unique_ptr<CppSQLite3DB> open() {
        auto db = std::make_unique<CppSQLite3DB>();
        db->open(calibrationFilePath(dir.path()).string());
        return db;
    }
    // The temporary connection lives until the return expression is finished, so no reader stays
    // open between two checks.
    std::int64_t count(const std::string& sql) { return simpleCheckedQuery<std::int64_t>(*open(), sql); }
    std::string text(const std::string& sql) { return simpleCheckedQuery<std::string>(*open(), sql); }
    // The query result is a temporary created after the connection and is destroyed before it, so
    // the field is read while the database is still open.
    double real(const std::string& sql) { return open()->execQuery(sql).getFloatField(0); }

    TempDir dir;
};

}  // namespace

// The inner scope destroys the writer without a commit. The store file and its schema must survive
// that, while the state and its frames must not.
TEST_F(CalibrationWriterTest, UncommittedStateLeavesASchemaOnlyStore) {
    {
        CalibrationWriterSqlite writer(dir.path(), "nupf");
        writer.addFrameMzTransformator(1, tofTrafo(), true);
    }
    ASSERT_TRUE(boost::filesystem::exists(calibrationFilePath(dir.path())));
    EXPECT_EQ(count("SELECT COUNT(*) FROM CalibrationState"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM FrameMzCalibration"), 0);
    // The metadata rows are there although commit() was never called, so the schema and its
    // metadata are stored independently of the calibration state.
    EXPECT_EQ(count("SELECT COUNT(*) FROM GlobalMetadata"), 3);
    // Readers treat it like a missing store.
    for (auto selector : {CalibrationStateSelector::first(boost::none), CalibrationStateSelector::last(boost::none)}) {
        // Both the first and the last selector are tried, because neither may find a state in a
        // store that holds only the schema.
        selector.setAnalysisInfo(1, true, false, false);
        EXPECT_FALSE(createCalibrationReaderSqlite(dir.path(), selector));
    }
}

// Adds frames 1 and 5 with gap filling on and checks that frames 2 to 4 inherit the calibration of
// frame 1.
TEST_F(CalibrationWriterTest, CommittedStateWithGapFilling) {
    std::string key;
    {
        CalibrationWriterSqlite writer(dir.path(), "nupf");
        // The key is already fixed before the commit. It is copied here because the writer is gone
        // by the time the database is checked.
        key = writer.getCalibrationStateKey();
        writer.addFrameMzTransformator(1, tofTrafo(), true);
        writer.addFrameMzTransformator(5, tofTrafo(), true);
        writer.commit();
    }
    // The pattern is that of a random (version 4) UUID in lower case: the third group starts with
    // 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(key, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << key;
    auto db = open();
    EXPECT_EQ(simpleCheckedQuery<std::string>(*db, "SELECT Key FROM CalibrationState"), key);
    EXPECT_EQ(simpleCheckedQuery<std::string>(*db, "SELECT Source FROM CalibrationState"), "nupf");
    EXPECT_EQ(simpleCheckedQuery<int>(*db, "SELECT HasFrameCalibrators FROM CalibrationState"), 1);
    // The time stamp must carry milliseconds and a numeric UTC offset; a trailing Z would not
    // match.
    EXPECT_TRUE(std::regex_match(simpleCheckedQuery<std::string>(*db, "SELECT DateTime FROM CalibrationState"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
    // No calibration information was set for either polarity, and both references stay NULL.
    EXPECT_EQ(
        simpleCheckedQuery<int>(*db,
                                "SELECT COUNT(*) FROM CalibrationState WHERE "
                                "PositiveReferenceCalibratorId IS NULL AND NegativeReferenceCalibratorId IS NULL"),
        1);
    // The explicit order matters because the rows are joined into one string and compared as a
    // whole below.
    CppSQLite3Table mapping =
        db->getTable("SELECT FrameId, FrameMzCalibrationId FROM FrameMzCalibrationMapping ORDER BY FrameId");
    std::string text;
    for (int r = 0; r < mapping.numRows(); ++r) {
        mapping.setRow(r);
        text += std::string(mapping.fieldValue(0)) + ">" + mapping.fieldValue(1) + " ";
    }
    // Each entry reads frame>calibration. Frames 2, 3 and 4 point to calibration 1, and frame 5
    // has its own.
    EXPECT_EQ(text, "1>1 2>1 3>1 4>1 5>5 ");
    // Gap frames get mapping rows only. The calibration ids equal the frames they were given for,
    // hence 1 and 5 and not 1 and 2.
    EXPECT_EQ(simpleCheckedQuery<std::string>(*db, "SELECT group_concat(Id) FROM FrameMzCalibration"), "1,5");
    // An exact comparison is fine here, since 0.25 and 150.0 have exact binary representations and
    // SQLite stores reals as doubles.
    EXPECT_EQ(real("SELECT DigitizerTimebase FROM DigitizerConstants"), 0.25);
    EXPECT_EQ(real("SELECT DigitizerDelay FROM DigitizerConstants"), 150.0);
}

// Runs several rejected additions on one writer and shows that it stays usable after each of them:
// the later additions and the commit still work.
TEST_F(CalibrationWriterTest, FrameErrors) {
    LogCapture log;
    CalibrationWriterSqlite writer(dir.path(), "nupf");
    // Gap filling needs an earlier frame to copy from. Frame 5 is the first one given, so there is
    // nothing to put on the frames before it.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { writer.addFrameMzTransformator(5, tofTrafo(), true); }),
              "Cannot fill frame gaps, missing calibrator for prior frame");
    EXPECT_TRUE(log.has("ERROR", "Error adding frame transformator: Cannot fill frame gaps"));
    // With gap filling off, frames 2 to 4 simply stay unmapped, and frame 5 is accepted.
    writer.addFrameMzTransformator(1, tofTrafo(), false);
    writer.addFrameMzTransformator(5, tofTrafo(), false);
    // A second calibration for the same frame is an error and does not replace the first. The log
    // receives the SQLite cause, while the exception names the frame.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { writer.addFrameMzTransformator(5, tofTrafo(), false); }),
              "Transformator already set for id 5");
    EXPECT_TRUE(log.has("ERROR", "CppSQLite error adding frame mz and mobility transformators: "));
    writer.commit();
    // Frames 1 and 5 remain; neither the rejected first attempt nor the duplicate left a mapping
    // behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM FrameMzCalibrationMapping"), 2);

    // Digitizer constants: the last bit may differ, one part in a million may not.
    const double timebase = 0.25;
    // std::nextafter gives the closest double above 0.25, a difference of 2^-54, which counts as
    // unchanged.
    EXPECT_NO_THROW(writer.addFrameMzTransformator(6, tofTrafo(std::nextafter(timebase, 1.0)), false));
    // The timebase is now about 0.25000025, which is far beyond rounding and is refused.
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { writer.addFrameMzTransformator(7, tofTrafo(timebase * (1 + 1e-6)), false); }),
              "Digitizer constants must not change!");
    // A linear transformator is of a kind the writer cannot store. This is reported as
    // std::invalid_argument, unlike the std::runtime_error of the other cases.
    const auto linear = cal::makeCalibrationTransformatorFactory()->createTransformatorLinearFromCoefficients(1, 2);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { writer.addFrameMzTransformator(8, *linear, false); }),
              "m/z transformator strategy 4 not supported yet.");
}

// Two good frames are followed by a failing one, and the writer is then destroyed without a
// commit. The good frames must vanish as well, from the m/z, mobility and digitizer tables alike.
TEST_F(CalibrationWriterTest, AFailedAddLeavesNoRowOfTheState) {
    {
        CalibrationWriterSqlite writer(dir.path(), "nupf");
        writer.addFrameTransformators(1, tofTrafo(), *mobilityTrafo(), true);
        writer.addFrameMzTransformator(3, tofTrafo(), true);
        // The timebase of 0.5 contradicts the 0.25 of the frames before, so the digitizer check
        // rejects this frame.
        EXPECT_THROW(writer.addFrameMzTransformator(4, tofTrafo(0.5), true), std::runtime_error);
    }
    // The table name is streamed into the message, because a bare count would not tell which table
    // kept rows.
    for (const char* table : {"CalibrationState", "FrameMzCalibration", "FrameMzCalibrationMapping", "TimsCalibration",
                              "TimsCalibrationMapping", "DigitizerConstants"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
}

// Equal mobility calibrations must share one TimsCalibration row as long as the writer remembers
// them. The test then adds enough distinct ones to make it forget the first.
TEST_F(CalibrationWriterTest, MobilityRowsAreSharedAndTheCacheIsBounded) {
    CalibrationWriterSqlite writer(dir.path(), "nupf");
    writer.addFrameTransformators(1, tofTrafo(), *mobilityTrafo(), true);
    writer.addFrameTransformators(2, tofTrafo(), *mobilityTrafo(), true);
    // Only c1 differs from the earlier frames, which is enough for a second row. Gap filling puts
    // frames 3 and 4 on the row of frame 2.
    writer.addFrameTransformators(5, tofTrafo(), *mobilityTrafo(101.0), true);
    writer.commit();
    // The inner query sorts by frame before the rows are joined, so the expected text can list the
    // frames in order.
    EXPECT_EQ(text("SELECT group_concat(m, ' ') FROM (SELECT FrameId || '>' || TimsCalibrationId AS m FROM "
                   "TimsCalibrationMapping ORDER BY FrameId)"),
              "1>1 2>1 3>1 4>1 5>2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM TimsCalibration"), 2);
    // The m/z mapping has the same five frames, because one call with gap filling covers both
    // kinds.
    EXPECT_EQ(count("SELECT COUNT(*) FROM FrameMzCalibrationMapping"), 5);

    // 64 more distinct calibrations fill the cache; the next new one empties it, so
    // the first calibration given again gets a new row.
    std::int64_t frame = 6;
    // Uses c1 values 110 to 172 on frames 6 to 68. Together with the values 100 and 101 used
    // before, that makes 65 distinct calibrations and 65 rows.
    for (int i = 0; i < 63; ++i) writer.addFrameTransformators(frame++, tofTrafo(), *mobilityTrafo(110.0 + i), true);
    writer.commit();
    EXPECT_EQ(count("SELECT MAX(Id) FROM TimsCalibration"), 65);
    writer.addFrameTransformators(frame++, tofTrafo(), *mobilityTrafo(), true);  // evicts: the cache held 64
    writer.commit();
    // The increment above has moved on, so frame - 1 is frame 69, the one just written. Id 66
    // instead of 1 proves that the first row was not found again.
    EXPECT_EQ(
        count("SELECT TimsCalibrationId FROM TimsCalibrationMapping WHERE FrameId = " + std::to_string(frame - 1)), 66);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TimsCalibration"), 66);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TimsCalibration WHERE C1 = 100.0 AND C6 = 0.05"), 0);
    // The default c1 of 100 now appears twice, in row 1 and in row 66. Rows are thus shared
    // through the writer's memory and are not unique in the table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM TimsCalibration WHERE C7 = 100.0"), 2);
}

// Clone arguments are the source frame followed by the first and last target frame, both
// inclusive. The test shows how cloned frames interact with later gap filling.
TEST_F(CalibrationWriterTest, CloningAndMobilityGaps) {
    CalibrationWriterSqlite writer(dir.path(), "nupf");
    // The mobility variant follows the same rule as the m/z one: no gap filling without a prior
    // frame.
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { writer.addFrameTransformators(2, tofTrafo(), *mobilityTrafo(), true); }),
        "Cannot fill frame gaps, missing calibrator for prior frame");
    writer.addFrameTransformators(1, tofTrafo(), *mobilityTrafo(), false);
    // Copies the mapping of frame 1 to frames 2, 3 and 4. The m/z and mobility mappings are cloned
    // by separate calls, so both are needed to cover a frame fully.
    writer.cloneFrameMzTransformator(1, 2, 4);
    writer.cloneMobilityTransformator(1, 2, 4);
    writer.cloneFrameMzTransformator(1, 9, 8);  // empty range
    // m/z gap filling starts behind the cloned frames; mobility gap filling does not
    // know them and runs into the cloned mapping of frame 2.
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { writer.addFrameTransformators(6, tofTrafo(), *mobilityTrafo(), true); }),
        "Transformator already set for id 6");
    // Frame 7 was never given a transformator, so there is no source to copy. The target range 10
    // to 10 is a valid range of one frame.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { writer.cloneFrameMzTransformator(7, 10, 10); }),
              "Failed to clone frame mz transformator for source frame [7]");
}

// Checks how the information fields are encoded per polarity and how lock mass diagnostics are
// stored across two commits of one writer.
TEST_F(CalibrationWriterTest, CalibrationInformationAndLockMassDiagnostics) {
    EssentialCalibrationInformation info;
    info.MzStandardDeviationPPM = 1.5;
    // A negative mode shows that the sign survives the conversion to text.
    info.MzCalibrationMode = -3;
    info.ReferencePeakMasses = {1.0, 2.5};
    // The empty name in the middle shows that names are kept by position and not dropped when
    // empty.
    info.ReferenceMassPeakNames = {"a", "", "bc"};
    // The apostrophe would end a string literal in SQL pasted together from text, so it checks
    // that the value gets through intact.
    info.CalibrationUser = "o'brien";
    {
        CalibrationWriterSqlite writer(dir.path(), "nupf");
        // The flag selects the polarity: false is positive and true is negative. Each polarity may
        // be set once per writer, independently of the other.
        writer.setEssentialCalibrationInformation(false, info);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { writer.setEssentialCalibrationInformation(false, info); }),
                  "Can't set essential calibration information more than once.");
        writer.setEssentialCalibrationInformation(true, info);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { writer.setEssentialCalibrationInformation(true, info); }),
                  "Can't set essential calibration information for negative polarity more than once.");
        // The NaN among the deviations must not shorten the array; its length is checked at the
        // end.
        writer.addLockMassDiagnostic({622.02896, 87.5f, {1.0, 2.0}, {0.001, std::nan("")}});
        writer.commit();
        // Added after a commit, with empty arrays. It must become a second row with zero-length
        // blobs.
        writer.addLockMassDiagnostic({922.00980, 12.25f, {}, {}});
        writer.commit();
    }
    // Fields left at their defaults are written too, giving 25 rows for each polarity.
    EXPECT_EQ(count("SELECT COUNT(*) FROM CalibrationInfo"), 50);
    EXPECT_EQ(count("SELECT COUNT(*) FROM CalibrationInfo WHERE KeyPolarity = '+'"), 25);
    // Returns the bytes in hex together with the SQLite type, so a text and a blob with equal
    // content can be told apart and zero bytes stay visible.
    auto value = [&](const char* key) {
        return text(
            std::string("SELECT hex(Value) || ':' || typeof(Value) FROM CalibrationInfo WHERE KeyPolarity = '+' "
                        "AND KeyName = '") +
            key + "'");
    };
    // Floating point numbers are stored as text with six decimals.
    EXPECT_EQ(value("MzStandardDeviationPPM"), boost::algorithm::hex(std::string("1.500000")) + ":text");
    EXPECT_EQ(value("MzCalibrationMode"), boost::algorithm::hex(std::string("-3")) + ":text");
    // Two little-endian doubles: 1.0 is 3FF0000000000000 and 2.5 is 4004000000000000, each with
    // its bytes reversed.
    EXPECT_EQ(value("ReferencePeakMasses"), "000000000000F03F0000000000000440:blob");
    // Each name is followed by a zero byte: 61 00 for a, 00 for the empty name, 62 63 00 for bc.
    EXPECT_EQ(value("ReferenceMassPeakNames"), "610000626300:blob");
    // An empty vector is stored as an empty blob and not as NULL; a NULL would turn the whole
    // concatenation into NULL.
    EXPECT_EQ(value("MeasuredTimesOfFlight"), ":blob");
    EXPECT_EQ(value("CalibrationUser"), boost::algorithm::hex(std::string("o'brien")) + ":text");
    // This field was not set above, so the expected text is the default of the information
    // structure.
    EXPECT_EQ(value("MobilityCalibrationDateTime"),
              boost::algorithm::hex(std::string("1999-02-02T00:00:00.000+02:00")) + ":text");
    // A length of 16 is two doubles of 8 bytes. The percentages 87.5 and 12.25 are exact as float,
    // so they print without extra digits.
    EXPECT_EQ(text("SELECT group_concat(Id || ':' || LockMass || ':' || PercentFound || ':' || "
                   "length(RetentionTimesInSeconds) || ':' || length(MassDeviationInDa), ' ') FROM "
                   "LcMsLockMassCalibrationDiagnostic"),
              "1:622.02896:87.5:16:16 2:922.0098:12.25:0:0");
}

// A writer must refuse a store it does not understand and leave it untouched, and it must refuse
// paths that are no directory.
TEST_F(CalibrationWriterTest, RefusesIncompatibleStoresAndPaths) {
    // Each case changes one metadata entry of an otherwise matching store. Setting the minor
    // version to 1 therefore gives 1.1, and setting the major version to 2 gives 2.0.
    for (const auto& [key, value, reason] :
         {std::tuple{"SchemaVersionMinor", "1", "Invalid SchemaVersion [1.1] expected [1.0]"},
          std::tuple{"SchemaVersionMajor", "2", "Invalid SchemaVersion [2.0] expected [1.0]"},
          std::tuple{"SchemaType", "OTHER", "Invalid SchemaType [OTHER] expected [CALIBRATION_SQLITE]"}}) {
        TempDir d;
        {
            // The block closes the builder before the file is read and the writer opens it.
            vexo::io::calibration::testing::CalibrationStoreBuilder store(d.path());
            store.setGlobalMetadata(key, value);
        }
        const auto path = calibrationFilePath(d.path());
        const std::string before = readFile(path);
        LogCapture log;
        // The exception names just the file; the concrete reason is found in the log, which is why
        // both are checked.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { CalibrationWriterSqlite(d.path(), "nupf"); }),
                  "Invalid sqlite format in " + path.string());
        EXPECT_TRUE(log.has("ERROR", reason)) << log.text();
        // A byte-wise comparison shows that the refused store was not migrated or changed in
        // passing.
        EXPECT_EQ(readFile(path), before);
    }
    {
        TempDir d;
        {
            // The stream has to be closed by its block, otherwise the text might still sit in the
            // buffer when the writer opens the file.
            std::ofstream out((d / "calibration.sqlite").string(), std::ios::binary);
            out << "this is no database, but long enough to be looked at by SQLite at all......";
        }
        LogCapture log;
        EXPECT_THROW(CalibrationWriterSqlite(d.path(), "nupf"), std::runtime_error);
        EXPECT_TRUE(log.has("ERROR", "Invalid format for writing sqlite calibration detected in ")) << log.text();
    }
    EXPECT_EQ(messageOf<std::runtime_error>([&] { CalibrationWriterSqlite(dir / "missing.d", "nupf"); }),
              "Specified analysis directory does not exist.");
    { std::ofstream out((dir / "file.d").string()); }
    EXPECT_EQ(messageOf<std::runtime_error>([&] { CalibrationWriterSqlite(dir / "file.d", "nupf"); }),
              "Specified analysis directory is not a directory.");
}

// A writer takes the write lock when it is constructed, so a second one on the same directory
// fails once its waiting limit, the third argument, has passed.
TEST_F(CalibrationWriterTest, SecondWriterWaitsForTheLockAndGivesUp) {
    CalibrationWriterSqlite first(dir.path(), "nupf");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { CalibrationWriterSqlite(dir.path(), "nupf", 100); }),
              "Someone else acquired a lock on the database; needed to busy-wait.");
    first.addFrameMzTransformator(1, tofTrafo(), true);
    first.commit();
    // The first writer holds the lock again right after its commit.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { CalibrationWriterSqlite(dir.path(), "nupf", 100); }),
              "Someone else acquired a lock on the database; needed to busy-wait.");
    // Reading works while the first writer still holds its lock, and the refused writers left no
    // state behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM CalibrationState"), 1);
}

// The second writer is started before the first has committed its new columns. It must notice them
// once it gets the lock, and not work from what it saw on opening.
TEST_F(CalibrationWriterTest, AWriterThatWaitedForTheLockUsesTheColumnsAddedMeanwhile) {
    auto first = std::make_unique<CalibrationWriterSqlite>(dir.path(), "nupf");
    const std::string firstKey = first->getCalibrationStateKey();
    // The first writer's rows add the coefficient columns C1 ... C9 (not yet committed).
    first->addFrameTransformators(1, *tofTrafo(), *mobilityTrafo(), true);

    // The second writer opens the store and waits for the write lock.
    std::promise<void> opening;
    // The lambda holds a reference to the promise. That is sound because the future is declared
    // later and, coming from std::async, waits for the thread when it is destroyed.
    auto second = std::async(std::launch::async, [&] {
        opening.set_value();
        CalibrationWriterSqlite writer(dir.path(), "nupf", 60000);  // waits as long as a loaded machine may need
        // Frame 1 is used again without a conflict, since this writer fills a calibration state of
        // its own.
        writer.addFrameTransformators(1, *tofTrafo(), *mobilityTrafo(150.0), true);
        writer.commit();
        return writer.getCalibrationStateKey();
    });
    opening.get_future().wait();
    // The promise only tells that the thread has started, so the pause gives the constructor time
    // to reach the lock. Should it be too short, the second writer merely starts later and the
    // checks still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->commit();
    // The commit alone is not enough, because the writer takes the lock again right after it.
    // Destroying the writer lets the second one proceed.
    first.reset();

    // get() also rethrows an exception from the thread, so a writer that failed or timed out fails
    // the test here.
    const std::string secondKey = second.get();
    EXPECT_EQ(count("SELECT COUNT(*) FROM CalibrationState"), 2);
    // Looks only at the row of the second state. Filled C6 and C9 show that the second writer used
    // columns that the first one had added.
    EXPECT_EQ(count("SELECT COUNT(*) FROM TimsCalibration t JOIN CalibrationState s ON s.Id = t.CalibrationState "
                    "WHERE s.Key = '" +
                    secondKey + "' AND t.C6 IS NOT NULL AND t.C9 IS NOT NULL"),
              1);
    EXPECT_NE(firstKey, secondKey);
}
