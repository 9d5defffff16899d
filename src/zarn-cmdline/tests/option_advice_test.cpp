// The WARNs for admitted m/z tolerances that lose features, from the limits in the option rows:
// one table over both modes, both units and acquired m/z ranges, with the advice each gives.

#include "../option_advice.hpp"
#include "command_lines.hpp"
#include "tolerance_advice.hpp"

#include "vexo/testing/log_capture.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using vexo::zarn::MzRange;
using vexo::zarn::ZarnCmdLine;
using vexo::zarn::testing::parseError;

const std::string kLogger = "vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters";

/// The WARN texts of one walk, without their prefixes.
std::vector<std::string> warnings(const vexo::testing::LogCapture& log) {
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) {
        const auto at = line.find(kLogger + ": ");
        if (line.find("[WARN") != std::string::npos && at != std::string::npos) {
            texts.push_back(line.substr(at + kLogger.size() + 2));
        }
    }
    return texts;
}

/// The WARNs of the tolerances of a command line on an acquisition of that range; nothing when the
/// command line is refused.
std::optional<std::vector<std::string>> toleranceWarnings(const std::vector<std::string>& options,
                                                          const std::string& ff,
                                                          const std::optional<MzRange>& acquired) {
    ZarnCmdLine cmdLine;
    if (!parseError(options, &cmdLine, ff).empty()) return std::nullopt;
    vexo::testing::LogCapture log;
    vexo::zarn::warnAboutTolerances(cmdLine, acquired, vexo::logging::Logger::getLogger(kLogger));
    std::vector<std::string> found = warnings(log);
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const std::string& w) { return !vexo::zarn::testing::isToleranceWarning(w); }),
                found.end());
    return found;
}

struct Case {
    const char* ff;
    std::vector<std::string> options;
    std::optional<MzRange> acquired;
    std::vector<std::string> warned;
};

