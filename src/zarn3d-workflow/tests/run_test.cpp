// "ZarnWorkflow" running on small generated acquisitions: one compound per MS/MS spectrum, the
// MS outputs, time statistics, trace records, the in-flight limit and one acquisition per object.
#include "run_fixture.hpp"

#include "vexo/zarn/zarn3d-ms-workflow/zarn_ms_workflow.hpp"

#include "vexo/nupf/testkit/testkit.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

namespace vexo::zarn {
namespace {

using testing3d::RuvSet;
using testing3d::ZarnRun;

bool exists(const std::string& path) { return boost::filesystem::exists(path); }

// Looks only at the directory itself, not below it, and throws if it does not exist.
std::size_t featureFiles(const std::string& directory) {
    std::size_t n = 0;
    for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
        n += it->path().extension() == ".features" ? 1 : 0;
    }
    return n;
}

// Marks aborting events in the name, so that one comparison checks the names, their order and
// whether each ended the run.
std::vector<std::string> eventNames(const std::vector<nupf::CoreEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name + (e.abortFlag ? " [abort]" : ""));
    return names;
}

TEST(ZarnWorkflowRun, OneCompoundPerSpectrumWithTraces) {
    RuvSet set("small");
    const int n = set.msmsSpectra();
    ASSERT_GT(n, 0);
    // The other runs in these tests use "Top"; this one takes the trace name because it also
    // checks the begin, end and join records.
    ZarnRun run(nupf::testkit::traceTopName, {set.input()});
    // run() derives the repeat counts from the description and not from the manifest, so the two
    // have to agree before the results mean anything.
    ASSERT_EQ(static_cast<int>(run.inputs[0].numberMsmsSpectra), n);
    nupf::testkit::LogCapture log;
    run.run();
    EXPECT_EQ(eventNames(run.events), std::vector<std::string>{});
    const auto compounds = run.compounds();
    EXPECT_EQ(static_cast<int>(compounds.size()), n);
    // Not every spectrum needs a matching feature; one compound with features is enough to show
    // that the MS results reached the MS/MS path.
    std::size_t withFeatures = 0;
    for (const auto& c : compounds) withFeatures += c.assignedFeatures3d.empty() ? 0 : 1;
    EXPECT_GT(withFeatures, 0u);
    EXPECT_EQ(static_cast<int>(run.workflow->numProcessedItems()), n);
    // The MS part handles the whole acquisition as one item, whereas the outer workflow counts one
    // item for each MS/MS spectrum.
    EXPECT_EQ(run.workflow->getChildByName("Ms").numProcessedItems(), 1u);
    EXPECT_EQ(featureFiles(set.directory), 1u);
    const std::string densityView = set.directory + "/DensViewDenoised.ovu";
    ASSERT_TRUE(exists(densityView));
    EXPECT_EQ(boost::filesystem::file_size(densityView), set.densityViewSize());

    const std::string text = log.text();
    std::smatch begin;
    // Captures the node and item text of the first "begin" record of Clustering up to the end of
    // its line. The same text must then follow "end" exactly once, which ties both records to one
    // item.
    ASSERT_TRUE(std::regex_search(text, begin,
                                  std::regex("begin: (Node 'Clustering', Input Item 0x[0-9a-f]+\\.[0-9]+[^\\n]*)")));
    EXPECT_EQ(log.count("  end: " + begin[1].str()), 1u);
    EXPECT_TRUE(std::regex_search(text, std::regex("JoinNode '[^']+': input item #0 = 0x[0-9a-f]+\\.[0-9]+, ")));
}

TEST(ZarnWorkflowRun, WithoutMsmsNoCompoundButTheMsOutputs) {
    // No MS/MS spectra are generated, so n is 0 and the MS path has to finish its files without
    // any help from the other path.
    RuvSet set("ms1only", [](ruvsynth::Scenario& s) { s.msmsTopN = 0; });
    ZarnRun run("Top", {set.input()});
    run.run();
    EXPECT_TRUE(run.compounds().empty());
    EXPECT_EQ(eventNames(run.events), std::vector<std::string>{});
    EXPECT_EQ(featureFiles(set.directory), 1u);
    EXPECT_TRUE(exists(set.directory + "/DensViewDenoised.ovu"));
}

