// The top level with host-suite outputs: its twelve children and their policies, and whole runs
// of both modes on generated acquisitions against a real naming service and the test servant.

#include "acquisitions.hpp"

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/corba/corba_orb.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/result_service_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

namespace {

using namespace vexo::zarn;
using vexo::nupf::EventPolicy;

// One naming service per test process: the ORB reads its "NameService" reference once.
struct Services {
    // Declared before `servant`, whose initialiser uses it: members are built in declaration order
    // and destroyed in reverse, so the naming service is up before the servant starts and goes
    // away after it.
    vexo::testing::NamingServiceProcess naming;
    vexo::testing::ServantProcess servant{naming, 20};
};
// Null until `HarnessEnvironment::SetUp` has run and again after `TearDown`, so tests may
// dereference it but static initialisers may not. A plain global object would start both processes
// during static initialisation instead.
Services* services = nullptr;

class HarnessEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Must come before the ORB is created, because the client ORB is initialised with the
        // corbaloc of the naming service started here.
        services = new Services;
        // `exchangeOrb` hands back the ORB stored until now; the `_var` takes over that reference
        // and releases it at the end of the scope.
        CORBA::ORB_var previous = vexo::corba::exchangeOrb(vexo::testing::initClientOrb(services->naming.corbaloc()));
    }
    void TearDown() override {
        delete services;
        services = nullptr;
    }
};
// The initialiser is what registers the environment, so this happens before the tests are run.
// GoogleTest takes ownership of the object; it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HarnessEnvironment);

// UTF-8 bytes, with one character outside ASCII so that a wrong conversion on the way to the
// workflow or the servant shows: the two bytes C3 BC must become the single wide character U+00FC
// in `runWithHostSuite`.
const std::string kTask = "T-\xc3\xbc";  // "T-ü"

// The cast to a reference throws `std::bad_cast` if the node is not an event producer, so a wrong
// node type fails the test instead of yielding some policy.
EventPolicy policyOf(TopLevelZarnWorkflow& top, const std::string& node, const std::string& event) {
    return dynamic_cast<vexo::nupf::IEventProducer&>(top.getChildByName(node)).getEventPolicy(event);
}

TEST(TopLevelHostSuite, TwelveChildrenWithTheHostSuiteSinksAndTheirPolicies) {
    for (const std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        vexo::testing::LogCapture log;
        TopLevelZarnWorkflow top(true, mode);
        std::vector<std::string> names;
        for (const auto& child : top.children()) names.push_back(child->getName());
        // Has to be fatal: the iterator `names.begin() + 8` below is valid only if there are
        // enough names.
        ASSERT_EQ(names.size(), 12u);
        // Compares positions 8 to 11. `MsmsVantorOutput` is also the last of the nine children
        // without host-suite outputs, so the flag adds three nodes behind it: 9 + 3 = 12.
        EXPECT_EQ((std::vector<std::string>(names.begin() + 8, names.end())),
                  (std::vector<std::string>{"MsmsVantorOutput", "AnnounceVantorOutput", "CalibrationVantorOutput",
                                            "FeaturesVantorOutput"}));
        const std::vector<std::pair<std::string, std::string>> policies = {
            {"MsmsVantorOutput", "OutputMsmsError"},
            {"AnnounceVantorOutput", "AnnounceResultError"},
            {"CalibrationVantorOutput", "CalibrationResultError"},
            {"FeaturesVantorOutput", "OutputFeaturesError"}};
        for (const auto& [node, event] : policies) {
            EXPECT_EQ(policyOf(top, node, event), EventPolicy::AbortWorkflow) << node;
        }
    }
}

