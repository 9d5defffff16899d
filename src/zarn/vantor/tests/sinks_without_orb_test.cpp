// The host-suite sinks in a process whose ORB holder is empty, as in the command-line program.

#include "vexo/zarn/vantor/announce_result_output.hpp"
#include "vexo/zarn/vantor/calibration_result_output.hpp"
#include "vexo/zarn/vantor/vantor_features_output.hpp"
#include "vexo/zarn/vantor/vantor_msms_output.hpp"

#include "calibration_results.hpp"
#include "feature_maps.hpp"
#include "msms_compounds.hpp"
#include "sink_runner.hpp"

#include <vexo/nupf/nodes/sink_node.hpp>
#include <vexo/nupf/testkit/flow_helpers.hpp>
#include <vexo/testing/test_top_level.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vexo;
using ::testing::EndsWith;

using InputItem = nupf::typelist::item_t<nupf::TypeList<io::MsInputInfo>>;

// Only the file name is set; the other members of the description keep their default values.
io::MsInputInfo input(const std::string& fileName) {
    io::MsInputInfo info;
    info.fileName = fileName;
    return info;
}

// Wires one source with a single input to the announcing sink by hand, so that a test can still
// read the events and the cancel count from top after the run. The nodes are handed to top as
// unique_ptr, so source and sink are plain pointers that must not be used once top is gone.
struct AnnounceGraph {
    AnnounceGraph() {
        source = &top.addChild(std::make_unique<nupf::testkit::ItemListSource<nupf::TypeList<io::MsInputInfo>>>(
            top, "Inputs",
            std::vector<InputItem>{
                InputItem(std::make_tuple(std::make_shared<io::MsInputInfo>(input("/data/run 1.d/analysis.wmx"))))}));
        sink =
            &top.addChild(std::make_unique<nupf::SinkNode<zarn::AnnounceResultOutput, 1>>(top, "AnnounceVantorOutput"));
        // Ties this event to aborting the workflow; the first test checks the effect through
        // abortFlag and cancelCalls.
        sink->setEventPolicy("AnnounceResultError", nupf::EventPolicy::AbortWorkflow);
        // Joins output port 0 of the source to input port 0 of the sink.
        nupf::makeEdge<0, 0>(source, sink);
    }
    vexo::testing::TestTopLevel top{"Top"};
    nupf::testkit::ItemListSource<nupf::TypeList<io::MsInputInfo>>* source;
    nupf::SinkNode<zarn::AnnounceResultOutput, 1>* sink;
};

// One input gives exactly one event, and its detail must be the client's own message, word for
// word.
TEST(AnnounceResultOutputWithoutOrb, ReportsTheClientFailureAndAbortsTheRun) {
    AnnounceGraph graph;
    graph.top.configureAndRun(
        [](nupf::ParameterSet& set) { set.setParameterValue("AnnounceVantorOutput.taskId", std::string("T")); });
    const auto events = graph.top.drainEvents();
    // ASSERT rather than EXPECT, because the lines below index events[0] and must not run on an
    // empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("AnnounceResultError"));
    EXPECT_EQ(events[0].detail, "ORB has not yet been initialized");
    EXPECT_TRUE(events[0].abortFlag);
    // A lower bound, so the test holds also when the abort cancels the run more than once.
    EXPECT_GE(graph.top.cancelCalls.load(), 1);
}

// The refusal has to leave configureAndRun as an exception, not as an event. FAIL() is reached
// only when the call returns normally.
TEST(AnnounceResultOutputWithoutOrb, EmptyTaskIdIsRefusedWhenParametersAreSet) {
    AnnounceGraph graph;
    try {
        graph.top.configureAndRun(
            [](nupf::ParameterSet& set) { set.setParameterValue("AnnounceVantorOutput.taskId", std::string()); });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can not accept empty taskId!");
    }
}

