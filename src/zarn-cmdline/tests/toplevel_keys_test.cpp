// The options against the parameters that the real top-level workflow declares: every key
// the options feed exists there with the option's type, and a parsed command line fills it.

#include "../option_table.hpp"
#include "command_lines.hpp"
#include "test_parameters.hpp"

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vexo::zarn::testing;

// Holds the command line's options against the parameter set of the real top-level workflow, once
// per mode. The bool parameter picks the mode: true is the "3d" run with keys under
// "ZarnWorkflow", false the "4d" run with keys under "MerleWorkflow". Each test takes its set from
// getParameters(), parses a command line for the same mode and lets fillParameterSet() write the
// options into the set. The mode given to the workflow's constructor and the one given to --ff
// have to agree, because the declared keys depend on it.
class TopLevelKeys : public ::testing::TestWithParam<bool> {};

// Keys the set lacks are gathered first and reported in one failure, so that a single run lists
// them all. The fill at the end goes into the same set.
TEST_P(TopLevelKeys, DeclaredWithTheOptionsTypes) {
    const bool lcms = GetParam();
    vexo::zarn::TopLevelZarnWorkflow top(false, lcms ? 0 : 1);
    vexo::nupf::ParameterSet set = top.getParameters();
    const std::string prefix = lcms ? "ZarnWorkflow" : "MerleWorkflow";

    std::vector<KeyRow> rows = kKeyRows;
    // The lead keys are expected in the 3d mode only.
    if (lcms) rows.insert(rows.end(), kLcmsLeadKeys.begin(), kLcmsLeadKeys.end());
    std::vector<std::string> missing;
    for (const KeyRow& row : rows) {
        const std::string key = fullKey(row, prefix);
        // Some rows can name the other mode's workflow whatever prefix is passed; this mode is not
        // asked to declare those.
        if (key.rfind(lcms ? "MerleWorkflow" : "ZarnWorkflow", 0) == 0) continue;
        const vexo::nupf::Parameter* parameter = set.findParameter(key);
        if (parameter == nullptr) {
            missing.push_back(key);
            continue;
        }
        // Compares the types held, not the values: an int where the option gives a double fails
        // here, while a differing default is left to OptionDefaultsAreTheirKeysDefaults.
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
    // Each error is the beginning of the expected message. An option with a short flag is named by
    // it first, as in "-s (--Workflow.substanceClass)"; one without starts at the parenthesis.
    // Only the first case spells out the constraint's list of values.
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
        // Workflow, set and command line are new for each case, so that a refused value cannot
        // carry over into the next one.
        vexo::zarn::TopLevelZarnWorkflow top(false, lcms ? 0 : 1);
        vexo::nupf::ParameterSet set = top.getParameters();
        vexo::zarn::ZarnCmdLine cmdLine;
        // The value has to pass the parser, so that the refusal comes from the parameter's
        // constraint during the fill.
        ASSERT_EQ(parseError(more, &cmdLine, lcms ? "3d" : "4d"), "");
        // Stays empty if nothing is thrown, and the comparison below then fails as well.
        std::string what;
        try {
            cmdLine.fillParameterSet(set);
        } catch (const std::exception& e) {
            what = e.what();
        }
        // Searching backwards from position 0 matches only at the very start of the message.
        EXPECT_EQ(what.rfind(error, 0), 0u) << what;
    }
}

// Values of different types are never the same. Doubles are compared exactly, since their printed
// text is rounded ("1.79769e+308") and could hide a small difference; other types are compared by
// that text.
bool sameValue(const boost::any& a, const boost::any& b) {
    if (a.type() != b.type()) return false;
    if (const auto* x = boost::any_cast<double>(&a)) return *x == boost::any_cast<double>(b);
    return vexo::nupf::Parameter::valueText(a) == vexo::nupf::Parameter::valueText(b);
}

/// An option whose default is meant to differ from the default of a key it feeds: the option's
/// and the key's default as the parameters print them.
struct IntendedDifference {
    // The option's name as in the option table, without leading dashes.
    const char* option;
    const char* key;  // a suffix beginning with "." follows the feature finder's prefix
    // The mode in which the difference is expected; Both expects it in either.
    vexo::zarn::Finder finder;
    // Has to match valueText() to the character: strings carry their own quotes ("\"kestrel\"")
    // and doubles are rounded.
    const char* optionDefault;
    const char* keyDefault;
};