TEST(ZarnWorkflowRun, SinksThatNeverSignalStopReadingAtFifty) {
    // Seventy MS1 spectra with one MS/MS spectrum each go well past the limit of fifty.
    RuvSet set("limit", [](ruvsynth::Scenario& s) { s.ms1Spectra = 70; });
    ASSERT_GT(set.msmsSpectra(), 50);
    // Passing false leaves the limiter unconnected, so no place is ever freed. After fifty spectra
    // nothing more can move, the graph ends, and the source reports its unread rest as an aborting
    // event.
    ZarnRun run("Top", {set.input()}, false);
    run.run();
    EXPECT_EQ(run.compounds().size(), 50u);
    EXPECT_EQ(eventNames(run.events), std::vector<std::string>{"ZarnWorkflow.MsmsSource.UnfinishedItems [abort]"});
}

/// Sets the MS/MS count the run is set up for, with both repeat counts.
void expectSpectra(nupf::ParameterSet& s, int n) {
    // The three keys have to change together, just as setRunParameters() sets them from one n;
    // otherwise the source and the repeaters would work with different counts.
    for (const char* key : {"numberMsmsSpectra", "RepeatClusters.N", "RepeatInputData.N"}) {
        s.setParameterValue(std::string("ZarnWorkflow.") + key, boost::any(n));
    }
}

