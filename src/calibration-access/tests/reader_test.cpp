/*
 * Exercises the SQLite calibration reader against small stores made in scratch directories. Before
 * a fixture test runs, SetUp writes one store holding several named states, and the test opens one
 * of them by its uuid and checks calibrators, information entries, log records and exact error
 * texts. A separate round trip goes through the real writer instead of the store builder. The
 * later tests turn to the store as a file: side files, permissions, hard links and ownership, with
 * forked children that give up root to act as another user. Those need root or a kernel setting
 * and skip themselves otherwise.
 */
#include "vexo/io/calibration/calibration_reader_sqlite.hpp"
#include "vexo/io/calibration/calibration_sqlite.hpp"
#include "vexo/io/calibration/calibration_writer_sqlite.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/io/calibration/testing/store_builder.hpp"

#include <vexo/testing/exceptions.hpp>
#include <vexo/testing/file_contents.hpp>
#include <vexo/testing/log_capture.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>
#include <vexo/calibration/tims/blob.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using namespace vexo::io::calibration;
using namespace vexo::io::calibration::testing;
using vexo::testing::readFile;
namespace cal = vexo::calibration;
namespace tims = vexo::calibration::tims;
using vexo::testing::messageOf;

using TempDir = vexo::testing::ScratchDirectory;
using vexo::testing::LogCapture;

// Every logger's records go into the log capture.
const bool logsCaptured = vexo::testing::captureLoggers({{""}});