// A key's default serves the runs without the command line (a host's stored settings, a node used
// by itself); the option's is the program's own choice for its runs.
const IntendedDifference kIntendedDifferences[] = {
    {"MgfOutput.enable", "MGFOutput.enable", vexo::zarn::Finder::Both, "false", "true"},
    {"Mgf.mgfMode", "MGFOutput.mgfMode", vexo::zarn::Finder::Both, "\"kestrel\"", "\"pelorin\""},
    {"MsDeisotoping.upperCharge", ".Ms.ClusterDeisotoping.chargeMax", vexo::zarn::Finder::Both, "5", "3"},
    {"MsmsDeisotoping.upperCharge", "ZarnWorkflow.MSMSDeisotoping.chargeMax", vexo::zarn::Finder::Lcms, "4", "3"},
    {"MsmsDeisotoping.upperCharge", ".Msms.MSMSDeisotoping.chargeMax", vexo::zarn::Finder::Tims, "4", "3"},
    {"MsmsDeisotoping.relativeAbundanceThreshold", "ZarnWorkflow.MSMSDeisotoping.relativeAbundanceThreshold",
     vexo::zarn::Finder::Lcms, "0.001", "0.01"},
    {"MsmsDeisotoping.relativeAbundanceThreshold", ".Msms.MSMSDeisotoping.relativeAbundanceThreshold",
     vexo::zarn::Finder::Tims, "0.001", "0.01"},
    {"MsmsDeisotoping.absAbundanceThreshold", "ZarnWorkflow.MSMSDeisotoping.absoluteIntensityFilter",
     vexo::zarn::Finder::Lcms, "20", "10"},
    {"MsmsDeisotoping.absAbundanceThreshold", ".Msms.MSMSDeisotoping.absoluteIntensityFilter", vexo::zarn::Finder::Tims,
     "20", "10"},
    {"Workflow.lockMass", ".lockMass", vexo::zarn::Finder::Tims, "1221.99", "0"},
    {"Workflow.clusterAreaMzMax", ".Ms.ReadTimsData.mzUpper", vexo::zarn::Finder::Tims, "1.79769e+308", "1e+11"},
    {"Workflow.clusterAreaRtMax", ".rtMaxInSeconds", vexo::zarn::Finder::Tims, "1.79769e+308", "1e+11"},
    {"Clustering.minClusterLength", ".Ms.Clustering.minClusterLength", vexo::zarn::Finder::Tims, "2", "1"},
    {"TimsClustering.minClusterSize", ".Ms.Clustering.minClusterSize", vexo::zarn::Finder::Tims, "50", "20"},
    {"TimsClustering.clusteringHeuristic", ".Ms.Clustering.clusteringHeuristic", vexo::zarn::Finder::Tims, "10", "0"},
    {"TimsClustering.mzTolerance", ".Ms.Clustering.mzTolerance", vexo::zarn::Finder::Tims, "0.4", "0.03"},
    {"TimsClustering.mobilityDistance", ".Ms.Clustering.mobilityDistance", vexo::zarn::Finder::Tims, "0.05", "2"},
    {"TimsClustering.mzDistance", ".Ms.Clustering.mzDistance", vexo::zarn::Finder::Tims, "0.03", "0.006"},
    {"TimsClustering.rtDistanceInFrames", ".Ms.Clustering.rtDistanceInFrames", vexo::zarn::Finder::Tims, "5", "2"},
    {"TimsClustering.minMaxSplitDelta", ".Ms.Clustering.minMaxSplitDelta", vexo::zarn::Finder::Tims, "3", "0"},
    {"MsDeisotoping.timsRasterClusters", ".Ms.ClusterDeisotoping.timsRasterClusters", vexo::zarn::Finder::Tims, "false",
     "true"},
    {"MsDeisotoping.timsSplitDeltaFactor", ".Ms.ClusterDeisotoping.timsSplitDeltaFactor", vexo::zarn::Finder::Tims, "9",
     "0"},
};

