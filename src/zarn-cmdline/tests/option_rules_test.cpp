// Option values that no run can use are refused right after parsing, naming the option as the
// user knows it; the values that the defaults, the example runs and the tests use still parse.

#include "command_lines.hpp"

#include "vexo/testing/scratch_directory.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

using vexo::zarn::ZarnCmdLine;
using vexo::zarn::testing::parseError;

// One refused command line and the exact text it must produce. The tokens are handed to parseError
// together with ff, and the whole message is compared, so a change of wording, of a limit or of
// the way a number is printed fails the row.
struct Case {
    // Holds the option under test and its value, so at least two entries per row: the failure
    // message below reads tokens[1] without checking the size.
    std::vector<std::string> tokens;
    // The complete message. It starts with the short flag where the option has one, as in "-d
    // (--MsDeisotoping.massTolerance)", and with the bracketed long name alone otherwise.
    std::string error;
    // The mode the row is parsed in. Rows that leave it out run as "4d"; a third element of "3d"
    // selects the other mode, whose rules differ for some options. An MS/MS upper charge of -1,
    // for example, is told "from 1 to 100" in 3d and "from 0 to 100 (0 reads as 1)" in 4d.
    std::string ff = "4d";
};

// Feeds each row through a parse of its own, so one refusal can't hide another. Rules that depend
// on a second option need both in the row: -d 30000 is measured against 20000 ppm only because -u
// ppm stands beside it, while -d 1e300 alone is measured against 1 Da.
TEST(OptionRules, RefusedValuesNameTheOptionTheRuleAndTheValue) {
    // The "got" part shows the number as parsed and printed again, so 1e300 comes back as 1e+300,
    // while text such as an element list is quoted as typed. Positions in element lists count from
    // 1 and include blanks: in 'Cl 2 Qq' the unknown Qq starts at position 6. A rule over two
    // options also applies when one is left at its default: an upper calibrant bound of -1 is
    // refused with "got 0", the value of the lower bound that was not given.
    const Case cases[] = {
        {{"-d", "-1"},
         "-d (--MsDeisotoping.massTolerance): must be a positive real of at most 1 Da (for ppm pass -u ppm) (got -1)"},
        {{"--Clustering.minClusterLength", "-1"},
         "(--Clustering.minClusterLength): must be a positive integer (got -1)"},
        {{"--TimsClustering.minClusterSize", "-1"},
         "(--TimsClustering.minClusterSize): must be a positive integer (got -1)"},
        {{"--TimsClustering.mobilityDistance", "0"},
         "(--TimsClustering.mobilityDistance): must be a positive real of at most 2 Vs/cm2 (got 0)"},
        {{"--TimsClustering.mobilityDistance", "2.5"},
         "(--TimsClustering.mobilityDistance): must be a positive real of at most 2 Vs/cm2 (got 2.5)"},
        {{"--TimsClustering.mzDistance", "-1"},
         "(--TimsClustering.mzDistance): must be a positive real of at most 1 Da (got -1)"},
        {{"--MsDeisotoping.mobilityTolerance_", "-1"},
         "(--MsDeisotoping.mobilityTolerance_): must be a non-negative real of at most 3.4e+38 (got -1)"},
        // Values that would reach a library's assertion or overflow.
        {{"--MsDeisotoping.timsSplitSigmaMob_", "1e300"},
         "(--MsDeisotoping.timsSplitSigmaMob_): must be a non-negative real of at most 1000 (got 1e+300)"},
        {{"--MsDeisotoping.timsSplitSigmaRt_", "1000.5"},
         "(--MsDeisotoping.timsSplitSigmaRt_): must be a non-negative real of at most 1000 (got 1000.5)"},
        {{"--Dorix.sumPeakFinderResolution", "0"},
         "(--Dorix.sumPeakFinderResolution): must be a positive real of at most 1e+09 (got 0)"},
        {{"--Dorix.sumPeakFinderResolution", "1e300"},
         "(--Dorix.sumPeakFinderResolution): must be a positive real of at most 1e+09 (got 1e+300)"},
        {{"-d", "1e300"},
         "-d (--MsDeisotoping.massTolerance): must be a positive real of at most 1 Da (for ppm pass -u ppm) (got "
         "1e+300)"},
        {{"-u", "ppm", "-d", "30000"},
         "-d (--MsDeisotoping.massTolerance): must be a positive real of at most 20000 ppm (got 30000)"},
        {{"--MsDeisotoping.smoothTraceSigma", "1e39"},
         "(--MsDeisotoping.smoothTraceSigma): must be a non-negative real of at most 3.4e+38 (got 1e+39)"},
        {{"--TimsClustering.clusteringHeuristic", "13"},
         "(--TimsClustering.clusteringHeuristic): must be an integer from 0 to 12 (got 13)"},
        {{"--TimsClustering.rtDistanceInFrames", "2e9"},
         "(--TimsClustering.rtDistanceInFrames): must be a non-negative real of at most 1e+09 (got 2e+09)"},
        {{"--MsDeisotoping.timsCutoffFraction", "1.5"},
         "(--MsDeisotoping.timsCutoffFraction): must be a real from 0 to 1 (got 1.5)"},
        {{"-m", "0"},
         "-m (--LcmsClustering.massTolerance): must be a positive real of at most 1 Da (for ppm pass -u ppm) (got 0)"},
        {{"-R", "-0.5"},
         "-R (--Workflow.rawMassTolerance): must be a non-negative real in Da (for ppm pass -U ppm) (got -0.5)"},
        {{"-U", "ppm", "-R", "-1"}, "-R (--Workflow.rawMassTolerance): must be a non-negative real in ppm (got -1)"},
        // Charges: the range that the run enforces, also where the parser's constraint refuses first.
        {{"-c", "0"}, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 0)"},
        {{"-c", "11"}, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 11)", "3d"},
        {{"-c", "101"}, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 101)"},
        {{"--MsmsDeisotoping.upperCharge", "0"},
         "(--MsmsDeisotoping.upperCharge): must be an integer from 1 to 100 (got 0)",
         "3d"},
        {{"--MsmsDeisotoping.upperCharge", "-1"},
         "(--MsmsDeisotoping.upperCharge): must be an integer from 1 to 100 (got -1)",
         "3d"},
        {{"--MsmsDeisotoping.upperCharge", "-1"},
         "(--MsmsDeisotoping.upperCharge): must be an integer from 0 to 100 (0 reads as 1) (got -1)"},
        // Lock mass: any non-negative m/z, and -L needs one.
        {{"-l", "-1"}, "-l (--Workflow.lockMass): must be a non-negative m/z (got -1)"},
        {{"-L", "-l", "0"},
         "-l (--Workflow.lockMass): must be a positive m/z with -L (--Workflow.enableLockMass), which needs the lock "
         "mass's m/z (got 0)"},
        // Areas: what each mode's readers take.
        {{"--Workflow.clusterAreaMzMin", "-1"}, "(--Workflow.clusterAreaMzMin): must be a non-negative m/z (got -1)"},
        {{"--Workflow.clusterAreaMzMin", "-1"},
         "(--Workflow.clusterAreaMzMin): must be a non-negative m/z (got -1)",
         "3d"},
        {{"--Workflow.clusterAreaMzMax", "-1"},
         "(--Workflow.clusterAreaMzMax): must be a non-negative m/z (got -1)",
         "3d"},
        {{"--Workflow.clusterAreaRtMin", "-1"},
         "(--Workflow.clusterAreaRtMin): must be a non-negative time in s (got -1)",
         "3d"},
        {{"--Workflow.clusterAreaRtMax", "-1"},
         "(--Workflow.clusterAreaRtMax): must be a non-negative time in s (got -1)",
         "3d"},
        // The ion-mobility MS/MS readers refuse equal retention-time bounds.
        {{"--Workflow.clusterAreaRtMax", "0"}, "(--Workflow.clusterAreaRtMax): must be a positive time in s (got 0)"},
        {{"--Workflow.clusterAreaRtMin", "5", "--Workflow.clusterAreaRtMax", "5"},
         "(--Workflow.clusterAreaRtMin): must be below --Workflow.clusterAreaRtMax 5 (got 5)"},
        {{"--Workflow.clusterAreaRtMin", "6", "--Workflow.clusterAreaRtMax", "5"},
         "(--Workflow.clusterAreaRtMin): must be at most --Workflow.clusterAreaRtMax 5 (got 6)",
         "3d"},
        {{"--Workflow.clusterAreaMzMin", "6", "--Workflow.clusterAreaMzMax", "5"},
         "(--Workflow.clusterAreaMzMin): must be at most --Workflow.clusterAreaMzMax 5 (got 6)",
         "3d"},
        {{"--Workflow.clusterAreaMzMin", "6", "--Workflow.clusterAreaMzMax", "5"},
         "(--Workflow.clusterAreaMzMin): must be at most --Workflow.clusterAreaMzMax 5 (got 6)"},
        // The calibrant region: the start not above the end.
        {{"--Workflow.calibrantRegionLowerInSeconds", "11", "--Workflow.calibrantRegionUpperInSeconds", "10"},
         "(--Workflow.calibrantRegionLowerInSeconds): must be at most --Workflow.calibrantRegionUpperInSeconds 10 (got "
         "11)"},
        {{"--Workflow.calibrantRegionUpperInSeconds", "-1"},
         "(--Workflow.calibrantRegionLowerInSeconds): must be at most --Workflow.calibrantRegionUpperInSeconds -1 (got "
         "0)",
         "3d"},
        // A second acquisition.
        {{"-i", "x.d", "y.d"},
         "y.d -- Couldn't find match for argument (a run reads one acquisition: give -i one directory and run zarn "
         "once for each)"},
        {{"-f", "y.d"}, "y.d -- Couldn't find match for argument"},
        {{"--MsDeisotoping.minNumRawPeaks", "-1"},
         "(--MsDeisotoping.minNumRawPeaks): must be a non-negative integer (got -1)"},
        // Element lists: where the chemistry stops reading.
        {{"--MsDeisotoping.elementsLower", "Xx99(("},
         "(--MsDeisotoping.elementsLower): must be an element list such as Cl2Br1 (got 'Xx99((': unknown element "
         "'Xx' at position 1)"},
        {{"--MsDeisotoping.elementsUpper", "Cl2("},
         "(--MsDeisotoping.elementsUpper): must be an element list such as Cl2Br1 (got 'Cl2(': '(' without ')' at "
         "position 4)"},
        {{"--MsDeisotoping.elementsUpper", "Cl2)Br"},
         "(--MsDeisotoping.elementsUpper): must be an element list such as Cl2Br1 (got 'Cl2)Br': ')' without '(' at "
         "position 4)"},
        {{"--MsDeisotoping.elementsUpper", "Cl2-Br"},
         "(--MsDeisotoping.elementsUpper): must be an element list such as Cl2Br1 (got 'Cl2-Br': unexpected '-' at "
         "position 4)"},
        {{"--MsDeisotoping.elementsUpper", "^C2"},
         "(--MsDeisotoping.elementsUpper): must be an element list such as Cl2Br1 (got '^C2': isotope number "
         "expected after '^' at position 1)"},
        {{"--MsDeisotoping.elementsUpper", "Cl 2 Qq"},
         "(--MsDeisotoping.elementsUpper): must be an element list such as Cl2Br1 (got 'Cl 2 Qq': unknown element "
         "'Qq' at position 6)"},
        {{"--MsDeisotoping.elementsUpper", "cl2"},
         "(--MsDeisotoping.elementsUpper): must be an element list such as Cl2Br1 (got 'cl2': unexpected 'c' at "
         "position 1)"},
        // Reference lists: what the calibration takes, finite.
        {{"-r", "(1,inf)"},
         "-r (--Workflow.referenceMassLists): must be lists of at least 2 different positive reals (got (1,inf))"},
        {{"-r", "(622.029;1221.99,1521.97)"},
         "-r (--Workflow.referenceMassLists): must be lists of at least 2 different positive reals (got "
         "(622.029;1221.99,1521.97))"},
        {{"-r", "(500,500)"},
         "-r (--Workflow.referenceMassLists): must be lists of at least 2 different positive reals (got (500,500))"},
        {{"-r", "(1e999)"}, "-r (--Workflow.referenceMassLists) -- Could not parse \"1e999\" as a double"},
        {{"-r", "(1,2"},
         "-r (--Workflow.referenceMassLists): must be lists of at least 2 different positive reals (got '(1,2': no "
         "closing ')')"},
    };
    // The rows are independent of each other, so a new one can go beside its relatives in any
    // place.
    for (const Case& c : cases) {
        // The null pointer says that no parsed object is wanted, only the text. EXPECT rather than
        // ASSERT lets the remaining rows run after a mismatch, and the streamed mode and tokens
        // tell which row failed, since several rows share an option.
        EXPECT_EQ(parseError(c.tokens, nullptr, c.ff), c.error)
            << c.ff << " " << c.tokens.front() << " " << c.tokens[1];
    }
}

