// How the program-level damage run classifies a run of zarn: by its exit, its log records and
// the values of the feature file and the MGF file it wrote.

#include "program.hpp"

#include "vexo/io/timsfeature/tims_feature_writer.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

namespace {

using namespace vexo::damage;
namespace fs = std::filesystem;

// Belongs to the rows of writeFeatureFile: SCANS=2 names precursor 2. The nan values in TITLE are
// accepted, as the unchanged outputs have to count as plausible. RTINSECONDS must stay the third
// line, because a test expects its line number.
const char* const kMgf =
    "BEGIN IONS\n"
    "TITLE=+MS2(686.401117, 1+), ---, 25.00eV, 10.25 s, Feature #0 {mobility nan [nan,nan]}\n"
    "RTINSECONDS=10.25\n"
    "SCANS=2\n"
    "PEPMASS=686.401117 6102\n"
    "CHARGE=1+\n"
    "1018.171679 44500 \n"
    "203.015704 12820 \n"
    "END IONS\n";

/// A feature file with one feature of one cluster and one precursor, all plausible.
void writeFeatureFile(const std::string& file) {
    CppSQLite3DB db;
    db.open(file);
    // The schema comes from the program's own writer, so the tables tested are those it creates.
    db.execDML(vexo::io::timsfeature::featureFileSchemaScript().c_str());
    db.execDML("INSERT INTO Analysis (AnalysisIdentifier) VALUES ('x.d')");
    db.execDML(
        "INSERT INTO LcTimsMsCluster (ClusterId, AnalysisId, MZ, MZ_lower, MZ_upper, RT, RT_lower, RT_upper, Mobility,"
        " Mobility_lower, Mobility_upper, Intensity, RawPeakCount)"
        " VALUES (0, 1, 686.4, 686.39, 686.41, 10.0, 0.0, 20.0, 0.9, 0.88, 0.92, 5000, 0)");
    db.execDML(
        "INSERT INTO LcTimsMsFeature (FeatureId, AnalysisId, MZ, MZ_lower, MZ_upper, RT, RT_lower, RT_upper, Mobility,"
        " Mobility_lower, Mobility_upper, Charge, Intensity, ClusterCount)"
        " VALUES (0, 1, 686.4, 686.39, 688.41, 10.0, 0.0, 20.0, 0.05, 0.0, 0.1, 1, 5000, 1)");
    // There is no column list, so the four values depend on the column order of the schema.
    db.execDML("INSERT INTO FeatureClusterMapping VALUES (1, 1, 1, 5000)");
    // PrecursorId 2 is the number the classification tests look for. PrecursorPeakMobility is left
    // out, which must pass, while a case below sets it to 0, which must not.
    db.execDML(
        "INSERT INTO Precursor (PrecursorId, AnalysisId, CollisionEnergyEv, RT, ChargeState, MonoisotopicMz,"
        " IsolationMZ, IsolationIndex, IsolationWindow_lower, IsolationWindow_upper, FragmentationMode)"
        " VALUES (2, 1, 25.0, 10.25, 1, 686.40, 686.40, 10160.5, 685.4, 687.4, 2)");
}

// GoogleTest builds a new fixture object for each test, so each starts with both files freshly
// written and plausible, whatever the test before did to its own.
class ProgramOutputsTest : public ::testing::Test {
protected:
    // The scratch directory is declared last in the class but is initialised before this body
    // runs, so it can be written to here.
    ProgramOutputsTest() {
        writeFeatureFile(dir_.file("x.d.features"));
        dir_.write("x.mgf", kMgf);
    }
    // The feature file comes first and the MGF file second; the tests that pass their own paths
    // rely on this order.
    ProgramOutputs outputs() const { return {fs::path(dir_.file("x.d.features")), fs::path(dir_.file("x.mgf"))}; }
    // Opens its own connection and closes it on return, so the outputs are judged with no
    // connection of the test left open.
    void update(const std::string& sql) const {
        CppSQLite3DB db;
        db.open(dir_.file("x.d.features"));
        db.execDML(sql.c_str());
    }
    vexo::testing::ScratchDirectory dir_{"damage-program"};
};

TEST_F(ProgramOutputsTest, ImpossibleValuesOfTheFeatureFileAreNamed) {
    // The baseline: without it, a message found below could come from the fixture rather than from
    // the case's change.
    EXPECT_EQ(implausibleOutput(outputs()), "");
    EXPECT_EQ(featureCount(outputs().features), 1);
    // SQLite reads 1e999 as infinity.
    const struct {
        const char* sql;
        // A part of the expected message. The first case also pins the file name and the row.
        const char* found;
    } cases[] = {
        {"UPDATE Precursor SET RT = -1e999", "x.d.features: Precursor.RT = -inf (row 1)"},
        {"UPDATE Precursor SET MonoisotopicMz = 0", "Precursor.MonoisotopicMz = 0"},
        {"UPDATE Precursor SET IsolationIndex = 1e999", "Precursor.IsolationIndex = inf"},
        {"UPDATE Precursor SET PrecursorPeakMobility = 0", "Precursor.PrecursorPeakMobility = 0"},
        {"UPDATE LcTimsMsFeature SET MZ = 0", "LcTimsMsFeature.MZ = 0"},
        {"UPDATE LcTimsMsFeature SET RT_upper = 1e999", "LcTimsMsFeature.RT_upper = inf"},
        {"UPDATE LcTimsMsCluster SET Mobility = -1", "LcTimsMsCluster.Mobility = -1"},
        {"UPDATE LcTimsMsCluster SET RT = -0.5", "LcTimsMsCluster.RT = -0.5"},
        {"DROP TABLE MsmsPeak", "unreadable feature file"},
    };
    for (const auto& c : cases) {
        // Written under a second name and renamed over the old file, so each case starts from
        // plausible rows instead of the previous case's changes. After the rename the second name
        // is free for the next round.
        writeFeatureFile(dir_.file("x.d.features.tmp"));
        fs::rename(dir_.file("x.d.features.tmp"), dir_.file("x.d.features"));
        update(c.sql);
        EXPECT_NE(implausibleOutput(outputs()).find(c.found), std::string::npos)
            << c.sql << ": " << implausibleOutput(outputs());
    }
    // A first frame at time 0 is no damage; the 3d placeholder mobility interval starts at 0.
    writeFeatureFile(dir_.file("x.d.features.tmp"));
    fs::rename(dir_.file("x.d.features.tmp"), dir_.file("x.d.features"));
    update("UPDATE Precursor SET RT = 0");
    EXPECT_EQ(implausibleOutput(outputs()), "");
    // An empty path for the feature file is reported even though the MGF file is plausible.
    EXPECT_EQ(implausibleOutput({fs::path(), outputs().mgf}), "no feature file");
}

// The feature file stays plausible throughout, so a message can only come from the changed MGF
// text.
TEST_F(ProgramOutputsTest, ImpossibleValuesOfTheMgfAreNamed) {
    const struct {
        // Must occur in kMgf exactly, including the blank at the end of the peak lines; otherwise
        // find returns npos and replace throws.
        const char* from;
        const char* to;
        const char* found;
    } cases[] = {
        {"RTINSECONDS=10.25", "RTINSECONDS=-inf", "x.mgf line 3 (block 1): value -inf: 'RTINSECONDS=-inf'"},
        {"PEPMASS=686.401117 6102", "PEPMASS=0.000000", "value 0.000000: 'PEPMASS=0.000000'"},
        {"PEPMASS=686.401117 6102", "PEPMASS=686.401117 nan", "value nan"},
        {"PEPMASS=686.401117 6102", "PEPMASS=", "missing value"},
        {"1018.171679 44500 ", "1018.171679 x", "unreadable number 'x'"},
        {"203.015704 12820 ", "-203.015704 12820", "value -203.015704"},
    };
    for (const auto& c : cases) {
        std::string text = kMgf;
        text.replace(text.find(c.from), std::string(c.from).size(), c.to);
        dir_.write("x.mgf", text);
        EXPECT_NE(implausibleOutput(outputs()).find(c.found), std::string::npos)
            << c.to << ": " << implausibleOutput(outputs());
    }
}

// A precursor counts as held if either file names it. With the table emptied, the SCANS line alone
// must do, also in its longer form after "MSMS:". With PrecursorId 9 and SCANS=3, the table alone
// must do. The number has to match as a whole: 23 does not hold precursor 2.
TEST_F(ProgramOutputsTest, PrecursorsAreFoundInTheFeatureFileAndTheMgf) {
    const struct {
        const char* sql;    // on the feature file
        const char* scans;  // the MGF block's SCANS line
        long long precursor;
        bool held;
    } cases[] = {
        {"", "SCANS=2", 2, true},
        {"", "SCANS=2", 3, false},
        {"DELETE FROM Precursor", "SCANS=2", 2, true},
        {"DELETE FROM Precursor", "SCANS=MS: Y  MSMS: 2 candidate 1", 2, true},
        {"DELETE FROM Precursor", "SCANS=MS: Y  MSMS: 23", 2, false},
        {"UPDATE Precursor SET PrecursorId = 9", "SCANS=3", 9, true},
    };
    for (const auto& c : cases) {
        writeFeatureFile(dir_.file("x.d.features.tmp"));
        fs::rename(dir_.file("x.d.features.tmp"), dir_.file("x.d.features"));
        // An empty statement means that the feature file is used as written.
        if (*c.sql) update(c.sql);
        std::string text = kMgf;
        // 7 is the length of "SCANS=2".
        text.replace(text.find("SCANS=2"), 7, c.scans);
        dir_.write("x.mgf", text);
        EXPECT_EQ(outputsHoldPrecursor(outputs(), c.precursor), c.held) << c.sql << "; " << c.scans;
    }
    // Without any files the answer is no, not an error.
    EXPECT_FALSE(outputsHoldPrecursor({}, 2));
}

TEST_F(ProgramOutputsTest, RunsAreClassifiedByExitRecordsAndOutputs) {
    const std::string info = "2026-01-01 00:00:00.000000 [tid=0x1] [INFO ] vexo.zarn: Done.\n";
    const std::string error =
        "2026-01-01 00:00:00.000000 [tid=0x1] [ERROR] vexo.io.ruv2sql: readFtmsVariables: Could not read\n";
    // A POSIX wait status holds the exit code in its second byte, so exit 2 is 512. Death by a
    // signal is the bare signal number, which is why the signal cases below use SIGSEGV and
    // SIGKILL without this helper.
    const auto exited = [](int code) { return code << 8; };
    // An error record that is excused only if the outputs do not hold the precursor it names.
    // Precursor 7 is missing from the fixture's files, so the run stays plausible even with the
    // record repeated; precursor 2 is there, so it does not. Another error next to an excused one
    // still counts.
    const auto nullRecord = [](int precursor) {
        return "2026-01-01 00:00:00.000000 [tid=0x1] [ERROR] vexo.io.SequentialPeaklistReaderRuvBase: Precursor #" +
               std::to_string(precursor) + ": isolation m/z is NULL.\n";
    };
    const struct {
        // In the last case the first value is false and the limit is 30.0; it must be reported as
        // a timeout, although its status is that of a signal.
        ProgramRun run;
        Outcome outcome;
        const char* detail;
    } cases[] = {
        {{true, exited(0), info}, Outcome::Plausible, "1 features"},
        {{true, exited(0), info + error}, Outcome::ErrorRecord, "readFtmsVariables: Could not read"},
        {{true, exited(1), info + "*** caught std::exception: ***\nwhat() = CorruptScanDataError for FrameId=15\n"},
         Outcome::CleanError,
         "CorruptScanDataError for FrameId=15"},
        {{true, exited(1), "*** caught std::exception: ***\nwhat() = std::bad_alloc\n"},
         Outcome::Failure,
         "allocation failure: std::bad_alloc"},
        // As the program writes them: records with their time, thread and logger.
        {{true, exited(1),
          info + "2026-01-01 00:00:00.000000 [tid=0x1] [ERROR] vexo.zarn.cmdline: what() = A NuPF-compatible "
                 "algorithm produced an unhandled event 'DataCorrupt'(x.d/analysis.ruv_idx: RUV: cut).\n"},
         Outcome::CleanError,
         "'DataCorrupt'(x.d/analysis.ruv_idx: RUV: cut)"},
        {{true, exited(1),
          info +
              "   Event during processing: [@Thu Jan  1 00:00:00 2026] ZarnWorkflow.Ms.ReadMsData.DataCorrupt "
              "(x.d/analysis.sqlite: spectrum 3: Spectra.LineIndexId 'x' is no id.)\n" +
              "2026-01-01 00:00:00.000000 [tid=0x1] [ERROR] vexo.zarn.cmdline: Run was aborted by a processing "
              "event.\n"},
         Outcome::CleanError,
         "DataCorrupt (x.d/analysis.sqlite: spectrum 3: Spectra.LineIndexId 'x' is no id.)"},
        // A precursor without isolation m/z is named and left out of the outputs (those of the
        // fixture hold precursor 2 only).
        {{true, exited(0), info + nullRecord(7) + nullRecord(7)}, Outcome::Plausible, "1 features"},
        {{true, exited(0), info + nullRecord(2)}, Outcome::ErrorRecord, "Precursor #2: isolation m/z is NULL."},
        {{true, exited(0), info + nullRecord(7) + error}, Outcome::ErrorRecord, "readFtmsVariables"},
        {{true, exited(2), info}, Outcome::Failure, "abnormal exit 2"},
        {{true, SIGSEGV, info}, Outcome::Failure, "signal"},
        {{false, SIGKILL, info, 0.0, 30.0}, Outcome::Failure, "timeout after 30 s"},
    };
    for (const auto& c : cases) {
        // The outputs stay plausible for the whole table, so the verdict depends on the exit and
        // the records alone.
        const Verdict v = classifyProgramRun(c.run, outputs());
        EXPECT_EQ(v.outcome, c.outcome) << c.run.output;
        EXPECT_NE(v.detail.find(c.detail), std::string::npos) << v.detail;
    }
    // Implausible values come first: they are what a user would take for a result.
    update("UPDATE Precursor SET RT = -1e999");
    // The run also has an error record, which must not decide the outcome but must still be
    // mentioned in the detail.
    const Verdict both = classifyProgramRun({true, exited(0), info + error}, outputs());
    EXPECT_EQ(both.outcome, Outcome::ImplausibleOutput);
    EXPECT_NE(both.detail.find("and the record"), std::string::npos) << both.detail;
}

}  // namespace