TEST(TopLevelHostSuite, TaskIdIsRequiredAndReachesTheFourSinks) {
    const std::vector<std::string> targets = {"FeaturesVantorOutput.taskId", "AnnounceVantorOutput.taskId",
                                              "CalibrationVantorOutput.taskId", "MsmsVantorOutput.taskId"};
    for (const std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        TopLevelZarnWorkflow top(true, mode);
        // All the checks below work on this set alone; it is never given back to `top`. Copying a
        // top-level value to the sinks' parameters must therefore happen inside
        // `setParameterValue`, not only in `setParameters`.
        auto set = top.getParameters();
        ASSERT_NE(set.findParameter("taskId"), nullptr);
        EXPECT_TRUE(set.findParameter("taskId")->isRequired());
        EXPECT_FALSE(set.isParameterSet("taskId"));
        for (const auto& key : targets) {
            EXPECT_FALSE(set.isParameterSet(key)) << key;  // a required source is not propagated
            EXPECT_TRUE(set.findParameter(key)->isHidden()) << key;
        }
        // Switched on but hidden: with host-suite outputs the sink is enabled without the user
        // being offered the choice.
        EXPECT_TRUE(set.getParameterValue<bool>("MsmsVantorOutput.enable"));
        EXPECT_TRUE(set.findParameter("MsmsVantorOutput.enable")->isHidden());
        EXPECT_EQ(set.getParameterValue<std::string>("MsmsVantorOutput.fillStrategy"), "topN");
        // Read before the top-level parameter is changed, so that the step from 150 to 3 shows the
        // sink's value following the top-level one.
        EXPECT_EQ(set.getParameterValue<double>("MsmsVantorOutput.fillNonDeconvolutedValue"), 150.0);
        set.setParameterValue("fillNonDeconvolutedValue", 3.0);
        EXPECT_EQ(set.getParameterValue<double>("MsmsVantorOutput.fillNonDeconvolutedValue"), 3.0);
        set.setParameterValue("taskId", kTask);
        for (const auto& key : targets) EXPECT_EQ(set.getParameterValue<std::string>(key), kTask) << key;
    }
}

TEST(TopLevelHostSuite, EmptyTaskIdIsRefusedWhenTheParametersAreSet) {
    const auto acquisition = vexo::zarn::testing::timsAcquisition(false);
    TopLevelZarnWorkflow top(true, 1);
    auto set = top.getParameters();
    // The directory and the finder settings are filled in as for a real run, which leaves the
    // empty task id as the thing to be refused.
    set.setParameterValue("analysisDirectory", acquisition.directory);
    vexo::zarn::testing::ionMobilitySettings(set);
    set.setParameterValue("taskId", std::string());
    const auto message = vexo::testing::messageOf<std::exception>([&] { top.setParameters(set); });
    EXPECT_THAT(message, ::testing::HasSubstr("Can not accept empty taskId!"));
}

vexo::zarn::testing::GeneratedAcquisition lcmsAcquisitionWithMsms() {
    vexo::zarn::testing::GeneratedAcquisition a;
    ruvsynth::Scenario s;
    s.noise = false;
    s.drawnCompounds = 50;
    s.ms1Spectra = 60;
    s.msmsTopN = 2;
    // The data lies below the path of `a.root`, so the whole struct is returned and callers hold
    // on to it while they use `directory`.
    a.directory = (a.root->path() / "Sample_A.d").string();
    ruvsynth::generate(s, a.directory);
    return a;
}

void settingsOf(std::int32_t mode, vexo::nupf::ParameterSet& set) {
    if (mode == 0) {
        vexo::zarn::testing::lcmsSettings(set);
    } else {
        vexo::zarn::testing::ionMobilitySettings(set);
        // Set after the shared settings, so that they cannot overwrite it. Only runs started
        // through `runWithHostSuite` get this value; the empty task id test calls
        // `ionMobilitySettings` directly.
        set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", true);
    }
}

