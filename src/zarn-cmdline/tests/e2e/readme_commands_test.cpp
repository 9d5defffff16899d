// The README kept true. The shell blocks of "Using zarn" run, in order, on generated
// acquisitions ("x.d" ion mobility, "y.d" LC-MS, and the calibration block's own "cal.d" with
// calibrants and a stored calibration 8 ppm off, which leaves x.d as it was); every zarn command
// ends with status 0 and finds features, the recalibration claims hold,
// and the section names the options the program requires and the ones it does not register. The
// blocks of "Reading the outputs", "Batch runs" and "Tuning for your data" run too, and what those
// sections say of tables, MGF dialects, read-only opening, per-run logs, staged links, re-runs and
// the direction of each tuning option is checked, with the figures the README quotes.

#include "../../option_table.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Result = vexo::testing::CommandResult;
using vexo::testing::readFile;
using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

/// The text of the level-2 section with this title, up to the next level-2 heading.
std::string section(const std::string& markdown, const std::string& title) {
    const std::string heading = "\n## " + title + "\n";
    const auto start = markdown.find(heading);
    if (start == std::string::npos) return {};
    const auto end = markdown.find("\n## ", start + heading.size());
    return markdown.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/// The blocks that a test of their own runs on an acquisition of their own (the older instrument's
/// of "Choosing tolerances"), which the other tests of a section leave out.
const std::string kOwnSetMarker = "```shell";

/// The lines of the fenced code blocks of a text, in order, without those marked kOwnSetMarker.
std::vector<std::string> fencedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inBlock = false, skipped = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            skipped = !inBlock && line == kOwnSetMarker;
            inBlock = !inBlock;
        } else if (inBlock && !skipped) {
            lines.push_back(line);
        }
    }
    return lines;
}

/// The lines of the fenced blocks marked "sh" (blocks marked otherwise, as the README's sketches
/// of what is not run here as written, are left out), or of those with another `marker`.
std::vector<std::string> shellLines(const std::string& text, const std::string& marker = "```sh") {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inBlock = false, run = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            run = !inBlock && line == marker;
            inBlock = !inBlock;
        } else if (inBlock && run) {
            lines.push_back(line);
        }
    }
    return lines;
}

/// The directories of the generators and score-features first on PATH, as the README asks.
std::string toolPath() {
    std::string path;
    for (const char* program : {ZARN_PATH, MAKE_TIMS_DATASET_PATH, RUV_SYNTH_PATH, SCORE_FEATURES_PATH})
        path += fs::path(program).parent_path().string() + ":";
    return "PATH=" + shellQuoted(path) + "\"$PATH\" ";
}

/// The shell function that stands for the program while the README's blocks run: it runs zarn,
/// records status, input and arguments in "calls.tsv" and keeps the feature file it wrote as
/// "call-N.features". set -e ends the script at the first status other than 0.
const char* const kPrologue = R"(set -eu
calls=0
zarn() {
  local input="" previous="" status=0
  for argument in "$@"; do
    if [ "$previous" = "-i" ]; then input="$argument"; fi
    previous="$argument"
  done
  local features=""
  if [ -n "$input" ]; then features="$input/${input##*/}.features"; rm -f "$features"; fi
  calls=$((calls + 1))
  "$ZARN_PROGRAM" "$@" > "call-$calls.log" 2>&1 || status=$?
  printf '%s\t%s\t%s\n' "$status" "$input" "$*" >> calls.tsv
  if [ -n "$features" ] && [ -f "$features" ]; then cp "$features" "call-$calls.features"; fi
  if [ "$status" != 0 ]; then cat "call-$calls.log"; fi
  return "$status"
}
)";

struct Call {
    int status = -1;
    std::string input;
    std::string arguments;
};

