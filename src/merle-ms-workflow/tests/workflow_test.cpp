// The ion-mobility feature finder workflows: parameters, progress weights, and runs on small
// generated acquisitions (compounds per precursor, chunk limiting, events).

#include "merle_harness.hpp"

#include "vexo/nupf/parameters/parameter.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace vexo::zarn::merle {
namespace {

using testing::MerleHarness;

template <class T>
T valueOf(const nupf::ParameterSet& set, const std::string& key) {
    return set.getParameterValue<T>(key);
}

// Reads the parameters before any value is set. A default declared once on the outer workflow must
// show up at each inner key it is forwarded to.
TEST(MerleWorkflowParameters, DefaultsAreForwardedAndInnerValuesHidden) {
    MerleHarness h;
    const nupf::ParameterSet set = h.top.getParameters();
    const std::string w = "MerleWorkflow.";
    for (const char* key : {"Ms.ReadTimsData.rtMinInSeconds", "Ms.PrecursorInfoSource.rtMinInSeconds",
                            "Msms.MsmsSource.rtMinInSeconds"}) {
        EXPECT_EQ(valueOf<double>(set, w + key), 0.0) << key;
    }
    for (const char* key : {"Ms.ReadTimsData.rtMaxInSeconds", "Ms.PrecursorInfoSource.rtMaxInSeconds",
                            "Msms.MsmsSource.rtMaxInSeconds"}) {
        EXPECT_EQ(valueOf<double>(set, w + key), 1e11) << key;
    }
    EXPECT_EQ(valueOf<std::string>(set, w + "Ms.Clustering.mzToleranceUnit"), "Da");
    EXPECT_TRUE(valueOf<bool>(set, w + "Msms.MsmsSource.useAreaAsIntensity"));
    const std::string resolution = w + "Ms.Calibration.ReadTimsCalibrants.resolution";
    EXPECT_EQ(valueOf<double>(set, resolution), 15000.0);
    // findParameter returns null for an unknown key, so the test has to stop here before the
    // pointer is dereferenced.
    ASSERT_NE(set.findParameter(resolution), nullptr);
    // The workflow fixes the resolution itself: its value can still be read, but it is hidden from
    // the settings offered to a user.
    EXPECT_TRUE(set.findParameter(resolution)->isHidden());
    const std::string lockUnit = w + "Ms.Calibration.MassRecalibration.LockMassCalibration.massToleranceUnit";
    EXPECT_TRUE(set.findParameter(lockUnit)->isHidden());
    EXPECT_FALSE(valueOf<bool>(set, w + "Ms.IsotopeClustersOutput.writeRawPeaks"));
    EXPECT_FALSE(valueOf<bool>(set, w + "Ms.ClusterDeisotoping.timsOutputRawData"));
}

// Sets values on the outer keys and reads them back at the inner ones without running the graph,
// so a mistyped target path shows up here.
TEST(MerleWorkflowParameters, WorkflowKeysReachTheirTargets) {
    MerleHarness h;
    nupf::ParameterSet set = h.top.getParameters();
    const std::string w = "MerleWorkflow.";
    set.setParameterValue(w + "rtMinInSeconds", boost::any(60.0));
    set.setParameterValue(w + "massToleranceUnit", boost::any(std::string("ppm")));
    set.setParameterValue(w + "calibrantIntensityThreshold", boost::any(250.0));
    set.setParameterValue(w + "referenceMassLists", boost::any(std::vector<std::vector<double>>{{322.0, 622.0}}));
    set.setParameterValue(w + "enableMobilityCalibration", boost::any(true));
    // One switch inside "Ms" drives two inner parameters, the writer's writeRawPeaks and the
    // de-isotoping's timsOutputRawData; both are checked at the end.
    set.setParameterValue(w + "Ms.featureWriterWriteRawPeaks", boost::any(true));
    for (const char* key : {"Ms.ReadTimsData.rtMinInSeconds", "Ms.PrecursorInfoSource.rtMinInSeconds",
                            "Msms.MsmsSource.rtMinInSeconds"}) {
        EXPECT_EQ(valueOf<double>(set, w + key), 60.0) << key;
    }
    EXPECT_EQ(valueOf<std::string>(set, w + "Ms.Clustering.mzToleranceUnit"), "ppm");
    EXPECT_EQ(valueOf<std::string>(set, w + "Ms.ClusterDeisotoping.massToleranceUnit"), "ppm");
    // The lock mass unit stays at Da although massToleranceUnit is now ppm, because that key is
    // forwarded only to the clustering and the de-isotoping.
    EXPECT_EQ(valueOf<std::string>(set, w + "Ms.Calibration.MassRecalibration.LockMassCalibration.massToleranceUnit"),
              "Da");
    EXPECT_EQ(valueOf<double>(set, w + "Ms.Calibration.MassRecalibration.Calibration.intensityThreshold"), 250.0);
    EXPECT_EQ(
        (valueOf<std::vector<std::vector<double>>>(set, w + "Ms.Calibration.MassRecalibration.Calibration.refMZ")),
        (std::vector<std::vector<double>>{{322.0, 622.0}}));
    EXPECT_TRUE(valueOf<bool>(set, w + "Ms.Calibration.ReadTimsCalibrants.enableMobilityCalibration"));
    EXPECT_TRUE(valueOf<bool>(set, w + "Ms.IsotopeClustersOutput.writeRawPeaks"));
    EXPECT_TRUE(valueOf<bool>(set, w + "Ms.ClusterDeisotoping.timsOutputRawData"));
}

// The weights are observed through the trace record that setProgressWeights writes after applying
// them.
TEST(MerleWorkflowParameters, ProgressWeights) {
    struct Case {
        std::uint64_t ms, msms;
        const char* text;
    };
    // 900 and 100 give 900 / 1000 = 0.9 and 100 / 1000 = 0.1. A single zero is valid, since 1 and
    // 0 still have the total 1. Two zeros have no ratio: the call returns before it logs, which
    // the null text stands for.
    const Case cases[] = {{900, 100, "Setting weights for ms = 0.9 and dorix = 0.1 for progress reporting"},
                          {1, 0, "Setting weights for ms = 1 and dorix = 0 for progress reporting"},
                          {0, 0, nullptr}};
    for (const auto& c : cases) {
        MerleHarness h;
        // A new capture for each case keeps the records of the earlier cases out of the count.
        vexo::testing::LogCapture log;
        h.merle->setProgressWeights(c.ms, c.msms);
        if (c.text != nullptr) {
            EXPECT_TRUE(log.has("TRACE", c.text)) << log.text();
        } else {
            EXPECT_EQ(log.count("Setting weights"), 0u);
        }
    }
}

// Compares addresses and not values: the accessors must hand out the children themselves, so that
// edges made through them end in the running graph.
TEST(MerleWorkflowParameters, InterfacesReachTheChildren) {
    MerleHarness h;
    EXPECT_EQ(&h.merle->getMsWorkflow().workflow(), &h.merle->getChildByName("Ms"));
    // A cast to a reference throws std::bad_cast if the child lacks the interface, which fails the
    // test without a null check.
    auto& msms = dynamic_cast<IMsmsLimitedWorkflow&>(h.merle->getChildByName("Msms"));
    EXPECT_EQ(&h.merle->getMsmsLimiterInput(), &msms.getMsmsLimiterInput());
    const nupf::ParameterSet set = h.top.getParameters();
    EXPECT_EQ(set.findParameter("MerleWorkflow.PrepareMsmsExtraction.skip_computation"), nullptr);
    EXPECT_EQ(set.findParameter("MerleWorkflow.FeatureMsmsAssignment.skip_computation"), nullptr);
}

// The lower bound has to be strictly below the upper one, so 5 and 5 are refused just like a
// reversed range. The refusal comes from setParameters, before anything runs.
TEST(MerleWorkflowParameters, EqualRtBoundsAreRefused) {
    const auto a = testing::generate();
    MerleHarness h;
    nupf::ParameterSet set = h.top.getParameters();
    // The bounds are set on the inner MS/MS source and not through the outer keys, so the other
    // two readers keep their own range.
    MerleHarness::prepare(set, a.data, [](nupf::ParameterSet& s) {
        s.setParameterValue("MerleWorkflow.Msms.MsmsSource.rtMinInSeconds", boost::any(5.0));
        s.setParameterValue("MerleWorkflow.Msms.MsmsSource.rtMaxInSeconds", boost::any(5.0));
    });
    try {
        h.top.setParameters(set);
        // Reached only if nothing was thrown; without it the test would pass when the values are
        // accepted.
        FAIL() << "accepted";
    } catch (const nupf::ProcessingEvent& e) {
        EXPECT_EQ(e.name, "InvalidParameters");
        EXPECT_EQ(e.detail,
                  "rtMinInSeconds must be smaller than rtMaxInSeconds. rtMinInSeconds = 5, rtMaxInSeconds = 5");
    }
}

// --- runs ---

std::set<std::uint64_t> precursorIds(const std::vector<testing::CompoundCollector::Item>& items) {
    // A set drops duplicates, so callers have to compare the number of items separately.
    std::set<std::uint64_t> ids;
    for (const auto& item : items) ids.insert(std::get<0>(item.getData())->precursorInfo.precursorId);
    return ids;
}

// The count and the id set are both needed. With precursors 1, 2, 3 and compounds for 1, 2, 2 the
// count would match and only the set would differ; with compounds for 1, 2, 3, 3 it is the other
// way round.
TEST(MerleWorkflowRun, OneCompoundPerPrecursor) {
    const auto a = testing::generate();
    ASSERT_FALSE(a.data.precursors.empty());
    MerleHarness h;
    h.run(a.data);
    const auto items = h.sink->items();
    std::set<std::uint64_t> expected;
    for (const auto& p : a.data.precursors) expected.insert(static_cast<std::uint64_t>(p.id));
    EXPECT_EQ(items.size(), a.data.precursors.size());
    EXPECT_EQ(precursorIds(items), expected);
    // The workflow assigns features with the 4D finder, so the 3D list has to stay empty.
    for (const auto& item : items) EXPECT_TRUE(std::get<0>(item.getData())->assignedFeatures3d.empty());
    for (const auto& event : h.top.drainEvents()) EXPECT_FALSE(event.abortFlag) << event.name << ": " << event.detail;
}

// A set without MS/MS is a regular input: the run has to end without compounds and without an
// aborting event.
TEST(MerleWorkflowRun, NoPrecursorsNoCompounds) {
    const auto a = testing::generate([](timsgen::Options& o) { o.msms = timsgen::MsMsKind::None; });
    MerleHarness h;
    h.run(a.data);
    EXPECT_TRUE(h.sink->items().empty());
    for (const auto& event : h.top.drainEvents()) EXPECT_FALSE(event.abortFlag) << event.name << ": " << event.detail;
}

// The false passed to the harness leaves the limiter without releases. The run therefore stops
// after ten chunks, and the reader reports the rest as unfinished.
TEST(MerleWorkflowRun, WithoutReleasesTenChunksLeaveTheReader) {
    const auto a = testing::generate([](timsgen::Options& o) {
        o.compounds = 30;
        o.minutes = 0.3;
    });
    // With ten precursors or fewer the limit would never hold anything back, and the checks below
    // would lose their meaning.
    ASSERT_GT(a.data.precursors.size(), 10u);
    MerleHarness h(false);
    h.run(a.data);
    EXPECT_EQ(h.sink->items().size(), 10u);
    bool unfinished = false;
    for (const auto& event : h.top.drainEvents()) {
        // The name is searched for as a part, so a longer path in front of it does not matter. The
        // flag is taken from the last matching event.
        if (event.name.find("Msms.MsmsSource.UnfinishedItems") != std::string::npos) unfinished = event.abortFlag;
    }
    EXPECT_TRUE(unfinished);
}

// After the first ten chunks, each continue message on the limiter input lets exactly one more
// chunk leave the reader; the run then stops at the limit with the rest unread.
TEST(MerleWorkflowRun, EachReleaseLetsOneMoreChunkLeave) {
    const auto a = testing::generate([](timsgen::Options& o) {
        o.compounds = 30;
        o.minutes = 0.5;
    });
    // At most 10 + 3 = 13 chunks leave, so with at least 15 precursors some remain unread in both
    // cases.
    ASSERT_GT(a.data.precursors.size(), 14u);
    for (std::uint64_t releases : {1u, 3u}) {
        SCOPED_TRACE(releases);
        MerleHarness h(false);
        auto& limiterInput = h.merle->getMsmsLimiterInput().getLimiterInput();
        std::atomic<std::uint64_t> taken{0};
        // Released only once ten chunks are out: a release while fewer are out is not kept.
        tbb::flow::function_node<tbb::flow::continue_msg, tbb::flow::continue_msg> releaser(
            h.top.graph(), tbb::flow::serial, [&](const tbb::flow::continue_msg&) {
                // The counter passes 10 exactly once, so the releases are sent a single time even
                // though the compounds they let through raise it further, up to 13 in the second
                // case.
                if (++taken == 10) {
                    for (std::uint64_t k = 0; k < releases; ++k) limiterInput.try_put(tbb::flow::continue_msg());
                }
                return tbb::flow::continue_msg();
            });
        // The edge has to exist before the run, otherwise the first compounds would not be counted
        // and the tenth would be missed.
        tbb::flow::make_edge(h.sink->continuePort(), releaser);
        h.run(a.data);
        // One release gives 11 items and three give 13. More would mean that a release lets
        // several chunks through, fewer that one was lost.
        EXPECT_EQ(h.sink->items().size(), 10u + releases);
        bool unfinished = false;
        for (const auto& event : h.top.drainEvents()) {
            if (event.name.find("Msms.MsmsSource.UnfinishedItems") != std::string::npos) unfinished = event.abortFlag;
        }
        EXPECT_TRUE(unfinished);
        // The releaser is destroyed before the harness because it was declared later. The edge is
        // taken away first, so that the sink does not keep a pointer to a node that is gone.
        tbb::flow::remove_edge(h.sink->continuePort(), releaser);
    }
}

}  // namespace
}  // namespace vexo::zarn::merle