// The counterpart of the refusals: a rule that is tightened by mistake shows up here. Many rows
// sit exactly on a limit, which fixes the limits as inclusive: 1 Da and 20000 ppm for -d, 2 for
// the mobility distance, 12 for the clustering heuristic, 1000 for the mobility sigma and 1e9 for
// the peak finder's resolution.
TEST(OptionRules, ValuesThatRunsUseStillParse) {
    // Some rows record that a check is deliberately loose. Element lists may carry blanks, groups,
    // isotope numbers and fractional counts, as in "(Cl)2Br^81Br1.5". The calibrant region is
    // compared only for order, so -1e300 for both bounds parses. The raw tolerance has no upper
    // limit, so 30000 ppm parses for -R although the same number is refused for -d.
    const std::vector<std::vector<std::string>> accepted = {
        // The required options at the values of the example runs come with every parse here.
        {},
        {"-d", "0.007"},
        {"-d", "0.02"},
        {"-d", "0.05"},
        {"-d", "0.1"},
        {"-d", "1"},
        {"-u", "ppm", "-d", "10"},
        {"-u", "ppm", "-d", "20000"},
        {"-r", "()"},
        {"-r", "(622.029,922.01,1221.99;1221.99,1521.97)"},
        {"--MsDeisotoping.elementsUpper", "Cl2Br1", "--MsDeisotoping.elementsLower", " Cl 1 "},
        {"--MsDeisotoping.elementsUpper", "(Cl)2Br^81Br1.5"},
        {"--TimsClustering.clusteringHeuristic", "0"},
        {"--TimsClustering.clusteringHeuristic", "12"},
        {"--TimsClustering.minMaxSplitDelta", "0"},
        {"--TimsClustering.rtDistanceInFrames", "0"},
        {"--MsDeisotoping.timsSplitSigmaMob_", "1000", "--MsDeisotoping.timsSplitSigmaRt_", "0.5"},
        {"--MsDeisotoping.mobilityTolerance_", "0", "--MsDeisotoping.smoothTraceSigma", "0"},
        {"--MsDeisotoping.timsCutoffFraction", "1", "--MsDeisotoping.areaCalculationIntervalFactor", "0"},
        {"--Dorix.sumPeakFinderResolution", "1e9"},
        {"--TimsClustering.minClusterSize", "1", "--TimsClustering.mzTolerance", "1",
         "--TimsClustering.mobilityDistance", "1", "--TimsClustering.rtDistanceInFrames", "1"},
        {"-c", "1", "--MsmsDeisotoping.upperCharge", "1"},
        {"-c", "10", "--MsmsDeisotoping.upperCharge", "100"},
        {"-l", "1221.99"},
        {"-l", "0"},
        {"-l", "200000"},
        {"-L", "-l", "1e308"},
        {"-L", "-l", "622.029"},
        // Equal m/z bounds, at 0 too: the area keeps the peaks at exactly that m/z; any minimum.
        {"--Workflow.clusterAreaMzMin", "500", "--Workflow.clusterAreaMzMax", "500"},
        {"--Workflow.clusterAreaMzMin", "0", "--Workflow.clusterAreaMzMax", "0"},
        {"--Workflow.clusterAreaMzMax", "0"},
        {"--Workflow.clusterAreaRtMin", "2e6"},
        {"--Workflow.clusterAreaMzMin", "2e5"},
        {"--Workflow.calibrantIntensityThreshold", "0", "--MsDeisotoping.minCorrelation", "2"},
        // The calibrant search takes any window; one that holds no spectrum ends it with an ERROR.
        {"--Workflow.calibrantRegionLowerInSeconds", "2e6"},
        {"--Workflow.calibrantRegionLowerInSeconds", "-1"},
        {"--Workflow.calibrantRegionLowerInSeconds", "10", "--Workflow.calibrantRegionUpperInSeconds", "10"},
        {"--Workflow.calibrantRegionLowerInSeconds", "-1e300", "--Workflow.calibrantRegionUpperInSeconds", "-1e300"},
        {"--Workflow.calibrantRegionUpperInSeconds", "0"},
        {"--TimsClustering.mobilityDistance", "2"},
        {"--MsDeisotoping.precursorAssignmentThreshold", "1.5"},
        {"-R", "0"},
        {"-R", "5"},
        {"-U", "ppm", "-R", "30000"},
    };
    // A row belongs in this list only if both modes take it; a value that just one mode accepts
    // goes below, with its mode spelled out.
    for (const auto& tokens : accepted) {
        // An empty error text means that the parse succeeded. Only the mode is streamed on
        // failure, because the first row has no tokens and reading its front element would be
        // undefined.
        for (const char* ff : {"4d", "3d"}) EXPECT_EQ(parseError(tokens, nullptr, ff), "") << ff;
    }
    // What only one mode's keys take: the LC-MS subset keeps the spectra of a retention time equal
    // to both bounds.
    EXPECT_EQ(parseError({"--MsmsDeisotoping.upperCharge", "0"}, nullptr, "4d"), "");
    // These rows would fail in 4d. Equal retention-time bounds of 5 and 5 are refused there with
    // "must be below", and a maximum of 0 with "must be a positive time", whereas 3d asks only
    // that the minimum is at most the maximum.
    const std::vector<std::vector<std::string>> lcmsOnly = {
        {"--Workflow.clusterAreaRtMin", "5", "--Workflow.clusterAreaRtMax", "5"},
        {"--Workflow.clusterAreaRtMin", "0", "--Workflow.clusterAreaRtMax", "0"},
        {"--Workflow.clusterAreaRtMax", "0"},
        {"--Workflow.clusterAreaRtMin", "1e300", "--Workflow.clusterAreaMzMin", "1e300"},
    };
    // Every row here has at least two tokens, so the message can index them directly; keep that
    // when adding a row.
    for (const auto& tokens : lcmsOnly) EXPECT_EQ(parseError(tokens, nullptr, "3d"), "") << tokens[0] << tokens[1];
}

