// Option values into the top-level parameters: keys per feature finder, types, negations,
// fixed and derived values.

#include "command_lines.hpp"
#include "test_parameters.hpp"

#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

using vexo::nupf::ParameterSet;
using vexo::zarn::ZarnCmdLine;
using namespace vexo::zarn::testing;

/// The required options besides "ff".
const std::vector<std::string> kRequired = withRequired({"-i", "/data/x.d"}, kOtherRequired, {});

/// A command line parsed from "--ff <ff>", the other required options and `more`.
struct Parsed {
    // The steps depend on each other: the options are set up before parsing, and the parameter set
    // is filled from the parsed command line. An exception from any step leaves the constructor,
    // so the test using the object fails there.
    Parsed(const std::string& ff, std::vector<std::string> more = {}) {
        tokens = withRequired({"zarn", "--ff", ff}, kRequired, more);
        auto argv = argvOf(tokens);
        cmdLine.setup();
        cmdLine.parse(static_cast<int>(argv.size()), argv.data());
        // Only the exact text "3d" selects the LC-MS parameters; every other value gets the 4d
        // ones. The set must suit the finder, because filling a key that is not declared throws.
        parameters = std::make_unique<ParameterSet>(makeTopLevelParameters(ff == "3d"));
        cmdLine.fillParameterSet(*parameters);
    }

    template <class T>
    T get(const std::string& key) const {
        // any_cast wants the exact stored type and converts nothing: reading an int parameter as
        // double throws bad_any_cast. Each call therefore checks the parameter's type as well as
        // giving its value.
        return boost::any_cast<T>(parameters->getParameterValueAny(key));
    }

    std::vector<std::string> tokens;
    ZarnCmdLine cmdLine;
    // Null until the constructor has parsed the tokens; get() and the tests dereference it without
    // checking.
    std::unique_ptr<ParameterSet> parameters;
};

// Counts the set parameters of this level, then adds those of each child set by recursion.
// Parameters that are declared but not set add nothing, so the result is the number of keys that
// filling wrote.
std::size_t countSet(const ParameterSet& set) {
    std::size_t count = 0;
    for (const auto& [name, parameter] : set.parameters()) count += parameter.isSet() ? 1 : 0;
    for (const auto& [name, child] : set.childSets()) count += countSet(*child);
    return count;
}

TEST(FillParameterSet, KeysPerFeatureFinder) {
    // The temporary lives to the end of the full expression, so the dereferenced set is still
    // there while it is counted. These totals change whenever a key is added to or dropped from a
    // finder.
    EXPECT_EQ(countSet(*Parsed("3d").parameters), 84u);
    EXPECT_EQ(countSet(*Parsed("4d").parameters), 109u);
    // One key fewer than the 109 above: with denoising off the mode key stays unset, while the
    // switch key is still written, as false.
    EXPECT_EQ(countSet(*Parsed("4d", {"--timsDenoisingMode", "off"}).parameters), 108u);

    const Parsed lcms("3d");
    EXPECT_FALSE(lcms.parameters->isParameterSet("noFeatureFinding"));
    EXPECT_EQ(lcms.get<std::string>("ZarnWorkflow.substanceClass"), "peptides");
    EXPECT_EQ(lcms.get<int>("ZarnWorkflow.chargeMin"), 1);
    EXPECT_EQ(lcms.get<int>("ZarnWorkflow.chargeMax"), 5);
    EXPECT_EQ(lcms.get<std::string>("analysisDirectory"), "/data/x.d");
}

