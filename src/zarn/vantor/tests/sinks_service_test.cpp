// The host-suite sinks in their nodes against a real naming service and the test servant.

#include "vexo/zarn/vantor/announce_result_output.hpp"

#include <vexo/corba/corba_orb.hpp>
#include <vexo/nupf/nodes/sink_node.hpp>
#include <vexo/nupf/testkit/flow_helpers.hpp>
#include <vexo/testing/result_service_harness.hpp>
#include <vexo/testing/test_top_level.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vexo;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// One naming service per test process: the ORB reads its "NameService" reference once.
struct Services {
    vexo::testing::NamingServiceProcess naming;
    vexo::testing::ServantProcess servant{naming, 20};
};
Services* services = nullptr;

class HarnessEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        services = new Services;
        CORBA::ORB_var previous = corba::exchangeOrb(vexo::testing::initClientOrb(services->naming.corbaloc()));
    }
    void TearDown() override {
        delete services;
        services = nullptr;
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HarnessEnvironment);

using InputList = nupf::testkit::ItemListSource<nupf::TypeList<io::MsInputInfo>>;
using InputItem = InputList::Item;

std::vector<nupf::CoreEvent> runAnnounce(const std::string& taskId, std::size_t inputs) {
    vexo::testing::TestTopLevel top("Top");
    std::vector<InputItem> items;
    for (std::size_t i = 0; i < inputs; ++i) {
        auto info = std::make_shared<io::MsInputInfo>();
        info->fileName = "/data/run" + std::to_string(i) + ".d/analysis.wmx";
        items.emplace_back(std::make_tuple(info));
    }
    auto* source = &top.addChild(std::make_unique<InputList>(top, "Inputs", items));
    auto* sink = &top.addChild(std::make_unique<nupf::SinkNode<zarn::AnnounceResultOutput, 1>>(top, "AnnounceVantorOutput"));
    sink->setEventPolicy("AnnounceResultError", nupf::EventPolicy::AbortWorkflow);
    nupf::makeEdge<0, 0>(source, sink);
    top.configureAndRun([&](nupf::ParameterSet& set) { set.setParameterValue("AnnounceVantorOutput.taskId", taskId); });
    return top.drainEvents();
}

TEST(AnnounceResultOutputService, OneAnnouncementPerInput) {
    services->servant.clearRecords();
    EXPECT_TRUE(runAnnounce("T-\xc3\xbc", 2).empty());
    EXPECT_THAT(services->servant.records(),
                ElementsAre("announceResult \"T-\xc3\xbc\"", "announceResult \"T-\xc3\xbc\""));
}

TEST(AnnounceResultOutputService, FailureReportedByTheServiceAbortsTheRun) {
    const auto events = runAnnounce("vantor-exception", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].name, EndsWith("AnnounceResultError"));
    EXPECT_EQ(events[0].detail, "Task refused: \xc3\xbc");
    EXPECT_TRUE(events[0].abortFlag);
}

}  // namespace
