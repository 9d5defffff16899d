// The bodies of the ion-mobility calibration graph: path decision, merge into frame metadata,
// empty metadata and the result after recalibration; the event policies its nodes are given.

#include "vexo/nupf/calibration-workflows/tims_calibration_bodies.hpp"
#include "vexo/nupf/calibration-workflows/tims_calibration_handling_workflow.hpp"

#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexo::nupf_calibration {
namespace {

using io::calibration::CalibrationStateSelector;

// Calls the node bodies directly on hand-built inputs and compares what they return, fill in or
// log with fixed expectations. The decision and result tests loop over case tables, building the
// inputs and the body afresh per row and naming the row in a scoped trace. Log texts are matched
// through a capture that is alive during the call, so rewording a message in those bodies breaks a
// test here. The last test builds the whole workflow under a test top level but only queries its
// event policies; no item flows through it.
TEST(TimsCalibrationBodiesTest, DecisionByStateAndParameter) {
    struct Case {
        bool stored, enable;
        std::size_t port;
        std::string message;
    };
    // Port 0 is the recalibration path, port 1 keeps the calibration. The first row sets both
    // inputs: a stored state wins over enableRecalibration = true, so the route is still 1.
    for (const Case& c : {Case{true, true, 1,
                               "Data was read with calibration state 'Using calibration state with uuid [s].', not "
                               "doing any recalibration."},
                          Case{false, false, 1, "Recalibration not enabled for run.d, using instrument calibration."},
                          Case{false, true, 0, "Recalibration enabled for run.d"}}) {
        SCOPED_TRACE(c.message);
        nupf::ParameterSet set("");
        tims::DecideCalibrationPath::declareParameters(set);
        set.setParameterValue("enableRecalibration", c.enable);
        tims::DecideCalibrationPath decider;
        decider.setParameters(set);
        io::MsInputInfo info;
        info.analysisName = "run.d";
        info.fileName = "/x/run.d/analysis.wmx";
        if (c.stored) info.calibrationStateSelector = CalibrationStateSelector::byUuid("s");
        // Created only after setParameters, so the single line expected below counts the output of
        // route() alone.
        vexo::testing::LogCapture log;
        EXPECT_EQ(decider.route(info), c.port);
        ASSERT_EQ(log.lines().size(), 1u);
        // The message ends where the table says: nothing after the analysis name.
        EXPECT_NE(log.lines()[0].find("[INFO ] vexo.nupf_calibration.tims.DecideCalibrationPath: " + c.message),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(log.lines()[0].substr(log.lines()[0].size() - c.message.size()), c.message);
    }
}

// The merge looks frames up by retention time as an exact map key and files them under their frame
// id. The chosen times are exactly representable as float, so widening them to the map's double
// keys changes nothing and a miss can only come from the key itself.
TEST(TimsCalibrationBodiesTest, MergeGivesFramesTheirTransformatorsByExactRetentionTime) {
    const algorithm::TrafoPtr a = algorithm::testing::makePlainTof2Transformator();
    const auto mobility = boost::shared_ptr<calibration::tims::ITransformator>();
    ScanMetaDataList frames(4);
    const float rts[] = {1.25f, 2.5f, 2.5f, 3.75f};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Gives the ids 1, 2, 2, 4 for i = 0 to 3, so one id occurs twice and id 3 is left out.
        frames[i].frameId = i == 2 ? 2 : i + 1;  // frames 1 and 2 (twice), 4
        frames[i].frameIndex = i;
        frames[i].retentionTime = rts[i];
    }
    // Marks the duplicate of id 2, so that the index found in the output tells which of the two
    // frames was kept.
    frames[2].frameIndex = 99;
    // The last key is the next double above 3.75. Frame 4 therefore misses it by the smallest
    // possible step, which a lookup with a tolerance would accept.
    const algorithm::TrafoByRtMap trafos{{1.25, a}, {2.5, a}, {std::nextafter(3.75, 4.0), a}};
    io::nupf::ScanMetaDataMap out;
    vexo::testing::LogCapture log;
    tims::MergeCalibrationDataTims().process(trafos, frames, out);
    // Four frames leave two entries: the duplicate of id 2 collapses into one, and frame 4,
    // without a transformator, is dropped with the warning checked below.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(1).mzTransformator, a);
    EXPECT_EQ(out.at(2).frameIndex, 1u);  // the first frame of id 2 stays
    EXPECT_TRUE(log.has("WARN", "No mass trafo at rt = 3.75"));

    io::nupf::ScanMetaDataMap empty;
    tims::PrepareEmptyMetadata().process(io::MsInputInfo(), empty);
    EXPECT_TRUE(empty.empty());
}

// Instrument calibration counts as used only if mass, lock mass and mobility all brought no
// success; one success is enough to clear the flag. A part that failed stays present in the
// result, unlike one that never ran, hence the separate "present" and "ok" inputs.
TEST(TimsCalibrationBodiesTest, ResultAfterRecalibration) {
    struct Case {
        const char* name;
        bool mass, lockMassPresent, lockMassOk;
        int mobility;  ///< -1 absent, 0 failed, 1 succeeded
        bool instrument;
    };
    for (const Case& c :
         {Case{"nothing succeeded", false, true, false, -1, true}, Case{"only mobility", false, false, false, 1, false},
          Case{"only mass", true, false, false, 0, false}, Case{"only lock mass", false, true, true, -1, false}}) {
        SCOPED_TRACE(c.name);
        LcmsCalibrationDiagnostics d;
        d.characteristics.successfulCalibration = c.mass;
        if (c.lockMassPresent) {
            d.lockMassDiagnostics = algorithm::LockMassDiagnostics();
            d.lockMassDiagnostics->setSuccessful(c.lockMassOk);
        }
        boost::optional<algorithm::CalibrationCharacteristicsMobility> mobility;
        if (c.mobility >= 0) {
            mobility = algorithm::CalibrationCharacteristicsMobility();
            mobility->successfulCalibration = c.mobility == 1;
        }
        io::MsInputInfo info;
        // In the graph this info arrives from WriteCalibration, so its selector names the state
        // just written. That is why the result must report this uuid and yet not claim that an
        // existing state was used.
        info.calibrationStateSelector = CalibrationStateSelector::byUuid("written");
        CalibrationResult r;
        MakeReCalibrationResultWithMobility().process(info, d, mobility, r);
        EXPECT_TRUE(r.recalibrationRequested);
        EXPECT_FALSE(r.usedExistingCalibrationState);
        EXPECT_EQ(r.usedInstrumentCalibration, c.instrument);
        ASSERT_TRUE(r.lcmsDiagnostics.has_value());
        EXPECT_EQ(r.lcmsDiagnostics->lockMassDiagnostics.has_value(), c.lockMassPresent);
        EXPECT_EQ(r.mobilityCharacteristics.has_value(), c.mobility >= 0);
        EXPECT_EQ(r.calibrationStateUuid(), "written");
    }
}

}  // namespace
}  // namespace vexo::nupf_calibration