std::vector<Call> readCalls(const std::string& path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
        calls.push_back(
            {std::stoi(line.substr(0, tab1)), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
    }
    return calls;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kReadme = readFile(README_PATH);
const std::string kUsing = section(kReadme, "Using zarn");

/// The README's line that sets REQUIRED (in "Using zarn"); the later sections use it.
std::string requiredLine() {
    for (const auto& line : fencedLines(kUsing))
        if (line.rfind("REQUIRED=", 0) == 0) return line;
    return {};
}

const char* const kRequired =
    " -c 5 --MsmsDeisotoping.upperCharge 4 --TimsClustering.minClusterSize 50 --TimsClustering.mzTolerance 0.4"
    " --TimsClustering.mobilityDistance 0.05 --TimsClustering.rtDistanceInFrames 5";

using namespace vexo::scoring;

Scores scored(const std::string& features, const std::string& truth, double ppm = 5) {
    return scoreFiles(features, truth, Tolerances{.ppm = ppm}, Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
}

/// A number as the README writes it, with `decimals` decimals.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

/// The rows of an SQL query on a file opened read-only and immutable, '|' between columns.
std::string query(const std::string& file, const std::string& sql) {
    const Result r =
        runCommand("sqlite3 -readonly " + shellQuoted("file:" + file + "?immutable=1") + " " + shellQuoted(sql));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

/// The names in a directory.
std::set<std::string> listing(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

TEST(ReadmeUsingZarn, CommandsRunOnGeneratedAcquisitions) {
    const std::vector<std::string> lines = fencedLines(kUsing);
    std::size_t zarnLines = 0;
    for (const auto& line : lines) zarnLines += line.rfind("zarn ", 0) == 0 ? 1 : 0;
    ASSERT_GT(zarnLines, 0u) << "no command in the README's \"Using zarn\" section";

    const vexo::testing::ScratchDirectory dir("readme-commands");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    const Result x = runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out x --compounds 60 --msms dorix");
    ASSERT_EQ(x.exitCode, 0) << x.output;
    const std::string exampleFrames = readFile(dir.file("x.d/analysis.wmx_bin"));
    const Result y = runCommand(at + shellQuoted(RUV_SYNTH_PATH) + " --out y.d --compounds 40 --spectra 60 --msms 2");
    ASSERT_EQ(y.exitCode, 0) << y.output;

    std::ofstream script(dir.file("readme.sh"));
    script << kPrologue;
    for (const auto& line : lines) script << line << '\n';
    script.close();
    const Result run = runCommand(at + toolPath() + "ZARN_PROGRAM=" + shellQuoted(ZARN_PATH) + " bash -x readme.sh");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The store was queried the immutable way: nothing beside it. The calibration block made its
    // own acquisition: the example x.d is the one made above.
    EXPECT_FALSE(fs::exists(dir.file("cal.d/calibration.sqlite-wal")));
    EXPECT_FALSE(fs::exists(dir.file("cal.d/calibration.sqlite-shm")));
    EXPECT_TRUE(readFile(dir.file("x.d/analysis.wmx_bin")) == exampleFrames) << "the README's commands replaced x.d";
    EXPECT_FALSE(fs::exists(dir.file("x.d/calibration.sqlite")));

    const std::vector<Call> calls = readCalls(dir.file("calls.tsv"));
    EXPECT_EQ(calls.size(), zarnLines) << run.output;
    bool recalibrated = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        SCOPED_TRACE("zarn " + call.arguments);
        EXPECT_EQ(call.status, 0);
        // The section's commands, the advised values among them, run on the example they are
        // shown with without a WARN before the run.
        const std::string log = readFile(dir.file("call-" + std::to_string(i + 1) + ".log"));
        EXPECT_FALSE(has(log, "[WARN ] vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: ")) << log;
        const std::string features = dir.file("call-" + std::to_string(i + 1) + ".features");
        const bool writes =
            has(" " + call.arguments + " ", " -f ") || has(call.arguments, "--FeatureWriter.enableMsms");
        EXPECT_EQ(fs::exists(features), writes);
        if (!writes || !fs::exists(features)) continue;

        const std::string truth = dir.file(call.input.substr(0, call.input.size() - 2) + ".truth.tsv");
        const Scores s = scored(features, truth, 20);
        std::cout << "zarn " << call.arguments << ": recall " << s.recall << ", median error " << s.medianPpm << " ppm"
                  << std::endl;
        EXPECT_GE(s.recall, 0.9);
        if (call.input == "x.d") {
            EXPECT_LT(std::fabs(s.medianPpm), 1.0);
        }
        if (call.input != "cal.d") continue;
        // The stored calibration of cal.d is 8 ppm off: only a recalibration or a stored state
        // made by one puts the features back.
        const bool storedState = has(call.arguments, "calibrationMode last") ||
                                 has(call.arguments, "calibrationMode first") ||
                                 has(call.arguments, "calibrationMode uuid");
        const bool recalibrates = has(call.arguments, "calibrationMode doRecalibration -r ");
        if (recalibrates) recalibrated = true;
        if (storedState) {
            EXPECT_TRUE(recalibrated) << "a stored state is used before one was made";
        }
        if (recalibrates || storedState) {
            EXPECT_LT(std::fabs(s.medianPpm), 1.0);
        } else {
            EXPECT_NEAR(s.medianPpm, 8.0, 1.0);
        }
    }
    EXPECT_TRUE(recalibrated) << "the section shows no recalibration";
    EXPECT_TRUE(fs::exists(dir.file("cal.d/calibration.sqlite")));
}

// The table of required options names every option the program refuses to run without, and
// the list of what it does not do names every option the command line does not register.
TEST(ReadmeUsingZarn, NamesTheRequiredAndTheUnregisteredOptions) {
    const auto start = kUsing.find("\n### Options a run needs\n");
    ASSERT_NE(start, std::string::npos);
    const std::string needed = kUsing.substr(start, kUsing.find("\n### ", start + 1) - start);
    const std::string status = section(kReadme, "Status");
    for (const auto& row : vexo::zarn::optionTable()) {
        const std::string name(row.name);
        if (row.required) {
            EXPECT_TRUE(has(needed, "`--" + name)) << name;
        }
        if (!row.registered) {
            EXPECT_TRUE(has(status, "`--" + name + "`")) << name;
        }
    }
}

// --help's closing paragraph: its minimal 4d and 3d commands run as they are printed and find
// features; it says one acquisition per run and points to the README.
TEST(ReadmeUsingZarn, HelpsMinimalCommandsRun) {
    const vexo::testing::ScratchDirectory dir("readme-help");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    const Result help = runCommand(shellQuoted(ZARN_PATH) + " --help");
    ASSERT_EQ(help.exitCode, 0) << help.output;
    const std::string closing = help.output.substr(help.output.rfind("zarn finds the molecular features"));
    std::string flat;  // the paragraph as one line
    std::istringstream words(closing);
    for (std::string word; words >> word;) flat += (flat.empty() ? "" : " ") + word;
    EXPECT_TRUE(has(flat, "One acquisition per run")) << flat;
    EXPECT_TRUE(has(flat, "README.md in the source tree explains")) << flat;
    std::ofstream script(dir.file("help.sh"));
    script << "set -eu\n";
    std::istringstream in(closing);
    int commands = 0;
    for (std::string line; std::getline(in, line);) {
        const auto text = line.find_first_not_of(' ');
        if (text == std::string::npos) continue;
        line = line.substr(text);
        if (line.rfind("R=", 0) == 0) script << line << '\n';
        if (line.rfind("zarn --ff ", 0) == 0) {
            script << "\"$ZARN_PROGRAM\"" << line.substr(4) << '\n';
            ++commands;
        }
    }
    script.close();
    EXPECT_EQ(commands, 2) << closing;
    const Result x = runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out x --compounds 30 --minutes 1");
    ASSERT_EQ(x.exitCode, 0) << x.output;
    const Result y = runCommand(at + shellQuoted(RUV_SYNTH_PATH) + " --out y.d --compounds 20 --spectra 40");
    ASSERT_EQ(y.exitCode, 0) << y.output;
    const Result run = runCommand(at + "ZARN_PROGRAM=" + shellQuoted(ZARN_PATH) + " bash help.sh");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_GE(scored(dir.file("x.d/x.d.features"), dir.file("x.truth.tsv")).recall, 0.9);
    EXPECT_GE(scored(dir.file("y.d/y.d.features"), dir.file("y.truth.tsv")).recall, 0.9);
}

// "Calibration": the recalibration's effect over seeds 1 to 10 of the README's command, as the
// README quotes it (median mass error of the recalibrated features and of the instrument
// calibration's).
TEST(ReadmeUsingZarn, RecalibrationOverSeeds) {
    const vexo::testing::ScratchDirectory dir("readme-seeds");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    const std::string reference =
        " -r '(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,1246.7628,1382.7377,"
        "1518.7125,1654.6874)'";
    const std::string zarn =
        shellQuoted(ZARN_PATH) + " --ff 4d -i x.d" + kRequired + " -f --MsDeisotoping.timsRasterClusters";
    double recalibratedLow = 1e9, recalibratedHigh = -1e9, instrumentLow = 1e9, instrumentHigh = -1e9, seed1 = 0;
    for (int seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Result make = runCommand(at + "rm -rf x.d && " + shellQuoted(MAKE_TIMS_DATASET_PATH) +
                                       " --out x --compounds 60 --msms dorix --calibrants --mass-error-ppm 8 --seed " +
                                       std::to_string(seed));
        ASSERT_EQ(make.exitCode, 0) << make.output;
        const Result recalibrate = runCommand(at + zarn + " --Workflow.calibrationMode doRecalibration" + reference);
        ASSERT_EQ(recalibrate.exitCode, 0) << recalibrate.output;
        const double recalibrated = scored(dir.file("x.d/x.d.features"), dir.file("x.truth.tsv"), 20).medianPpm;
        const Result instrument = runCommand(at + zarn);
        ASSERT_EQ(instrument.exitCode, 0) << instrument.output;
        const double uncorrected = scored(dir.file("x.d/x.d.features"), dir.file("x.truth.tsv"), 20).medianPpm;
        if (seed == 1) seed1 = recalibrated;
        recalibratedLow = std::min(recalibratedLow, recalibrated);
        recalibratedHigh = std::max(recalibratedHigh, recalibrated);
        instrumentLow = std::min(instrumentLow, uncorrected);
        instrumentHigh = std::max(instrumentHigh, uncorrected);
    }
    const std::string quoted = "is " + fixed(recalibratedHigh, 2) + " to " + fixed(recalibratedLow, 2) + " ppm (" +
                               fixed(seed1, 2) +
                               " ppm with the default seed), and that of the features of the "
                               "instrument calibration " +
                               fixed(instrumentLow, 1) + " to " + fixed(instrumentHigh, 1) + " ppm";
    std::string flat = kUsing;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    // The README writes minus signs as U+2212.
    std::string expected = quoted;
    for (std::size_t at = expected.find('-'); at != std::string::npos; at = expected.find('-', at + 3))
        expected.replace(at, 1, "\u2212");
    EXPECT_TRUE(has(flat, expected)) << expected;
}

// The figures "Using zarn" quotes of the ion-mobility example of scripts/run-example.
TEST(ReadmeUsingZarn, FiguresOfTheExampleSets) {
    const vexo::testing::ScratchDirectory dir("readme-example");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    const Result make = runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out ex --msms dorix");
    ASSERT_EQ(make.exitCode, 0) << make.output;
    const struct {
        const char* options;
        std::size_t matched;  // of the 157 evaluable compounds
        const char* quoted;   // in the README, with line breaks as spaces
    } cases[] = {
        {"", 1, "1 of the 157 compounds it scores"},
        {" --MsDeisotoping.timsRasterClusters", 152, "the first finds 152 of the 157 compounds (recall 0.968)"},
        {" --MsDeisotoping.mobilityTolerance_ 0.02", 150, "the second 150 (0.955)"},
        {" --MsDeisotoping.timsRasterClusters -d 0.012", 153, "recall 0.968 at 0.007 and 0.975 at 0.012"},
    };
    std::string flat = kUsing;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const Result run = runCommand(at + shellQuoted(ZARN_PATH) + " --ff 4d -i ex.d" + kRequired +
                                      " --Workflow.calibrationMode off -f" + c.options);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const Scores s = scored(dir.file("ex.d/ex.d.features"), dir.file("ex.truth.tsv"));
        EXPECT_EQ(s.evaluable, 157u);
        EXPECT_EQ(s.matched, c.matched);
        EXPECT_TRUE(has(flat, c.quoted)) << c.quoted;
    }
}

// "Choosing tolerances": on a set whose m/z values scatter by 15 ppm, as an older instrument's,
// widening -d helps and widening -d and -m together helps most, by the figures the README quotes.
TEST(ReadmeUsingZarn, OlderInstrumentGainsFromWideningBothTolerances) {
    const vexo::testing::ScratchDirectory dir("readme-older-instrument");
    const std::vector<std::string> lines = shellLines(kUsing, kOwnSetMarker);
    ASSERT_FALSE(lines.empty()) << "no older-instrument block in \"Using zarn\"";
    std::ofstream script(dir.file("older.sh"));
    script << kPrologue << requiredLine() << '\n';
    for (const auto& line : lines) script << line << '\n';
    script.close();
    const Result run = runCommand("cd " + shellQuoted(dir.path().string()) + " && " + toolPath() +
                                  "ZARN_PROGRAM=" + shellQuoted(ZARN_PATH) + " bash older.sh");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<Call> calls = readCalls(dir.file("calls.tsv"));
    std::string flat;
    std::istringstream words(kUsing);
    for (std::string word; words >> word;) flat += (flat.empty() ? "" : " ") + word;
    const struct {
        const char* tolerances;  // after -f
        const char* quoted;      // the README's words with the recall
    } cases[] = {
        {"", "recall 0.1615 at the defaults"},
        {" -d 0.01", "0.2135 with `-d 0.01`"},
        {" -d 0.02", "0.2656 with `-d 0.02`"},
        {" -d 0.02 -m 0.02", "0.5260 with `-d 0.02 -m 0.02`"},
    };
    ASSERT_EQ(calls.size(), std::size(cases)) << run.output;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].arguments);
        const std::string& args = calls[i].arguments;
        EXPECT_EQ(args.substr(args.find(" -f") + 3), cases[i].tolerances);
        const Scores s = scored(dir.file("call-" + std::to_string(i + 1) + ".features"), dir.file("old.truth.tsv"));
        EXPECT_TRUE(has(flat, cases[i].quoted)) << cases[i].quoted;
        EXPECT_TRUE(has(cases[i].quoted, fixed(s.recall, 4))) << s.recall;
    }
}

