// The top-level graph: its children and policies, the combined progress, and whole runs on
// generated acquisitions through the feature finders into the MGF file and the
// feature file.

#include "acquisitions.hpp"

#include "vexo/zarn/algos/testing/mgf_reader.hpp"
#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/sqlite_rows.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace vexo::zarn;
using vexo::nupf::EventPolicy;
using vexo::testing::scalar;

std::vector<std::string> childNames(const vexo::nupf::Workflow& w) {
    std::vector<std::string> names;
    for (const auto& child : w.children()) names.push_back(child->getName());
    return names;
}

TEST(TopLevelGraph, NineChildrenInOrderWithTheirPolicies) {
    for (const std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        vexo::testing::LogCapture log;
        TopLevelZarnWorkflow top(false, mode);
        EXPECT_EQ(top.getName(), mode == 0 ? "Zarn" : "TimsFeatureFinder");
        const auto names = childNames(top);
        ASSERT_EQ(names.size(), 9u);
        const std::string finder = mode == 0 ? "ZarnWorkflow" : "MerleWorkflow";
        const std::vector<std::string> named = {"InputInfoSource", "[NumberingNode]", finder,
                                                "RepeatMsInput",   "MGFOutput",       "MsmsSqliteOutput",
                                                "MsmsVantorOutput"};
        EXPECT_EQ((std::vector<std::string>{names[0], names[1], names[2], names[3], names[5], names[6], names[8]}),
                  named);
        for (const std::size_t generated : {4u, 7u}) {
            EXPECT_TRUE(std::find(named.begin(), named.end(), names[generated]) == named.end()) << names[generated];
        }
        EXPECT_TRUE(log.has("INFO", "vexo.zarn.TopLevelZarnWorkflow: This is Zarn 3.11.6.0"));
        EXPECT_TRUE(log.has("INFO", mode == 0
                                        ? "TopLevelZarnWorkflow: Initializing 3d Feature Finder Workflow for Lcms data"
                                        : "TopLevelZarnWorkflow: Initializing 4d Feature Finder Workflow for "
                                          "lc-kestrel data"));
        auto& source = dynamic_cast<vexo::nupf::IEventProducer&>(top.getChildByName("InputInfoSource"));
        const std::vector<std::pair<std::string, EventPolicy>> policies = {
            {"FileDoesntExist", EventPolicy::AbortWorkflow},
            {"FileCannotOpen", EventPolicy::AbortWorkflow},
            {"UnknownDataFormat", EventPolicy::AbortWorkflow},
            {"FileCannotWriteCache", EventPolicy::AbortWorkflow},
            {"DataCorrupt", EventPolicy::AbortWorkflow},
            {"UnsuitableData:Polarity", EventPolicy::AbortWorkflow},
            {"UnsuitableData:Instrument", EventPolicy::AbortWorkflow},
            {"ReferenceTransformatorMissing", EventPolicy::Continue},
            {"InvalidParameters", EventPolicy::AbortWorkflow}};
        for (const auto& [event, policy] : policies) EXPECT_EQ(source.getEventPolicy(event), policy) << event;
        EXPECT_EQ(dynamic_cast<vexo::nupf::IEventProducer&>(top.getChildByName("MsmsVantorOutput"))
                      .getEventPolicy("OutputMsmsError"),
                  EventPolicy::AbortWorkflow);
        EXPECT_NO_THROW(top.finishOutputs());  // no item built a sink body: nothing to finish
    }
}

TEST(TopLevelGraph, ProgressCombinesTheChildrenAtMostTenTimesASecond) {
    struct Report {
        std::int64_t ticks;  // 100 ns
        std::string sender;
        double fraction;
        double progress;  // afterwards
    };
    struct Case {
        bool hostSuite;
        std::int32_t mode;
        std::vector<Report> reports;
    };
    const vexo::nupf::Taggable item;
    const std::vector<Case> cases = {
        {false,
         1,
         {{5, "MerleWorkflow", 0.5, 0.45},          // the first report always passes
          {1000000, "InputInfoSource", 1.0, 0.45},  // exactly 0.1 s later: dropped
          {1000006, "InputInfoSource", 1.0, 0.5},
          {2000007, "MsmsVantorOutput", 1.0, 0.5},
          {3000008, "MGFOutput", 1.0, 0.5},  // kept, weighs 0
          {4000009, "ZarnWorkflow", 1.0, 0.5},
          {5000010, "MerleWorkflow", 1.0, 0.95},
          {5500000, "MerleWorkflow", 0.2, 0.95}}},  // dropped: within 0.1 s of the last kept one
        {true,
         0,
         {{5, "MsmsVantorOutput", 1.0, 0.05},
          {2000000, "MGFOutput", 0.0, 0.05},
          {3000001, "ZarnWorkflow", 1.0, 0.95},  // every kept report restarts the 0.1 s, stored or not
          {4000002, "MerleWorkflow", 0.0, 0.95},
          {5000003, "InputInfoSource", 1.0, 1.0}}},
    };
    for (const auto& c : cases) {
        TopLevelZarnWorkflow top(c.hostSuite, c.mode);
        std::int64_t now = 0;
        top.setClock([&now] { return now; });
        for (const auto& r : c.reports) {
            now = 17000000000000000 + r.ticks;  // a time of this century, as the system clock gives
            top.receiveProgress(r.sender, item, r.fraction);
            EXPECT_NEAR(top.getProgress(), r.progress, 1e-12) << r.sender << " at " << r.ticks;
        }
    }
}

