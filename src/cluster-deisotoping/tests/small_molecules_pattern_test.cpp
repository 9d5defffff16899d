// The isotope pattern file of the small-molecule class: reading, lookup, pattern trees,
// search windows, and a run on planted envelopes taken from the shipped file.

#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/small_molecules_pattern_source.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;
using namespace vexo::algorithm::deisotoping_testkit;

// Turns a thrown ProcessingEvent into a comparable pair of name and detail. Other exception types
// pass through and fail the test.
std::pair<std::string, std::string> eventOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const vexo::nupf::ProcessingEvent& e) {
        return {e.name, e.detail};
    }
    // An empty name means that nothing was thrown; the buffer test relies on this for lines that
    // must be accepted.
    return {};
}

std::pair<std::string, std::string> readEvent(const std::string& text) {
    return eventOf([&] {
        std::istringstream in(text);
        readcsv(in, 12);
    });
}

// Six m/z values followed by their six intensities. Unused places are filled with zeros, so this
// row describes three peaks.
const std::string kLine = "100.1 101.1 102.1 0 0 0 0.7 0.25 0.05 0 0 0";

TEST(PatternFile, RowsOfTwelveNumbersOnly) {
    std::istringstream good(kLine + "\n" + kLine);
    EXPECT_EQ(readcsv(good, 12).size(), 2u);
    struct Case {
        std::string text;
        std::string detail;
    };
    // Line numbers in the detail count from 1. A blank line is not skipped but refused as a row of
    // the wrong size, and nan and inf are refused in the same way although they are valid
    // floating-point words.
    const Case cases[] = {{"1 2 3 4 5 6 7 8 9 10 11\n", "line 1"},
                          {kLine + "\n" + kLine + " 13\n", "line 2"},
                          {"1,2,3,4,5,6,7,8,9,10,11,12\n", "line 1"},
                          {kLine + "\n\n" + kLine + "\n", "line 2"},
                          {"100.1 nan 102.1 0 0 0 0.7 0.25 0.05 0 0 0\n", "line 1"},
                          {"100.1 inf 102.1 0 0 0 0.7 0.25 0.05 0 0 0\n", "line 1"}};
    for (const auto& c : cases) {
        EXPECT_EQ(readEvent(c.text), std::make_pair(std::string("readcsvWrongRowSize"), c.detail)) << c.text;
    }
}

TEST(PatternFile, LinesMustLeaveRoomInTheBuffer) {
    // The length must be at least that of kLine; a smaller one would wrap the unsigned difference
    // to a huge count.
    const auto padded = [](std::size_t length) { return kLine + std::string(length - kLine.size(), ' '); };
    // The line and its line feed together must stay below 1023 characters: 1021 + 1 passes and
    // 1022 + 1 fails. A carriage return is not counted, and a last line without a line feed may
    // hold 1022 characters.
    EXPECT_EQ(readEvent(padded(1022) + "\n").first, "readcsvBufferTooSmall");
    EXPECT_EQ(readEvent(padded(1500) + "\n").first, "readcsvBufferTooSmall");
    EXPECT_EQ(readEvent(padded(1021) + "\n").first, "");
    EXPECT_EQ(readEvent(padded(1021) + "\r\n").first, "");
    EXPECT_EQ(readEvent(kLine + "\n" + padded(1022)).first, "");  // no line break at the end
    EXPECT_EQ(readEvent(kLine + "\n" + padded(1023)),
              std::make_pair(std::string("readcsvBufferTooSmall"), std::string("line 2")));
}

struct FileSource {
    vexo::testing::ScratchDirectory dir{"small-molecules"};
    DeisotopingParameters params;
    explicit FileSource(const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a pattern source opens it.
        std::ofstream(dir.file("patterns.txt")) << text;
        params.substanceClass = SubstanceClass::smallMolecules;
        params.isotopePatternsFile = dir.file("patterns.txt");
    }
};

TEST(PatternFile, GapsAndEmptyPatternsAreRefused) {
    // A zero ends the list of m/z values, so the 103.1 after it makes a gap. The first row is
    // valid, which shows that the detail names the offending line.
    EXPECT_EQ(eventOf([] {
                  FileSource f(kLine + "\n" + "100.1 101.1 102.1 0 103.1 0 0.7 0.25 0.05 0 1 0\n");
                  SmallMoleculesPatternSource s(f.params);
              }),
              std::make_pair(std::string("gapInInputData"), std::string("line 2")));
    // A leading zero followed by 101.1 is a gap as well.
    EXPECT_EQ(eventOf([] {
                  FileSource f("0 101.1 0 0 0 0 0.7 0.25 0 0 0 0\n");
                  SmallMoleculesPatternSource s(f.params);
              }).first,
              "gapInInputData");
    // Here the m/z values are complete but all six intensities are zero, so the row describes no
    // pattern.
    EXPECT_EQ(eventOf([] {
                  FileSource f("100.1 101.1 0 0 0 0 0 0 0 0 0 0\n");
                  SmallMoleculesPatternSource s(f.params);
              }).first,
              "gapInInputData");
}