// Every option whose value label promises a positive number keeps that promise.
TEST(OptionRules, EveryPositiveOptionRefusesMinusOneAndZero) {
    // 0 is a documented value of these: the clustering's default heuristic, no split delta, the
    // trace of every charge.
    const std::set<std::string> zeroDocumented{"TimsClustering.clusteringHeuristic", "TimsClustering.minMaxSplitDelta",
                                               "MsDeisotoping.debugTraceCharge"};
    // This object is never given a command line. It only supplies the registered options and their
    // labels, and the parses below go through parseError without it. setup() has to come first,
    // because it fills the list that is walked here.
    ZarnCmdLine cmdLine;
    cmdLine.setup();
    // Collects the names that the label filter let through, so that the end of the test can tell a
    // real pass from a loop that checked nothing.
    std::vector<std::string> checked;
    // Walking the parser's own list means that a new option labelled as positive is covered
    // without an edit here. It then needs a rule that refuses -1 and 0, or an entry in the set
    // above if 0 has a meaning.
    for (const auto& arg : cmdLine.cmdLine().getArgList()) {
        // The short ID holds the value label, as in "[--Dorix.sumPeakFinderResolution <positive
        // double>]". Options without that word promise nothing about the sign and are skipped.
        if (arg->shortID().find("positive") == std::string::npos) continue;
        const std::string name = arg->getName();
        // The start that a rule's refusal must have, for example "-d
        // (--MsDeisotoping.massTolerance): must be ". The rest differs by option, so only this
        // much is compared. A refusal by the parser itself reads " -- ..." after the name and
        // would not match.
        const std::string refused = arg->toString() + ": must be ";
        checked.push_back(name);
        // rfind with start 0 can match only at the beginning, so 0 means "starts with". If the
        // value were accepted, the text would be empty, rfind would return npos and the check
        // would fail.
        EXPECT_EQ(parseError({"--" + name, "-1"}).rfind(refused, 0), 0u) << name;
        // The exempt options must still refuse -1, which was checked just before; only the
        // expectation for 0 is turned round, and 0 must then parse without any error.
        if (zeroDocumented.count(name) != 0) {
            EXPECT_EQ(parseError({"--" + name, "0"}), "") << name;
        } else {
            // Zero is tested apart from -1 because a rule written as "not negative" would pass the
            // first check and still break the label's promise.
            EXPECT_EQ(parseError({"--" + name, "0"}).rfind(refused, 0), 0u) << name;
        }
    }
    // If the labels were reworded, the filter would skip everything and the loop would pass
    // without a single check. Two known names guard against that.
    EXPECT_NE(std::find(checked.begin(), checked.end(), "Dorix.sumPeakFinderResolution"), checked.end());
    // A second name, from another option group, so that the guard does not hang on the label of
    // one option.
    EXPECT_NE(std::find(checked.begin(), checked.end(), "MsDeisotoping.timsFilterSzMz"), checked.end());
}