/// Runs the whole graph on an acquisition with the MS/MS rows of the feature file enabled, then
/// checks what the outputs hold: every MS/MS peak list of the feature file linked to a precursor,
/// and one MGF block (or one per candidate) for each of them.
void runWholeGraph(const vexo::zarn::testing::GeneratedAcquisition& acquisition, std::int32_t mode,
                   const std::function<void(vexo::nupf::ParameterSet&)>& adjust, bool expectMsms) {
    TopLevelZarnWorkflow top(false, mode);
    auto set = top.getParameters();
    set.setParameterValue("analysisDirectory", acquisition.directory);
    set.setParameterValue("MsmsSqliteOutput.enable", true);
    if (adjust) adjust(set);
    top.setParameters(set);
    top.startExecution();
    top.joinAndMaybeRethrow();
    top.finishOutputs();
    top.commitOutputs();
    // Without the host-suite outputs the feature finder (0.9) and the input description (0.05)
    // are all there is; 0.9 + 0.05 is not exactly 0.95 in doubles.
    EXPECT_LE(top.getProgress(), 0.95 + 1e-12);
    for (auto event = top.tryPopEvent(); event; event = top.tryPopEvent()) {
        EXPECT_FALSE(event->abortFlag) << *event;
    }

    const std::string features = acquisition.directory + "/Sample_A.d.features";
    EXPECT_EQ(scalar(features, "PRAGMA integrity_check"), "ok");
    const auto peaklists =
        vexo::testing::rows(features,
                            "SELECT p.PrecursorId FROM MsmsPeaklistToPrecursor l JOIN Precursor p ON "
                            "p.Id = l.PrecursorId ORDER BY p.PrecursorId");
    EXPECT_EQ(scalar(features, "SELECT COUNT(*) FROM MsmsPeaklist"), std::to_string(peaklists.size()));
    const std::string mgf = acquisition.directory + "/Sample_A.mgf";
    if (!expectMsms) {
        EXPECT_TRUE(peaklists.empty());
        EXPECT_FALSE(boost::filesystem::exists(mgf));
        return;
    }
    EXPECT_GT(std::stoi(scalar(features, "SELECT COUNT(*) FROM LcTimsMsFeature")), 0);
    ASSERT_FALSE(peaklists.empty());
    // "SCANS=<n>" without features, "SCANS=MS: Y  MSMS: <n> candidate <i>" per candidate.
    std::set<std::string> numbers;
    for (const auto& block : vexo::zarn::testing::readMgfFile(mgf)) {
        const auto& value = block.value("SCANS");
        const auto msms = value.find("MSMS: ");
        numbers.insert(msms == std::string::npos ? value
                                                 : value.substr(msms + 6, value.find(' ', msms + 6) - msms - 6));
    }
    EXPECT_EQ(numbers, std::set<std::string>(peaklists.begin(), peaklists.end()));
}

TEST(TopLevelGraph, IonMobilityRunWritesTheFeatureFileAndTheMgfFile) {
    runWholeGraph(vexo::zarn::testing::timsAcquisition(true), 1, vexo::zarn::testing::ionMobilitySettings, true);
}

TEST(TopLevelGraph, LcmsRunWritesTheFeatureFileAndTheMgfFile) {
    runWholeGraph(
        vexo::zarn::testing::ruvAcquisition(2), 0,
        [](vexo::nupf::ParameterSet& set) { vexo::zarn::testing::lcmsSettings(set); }, true);
}

TEST(TopLevelGraph, Ms1OnlyAcquisitionLeavesTheMsmsOutputsEmpty) {
    runWholeGraph(vexo::zarn::testing::timsAcquisition(false), 1, vexo::zarn::testing::ionMobilitySettings, false);
}

}  // namespace
