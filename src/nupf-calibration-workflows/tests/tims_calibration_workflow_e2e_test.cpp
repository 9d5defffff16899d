// The ion-mobility calibration stage end to end: a generated acquisition whose stored calibrations
// are 5 ppm (mass, with drifting frame temperatures) and 2 % (mobility) off gains one calibration
// state that puts its calibrants where they belong; the keep path writes nothing.

#include "vexo/nupf/calibration-workflows/tims_calibration_handling_workflow.hpp"

#include "timsgen/generator.hpp"
#include "vexo/io/calibration/calibration_reader_sqlite.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

namespace vexo::nupf_calibration::tims {
namespace {

const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"Top"}});

using In = nupf::TypeList<io::MsInputInfo>;
using Out = nupf::TypeList<io::MsInputInfo, CalibrationResult, io::nupf::ScanMetaDataMap>;

struct Outcome {
    std::vector<nupf::typelist::item_t<Out>> items;
    std::vector<nupf::CoreEvent> events;
};

Outcome run(const io::MsInputInfo& info, const timsgen::Dataset& d, bool enable) {
    std::vector<double> all, masses, ccs;
    for (const auto& c : d.calibrants) {
        all.push_back(c.mz);
        if (c.ccs > 0.0) {
            masses.push_back(c.mz);
            ccs.push_back(c.ccs);
        }
    }
    vexo::testing::TestTopLevel top("Top");
    auto& source = top.addChild(std::make_unique<nupf::testkit::ItemListSource<In>>(
        top, "Source",
        std::vector<nupf::typelist::item_t<In>>{
            nupf::testkit::makeItem<nupf::typelist::item_t<In>>({}, std::make_shared<io::MsInputInfo>(info))}));
    auto& calibration = top.addChild(std::make_unique<TimsCalibrationHandlingWorkflow>(top, "Calibration"));
    auto& sink = top.addChild(std::make_unique<nupf::testkit::ItemCollector<Out>>(top, "Out"));
    nupf::makeEdge<0, 0>(&source, &calibration);
    nupf::makeEdge<0, 0>(&calibration, &sink);
    top.configureAndRun([&](nupf::ParameterSet& set) {
        set.setParameterValue("Calibration.DecideCalibrationPath.enableRecalibration", enable);
        set.setParameterValue("Calibration.ReadTimsCalibrants.rawMassTolerance", 300.0);
        set.setParameterValue("Calibration.ReadTimsCalibrants.rawMassToleranceUnit", std::string("ppm"));
        set.setParameterValue("Calibration.ReadTimsCalibrants.resolution", 20000.0);
        set.setParameterValue("Calibration.ReadTimsCalibrants.referenceMassLists", std::vector<std::vector<double>>{all});
        set.setParameterValue("Calibration.ReadTimsCalibrants.enableMobilityCalibration", true);
        set.setParameterValue("Calibration.ReadTimsCalibrants.referenceMobilityMassList", masses);
        set.setParameterValue("Calibration.ReadTimsCalibrants.referenceMobilityCCSList", ccs);
        set.setParameterValue("Calibration.ReadTimsCalibrants.referenceMobilityChargeList", std::vector<int>{1});
        set.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassTolerance", 20.0);
        set.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassToleranceUnit", std::string("ppm"));
        set.setParameterValue("Calibration.MassRecalibration.Calibration.refMZ", std::vector<std::vector<double>>{all});
        set.setParameterValue("Calibration.MassRecalibration.LockMassSwitch.enable", false);
        set.setParameterValue("Calibration.MassRecalibration.LockMassCalibration.mz", 622.0);
    });
    return {sink.items(), top.drainEvents()};
}