namespace {

// The first three values are the functional TOF constants that FrameCalibrators rebuilds by hand
// to get its expected transformator. Changing them here means changing them there too.
const std::vector<StoredValue> tofRow{120.5, 2.5e7, 1e-6, 0.0, 0.0};
const std::vector<StoredValue> lvrRow{
    std::int64_t{2}, std::int64_t{8}, 200.0, 40.0, 0.5, std::int64_t{1}, 0.2, 100.0, 50.0, 250.0};

/// A state "frames" with frame calibrators for frames 1-3 (TOF, TOF+HPC, ion trap), mobility for 1-2 (frame 3
/// mapped to a missing row), digitizer constants and calibration information; a state "refs" with reference
/// calibrations (positive TOF with dC1 = 0.5, negative TOF with dC = 0, an FTMS and an ion trap one unused); a
/// state "bare" with neither; a state "nodigitizer" with a TOF, an HPC and an ion-trap frame but no digitizer
/// constants.
class CalibrationReaderTest : public ::testing::Test {
protected:
    // Builds the store anew for each test, so a test may drop tables or change file modes without
    // affecting others. The builder is local and is gone before the test body opens a reader.
    void SetUp() override {
        CalibrationStoreBuilder store(dir.path());
        const auto frames = store.addState({"frames", "nupf", "2024-01-01T00:00:00.000+00:00", {}, {}, true});
        store.setDigitizerConstants(frames, 0.25, 150.0);
        // Arguments after the state are the row id, the model number and the coefficients. The
        // reader turns model 1 into transformator type 1, model 2 into one with HPC and model 3
        // into type 2.
        store.addFrameMzRow(frames, 1, 1, tofRow);
        // The integer 2 is followed by two more values; the matching row in the nodigitizer state
        // has 0 there and ends.
        store.addFrameMzRow(frames, 2, 2, {120.5, 2.5e7, 1e-6, 120.5, 1e-6, 100.0, 1700.0, std::int64_t{2}, 0.0, 1.0});
        store.addFrameMzRow(frames, 3, 3, {0.1, 0.05, 1e-7, 50.0, 20.0});
        // Coefficients that are valid for model 1, stored under model 6, so that a failure can
        // come from the model number alone.
        store.addFrameMzRow(frames, 4, 6, tofRow);
        // Frame numbers and row ids are separate: frames 1 to 3 share row 1, frame 4 uses row 2,
        // frame 5 row 3, frame 6 the unknown model in row 4. Frame 7 points to row 99, which does
        // not exist, and frame 8 has no mapping at all.
        store.mapFrameMzRange(frames, 1, 3, 1);
        store.mapFrameMz(frames, 4, 2);
        store.mapFrameMz(frames, 5, 3);
        store.mapFrameMz(frames, 6, 4);
        store.mapFrameMz(frames, 7, 99);
        store.addTimsRow(frames, 1, 2, lvrRow);
        // An unchanged copy of the valid row; what makes it unreadable is the model number 3 it is
        // stored under, where row 1 has 2.
        auto odd = lvrRow;
        store.addTimsRow(frames, 2, 3, odd);
        store.mapTims(frames, 1, 1);
        store.mapTims(frames, 2, 2);
        // Row 7 is not stored, so frame 3 has a dangling mapping, while frame 4 has none. The
        // reader reports the two cases with different texts.
        store.mapTims(frames, 3, 7);
        // Five entries cover the outcomes a lookup must keep apart: a text, an empty text, a blob,
        // an empty blob and a null. The sign is the polarity, read back with false for '+' and
        // true for '-'.
        store.addCalibrationInfoText(frames, '+', "CalibrationUser", "operator");
        store.addCalibrationInfoText(frames, '+', "Empty", "");
        store.addCalibrationInfoBlob(frames, '-', "ReferencePeakMasses", realsBlob({1.0, 2.5}));
        store.addCalibrationInfoBlob(frames, '-', "EmptyList", {});
        store.addCalibrationInfoNull(frames, '+', "Nothing");

        // The 1 and 2 are the ids of the positive and negative reference rows. The final flag is
        // false here, and such a state reports that it has no frame calibrators.
        const auto refs = store.addState({"refs", "ext", "2024-01-02T00:00:00.000+00:00", 1, 2, false});
        store.setDigitizerConstants(refs, 0.25, 150.0);
        // After row id and model come the two reference temperatures, 30 and 25, then the two
        // compensation coefficients. Row 2 differs in the first coefficient alone, 0.0 instead of
        // 0.5, which is enough to switch compensation off.
        store.addRefMzRow(refs, 1, 1, 30.0, 25.0, 0.5, 0.0, tofRow);
        store.addRefMzRow(refs, 2, 1, 30.0, 25.0, 0.0, 0.0, tofRow);
        store.addRefMzRow(refs, 3, 4, 0, 0, 0, 0,
                          {std::int64_t{4}, 1.5e8, 2e6, std::int64_t{1}, 1e4, 5e5, std::int64_t{1024}});
        store.addRefMzRow(refs, 4, 3, 0, 0, 0, 0, {0.1, 0.05, 1e-7, 50.0, 20.0});

        store.addState({"bare", "ext", "2024-01-03T00:00:00.000+00:00", {}, {}, false});
        // The same FTMS and ion-trap rows as in refs, but this state selects them: row 3 for
        // positive, which cannot be loaded as a reference, and row 4 for negative, which can.
        const auto ftmsRef = store.addState({"ftmsref", "ext", "2024-01-04T00:00:00.000+00:00", 3, 4, false});
        store.addRefMzRow(ftmsRef, 3, 4, 0, 0, 0, 0,
                          {std::int64_t{4}, 1.5e8, 2e6, std::int64_t{1}, 1e4, 5e5, std::int64_t{1024}});
        store.addRefMzRow(ftmsRef, 4, 3, 0, 0, 0, 0, {0.1, 0.05, 1e-7, 50.0, 20.0});

        // Has a positive reference only, of model 5, to check that its refusal is worded
        // differently from that of model 4.
        const auto ftms1356Ref = store.addState({"ftms1356ref", "ext", "2024-01-04T12:00:00.000+00:00", 5, {}, false});
        store.addRefMzRow(ftms1356Ref, 5, 5, 0, 0, 0, 0,
                          {std::int64_t{5}, -2.5e9, 1.5e8, 2e6, std::int64_t{0}, 1e4, 5e5, std::int64_t{1024}});

        // setDigitizerConstants is left out on purpose; the rows themselves are complete, so the
        // TOF failures have a single cause.
        const auto nodig = store.addState({"nodigitizer", "nupf", "2024-01-05T00:00:00.000+00:00", {}, {}, true});
        store.addFrameMzRow(nodig, 1, 1, tofRow);
        store.addFrameMzRow(nodig, 2, 2, {120.5, 2.5e7, 1e-6, 120.5, 1e-6, 100.0, 1700.0, std::int64_t{0}});
        store.addFrameMzRow(nodig, 3, 3, {0.1, 0.05, 1e-7, 50.0, 20.0});
        store.mapFrameMzRange(nodig, 1, 1, 1);
        store.mapFrameMz(nodig, 2, 2);
        store.mapFrameMz(nodig, 3, 3);
    }

    // Takes the factory route, which can return null instead of throwing, so callers assert the
    // pointer before using it.
    std::unique_ptr<CalibrationReaderSqlite> reader(const std::string& uuid) {
        return createCalibrationReaderSqlite(dir.path(), CalibrationStateSelector::byUuid(uuid));
    }

    // As a fixture member it outlives the readers created in test bodies, which therefore close
    // their connections while the directory still exists.
    TempDir dir;
};

}  // namespace