TEST(OptionAdvice, EachToleranceIsJudgedInItsUnitAndAdvisedWhatHolds) {
    const MzRange generated{51, 1999};  // the scan range of the generated LC-MS sets
    const std::string ppmM =
        "LcmsClustering.massTolerance is 0.009 ppm after --Workflow.massToleranceUnit ppm: "
        "clustering below 20 ppm may lose features where m/z values scatter by a few ppm; ";
    const std::string ppmD =
        "MsDeisotoping.massTolerance is 0.007 ppm after --Workflow.massToleranceUnit ppm: "
        "de-isotoping below 20 ppm may lose features where m/z values scatter by a few ppm; ";
    // -m 30 ppm is 0.05 Da, the wide Da limit with -d as wide, at m/z 1666. Leaving out -u ppm
    // makes -d and -m Da: the advice gives both.
    const std::string belowM =
        "give -m of 30 ppm with --Workflow.clusterAreaMzMax 1666 if your ions lie below m/z 1666, "
        "or leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da";
    const std::string belowD =
        "give -d of 30 ppm with --Workflow.clusterAreaMzMax 1666 if your ions lie below m/z 1666, "
        "or leave out -u ppm and give -d of 0.008 Da and -m of 0.01 Da";
    // -m 30 ppm with a narrower -d would be judged by 0.01 Da: the advice gives the pair.
    const std::string belowPair =
        "give -m of 30 ppm and -d of 30 ppm with --Workflow.clusterAreaMzMax 1666 if your ions lie below m/z 1666, "
        "or leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da";
    const Case cases[] = {
        {"3d", {}, generated, {}},
        {"4d", {}, MzRange{100, 1700}, {}},
        // Where the ions lie below m/z 1666, the advised pair in ppm; above, the Da values or the area.
        {"3d", {"-u", "ppm"}, MzRange{51, 330}, {ppmM + "give -m of 30 ppm", ppmD + "give -d of 30 ppm"}},
        {"3d", {"-u", "ppm"}, generated, {ppmM + belowPair, ppmD + belowD}},
        {"3d",
         {"-u", "ppm", "-d", "20", "-m", "15"},
         generated,
         {"LcmsClustering.massTolerance is 15 ppm after --Workflow.massToleranceUnit ppm: clustering below 20 ppm "
          "may lose features where m/z values scatter by a few ppm; " +
          belowPair}},
        {"3d",
         {"-u", "ppm", "-d", "30", "-m", "15"},
         generated,
         {"LcmsClustering.massTolerance is 15 ppm after --Workflow.massToleranceUnit ppm: clustering below 20 ppm "
          "may lose features where m/z values scatter by a few ppm; " +
          belowM}},
        {"3d", {"-u", "ppm", "-d", "30", "-m", "30"}, MzRange{51, 330}, {}},
        {"3d", {"-u", "ppm", "-d", "30", "-m", "30", "--Workflow.clusterAreaMzMax", "1666"}, generated, {}},
        // In ppm a value is widest at the high end of the range, where it is judged in Da; below the
        // m/z where it reaches the limit, it is within it.
        {"3d",
         {"-u", "ppm", "-d", "30", "-m", "30"},
         generated,
         {"LcmsClustering.massTolerance is 30 ppm after --Workflow.massToleranceUnit ppm, 0.06 Da at m/z 1999, the "
          "top of the acquisition's range: clustering above 0.05 Da may join neighbouring isotopes and compounds and "
          "lose features; below m/z 1666 it is within 0.05 Da: give --Workflow.clusterAreaMzMax 1666 if your ions "
          "lie below it, or leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da"}},
        // With a narrower -d, -m is judged by 0.01 Da; where -d as wide would hold it, widening -d is
        // advised too.
        {"3d",
         {"-u", "ppm", "-d", "20", "-m", "30"},
         generated,
         {"LcmsClustering.massTolerance is 30 ppm after --Workflow.massToleranceUnit ppm, 0.06 Da at m/z 1999, the "
          "top of the acquisition's range: clustering above 0.01 Da may join neighbouring isotopes and compounds and "
          "lose features; below m/z 333 it is within 0.01 Da: give --Workflow.clusterAreaMzMax 333 if your ions lie "
          "below it, or leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da"}},
        {"3d",
         {"-u", "ppm", "-d", "20", "-m", "25"},
         MzRange{51, 1500},
         {"LcmsClustering.massTolerance is 25 ppm after --Workflow.massToleranceUnit ppm, 0.0375 Da at m/z 1500, the "
          "top of the acquisition's range: clustering above 0.01 Da with a narrower -d may join neighbouring "
          "isotopes and compounds and lose features; below m/z 400 it is within 0.01 Da: give "
          "--Workflow.clusterAreaMzMax 400 if your ions lie below it, or give -d of at least 25 ppm"}},
        {"3d",
         {"-u", "ppm", "-d", "400", "-m", "30"},
         MzRange{51, 330},
         {"MsDeisotoping.massTolerance is 400 ppm after --Workflow.massToleranceUnit ppm, 0.132 Da at m/z 330, the "
          "top of the acquisition's range: de-isotoping above 0.1 Da may join neighbouring isotopes and compounds "
          "and lose features; below m/z 250 it is within 0.1 Da: give --Workflow.clusterAreaMzMax 250 if your ions "
          "lie below it, or give -d of 30 ppm"}},
        // Both too wide at the top of the area; -d advised below -m would judge -m by 0.01 Da: -d's
        // advice brings -m's along.
        {"3d",
         {"-u", "ppm", "-d", "150", "-m", "40", "--Workflow.clusterAreaMzMax", "1500"},
         generated,
         {"LcmsClustering.massTolerance is 40 ppm after --Workflow.massToleranceUnit ppm, 0.06 Da at m/z 1500, the "
          "top of the cluster area: clustering above 0.05 Da may join neighbouring isotopes and compounds and lose "
          "features; below m/z 1250 it is within 0.05 Da: give --Workflow.clusterAreaMzMax 1250 if your ions lie "
          "below it, or give -m of 30 ppm",
          "MsDeisotoping.massTolerance is 150 ppm after --Workflow.massToleranceUnit ppm, 0.225 Da at m/z 1500, the "
          "top of the cluster area: de-isotoping above 0.1 Da may join neighbouring isotopes and compounds and lose "
          "features; below m/z 666 it is within 0.1 Da: give --Workflow.clusterAreaMzMax 666 if your ions lie below "
          "it, or give -d of 30 ppm and -m of 30 ppm"}},
        // Too wide everywhere in the area, and the advised pair too: no area to name. Three
        // significant digits.
        {"3d",
         {"-u", "ppm", "-d", "51", "-m", "20", "--Workflow.clusterAreaMzMin", "2600"},
         MzRange{51, 4000},
         {"LcmsClustering.massTolerance is 20 ppm after --Workflow.massToleranceUnit ppm, 0.08 Da at m/z 4000, the "
          "top of the acquisition's range: clustering above 0.05 Da may join neighbouring isotopes and compounds and "
          "lose features; leave out -u ppm and give -m of 0.01 Da and -d of 0.008 Da",
          "MsDeisotoping.massTolerance is 51 ppm after --Workflow.massToleranceUnit ppm, 0.204 Da at m/z 4000, the "
          "top of the acquisition's range: de-isotoping above 0.1 Da may join neighbouring isotopes and compounds "
          "and lose features; leave out -u ppm and give -d of 0.008 Da and -m of 0.01 Da"}},
        // Without the range, or with an area that leaves none of it, the ppm limits alone.
        {"3d", {"-u", "ppm", "-d", "100", "-m", "30"}, std::nullopt, {}},
        {"3d", {"-u", "ppm", "-d", "100", "-m", "30", "--Workflow.clusterAreaMzMax", "0"}, generated, {}},
        {"3d",
         {"-u", "ppm", "-d", "200", "-m", "30"},
         std::nullopt,
         {"MsDeisotoping.massTolerance is 200 ppm after --Workflow.massToleranceUnit ppm: de-isotoping above 100 ppm "
          "may join neighbouring isotopes and compounds and lose features; give -d of 30 ppm"}},
        {"3d",
         {"-u", "ppm", "-d", "30", "-m", "200"},
         MzRange{51, 330},
         {"LcmsClustering.massTolerance is 200 ppm after --Workflow.massToleranceUnit ppm, 0.066 Da at m/z 330, the "
          "top of the acquisition's range: clustering above 0.01 Da may join neighbouring isotopes and compounds and "
          "lose features; give -m of 30 ppm"}},
        {"3d",
         {"-u", "ppm", "-d", "30", "-m", "200"},
         generated,
         {"LcmsClustering.massTolerance is 200 ppm, 0.4 Da at m/z 1999, at least half the 0.2 Da between the "
          "isotope peaks of charge 5 (-c 5): neighbouring traces merge into one cluster; " +
          belowM}},
        // In Da.
        {"3d",
         {"-d", "0.006", "-m", "0.008"},
         generated,
         {"LcmsClustering.massTolerance is 0.008 Da: clustering below 0.009 Da may lose features where m/z values "
          "scatter by a few ppm; give -m of 0.01 Da",
          "MsDeisotoping.massTolerance is 0.006 Da: de-isotoping below 0.007 Da may lose features where m/z values "
          "scatter by a few ppm; give -d of 0.008 Da"}},
        {"3d", {"-d", "0.007", "-m", "0.009"}, generated, {}},
        {"3d", {"-d", "0.1", "-m", "0.01"}, generated, {}},
        // A wide -m with -d at least as wide holds up to 0.05 Da; with a narrower -d up to 0.01.
        {"3d", {"-d", "0.02", "-m", "0.02"}, generated, {}},
        {"3d", {"-d", "0.1", "-m", "0.05"}, generated, {}},
        {"3d",
         {"-m", "0.02"},
         generated,
         {"LcmsClustering.massTolerance is 0.02 Da: clustering above 0.01 Da with a narrower -d may join neighbouring "
          "isotopes and compounds and lose features; give -d of at least 0.02 Da, or give -m of 0.01 Da"}},
        {"3d",
         {"-d", "0.06", "-m", "0.06"},
         generated,
         {"LcmsClustering.massTolerance is 0.06 Da: clustering above 0.05 Da may join neighbouring isotopes and "
          "compounds and lose features; give -m of 0.01 Da"}},
        // A -d that holds -m up to 0.05 Da, advised a narrower value, brings -m's along.
        {"3d",
         {"-d", "0.15", "-m", "0.015"},
         generated,
         {"MsDeisotoping.massTolerance is 0.15 Da: de-isotoping above 0.1 Da may join neighbouring isotopes and "
          "compounds and lose features; give -d of 0.008 Da and -m of 0.01 Da"}},
        {"3d",
         {"-m", "0.5"},
         std::nullopt,
         {"LcmsClustering.massTolerance is 0.5 Da, at least half the 0.2 Da between the isotope peaks of charge 5 "
          "(-c 5): neighbouring traces merge into one cluster; give -m of 0.01 Da"}},
        // 4d: -d only, with limits of its own; the LC-MS clustering's -m feeds no 4d key.
        {"4d",
         {"-d", "0.004", "-m", "0.00001"},
         MzRange{100, 1700},
         {"MsDeisotoping.massTolerance is 0.004 Da: de-isotoping below 0.005 Da may lose features where m/z values "
          "scatter by a few ppm; give -d of 0.007 Da (the default)"}},
        {"4d",
         {"-u", "ppm", "-d", "5"},
         MzRange{100, 1700},
         {"MsDeisotoping.massTolerance is 5 ppm after --Workflow.massToleranceUnit ppm: de-isotoping below 6 ppm may "
          "lose features where m/z values scatter by a few ppm; give -d of 20 ppm"}},
        {"4d", {"-u", "ppm", "-d", "6"}, MzRange{100, 1700}, {}},
        {"4d", {"--noFeatureFinding", "-d", "0.00001"}, MzRange{100, 1700}, {}},
    };
    for (const Case& c : cases) {
        std::string described = std::string("--ff ") + c.ff;
        for (const auto& token : c.options) described += " " + token;
        SCOPED_TRACE(described);
        ZarnCmdLine cmdLine;
        ASSERT_EQ(parseError(c.options, &cmdLine, c.ff), "");
        vexo::testing::LogCapture log;
        vexo::zarn::warnAboutTolerances(cmdLine, c.acquired, vexo::logging::Logger::getLogger(kLogger));
        EXPECT_EQ(warnings(log), c.warned);
    }
}