TEST(FillParameterSet, NegatedSwitches) {
    // Each pair holds an option that turns something off and the key, worded positively, that
    // takes its opposite.
    const std::vector<std::pair<std::string, std::string>> negated{
        {"Mgf.doNotConvertSingleCharges", "MGFOutput.convertToSingleCharge"},
        {"Mgf.useOriginalMsmsPeaklist", "MGFOutput.deisotopedPeaklist"},
        {"MsDeisotoping.dontUseIsotopePatternCoverage",
         "MerleWorkflow.Ms.ClusterDeisotoping.useIsotopePatternCoverage"},
        {"MsDeisotoping.noMultiAssignment", "MerleWorkflow.Ms.ClusterDeisotoping.multiAssignment"},
        {"MsDeisotoping.noEnforcePrecursor", "MerleWorkflow.Ms.ClusterDeisotoping.enforcePrecursor"},
        {"MsDeisotoping.doNotAssignConflicting", "MerleWorkflow.Ms.ClusterDeisotoping.assignConflicting"},
        {"MsDeisotoping.timsSplittingDisabled", "MerleWorkflow.Ms.ClusterDeisotoping.timsSplittingEnabled"},
        {"MsDeisotoping.timsStringNoCentroid", "MerleWorkflow.Ms.ClusterDeisotoping.timsStringCentroid"},
    };
    std::vector<std::string> all;
    // All the switches go on one command line, so the test shows that each key is negated, but not
    // that a switch leaves the other keys alone.
    for (const auto& [option, key] : negated) all.push_back("--" + option);
    const Parsed given("4d", all);
    const Parsed notGiven("4d");
    for (const auto& [option, key] : negated) {
        // Both directions are needed: a switch copied without negation would give true here and
        // false when absent, and a key with a constant value would fail one of the two.
        EXPECT_FALSE(given.get<bool>(key)) << option;
        EXPECT_TRUE(notGiven.get<bool>(key)) << option;
    }
}

TEST(FillParameterSet, DerivedAndFixedValues) {
    // Feature output needs the monoisotopic peaks; without it the option decides.
    EXPECT_TRUE(Parsed("4d", {"-f"}).get<bool>("MerleWorkflow.Ms.ClusterDeisotoping.storeMonoisotopicPeaks"));
    EXPECT_FALSE(Parsed("4d").get<bool>("MerleWorkflow.Ms.ClusterDeisotoping.storeMonoisotopicPeaks"));
    EXPECT_TRUE(Parsed("3d", {"--MsDeisotoping.storeMonoisotopicPeaks"})
                    .get<bool>("ZarnWorkflow.Ms.ClusterDeisotoping.storeMonoisotopicPeaks"));

    const Parsed off("4d", {"--timsDenoisingMode", "off"});
    // The comparison with "off" is case-sensitive. "off" writes false to the switch and leaves the
    // mode unset; "Off" below counts as a mode, so denoising is enabled and the text is passed on
    // unchanged.
    EXPECT_FALSE(off.get<bool>("MerleWorkflow.Ms.ReadTimsData.enableDenoising"));
    EXPECT_FALSE(off.parameters->isParameterSet("MerleWorkflow.Ms.ReadTimsData.denoisingMode"));
    const Parsed capital("4d", {"--timsDenoisingMode", "Off"});
    EXPECT_TRUE(capital.get<bool>("MerleWorkflow.Ms.ReadTimsData.enableDenoising"));
    EXPECT_EQ(capital.get<std::string>("MerleWorkflow.Ms.ReadTimsData.denoisingMode"), "Off");

    // The MS/MS maximum charge is at least 1 in 4d, copied as given in 3d.
    EXPECT_EQ(
        Parsed("4d", {"--MsmsDeisotoping.upperCharge", "0"}).get<int>("MerleWorkflow.Msms.MSMSDeisotoping.chargeMax"),
        1);
    // Together with the case before it this pins a lower bound and not a constant: 0 is raised to
    // 1, while 7 passes through as 7.
    EXPECT_EQ(
        Parsed("4d", {"--MsmsDeisotoping.upperCharge", "7"}).get<int>("MerleWorkflow.Msms.MSMSDeisotoping.chargeMax"),
        7);
    EXPECT_TRUE(Parsed("4d").get<bool>("MerleWorkflow.Msms.MSMSDeisotoping.proteomics"));
    EXPECT_EQ(Parsed("3d").get<int>("ZarnWorkflow.MSMSDeisotoping.chargeMin"), 1);

    const std::vector<std::string> models{"Enhanced Quadratic", "Quadratic", "Linear", "Linear Minimal Peaks"};
    for (const char* ff : {"3d", "4d"}) {
        const std::string prefix = std::string(ff) == "3d" ? "ZarnWorkflow" : "MerleWorkflow";
        const Parsed p(ff, {"--Workflow.calibrationMode", "off"});
        // The models are written even though calibration is off. Comparing vectors also checks
        // their order, so rearranging the list fails here.
        EXPECT_EQ(
            p.get<std::vector<std::string>>(prefix + ".Ms.Calibration.MassRecalibration.Calibration.calibrationModels"),
            models);
        EXPECT_EQ(p.get<int>(prefix + ".Ms.ClusterDeisotoping.chargeMin"), 1);
    }

    // The mobility recalibration options are not accepted: their parameters get the defaults.
    const Parsed tims("4d");
    EXPECT_FALSE(tims.get<bool>("MerleWorkflow.enableMobilityCalibration"));
    // The empty lists must still have the right element type: double for masses and CCS values,
    // int for charges. An empty vector of another type would make get() throw.
    EXPECT_TRUE(tims.get<std::vector<double>>("MerleWorkflow.referenceMobilityMassList").empty());
    EXPECT_TRUE(tims.get<std::vector<double>>("MerleWorkflow.referenceMobilityCCSList").empty());
    EXPECT_TRUE(tims.get<std::vector<int>>("MerleWorkflow.referenceMobilityChargeList").empty());
}

