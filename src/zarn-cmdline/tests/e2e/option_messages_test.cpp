// Command lines a user can act on, one table over both modes: option values that no run can use
// are refused with the option, the rule and the value; runs that would write nothing or whose
// tolerances find little say so before processing; and each warning's advised value, run in its
// place, finds the features of the generated acquisition.

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using vexo::testing::CommandResult;
using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

const std::string kWhat = "what() = ";
const std::string kWarn = "[WARN ] vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: ";

// Refused before the run; warned about and run; run without a WARN; run and ended by a processing
// event that says why (its ERROR record, without its prefix).
enum class Expect { Refused, Warned, Quiet, Aborted };

struct Row {
    const char* mode;                  // "3d" or "4d"
    std::vector<std::string> options;  // after the example's, replacing those it gives itself
    Expect expect;
    std::string message;               // the what() record or the WARN, without their prefixes
    std::vector<std::string> advised;  // for a WARN: the options that replace `options` and find features
    bool outputs = true;               // the example's -o -f --FeatureWriter.enableMsms
};

/// The two acquisitions of the example runs, made once for the table.
class OptionMessages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vexo::testing::ScratchDirectory("zarn-option-messages");
        const CommandResult tims = runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " +
                                              shellQuoted(dir_->file("ex")) + " --msms dorix");
        ASSERT_EQ(tims.exitCode, 0) << tims.output;
        const CommandResult lcms =
            runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(dir_->file("ex3.d")) +
                       " --compounds 200 --spectra 120 --msms 3");
        ASSERT_EQ(lcms.exitCode, 0) << lcms.output;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string name(const Row& row) { return std::string(row.mode) == "3d" ? "ex3" : "ex"; }
    static std::string features(const Row& row) { return dir_->file(name(row) + ".d/" + name(row) + ".d.features"); }

    /// The program on the row's acquisition with the example's options and `options`.
    static CommandResult run(const Row& row, const std::vector<std::string>& options) {
        std::vector<std::string> example = vexo::zarn::testing::kOtherRequired;
        example.insert(example.end(), {"--Workflow.calibrationMode", "off"});
        std::string command =
            shellQuoted(ZARN_PATH) + " --ff " + row.mode + " -i " + shellQuoted(dir_->file(name(row) + ".d"));
        for (std::size_t k = 0; k + 1 < example.size(); k += 2) {
            if (std::find(options.begin(), options.end(), example[k]) != options.end()) continue;
            command += " " + example[k] + " " + example[k + 1];
        }
        if (row.outputs) command += " -o -f --FeatureWriter.enableMsms";
        // As the example: without raster clusters, 4d de-isotoping finds almost no isotopes.
        if (std::string(row.mode) == "4d") command += " --MsDeisotoping.timsRasterClusters";
        for (const std::string& option : options) command += " " + shellQuoted(option);
        return runCommand(command);
    }

    static vexo::testing::ScratchDirectory* dir_;
};

vexo::testing::ScratchDirectory* OptionMessages::dir_ = nullptr;

std::string describe(const Row& row) {
    std::string text = std::string("--ff ") + row.mode;
    for (const std::string& option : row.options) text += " " + option;
    return text;
}