/// Runs the whole graph under `taskId`; the workflow is destroyed before the events are returned,
/// so the last MS/MS chunk has been sent.
std::vector<vexo::nupf::CoreEvent> runWithHostSuite(const std::string& directory, std::int32_t mode,
                                                    const std::string& taskId) {
    std::vector<vexo::nupf::CoreEvent> events;
    TopLevelZarnWorkflow top(true, mode);
    auto set = top.getParameters();
    set.setParameterValue("analysisDirectory", directory);
    settingsOf(mode, set);
    set.setParameterValue("taskId", taskId);
    top.setParameters(set);
    // The wide text is known only for `kTask`; the refusal case passes another id.
    if (taskId == kTask) {
        EXPECT_EQ(top.taskId(), L"T-\u00fc");
    }
    top.startExecution();
    // The failure test depends on an aborted run getting through this call and the two output
    // calls without an exception, since its events are collected only after them.
    top.joinAndMaybeRethrow();
    top.finishOutputs();
    top.commitOutputs();
    // Copies the events out of the queue until it yields nothing, because `top` ends with this
    // function while the caller still needs them.
    for (auto event = top.tryPopEvent(); event; event = top.tryPopEvent()) events.push_back(*event);
    return events;
}

/// The operations the servant recorded, with the chunk numbers of the chunked ones.
std::vector<std::string> operations(const std::vector<std::string>& records) {
    // A record starting with `addFeaturesChunk` and containing `chunkNumber=2` becomes
    // "addFeaturesChunk 2"; one without a chunk number keeps the bare operation name.
    static const std::regex chunkNumber(R"(chunkNumber=(\d+))");
    std::vector<std::string> out;
    for (const auto& record : records) {
        std::string op = record.substr(0, record.find(' '));
        std::smatch m;
        if (std::regex_search(record, m, chunkNumber)) op += " " + m[1].str();
        out.push_back(op);
    }
    return out;
}

TEST(TopLevelHostSuite, BothModesSendEverythingUnderTheTaskId) {
    for (const std::int32_t mode : {1, 0}) {
        SCOPED_TRACE(mode);
        const auto acquisition = mode == 1 ? vexo::zarn::testing::timsAcquisition(true) : lcmsAcquisitionWithMsms();
        // The servant is shared by all tests of the process, so the counts below hold only if
        // records of earlier runs are dropped first.
        services->servant.clearRecords();
        for (const auto& event : runWithHostSuite(acquisition.directory, mode, kTask)) {
            EXPECT_FALSE(event.abortFlag) << event;
        }
        // Read only after `runWithHostSuite` has returned, when the workflow is gone and its last
        // MS/MS chunk is among the records.
        const auto records = services->servant.records();
        for (const auto& record : records) {
            // Each record has to begin with its operation, a space and the quoted task id, for
            // example `addAssignments "T-ü"`. `rfind` with position 0 tests for a prefix: it looks
            // at the start only.
            EXPECT_EQ(record.rfind(std::string(record.substr(0, record.find(' '))) + " \"" + kTask + "\"", 0), 0u)
                << record;
        }
        const auto ops = operations(records);
        std::map<std::string, int> counts;
        std::vector<std::string> featureOps, msmsOps;
        for (const auto& op : ops) {
            // Cuts the chunk number off again, so "addMsNChunk 1" and "addMsNChunk 2" count under
            // the same key.
            ++counts[op.substr(0, op.find(' '))];
            // Assignments and feature chunks share one list because their order relative to each
            // other is checked. MS/MS chunks get their own, as they may fall anywhere between
            // them.
            if (op.rfind("addAssignments", 0) == 0 || op.rfind("addFeaturesChunk", 0) == 0) featureOps.push_back(op);
            if (op.rfind("addMsNChunk", 0) == 0) msmsOps.push_back(op);
        }
        EXPECT_EQ(counts["announceResult"], 1);
        EXPECT_EQ(counts["addCalibrationInformation"], 1);
        // The top level asks for a new recalibration unless told otherwise.
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
            return r.rfind("addCalibrationInformation", 0) == 0 &&
                   r.find("recalibrationRequested=T,usedExistingCalibrationState=F,calibrationStateUuid=\"\"") !=
                       std::string::npos;
        }));
        EXPECT_EQ(counts["addAssignments"], 1);
        // One assignment call and at least one feature chunk; this also makes the access to
        // element 0 valid.
        ASSERT_GE(featureOps.size(), 2u);
        EXPECT_EQ(featureOps[0], "addAssignments");
        for (std::size_t i = 1; i < featureOps.size(); ++i) {
            // Chunks count from 1 without gaps or repeats. The assignment call occupies index 0,
            // so index and chunk number agree here, whereas the MS/MS list below needs `i + 1`.
            EXPECT_EQ(featureOps[i], "addFeaturesChunk " + std::to_string(i));
        }
        ASSERT_FALSE(msmsOps.empty());
        for (std::size_t i = 0; i < msmsOps.size(); ++i) {
            EXPECT_EQ(msmsOps[i], "addMsNChunk " + std::to_string(i + 1));
        }
        // Features and spectra, not only empty chunks.
        bool anyFeature = false, anySpectrum = false;
        for (const auto& record : records) {
            // A single chunk with content is enough; empty chunks are allowed beside it.
            anyFeature |= record.find("addFeaturesChunk") == 0 && record.find("features=[]") == std::string::npos;
            anySpectrum |= record.find("addMsNChunk") == 0 && record.find("spectra=[]") == std::string::npos;
        }
        EXPECT_TRUE(anyFeature);
        EXPECT_TRUE(anySpectrum);
    }
}