// The rules hold wherever a value comes from, and they are applied before --write creates its
// file. Both parses run inside a scratch directory, and their results are kept in locals until the
// working directory is back.
TEST(OptionRules, ValuesFromAConfigurationFileAndBeforeWritingOne) {
    vexo::testing::ScratchDirectory dir("zarn-rules");
    // The working directory belongs to the whole process, so it is remembered here and put back
    // for the tests that follow.
    const std::filesystem::path previous = std::filesystem::current_path();
    // Both configuration files are named by relative paths, so they land in, or are looked up in,
    // the scratch directory from here on.
    std::filesystem::current_path(dir.path().string());
    // The stream is a temporary that is destroyed at the end of this statement. That closes the
    // file, so its text is complete on disk before the next line reads it.
    std::ofstream("bad.config") << "MsDeisotoping.massTolerance=-0.5\n";
    // The file gives the long name, yet the expected message is the same as for -d on the command
    // line, including the short flag.
    const std::string fromFile = parseError({"--readconfig", "bad.config"});
    // A mobility distance of 0 breaks its rule, so this must end with the rule's message and not
    // with the exit that a successful write causes.
    const std::string written = parseError({"--write", "--TimsClustering.mobilityDistance", "0"});
    // Has to be asked before the working directory changes back, since the relative name would
    // otherwise be looked up in a different place.
    const bool fileWritten = std::filesystem::exists("zarn.config");
    // Restored ahead of the expectations and before the scratch directory goes out of scope, so
    // the process does not stay in it.
    std::filesystem::current_path(previous);

    EXPECT_EQ(fromFile,
              "-d (--MsDeisotoping.massTolerance): must be a positive real of at most 1 Da (for ppm pass -u ppm) (got "
              "-0.5)");
    EXPECT_EQ(written, "(--TimsClustering.mobilityDistance): must be a positive real of at most 2 Vs/cm2 (got 0)");
    // The message alone would not show the order of steps; the absent file proves that the refusal
    // came before the write.
    EXPECT_FALSE(fileWritten);
}

}  // namespace
