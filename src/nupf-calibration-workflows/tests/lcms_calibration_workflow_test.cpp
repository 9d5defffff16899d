// The LC-MS calibration handling workflow in a test top-level workflow: both paths, acquisitions in
// flight at the same time, and the writer's error that aborts the run.

#include "vexo/nupf/calibration-workflows/lcms_calibration_handling_workflow.hpp"

#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"
#include "vexo/io/calibration/calibration_state_selector.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include "vexo/testing/test_top_level.hpp"
#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

namespace vexo::nupf_calibration::lcms {
namespace {

using algorithm::LCMSMap;
using algorithm::TrafoPtr;
using In = nupf::TypeList<io::MsInputInfo, LCMSMap, TrafoPtr>;
using Out = nupf::TypeList<io::MsInputInfo, CalibrationResult, LCMSMap>;
using InItem = nupf::typelist::item_t<In>;
using OutItem = nupf::typelist::item_t<Out>;

// Serves both as the peaks put into the maps and as the reference list given to the workflow, so
// each peak has a partner to match.
const std::vector<double> kCalibrants{300.0, 400.0, 500.0, 650.0, 800.0, 1000.0};

/// 12 spectra whose stored calibration reads 5 ppm high, with the calibrants in spectra 2..9.
LCMSMap calibrantMap(double rtOffset) {
    // Two transformators for the same spectra, 5 ppm apart; that difference is what the
    // recalibration has to remove. Both callbacks ignore the index, so the error is the same in
    // each spectrum.
    const TrafoPtr read = algorithm::testing::makeTof2Transformator(algorithm::testing::shiftedByPpm({}, 5.0));
    const TrafoPtr truth = algorithm::testing::makeTof2Transformator();
    return algorithm::testing::LcmsMapBuilder(
               12, [&](std::size_t) { return read; }, [&](std::size_t) { return truth; }, rtOffset)
        .peaks(kCalibrants, 1e5f, 2, 9)
        .build();
}

// Holds the shared pointers handed to the source, so that a test can compare them with the ones
// that leave and tell a passed-on object from a copy.
struct Input {
    std::shared_ptr<io::MsInputInfo> info;
    std::shared_ptr<LCMSMap> map;
    std::shared_ptr<TrafoPtr> reference;
};

/// Acquisition directories of the test run ("<name>/analysis.ruv" below it).
const vexo::testing::ScratchDirectory& scratch() {
    // Made on first use and kept until the process ends, so that files written by a run can still
    // be checked after it.
    static const vexo::testing::ScratchDirectory directory("lcms-calibration-workflow");
    return directory;
}

// Creates the directory but not the file. The maps are built in memory, so just the path is
// needed, and it tells where "calibration.sqlite" belongs.
std::string acquisitionFile(const std::string& name) {
    const auto directory = scratch().path() / name;
    boost::filesystem::create_directories(directory);
    return (directory / "analysis.ruv").string();
}

// Info, map and reference describe one acquisition: the reference transformator has the same 5 ppm
// shift as the one stored in the map. rtOffset becomes the retention time of the first row, which
// later identifies the map.
Input makeInput(const std::string& name, double rtOffset,
                boost::optional<io::calibration::CalibrationStateSelector> state = boost::none) {
    Input in;
    in.info = std::make_shared<io::MsInputInfo>();
    in.info->fileName = acquisitionFile(name);
    in.info->analysisName = name;
    in.info->calibrationStateSelector = std::move(state);
    in.map = std::make_shared<LCMSMap>(calibrantMap(rtOffset));
    in.reference = std::make_shared<TrafoPtr>(
        algorithm::testing::makeTof2Transformator(algorithm::testing::shiftedByPpm({}, 5.0)));
    return in;
}

// Owns copies of the items and events, because the workflow they came from is destroyed when run
// returns.
struct Outcome {
    std::vector<OutItem> items;
    std::vector<nupf::CoreEvent> events;
};

// Builds source, calibration and sink anew for each call, so no state is carried from one run to
// the next. All inputs go through the same calibration node, which is what puts several
// acquisitions in flight together.
Outcome run(const std::vector<Input>& inputs, const std::function<void(nupf::ParameterSet&)>& adjust = {}) {
    vexo::testing::TestTopLevel top("Top");
    std::vector<InItem> items;
    for (const auto& in : inputs) items.push_back(nupf::testkit::makeItem<InItem>({}, in.info, in.map, in.reference));
    auto& source = top.addChild(std::make_unique<nupf::testkit::ItemListSource<In>>(top, "Source", items));
    auto& calibration = top.addChild(std::make_unique<LcmsCalibrationHandlingWorkflow<LCMSMap>>(top, "Calibration"));
    auto& sink = top.addChild(std::make_unique<nupf::testkit::ItemCollector<Out>>(top, "Out"));
    nupf::makeEdge<0, 0>(&source, &calibration);
    nupf::makeEdge<0, 0>(&calibration, &sink);
    Outcome r;
    top.configureAndRun([&](nupf::ParameterSet& set) {
        // Twice the 5 ppm shift, so the calibrants fall inside the window: at m/z 500 it is 0.005
        // on either side and the offset is 0.0025.
        set.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassTolerance", 10.0);
        set.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassToleranceUnit", std::string("ppm"));
        set.setParameterValue("Calibration.MassRecalibration.Calibration.refMZ",
                              std::vector<std::vector<double>>{kCalibrants});
        set.setParameterValue("Calibration.MassRecalibration.Calibration.calibrationModels",
                              std::vector<std::string>{"Enhanced Quadratic"});
        set.setParameterValue("Calibration.MassRecalibration.LockMassSwitch.enable", false);
        set.setParameterValue("Calibration.MassRecalibration.LockMassCalibration.mz", 622.0);
        // Comes last, so that a test can override the values set above.
        if (adjust) adjust(set);
    });
    // Collected before top goes out of scope, since sink is a reference to a child it owns.
    r.items = sink.items();
    r.events = top.drainEvents();
    return r;
}

TEST(LcmsCalibrationWorkflowTest, KeepPathPassesTheSameObjectsAndWritesNothing) {
    struct Case {
        const char* name;
        bool enable;
        bool stored;
    };
    // Two independent ways onto the keep path: the switch is off, or it is on but the input
    // already names a stored state.
    for (const Case& c : {Case{"recalibration off", false, false}, Case{"stored state", true, true}}) {
        SCOPED_TRACE(c.name);
        const Input in = makeInput(
            "a.d", 0.0,
            c.stored ? boost::make_optional(io::calibration::CalibrationStateSelector::byUuid("s1")) : boost::none);
        vexo::testing::LogCapture log;
        const Outcome r = run({in}, [&](nupf::ParameterSet& set) {
            set.setParameterValue("Calibration.DecideCalibrationPath.enableRecalibration", c.enable);
        });
        ASSERT_EQ(r.items.size(), 1u);
        const auto& [info, result, map] = r.items[0].getData();
        // Compares pointers, not contents: the keep path must hand on the very objects it was
        // given.
        EXPECT_EQ(info, in.info);
        EXPECT_EQ(map, in.map);
        EXPECT_FALSE(result->recalibrationRequested);
        EXPECT_EQ(result->usedExistingCalibrationState, c.stored);
        EXPECT_FALSE(result->lcmsDiagnostics.has_value());
        EXPECT_TRUE(r.events.empty());
        // No writer log, no database file and no calibration window message: together they show
        // that the recalibration branch did not run, not just that its result was dropped.
        EXPECT_EQ(log.count("vexo.nupf_calibration.WriteCalibration"), 0u);
        EXPECT_FALSE(
            boost::filesystem::exists(boost::filesystem::path(in.info->fileName).parent_path() / "calibration.sqlite"));
        EXPECT_EQ(log.count("Using calibration RT range for calibration."), 0u);
    }
}

TEST(LcmsCalibrationWorkflowTest, AcquisitionsInFlightStayApart) {
    // The second acquisition has no calibrants in its window: it goes on (Continue) with its old
    // calibration while the first is recalibrated.
    const Input good = makeInput("good.d", 0.0);
    Input bad = makeInput("bad.d", 100.0);
    *bad.map = calibrantMap(100.0);
    // Row 5 is one of the spectra 2 to 9 that hold calibrants.
    bad.map->value<algorithm::tags::Peaklist>(5).clear();
    const Outcome r = run({good, bad, makeInput("third.d", 200.0)}, [](nupf::ParameterSet& set) {
        // With the window ending at 50 s, good.d starts at 0 and has calibrants inside it, while
        // bad.d starts at 100 and third.d at 200, so neither has a spectrum to calibrate on.
        set.setParameterValue("Calibration.MassRecalibration.Calibration.retentionTimeInSecondsEnd", 50.0);
    });
    ASSERT_EQ(r.items.size(), 3u);
    for (const auto& item : r.items) {
        const auto& [info, result, map] = item.getData();
        SCOPED_TRACE(info->analysisName);
        EXPECT_TRUE(result->recalibrationRequested);
        ASSERT_TRUE(result->lcmsDiagnostics.has_value());
        // Items are told apart by name and not by position, so the test does not depend on the
        // order in which they arrive.
        const bool inWindow = info->analysisName == "good.d";
        EXPECT_EQ(result->lcmsDiagnostics->characteristics.successfulCalibration, inWindow);
        EXPECT_EQ(result->usedInstrumentCalibration, !inWindow);
        // The map that leaves is the recalibrated one, of this acquisition.
        const float firstRt = map->template value<algorithm::tags::RT>(0);
        // The three offsets differ, so the first retention time shows whether an info was paired
        // with another acquisition's map.
        EXPECT_EQ(firstRt, info->analysisName == "good.d" ? 0.0f : info->analysisName == "bad.d" ? 100.0f : 200.0f);
        EXPECT_NE(info, good.info);  // the writer's copy
        // A state is written only where the recalibration succeeded; the result names it.
        EXPECT_EQ(info->calibrationStateSelector.has_value(), inWindow);
        EXPECT_EQ(result->calibrationState.has_value(), inWindow);
        if (inWindow) {
            EXPECT_EQ(result->calibrationStateUuid(), info->calibrationStateSelector->getSelection().uuid.value());
        }
    }
    // A window without calibrants is reported but must not abort, as the other acquisitions still
    // have to finish; an UnfinishedItems event would mean that an item got lost on the way.
    for (const auto& event : r.events) {
        EXPECT_FALSE(event.abortFlag) << event.name;
        EXPECT_EQ(event.name.find("UnfinishedItems"), std::string::npos) << event.name;
        EXPECT_NE(event.name.find("CalibrantSpectraRTWindowInvalid"), std::string::npos) << event.name;
    }
    // One event each for bad.d and third.d, none for good.d.
    EXPECT_EQ(r.events.size(), 2u);
}

TEST(LcmsCalibrationWorkflowTest, WriteCalibrationIoErrorCancelsTheRun) {
    // The store cannot be opened: a directory stands where "calibration.sqlite" belongs.
    Input in = makeInput("blocked.d", 0.0);
    const auto blocked = boost::filesystem::path(in.info->fileName).parent_path() / "calibration.sqlite";
    boost::filesystem::create_directories(blocked);
    Outcome r;
    // The error is expected as an event and not as an exception. If one is thrown it is recorded
    // as a failure, and r stays empty so that the checks below still run.
    try {
        r = run({in});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    // The item must not reach the sink: its recalibration could not be stored.
    EXPECT_TRUE(r.items.empty());
    std::vector<std::string> names;
    bool aborted = false;
    for (const auto& event : r.events) {
        names.push_back(event.name);
        // Stays false if the event is absent, so the single check below covers both that it was
        // raised and that it carries the abort flag.
        if (event.name.find("WriteCalibration.WriteCalibrationIoError") != std::string::npos) aborted = event.abortFlag;
    }
    EXPECT_TRUE(aborted) << ::testing::PrintToString(names);
    // The directory in the way must be left as it was, not replaced by a new database.
    EXPECT_TRUE(boost::filesystem::is_directory(blocked));
}

}  // namespace
}  // namespace vexo::nupf_calibration::lcms