TEST(ZarnWorkflowRun, MsmsSpectraAgainstWhatTheRunExpects) {
    struct Case {
        const char* name;
        // Receives the acquisition as well, because the case with the missing file needs a path
        // inside that set's scratch directory.
        std::function<void(nupf::ParameterSet&, const RuvSet&)> adjust;
        std::vector<std::string> events;
        std::size_t compounds;
        std::optional<std::uint8_t> secondMode = {};  // of the generated MS/MS spectra
    };
    const Case cases[] = {
        {"no acquisition for the MS/MS source",
         [](nupf::ParameterSet& s, const RuvSet& set) {
             // Only the MS/MS source is pointed at the missing file; the input description still
             // names the real acquisition.
             s.setParameterValue("ZarnWorkflow.MsmsSource.filename",
                                 boost::any(set.scratch.file("gone.d/analysis.ruv")));
         },
         {"ZarnWorkflow.MsmsSource.FileDoesntExist [abort]"},
         0},
        {"more spectra than the run is set up for",
         [](nupf::ParameterSet& s, const RuvSet&) { expectSpectra(s, 3); },
         {"ZarnWorkflow.MsmsSource.MsmsReaderError [abort]"},
         0},
        // The surplus repeat copies wait in the joins unreported; the run still ends.
        {"fewer spectra than the run is set up for",
         [](nupf::ParameterSet& s, const RuvSet&) { expectSpectra(s, 7); },
         {},
         5},
        {"MS/MS spectra in two acquisition modes",
         [](nupf::ParameterSet&, const RuvSet&) {},
         {"ZarnWorkflow.MsmsSource.UnsuitableData [abort]"},
         0,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has five MS/MS spectra, so the counts 3 and 7 lie on either side. With 7 the
        // run yields five compounds and no event.
        RuvSet set("expected", [&](ruvsynth::Scenario& s) {
            s.ms1Spectra = 5;
            s.msmsSecondAcquisitionMode = c.secondMode;
        });
        ASSERT_EQ(set.msmsSpectra(), 5);
        ZarnRun run("Top", {set.input()});
        run.run([&](nupf::ParameterSet& s) { c.adjust(s, set); });
        EXPECT_EQ(run.compounds().size(), c.compounds);
        EXPECT_EQ(eventNames(run.events), c.events);
    }
}

// Both descriptions enter the same workflow object. The second one would activate a repeater
// again, and the exception has to come out of run() instead of compounds being mixed silently.
TEST(ZarnWorkflowRun, OneAcquisitionPerObject) {
    RuvSet set("twice");
    ZarnRun run("Top", {set.input(), set.input()});
    EXPECT_EQ(testing::messageOf<std::runtime_error>([&] { run.run(); }),
              "RepeaterNode can only be activated once (NuPF V2 limitation)");
}

TEST(ZarnWorkflowRun, SkippingTheGatheringFailsTheRun) {
    RuvSet set("skip");
    ZarnRun run("Top", {set.input()});
    // Skipping would mean passing the input on as the output, which cannot work for a node whose
    // types differ. Setting the key is accepted; the error comes from the run.
    EXPECT_EQ(testing::messageOf<std::runtime_error>([&] {
                  run.run([](nupf::ParameterSet& s) {
                      s.setParameterValue("ZarnWorkflow.Ms.GatherZarnResult.skip_computation", boost::any(true));
                  });
              }),
              "can not skip node, where input_typelist is not equal output_typelist");
}

// Counts the features of two different acquisitions, first each in its own run and then both in
// one. State shared between the items would shift features from one to the other and change the
// counts.
TEST(ZarnMsWorkflowRun, TwoAcquisitionsInOneRunNeverMix) {
    RuvSet few("few", [](ruvsynth::Scenario& s) { s.drawnCompounds = 2; });
    RuvSet many("many", [](ruvsynth::Scenario& s) {
        s.drawnCompounds = 12;
        s.ms1Spectra = 30;
    });
    using Source = nupf::testkit::ItemListSource<nupf::TypeList<io::MsInputInfo>>;
    using Sink = nupf::testkit::ItemCollector<nupf::TypeList<ZarnMsResult3d>>;
    // Builds a new top level for each call, so no run can influence the next. Runs only the MS
    // workflow, which has no repeater limit in the way of a second acquisition.
    const auto featuresOf = [](std::vector<io::MsInputInfo> inputs) {
        nupf::testkit::TestTopLevel top("Top");
        std::vector<Source::Item> items;
        for (const auto& info : inputs) {
            items.push_back(nupf::testkit::makeItem<Source::Item>({}, std::make_shared<io::MsInputInfo>(info)));
        }
        auto& source = top.addChild(std::make_unique<Source>(top, "Input", items));
        auto& ms = top.addChild(std::make_unique<ZarnMsWorkflow>(top, "Ms"));
        auto& sink = top.addChild(std::make_unique<Sink>(top, "Sink"));
        nupf::makeEdge<0, 0>(&source, &ms);
        nupf::makeEdge<0, 0>(&ms, &sink);
        top.configureAndRun([](nupf::ParameterSet& set) {
            set.setParameterValue("Ms.ClusterDeisotoping.polarity", boost::any(std::string("positive")));
            set.setParameterValue("Ms.ReadMsData.enableDenoising", boost::any(false));
            set.setParameterValue("Ms.Clustering.minClusterSize", boost::any(2));
            set.setParameterValue("Ms.ClusterDeisotoping.minClusterSize", boost::any(2));
            // Fills only keys that are still unset, so it has to follow the explicit values.
            testing3d::fillRequiredDefaults(set);
        });
        std::vector<std::size_t> counts;
        for (const auto& item : sink.items()) counts.push_back(std::get<0>(item.getData())->features.size());
        // Two acquisitions may finish in either order; sorting makes the result independent of
        // that.
        std::sort(counts.begin(), counts.end());
        return counts;
    };
    const auto alone = featuresOf({few.input()});
    const auto aloneMany = featuresOf({many.input()});
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(aloneMany.size(), 1u);
    // With equal counts the comparison below could not tell one acquisition's result from the
    // other's.
    ASSERT_NE(alone[0], aloneMany[0]);
    std::vector<std::size_t> expected{alone[0], aloneMany[0]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(featuresOf({few.input(), many.input()}), expected);
}

}  // namespace
}  // namespace vexo::zarn