const std::vector<Row>& rows() {
    using enum Expect;
    static const std::vector<Row> table = {
        // Fractions.
        {"3d",
         {"--MsDeisotoping.minCorrelatedFraction", "-1"},
         Refused,
         "(--MsDeisotoping.minCorrelatedFraction): must be a real from 0 to 1 (got -1)"},
        {"4d",
         {"--MsDeisotoping.minExistFraction", "1e300"},
         Refused,
         "(--MsDeisotoping.minExistFraction): must be a real from 0 to 1 (got 1e+300)"},
        {"4d",
         {"--MsDeisotoping.maxClusterOverlap", "1e300"},
         Refused,
         "(--MsDeisotoping.maxClusterOverlap): must be a real from 0 to 1 (got 1e+300)"},
        {"3d",
         {"--MsDeisotoping.assignment_minFraction", "-1"},
         Refused,
         "(--MsDeisotoping.assignment_minFraction): must be a real from 0 to 1 (got -1)"},
        // Above 1 the threshold enforces nothing, which the de-isotoping admits.
        {"4d",
         {"--MsDeisotoping.precursorAssignmentThreshold", "1.5"},
         Warned,
         "MsDeisotoping.precursorAssignmentThreshold is 1.5, above 1: no cluster near a precursor is then enforced, "
         "as with --MsDeisotoping.noEnforcePrecursor; precursors are still assigned",
         {}},
        {"3d",
         {"--MsDeisotoping.precursorAssignmentThreshold", "-1"},
         Refused,
         "(--MsDeisotoping.precursorAssignmentThreshold): must be a non-negative real (got -1)"},
        // No correlation exceeds 1.
        {"3d",
         {"--MsDeisotoping.minCorrelation", "1e300"},
         Warned,
         "MsDeisotoping.minCorrelation is 1e+300, above 1, the highest correlation: no isotope pattern can pass on "
         "its correlation and features are lost; give a value of at most 1 (the default is 0.8)",
         {}},
        // The MS/MS deconvolution refuses a relative threshold outside [0, 1] itself.
        {"3d",
         {"-t", "1.5"},
         Refused,
         "-t (--MsmsDeisotoping.relativeAbundanceThreshold): Value '1.5' does not meet constraint: in [0,1]"},
        // Tolerances and distances.
        {"4d",
         {"--TimsClustering.mzTolerance", "1e300"},
         Refused,
         "(--TimsClustering.mzTolerance): must be a positive real of at most 1 Da (got 1e+300)"},
        {"4d",
         {"--TimsClustering.mobilityDistance", "1e300"},
         Refused,
         "(--TimsClustering.mobilityDistance): must be a positive real of at most 2 Vs/cm2 (got 1e+300)"},
        // The clustering's own default.
        {"4d", {"--TimsClustering.mobilityDistance", "2"}, Quiet, ""},
        {"4d",
         {"--TimsClustering.mzDistance", "1e300"},
         Refused,
         "(--TimsClustering.mzDistance): must be a positive real of at most 1 Da (got 1e+300)"},
        // The calibrant matching takes any non-negative tolerance; without a recalibration it is not used.
        {"3d",
         {"-R", "-1"},
         Refused,
         "-R (--Workflow.rawMassTolerance): must be a non-negative real in Da (for ppm pass -U ppm) (got -1)"},
        {"3d", {"-R", "0"}, Quiet, ""},
        {"4d", {"-R", "5"}, Quiet, ""},
        {"3d", {"-U", "ppm", "-R", "30000"}, Quiet, ""},
        {"3d",
         {"--Workflow.calibrationMode", "doRecalibration", "-R", "5"},
         Warned,
         "Workflow.rawMassTolerance is 5 Da, wider than the 1 Da between isotopes: a calibrant may match a "
         "neighbouring isotope or compound; for ppm pass -U ppm",
         {"--Workflow.calibrationMode", "doRecalibration"}},
        {"3d",
         {"-m", "1e300"},
         Refused,
         "-m (--LcmsClustering.massTolerance): must be a positive real of at most 1 Da (for ppm pass -u ppm) (got "
         "1e+300)"},
        {"4d",
         {"-d", "10"},
         Refused,
         "-d (--MsDeisotoping.massTolerance): must be a positive real of at most 1 Da (for ppm pass -u ppm) (got 10)"},
        {"3d",
         {"-u", "ppm", "-m", "30000", "-d", "10"},
         Refused,
         "-m (--LcmsClustering.massTolerance): must be a positive real of at most 20000 ppm (got 30000)"},
        // Cluster areas: not inverted, bounds not negative.
        {"3d",
         {"--Workflow.clusterAreaMzMin", "1000", "--Workflow.clusterAreaMzMax", "500"},
         Refused,
         "(--Workflow.clusterAreaMzMin): must be at most --Workflow.clusterAreaMzMax 500 (got 1000)"},
        {"4d",
         {"--Workflow.clusterAreaMzMin", "1000", "--Workflow.clusterAreaMzMax", "500"},
         Refused,
         "(--Workflow.clusterAreaMzMin): must be at most --Workflow.clusterAreaMzMax 500 (got 1000)"},
        // Both readers keep a peak at either bound: an area of one m/z runs, and finds no cluster.
        {"3d",
         {"--Workflow.clusterAreaMzMin", "500", "--Workflow.clusterAreaMzMax", "500"},
         Warned,
         "--Workflow.clusterAreaMzMin and --Workflow.clusterAreaMzMax are both 500: the area holds only peaks of "
         "exactly that m/z, and no cluster can be found; give an area around the m/z of the ions sought",
         {"--Workflow.clusterAreaMzMin", "250", "--Workflow.clusterAreaMzMax", "1600"}},
        {"4d",
         {"--Workflow.clusterAreaMzMin", "500", "--Workflow.clusterAreaMzMax", "500"},
         Warned,
         "--Workflow.clusterAreaMzMin and --Workflow.clusterAreaMzMax are both 500: the area holds only peaks of "
         "exactly that m/z, and no cluster can be found; give an area around the m/z of the ions sought",
         {"--Workflow.clusterAreaMzMin", "100", "--Workflow.clusterAreaMzMax", "1700"}},
        // At 0 too, also with the minimum at its default 0.
        {"4d",
         {"--Workflow.clusterAreaMzMax", "0"},
         Warned,
         "--Workflow.clusterAreaMzMin and --Workflow.clusterAreaMzMax are both 0: the area holds only peaks of "
         "exactly that m/z, and no cluster can be found; give an area around the m/z of the ions sought",
         {"--Workflow.clusterAreaMzMax", "1700"}},
        {"3d",
         {"--Workflow.clusterAreaMzMin", "0", "--Workflow.clusterAreaMzMax", "0"},
         Warned,
         "--Workflow.clusterAreaMzMin and --Workflow.clusterAreaMzMax are both 0: the area holds only peaks of "
         "exactly that m/z, and no cluster can be found; give an area around the m/z of the ions sought",
         {"--Workflow.clusterAreaMzMin", "0", "--Workflow.clusterAreaMzMax", "2000"}},
        // Any non-negative bound: beyond the data the area holds nothing.
        {"3d",
         {"--Workflow.clusterAreaMzMin", "1e300"},
         Warned,
         "--Workflow.clusterAreaMzMin 1e+300 lies above the acquisition's m/z range 51 to 1999: no cluster can be "
         "found; leave the option out or give a value below the m/z of the ions sought",
         {"--Workflow.clusterAreaMzMin", "40"}},
        {"3d",
         {"--Workflow.clusterAreaMzMin", "-1"},
         Refused,
         "(--Workflow.clusterAreaMzMin): must be a non-negative m/z (got -1)"},
        {"3d", {"--Workflow.clusterAreaRtMin", "1e300"}, Quiet, ""},
        {"3d",
         {"--Workflow.clusterAreaRtMax", "-1"},
         Refused,
         "(--Workflow.clusterAreaRtMax): must be a non-negative time in s (got -1)"},
        {"4d",
         {"--Workflow.clusterAreaRtMax", "0"},
         Refused,
         "(--Workflow.clusterAreaRtMax): must be a positive time in s (got 0)"},
        {"4d",
         {"--Workflow.clusterAreaRtMin", "-1"},
         Refused,
         "(--Workflow.clusterAreaRtMin): must be a non-negative time in s (got -1)"},
        // The ion-mobility frame reader takes any range; beyond the data it reads nothing and says so.
        {"4d",
         {"--Workflow.clusterAreaRtMin", "2e6"},
         Aborted,
         "WMX must contain at least two frames with MsMsType = 0 within rt = [2e+06,1.79769e+308] s."},
        // The LC-MS subset keeps the spectra of one retention time.
        {"3d", {"--Workflow.clusterAreaRtMin", "60", "--Workflow.clusterAreaRtMax", "60"}, Quiet, ""},
        {"3d", {"--Workflow.clusterAreaRtMax", "0"}, Quiet, ""},
        {"3d",
         {"--Workflow.clusterAreaRtMin", "61", "--Workflow.clusterAreaRtMax", "60"},
         Refused,
         "(--Workflow.clusterAreaRtMin): must be at most --Workflow.clusterAreaRtMax 60 (got 61)"},
        {"4d",
         {"--Workflow.clusterAreaRtMin", "60", "--Workflow.clusterAreaRtMax", "60"},
         Refused,
         "(--Workflow.clusterAreaRtMin): must be below --Workflow.clusterAreaRtMax 60 (got 60)"},
        // Lock mass and calibrants.
        {"3d", {"-l", "0"}, Quiet, ""},
        {"4d", {"-l", "0"}, Quiet, ""},
        {"4d",
         {"-L", "-l", "0"},
         Refused,
         "-l (--Workflow.lockMass): must be a positive m/z with -L (--Workflow.enableLockMass), which needs the lock "
         "mass's m/z (got 0)"},
        {"3d", {"-l", "-1"}, Refused, "-l (--Workflow.lockMass): must be a non-negative m/z (got -1)"},
        // Any lock mass runs: the recalibration searches it in the data.
        {"3d", {"-l", "200000"}, Quiet, ""},
        {"4d", {"-l", "200000"}, Quiet, ""},
        {"3d",
         {"--Workflow.calibrantIntensityThreshold", "-1"},
         Refused,
         "(--Workflow.calibrantIntensityThreshold): must be a non-negative real (got -1)"},
        // The calibrant search takes any window: one that holds no spectrum (beside the data, between
        // two spectra) ends it with an ERROR and the run goes on with the instrument calibration.
        {"4d",
         {"--Workflow.calibrationMode", "doRecalibration", "-r", "(622.029,922.01,1221.99)",
          "--Workflow.calibrantRegionLowerInSeconds", "2e6"},
         Quiet,
         ""},
        {"3d", {"--Workflow.calibrantRegionLowerInSeconds", "-1"}, Quiet, ""},
        {"4d",
         {"--Workflow.calibrationMode", "doRecalibration", "-r", "(622.029,922.01,1221.99)",
          "--Workflow.calibrantRegionLowerInSeconds", "10", "--Workflow.calibrantRegionUpperInSeconds", "10"},
         Quiet,
         ""},
        {"3d", {"--Workflow.calibrantRegionUpperInSeconds", "0"}, Quiet, ""},
        {"3d",
         {"--Workflow.calibrantRegionUpperInSeconds", "-1"},
         Refused,
         "(--Workflow.calibrantRegionLowerInSeconds): must be at most --Workflow.calibrantRegionUpperInSeconds -1 (got "
         "0)"},
        {"3d",
         {"--Workflow.calibrantRegionLowerInSeconds", "100", "--Workflow.calibrantRegionUpperInSeconds", "50"},
         Refused,
         "(--Workflow.calibrantRegionLowerInSeconds): must be at most --Workflow.calibrantRegionUpperInSeconds 50 (got "
         "100)"},
        // A text option followed by an option; a number stays a value.
        {"3d",
         {"--Workflow.calibrationModeParameter", "-o"},
         Refused,
         "(--Workflow.calibrationModeParameter): takes a value; got the option -o"},
        {"4d",
         {"-s", "--FeatureWriter.enable"},
         Refused,
         "-s (--Workflow.substanceClass): takes a value; got the option --FeatureWriter.enable"},
        {"3d", {"--Workflow.calibrationModeParameter", "-1"}, Quiet, ""},
        // Charges and the clustering heuristic keep their ranges; a refusal names the one that holds.
        {"3d", {"-c", "11"}, Refused, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 11)"},
        {"4d", {"-c", "0"}, Refused, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 0)"},
        {"3d", {"-c", "101"}, Refused, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 101)"},
        {"4d", {"-c", "-1"}, Refused, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got -1)"},
        {"3d",
         {"--MsmsDeisotoping.upperCharge", "0"},
         Refused,
         "(--MsmsDeisotoping.upperCharge): must be an integer from 1 to 100 (got 0)"},
        {"3d",
         {"--MsmsDeisotoping.upperCharge", "101"},
         Refused,
         "(--MsmsDeisotoping.upperCharge): must be an integer from 1 to 100 (got 101)"},
        {"4d", {"--MsmsDeisotoping.upperCharge", "0"}, Quiet, ""},
        {"4d",
         {"--MsmsDeisotoping.upperCharge", "101"},
         Refused,
         "(--MsmsDeisotoping.upperCharge): must be an integer from 0 to 100 (0 reads as 1) (got 101)"},
        {"4d",
         {"--TimsClustering.clusteringHeuristic", "13"},
         Refused,
         "(--TimsClustering.clusteringHeuristic): must be an integer from 0 to 12 (got 13)"},
        {"4d", {"--TimsClustering.clusteringHeuristic", "0"}, Quiet, ""},
        // 0 traces every charge.
        {"4d", {"--MsDeisotoping.debugTraceCharge", "0"}, Quiet, ""},
        // A run that writes nothing.
        {"3d", {}, Warned, "no output requested: pass -f, -o or --FeatureWriter.enableMsms", {"-f"}, false},
        {"4d", {}, Warned, "no output requested: pass -f, -o or --FeatureWriter.enableMsms", {"-f"}, false},
        // The default recalibration without reference masses or lock mass stores no calibration state.
        {"3d",
         {"--Workflow.calibrationMode", "doRecalibration"},
         Warned,
         "no output requested: pass -f, -o or --FeatureWriter.enableMsms",
         {"--Workflow.calibrationMode", "doRecalibration", "-f"},
         false},
        {"4d",
         {"--Workflow.calibrationMode", "doRecalibration", "-r", "(622.029,922.01,1221.99)", "-o"},
         Quiet,
         "",
         {},
         false},
        // Tolerances that find nothing or little, and the values the warnings advise.
        {"3d",
         {"-d", "0.00001", "-m", "0.00001"},
         Warned,
         "MsDeisotoping.massTolerance is 1e-05 Da: de-isotoping below 0.007 Da may lose features where m/z values "
         "scatter by a few ppm; give -d of 0.008 Da",
         {"-d", "0.008", "-m", "0.01"}},
        {"3d",
         {"-d", "0.00001", "-m", "0.00001"},
         Warned,
         "LcmsClustering.massTolerance is 1e-05 Da: clustering below 0.009 Da may lose features where m/z values "
         "scatter by a few ppm; give -m of 0.01 Da",
         {"-d", "0.008", "-m", "0.01"}},
        {"3d",
         {"-u", "ppm"},
         Warned,
         "MsDeisotoping.massTolerance is 0.007 ppm after --Workflow.massToleranceUnit ppm: de-isotoping below 20 "
         "ppm may lose features where m/z values scatter by a few ppm; give -d of 30 ppm with "
         "--Workflow.clusterAreaMzMax 1666 if your ions lie below m/z 1666, or leave out -u ppm and give -d of 0.008 "
         "Da and -m of 0.01 Da",
         {"-d", "0.008", "-m", "0.01"}},
        {"4d",
         {"-d", "0.00001"},
         Warned,
         "MsDeisotoping.massTolerance is 1e-05 Da: de-isotoping below 0.005 Da may lose features where m/z values "
         "scatter by a few ppm; give -d of 0.007 Da (the default)",
         {"-d", "0.007"}},
        {"4d",
         {"-u", "ppm", "-d", "5"},
         Warned,
         "MsDeisotoping.massTolerance is 5 ppm after --Workflow.massToleranceUnit ppm: de-isotoping below 6 ppm may "
         "lose features where m/z values scatter by a few ppm; give -d of 20 ppm",
         {"-u", "ppm", "-d", "20"}},
        {"3d",
         {"-m", "0.5"},
         Warned,
         "LcmsClustering.massTolerance is 0.5 Da, at least half the 0.2 Da between the isotope peaks of charge 5 (-c "
         "5): neighbouring traces merge into one cluster; give -m of 0.01 Da",
         {"-m", "0.01"}},
        // A cluster area beside the acquired m/z range.
        {"4d",
         {"--Workflow.clusterAreaMzMin", "2000"},
         Warned,
         "--Workflow.clusterAreaMzMin 2000 lies above the acquisition's m/z range 100 to 1700: no cluster can be "
         "found; leave the option out or give a value below the m/z of the ions sought",
         {"--Workflow.clusterAreaMzMin", "150"}},
        {"3d",
         {"--Workflow.clusterAreaMzMax", "40"},
         Warned,
         "--Workflow.clusterAreaMzMax 40 lies below the acquisition's m/z range 51 to 1999: no cluster can be found; "
         "leave the option out or give a value above the m/z of the ions sought",
         {"--Workflow.clusterAreaMzMax", "2000"}},
        // The 4d clustering works on m/z bins: a narrow bin loses nothing.
        {"4d", {"--TimsClustering.mzTolerance", "0.000005"}, Quiet, ""},
    };
    return table;
}

