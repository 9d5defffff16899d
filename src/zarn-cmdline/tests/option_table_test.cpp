// The option table as the parser sees it: registered options and their order, defaults,
// required options, kinds and constraints.

#include "command_lines.hpp"

#include "vexo/zarn/tclaps/arg_exception.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

using vexo::zarn::ZarnCmdLine;

using vexo::zarn::testing::parseError;

// The parser keeps the last registered option at the front of its list. Help text and the list of
// required options follow that order, so moving a registration changes what the user sees and
// fails here.
TEST(OptionTable, RegisteredOptionsInReverseOrder) {
    ZarnCmdLine cmdLine;
    cmdLine.setup();
    // Counts the program's own table, which includes options that the parser is never told about.
    // Adding an option means updating this number, the next one and the count of its kind in the
    // test below.
    EXPECT_EQ(cmdLine.options().size(), 115u);
    const auto& list = cmdLine.cmdLine().getArgList();
    // Of the 115 options, 4 are not registered, which leaves 111, and the parser adds 3 of its
    // own. This is an ASSERT because the names are indexed from both ends afterwards.
    ASSERT_EQ(list.size(), 111u + 3u);
    std::vector<std::string> names;
    for (const auto& arg : list) names.push_back(arg->getName());
    EXPECT_EQ(names.front(), "Dorix.sumPeakFinderResolution");
    EXPECT_EQ(names[1], "MsDeisotoping.timsMinClusterSizeMob");
    // The parser's own three entries close the list, so the fourth from the end is the option that
    // the program registered first.
    EXPECT_EQ(names[names.size() - 4], "write");
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"ignore_rest", "version", "help"}));
    // These four exist in the table but not in the parser: code can still ask for them by name,
    // while the command line answers "Couldn't find match for argument".
    for (const char* unregistered : {"Workflow.enableMobilityRecalibration", "Workflow.mobilityReferenceMassList",
                                     "Workflow.mobilityReferenceCCSList", "Workflow.mobilityReferenceChargeList"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), unregistered), 0) << unregistered;
        EXPECT_NE(cmdLine.option(unregistered), nullptr) << unregistered;
    }

    std::vector<std::string> required;
    for (const auto& arg : list) {
        if (arg->isRequired()) required.push_back(arg->getName());
    }
    // Again in reverse order of registration, so "ff" and "input" were registered before the other
    // six. Eight is also the number the parser expects to be given, or it reports missing or too
    // many arguments.
    EXPECT_EQ(required,
              (std::vector<std::string>{"TimsClustering.rtDistanceInFrames", "TimsClustering.mobilityDistance",
                                        "TimsClustering.mzTolerance", "TimsClustering.minClusterSize",
                                        "MsmsDeisotoping.upperCharge", "MsDeisotoping.upperCharge", "input", "ff"}));
}

TEST(OptionTable, KindsAndDefaults) {
    ZarnCmdLine cmdLine;
    cmdLine.setup();
    // A kind that never occurs reads as 0 through operator[], so a missing kind fails its
    // comparison instead of crashing.
    std::map<std::string, int> kinds;
    // This walks the table and not the parser's list, so the four unregistered options count too:
    // 30 + 51 + 15 + 15 + 2 + 1 + 1 = 115.
    for (const auto& arg : cmdLine.options()) {
        const boost::any value = arg->getValueAsAny();
        // A switch carries no value and gives an empty any. Type names differ between compilers,
        // so the expectations use typeid(...).name() as well and never a literal.
        kinds[value.empty() ? "switch" : value.type().name()]++;
    }
    EXPECT_EQ(kinds["switch"], 30);
    EXPECT_EQ(kinds[typeid(double).name()], 51);
    EXPECT_EQ(kinds[typeid(int).name()], 15);
    EXPECT_EQ(kinds[typeid(std::string).name()], 15);
    EXPECT_EQ(kinds[typeid(std::vector<double>).name()], 2);
    EXPECT_EQ(kinds[typeid(std::vector<int>).name()], 1);
    EXPECT_EQ(kinds[typeid(std::vector<std::vector<double>>).name()], 1);

    // Nothing has been parsed, so these are the plain defaults. Required options have one too:
    // "ff" reads as 4d and the upper charge as 5 even though a run must give both.
    EXPECT_EQ(cmdLine.getFeatureFinderType(), "4d");
    EXPECT_EQ(cmdLine.value<double>("Workflow.lockMass"), 1221.990637);
    EXPECT_EQ(cmdLine.value<double>("LcmsClustering.massTolerance"), 0.009);
    // The largest double stands for a region without an upper end.
    EXPECT_EQ(cmdLine.value<double>("Workflow.calibrantRegionUpperInSeconds"), std::numeric_limits<double>::max());
    EXPECT_EQ(cmdLine.value<std::string>("Mgf.mgfMode"), "kestrel");
    EXPECT_EQ(cmdLine.value<std::string>("MsDeisotoping.elementsLower"), "");
    EXPECT_EQ(cmdLine.value<std::string>("Workflow.calibrationModeParameter"), "n/a");
    EXPECT_EQ(cmdLine.value<int>("MsDeisotoping.upperCharge"), 5);
    EXPECT_FALSE(cmdLine.isOn("FeatureWriter.enable"));
    EXPECT_EQ(cmdLine.option("input")->toString(), "-i (--input)");
    // Required options are shown without square brackets, optional ones with them, and a
    // constraint's own text takes the place of the value label.
    EXPECT_EQ(cmdLine.option("ff")->shortID(), "--ff <3d|4d>");
    EXPECT_EQ(cmdLine.option("Workflow.lockMass")->shortID(), "[-l <in [0,1.7976931348623157e+308]>]");
    EXPECT_EQ(cmdLine.option("Mgf.fillStrategy")->shortID(), "[--Mgf.fillStrategy <topN|threshold>]");
}