// Follows frames through their mapping to a row and its model, including the three ways this can
// fail: no mapping, a mapping to a missing row and an unknown model.
TEST_F(CalibrationReaderTest, FrameCalibrators) {
    auto r = reader("frames");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getCalibrationStateUuid(), "frames");
    EXPECT_TRUE(r->hasFrameCalibrators());
    const auto a = r->getMzTrafo(2);
    const auto b = r->getMzTrafo(2);
    // Frame transformators are made per call, even for the same frame, unlike the reference ones,
    // which are shared.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->GetTransformatorType(), 1);
    // The physical constants take 150.0 and 0.25 in the opposite order to setDigitizerConstants.
    // Since both sides compute from identical doubles, exact equality is expected rather than a
    // tolerance.
    const auto expected = cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(120.5, 2.5e7, 1e-6),
                                                             cal::makeConstantsPhysicalTOF(150.0, 0.25));
    EXPECT_EQ(a->MassToRaw(622.0), expected->MassToRaw(622.0));
    EXPECT_TRUE(boost::dynamic_pointer_cast<cal::ICalibrationTransformatorHPC>(r->getMzTrafo(4)));
    EXPECT_EQ(r->getMzTrafo(5)->GetTransformatorType(), 2);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r->getMzTrafo(8); }), "No m/z trafo for id [8] available");
    // Frame 7 does have a mapping, to row 99, yet the text names the frame and equals that for the
    // unmapped frame 8. The mobility lookup differs: there a dangling mapping is reported by row
    // id.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r->getMzTrafo(7); }), "No m/z trafo for id [7] available");
    EXPECT_EQ(messageOf<CorruptDataError>([&] { r->getMzTrafo(6); }), "Unknown m / z calibration model 6");

    // Temperature compensation of time-of-flight frames on request only.
    const auto compensated = r->getCompensatedMzTrafo(1, false, 30.0, 25.0, true);
    EXPECT_EQ(compensated->GetTransformatorType(), 9);
    const auto tc = boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTemperatureCompensation>(
        compensated->GetFunctionalConstants());
    ASSERT_TRUE(tc);
    EXPECT_EQ(tc->GetTemperatures(), (std::vector<double>{30.0, 25.0}));
    EXPECT_EQ(static_cast<int>(tc->GetCompensationMode()), 3);
    EXPECT_EQ(r->getCompensatedMzTrafo(1, false, 30.0, 25.0, false)->GetTransformatorType(), 1);
    // Frame 5 is an ion-trap frame, so the request for compensation leaves its type as it was.
    EXPECT_EQ(r->getCompensatedMzTrafo(5, true, 30.0, 25.0, true)->GetTransformatorType(), 2);
}

// Checks the mobility lookup for a good row, an unknown model, a dangling mapping and a missing
// mapping, in frame order 1 to 4.
TEST_F(CalibrationReaderTest, MobilityCalibrators) {
    LogCapture log;
    auto r = reader("frames");
    ASSERT_TRUE(r);
    const auto expected =
        tims::makeLinearVoltageRampBasedTransformator(tims::LinearVoltageRamp(2, 8, 200, 40), 0.5, 0.2, 100, 50, 250);
    EXPECT_TRUE(*r->getMobTrafo(1) == *expected);
    EXPECT_EQ(messageOf<CorruptDataError>([&] { r->getMobTrafo(2); }), "Unknown TIMS calibration model 3");
    // The 7 in the text is the row id that frame 3 points to, not a frame number.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r->getMobTrafo(3); }), "No mobility trafo for id [7] available");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r->getMobTrafo(4); }),
              "Missing TimsCalibrator mapping for Frame [4]");
    // A missing mapping is logged as an error besides being thrown, so the capture has to be in
    // place before the call.
    EXPECT_TRUE(log.has("ERROR", "Missing TimsCalibrator mapping for Frame [4]"));
}

// Lookups return an optional: empty when key and polarity do not match or the value is null, but
// filled when the stored text or blob merely has length zero.
TEST_F(CalibrationReaderTest, CalibrationInformation) {
    auto r = reader("frames");
    ASSERT_TRUE(r);
    // The fallback "-" differs from any stored value, so the next line can tell a stored empty
    // text from no value at all.
    EXPECT_EQ(r->getCalibrationInfoString(false, "CalibrationUser").value_or("-"), "operator");
    EXPECT_EQ(r->getCalibrationInfoString(false, "Empty").value_or("-"), "");
    EXPECT_FALSE(r->getCalibrationInfoString(true, "CalibrationUser"));
    EXPECT_FALSE(r->getCalibrationInfoString(false, "Nothing"));
    // The quote must be treated as part of the key. Spliced into the SQL text, the condition would
    // be true for every row and some entry would be found.
    EXPECT_FALSE(r->getCalibrationInfoBlob(false, "Missing' OR '1'='1"));
    EXPECT_EQ(r->getCalibrationInfoBlob(true, "ReferencePeakMasses").value_or(std::vector<unsigned char>{}),
              realsBlob({1.0, 2.5}));
    const auto empty = r->getCalibrationInfoBlob(true, "EmptyList");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A store whose information table cannot be read reports it as corrupt data, naming key and polarity.
    {
        // The table is dropped through a second connection, closed at the end of this scope, while
        // r stays open. The failure thus arises in the lookup, not when the reader is created.
        CppSQLite3DB db;
        db.open((dir / "calibration.sqlite").string());
        db.execDML("DROP TABLE CalibrationInfo");
    }
    for (bool negative : {false, true}) {
        const std::string prefix =
            std::string("SQLite error retrieving calibration info CalibrationUser / ") + (negative ? '-' : '+') + ": ";
        const std::string text =
            messageOf<CorruptDataError>([&] { r->getCalibrationInfoString(negative, "CalibrationUser"); });
        // A search backwards from position 0 can match only at the start, so this tests for the
        // prefix. What follows comes from SQLite and is merely required not to be empty.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size()) << text;
    }
    EXPECT_EQ(messageOf<CorruptDataError>([&] {
                  r->getCalibrationInfoBlob(true, "ReferencePeakMasses");
              }).rfind("SQLite error retrieving calibration info ReferencePeakMasses / -: ", 0),
              0u);
}