/// Recall on the compounds a feature finder can be expected to find, as the example scores it.
double recall(const std::string& features, const std::string& truth) {
    using namespace vexo::scoring;
    return scoreFiles(features, truth, Tolerances{.ppm = 5}, Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3})
        .recall;
}

TEST_F(OptionMessages, EachCommandLineGetsItsExitStatusAndMessage) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(describe(row));
        fs::remove(features(row));
        const CommandResult result = run(row, row.options);
        switch (row.expect) {
            case Expect::Refused:
                EXPECT_EQ(result.exitCode, 1) << result.output;
                EXPECT_NE(result.output.find(kWhat + row.message), std::string::npos) << result.output;
                break;
            case Expect::Warned:
                EXPECT_EQ(result.exitCode, 0) << result.output;
                EXPECT_NE(result.output.find(kWarn + row.message), std::string::npos) << result.output;
                break;
            case Expect::Quiet:
                EXPECT_EQ(result.exitCode, 0) << result.output;
                EXPECT_EQ(result.output.find(kWarn), std::string::npos) << result.output;
                break;
            case Expect::Aborted:
                EXPECT_EQ(result.exitCode, 1) << result.output;
                EXPECT_NE(result.output.find(row.message), std::string::npos) << result.output;
                break;
        }
        if (row.expect != Expect::Warned) continue;
        // The advised value, in place of the warned one, warns no more and finds the features.
        fs::remove(features(row));
        const CommandResult again = run(row, row.advised);
        EXPECT_EQ(again.exitCode, 0) << again.output;
        EXPECT_EQ(again.output.find(kWarn), std::string::npos) << again.output;
        ASSERT_TRUE(fs::exists(features(row))) << again.output;
        EXPECT_GE(recall(features(row), dir_->file(name(row) + ".truth.tsv")), 0.9);
    }
}

}  // namespace