// With the prefix "MerleWorkflow", ".lockMass" becomes "MerleWorkflow.lockMass", while
// "MGFOutput.enable" stays as it is. The key must not be empty, because its first character is
// read.
std::string withPrefix(std::string_view key, const std::string& prefix) {
    return key.front() == '.' ? prefix + std::string(key) : std::string(key);
}

// Every key an option feeds keeps its declared default when the options keep theirs, but for the
// intended differences above.
TEST_P(TopLevelKeys, OptionDefaultsAreTheirKeysDefaults) {
    const bool lcms = GetParam();
    vexo::zarn::TopLevelZarnWorkflow top(false, lcms ? 0 : 1);
    const vexo::nupf::ParameterSet declared = top.getParameters();
    const std::string prefix = lcms ? "ZarnWorkflow" : "MerleWorkflow";
    // Lcms applies when `lcms` is true and Tims when it is false: for Tims the inner comparison is
    // false, which equals `lcms` only in the 4d mode.
    const auto applies = [lcms](vexo::zarn::Finder finder) {
        return finder == vexo::zarn::Finder::Both || (finder == vexo::zarn::Finder::Lcms) == lcms;
    };

    vexo::zarn::ZarnCmdLine cmdLine;
    cmdLine.setup();
    const auto tokens = withRequired({"zarn", "--ff", lcms ? "3d" : "4d", "-i", "/data/x.d"}, kOtherRequired, {});
    auto argv = argvOf(tokens);
    cmdLine.parse(static_cast<int>(argv.size()), argv.data());
    // Back to the defaults, the required options and the input too; only the mode stays.
    for (std::size_t i = 0; i < cmdLine.options().size(); ++i) {
        // kFeatureFinder serves as a position in options(). Without the reset, the values that
        // withRequired() supplied would show up as differences.
        if (i != vexo::zarn::option::kFeatureFinder) cmdLine.options()[i]->reset();
    }
    // The fill goes into a second set, so that `declared` remains the baseline.
    vexo::nupf::ParameterSet filled = declared;
    cmdLine.fillParameterSet(filled);

    std::map<std::string, std::string> differences;
    for (const vexo::zarn::OptionRow& row : vexo::zarn::optionTable()) {
        for (const vexo::zarn::TargetKey& target : row.keys) {
            // Targets with order 0 are not compared, nor are those of the other mode.
            if (target.order == 0 || !applies(target.finder)) continue;
            const std::string key = withPrefix(target.key, prefix);
            const vexo::nupf::Parameter* before = declared.findParameter(key);
            const vexo::nupf::Parameter* after = filled.findParameter(key);
            // Ends the test before a missing key is dereferenced below.
            ASSERT_TRUE(before != nullptr && after != nullptr) << key;
            if (sameValue(before->getValue(), after->getValue())) continue;
            // An entry reads "MsDeisotoping.upperCharge ->
            // ZarnWorkflow.Ms.ClusterDeisotoping.chargeMax" with "option 5, key 3". The option's
            // side is the value left in the set after the whole fill.
            differences[std::string(row.name) + " -> " + key] =
                "option " + vexo::nupf::Parameter::valueText(after->getValue()) + ", key " +
                vexo::nupf::Parameter::valueText(before->getValue());
        }
    }
    std::map<std::string, std::string> intended;
    for (const IntendedDifference& d : kIntendedDifferences) {
        if (!applies(d.finder)) continue;
        // Key and text must be built exactly as for `differences`, as the maps are compared as
        // strings.
        intended[std::string(d.option) + " -> " + withPrefix(d.key, prefix)] =
            std::string("option ") + d.optionDefault + ", key " + d.keyDefault;
    }
    // Equality works both ways: an unlisted difference fails, and so does a listed one that has
    // vanished or changed its values.
    EXPECT_EQ(differences, intended);
}

// The generator names the runs, so that a failure shows its mode instead of an index.
INSTANTIATE_TEST_SUITE_P(BothModes, TopLevelKeys, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Lcms3d" : "Tims4d"; });

}  // namespace
