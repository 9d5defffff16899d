// The WARNs for admitted m/z tolerances that lose features, from the limits in the option rows:
// one table over both modes, both units and acquired m/z ranges, with the advice each gives.

#include "../option_advice.hpp"
#include "command_lines.hpp"

#include "vexo/testing/log_capture.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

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
        "clustering below 15 ppm may lose features where m/z values scatter by a few ppm; ";
    const std::string ppmD =
        "MsDeisotoping.massTolerance is 0.007 ppm after --Workflow.massToleranceUnit ppm: "
        "de-isotoping below 15 ppm may lose features where m/z values scatter by a few ppm; ";
    const Case cases[] = {
        {"3d", {}, generated, {}},
        {"4d", {}, MzRange{100, 1700}, {}},
        {"3d", {"-u", "ppm"}, generated, {ppmM + "give -m of 15 ppm", ppmD + "give -d of 20 ppm"}},
        {"3d", {"-u", "ppm", "-d", "20", "-m", "15"}, generated, {}},
        // In ppm a value is widest at the high end of the range, where it is judged in Da.
        {"3d",
         {"-u", "ppm", "-d", "100", "-m", "15"},
         generated,
         {"MsDeisotoping.massTolerance is 100 ppm after --Workflow.massToleranceUnit ppm, 0.2 Da at m/z 1999: "
          "de-isotoping above 0.1 Da may join neighbouring isotopes and compounds and lose features; give -d of 20 "
          "ppm"}},
        {"3d", {"-u", "ppm", "-d", "100", "-m", "15", "--Workflow.clusterAreaMzMax", "900"}, generated, {}},
        // Without the range, the ppm limits alone.
        {"3d", {"-u", "ppm", "-d", "100", "-m", "15"}, std::nullopt, {}},
        {"3d",
         {"-u", "ppm", "-d", "200", "-m", "15"},
         std::nullopt,
         {"MsDeisotoping.massTolerance is 200 ppm after --Workflow.massToleranceUnit ppm: de-isotoping above 100 ppm "
          "may join neighbouring isotopes and compounds and lose features; give -d of 20 ppm"}},
        {"3d",
         {"-u", "ppm", "-d", "20", "-m", "200"},
         generated,
         {"LcmsClustering.massTolerance is 200 ppm, 0.4 Da at m/z 1999, at least half the 0.2 Da between the "
          "isotope peaks of charge 5 (-c 5): neighbouring traces merge into one cluster; give -m of 15 ppm"}},
        // Where the advised pair is too wide at the high end, the defaults in Da.
        {"3d",
         {"-u", "ppm", "-d", "10", "-c", "10"},
         MzRange{100, 4000},
         {"LcmsClustering.massTolerance is 0.009 ppm after --Workflow.massToleranceUnit ppm: clustering below 15 ppm "
          "may lose features where m/z values scatter by a few ppm; leave out -u ppm and give -m of 0.009 Da (the "
          "default)",
          "MsDeisotoping.massTolerance is 10 ppm after --Workflow.massToleranceUnit ppm: de-isotoping below 15 ppm "
          "may lose features where m/z values scatter by a few ppm; leave out -u ppm and give -d of 0.007 Da (the "
          "default)"}},
        // In Da.
        {"3d",
         {"-d", "0.005", "-m", "0.007"},
         generated,
         {"LcmsClustering.massTolerance is 0.007 Da: clustering below 0.008 Da may lose features where m/z values "
          "scatter by a few ppm; give -m of 0.009 Da (the default)",
          "MsDeisotoping.massTolerance is 0.005 Da: de-isotoping below 0.006 Da may lose features where m/z values "
          "scatter by a few ppm; give -d of 0.007 Da (the default)"}},
        {"3d", {"-d", "0.006", "-m", "0.008"}, generated, {}},
        {"3d", {"-d", "0.1", "-m", "0.04"}, generated, {}},
        {"3d",
         {"-d", "0.15", "-m", "0.05"},
         generated,
         {"LcmsClustering.massTolerance is 0.05 Da: clustering above 0.04 Da may join neighbouring isotopes and "
          "compounds and lose features; give -m of 0.009 Da (the default)",
          "MsDeisotoping.massTolerance is 0.15 Da: de-isotoping above 0.1 Da may join neighbouring isotopes and "
          "compounds and lose features; give -d of 0.007 Da (the default)"}},
        {"3d",
         {"-m", "0.5"},
         std::nullopt,
         {"LcmsClustering.massTolerance is 0.5 Da, at least half the 0.2 Da between the isotope peaks of charge 5 "
          "(-c 5): neighbouring traces merge into one cluster; give -m of 0.009 Da (the default)"}},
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

}  // namespace