// Covers states without frame calibrators, where getCompensatedMzTrafo starts from the reference
// calibration of the requested polarity. It also checks that the shared reference object is not
// altered by doing so.
TEST_F(CalibrationReaderTest, ReferenceCalibrations) {
    auto r = reader("refs");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->hasFrameCalibrators());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r->getMzTrafo(1); }), "No frame m/z trafos available");
    const auto positive = r->getReferenceMzTrafo(false);
    // Equal pointers show that the reference is loaded once and then kept by the reader.
    EXPECT_EQ(positive.get(), r->getReferenceMzTrafo(false).get());
    EXPECT_EQ(positive->GetTransformatorType(), 9);
    // Polarity 0 stands for positive and 1 for negative, matching the false and true passed in.
    EXPECT_EQ(positive->GetMeasurementModeInfo()->GetPolarity(), 0);
    EXPECT_EQ(r->getReferenceMzTrafo(true)->GetMeasurementModeInfo()->GetPolarity(), 1);

    // dC = 0: only the frame temperatures are stored; the masses stay those of the reference.
    {
        LogCapture log;
        // The last argument is false, yet the result carries temperatures: here they are filled in
        // from the call, on top of the reference calibration.
        const auto frame = r->getCompensatedMzTrafo(1, true, 31.0, 26.0, false);
        EXPECT_TRUE(log.has("DEBUG", "Not performing temperature compensation, as coefficients are 0.0"));
        const auto tc = boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTemperatureCompensation>(
            frame->GetFunctionalConstants());
        ASSERT_TRUE(tc);
        EXPECT_EQ(tc->GetTemperatures(), (std::vector<double>{31.0, 26.0}));
        // With zero coefficients, 31 and 26 instead of 30 and 25 must make no difference to the
        // masses, not even in rounding.
        EXPECT_EQ(frame->RawToMass(50000.0), r->getReferenceMzTrafo(true)->RawToMass(50000.0));
        const auto refTc = boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTemperatureCompensation>(
            r->getReferenceMzTrafo(true)->GetFunctionalConstants());
        // Checked after the call above: the kept reference must still hold its own 30 and 25. Had
        // the frame temperatures been written into the shared object, later frames would start
        // from wrong values.
        EXPECT_EQ(refTc->GetTemperatures(), (std::vector<double>{30.0, 25.0}));
    }
    // dC1 = 0.5: the frame temperatures change the masses; at the reference temperatures they do not.
    {
        LogCapture log;
        const auto atReference = r->getCompensatedMzTrafo(1, false, 30.0, 25.0, false);
        const auto warmer = r->getCompensatedMzTrafo(1, false, 32.0, 25.0, false);
        EXPECT_FALSE(log.has("DEBUG", "Not performing temperature compensation"));
        // Compensation is really computed here, with a temperature difference of zero, so a small
        // rounding error is allowed.
        EXPECT_NEAR(atReference->RawToMass(50000.0), positive->RawToMass(50000.0), 1e-9);
        EXPECT_NE(warmer->RawToMass(50000.0), positive->RawToMass(50000.0));
    }

    auto bare = reader("bare");
    ASSERT_TRUE(bare);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { bare->getMzTrafo(1); }), "No frame m/z trafos available");
    // With neither frame nor reference calibrators, the error concerns the missing reference,
    // since that is what compensation falls back to.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { bare->getCompensatedMzTrafo(1, false, 30, 25, true); }),
              "no reference calibration available for positive polarity");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { bare->getReferenceMzTrafo(true); }),
              "no reference calibration available for negative polarity");

    auto ftms = reader("ftmsref");
    ASSERT_TRUE(ftms);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { ftms->getReferenceMzTrafo(false); }),
              "FTMS04 as reference trafo is not supported.");
    // A failed load is tried again on the next call.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { ftms->getReferenceMzTrafo(false); }),
              "FTMS04 as reference trafo is not supported.");
    auto ftms1356 = reader("ftms1356ref");
    ASSERT_TRUE(ftms1356);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { ftms1356->getReferenceMzTrafo(false); }),
              "FTMS1356 as reference trafo is not supported.");
    // The failed positive load has no effect on the negative one; the polarities load
    // independently within one reader.
    const auto trap = ftms->getReferenceMzTrafo(true);
    EXPECT_EQ(trap->GetTransformatorType(), 2);
    EXPECT_EQ(trap->RawToMass(1000.0),
              cal::makeTransformatorDravikQuadratic(cal::makeConstantsFunctionalDravik(0.1, 0.05, 1e-7),
                                                    cal::makeConstantsPhysicalDravik(50.0, 20.0))
                  ->RawToMass(1000.0));
    // An ion-trap reference gives identical masses whatever the temperatures and the request for
    // compensation.
    EXPECT_EQ(ftms->getCompensatedMzTrafo(1, true, 30.0, 25.0, true)->RawToMass(1000.0), trap->RawToMass(1000.0));
}