TEST(FillParameterSet, OneOptionFeedsSeveralKeys) {
    // The same options land under different keys per finder: the lower retention time goes to a
    // subset range node in 3d, but to a key directly below the workflow in 4d.
    const std::vector<std::string> area{"--Workflow.clusterAreaRtMin", "12.5", "--Workflow.clusterAreaMzMax", "1500"};
    const Parsed lcms("3d", area);
    EXPECT_EQ(lcms.get<double>("ZarnWorkflow.Ms.MakeSubsetRanges.rtLower"), 12.5);
    EXPECT_EQ(lcms.get<double>("ZarnWorkflow.Ms.MakeSubsetRanges.mzUpper"), 1500.0);
    // A bound that was not given becomes the largest double, so the range stays open at the top.
    EXPECT_EQ(lcms.get<double>("ZarnWorkflow.Ms.MakeSubsetRanges.rtUpper"), std::numeric_limits<double>::max());
    const Parsed tims("4d", area);
    EXPECT_EQ(tims.get<double>("MerleWorkflow.rtMinInSeconds"), 12.5);
    EXPECT_EQ(tims.get<double>("MerleWorkflow.Ms.ReadTimsData.mzUpper"), 1500.0);

    // The unit is copied to two keys and the tolerance is not converted by it: 0.01 given with ppm
    // arrives as 0.01.
    const Parsed units("4d", {"-u", "ppm", "-d", "0.01"});
    EXPECT_EQ(units.get<std::string>("MerleWorkflow.massToleranceUnit"), "ppm");
    EXPECT_EQ(units.get<std::string>("MerleWorkflow.Ms.Clustering.mzToleranceUnit"), "ppm");
    EXPECT_EQ(units.get<double>("MerleWorkflow.Ms.ClusterDeisotoping.massTolerance"), 0.01);
    EXPECT_EQ(Parsed("3d", {"-d", "0.01"}).get<double>("ZarnWorkflow.massToleranceDeisotoping"), 0.01);
}

/// Records its key each time a value is checked, that is, each time the key is set.
class RecordingConstraint : public vexo::nupf::IConstraint {
public:
    // The key is copied into the object, but the list is held by reference and shared by all
    // constraints of a set, so it must outlive them.
    RecordingConstraint(std::string key, std::vector<std::string>& order) : key_(std::move(key)), order_(order) {}
    std::string description() const override { return "any"; }
    // Accepts every value, so that filling runs to the end. The method is const, yet it can append
    // because the list belongs to the caller.
    bool check(const boost::any&) const override {
        order_.push_back(key_);
        return true;
    }

private:
    std::string key_;
    std::vector<std::string>& order_;
};

// Keys are set in the order of the key list: a feature finder's own charge range and substance
// class before the keys of its nodes, which they would otherwise overwrite through the mappings
// of a real workflow.
TEST(FillParameterSet, KeysAreSetInTheirOrder) {
    for (const bool lcms : {true, false}) {
        const std::string prefix = lcms ? "ZarnWorkflow" : "MerleWorkflow";
        std::vector<KeyRow> rows;
        for (const KeyRow& row : kKeyRows) {
            const std::string key = fullKey(row, prefix);
            // Drops the rows of the other feature finder by testing how the full key starts. Keys
            // with neither prefix stay for both finders.
            if (key.rfind(lcms ? "MerleWorkflow" : "ZarnWorkflow", 0) == 0) continue;
            if (key == "noFeatureFinding" && lcms) continue;
            rows.push_back(row);
            // The extra LC-MS keys belong directly after row 13, so their place in the expected
            // order is fixed here. The loop walks kKeyRows, so growing rows does not disturb it.
            if (row.row == 13 && lcms) rows.insert(rows.end(), kLcmsLeadKeys.begin(), kLcmsLeadKeys.end());
        }
        std::vector<std::string> expected, order;
        ParameterSet set("TopLevelZarnWorkflow");
        for (const KeyRow& row : rows) {
            expected.push_back(fullKey(row, prefix));
            declare(set, expected.back(), defaultOf(row.type),
                    std::make_shared<RecordingConstraint>(expected.back(), order));
        }
        // Declaring a parameter may already check its default value. Clearing the list afterwards
        // leaves only what filling records.
        order.clear();

        ZarnCmdLine cmdLine;
        ASSERT_EQ(parseError({}, &cmdLine, lcms ? "3d" : "4d"), "");
        cmdLine.fillParameterSet(set);
        // Comparing the whole lists catches a key that is missing, extra, written twice or out of
        // order.
        EXPECT_EQ(order, expected) << prefix;
    }
}

