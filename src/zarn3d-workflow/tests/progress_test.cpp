// The overall progress of the 3d feature finder: weighing, throttling, registration errors.
#include "vexo/zarn/zarn3d-workflow/zarn_progress_reporter.hpp"

#include "vexo/nupf/core/taggable.hpp"
#include "vexo/nupf/core/workflow.hpp"
#include "vexo/nupf/nodes/function_node.hpp"
#include "vexo/nupf/testkit/testkit.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <boost/any.hpp>

namespace vexo::zarn {
namespace {

using nupf::testkit::RecordingWorkflow;
using nupf::testkit::TestTopLevel;

/// A reporter owned by a plain node inside a recording workflow, with a hand-driven clock and
/// items numbered by their "n" tag.
struct Rig {
    // The children's names matter: receiveProgress() is given a sender name, and report() passes
    // the same names as literals. The clock lambda reads this object's own time, so a Rig must not
    // be copied or moved.
    Rig() {
        auto node = std::make_unique<Owner>(top, "ZarnWorkflow");
        // The raw pointer is taken before the move, after which the parent owns the node and the
        // local pointer is empty.
        owner = node.get();
        parent.addChild(std::move(node));
        owner->setClock([this] { return now; });
        owner->setProgressNumberFunction(number);
        owner->setProgressNumberFunctionMsms(number);
        ms = &parent.addChild(std::make_unique<Reporting>(top, "Ms"));
        msms = &parent.addChild(std::make_unique<Reporting>(top, "MSMSDeisotopingAlgo"));
    }
    // Workflow is the first base, so that the node part is already constructed when *this is
    // handed to the reporter.
    struct Owner : nupf::Workflow, ZarnProgressReporter {
        Owner(nupf::ITopLevelWorkflow& t, const std::string& name)
            : Workflow(t, name), ZarnProgressReporter(*this, name) {}
    };
    // A node that is also a ProgressReporter, which registration demands; the plain function node
    // in the last test is refused for lacking this.
    struct Reporting : nupf::Workflow, nupf::ProgressReporter {
        using Workflow::Workflow;
    };
    static std::uint64_t number(const nupf::Taggable& item) {
        return boost::any_cast<std::uint64_t>(item.getTagAny("n"));
    }
    // Moves the clock first and reports afterwards, so the time is the gap since the previous
    // report. The clock counts 1e7 ticks per second: 0.2 s adds 2,000,000.
    void report(const std::string& sender, std::uint64_t n, double fraction, double seconds) {
        now += static_cast<std::int64_t>(seconds * 1e7);
        nupf::Taggable item;
        item.setTagAny("n", boost::any(n));
        owner->receiveProgress(sender, item, fraction);
    }
    std::vector<double> sent() const {
        std::vector<double> totals;
        for (const auto& [name, total] : parent.reports()) totals.push_back(total);
        return totals;
    }

    TestTopLevel top{"ProgressTop"};
    RecordingWorkflow parent{top, "Parent"};
    Owner* owner = nullptr;
    nupf::Node* ms = nullptr;
    nupf::Node* msms = nullptr;
    std::int64_t now = 0;
};

TEST(ZarnProgressReporter, HalfTheMsFractionThenTheMsmsShare) {
    Rig rig;
    rig.owner->addProgressNodeMs(*rig.ms, 1.0);
    rig.owner->setProgressNodeMsms(*rig.msms);
    rig.owner->setNumberMsmsSpectra(200);
    rig.report("Ms", 0, 0.6, 0.2);
    EXPECT_EQ(rig.sent(), std::vector<double>{0.3});
    rig.report("Ms", 0, 1.0, 0.05);  // within 0.1 s: stored, not sent
    EXPECT_EQ(rig.sent().size(), 1u);
    rig.report("MSMSDeisotopingAlgo", 50, 1.0, 0.2);
    EXPECT_EQ(rig.sent(), (std::vector<double>{0.3, 0.625}));
    // Enough time has passed for sending, so it is the unknown name alone that keeps this report
    // out.
    rig.report("Unregistered", 0, 1.0, 0.2);
    EXPECT_EQ(rig.sent().size(), 2u);
}

TEST(ZarnProgressReporter, StepsOfMoreThanOneHundredth) {
    Rig rig;
    rig.owner->addProgressNodeMs(*rig.ms, 1.0);
    rig.report("Ms", 0, 0.60, 0.05);  // within 0.1 s of construction
    EXPECT_TRUE(rig.sent().empty());
    rig.report("Ms", 0, 0.60, 0.1);
    // The step is measured from the last total sent: 0.305 is only 0.005 above 0.3 and is held
    // back, while 0.311 is 0.011 above it and goes out. Measured from 0.305 it would not.
    rig.report("Ms", 0, 0.61, 0.2);   // 0.305
    rig.report("Ms", 0, 0.622, 0.2);  // 0.311
    EXPECT_EQ(rig.sent(), (std::vector<double>{0.3, 0.311}));
}

// No MS/MS count is set, so that half counts as finished and gives 0.5. The node is registered for
// both paths, and its 0.2 must not enter the MS half, which would make 0.6.
TEST(ZarnProgressReporter, NoSpectraCountAsDoneAndMsmsNameWins) {
    Rig rig;
    rig.owner->addProgressNodeMs(*rig.msms, 1.0);
    rig.owner->setProgressNodeMsms(*rig.msms);
    rig.report("MSMSDeisotopingAlgo", 3, 0.2, 0.2);
    EXPECT_EQ(rig.sent(), std::vector<double>{0.5});
}

TEST(ZarnProgressReporter, RegistrationAndResetErrors) {
    Rig rig;
    rig.owner->addProgressNodeMs(*rig.ms, 1.0);
    rig.owner->addProgressNodeMs(*rig.ms, 2.0);
    rig.report("Ms", 0, 1.0, 0.2);
    EXPECT_EQ(rig.sent(), std::vector<double>{0.5});  // the first weight stays
    rig.owner->setProgressNodeMsms(*rig.msms);
    EXPECT_EQ(testing::messageOf<std::runtime_error>([&] { rig.owner->setProgressNodeMsms(*rig.msms); }),
              "Only ONE msms-processing node must be REGISTERED to count how many msms spectra have been processed.");
    nupf::FunctionNode<nupf::TypeList<int>, nupf::TypeList<int>> plain(
        rig.top, [](const auto& i) { return i; }, "Plain");
    EXPECT_EQ(testing::messageOf<std::runtime_error>([&] { rig.owner->addProgressNodeMs(plain, 1.0); }),
              "Trying to add node that isn't a ProgressReporter.");

    // Has neither number function, and no node is registered, yet reset() already insists on both.
    // The MS function is checked first, so the second message appears only once that one is set.
    Rig::Owner bare(rig.top, "Bare");
    EXPECT_EQ(testing::messageOf<std::runtime_error>([&] { bare.reset(); }),
              "For averaging progress of > 1 node on ms processing path you need to setProgressNumberFunction() for "
              "that path type.");
    bare.setProgressNumberFunction(Rig::number);
    EXPECT_EQ(testing::messageOf<std::runtime_error>([&] { bare.reset(); }),
              "For averaging progress on msms processing path you need to setProgressNumberFunction() for that path "
              "type.");
}

}  // namespace
}  // namespace vexo::zarn