// Two threads ask for the same reference at once; they must get one object, and the store must be
// queried once. The query's record in the log serves as the count.
TEST_F(CalibrationReaderTest, OneReferenceLoadPerPolarityUnderTwoThreads) {
    for (int round = 0; round < 10; ++round) {
        // A new reader per round, because a reader that has loaded its reference would answer from
        // memory and the race would be gone.
        auto r = reader("refs");
        ASSERT_TRUE(r);
        LogCapture log;
        // Each thread writes its own element and both are joined before the comparison, so the
        // array needs no lock.
        cal::ICalibrationTransformatorConstPtr seen[2];
        std::thread t0([&] { seen[0] = r->getReferenceMzTrafo(false); });
        std::thread t1([&] { seen[1] = r->getReferenceMzTrafo(false); });
        t0.join();
        t1.join();
        EXPECT_EQ(seen[0].get(), seen[1].get());
        const std::string text = log.text();
        const std::string query = "SELECT PositiveReferenceCalibratorId FROM CalibrationState";
        // This has to come first: if the query were absent, both searches below would return npos
        // and compare equal. With it found, equal first and last positions mean exactly one
        // occurrence.
        ASSERT_NE(text.find(query), std::string::npos);
        EXPECT_EQ(text.find(query), text.rfind(query));
    }
}

// A state without digitizer constants still opens, with an INFO record; the lack becomes an error
// when a calibrator that needs them is requested. The capture starts before the reader because the
// record is written while opening.
TEST_F(CalibrationReaderTest, MissingDigitizerConstants) {
    LogCapture log;
    auto r = reader("nodigitizer");
    ASSERT_TRUE(r);
    EXPECT_TRUE(log.has("INFO", "No digitizer constants in calibration state nodigitizer"));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r->getMzTrafo(1); }),
              "Missing digitizer constants, unable to load tof m/z transformators");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r->getMzTrafo(2); }),
              "Missing digitizer constants, unable to load tof hpc m/z transformators");
    // The ion-trap model does without digitizer constants, so this frame loads from the same
    // reader.
    EXPECT_EQ(r->getMzTrafo(3)->GetTransformatorType(), 2);
}

// The factory answers these unusable stores with null and, where a level is given, a log record,
// whereas constructing the reader directly throws. Both routes are checked.
TEST_F(CalibrationReaderTest, NoReader) {
    // An empty level means that the case makes no claim about the log.
    struct Case {
        const char* name;
        std::function<void(TempDir&)> prepare;
        std::string level, log;
    };
    // Returns an editing step for later use. The pointers are captured by value and refer to
    // string literals, so they remain valid after this call; the connection closes when the step
    // ends, before a reader opens the store.
    auto metadata = [](const char* key, const char* value) {
        return [=](TempDir& d) {
            CppSQLite3DB db;
            db.open((d / "calibration.sqlite").string());
            db.execDML(std::string("UPDATE GlobalMetadata SET Value = '") + value + "' WHERE Key = '" + key + "'");
        };
    };
    const Case cases[] = {
        {"schema type", metadata("SchemaType", "OTHER"), "ERROR", "Schema type 'OTHER' not supported"},
        {"major 2", metadata("SchemaVersionMajor", "2"), "", ""},
        {"unknown uuid", [](TempDir&) {}, "INFO",
         "No matching calibration state found, reason Calibration state [nope] does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // Each case edits its own copy, so changes do not add up and the fixture's store stays
        // intact.
        boost::filesystem::copy_file(dir / "calibration.sqlite", d / "calibration.sqlite");
        c.prepare(d);
        LogCapture log;
        EXPECT_FALSE(createCalibrationReaderSqlite(
            d.path(), CalibrationStateSelector::byUuid(std::string(c.name) == "unknown uuid" ? "nope" : "frames")));
        if (!c.level.empty()) {
            EXPECT_TRUE(log.has(c.level, c.log)) << log.text();
        }
    }
    {
        TempDir d;
        boost::filesystem::copy_file(dir / "calibration.sqlite", d / "calibration.sqlite");
        // A newer minor version is accepted. The second edit goes into the same copy, which is why
        // the text below reports 2.7.
        metadata("SchemaVersionMinor", "7")(d);
        EXPECT_TRUE(createCalibrationReaderSqlite(d.path(), CalibrationStateSelector::byUuid("frames")));
        metadata("SchemaVersionMajor", "2")(d);
        EXPECT_EQ(messageOf<std::runtime_error>(
                      [&] { CalibrationReaderSqlite(d.path(), CalibrationStateSelector::byUuid("frames")); }),
                  "calibration schema version 2.7 not supported.");
    }
    {
        TempDir empty;
        LogCapture log;
        // Looking for a store must not create one. An ordinary SQLite open would leave a new
        // database file behind, hence the existence check at the end.
        EXPECT_FALSE(createCalibrationReaderSqlite(empty.path(), CalibrationStateSelector::byUuid("frames")));
        EXPECT_TRUE(log.has("INFO", (empty / "calibration.sqlite").string() + " doesn't exist"));
        EXPECT_FALSE(boost::filesystem::exists(empty / "calibration.sqlite"));
    }
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { CalibrationReaderSqlite(dir / "missing.d", CalibrationStateSelector::byUuid("frames")); }),
              "Specified analysis directory does not exist");
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  CalibrationReaderSqlite(dir / "calibration.sqlite", CalibrationStateSelector::byUuid("frames"));
              }),
              "Specified path is not a directory");
    // The uuid has to be compared as plain text. Were the quote to end the SQL string, the
    // condition would match all states and no error would appear.
    const std::string injection = "x' OR '1'='1";
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { CalibrationReaderSqlite(dir.path(), CalibrationStateSelector::byUuid(injection)); }),
              "No matching calibration state found, reason Calibration state [" + injection + "] does not exist");
}

