// The top-level keys: declarations, forwarding with conversions, hidden keys, and the fixed
// values of the host-suite MS/MS sink.

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

namespace {

using vexo::nupf::ParameterSet;
using vexo::zarn::TopLevelZarnWorkflow;

// Builds the workflow for each combination of data kind and host-suite setting and checks the
// parameter set it hands out; no test runs the graph. The set is held as a local copy, and a value
// set on a source key reaches its target keys in that same copy at once. The workflow itself
// learns of the values only through setOwnParameters, which the last test calls. The two helpers
// read a value by its full dotted key and the hidden flag of a key.
template <class T>
T value(const ParameterSet& set, const std::string& key) {
    return set.getParameterValue<T>(key);
}

// A missing key throws instead of returning false, so a misspelt key in an EXPECT_FALSE check
// cannot pass as "not hidden".
bool hidden(const ParameterSet& set, const std::string& key) {
    const auto* p = set.findParameter(key);
    if (p == nullptr) throw std::runtime_error("no parameter " + key);
    return p->isHidden();
}

// The values read here come from the propagation of the defaults, as the test sets none itself.
TEST(TopLevelParameters, DefaultsForwardedAndHiddenWithoutHostSuiteOutputs) {
    TopLevelZarnWorkflow top(false, 0);
    const auto set = top.getParameters();
    EXPECT_TRUE(value<bool>(set, "ZarnWorkflow.Ms.ReadMsData.enableDenoising"));
    EXPECT_TRUE(value<bool>(set, "ZarnWorkflow.Ms.Calibration.DecideCalibrationPath.enableRecalibration"));
    // The default mode is a new recalibration, which the conversion turns into "off" for the
    // stored state while enableRecalibration becomes true.
    EXPECT_EQ(value<std::string>(set, "InputInfoSource.calibrationState"), "off");
    EXPECT_FALSE(value<bool>(set, "MsmsVantorOutput.enable"));
    EXPECT_EQ(value<std::string>(set, "MsmsVantorOutput.taskId"), "");
    EXPECT_EQ(value<std::string>(set, "MGFOutput.fillStrategy"), "topN");
    EXPECT_EQ(value<double>(set, "MsmsSqliteOutput.fillNonDeconvolutedValue"), 150.0);
    // Three kinds of key have to be hidden: targets of a forwarded key, the fixed values of the
    // host-suite sink, and keys that addOwnParameters hides by name.
    for (const char* key :
         {"ZarnWorkflow.Ms.ReadMsData.enableDenoising",
          "ZarnWorkflow.Ms.Calibration.DecideCalibrationPath.enableRecalibration", "InputInfoSource.calibrationState",
          "InputInfoSource.calibrationStateParameter", "InputInfoSource.filename", "InputInfoSource.dataFormat",
          "MsmsVantorOutput.enable", "MsmsVantorOutput.taskId", "ZarnWorkflow.Ms.ClusterDeisotoping.polarity",
          "ZarnWorkflow.Ms.IsotopeClustersOutput.allParameters", "ZarnWorkflow.MSMSDeisotoping.instrumentType",
          "ZarnWorkflow.MsmsSource.filename", "ZarnWorkflow.numberMsmsSpectra", "MGFOutput.fillStrategy",
          "MsmsSqliteOutput.fillNonDeconvolutedValue"}) {
        EXPECT_TRUE(hidden(set, key)) << key;
    }
    // The source keys stay visible, since they are the ones a user sets.
    for (const char* key : {"analysisDirectory", "recalibMode", "useCalibrationSegment", "enableDenoising",
                            "fillStrategy", "fillNonDeconvolutedValue", "noFeatureFinding"}) {
        EXPECT_FALSE(hidden(set, key)) << key;
    }
    // Without host-suite outputs the key is not declared at all, rather than declared and hidden.
    EXPECT_EQ(set.findParameter("taskId"), nullptr);
    EXPECT_TRUE(set.findParameter("analysisDirectory")->isRequired());
}

// Uses the 4D graph, so the finder's keys start with "MerleWorkflow" and the denoising target is
// ReadTimsData instead of ReadMsData.
TEST(TopLevelParameters, SourceValuesReachTheirTargets) {
    TopLevelZarnWorkflow top(false, 1);
    auto set = top.getParameters();
    // Any mode but "doRecalibration" passes through unchanged as the stored state and switches the
    // recalibration off.
    set.setParameterValue("recalibMode", std::string("first"));
    EXPECT_EQ(value<std::string>(set, "InputInfoSource.calibrationState"), "first");
    EXPECT_FALSE(value<bool>(set, "MerleWorkflow.Ms.Calibration.DecideCalibrationPath.enableRecalibration"));
    // Going back to the first mode shows that both targets are written again on each change, not
    // just once.
    set.setParameterValue("recalibMode", std::string("doRecalibration"));
    EXPECT_EQ(value<std::string>(set, "InputInfoSource.calibrationState"), "off");
    EXPECT_TRUE(value<bool>(set, "MerleWorkflow.Ms.Calibration.DecideCalibrationPath.enableRecalibration"));
    set.setParameterValue("recalibModeParameter", std::string("1234-uuid"));
    EXPECT_EQ(value<std::string>(set, "InputInfoSource.calibrationStateParameter"), "1234-uuid");
    set.setParameterValue("fillStrategy", std::string("threshold"));
    EXPECT_EQ(value<std::string>(set, "MGFOutput.fillStrategy"), "threshold");
    EXPECT_EQ(value<std::string>(set, "MsmsSqliteOutput.fillStrategy"), "threshold");
    EXPECT_EQ(value<std::string>(set, "MsmsVantorOutput.fillStrategy"), "topN");  // not forwarded without host suite
    set.setParameterValue("enableDenoising", false);
    EXPECT_FALSE(value<bool>(set, "MerleWorkflow.Ms.ReadTimsData.enableDenoising"));
    // The value is outside the list of allowed modes, so setting it must throw; only the fixed
    // middle part of the message is compared.
    const auto refused = vexo::testing::messageOf<std::exception>(
        [&] { set.setParameterValue("recalibMode", std::string("sometimes")); });
    EXPECT_NE(refused.find("' does not meet constraint: "), std::string::npos) << refused;
}

TEST(TopLevelParameters, HostSuiteOutputsTakeATaskId) {
    TopLevelZarnWorkflow top(true, 1);
    auto set = top.getParameters();
    // ASSERT ends the test here on a null pointer, which the next line would dereference.
    ASSERT_NE(set.findParameter("taskId"), nullptr);
    EXPECT_TRUE(set.findParameter("taskId")->isRequired());
    EXPECT_TRUE(value<bool>(set, "MsmsVantorOutput.enable"));
    EXPECT_FALSE(set.isParameterSet("MsmsVantorOutput.taskId"));  // required sources are not propagated
    set.setParameterValue("fillStrategy", std::string("threshold"));
    EXPECT_EQ(value<std::string>(set, "MsmsVantorOutput.fillStrategy"), "threshold");
    set.setParameterValue("taskId", std::string("task-7"));
    EXPECT_EQ(value<std::string>(set, "MsmsVantorOutput.taskId"), "task-7");
    top.setOwnParameters(set);
    EXPECT_EQ(top.taskId(), L"task-7");

    // The set still carries "task-7" from above, yet a workflow without host-suite outputs must
    // not take it over.
    TopLevelZarnWorkflow without(false, 1);
    without.setOwnParameters(set);  // a set that has a "taskId"
    EXPECT_EQ(without.taskId(), L"");
}

}  // namespace
