// The m/z tolerance WARNs, one table over both modes and both units: each row says whether a value
// is warned about, and each warning's advised value, run in place of the warned one on a clean and
// a realistic-noise acquisition (or on the row's own set: compounds of one charge where ions of
// small molecules and of peptides lie, with 4 to 6 ppm m/z scatter, or 15 as on older
// instruments), finds at least the recall of the defaults less 0.02 on each. The advice of all
// WARNs of a warned row, done as written in place of the warned values (each WARN's first
// alternative, then each one's last), runs without a tolerance WARN.
// bench/quality/run-tolerance-grid measures the limits on larger sets over several seeds.

#include "../tolerance_advice.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vexo::testing::CommandResult;
using vexo::testing::runCommand;
using vexo::testing::shellQuoted;
using vexo::zarn::testing::asShellWords;

const char* const kCommon =
    " -c 5 --MsmsDeisotoping.upperCharge 4 --TimsClustering.minClusterSize 50 --TimsClustering.mzTolerance 0.4"
    " --TimsClustering.mobilityDistance 0.05 --TimsClustering.rtDistanceInFrames 5 --Workflow.calibrationMode off -f";
const std::string kWarn = "[WARN ] vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: ";

struct Row {
    const char* mode;     // "3d" or "4d"
    std::string options;  // the tolerance options of the run
    bool warned;
    std::string advised;  // for a warned row: the options that the WARN advises
    std::string set{};    // the acquisition of the row, e.g. "low3"; empty: the mode's clean and noisy ones
    std::string said{};   // for a warned row: what its WARN says besides
};

/// A compound table for ruv-synth: `count` compounds of one charge at m/z `low` to `high`, eluting
/// over the spectra of a set as ruv-synth draws its own.
void writeCompounds(const std::string& path, int count, double low, double high, int charge, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::ofstream out(path);
    out << "mass\tcharge\trt\twidth\tintensity\n";
    for (int i = 0; i < count; ++i) {
        const double mz = low + unit(random) * (high - low);
        out << mz * charge - charge * 1.007276 << '\t' << charge << '\t' << 10 + unit(random) * 59 << '\t'
            << 2 + unit(random) * 4 << '\t' << 1e4 + unit(random) * 1e5 << '\n';
    }
}

/// The acquisitions of the table: in each mode a clean one and one with realistic noise.
class ToleranceWarnings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vexo::testing::ScratchDirectory("zarn-tolerance-warnings");
        const std::string lcms = " --compounds 100 --spectra 60 --msms 2";
        const std::string tims = " --compounds 100 --minutes 1 --msms dorix";
        const std::string noise = " --background-ions 20 --mz-scatter-ppm 3 --isotope-rt-offset 1 --counting-noise ";
        writeCompounds(dir_->file("low.tsv"), 60, 300, 550, 1, 1);
        writeCompounds(dir_->file("high.tsv"), 60, 700, 800, 2, 2);
        writeCompounds(dir_->file("small.tsv"), 60, 150, 320, 1, 3);
        const std::string window =
            " --spectra 60 --msms 2 --background-ions 20 --counting-noise 20 --isotope-rt-offset 1";
        for (const std::string& make : {
                 shellQuoted(RUV_SYNTH_PATH) + " --out clean3.d" + lcms,
                 shellQuoted(RUV_SYNTH_PATH) + " --out noisy3.d" + lcms + noise + "20",
                 shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out clean4" + tims,
                 shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out noisy4" + tims + noise + "2",
                 shellQuoted(RUV_SYNTH_PATH) + " --out low3.d --compounds-tsv low.tsv --mz-scatter-ppm 6" + window,
                 shellQuoted(RUV_SYNTH_PATH) + " --out high3.d --compounds-tsv high.tsv --mz-scatter-ppm 4" + window,
                 shellQuoted(RUV_SYNTH_PATH) + " --out old3.d --compounds-tsv low.tsv --mz-scatter-ppm 15" + window,
                 shellQuoted(RUV_SYNTH_PATH) + " --out small3.d --compounds-tsv small.tsv --mz-scatter-ppm 4" + window,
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

/// The texts of the tolerance WARNs of a run, without their prefixes.
std::vector<std::string> toleranceWarnings(const CommandResult& result) {
    std::vector<std::string> texts;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(kWarn);
        if (at == std::string::npos) continue;
        const std::string text = line.substr(at + kWarn.size());
        if (vexo::zarn::testing::isToleranceWarning(text)) texts.push_back(text);
    }
    return texts;
}

bool toleranceWarned(const CommandResult& result) { return !toleranceWarnings(result).empty(); }

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string word; in >> word;) tokens.push_back(word);
    return tokens;
}

