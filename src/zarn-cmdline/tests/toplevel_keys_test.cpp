// The options against the parameters that the real top-level workflow declares: every key
// the options feed exists there with the option's type, and a parsed command line fills it.

#include "command_lines.hpp"
#include "test_parameters.hpp"

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vexo::zarn::testing;

class TopLevelKeys : public ::testing::TestWithParam<bool> {};

TEST_P(TopLevelKeys, DeclaredWithTheOptionsTypes) {
    const bool lcms = GetParam();
    vexo::zarn::TopLevelZarnWorkflow top(false, lcms ? 0 : 1);
    vexo::nupf::ParameterSet set = top.getParameters();
    const std::string prefix = lcms ? "ZarnWorkflow" : "MerleWorkflow";

    std::vector<KeyRow> rows = kKeyRows;
    if (lcms) rows.insert(rows.end(), kLcmsLeadKeys.begin(), kLcmsLeadKeys.end());
    std::vector<std::string> missing;
    for (const KeyRow& row : rows) {
        const std::string key = fullKey(row, prefix);
        if (key.rfind(lcms ? "MerleWorkflow" : "ZarnWorkflow", 0) == 0) continue;
        const vexo::nupf::Parameter* parameter = set.findParameter(key);
        if (parameter == nullptr) {
            missing.push_back(key);
            continue;
        }
        EXPECT_EQ(parameter->getValue().type(), defaultOf(row.type).type()) << key;
    }
    std::string list;
    for (const std::string& key : missing) list += "\n  " + key;
    EXPECT_TRUE(missing.empty()) << missing.size() << " keys the options feed are not declared:" << list;

    vexo::zarn::ZarnCmdLine cmdLine;
    cmdLine.setup();
    const auto tokens = withRequired({"zarn", "--ff", lcms ? "3d" : "4d", "-i", "/data/x.d"}, kOtherRequired, {});
    auto argv = argvOf(tokens);
    cmdLine.parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_NO_THROW(cmdLine.fillParameterSet(set));
}

// A value that a parameter of the real workflow refuses is reported under the option that fed it.
TEST_P(TopLevelKeys, RefusedValuesNameTheOption) {
    const bool lcms = GetParam();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--Workflow.calibrationMode", "xyz"},
         "(--Workflow.calibrationMode): Value '\"xyz\"' does not meet constraint: "
         "[doRecalibration,off,first,last,uuid] "
         "(std::string)"},
        {{"--Mgf.mgfMode", "foo"}, "(--Mgf.mgfMode): Value '\"foo\"' does not meet constraint: "},
        {{"-s", "proteins"}, "-s (--Workflow.substanceClass): Value '\"proteins\"' does not meet constraint: "},
        {{"--MsDeisotoping.absoluteAbundanceThreshold", "-1"},
         "(--MsDeisotoping.absoluteAbundanceThreshold): Value '-1' does not meet constraint: "},
        {{"-t", "-0.5"}, "-t (--MsmsDeisotoping.relativeAbundanceThreshold): Value '-0.5' does not meet constraint: "},
    };
    for (const auto& [more, error] : cases) {
        vexo::zarn::TopLevelZarnWorkflow top(false, lcms ? 0 : 1);
        vexo::nupf::ParameterSet set = top.getParameters();
        vexo::zarn::ZarnCmdLine cmdLine;
        ASSERT_EQ(parseError(more, &cmdLine, lcms ? "3d" : "4d"), "");
        std::string what;
        try {
            cmdLine.fillParameterSet(set);
        } catch (const std::exception& e) {
            what = e.what();
        }
        EXPECT_EQ(what.rfind(error, 0), 0u) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, TopLevelKeys, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Lcms3d" : "Tims4d"; });

}  // namespace