// Two layers can refuse a value and they word it differently: the parser's constraint says "does
// not meet constraint", the program's rule says "must be". For the charges and the lock mass the
// user gets the rule's wording even where the constraint refuses first, as with -c 101.
TEST(OptionTable, Constraints) {
    // An empty error marks a row that must parse.
    struct Case {
        std::vector<std::string> tokens;
        std::string error;
    };
    const Case cases[] = {
        // The parser's C1 takes 0 to 100; the de-isotoping takes 1 to 10, and a refusal on either side
        // names that range alone.
        {{"-c", "0"}, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 0)"},
        {{"-c", "100"}, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 100)"},
        {{"-c", "101"}, "-c (--MsDeisotoping.upperCharge): must be an integer from 1 to 10 (got 101)"},
        {{"--MsmsDeisotoping.upperCharge", "-1"},
         "(--MsmsDeisotoping.upperCharge): must be an integer from 0 to 100 (0 reads as 1) (got -1)"},
        // The parser's C2 takes 0 to the largest double; the lock mass's rule, 0 to 1e5.
        {{"-l", "0"}, ""},
        {{"-l", "-1"}, "-l (--Workflow.lockMass): must be a non-negative m/z (got -1)"},
        {{"--Mgf.fillNonDeconvolutedValue", "-0.5"},
         "(--Mgf.fillNonDeconvolutedValue) -- Value '-0.5' does not meet constraint: in [0,1.7976931348623157e+308]"},
        {{"--Mgf.fillStrategy", "threshold"}, ""},
        {{"--Mgf.fillStrategy", "topn"},
         "(--Mgf.fillStrategy) -- Value 'topn' does not meet constraint: topN|threshold"},
        {{"-u", "ppm", "-U", "Da"}, ""},
        {{"-u", "PPM"}, "-u (--Workflow.massToleranceUnit) -- Value 'PPM' does not meet constraint: Da|ppm"},
        {{"-U", "da"}, "-U (--Workflow.rawMassToleranceUnit) -- Value 'da' does not meet constraint: Da|ppm"},
        {{"-M"}, "-M -- Couldn't find match for argument"},
        {{"--Workflow.mobilityReferenceMassList", "(1)"},
         "--Workflow.mobilityReferenceMassList -- Couldn't find match for argument"},
        {{"--ff", "3D"}, "(--ff) -- Value '3D' does not meet constraint: 3d|4d"},
    };
    // Without a mode argument parseError works in 4d, which is why the MS/MS charge row expects
    // the text with "(0 reads as 1)".
    for (const Case& c : cases) EXPECT_EQ(parseError(c.tokens), c.error) << c.tokens.front();
}

// Semicolons separate lists and commas the values within one. The object passed by pointer keeps
// the parsed values, and each parse gets a fresh one.
TEST(OptionTable, ReferenceMassLists) {
    ZarnCmdLine cmdLine;
    ASSERT_EQ(parseError({"-r", "()"}, &cmdLine), "");
    EXPECT_TRUE(cmdLine.value<std::vector<std::vector<double>>>("Workflow.referenceMassLists").empty());
    ZarnCmdLine two;
    ASSERT_EQ(parseError({"-r", "(622.029,922.01;1221.99,1521.97,922.01)"}, &two), "");
    // Values stay in the order typed, unsorted, and 922.01 may stand in both lists, since values
    // only have to differ within a list.
    EXPECT_EQ(two.value<std::vector<std::vector<double>>>("Workflow.referenceMassLists"),
              (std::vector<std::vector<double>>{{622.029, 922.01}, {1221.99, 1521.97, 922.01}}));
}

}  // namespace