// clang-format off
const std::vector<Row> kRows = {
    // The defaults, the limits measured by bench/quality/run-tolerance-grid and a value beyond each.
    {"3d", "",                          false, ""},
    {"3d", "-d 0.006",                  true,  "-d 0.008"},
    {"3d", "-d 0.007",                  false, ""},
    {"3d", "-d 0.1",                    false, ""},
    {"3d", "-d 0.15",                   true,  "-d 0.008"},
    {"3d", "-m 0.008",                  true,  "-m 0.01"},
    {"3d", "-m 0.01",                   false, ""},
    {"3d", "-m 0.015",                  true,  "-m 0.01"},
    // With -d at least as wide, -m holds up to 0.05 Da: the README's pair for older instruments runs
    // without a WARN, and -m 0.02 alone is advised the -d that holds it.
    {"3d", "-d 0.02 -m 0.02",           false, ""},
    {"3d", "-d 0.02 -m 0.02",           false, "",                   "old3"},
    {"3d", "-m 0.02",                   true,  "-d 0.02 -m 0.02",    "",
     "clustering above 0.01 Da with a narrower -d may join neighbouring isotopes and compounds and lose features; "
     "give -d of at least 0.02 Da, or give -m of 0.01 Da"},
    {"3d", "-d 0.05 -m 0.05",           false, ""},
    {"3d", "-d 0.1 -m 0.07",            true,  "-m 0.01"},
    // Half the isotope spacing of -c 5: the traces merge.
    {"3d", "-m 0.1",                    true,  "-m 0.01"},
    // In ppm the generated sets' scan range, up to m/z 1999, is judged at its top, where -m 30 ppm
    // is 0.06 Da, above the 0.05 Da that holds it with -d as wide: the advice is the values in Da.
    {"3d", "-u ppm",                    true,  "-d 0.008 -m 0.01"},
    {"3d", "-u ppm -d 15 -m 30",        true,  "-d 0.008 -m 0.01"},
    {"3d", "-u ppm -d 30 -m 30",        true,  "-d 0.008 -m 0.01",   "",
     "or leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da"},
    {"3d", "-u ppm -d 0.01 -m 0.01",    true,  "-d 0.008 -m 0.01"},
    // A -m advised in ppm above a narrower -d is advised with the -d that holds it.
    {"3d", "-u ppm -d 20 -m 15",        true,  "-u ppm -d 30 -m 30 --Workflow.clusterAreaMzMax 1666", "",
     "give -m of 30 ppm and -d of 30 ppm with --Workflow.clusterAreaMzMax 1666 if your ions lie below m/z 1666"},
    // A -d that held -m up to 0.05 Da, advised a narrower value, brings -m's along.
    {"3d", "-d 0.15 -m 0.04",           true,  "-d 0.008 -m 0.01",   "",
     "give -d of 0.008 Da and -m of 0.01 Da"},
    // Where the ions lie, with the scatter of today's instruments: the ppm values advised before.
    {"3d", "",                          false, "",                   "low3"},
    {"3d", "-u ppm -d 10 -m 5",         true,  "-d 0.008 -m 0.01",   "low3"},
    {"3d", "-u ppm -d 5 -m 5",          true,  "-d 0.008 -m 0.01",   "low3"},
    {"3d", "",                          false, "",                   "high3"},
    {"3d", "-u ppm -d 10 -m 5",         true,  "-d 0.008 -m 0.01",   "high3"},
    {"3d", "-m 0.005",                  true,  "-m 0.01",            "high3"},
    // Compounds at m/z 300-550 with the 15 ppm scatter of older instruments: the ppm pair advised
    // before sits on the narrow limits.
    {"3d", "",                          false, "",                   "old3"},
    {"3d", "-u ppm -d 20 -m 15",        true,  "-d 0.008 -m 0.01",   "old3"},
    // Ions below m/z 333, where -m 30 ppm is within the wide Da limit of -m with a narrower -d, and
    // so below m/z 1666, where it is with -d as wide: the WARN names the area that holds it.
    {"3d", "",                          false, "",                   "small3"},
    {"3d", "-u ppm -d 20 -m 30",        true,  "-u ppm -d 20 -m 30 --Workflow.clusterAreaMzMax 333", "small3",
     "below m/z 333 it is within 0.01 Da: give --Workflow.clusterAreaMzMax 333 if your ions lie below it"},
    {"3d", "-u ppm",                    true,  "-u ppm -d 30 -m 30 --Workflow.clusterAreaMzMax 1666", "small3",
     "give -m of 30 ppm and -d of 30 ppm with --Workflow.clusterAreaMzMax 1666 if your ions lie below m/z 1666"},
    {"4d", "",                          false, ""},
    {"4d", "-d 0.004",                  true,  "-d 0.007"},
    {"4d", "-d 0.005",                  false, ""},
    {"4d", "-d 0.2",                    false, ""},
    {"4d", "-d 0.3",                    true,  "-d 0.007"},
    {"4d", "-u ppm",                    true,  "-u ppm -d 20"},
    {"4d", "-u ppm -d 5",               true,  "-u ppm -d 20"},
    {"4d", "-u ppm -d 6",               false, ""},
    // 0.17 Da at the acquisition's highest m/z, 1700.
    {"4d", "-u ppm -d 100",             false, ""},
    {"4d", "-u ppm -d 500",             true,  "-u ppm -d 20"},
};
// clang-format on