/// Writes the sh blocks of a README section after `prologue` and the README's REQUIRED line,
/// and runs them in `dir` with the tools on PATH.
Result runSection(const vexo::testing::ScratchDirectory& dir, const std::string& title, const std::string& prologue) {
    const std::vector<std::string> lines = shellLines(section(kReadme, title));
    EXPECT_FALSE(lines.empty()) << "no sh block in \"" << title << "\"";
    std::ofstream script(dir.file("section.sh"));
    script << prologue << requiredLine() << '\n';
    for (const auto& line : lines) script << line << '\n';
    script.close();
    return runCommand("cd " + shellQuoted(dir.path().string()) + " && " + toolPath() +
                      "ZARN_PROGRAM=" + shellQuoted(ZARN_PATH) + " bash section.sh");
}

// "Exit status", "Outputs", "Calibration" and "Choosing tolerances": each command ends with the
// status the README gives and logs the text it quotes (a refusal, a WARN, a commit that cannot
// finish, damaged data), and leaves what it says is left.
TEST(ReadmeStatusesAndRecords, EachCommandEndsAndSaysWhatTheReadmeQuotes) {
    const vexo::testing::ScratchDirectory dir("readme-statuses");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    for (const auto& make : std::vector<std::string>{
             shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out x --compounds 30 --minutes 1 --msms dorix",
             shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out c --compounds 30 --minutes 1 --msms dorix --calibrants",
             shellQuoted(RUV_SYNTH_PATH) + " --out y.d --compounds 40 --spectra 60 --msms 2"}) {
        const Result r = runCommand(at + make);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    const std::string calibrants =
        "'(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,1246.7628,1382.7377,1518.7125,"
        "1654.6874)'";
    const std::string noTemporary = "! ls -a x.d | grep -q 'zarn[.]work-\\|[.]new-'";
    const struct {
        const char* name;
        std::string setup;    // shell lines before the command
        std::string command;  // zarn is "$Z", the required options "$R"
        int status;
        std::string said;         // in the command's output
        std::string quoted;       // in the README, line breaks as spaces
        std::string check = "";   // a shell condition afterwards
        std::string unsaid = "";  // not in the output
    } rows[] = {
        {"closed standard output", "",
         "\"$Z\" --ff 4d -i x.d $R --MsDeisotoping.timsRasterClusters -f -o | head -1; "
         "exit ${PIPESTATUS[0]}",
         141, "", "and ends it with 141 (SIGPIPE)", noTemporary + " && ! test -e x.d/x.mgf"},
        {"-l -1", "", "\"$Z\" --ff 3d -i y.d $R -f -l -1", 1,
         "what() = -l (--Workflow.lockMass): must be a non-negative m/z (got -1)",
         "\"-l (--Workflow.lockMass): must be a non-negative m/z (got -1)\" (`-l 0` runs; with `-L` it is refused)"},
        {"-l 0", "", "\"$Z\" --ff 3d -i y.d $R -f -l 0", 0, "", "(`-l 0` runs; with `-L` it is refused)",
         "test -s y.d/y.d.features"},
        {"negative -d", "", "\"$Z\" --ff 3d -i y.d $R -f -d -1", 1,
         "what() = -d (--MsDeisotoping.massTolerance): must be a positive real of at most 1 Da (for ppm pass -u ppm) "
         "(got -1)",
         "\"-d (--MsDeisotoping.massTolerance): must be a positive real of at most 1 Da (for ppm pass -u ppm) (got "
         "-1)\""},
        {"inverted cluster area", "",
         "\"$Z\" --ff 4d -i x.d $R -f --Workflow.clusterAreaMzMin 1000 --Workflow.clusterAreaMzMax 500", 1,
         "what() = (--Workflow.clusterAreaMzMin): must be at most --Workflow.clusterAreaMzMax 500 (got 1000)",
         "(\"(--Workflow.clusterAreaMzMin): must be at most --Workflow.clusterAreaMzMax 500 (got 1000)\";"},
        {"inverted calibrant region", "",
         "\"$Z\" --ff 3d -i y.d $R -f --Workflow.calibrantRegionLowerInSeconds 100 "
         "--Workflow.calibrantRegionUpperInSeconds 50",
         1,
         "what() = (--Workflow.calibrantRegionLowerInSeconds): must be at most "
         "--Workflow.calibrantRegionUpperInSeconds 50 (got 100)",
         "(\"(--Workflow.calibrantRegionLowerInSeconds): must be at most --Workflow.calibrantRegionUpperInSeconds 50 "
         "(got 100)\");"},
        {"option as a value", "", "\"$Z\" --ff 3d -i y.d $R -f --Workflow.calibrationModeParameter -o", 1,
         "what() = (--Workflow.calibrationModeParameter): takes a value; got the option -o",
         "(\"(--Workflow.calibrationModeParameter): takes a value; got the option -o\")"},
        {"debugTraceCharge 0", "",
         "\"$Z\" --ff 4d -i x.d $R --MsDeisotoping.timsRasterClusters -f --MsDeisotoping.debugTraceCharge 0", 0, "",
         "`--MsDeisotoping.debugTraceCharge 0` (every charge) is accepted", "test -s x.d/x.d.features"},
        {"no output", "", "\"$Z\" --ff 3d -i y.d $R", 0,
         "[WARN ] vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: no output requested: pass -f, -o or "
         "--FeatureWriter.enableMsms",
         "logs the WARN \"no output requested: pass -f, -o or --FeatureWriter.enableMsms\" before it starts"},
        {"recalibration without calibrants", "",
         "\"$Z\" --ff 4d -i x.d $R --MsDeisotoping.timsRasterClusters -f -r " + calibrants, 0,
         "[WARN ] vexo.nupf_calibration.WriteCalibration: x.d: the recalibration asked for stored no calibration "
         "state; the run goes on with the instrument calibration: mass recalibration: NotEnoughCalibrants (0 "
         "calibrants found).",
         "(\"x.d: the recalibration asked for stored no calibration state; the run goes on with the instrument "
         "calibration: mass recalibration: NotEnoughCalibrants (0 calibrants found).\";",
         "! test -e x.d/calibration.sqlite"},
        {"3d default mode without -r", "", "\"$Z\" --ff 3d -i y.d $R -f", 0, "",
         "The default mode without `-r` or `-L` asks for no recalibration and logs no such WARN.", "",
         "stored no calibration state"},
        {"3d -u ppm -d 10", "", "\"$Z\" --ff 3d -i y.d $R -f -u ppm -d 10 --Workflow.calibrationMode off", 0,
         "[WARN ] vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: LcmsClustering.massTolerance is 0.009 "
         "ppm after --Workflow.massToleranceUnit ppm: clustering below 20 ppm may lose features where m/z values "
         "scatter by a few ppm; give -m of 30 ppm and -d of 30 ppm with --Workflow.clusterAreaMzMax 1666 if your "
         "ions lie below m/z 1666, or leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da",
         "(the WARN \"LcmsClustering.massTolerance is 0.009 ppm after --Workflow.massToleranceUnit ppm: clustering "
         "below 20 ppm may lose features where m/z values scatter by a few ppm; give -m of 30 ppm and -d of 30 ppm "
         "with --Workflow.clusterAreaMzMax 1666 if your ions lie below m/z 1666, or leave out -u ppm and give -m of "
         "0.01 Da and -d of 0.008 Da\" says so, for `-u ppm -d 10`)"},
        {"3d -m 0.02", "", "\"$Z\" --ff 3d -i y.d $R -f -m 0.02 --Workflow.calibrationMode off", 0,
         "[WARN ] vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters: LcmsClustering.massTolerance is 0.02 "
         "Da: clustering above 0.01 Da with a narrower -d may join neighbouring isotopes and compounds and lose "
         "features; give -d of at least 0.02 Da, or give -m of 0.01 Da",
         "\"LcmsClustering.massTolerance is 0.02 Da: clustering above 0.01 Da with a narrower -d may join "
         "neighbouring isotopes and compounds and lose features; give -d of at least 0.02 Da, or give -m of 0.01 "
         "Da\""},
        {"3d -d 0.02 -m 0.02", "", "\"$Z\" --ff 3d -i y.d $R -f -d 0.02 -m 0.02 --Workflow.calibrationMode off", 0, "",
         "`-d 0.02 -m 0.02` keeps 0.993 of the defaults' recall or more, without a WARN", "",
         "LcmsClustering.massTolerance"},
        {"a stored state the acquisition has not", "",
         "\"$Z\" --ff 4d -i x.d $R -f --Workflow.calibrationMode uuid --Workflow.calibrationModeParameter 1234", 1,
         "[ERROR] vexo.zarn.cmdline: Run was aborted by a processing event. First cancelling event: "
         "InputInfoSource.FileCannotOpen (x.d/analysis.wmx); its ERROR record: Could not open analysis 'x.d' in "
         "WmxReader: Requested uuid 1234 not found in calibration.sqlite",
         "\"Run was aborted by a processing event. First cancelling event: InputInfoSource.FileCannotOpen "
         "(x.d/analysis.wmx); its ERROR record: Could not open analysis 'x.d' in WmxReader: Requested uuid … not "
         "found in calibration.sqlite\"",
         noTemporary},
        {"a directory at the MGF's name",
         "\"$Z\" --ff 4d -i x.d $R --MsDeisotoping.timsRasterClusters -f -o > /dev/null && cp x.d/x.d.features "
         "earlier.features && rm x.d/x.mgf && mkdir x.d/x.mgf",
         "\"$Z\" --ff 4d -i x.d $R --MsDeisotoping.timsRasterClusters -f -o", 1,
         "what() = filesystem error: Cannot replace the output file: Is a directory [x.d/x.mgf]",
         "(\"Cannot replace the output file: Is a directory [x.d/x.mgf]\" when a directory has an output's name)",
         "cmp earlier.features x.d/x.d.features && " + noTemporary + " && rmdir x.d/x.mgf", "Committed output file"},
        {"a planted commit record",
         "printf 'zarn commit 1\\nnone\\tanalysis.wmx_bin\\tanalysis.wmx_bin.new-5\\t\\n' > x.d/zarn.commit",
         "\"$Z\" --ff 4d -i x.d $R --MsDeisotoping.timsRasterClusters", 0,
         "Left the commit record 'x.d/zarn.commit' of an earlier release as it is: it names 'analysis.wmx_bin', not "
         "an output of this acquisition;",
         "(\"Left the commit record 'x.d/zarn.commit' of an earlier release as it is: it names 'analysis.wmx_bin', "
         "not an output of this acquisition; …\")",
         "test -s x.d/analysis.wmx_bin && test -s x.d/zarn.commit"},
        {"a planted commit record and a run that writes", "",
         "\"$Z\" --ff 4d -i x.d $R --MsDeisotoping.timsRasterClusters -f", 1,
         "what() = Cannot put the outputs in place in 'x.d': the commit record 'x.d/zarn.commit' of an earlier "
         "release is not this run's to undo (it names 'analysis.wmx_bin', not an output of this acquisition); this "
         "run changed nothing",
         "(\"Cannot put the outputs in place in 'x.d': the commit record 'x.d/zarn.commit' of an earlier release is "
         "not this run's to undo (…); this run changed nothing\")",
         "test -s x.d/analysis.wmx_bin && rm x.d/zarn.commit && " + noTemporary, "Committed output file"},
        {"an empty calibration store", "touch c.d/calibration.sqlite",
         "\"$Z\" --ff 4d -i c.d $R --MsDeisotoping.timsRasterClusters -f -r " + calibrants, 0,
         "CalibrationWriter done for 'c.d'",
         "an empty one, as `touch` or the SQLite shell leave it, is recalibrated into like a missing one",
         "test \"$(sqlite3 -readonly 'file:c.d/calibration.sqlite?immutable=1' 'SELECT COUNT(*) FROM "
         "CalibrationState')\" = 1"},
        {"no MGF block",
         "\"$RUV\" --out e.d --compounds 40 --spectra 60 --msms 2 > /dev/null && \"$Z\" --ff 3d -i e.d $R -f -o "
         "> /dev/null && sqlite3 e.d/analysis.sqlite 'UPDATE PerSpectrumVariables SET "
         "Value = NULL'",
         "\"$Z\" --ff 3d -i e.d $R -f -o", 0, ": isolation m/z is NULL.",
         "a run that gives none writes no MGF and removes an earlier run's MGF when it puts its outputs in place",
         "! test -e e.d/e.mgf && test \"$(sqlite3 -readonly 'file:e.d/e.d.features?immutable=1' 'SELECT "
         "COUNT(*) FROM Precursor')\" = 0"},
        {"a negative frame time",
         "cp -r x.d d.d && rm -f d.d/x.* && sqlite3 d.d/analysis.wmx 'UPDATE Frames SET Time = -1 WHERE Id = 2'",
         "\"$Z\" --ff 4d -i d.d $R --MsDeisotoping.timsRasterClusters -f -o", 1,
         "CorruptFrameDataError for FrameId=2: Frame time -1 is negative.",
         "(\"CorruptFrameDataError for FrameId=2: Frame time -1 is negative.\")",
         "! test -e d.d/d.d.features && ! ls -a d.d | grep -q '[.]new-'"},
        {"an m/z scale wholly below the stated range",
         "cp -r x.d m.d && rm -f m.d/x.* && sqlite3 m.d/analysis.wmx 'UPDATE MzCalibration SET C1 = 1700'",
         "\"$Z\" --ff 4d -i m.d $R --MsDeisotoping.timsRasterClusters -f -o", 1,
         "CorruptFrameDataError for FrameId=1: Corrupt m/z calibration: m/z scale from 0.005508 to 17.6174 lies "
         "wholly below the acquisition's m/z range 100 to 1700.",
         "\"CorruptFrameDataError for FrameId=1: Corrupt m/z calibration: m/z scale from 0.005508 to 17.6174 lies "
         "wholly below the acquisition's m/z range 100 to 1700.\"",
         "! test -e m.d/m.d.features && ! ls -a m.d | grep -q '[.]new-'"},
    };
    std::string flat;  // the README's words, one space between them
    std::istringstream words(kReadme);
    for (std::string word; words >> word;) flat += (flat.empty() ? "" : " ") + word;
    const std::string variables =
        "Z=" + shellQuoted(ZARN_PATH) + " RUV=" + shellQuoted(RUV_SYNTH_PATH) + " R=" + shellQuoted(kRequired) + "; ";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.setup.empty()) {
            const Result setup = runCommand(at + "bash -c " + shellQuoted(variables + row.setup));
            ASSERT_EQ(setup.exitCode, 0) << setup.output;
        }
        const Result r = runCommand(at + "bash -c " + shellQuoted(variables + row.command));
        EXPECT_EQ(r.exitCode, row.status) << r.output;
        if (!row.said.empty()) {
            EXPECT_TRUE(has(r.output, row.said)) << row.said << "\n" << r.output;
        }
        if (!row.unsaid.empty()) {
            EXPECT_FALSE(has(r.output, row.unsaid)) << row.unsaid << "\n" << r.output;
        }
        EXPECT_TRUE(has(flat, row.quoted)) << row.quoted;
        if (!row.check.empty()) {
            const Result check = runCommand(at + "bash -c " + shellQuoted(variables + row.check));
            EXPECT_EQ(check.exitCode, 0) << row.check << "\n" << check.output;
        }
    }
}