// Writes with the real writer and reads back, so both sides must agree on schema, state selection
// and frame mapping. It needs no prepared store and therefore does not use the fixture.
TEST(CalibrationStoreRoundTripTest, WriterStatesReadBack) {
    TempDir dir;
    const auto mz = cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(120.5, 2.5e7, 1e-6),
                                                       cal::makeConstantsPhysicalTOF(150.0, 0.25));
    const auto mob = tims::makeLinearVoltageRampBasedTransformator(tims::LinearVoltageRamp(2, 900, 250, 30), 0.5, 0.05,
                                                                   160, 20, 400);
    {
        // A schema-only store (writer without commit) yields no reader.
        { CalibrationWriterSqlite writer(dir.path(), "nupf"); }
        auto last = CalibrationStateSelector::last(boost::none);
        // The selector gets the same analysis information as the successful one further down, and
        // null is returned because the store holds no committed state yet.
        last.setAnalysisInfo(3, true, false, true);
        EXPECT_FALSE(createCalibrationReaderSqlite(dir.path(), last));
    }
    std::string key;
    {
        CalibrationWriterSqlite writer(dir.path(), "nupf");
        // Frame 2 is skipped here, but the loop below reads frames 1 to 3: a frame between two
        // written ones must yield the same calibrators.
        writer.addFrameTransformators(1, *mz, *mob, true);
        writer.addFrameTransformators(3, *mz, *mob, true);
        writer.commit();
        key = writer.getCalibrationStateKey();
    }
    auto last = CalibrationStateSelector::last(std::string("nupf"));
    last.setAnalysisInfo(3, true, false, true);
    auto r = createCalibrationReaderSqlite(dir.path(), last);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getCalibrationStateUuid(), key);
    for (std::int64_t frame = 1; frame <= 3; ++frame) {
        EXPECT_EQ(r->getMzTrafo(frame)->MassToRaw(500.0), mz->MassToRaw(500.0));
        EXPECT_TRUE(*r->getMobTrafo(frame) == *mob);
    }
    EXPECT_FALSE(r->getCalibrationInfoString(false, "CalibrationUser"));
    // Once every connection is closed, the write-ahead log and the shared memory are gone.
    EXPECT_TRUE(boost::filesystem::exists(dir / "calibration.sqlite-shm"));
    // Closes the last connection by hand; otherwise r would live to the end of the test and the
    // side files would still be there.
    r.reset();
    EXPECT_FALSE(boost::filesystem::exists(dir / "calibration.sqlite-wal"));
    EXPECT_FALSE(boost::filesystem::exists(dir / "calibration.sqlite-shm"));
}

// Compares the main file byte by byte. The second read comes after the reader has closed, when
// SQLite would have moved any logged changes into the main file.
TEST_F(CalibrationReaderTest, ReadingNeverChangesTheStore) {
    const auto path = dir / "calibration.sqlite";
    const std::string before = readFile(path);
    {
        auto r = reader("frames");
        ASSERT_TRUE(r);
        r->getMzTrafo(1);
        r->getMobTrafo(1);
    }
    EXPECT_EQ(readFile(path), before);
}