// Each WARN's advice done as it is written, in place of the warned values, warns no more: each
// alternative alone quiets its WARN and wakes no other; the first alternatives of all WARNs of a
// run together, and the last ones, run without a tolerance WARN (a grid over both modes and units,
// values inside, at and beyond the limits, ranges, areas and charges).
TEST(OptionAdvice, AdviceDoneAsWrittenWarnsNoMore) {
    using vexo::zarn::testing::AdviceAlternative;
    using vexo::zarn::testing::adviceAlternatives;
    using vexo::zarn::testing::followAdvice;
    const std::vector<std::optional<MzRange>> ranges = {MzRange{51, 330},  MzRange{51, 1000},  MzRange{51, 1500},
                                                        MzRange{51, 1999}, MzRange{100, 4000}, std::nullopt};
    const std::vector<std::vector<std::string>> areas = {
        {}, {"--Workflow.clusterAreaMzMax", "1500"}, {"--Workflow.clusterAreaMzMin", "2600"}};
    const std::vector<std::string> daD = {"0.001", "0.006", "0.007", "0.02", "0.05", "0.1", "0.15", "0.5"};
    const std::vector<std::string> daM = {"0.001", "0.008", "0.009", "0.01", "0.015", "0.02",
                                          "0.04",  "0.05",  "0.06",  "0.1",  "0.5"};
    const std::vector<std::string> ppmD = {"0.007", "5", "15", "20", "25", "30", "50", "100", "150", "400", "5000"};
    const std::vector<std::string> ppmM = {"0.009", "5", "15", "20", "25", "30", "40", "50", "90", "200"};
    // Texts of each kind of WARN and advice, which the grid must reach.
    std::map<std::string, bool> reached = {{"at least half the", false},  {"below 20 ppm", false},
                                           {"above 0.1 Da may", false},   {"the top of the cluster area", false},
                                           {"with a narrower -d", false}, {"give -d of at least", false},
                                           {"it is within", false},       {"if your ions lie below m/z", false},
                                           {"leave out -u ppm", false},   {"and -d of", false},
                                           {"and -m of", false},          {"(the default)", false}};
    for (const char* ff : {"3d", "4d"}) {
        for (const bool ppm : {false, true}) {
            for (const std::string& d : ppm ? ppmD : daD) {
                for (const std::string& m : ppm ? ppmM : daM) {
                    if (std::string(ff) == "4d" && m != (ppm ? ppmM : daM).front()) continue;
                    for (const char* charge : {"5", "10"}) {
                        for (const auto& area : areas) {
                            std::vector<std::string> options = {"-c", charge, "-d", d, "-m", m};
                            if (ppm) options.insert(options.begin(), {"-u", "ppm"});
                            options.insert(options.end(), area.begin(), area.end());
                            for (const auto& acquired : ranges) {
                                std::string described = std::string("--ff ") + ff;
                                for (const auto& token : options) described += " " + token;
                                if (acquired) {
                                    described += " on m/z " + std::to_string(acquired->lowest) + "-" +
                                                 std::to_string(acquired->highest);
                                }
                                SCOPED_TRACE(described);
                                const auto found = toleranceWarnings(options, ff, acquired);
                                ASSERT_TRUE(found);
                                if (found->empty()) continue;
                                for (auto& [text, seen] : reached) {
                                    for (const std::string& w : *found)
                                        seen = seen || w.find(text) != std::string::npos;
                                }
                                std::vector<std::vector<AdviceAlternative>> advice;
                                for (const std::string& w : *found) advice.push_back(adviceAlternatives(w));
                                for (std::size_t k = 0; k < found->size(); ++k) {
                                    const std::string subject = (*found)[k].substr(0, (*found)[k].find(' '));
                                    for (const AdviceAlternative& a : advice[k]) {
                                        SCOPED_TRACE((*found)[k] + " / " + a.text);
                                        const auto alone = followAdvice(options, {a});
                                        EXPECT_EQ(alone.conflict, "");
                                        const auto after = toleranceWarnings(alone.tokens, ff, acquired);
                                        ASSERT_TRUE(after);
                                        for (const std::string& w : *after) {
                                            EXPECT_NE(w.substr(0, w.find(' ')), subject) << w;
                                            EXPECT_NE(std::find_if(found->begin(), found->end(),
                                                                   [&](const std::string& before) {
                                                                       return before.substr(0, before.find(' ')) ==
                                                                              w.substr(0, w.find(' '));
                                                                   }),
                                                      found->end())
                                                << w;
                                        }
                                    }
                                }
                                for (const bool first : {true, false}) {
                                    std::vector<AdviceAlternative> chosen;
                                    for (const auto& alternatives : advice) {
                                        chosen.push_back(first ? alternatives.front() : alternatives.back());
                                    }
                                    const auto together = followAdvice(options, chosen);
                                    SCOPED_TRACE(first ? "first alternatives" : "last alternatives");
                                    EXPECT_EQ(together.conflict, "");
                                    const auto after = toleranceWarnings(together.tokens, ff, acquired);
                                    ASSERT_TRUE(after);
                                    EXPECT_EQ(*after, std::vector<std::string>{});
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    for (const auto& [text, seen] : reached) EXPECT_TRUE(seen) << text;
}

}  // namespace