TEST(FillParameterSet, CalibrationModeParameter) {
    // The option's placeholder "n/a" means no parameter: "first"/"last" then take any source.
    EXPECT_EQ(Parsed("4d", {"--Workflow.calibrationMode", "last"}).get<std::string>("recalibModeParameter"), "");
    EXPECT_EQ(Parsed("4d", {"--Workflow.calibrationModeParameter", "acq"}).get<std::string>("recalibModeParameter"),
              "acq");
    // Only the lower-case placeholder is replaced by an empty text; "N/A" is an ordinary value and
    // is kept.
    EXPECT_EQ(Parsed("4d", {"--Workflow.calibrationModeParameter", "N/A"}).get<std::string>("recalibModeParameter"),
              "N/A");
}

TEST(FillParameterSet, TheParameterSetRefusesWhatItDoesNotDeclare) {
    ZarnCmdLine cmdLine;
    cmdLine.setup();
    std::vector<const char*> argv{"zarn", "--ff",
                                  "4d",   "-i",
                                  "x",    "-c",
                                  "5",    "--MsmsDeisotoping.upperCharge",
                                  "4",    "--TimsClustering.minClusterSize",
                                  "1",    "--TimsClustering.mzTolerance",
                                  "1",    "--TimsClustering.mobilityDistance",
                                  "1",    "--TimsClustering.rtDistanceInFrames",
                                  "1"};
    cmdLine.parse(static_cast<int>(argv.size()), argv.data());
    // A value past the command line's rules, as no parse leaves it: the parameter's own constraint.
    cmdLine.option("MsDeisotoping.upperCharge")->processValueText("11");

    ParameterSet wrongType("TopLevelZarnWorkflow");
    // Declared with an int where the command line supplies text, so the first key written is
    // refused for its type.
    declare(wrongType, "analysisDirectory", 42);
    try {
        cmdLine.fillParameterSet(wrongType);
        // FAIL records the failure and returns from the test; it is reached only when filling did
        // not throw.
        FAIL();
    } catch (const std::exception& e) {
        // A match at position 0 requires the message to start with this text and leaves the rest
        // of it open.
        EXPECT_EQ(
            std::string(e.what()).rfind("Parameter::setValue: types don't match for argument 'analysisDirectory'", 0),
            0u)
            << e.what();
    }

    ParameterSet empty("TopLevelZarnWorkflow");
    try {
        cmdLine.fillParameterSet(empty);
        FAIL();
    } catch (const std::invalid_argument& e) {
        // With nothing declared, filling stops at the first key it looks up, so the message also
        // shows that analysisDirectory comes first.
        EXPECT_STREQ(e.what(), "setParameterValue: parameter with key 'analysisDirectory' is not defined.");
    }

    // Here every 4d key is declared with its proper type, so the value 11, outside 1 to 10, is
    // what gets refused.
    ParameterSet full = makeTopLevelParameters(false);
    try {
        cmdLine.fillParameterSet(full);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Value '11' does not meet constraint: in [1,10] (int)"), std::string::npos)
            << e.what();
    }
    // Rows before the refused one stay written.
    EXPECT_TRUE(full.isParameterSet("MerleWorkflow.Ms.ClusterDeisotoping.elementsUpper"));
    // This key comes after the refused one and was never reached. Filling does not roll back, so
    // after an exception the set is partly written.
    EXPECT_FALSE(full.isParameterSet("MerleWorkflow.Ms.ClusterDeisotoping.massTolerance"));
}

}  // namespace