TEST(PatternFile, AMissingFileNamesThePathAndBothPlaces) {
    vexo::testing::LogCapture log;
    DeisotopingParameters p;
    p.isotopePatternsFile = "no-such-patterns.txt";
    // The event carries only the path as it was given; where the file was looked for is told in
    // the log.
    EXPECT_EQ(eventOf([&] { SmallMoleculesPatternSource s(p); }),
              std::make_pair(std::string("IsotopePatternFileNotFound"), std::string("no-such-patterns.txt")));
    EXPECT_TRUE(log.has("ERROR", "'no-such-patterns.txt' found neither in the working directory"));
}

TEST(PatternFile, TheShippedFileIsFoundFromAnotherWorkingDirectory) {
    const vexo::testing::ScratchDirectory elsewhere("elsewhere");
    // The working directory belongs to the whole process. It is saved and restored because later
    // tests open files by relative path.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere.path().string());
    DeisotopingParameters p;
    p.substanceClass = SubstanceClass::smallMolecules;
    std::size_t trees = 0;
    // EXPECT_NO_THROW catches an exception here, so the directory is restored below even when
    // loading fails.
    EXPECT_NO_THROW(trees = SmallMoleculesPatternSource(p).patternTrees().size());
    std::filesystem::current_path(previous);
    EXPECT_GT(trees, 10u);
}

TEST(PatternFile, TreesAreCentredOnTheirWindowsAndTheNearestIsChosen) {
    // Patterns at 45, 65 and 85: windows of 50 stepped by 20 from 25.
    std::string text;
    for (const auto& [m, second] : std::vector<std::pair<double, double>>{{45.0, 0.5}, {65.0, 0.2}, {85.0, 0.8}}) {
        text += std::to_string(m) + " " + std::to_string(m + 1.0030) + " 0 0 0 0 1 " + std::to_string(second) +
                " 0 0 0 0\n";
    }
    FileSource f(text);
    f.params.mzRangesStart = 50;
    f.params.mzRangesWindowSize = 50;
    f.params.mzRangesTreeStep = 20;
    SmallMoleculesPatternSource source(f.params);
    std::vector<double> centres;
    for (const auto& t : source.patternTrees()) centres.push_back(t.centre);
    // The windows are 25 to 75, 45 to 95, 65 to 115 and 85 to 135. The last one exists because the
    // pattern at 85 lies on its lower edge; the next would start at 105 and hold nothing.
    EXPECT_EQ(centres, (std::vector<double>{50, 70, 90, 110}));
    // 80 is equally far from 70 and 90, and the tie goes to the lower centre. Values outside the
    // range take the first or last tree.
    EXPECT_EQ(nearestCentre(centres, 80), 1u);
    EXPECT_EQ(nearestCentre(centres, 81), 2u);
    EXPECT_EQ(nearestCentre(centres, 10), 0u);
    EXPECT_EQ(nearestCentre(centres, 1e6), 3u);
    // The key is the charge times (m/z + 0.00054857990946), here 2 x 300.00054857990946.
    EXPECT_DOUBLE_EQ(patternKey(300, 2), 600.00109715981892);
    // The nearest stored shape, converted to m/z of the charge.
    const std::vector<float> observed{2, 0.4f};
    // The m/z is chosen so that its key for charge 1 is exactly 65. The observed ratio 0.4 / 2 =
    // 0.2 equals that of the pattern stored there.
    const IsotpPattern p = source.getPattern(65.0 - 0.00054857990946, 1, &observed, false);
    ASSERT_EQ(p.mzs.size(), 2u);
    EXPECT_NEAR(p.mzs[0], 65.0 - 0.00054857990946, 1e-9);
    EXPECT_NEAR(p.intensities[1] / p.intensities[0], 0.2, 1e-6);
    // Intensities that are all zero have no shape to compare and give an empty pattern, whereas a
    // null pointer is a caller's error and throws.
    const std::vector<float> silent{0, 0, 0};
    EXPECT_TRUE(source.getPattern(65, 1, &silent, false).mzs.empty());
    EXPECT_THROW(source.getPattern(65, 1, nullptr, false), std::logic_error);
}

TEST(PatternFile, PredictorWindowsFollowTheStoredSpacings) {
    // The stored spacings are divided by the charge and widened by the tolerance: 1.0020 / 2 -
    // 0.01 = 0.491 and 1.0040 / 2 + 0.01 = 0.512. A step downwards mirrors the window, and step 0
    // leaves only the tolerance.
    const SmallMoleculesMzPredictor predictor(500.0, 0.01, 2, {{0, 0}, {1.0020f, 1.0040f}});
    const auto up = predictor.searchInterval(0, 1);
    EXPECT_NEAR(up.lower - 500.0, 0.491, 5e-4);
    EXPECT_NEAR(up.upper - 500.0, 0.512, 5e-4);
    const auto down = predictor.searchInterval(0, -1);
    EXPECT_NEAR(down.lower - 500.0, -0.512, 5e-4);
    EXPECT_NEAR(down.upper - 500.0, -0.491, 5e-4);
    EXPECT_NEAR(predictor.searchInterval(0, 0).lower, 499.99, 1e-9);
    EXPECT_EQ(predictor.numberOfIsotopes(), 2);
    FileSource empty("");
    // An empty file is accepted at construction. The lack of trees is reported only when a pattern
    // or a predictor is requested.
    SmallMoleculesPatternSource source(empty.params);
    const std::vector<float> observed{1};
    EXPECT_EQ(eventOf([&] { source.getPattern(100, 1, &observed, false); }).first, "noPatternTrees");
    EXPECT_THROW(source.getPredictor(100, 1, 0.01), std::logic_error);
}