// "Reading the outputs": the join runs on the example's file and reaches clusters, raw peaks,
// precursors and MS/MS peaks; nothing is left beside the file; a join on FeatureId would pair
// the wrong rows; the MGF keys of each dialect and the 3d placeholders are as the tables say.
TEST(ReadmeReadingTheOutputs, JoinDialectsPlaceholdersAndReadOnlyOpening) {
    const vexo::testing::ScratchDirectory dir("readme-outputs");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    const Result x = runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out x --compounds 60 --msms dorix");
    ASSERT_EQ(x.exitCode, 0) << x.output;
    const Result run = runSection(dir, "Reading the outputs", "set -eu\n");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(listing(fs::path(dir.path().string()) / "x.d"),
              (std::set<std::string>{"analysis.wmx", "analysis.wmx_bin", "x.d.features", "x.mgf"}));

    // The join: a header and three features, each with clusters, raw peaks, a precursor and peaks.
    std::istringstream out(run.output);
    std::vector<std::string> joined;
    bool header = false;
    for (std::string line; std::getline(out, line);) {
        if (line == "feature|MZ|Charge|RT|Mobility|clusters|raw_peaks|precursors|msms_peaks") header = true;
        else if (header && joined.size() < 3) joined.push_back(line);
    }
    ASSERT_TRUE(header) << run.output;
    ASSERT_EQ(joined.size(), 3u) << run.output;
    for (const auto& row : joined) {
        std::vector<std::string> f;
        std::stringstream r(row);
        for (std::string v; std::getline(r, v, '|');) f.push_back(v);
        ASSERT_EQ(f.size(), 9u) << row;
        EXPECT_GE(std::stoi(f[5]), 2) << row;
        EXPECT_GT(std::stoi(f[6]), 0) << row;
        EXPECT_GE(std::stoi(f[7]), 1) << row;
        EXPECT_GT(std::stoi(f[8]), 0) << row;
    }
    // The awk line of the kestrel MGF: every block has all four keys.
    static const std::regex countsLine("(^|\n)(\\d+ \\d+ \\d+ \\d+)\n");
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(run.output, counted, countsLine)) << run.output;
    const std::string counts = counted[2];
    int blocks = 0, pepmass = 0, charge = 0, rt = 0;
    ASSERT_EQ(std::sscanf(counts.c_str(), "%d %d %d %d", &blocks, &pepmass, &charge, &rt), 4) << counts;
    EXPECT_GT(blocks, 0);
    EXPECT_EQ(pepmass, blocks);
    EXPECT_EQ(charge, blocks);
    EXPECT_EQ(rt, blocks);

    // From the MGF block to its rows: the query finds one row, the block's feature (its m/z and
    // charge are the block's PEPMASS and CHARGE) with the block's precursor.
    {
        std::string pepmassMz, chargeText;
        bool withFeature = false;
        std::ifstream in(dir.file("x.d/x.mgf"));
        for (std::string line; std::getline(in, line);) {
            if (line == "BEGIN IONS") withFeature = false, pepmassMz.clear(), chargeText.clear();
            if (line.rfind("TITLE=", 0) == 0) withFeature = has(line, " Feature #");
            if (line.rfind("PEPMASS=", 0) == 0) pepmassMz = line.substr(8, line.find(' ') - 8);
            if (line.rfind("CHARGE=", 0) == 0) chargeText = line.substr(7);
            if (line == "END IONS" && withFeature) break;
        }
        ASSERT_TRUE(withFeature) << "no kestrel block with a feature";
        const std::string head = "feature|MZ|Charge|precursor|IsolationMZ\n";
        const auto at = run.output.find(head);
        ASSERT_NE(at, std::string::npos) << run.output;
        std::istringstream rows(run.output.substr(at + head.size()));
        std::string row, next;
        std::getline(rows, row);
        std::vector<std::string> f;
        std::stringstream r(row);
        for (std::string v; std::getline(r, v, '|');) f.push_back(v);
        ASSERT_EQ(f.size(), 5u) << row;
        EXPECT_NEAR(std::stod(f[1]), std::stod(pepmassMz), 1e-6) << row;
        EXPECT_EQ(f[2] + "+", chargeText) << row;
        EXPECT_FALSE(std::getline(rows, next) && std::count(next.begin(), next.end(), '|') == 4)
            << "a second row: " << next;
    }

    // The key: the links use Id; FeatureId counts from 0.
    const std::string features = dir.file("x.d/x.d.features");
    EXPECT_EQ(query(features, "SELECT MIN(FeatureId), MIN(Id) FROM LcTimsMsFeature"), "0|1\n");
    EXPECT_EQ(query(features,
                    "SELECT COUNT(*) FROM FeatureClusterMapping m LEFT JOIN LcTimsMsFeature f ON f.Id = "
                    "m.FeatureId WHERE f.Id IS NULL"),
              "0\n");
    EXPECT_EQ(query(features,
                    "SELECT COUNT(*) FROM FeaturePrecursorMapping m LEFT JOIN Precursor p ON p.Id = "
                    "m.PrecursorId WHERE p.Id IS NULL"),
              "0\n");
    // A plain read-only shell leaves the files the README warns of.
    const fs::path copy = fs::path(dir.path().string()) / "copy";
    fs::create_directories(copy);
    fs::copy_file(features, copy / "c.features");
    ASSERT_EQ(runCommand("sqlite3 -readonly " + shellQuoted((copy / "c.features").string()) +
                         " 'SELECT COUNT(*) FROM LcTimsMsFeature'")
                  .exitCode,
              0);
    EXPECT_EQ(listing(copy), (std::set<std::string>{"c.features", "c.features-shm", "c.features-wal"}));

    // The MGF dialects.
    const struct {
        const char* options;
        std::vector<std::string> present, absent;
    } dialects[] = {
        {"", {"PEPMASS=", "CHARGE=", "RTINSECONDS=", "SCANS=", "TITLE="}, {"INSTRUMENT="}},
        {" --Mgf.mgfMode pelorin", {"PEPMASS=", "CHARGE=", "RTINSECONDS=", "SCANS=", "TITLE="}, {}},
        {" --Mgf.mgfMode tolvane", {"TITLE=", "INSTRUMENT=", "RTINSECONDS=", "SCANS="}, {"PEPMASS=", "CHARGE="}},
        {" --Mgf.enableMultiPeptideEntries", {"PEPMASS=", "RTINSECONDS=", "SCANS=", "TITLE="}, {"CHARGE="}},
    };
    for (const auto& d : dialects) {
        SCOPED_TRACE(d.options);
        const Result mgf = runCommand(at + shellQuoted(ZARN_PATH) + " --ff 4d -i x.d" + kRequired +
                                      " --MsDeisotoping.timsRasterClusters -o" + d.options);
        ASSERT_EQ(mgf.exitCode, 0) << mgf.output;
        std::map<std::string, int> keys;
        int blocks = 0;
        std::ifstream in(dir.file("x.d/x.mgf"));
        for (std::string line; std::getline(in, line);) {
            if (line == "BEGIN IONS") ++blocks;
            const auto eq = line.find('=');
            if (eq != std::string::npos) ++keys[line.substr(0, eq + 1)];
        }
        ASSERT_GT(blocks, 0);
        for (const auto& key : d.present) EXPECT_EQ(keys[key], blocks) << key;
        for (const auto& key : d.absent) EXPECT_EQ(keys[key], 0) << key;
        if (has(d.options, "MultiPeptide")) {
            std::ifstream again(dir.file("x.d/x.mgf"));
            for (std::string line; std::getline(again, line);) {
                if (line.rfind("PEPMASS=", 0) == 0) {
                    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2) << line;
                }
            }
        }
    }

    // 3d: the placeholder mobility, no frames, no raw peaks.
    const Result y = runCommand(at + shellQuoted(RUV_SYNTH_PATH) + " --out y.d --compounds 40 --spectra 60 --msms 2");
    ASSERT_EQ(y.exitCode, 0) << y.output;
    const Result lc = runCommand(at + shellQuoted(ZARN_PATH) + " --ff 3d -i y.d" + kRequired +
                                 " -f --FeatureWriter.enableMsms --FeatureWriter.writeRawPeaks");
    ASSERT_EQ(lc.exitCode, 0) << lc.output;
    const std::string lcFeatures = dir.file("y.d/y.d.features");
    for (const char* table : {"LcTimsMsFeature", "LcTimsMsCluster"}) {
        EXPECT_EQ(
            query(lcFeatures,
                  std::string("SELECT DISTINCT Mobility, Mobility_lower, ROUND(Mobility_upper, 6) FROM ") + table),
            "0.05|0.0|0.1\n")
            << table;
    }
    EXPECT_EQ(query(lcFeatures,
                    "SELECT COUNT(*) > 0, COUNT(ParentFrameId), COUNT(PrecursorPeakMobility), "
                    "COUNT(Mobility_lower), COUNT(Mobility_upper) FROM Precursor"),
              "1|0|0|0|0\n");
    EXPECT_EQ(query(lcFeatures, "SELECT (SELECT COUNT(*) FROM MsmsFrame), (SELECT COUNT(*) FROM RawPeaks)"), "0|0\n");
}