// Three features are enough to make the sink ask for its client; the same setup with an empty map
// is the counterpart below.
TEST(VantorFeaturesOutputWithoutOrb, ReportsTheClientFailure) {
    using Sink = zarn::VantorFeaturesOutput<algorithm::LcmsClusterTable>;
    const auto events = zarn::testing::runSink<Sink, 0>(
        "FeaturesVantorOutput", "OutputFeaturesError",
        std::vector{zarn::testing::makeFeatureMap<zarn::testing::TestMap3d>(3)},
        [](nupf::ParameterSet& set) { set.setParameterValue("FeaturesVantorOutput.taskId", std::string("T")); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("OutputFeaturesError"));
    EXPECT_EQ(events[0].detail, "ORB has not yet been initialized");
    EXPECT_TRUE(events[0].abortFlag);
}

// The ORB holder is just as empty here, so a run without events shows that the client is not asked
// for when there is nothing to send.
TEST(VantorFeaturesOutputWithoutOrb, EmptyMapNeedsNoClient) {
    using Sink = zarn::VantorFeaturesOutput<algorithm::LcmsClusterTable>;
    const auto events = zarn::testing::runSink<Sink, 0>(
        "FeaturesVantorOutput", "OutputFeaturesError",
        std::vector{zarn::testing::makeFeatureMap<zarn::testing::TestMap3d>(0)},
        [](nupf::ParameterSet& set) { set.setParameterValue("FeaturesVantorOutput.taskId", std::string("T")); });
    EXPECT_TRUE(events.empty());
}

// Each case spoils one parameter and keeps the other valid: an empty taskId with chunk size 100,
// then taskId "T" with chunk size 0. A refusal can therefore be put down to that one value.
TEST(VantorFeaturesOutputWithoutOrb, ParametersAreChecked) {
    using Sink = zarn::VantorFeaturesOutput<algorithm::TimsClusterTable>;
    const std::pair<std::string, int> cases[] = {{"", 100}, {"T", 0}};
    for (const auto& [taskId, chunkSize] : cases) {
        // The call sits in a lambda because the preprocessor would take the comma in <Sink, 0> as
        // a separator between the arguments of EXPECT_THROW.
        const auto run = [&] {
            zarn::testing::runSink<Sink, 0>("FeaturesVantorOutput", "OutputFeaturesError",
                                            std::vector{zarn::testing::makeFeatureMap<zarn::testing::TestMap4d>(1)},
                                            [&](nupf::ParameterSet& set) {
                                                set.setParameterValue("FeaturesVantorOutput.taskId", taskId);
                                                set.setParameterValue("FeaturesVantorOutput.chunkSize", chunkSize);
                                            });
        };
        // Accepts any standard exception and prints the pair, so a failure names the case it
        // belongs to.
        EXPECT_THROW(run(), std::exception) << taskId << " " << chunkSize;
    }
}

using MsmsSink = zarn::VantorMsmsOutput<zarn::testing::TestCompound>;

// Sends two spectra through the sink with the given switch and task id. Exceptions from setting
// the parameters pass through to the caller, which the last MS/MS test depends on.
std::vector<nupf::CoreEvent> runMsms(bool enable, const std::string& taskId) {
    return zarn::testing::runSink<MsmsSink, 1>(
        "MsmsVantorOutput", "OutputMsmsError",
        std::vector{zarn::testing::simpleSpectrum(1), zarn::testing::simpleSpectrum(2)}, [&](nupf::ParameterSet& set) {
            set.setParameterValue("MsmsVantorOutput.enable", enable);
            set.setParameterValue("MsmsVantorOutput.taskId", taskId);
        });
}

// The empty taskId is deliberate: with the switch off it must be accepted, whereas the same id is
// refused once the sink is enabled.
TEST(VantorMsmsOutputWithoutOrb, DisabledSinkTakesEveryItemWithoutAClient) { EXPECT_TRUE(runMsms(false, "").empty()); }

TEST(VantorMsmsOutputWithoutOrb, EnabledSinkReportsTheClientFailure) {
    const auto events = runMsms(true, "T");
    // Two spectra enter, so a second event is allowed; only the first one is examined.
    ASSERT_GE(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("OutputMsmsError"));
    EXPECT_EQ(events[0].detail, "ORB has not yet been initialized");
    EXPECT_TRUE(events[0].abortFlag);
}

// Differs from the disabled run only in the switch, which shows that the task id is checked only
// for an enabled sink.
TEST(VantorMsmsOutputWithoutOrb, EnabledSinkNeedsATaskId) {
    try {
        runMsms(true, "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can not accept empty taskId!");
    }
}

// This sink takes two payloads per item, the description and the calibration result, so the input
// is a tuple of shared pointers instead of a single value. A default-constructed result is enough
// to reach the client.
TEST(CalibrationResultOutputWithoutOrb, ReportsTheClientFailure) {
    using Sink = zarn::CalibrationResultOutput<zarn::testing::TestCalibrationResult>;
    const auto events = zarn::testing::runSinkTuples<Sink, 0>(
        "CalibrationVantorOutput", "CalibrationResultError",
        std::vector{std::make_tuple(std::make_shared<io::MsInputInfo>(input("a.d/analysis.wmx")),
                                    std::make_shared<zarn::testing::TestCalibrationResult>())},
        [](nupf::ParameterSet& set) { set.setParameterValue("CalibrationVantorOutput.taskId", std::string("T")); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("CalibrationResultError"));
    EXPECT_EQ(events[0].detail, "ORB has not yet been initialized");
}

}  // namespace