TEST(PatternFile, PlantedEnvelopesFromTheShippedFileAreRecovered) {
    // Lines of the shipped file (keys of protonated molecules) as singly charged envelopes.
    std::ifstream in("isotopePatterns3.txt");
    ASSERT_TRUE(in) << "the shipped pattern file is copied beside the test program";
    const auto rows = readcsv(in, 12);
    std::vector<std::vector<Peak3>> lists;
    std::vector<double> planted;
    float rt = 40;
    // A stride of 97 spreads the sample over the file, and at most six envelopes are planted.
    for (std::size_t r = 0; r < rows.size() && planted.size() < 6; r += 97) {
        if (rows[r][2] == 0 || rows[r][0] < 200) continue;
        // Stored values are keys, so the constant that patternKey adds is subtracted to obtain the
        // m/z at charge 1.
        const double mono = rows[r][0] - 0.00054857990946;
        const double top = *std::max_element(rows[r].begin() + 6, rows[r].end());
        for (std::size_t i = 0; i < 6 && rows[r][i] != 0; ++i) {
            // Peaks below one per cent of the strongest are not planted. The others are scaled so
            // that the strongest trace has height 1e5.
            if (rows[r][6 + i] / top < 0.01) continue;
            lists.push_back(gaussianTrace(rows[r][i] - 0.00054857990946, rt, 2.0f, 0.5f, 21,
                                          static_cast<float>(1e5 * rows[r][6 + i] / top)));
        }
        planted.push_back(mono);
        // Each trace spans 10 in RT, from 5 before its centre to 5 after it, so a step of 60 keeps
        // the envelopes apart in time.
        rt += 60;
    }
    // Guards against a sample so small that the loop over planted masses would check next to
    // nothing.
    ASSERT_GE(planted.size(), 4u);
    auto set = defaultParameters(false);
    set.setParameterValue("substanceClass", std::string("small molecules"));
    set.setParameterValue("chargeMin", 1);
    set.setParameterValue("chargeMax", 1);
    LcmsClusterDeisotoping<LcmsClusterTable> body;
    body.setParameters(set);
    LcmsClusterDeisotoping<LcmsClusterTable>::Map map;
    body.process(lcmsClusters(lists), {}, map);
    for (double mono : planted) {
        // Extra features are tolerated; the test only asks that each planted mass is found within
        // 1e-3 at charge 1.
        const bool found = std::any_of(map.isotopeClusters.begin(), map.isotopeClusters.end(), [&](const auto& f) {
            return std::abs(f.mzMono - mono) < 1e-3 && f.charge == 1;
        });
        EXPECT_TRUE(found) << mono;
    }
}

}  // namespace

TEST(PatternFile, FarApartPatternsDoNotStallTheWindowWalk) {
    // Empty windows between far-apart patterns are skipped, not walked one step at a time;
    // at an m/z where a step no longer moves the window the walk ends.
    FileSource f(kLine + "\n" + "1e13 10000000000001 0 0 0 0 1 0.5 0 0 0 0\n" +
                 "1e20 100000000000000000001 0 0 0 0 1 0.5 0 0 0 0\n");
    // At 1e20 neighbouring doubles are 16384 apart, so adding a step of 20 gives the same number
    // again and a plain walk would not advance.
    f.params.mzRangesStart = 50;
    f.params.mzRangesWindowSize = 50;
    f.params.mzRangesTreeStep = 20;
    f.params.mzRangesIntervalsStep = 10;
    const SmallMoleculesPatternSource source(f.params);
    std::vector<double> centres;
    for (const auto& t : source.patternTrees()) centres.push_back(t.centre);
    ASSERT_GE(centres.size(), 4u);
    // Only the windows 65 to 115 and 85 to 135 contain 100.1, so the list starts at 90 and the
    // empty window around 70 has no tree.
    EXPECT_EQ(std::vector<double>(centres.begin(), centres.begin() + 2), (std::vector<double>{90, 110}));
    // A window of 50 holds 1e13 if its centre is within 25 of it, and with steps of 20 at least
    // two centres are.
    const auto far = std::count_if(centres.begin(), centres.end(), [](double c) { return std::fabs(c - 1e13) < 25; });
    EXPECT_GE(far, 2);
    EXPECT_FALSE(source.searchIntervals().empty());
}