TEST(TimsCalibrationWorkflowEndToEnd, RecalibratesMassAndMobilityIntoOneNewState) {
    const vexo::testing::ScratchDirectory scratch("tims-calibration-e2e");
    timsgen::Options o;
    o.outBase = (scratch.path() / "run").string();
    o.compounds = 20;
    o.minutes = 1.0;
    o.numScans = 300;
    o.resolution = 20000.0;
    o.calibrants = true;
    o.massErrorPpm = 5.0;
    o.temperatureDrift = true;
    o.mobilityError = 0.02;
    o.keepPairs = false;
    const timsgen::Dataset d = timsgen::generate(o);
    io::MsInputInfo info;
    info.fileName = d.directory + "/analysis.wmx";
    info.analysisName = "run.d";
    info.dataFormat = io::DataFormat::wmx;
    info.numberMsSpectra = d.frames.size();

    // Keep path: nothing read, nothing written.
    {
        vexo::testing::LogCapture log;
        const Outcome kept = run(info, d, false);
        ASSERT_EQ(kept.items.size(), 1u);
        const auto& [out, result, metadata] = kept.items[0].getData();
        EXPECT_TRUE(metadata->empty());
        EXPECT_FALSE(result->recalibrationRequested);
        EXPECT_TRUE(log.has("INFO", "Recalibration not enabled for run.d, using instrument calibration."));
        EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::path(d.directory) / "calibration.sqlite"));
        for (const auto& e : kept.events) EXPECT_FALSE(e.abortFlag) << e.name;
    }

    vexo::testing::LogCapture log;
    const Outcome o2 = run(info, d, true);
    for (const auto& e : o2.events) {
        EXPECT_FALSE(e.abortFlag) << e.name;
        EXPECT_EQ(e.name.find("UnfinishedItems"), std::string::npos) << e.name;
    }
    ASSERT_EQ(o2.items.size(), 1u) << log.text();
    const auto& [out, result, metadata] = o2.items[0].getData();
    ASSERT_TRUE(result->lcmsDiagnostics.has_value());
    EXPECT_TRUE(result->lcmsDiagnostics->characteristics.successfulCalibration) << result->toString();
    ASSERT_TRUE(result->mobilityCharacteristics.has_value());
    EXPECT_TRUE(result->mobilityCharacteristics->successfulCalibration) << result->toString();
    EXPECT_EQ(metadata->size(), d.frames.size());
    ASSERT_TRUE(out->calibrationStateSelector.has_value());
    EXPECT_EQ(result->calibrationStateUuid(), out->calibrationStateSelector->getSelection().uuid.value());

    // Read back: the calibrants where the instrument recorded them, mass within 1 ppm (in and far
    // from the calibrant block), mobility within 0.1 %.
    const io::calibration::CalibrationReaderSqlite stored(boost::filesystem::path(d.directory), *out->calibrationStateSelector);
    for (std::size_t row : {std::size_t{0}, d.frames.size() / 5, d.frames.size() - 1}) {
        const timsgen::FrameRecord& frame = d.frames[row];
        const auto model = d.mz.compensated(frame.t1, frame.t2, d.dC1, d.dC2);
        const auto mz = stored.getCompensatedMzTrafo(frame.id, false, frame.t1, frame.t2, true);
        ASSERT_TRUE(mz);
        for (const auto& c : d.calibrants) {
            EXPECT_NEAR(mz->DIndexToMass(model.mzToIndex(c.mz)), c.mz, c.mz * 1e-6) << "frame " << frame.id << " " << c.name;
        }
        const auto mobility = stored.getMobTrafo(frame.id);
        ASSERT_TRUE(mobility);
        for (const auto& c : d.calibrants) {
            if (c.ccs > 0.0) EXPECT_NEAR(mobility->scanNumberToOneOverK0(c.scan), c.oneOverK0, c.oneOverK0 * 1e-3) << c.name;
        }
    }

    // A store that cannot be opened: the run is cancelled, nothing leaves, the directory stays.
    const auto store = boost::filesystem::path(d.directory) / "calibration.sqlite";
    boost::filesystem::remove(store);
    boost::filesystem::create_directory(store);
    const Outcome blocked = run(info, d, true);
    EXPECT_TRUE(blocked.items.empty());
    bool aborted = false;
    for (const auto& e : blocked.events) {
        aborted |= e.abortFlag && e.name.find("WriteCalibration.WriteCalibrationIoError") != std::string::npos;
    }
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(boost::filesystem::is_directory(store));
    EXPECT_TRUE(boost::filesystem::is_empty(store));
}

TEST(TimsCalibrationWorkflowEndToEnd, WithoutReferenceCalibrationTheRunCompletes) {
    const vexo::testing::ScratchDirectory scratch("tims-calibration-e2e-noref");
    timsgen::Options o;
    o.outBase = (scratch.path() / "run").string();
    o.compounds = 10;
    o.minutes = 1.0;
    o.numScans = 300;
    o.resolution = 20000.0;
    o.calibrants = true;
    o.massErrorPpm = 5.0;
    o.mobilityError = 0.02;
    o.keepPairs = false;
    const timsgen::Dataset d = timsgen::generate(o);
    {
        // Some frames point at a copy of the m/z calibration: the polarity has two, and no reference.
        CppSQLite3DB db;
        db.open((d.directory + "/analysis.wmx").c_str());
        db.execDML("CREATE TEMP TABLE copy AS SELECT * FROM MzCalibration WHERE Id = 1");
        db.execDML("UPDATE copy SET Id = 2");
        db.execDML("INSERT INTO MzCalibration SELECT * FROM copy");
        db.execDML("UPDATE Frames SET MzCalibration = 2 WHERE Id > 50");
    }
    io::MsInputInfo info;
    info.fileName = d.directory + "/analysis.wmx";
    info.analysisName = "run.d";
    info.dataFormat = io::DataFormat::wmx;
    info.numberMsSpectra = d.frames.size();
    vexo::testing::LogCapture log;
    const Outcome o2 = run(info, d, true);
    EXPECT_TRUE(log.has("WARN", "No reference trafo found in " + d.directory)) << log.text();
    ASSERT_EQ(o2.items.size(), 1u);
    bool reported = false;
    for (const auto& e : o2.events) {
        EXPECT_FALSE(e.abortFlag) << e.name;
        reported |= e.name.find("ReferenceTransformatorMissing") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    const auto& result = std::get<1>(o2.items[0].getData());
    ASSERT_TRUE(result->lcmsDiagnostics.has_value());
    EXPECT_TRUE(result->lcmsDiagnostics->characteristics.successfulCalibration) << result->toString();
}

}  // namespace
}  // namespace vexo::nupf_calibration::tims