TEST_F(ToleranceWarnings, EachValueWarnsOrNotAndTheAdviceHoldsOnCleanAndNoisyData) {
    std::map<std::string, double> defaults;
    std::map<std::string, bool> adviceRun;
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string("--ff ") + row.mode + " " + row.options + " " + row.set);
        const std::vector<std::string> sets =
            row.set.empty()
                ? std::vector<std::string>{std::string("clean") + row.mode[0], std::string("noisy") + row.mode[0]}
                : std::vector<std::string>{row.set};
        const CommandResult result = run(sets.front(), row.options);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        const std::vector<std::string> warnings = toleranceWarnings(result);
        EXPECT_EQ(!warnings.empty(), row.warned) << result.output;
        if (!row.said.empty()) {
            EXPECT_NE(result.output.find(row.said), std::string::npos) << result.output;
        }
        // The advice of all WARNs as a user follows it, first alternatives, then last ones.
        for (const bool first : {true, false}) {
            if (warnings.empty()) break;
            std::vector<vexo::zarn::testing::AdviceAlternative> chosen;
            for (const std::string& w : warnings) {
                const auto alternatives = vexo::zarn::testing::adviceAlternatives(w);
                chosen.push_back(first ? alternatives.front() : alternatives.back());
            }
            const auto followed = vexo::zarn::testing::followAdvice(words(row.options), chosen);
            EXPECT_EQ(followed.conflict, "");
            const CommandResult done = run(sets.front(), asShellWords(followed.tokens));
            EXPECT_EQ(done.exitCode, 0) << asShellWords(followed.tokens) << "\n" << done.output;
            EXPECT_EQ(toleranceWarnings(done), std::vector<std::string>{}) << asShellWords(followed.tokens);
        }
        if (!row.warned || adviceRun[row.mode + row.advised + row.set]) continue;
        adviceRun[row.mode + row.advised + row.set] = true;
        for (const std::string& set : sets) {
            if (defaults.count(set) == 0) defaults[set] = recall(set, run(set, ""));
            const CommandResult advised = run(set, row.advised);
            EXPECT_FALSE(toleranceWarned(advised)) << advised.output;
            EXPECT_GE(recall(set, advised), defaults[set] - 0.02) << set << " " << row.advised;
        }
    }
}

}  // namespace
