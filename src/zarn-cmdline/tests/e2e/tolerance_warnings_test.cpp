// The m/z tolerance WARNs, one table over both modes and both units: each row says whether a value
// is warned about, and each warning's advised value, run in place of the warned one on a clean and
// a realistic-noise acquisition, finds at least the recall of the defaults less 0.02 on each.
// bench/quality/run-tolerance-grid measures the limits on larger sets.

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using vexo::testing::CommandResult;
using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

const char* const kCommon =
    " -c 5 --MsmsDeisotoping.upperCharge 4 --TimsClustering.minClusterSize 50 --TimsClustering.mzTolerance 0.4"
    " --TimsClustering.mobilityDistance 0.05 --TimsClustering.rtDistanceInFrames 5 --Workflow.calibrationMode off -f";
const std::string kWarn = "[WARN ] vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: ";

struct Row {
    const char* mode;     // "3d" or "4d"
    std::string options;  // the tolerance options of the run
    bool warned;
    std::string advised;  // for a warned row: the options that the WARN advises
};

/// The acquisitions of the table: in each mode a clean one and one with realistic noise.
class ToleranceWarnings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vexo::testing::ScratchDirectory("zarn-tolerance-warnings");
        const std::string lcms = " --compounds 100 --spectra 60 --msms 2";
        const std::string tims = " --compounds 100 --minutes 1 --msms dorix";
        const std::string noise = " --background-ions 20 --mz-scatter-ppm 3 --isotope-rt-offset 1 --counting-noise ";
        for (const std::string& make : {
                 shellQuoted(RUV_SYNTH_PATH) + " --out clean3.d" + lcms,
                 shellQuoted(RUV_SYNTH_PATH) + " --out noisy3.d" + lcms + noise + "20",
                 shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out clean4" + tims,
                 shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out noisy4" + tims + noise + "2",
             }) {
            const CommandResult made = runCommand("cd " + shellQuoted(dir_->path().string()) + " && " + make);
            ASSERT_EQ(made.exitCode, 0) << made.output;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    /// The program on one acquisition ("clean3", "noisy4", ...) with `options`; its output.
    static CommandResult run(const std::string& set, const std::string& options) {
        const std::string mode = set.substr(set.size() - 1) + "d";
        std::filesystem::remove(features(set));
        std::string command = shellQuoted(ZARN_PATH) + " --ff " + mode + " -i " + shellQuoted(dir_->file(set + ".d")) +
                              kCommon + " " + options;
        if (mode == "4d") command += " --MsDeisotoping.timsRasterClusters";
        return runCommand(command);
    }

    /// The recall of the run that has just ended on `set`, as the example scores it.
    static double recall(const std::string& set, const CommandResult& result) {
        EXPECT_EQ(result.exitCode, 0) << result.output;
        using namespace vexo::scoring;
        return scoreFiles(features(set), dir_->file(set + ".truth.tsv"), Tolerances{.ppm = 5},
                          Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3})
            .recall;
    }

    static std::string features(const std::string& set) { return dir_->file(set + ".d/" + set + ".d.features"); }

    static vexo::testing::ScratchDirectory* dir_;
};

vexo::testing::ScratchDirectory* ToleranceWarnings::dir_ = nullptr;

bool toleranceWarned(const CommandResult& result) {
    return result.output.find(kWarn + "LcmsClustering.massTolerance") != std::string::npos ||
           result.output.find(kWarn + "MsDeisotoping.massTolerance") != std::string::npos;
}

// clang-format off
const std::vector<Row> kRows = {
    // The defaults, the limits measured by bench/quality/run-tolerance-grid and a value beyond each.
    {"3d", "",                          false, ""},
    {"3d", "-d 0.005",                  true,  "-d 0.007"},
    {"3d", "-d 0.006",                  false, ""},
    {"3d", "-d 0.3",                    false, ""},
    {"3d", "-d 0.5",                    true,  "-d 0.007"},
    {"3d", "-m 0.003",                  true,  "-m 0.009"},
    {"3d", "-m 0.004",                  false, ""},
    {"3d", "-m 0.05",                   false, ""},
    // Half the isotope spacing of -c 5: the traces merge.
    {"3d", "-m 0.1",                    true,  "-m 0.009"},
    {"3d", "-u ppm",                    true,  "-u ppm -d 10 -m 5"},
    {"3d", "-u ppm -d 4 -m 5",          true,  "-u ppm -d 10 -m 5"},
    {"3d", "-u ppm -d 5 -m 5",          false, ""},
    {"3d", "-u ppm -d 200 -m 5",        false, ""},
    {"3d", "-u ppm -d 500 -m 5",        true,  "-u ppm -d 10 -m 5"},
    {"3d", "-u ppm -d 10 -m 2",         true,  "-u ppm -d 10 -m 5"},
    {"3d", "-u ppm -d 10 -m 3",         false, ""},
    {"3d", "-u ppm -d 10 -m 30",        false, ""},
    {"4d", "",                          false, ""},
    {"4d", "-d 0.004",                  true,  "-d 0.007"},
    {"4d", "-d 0.005",                  false, ""},
    {"4d", "-d 0.2",                    false, ""},
    {"4d", "-d 0.3",                    true,  "-d 0.007"},
    {"4d", "-u ppm",                    true,  "-u ppm -d 10"},
    {"4d", "-u ppm -d 5",               true,  "-u ppm -d 10"},
    {"4d", "-u ppm -d 6",               false, ""},
    {"4d", "-u ppm -d 200",             false, ""},
    {"4d", "-u ppm -d 500",             true,  "-u ppm -d 10"},
};
// clang-format on

TEST_F(ToleranceWarnings, EachValueWarnsOrNotAndTheAdviceHoldsOnCleanAndNoisyData) {
    std::map<std::string, double> defaults;
    std::map<std::string, bool> adviceRun;
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string("--ff ") + row.mode + " " + row.options);
        const std::string clean = std::string("clean") + row.mode[0];
        const CommandResult result = run(clean, row.options);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(toleranceWarned(result), row.warned) << result.output;
        if (!row.warned || adviceRun[row.mode + row.advised]) continue;
        adviceRun[row.mode + row.advised] = true;
        for (const std::string& set : {clean, std::string("noisy") + row.mode[0]}) {
            if (defaults.count(set) == 0) defaults[set] = recall(set, run(set, ""));
            const CommandResult advised = run(set, row.advised);
            EXPECT_FALSE(toleranceWarned(advised)) << advised.output;
            EXPECT_GE(recall(set, advised), defaults[set] - 0.02) << set << " " << row.advised;
        }
    }
}

}  // namespace