// "Batch runs": the loop with the shipped logging configuration writes one log per run that
// names its own acquisition only; the staged links take the outputs and leave the source as it
// was; a linked calibration store makes a recalibration fail and a regular one works; a re-run
// logs only the expected WARN; the threads follow the CPU affinity with the same features.
TEST(ReadmeBatchRuns, LoopLogsStagedLinksAndReRuns) {
    const vexo::testing::ScratchDirectory dir("readme-batch");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    fs::create_directory_symlink(fs::path(SOURCE_DIR) / "config", fs::path(dir.path().string()) / "config");
    fs::create_directories(fs::path(dir.path().string()) / "batch");
    for (const std::string& name : {"one", "two"}) {
        const Result make =
            runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out batch/" + name +
                       " --compounds 30 --minutes 1 --msms dorix --seed " + (name == "one" ? "3" : "4"));
        ASSERT_EQ(make.exitCode, 0) << make.output;
    }
    const Result x = runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out x --compounds 60 --msms dorix");
    ASSERT_EQ(x.exitCode, 0) << x.output;
    const std::set<std::string> source = listing(fs::path(dir.path().string()) / "x.d");

    const Result run = runSection(dir, "Batch runs", "set -eu\n");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(has(run.output, "one: done\ntwo: done\n")) << run.output;
    for (const std::string& name : {"one", "two"}) {
        SCOPED_TRACE(name);
        const std::string log = readFile(dir.file("logs/" + name + ".log"));
        EXPECT_TRUE(has(log, "This is Zarn")) << log;
        EXPECT_TRUE(has(log, "batch/" + name + ".d")) << log;
        EXPECT_FALSE(has(log, name == "one" ? "batch/two.d" : "batch/one.d")) << log;
        EXPECT_TRUE(has(readFile(dir.file("logs/" + name + ".out")), "Time statistics"));
        EXPECT_TRUE(fs::exists(dir.file("batch/" + name + ".d/" + name + ".d.features")));
        EXPECT_TRUE(fs::exists(dir.file("batch/" + name + ".d/" + name + ".mgf")));
    }
    // The Slurm sketch as the body of a loop over two tasks, its data and home in the scratch
    // directory: each task processes its own acquisition into its own log.
    {
        std::ofstream script(dir.file("slurm.sh"));
        script << "set -eu\nfor SLURM_ARRAY_TASK_ID in 0 1; do\n";
        for (std::string line : shellLines(section(kReadme, "Batch runs"), "```bash")) {
            for (std::size_t at = line.find("/data/run"); at != std::string::npos; at = line.find("/data/run"))
                line.replace(at, 9, "$PWD/slurm-data");
            script << line << '\n';
        }
        script << "done\n";
    }
    fs::create_directories(fs::path(dir.path().string()) / "slurm-home/zarn");
    fs::create_directory_symlink(fs::path(SOURCE_DIR) / "config",
                                 fs::path(dir.path().string()) / "slurm-home/zarn/config");
    const Result slurm = runCommand(at +
                                    "mkdir slurm-data && cp -r batch/one.d batch/two.d slurm-data/ && "
                                    "rm slurm-data/*/*.features slurm-data/*/*.mgf && HOME=\"$PWD/slurm-home\" " +
                                    toolPath() + "bash slurm.sh");
    ASSERT_EQ(slurm.exitCode, 0) << slurm.output;
    for (const std::string name : {"one", "two"}) {
        SCOPED_TRACE("Slurm task of " + name);
        EXPECT_TRUE(has(readFile(dir.file("slurm-home/logs/" + name + ".log")), "slurm-data/" + name + ".d"));
        EXPECT_TRUE(fs::exists(dir.file("slurm-data/" + name + ".d/" + name + ".d.features")));
        EXPECT_TRUE(fs::exists(dir.file("slurm-data/" + name + ".d/" + name + ".mgf")));
    }

    // Staged links: the outputs beside the links, the source untouched.
    EXPECT_EQ(listing(fs::path(dir.path().string()) / "x.d"), source);
    EXPECT_TRUE(fs::is_regular_file(dir.file("staged/x.d/x.d.features")));
    EXPECT_TRUE(fs::is_symlink(dir.file("staged/x.d/analysis.wmx")));

    // A linked store refuses the recalibration; without it a regular store is made.
    const Result calibrants =
        runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out c --compounds 30 --msms dorix --calibrants");
    ASSERT_EQ(calibrants.exitCode, 0) << calibrants.output;
    const std::string recalibrate = shellQuoted(ZARN_PATH) + " --ff 4d -i linked/c.d" + kRequired +
                                    " --MsDeisotoping.timsRasterClusters -f -r '(158.9641,294.9389,430.9138,566.8886,"
                                    "702.8635,838.8383,974.8132,1110.7880,1246.7628,1382.7377,1518.7125,1654.6874)'";
    fs::create_directories(fs::path(dir.path().string()) / "linked/c.d");
    const Result first = runCommand(at + "for f in \"$PWD\"/c.d/analysis.*; do ln -s \"$f\" linked/c.d/; done && " +
                                    recalibrate + " && ln -s \"$PWD\"/linked/c.d/calibration.sqlite c.d/ && " +
                                    "mkdir -p again/c.d && ln -s \"$PWD\"/c.d/* again/c.d/");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("linked/c.d/calibration.sqlite"))));
    const Result refused =
        runCommand(at + std::string(recalibrate).replace(recalibrate.find("linked/c.d"), 10, "again/c.d"));
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_TRUE(has(refused.output, "is a symbolic link; a store must be a regular file")) << refused.output;

    // A re-run: one WARN, the expected one; the first run of an acquisition none.
    const std::string rerun =
        shellQuoted(ZARN_PATH) + " --ff 4d -i x.d" + kRequired +
        " --MsDeisotoping.timsRasterClusters --Workflow.calibrationMode off -o -f --FeatureWriter.enableMsms";
    auto warnings = [](const std::string& output) {
        std::vector<std::string> found;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (has(line, "[WARN ]")) found.push_back(line.substr(line.find("[WARN ]")));
        return found;
    };
    const Result fresh = runCommand(at + rerun);
    ASSERT_EQ(fresh.exitCode, 0) << fresh.output;
    EXPECT_EQ(warnings(fresh.output), std::vector<std::string>{}) << fresh.output;
    const Result again = runCommand(at + rerun);
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(warnings(again.output),
              std::vector<std::string>{
                  "[WARN ] vexo.zarn.FeatureWriter: Features file exists already, overwriting...x.d/x.d.features"});

    // Threads follow the affinity; the features do not change with it.
    const std::string hashSql = "SELECT COUNT(*), TOTAL(MZ), TOTAL(Intensity), TOTAL(RT) FROM LcTimsMsFeature";
    const std::string all = query(dir.file("x.d/x.d.features"), hashSql);
    const Result pinned = runCommand(at + "taskset -c 0 " + rerun);
    ASSERT_EQ(pinned.exitCode, 0) << pinned.output;
    EXPECT_EQ(query(dir.file("x.d/x.d.features"), hashSql), all);
}

