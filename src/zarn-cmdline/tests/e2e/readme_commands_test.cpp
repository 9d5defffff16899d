// The README's "Using zarn" section kept true: its shell blocks run, in order, on generated
// acquisitions ("x.d" ion mobility with calibrants and a stored calibration 8 ppm off, "y.d"
// LC-MS); every zarn command ends with status 0 and finds features, the recalibration claims hold,
// and the section names the options the program requires and the ones it does not register.

#include "../../option_table.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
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

/// The lines of the fenced code blocks of a text, in order.
std::vector<std::string> fencedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            inBlock = !inBlock;
        } else if (inBlock) {
            lines.push_back(line);
        }
    }
    return lines;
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

const std::string kUsing = section(readFile(README_PATH), "Using zarn");

TEST(ReadmeUsingZarn, CommandsRunOnGeneratedAcquisitions) {
    const std::vector<std::string> lines = fencedLines(kUsing);
    std::size_t zarnLines = 0;
    for (const auto& line : lines) zarnLines += line.rfind("zarn ", 0) == 0 ? 1 : 0;
    ASSERT_GT(zarnLines, 0u) << "no command in the README's \"Using zarn\" section";

    const vexo::testing::ScratchDirectory dir("readme-commands");
    const std::string at = "cd " + shellQuoted(dir.path().string()) + " && ";
    const Result x = runCommand(at + shellQuoted(MAKE_TIMS_DATASET_PATH) +
                                " --out x --compounds 60 --msms dorix --calibrants --mass-error-ppm 8");
    ASSERT_EQ(x.exitCode, 0) << x.output;
    const Result y = runCommand(at + shellQuoted(RUV_SYNTH_PATH) + " --out y.d --compounds 40 --spectra 60 --msms 2");
    ASSERT_EQ(y.exitCode, 0) << y.output;

    std::ofstream script(dir.file("readme.sh"));
    script << kPrologue;
    for (const auto& line : lines) script << line << '\n';
    script.close();
    const Result run = runCommand(at + "ZARN_PROGRAM=" + shellQuoted(ZARN_PATH) + " bash -x readme.sh");
    ASSERT_EQ(run.exitCode, 0) << run.output;

    const std::vector<Call> calls = readCalls(dir.file("calls.tsv"));
    EXPECT_EQ(calls.size(), zarnLines) << run.output;
    bool recalibrated = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        SCOPED_TRACE("zarn " + call.arguments);
        EXPECT_EQ(call.status, 0);
        const std::string features = dir.file("call-" + std::to_string(i + 1) + ".features");
        const bool writes =
            has(" " + call.arguments + " ", " -f ") || has(call.arguments, "--FeatureWriter.enableMsms");
        EXPECT_EQ(fs::exists(features), writes);
        if (!writes || !fs::exists(features)) continue;

        const std::string truth = dir.file(call.input == "x.d" ? "x.truth.tsv" : "y.truth.tsv");
        using namespace vexo::scoring;
        const Scores s =
            scoreFiles(features, truth, Tolerances{.ppm = 20}, Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
        std::cout << "zarn " << call.arguments << ": recall " << s.recall << ", median error " << s.medianPpm << " ppm"
                  << std::endl;
        EXPECT_GE(s.recall, 0.9);
        if (call.input != "x.d") continue;
        // The stored calibration of x.d is 8 ppm off: only a recalibration or a stored state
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
    EXPECT_TRUE(fs::exists(dir.file("x.d/calibration.sqlite")));
}

// The table of required options names every option the program refuses to run without, and
// the list of what it does not do names every option the command line does not register.
TEST(ReadmeUsingZarn, NamesTheRequiredAndTheUnregisteredOptions) {
    const auto start = kUsing.find("\n### Options a run needs\n");
    ASSERT_NE(start, std::string::npos);
    const std::string needed = kUsing.substr(start, kUsing.find("\n### ", start + 1) - start);
    const std::string status = section(readFile(README_PATH), "Status");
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

}  // namespace
