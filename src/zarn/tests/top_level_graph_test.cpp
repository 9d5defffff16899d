// The top-level graph: its children and policies, the combined progress, and whole runs on
// generated acquisitions through the stand-in feature finders into the MGF file and the
// feature file.

#include "acquisitions.hpp"

#include "vexo/zarn/algos/testing/mgf_reader.hpp"
#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace vexo::zarn;
using vexo::nupf::EventPolicy;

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

std::string scalar(const std::string& file, const std::string& sql) {
    CppSQLite3DB db;
    db.open(file);
    auto q = db.execQuery(sql);
    return q.eof() ? "<none>" : q.fieldValue(0);
}

/// A doubly charged component over two peaks and one free peak.
void fillSpectrum(vexo::algorithm::MsDeconvolutionCompoundList& list) {
    namespace alg = vexo::algorithm;
    auto table = std::make_shared<alg::MsDeconvolutionPeakTable>();
    table->push_back(300.0, std::uint64_t{0}, 1000.0f, 0.0, 0.0, 0.0);
    table->push_back(300.5, std::uint64_t{1}, 500.0f, 0.0, 0.0, 0.0);
    table->push_back(200.0, std::uint64_t{2}, 80.0f, 0.0, 0.0, 0.0);
    for (std::uint64_t i = 0; i < 3; ++i) list.peaks.push_back({table, i});
    alg::MsDeconvolutionCompound compound;
    alg::MsDeconvolutionComponent component;
    component.charge = 2;
    component.peaks.push_back({table, 0});
    component.peaks.push_back({table, 1});
    component.mainPeakIdx = 0;
    compound.components.push_back(component);
    list.add(compound);
    list.adductMz = 1.00782503207;
}

/// One compound per generated precursor (all peaks of the worked example), then the
/// MS/MS reader's end marker.
template <class FF>
StandInContent<FF> contentFor(const std::vector<std::uint64_t>& precursorIds) {
    StandInContent<FF> content;
    for (const auto id : precursorIds) {
        vexo::algorithm::PrecursorInfo p(id, 10.0 + static_cast<double>(id), 30.0, 2, 500.0, 500.0, 0.0, {499.0, 501.0},
                                         1);
        content.precursors.push_back(p);
        ZarnCompound c;
        fillSpectrum(c.compounds);
        c.precursorInfo = p;
        content.compounds.push_back(std::move(c));
    }
    content.compounds.emplace_back();
    return content;
}

template <class FF>
void runWholeGraph(const vexo::zarn::testing::GeneratedAcquisition& acquisition, std::int32_t mode,
                   const std::vector<std::uint64_t>& precursorIds) {
    TopLevelZarnWorkflow top(false, mode);
    auto& finder =
        dynamic_cast<StandInFeatureFinder<FF>&>(top.getChildByName(mode == 0 ? "ZarnWorkflow" : "MerleWorkflow"));
    finder.content = [&](const vexo::io::MsInputInfo&) { return contentFor<FF>(precursorIds); };
    auto set = top.getParameters();
    set.setParameterValue("analysisDirectory", acquisition.directory);
    set.setParameterValue("MsmsSqliteOutput.enable", true);
    top.setParameters(set);
    top.startExecution();
    top.joinAndMaybeRethrow();
    top.finishOutputs();
    EXPECT_LE(top.getProgress(), 0.95);
    for (auto event = top.tryPopEvent(); event; event = top.tryPopEvent()) ADD_FAILURE() << *event;
}

TEST(TopLevelGraph, IonMobilityRunWritesTheFeatureFileAndTheMgfFile) {
    const auto acquisition = vexo::zarn::testing::timsAcquisition(true);
    std::vector<std::uint64_t> ids;
    for (const auto& p : acquisition.tims.precursors) ids.push_back(static_cast<std::uint64_t>(p.id));
    ASSERT_FALSE(ids.empty());
    runWholeGraph<FeatureFinder4d>(acquisition, 1, ids);

    const std::string features = acquisition.directory + "/Sample_A.d.features";
    EXPECT_EQ(scalar(features, "SELECT COUNT(*) FROM Precursor"), std::to_string(ids.size()));
    EXPECT_EQ(scalar(features, "SELECT COUNT(*) FROM MsmsPeaklist"), std::to_string(ids.size()));
    EXPECT_EQ(scalar(features,
                     "SELECT COUNT(*) FROM MsmsPeaklistToPrecursor l JOIN Precursor p ON p.Id = "
                     "l.PrecursorId"),
              std::to_string(ids.size()));
    EXPECT_EQ(scalar(features, "SELECT COUNT(*) FROM DeisotopedChargeState"), std::to_string(ids.size()));
    EXPECT_EQ(scalar(features, "PRAGMA integrity_check"), "ok");
    const auto blocks = vexo::zarn::testing::readMgfFile(acquisition.directory + "/Sample_A.mgf");
    ASSERT_EQ(blocks.size(), ids.size());
    std::set<std::string> scans, expected;
    for (const auto& b : blocks) scans.insert(b.value("SCANS"));
    for (const auto id : ids) expected.insert(std::to_string(id));
    EXPECT_EQ(scans, expected);
}

TEST(TopLevelGraph, LcmsRunWritesTheFeatureFileAndTheMgfFile) {
    const auto acquisition = vexo::zarn::testing::ruvAcquisition(2);
    runWholeGraph<FeatureFinder3d>(acquisition, 0, {1, 2, 3});
    EXPECT_EQ(scalar(acquisition.directory + "/Sample_A.d.features", "SELECT COUNT(*) FROM MsmsPeaklist"), "3");
    EXPECT_EQ(vexo::zarn::testing::readMgfFile(acquisition.directory + "/Sample_A.mgf").size(), 3u);
}

TEST(TopLevelGraph, OnlyTheEndMarkerLeavesBothMsmsOutputsUntouched) {
    const auto acquisition = vexo::zarn::testing::timsAcquisition(false);
    runWholeGraph<FeatureFinder4d>(acquisition, 1, {});
    EXPECT_EQ(scalar(acquisition.directory + "/Sample_A.d.features", "SELECT COUNT(*) FROM MsmsPeaklist"), "0");
    EXPECT_FALSE(boost::filesystem::exists(acquisition.directory + "/Sample_A.mgf"));
}

}  // namespace