namespace vexo::nupf_calibration::tims {
namespace {

// Policies are looked up by the dotted path of node and event, relative to the workflow, so
// renaming a node breaks these lookups.
TEST(TimsCalibrationGraphTest, EventPoliciesOfTheNodes) {
    using nupf::EventPolicy;
    constexpr EventPolicy kGoOn = EventPolicy::Continue, kAbort = EventPolicy::AbortWorkflow;
    vexo::testing::TestTopLevel top("Top");
    auto& graph = top.addChild(std::make_unique<TimsCalibrationHandlingWorkflow>(top, "Calibration"));
    // Reading: what leaves the data unusable ends the run; a missing reference or too few
    // calibrants lets the mass path go on with the frames' own calibration.
    const std::vector<std::pair<std::string, EventPolicy>> reading{
        {"FileDoesntExist", kAbort},
        {"FileCannotOpen", kAbort},
        {"DataCorrupt", kAbort},
        {"FrameDataMissing", kAbort},
        {"UnsuitableData", kAbort},
        {"ReferenceCalibratorMissing", kGoOn},
        {"MassAcquisitionRangeVaries", kGoOn},
        {"NotEnoughCalibrants", kGoOn},
        {"ReaderException", kAbort},
        {"ProcessFramesError", kAbort},
        {"InvalidParameters", kAbort},
        {"MobilityCalibrationError", kAbort},
        {"ReferenceTransformatorMissing", kGoOn},
        {"UnsupportedCalibrationStrategy", kGoOn},
        {"CalibrantSpectraRTWindowInvalid", kGoOn},
    };
    std::set<std::string> listed;
    for (const auto& event : graph.getEventList()) {
        // rfind with position 0 tests for a prefix; 19 is the length of "ReadTimsCalibrants.", so
        // "ReadTimsCalibrants.DataCorrupt" is stored as "DataCorrupt". Change the two together.
        if (event.rfind("ReadTimsCalibrants.", 0) == 0) listed.insert(event.substr(19));
    }
    std::set<std::string> expected;
    for (const auto& [event, policy] : reading) {
        expected.insert(event);
        EXPECT_EQ(graph.getEventPolicy("ReadTimsCalibrants." + event), policy) << event;
    }
    // Comparing whole sets catches both directions: an event added to the node without a row in
    // the table fails, and so does a row whose event is gone.
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(graph.getEventPolicy("WriteCalibration.WriteCalibrationIoError"), kAbort);
    // These events sit one level deeper, in the Calibration node nested in MassRecalibration. Only
    // the listed names are checked here, so a new event of that node would not fail the test.
    for (const char* event : {"NoReferenceMZLists", "CalibrantSpectraRTWindowInvalid", "NotEnoughCalibrants",
                              "CalibrationNotPossibleForNumericalReasons", "TemperatureCompensationNotPossible"}) {
        EXPECT_EQ(graph.getEventPolicy(std::string("MassRecalibration.Calibration.") + event), kGoOn) << event;
    }
    EXPECT_EQ(graph.getEventPolicy("MassRecalibration.Calibration.ReferenceMZListsGroupIDMismatch"), kAbort);
}

}  // namespace
}  // namespace vexo::nupf_calibration::tims
