// The mass-recalibration sub-workflow: one output per input with the lock-mass branch off and on,
// items in flight kept apart, and the group-id mismatch that cancels the run.

#include "vexo/nupf/calibration-workflows/mass_recalibration_workflow.hpp"

#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

namespace vexo::nupf_calibration::lcms {
namespace {

using algorithm::LCMSMap;
using algorithm::TrafoPtr;
using In = nupf::TypeList<LCMSMap, TrafoPtr>;
using Out = nupf::TypeList<LCMSMap, LcmsCalibrationDiagnostics, algorithm::TrafoByRtMap>;
using InItem = nupf::typelist::item_t<In>;

// The same list places the peaks in the map and goes to the workflow as refMZ, so a full map has a
// peak for each reference mass. A smaller count keeps the front of the list: `map(100.0, 2)` holds
// just 300 and 400.
const std::vector<double> kCalibrants{300.0, 400.0, 500.0, 650.0, 800.0, 1000.0};
constexpr double kLockMass = 556.2771;

/// 12 spectra read 5 ppm high from `rt0` on, calibrants in 2..9 (`calibrants` of them) and a lock mass everywhere.
LCMSMap map(double rt0, std::size_t calibrants = kCalibrants.size()) {
    // Peaks are placed with `truth` but carry `read`, whose axis is 5 ppm off, so the calibration
    // has a known error to remove. At mass 1000 that is 0.005.
    const TrafoPtr read = algorithm::testing::makeTof2Transformator(algorithm::testing::shiftedByPpm({}, 5.0));
    const TrafoPtr truth = algorithm::testing::makeTof2Transformator();
    return algorithm::testing::LcmsMapBuilder(
               12, [&](std::size_t) { return read; }, [&](std::size_t) { return truth; }, rt0)
        .peaks(std::vector<double>(kCalibrants.begin(), kCalibrants.begin() + static_cast<std::ptrdiff_t>(calibrants)),
               1e5f, 2, 9)
        .lockMass(kLockMass, 5e4f, {})
        .build();
}

// Filled whether the run finishes or throws, so a test can look at the items, the events and the
// exception text together.
struct Outcome {
    std::vector<nupf::typelist::item_t<Out>> items;
    std::vector<nupf::CoreEvent> events;
    std::string error;
};

// Builds the graph Source -> MassRecalibration -> Out, sends one item per map through it and
// gathers what came out. The maps are tagged `n` = 0, 1, ... by their position in `maps`, which
// lets a test match an output to its input without relying on the order of arrival.
Outcome run(const std::vector<LCMSMap>& maps, bool lockMass,
            const std::function<void(nupf::ParameterSet&)>& adjust = {}) {
    vexo::testing::TestTopLevel top("Top");
    std::vector<InItem> items;
    // Shifted by the same 5 ppm as the axis the maps are read with, so the reference transformator
    // agrees with the spectra.
    const TrafoPtr reference = algorithm::testing::makeTof2Transformator(algorithm::testing::shiftedByPpm({}, 5.0));
    std::uint64_t n = 0;
    for (const auto& m : maps) {
        items.push_back(nupf::testkit::makeItem<InItem>({{"n", n++}}, std::make_shared<LCMSMap>(m),
                                                        std::make_shared<TrafoPtr>(reference)));
    }
    auto& source = top.addChild(std::make_unique<nupf::testkit::ItemListSource<In>>(top, "Source", items));
    // The node's name is the first part of the parameter keys set below; renaming it here means
    // renaming them too.
    auto& workflow =
        top.addChild(std::make_unique<LcmsCalibrationWorkflow<LCMSMap, LCMSMap>>(top, "MassRecalibration"));
    auto& sink = top.addChild(std::make_unique<nupf::testkit::ItemCollector<Out>>(top, "Out"));
    nupf::makeEdge<0, 0>(&source, &workflow);
    nupf::makeEdge<0, 0>(&workflow, &sink);
    Outcome o;
    try {
        top.configureAndRun([&](nupf::ParameterSet& set) {
            // The window of 10 ppm has to be wider than the 5 ppm shift, or the shifted calibrants
            // would not be matched. At mass 500 the shift is 0.0025 and the tolerance 0.005.
            set.setParameterValue("MassRecalibration.Calibration.rawMassTolerance", 10.0);
            set.setParameterValue("MassRecalibration.Calibration.rawMassToleranceUnit", std::string("ppm"));
            // One reference list with six masses: the outer vector counts lists, the inner one
            // masses.
            set.setParameterValue("MassRecalibration.Calibration.refMZ", std::vector<std::vector<double>>{kCalibrants});
            set.setParameterValue("MassRecalibration.Calibration.calibrationModels",
                                  std::vector<std::string>{"Enhanced Quadratic"});
            set.setParameterValue("MassRecalibration.LockMassSwitch.enable", lockMass);
            set.setParameterValue("MassRecalibration.LockMassCalibration.mz", kLockMass);
            // Applied last, so a test can override the settings above as well as add its own.
            if (adjust) adjust(set);
        });
    } catch (const std::exception& e) {
        // The exception is kept as text and not passed on, because a cancelled run still has
        // events that the caller wants to examine.
        o.error = e.what();
    }
    o.items = sink.items();
    o.events = top.drainEvents();
    return o;
}

// Sends a good map and a poor one through the same run, once per branch. Both have to come out,
// each with its own diagnostics and transformators, so a mix-up between items in flight would show
// in the checks on `n`.
TEST(MassRecalibrationWorkflowTest, OneItemPerInputOnEitherBranch) {
    for (bool lockMass : {false, true}) {
        SCOPED_TRACE(lockMass ? "lock mass on" : "lock mass off");
        // The second map has too few calibrants: it goes on uncalibrated (Continue).
        const Outcome o = run({map(0.0), map(100.0, 2)}, lockMass);
        EXPECT_TRUE(o.error.empty()) << o.error;
        ASSERT_EQ(o.items.size(), 2u);
        for (const auto& item : o.items) {
            const auto n = nupf::getTag<std::uint64_t>(item, "n");
            const auto& [m, diagnostics, trafos] = item.getData();
            // The start time differs between the two maps, so it proves that the map in this item
            // belongs to the tag: 0 for `n` = 0 and 100 for `n` = 1.
            EXPECT_EQ(m->value<algorithm::tags::RT>(0), n == 0 ? 0.0f : 100.0f);
            EXPECT_EQ(diagnostics->characteristics.successfulCalibration, n == 0);
            // Lock-mass diagnostics are present exactly when the branch is on, even for the map
            // whose calibration did not succeed.
            EXPECT_EQ(diagnostics->lockMassDiagnostics.has_value(), lockMass);
            // Stops the test on a size mismatch before `begin()` is dereferenced below.
            ASSERT_EQ(trafos->size(), m->size());
            // The transformators are those of the map that leaves.
            EXPECT_EQ(trafos->begin()->second, m->value<algorithm::tags::Trafo>(0));
        }
        // Two maps but one event: the map with six calibrants raises none, and the one with two
        // raises its event without the abort flag, which is why both items arrived.
        ASSERT_EQ(o.events.size(), 1u);
        EXPECT_NE(o.events[0].name.find("NotEnoughCalibrants"), std::string::npos);
        EXPECT_FALSE(o.events[0].abortFlag);
    }
}

TEST(MassRecalibrationWorkflowTest, GroupIdMismatchCancels) {
    const Outcome o = run({map(0.0)}, false, [](nupf::ParameterSet& set) {
        // Two group ids stand against a single list of six masses, so the ids cannot be paired
        // with the masses.
        set.setParameterValue("MassRecalibration.Calibration.refMZGroupID", std::vector<std::vector<int>>{{1, 2}});
    });
    EXPECT_TRUE(o.items.empty());
    // The aborting event is searched for among all the events, so further events raised during the
    // cancellation do not disturb the check.
    bool aborted = false;
    for (const auto& e : o.events)
        aborted |= e.abortFlag && e.name.find("ReferenceMZListsGroupIDMismatch") != std::string::npos;
    EXPECT_TRUE(aborted) << o.error;
}

}  // namespace
}  // namespace vexo::nupf_calibration::lcms