// "Tuning for your data": the block runs on the realistic-noise set; each option moves its figure
// the way its paragraph says, against the run with the run-example options, whose figures the
// section quotes.
TEST(ReadmeTuning, EachOptionMovesItsFigureAsTheReadmeSays) {
    const vexo::testing::ScratchDirectory dir("readme-tuning");
    const Result run = runSection(dir, "Tuning for your data", kPrologue);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<Call> calls = readCalls(dir.file("calls.tsv"));
    ASSERT_GE(calls.size(), 2u);

    struct Figures {
        std::size_t features = 0;
        double recall = 0, precision = 0;
        int pairs = 0;
    };
    std::map<std::string, Figures> byOption;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string features = dir.file("call-" + std::to_string(i + 1) + ".features");
        ASSERT_TRUE(fs::exists(features)) << calls[i].arguments;
        const Scores s = scored(features, dir.file("rn.truth.tsv"));
        const std::string pairs =
            query(features,
                  "SELECT COUNT(*) FROM LcTimsMsFeature a JOIN LcTimsMsFeature b ON a.Id < b.Id AND a.Charge "
                  "= b.Charge AND ABS(a.MZ - b.MZ) <= 5e-6 * a.MZ AND a.RT_lower <= b.RT_upper AND "
                  "b.RT_lower <= a.RT_upper");
        const std::string args = calls[i].arguments;
        const auto f = args.find(" -f");
        byOption[f == std::string::npos ? args : args.substr(f + 3)] = {s.features, s.recall, s.precision,
                                                                        std::stoi(pairs)};
    }
    ASSERT_EQ(byOption.count(""), 1u) << "no run with the run-example options";
    const Figures base = byOption.at("");
    std::string flat = section(kReadme, "Tuning for your data");
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    const auto quoted = [](const Figures& f) {
        return std::to_string(f.features) + " features, recall " + fixed(f.recall, 4) + " and precision " +
               fixed(f.precision, 3) + ", with " + std::to_string(f.pairs) + " same-ion pairs";
    };
    EXPECT_TRUE(has(flat, quoted(base))) << quoted(base);
    const std::string combination = " -d 0.01 --Clustering.splitFactor 5";
    ASSERT_EQ(byOption.count(combination), 1u) << "the section does not run the combination";
    EXPECT_TRUE(has(flat, quoted(byOption.at(combination)))) << quoted(byOption.at(combination));

    const struct {
        const char* option;
        bool (*holds)(const Figures& tuned, const Figures& base);
        const char* direction;
    } rows[] = {
        {" -d 0.01 --Clustering.splitFactor 5",
         [](const Figures& t, const Figures& b) {
             return t.recall > b.recall && t.precision > 2 * b.precision && t.pairs * 5 < b.pairs;
         },
         "recall up, precision more than doubled, pairs down to a fifth at most"},
        {" --MsDeisotoping.minCorrelatedFraction 0.5",
         [](const Figures& t, const Figures& b) {
             return t.recall > b.recall && t.features > b.features && t.pairs > b.pairs;
         },
         "recall, features and pairs up"},
        {" --Clustering.splitFactor 5",
         [](const Figures& t, const Figures& b) { return t.features < b.features && t.precision > b.precision; },
         "features down, precision up"},
        {" --MsDeisotoping.maxClusterOverlap 0.3",
         [](const Figures& t, const Figures& b) { return t.pairs < b.pairs && t.features < b.features; },
         "same-ion pairs and features down"},
        {" --MsDeisotoping.minNumClusters 2",
         [](const Figures& t, const Figures& b) { return t.features > b.features && t.precision < b.precision; },
         "features up, precision down"},
        {" -d 0.01", [](const Figures& t, const Figures& b) { return t.recall > b.recall; }, "recall up"},
        // The combination for real instruments: on generated data as the two-option one, at some precision.
        {" -d 0.01 --Clustering.splitFactor 5 --MsDeisotoping.minCorrelatedFraction 0.5",
         [](const Figures& t, const Figures& b) { return t.recall > b.recall && t.precision > 2 * b.precision; },
         "recall up, precision more than doubled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option);
        ASSERT_EQ(byOption.count(row.option), 1u) << "the section runs no zarn command with" << row.option;
        const Figures& t = byOption.at(row.option);
        EXPECT_TRUE(row.holds(t, base)) << row.direction << ": features " << t.features << ", recall " << t.recall
                                        << ", precision " << t.precision << ", pairs " << t.pairs;
    }
}

}  // namespace