// Reads a copy in which neither the files nor the directory can be written, together with the side
// files of a store in use. Root ignores file modes, so the reading happens in a child that has
// given up root.
TEST_F(CalibrationReaderTest, ReadOnlyCopyIsReadByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the reading child as another user";
    // Hold a connection so that the journal files exist while the directory is copied.
    CppSQLite3DB holder;
    holder.open((dir / "calibration.sqlite").string());
    // SQLite opens a database lazily; it takes a first query to bring the log and the shared
    // memory into being.
    holder.execQuery("SELECT COUNT(*) FROM CalibrationState");
    TempDir copyParent;
    const auto copy = copyParent / "analysis.d";
    boost::filesystem::create_directory(copy);
    int copied = 0;
    for (const char* name : {"calibration.sqlite", "calibration.sqlite-wal", "calibration.sqlite-shm"}) {
        if (boost::filesystem::exists(dir / name)) {
            boost::filesystem::copy_file(dir / name, copy / name);
            boost::filesystem::permissions(copy / name, boost::filesystem::perms(0444));
            ++copied;
        }
    }
    // Without all three files the copy would not represent a store in use, and the test would
    // prove less than it claims.
    EXPECT_EQ(copied, 3);
    // Mode 0555 lets the child enter the directory but create no file there. The parent directory
    // gets 0755 so that the child can reach the copy at all.
    boost::filesystem::permissions(copy, boost::filesystem::perms(0555));
    boost::filesystem::permissions(copyParent.path(), boost::filesystem::perms(0755));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The exit codes 3 to 7 tell the parent which step failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        try {
            // The catch-all and _exit keep the child from unwinding into the test framework, which
            // would run the rest of the tests twice and destroy inherited objects such as the
            // scratch directories in both processes.
            auto r = createCalibrationReaderSqlite(copy, CalibrationStateSelector::byUuid("frames"));
            if (!r) ::_exit(4);
            if (r->getMobTrafo(1)->getStrategy() != 2) ::_exit(5);
            if (r->getMzTrafo(1)->GetTransformatorType() != 1) ::_exit(6);
        } catch (...) {
            ::_exit(7);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is settled before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/// The side files beside `store`, each with its inode.
std::map<std::string, ino_t> sideFilesOf(const boost::filesystem::path& store) {
    std::map<std::string, ino_t> out;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        struct stat st {};
        // The inode is kept so that comparing two results also reveals a file that was deleted and
        // made again under the same name. A failing lstat counts as absent.
        if (::lstat((store.string() + suffix).c_str(), &st) == 0) out[suffix] = st.st_ino;
    }
    return out;
}

/// What `use` throws or returns in a child process run as nobody: "read", "wrote" or the exception's
/// text.
std::string asNobody(const std::function<std::string()>& use) {
    // The pipe brings the child's text back to the parent, since an exit code could not carry an
    // exception's message.
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string text;
        // Root's supplementary groups are dropped first, as they could still grant access to
        // files. The user id goes last because the other two calls need root's rights.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            text = "cannot become nobody";
        } else {
            try {
                text = use();
            } catch (const std::exception& e) {
                text = e.what();
            }
        }
        (void)!::write(pipe[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string text;
    char buffer[4096];
    // The read returns 0 once no write end is open, which is why the parent closed its own above.
    // Reading before waitpid matters too: a child whose text overfills the pipe would otherwise
    // block while the parent waits for it.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status is not looked at: a child that dies early delivers an empty text, which
    // matches none of the expected ones.
    return text;
}

// A user who may read but not write the store (root's, 0644, in root's directory 0755) reads the
// newest state beside a live writer whose commit is in its log only, and the state after the writer
// closed it; his recalibration fails at its first write. None of his runs makes a file beside it.
TEST_F(CalibrationReaderTest, AReaderWhoMayNotWriteTheStoreReadsItsNewestStateAndMakesNoFileBesideIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the reading child as another user";
    const boost::filesystem::path store = dir / "calibration.sqlite";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
    const auto read = [&](const std::string& key) {
        // The returned closure owns a copy of the key, since the argument may be a temporary, as
        // in read("frames").
        return [&, key] {
            const auto reader = createCalibrationReaderSqlite(dir.path(), CalibrationStateSelector::byUuid(key));
            return std::string(reader && reader->getCalibrationStateUuid() == key ? "read" : "not read");
        };
    };
    // Held by pointer so that the test can close the writer midway and compare the store before
    // and after.
    auto writer = std::make_unique<CalibrationWriterSqlite>(dir.path(), "live");
    writer->commit();
    const std::string key = writer->getCalibrationStateKey();
    const auto beside = sideFilesOf(store);
    // While the writer lives, the log and the shared memory must exist; otherwise the next read
    // would not test a state found only in the log.
    ASSERT_EQ(beside.size(), 2u) << "the writer's log and index";
    EXPECT_EQ(asNobody(read(key)), "read");
    EXPECT_EQ(asNobody([&] {
                  CalibrationWriterSqlite(dir.path(), "his");
                  return std::string("wrote");
              }),
              "SQLITE_READONLY[8]: attempt to write a readonly database");
    // Neither the other user's read nor his failed write may add, remove or replace a side file;
    // the inodes are part of the comparison.
    EXPECT_EQ(sideFilesOf(store), beside);
    writer.reset();
    ASSERT_EQ(sideFilesOf(store).size(), 0u) << "the writer closed the store last";
    // Now there is no side file, and the child cannot create one in this directory, so it has to
    // manage with the main file alone.
    EXPECT_EQ(asNobody(read(key)), "read");
    EXPECT_EQ(asNobody(read("frames")), "read");
    EXPECT_EQ(sideFilesOf(store).size(), 0u);
    // A store he may not read at all is named so, not as a store that is not whole.
    ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
    EXPECT_EQ(asNobody([&] {
                  CalibrationReaderSqlite(dir.path(), CalibrationStateSelector::byUuid(key));
                  return std::string("read");
              }),
              store.string() + " cannot be read: Permission denied");
}

// The store of a hard-link snapshot (cp -al) is read through either name where the kernel's link
// protections are on, and written through neither: the text says how to give a name its own file.
TEST_F(CalibrationReaderTest, AStoreWithTwoLinksIsReadAndNotWrittenInto) {
    std::ifstream protection("/proc/sys/fs/protected_hardlinks");
    std::string setting;
    // A missing or unreadable setting leaves the text empty and skips the test just as a value
    // other than 1 does.
    if (!(protection >> setting) || setting != "1") GTEST_SKIP() << "the kernel's link protections are off";
    TempDir snapshot;
    const boost::filesystem::path store = dir / "calibration.sqlite";
    const boost::filesystem::path other = snapshot / "calibration.sqlite";
    // Both names now lead to one inode with a link count of 2, the number quoted in the writer's
    // message.
    boost::filesystem::create_hard_link(store, other);
    const std::string before = readFile(store.string());
    for (const TempDir* at : {&dir, &snapshot}) {
        const boost::filesystem::path name = *at / "calibration.sqlite";
        SCOPED_TRACE(name.string());
        const auto reader = createCalibrationReaderSqlite(at->path(), CalibrationStateSelector::byUuid("frames"));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->getCalibrationStateUuid(), "frames");
        // The writer has to refuse in its constructor, and the message gives the name it was
        // opened by, so the expected text changes with each round.
        EXPECT_EQ(messageOf<UntrustedStoreError>([&] { CalibrationWriterSqlite(at->path(), "test"); }),
                  "Cannot use the calibration store '" + name.string() +
                      "': it has 2 links; this run changed nothing; in '" + at->path().string() +
                      "', cp calibration.sqlite x && mv x calibration.sqlite gives this name a file of its own");
        // The reader is still open at this point, so this also shows that it works without
        // creating side files at this name.
        EXPECT_EQ(sideFilesOf(name).size(), 0u);
    }
    EXPECT_EQ(readFile(store.string()), before);
}

// Another user's store at the acquisition's name is neither read nor written into: its reader and
// its writer end before either; the same store is the acquisition's where he owns the raw data.
TEST_F(CalibrationReaderTest, AnotherUsersStoreIsTheAcquisitionsOnlyWhereHeMayChangeItsData) {
    // Giving a file to another user takes root, and the test itself keeps running as root
    // throughout.
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    constexpr uid_t kNobody = 65534;
    TempDir d;
    const boost::filesystem::path store = d / "calibration.sqlite";
    const boost::filesystem::path raw = d / "analysis.wmx";
    boost::filesystem::copy_file(dir / "calibration.sqlite", store);
    std::ofstream(raw.string()) << "raw data";
    ASSERT_EQ(::chmod(d.path().c_str(), 01777), 0);
    ASSERT_EQ(::chown(store.c_str(), kNobody, kNobody), 0);
    // Modes are as permissive as possible, on the file and on the directory, so a refusal can come
    // only from who owns what.
    ASSERT_EQ(::chmod(store.c_str(), 0666), 0);
    const std::string before = readFile(store.string());
    // Reader and writer must give this same text. It contains the user's name as well as the
    // number, so the system has to know 65534 as nobody.
    const std::string text = "Cannot use the calibration store '" + store.string() +
                             "': it belongs to another user, nobody (user id 65534), who may not change the "
                             "acquisition's data; this run changed nothing; he, the directory's owner or root may "
                             "move it aside, and a run with --Workflow.calibrationMode off uses no store";
    // Unlike the cases in NoReader, the factory throws here instead of returning null, so the
    // caller cannot mistake this for a store without a matching state.
    EXPECT_EQ(messageOf<UntrustedStoreError>(
                  [&] { createCalibrationReaderSqlite(d.path(), CalibrationStateSelector::byUuid("frames")); }),
              text);
    EXPECT_EQ(messageOf<UntrustedStoreError>([&] { CalibrationWriterSqlite(d.path(), "test"); }), text);
    EXPECT_EQ(readFile(store.string()), before);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(boost::filesystem::exists(store.string() + suffix)) << suffix;
    }
    // A main file of his of another format beside the raw data makes him no writer of it.
    const boost::filesystem::path his = d / "analysis.ruv";
    std::ofstream(his.string()) << "his";
    ASSERT_EQ(::chown(his.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(messageOf<UntrustedStoreError>([&] { CalibrationWriterSqlite(d.path(), "test"); }), text);
    // Removed again so that the owner of the raw data is the one thing that differs from the
    // refused attempts.
    boost::filesystem::remove(his);
    ASSERT_EQ(::chown(raw.c_str(), kNobody, kNobody), 0);
    EXPECT_TRUE(createCalibrationReaderSqlite(d.path(), CalibrationStateSelector::byUuid("frames")));
    {
        CalibrationWriterSqlite writer(d.path(), "test");
        writer.commit();
    }
    CppSQLite3DB db;
    db.openReadOnly(store.string());
    // The attempts refused above used the source 'test' as well; a count of 1 shows that only the
    // accepted writer left a state.
    EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM CalibrationState WHERE Source = 'test'"), 1);
}
