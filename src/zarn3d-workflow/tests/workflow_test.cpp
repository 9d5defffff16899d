// "ZarnWorkflow" and its MS part as graphs: children, policies, parameters and their
// forwardings, the skip switch, the trace records, and one object per run.
#include "vexo/zarn/zarn3d-workflow/zarn_workflow.hpp"

#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/testkit/testkit.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vexo::zarn {
namespace {

using nupf::ParameterSet;
using nupf::testkit::TestTopLevel;

// The members build in the order they are declared: the top level first, then the workflow as its
// child, then the parameter set, which is taken last so that the child's keys are already there.
// The top level owns the workflow, and ff only refers to it.
struct Tree {
    TestTopLevel top{"Top"};
    ZarnWorkflow& ff = top.addChild(std::make_unique<ZarnWorkflow>(top, "ZarnWorkflow"));
    ParameterSet set = top.getParameters();
};

// Lists the children in the order they were added, leaving out those with a '<' in their name.
// That drops the joins and splits, which makeNodes creates without a name of their own, so the
// expected lists hold only names the workflow chose.
std::vector<std::string> namedChildren(const nupf::Workflow& workflow) {
    std::vector<std::string> names;
    for (const auto& child : workflow.children()) {
        if (child->getName().find('<') == std::string::npos) names.push_back(child->getName());
    }
    return names;
}

TEST(ZarnWorkflowGraph, ChildrenAndPolicies) {
    Tree tree;
    EXPECT_EQ(namedChildren(tree.ff),
              (std::vector<std::string>{"EntryTimeRecorder", "Ms", "ExtractCalibrationStateSelector", "MsmsSource",
                                        "MsmsNumberer", "RepeatInputData", "RepeatedMsmsNumberer", "MakePeaklistInfo",
                                        "MSMSDeisotoping", "MSMSDeisotopingAlgo", "RepeatClusters",
                                        "FeatureMsmsAssignment", "ExitTimeRecorder"}));
    // The 13 named children plus the four joins and two splits that namedChildren leaves out.
    EXPECT_EQ(tree.ff.children().size(), 19u);
    auto& ms = dynamic_cast<nupf::Workflow&>(tree.ff.getChildByName("Ms"));
    EXPECT_EQ(namedChildren(ms), (std::vector<std::string>{
                                     "EntryTimeRecorder", "ExitTimeRecorder", "[NumberingNode]", "ReadMsData",
                                     "Calibration", "CalibrationResultNode", "DensityViewOutput", "MakeSubsetRanges",
                                     "ExtractLCMSMapSubset", "PrecursorInfoSource", "Clustering", "ClusterDeisotoping",
                                     "IsotopeClustersOutput", "MiniFeatureConverter", "GatherZarnResult"}));
    // Comparing addresses shows that the accessor hands out the child itself and not a second
    // object.
    EXPECT_EQ(&tree.ff.getMsWorkflow().workflow(), &ms);
    auto& source = dynamic_cast<nupf::GenericNodeBase&>(tree.ff.getChildByName("MsmsSource"));
    EXPECT_EQ(source.getEventList().size(), 7u);
    // makeNodes sets this policy event by event from a table, so the loop would catch an event of
    // the source that the table lacks.
    for (const auto& event : source.getEventList()) {
        EXPECT_EQ(source.getEventPolicy(event), nupf::EventPolicy::AbortWorkflow) << event;
    }
    auto& read = dynamic_cast<nupf::GenericNodeBase&>(ms.getChildByName("ReadMsData"));
    // An empty map is a valid result and lets the run go on, whereas a failed read ends it.
    EXPECT_EQ(read.getEventPolicy("EmptyLcmsMap"), nupf::EventPolicy::Continue);
    EXPECT_EQ(read.getEventPolicy("ReaderException"), nupf::EventPolicy::AbortWorkflow);
    auto& writer = dynamic_cast<nupf::GenericNodeBase&>(ms.getChildByName("IsotopeClustersOutput"));
    EXPECT_EQ(writer.getEventPolicy("FeatureWriterError"), nupf::EventPolicy::Continue);
}

TEST(ZarnWorkflowParameters, DefaultsForwardingsAndHiddenTargets) {
    Tree tree;
    auto& set = tree.set;
    // The value comes down from the workflow's own massToleranceClustering. It is forwarded
    // unchanged, so comparing the doubles exactly is sound.
    EXPECT_EQ(set.getParameterValue<double>("ZarnWorkflow.Ms.Clustering.mzTolerance"), 0.009);
    EXPECT_EQ(set.getParameterValue<double>("ZarnWorkflow.Ms.Calibration.MassRecalibration.LockMassCalibration.mz"),
              1221.990637);
    EXPECT_EQ(set.getParameterValue<bool>("ZarnWorkflow.Ms.Clustering.doSplitting"), false);
    // The keys include targets of forwardings as well as doMzCleanup, which addOwnParameters fixes
    // directly without a key of its own.
    for (const char* key :
         {"ZarnWorkflow.Ms.Clustering.mzTolerance", "ZarnWorkflow.Ms.ClusterDeisotoping.substanceClass",
          "ZarnWorkflow.MSMSDeisotoping.proteomics", "ZarnWorkflow.Ms.Clustering.doMzCleanup",
          "ZarnWorkflow.MsmsSource.expectedSpectra",
          "ZarnWorkflow.Ms.Calibration.MassRecalibration.LockMassCalibration.massToleranceUnit"}) {
        // ASSERT leaves the test on a null pointer, which the next line would otherwise
        // dereference.
        ASSERT_NE(set.findParameter(key), nullptr) << key;
        EXPECT_TRUE(set.findParameter(key)->isHidden()) << key;
    }
    struct Case {
        const char* substanceClass;
        bool proteomics;
    };
    // Only "small molecules" turns proteomics off, so glycans count as proteomics too. That case
    // runs first because the default is already "peptides": the flag goes to false, and the next
    // case has to bring it back to true.
    for (const Case& c : {Case{"small molecules", false}, Case{"glycans", true}, Case{"peptides", true}}) {
        set.setParameterValue("ZarnWorkflow.substanceClass", boost::any(std::string(c.substanceClass)));
        EXPECT_EQ(set.getParameterValue<std::string>("ZarnWorkflow.Ms.ClusterDeisotoping.substanceClass"),
                  c.substanceClass);
        EXPECT_EQ(set.getParameterValue<bool>("ZarnWorkflow.MSMSDeisotoping.proteomics"), c.proteomics);
    }
    // The MS/MS maximum is derived and not copied: 5 becomes 4, while 1 stays 1 and does not drop
    // to 0.
    for (const auto& [chargeMax, msms] : {std::pair{5, 4}, std::pair{1, 1}}) {
        set.setParameterValue("ZarnWorkflow.chargeMax", boost::any(chargeMax));
        EXPECT_EQ(set.getParameterValue<int>("ZarnWorkflow.Ms.ClusterDeisotoping.chargeMax"), chargeMax);
        EXPECT_EQ(set.getParameterValue<int>("ZarnWorkflow.MSMSDeisotoping.chargeMax"), msms);
    }
    // Zero is tested on the function itself, because the parameter refuses it, as the next check
    // shows.
    EXPECT_EQ(ZarnWorkflow::msmsChargeMax(0), 0);
    const std::string refused =
        testing::messageOf<std::exception>([&] { set.setParameterValue("ZarnWorkflow.chargeMax", boost::any(0)); });
    EXPECT_NE(refused.find("does not meet constraint: in [1,10] (int)"), std::string::npos) << refused;
}

/// The keys the top level sets for a 3d run with n MS/MS spectra, besides the program's options.
void setRunKeys(ParameterSet& set, const std::string& file, int n) {
    // The count keeps a 0 as it is, but the two repeaters below get at least 1: n = 3 gives 3, 3
    // and 3, while n = 0 gives 0, 1 and 1.
    set.setParameterValue("ZarnWorkflow.numberMsmsSpectra", boost::any(n));
    set.setParameterValue("ZarnWorkflow.MsmsSource.filename", boost::any(file));
    set.setParameterValue("ZarnWorkflow.RepeatClusters.N", boost::any(std::max(n, 1)));
    set.setParameterValue("ZarnWorkflow.RepeatInputData.N", boost::any(std::max(n, 1)));
    set.setParameterValue("ZarnWorkflow.MSMSDeisotoping.instrumentType", boost::any(std::string("oTOF")));
    set.setParameterValue("ZarnWorkflow.Ms.ClusterDeisotoping.polarity", boost::any(std::string("positive")));
}

/// Sets every other required, unset key to its current value, as the program's option table
/// does for the keys it fills; `except` (a full key) stays unset.
void fillOptionKeys(ParameterSet& set, const std::string& prefix, ParameterSet& root, const std::string& except) {
    // Writing a parameter's current value back leaves the value as it was but marks the key as
    // set, which is what the sanity check asks for. Keys that are already set are passed over, so
    // values from setRunKeys and from forwardings stay.
    for (const auto& [name, parameter] : set.parameters()) {
        const std::string key = prefix + name;
        if (parameter.isRequired() && !parameter.isSet() && key != except) {
            root.setParameterValue(key, parameter.getValue());
        }
    }
    // The walk goes down one set at a time, but writes always go through the root with the full
    // key. The prefix therefore grows along the way, from "" to "ZarnWorkflow." to
    // "ZarnWorkflow.Ms.".
    for (const auto& [name, child] : set.childSets()) fillOptionKeys(*child, prefix + name + ".", root, except);
}

TEST(ZarnWorkflowParameters, RequiredKeysAreNamedWhenMissing) {
    const std::string own[] = {"ZarnWorkflow.substanceClass", "ZarnWorkflow.chargeMin", "ZarnWorkflow.chargeMax",
                               "ZarnWorkflow.enableLockMass"};
    // The empty string is the control round, in which no key is left out and the check must pass.
    // Each other round leaves out one key and expects the message to name it. The top level is
    // built anew each time, since a key set in one round would still be set in the next.
    for (const std::string& left : {std::string(), own[0], own[1], own[2], own[3]}) {
        SCOPED_TRACE(left);
        TestTopLevel top("Top");
        top.addChild(std::make_unique<ZarnWorkflow>(top, "ZarnWorkflow"));
        ParameterSet set = top.getParameters();
        setRunKeys(set, "run.d/analysis.ruv", 3);
        // The four own keys are set first, so that their forwardings reach the children.
        for (const auto& key : own) {
            if (key != left) set.setParameterValue(key, set.findParameter(key)->getValue());
        }
        // The left-out key is passed on here as well, or this step would fill it and the check
        // would find nothing missing.
        fillOptionKeys(set, "", set, left);
        const std::string message =
            testing::messageOf<std::exception>([&] { set.sanityCheck(ParameterSet::Policy::Throw); });
        if (left.empty()) {
            // messageOf returns this text when the call throws nothing.
            EXPECT_EQ(message, "<no exception>");
        } else {
            EXPECT_NE(message.find("Parameter '" + left + "' required but not set."), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace vexo::zarn