TEST(TopLevelHostSuite, AFailedAnnouncementAbortsTheRun) {
    const auto acquisition = vexo::zarn::testing::timsAcquisition(false);
    struct Case {
        const char* what;
        std::string taskId;
        bool withOrb;
        std::string detailStart;
        // The events that may carry the failure: without an ORB every host-suite sink fails, and
        // the first to fail aborts the run, possibly before the announcement is reached.
        std::vector<std::string> failing;
    };
    // In the first case the task id itself makes the test servant refuse `announceResult`. In the
    // second the id is the ordinary one and the failure comes from the nil ORB stored before the
    // run.
    const std::vector<Case> cases = {
        {"refused by the service",
         "vantor-exception:announceResult",
         true,
         "Task refused: \xc3\xbc",
         {"AnnounceVantorOutput.AnnounceResultError"}},
        {"no ORB stored",
         kTask,
         false,
         "ORB has not yet been initialized",
         {"AnnounceVantorOutput.AnnounceResultError", "CalibrationVantorOutput.CalibrationResultError",
          "FeaturesVantorOutput.OutputFeaturesError", "MsmsVantorOutput.OutputMsmsError"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services->servant.clearRecords();
        // Keeps the working ORB alive while a nil one is stored in its place; stays nil itself in
        // the case that leaves the ORB alone.
        CORBA::ORB_var stored;
        if (!c.withOrb) stored = vexo::corba::exchangeOrb(CORBA::ORB::_nil());
        const auto events = runWithHostSuite(acquisition.directory, 1, c.taskId);
        // Puts the ORB back before the fatal assertion below, which could otherwise leave the test
        // early and later tests without an ORB. `_retn()` gives up the reference without releasing
        // it, so `stored` does not release it a second time.
        if (!c.withOrb) CORBA::ORB_var nil = vexo::corba::exchangeOrb(stored._retn());
        // Under load another branch may report first (its own cancellation); the announcement's
        // event must be there, with the abort flag and the failure's text.
        const auto announced = std::find_if(events.begin(), events.end(), [&](const auto& event) {
            return std::find(c.failing.begin(), c.failing.end(), event.name) != c.failing.end();
        });
        // Fatal, because the iterator is dereferenced next.
        ASSERT_NE(announced, events.end());
        EXPECT_TRUE(announced->abortFlag);
        // Only the beginning is compared, so the detail may carry further text after it.
        EXPECT_EQ(announced->detail.rfind(c.detailStart, 0), 0u) << announced->detail;
        // The announcement and the features sink run on parallel branches: a features chunk
        // already on its way when the abort arrives may still be sent, so only the abort is checked.
    }
}

}  // namespace
