// End to end on an older-format acquisition: generated with calibrant compounds and every stored
// calibration 5 ppm off, read by the LC-MS map reader, recalibrated by the LC-MS calibration stage,
// and the new calibration state read back from "calibration.sqlite".

#include "vexo/nupf/calibration-workflows/lcms_calibration_handling_workflow.hpp"

#include "ruv_synth/ruv_synth.hpp"
#include "vexo/io/calibration/calibration_reader_sqlite.hpp"
#include "vexo/io/calibration/calibration_sqlite.hpp"
#include "vexo/io/nupf/read_ms_data.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

namespace vexo::nupf_calibration::lcms {
namespace {

const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"Top"}});

using algorithm::LCMSMap;
using algorithm::TrafoPtr;
using In = nupf::TypeList<io::MsInputInfo, LCMSMap, TrafoPtr>;
using Out = nupf::TypeList<io::MsInputInfo, CalibrationResult, LCMSMap>;

// Added to a neutral mass, this gives the m/z of the singly protonated ion, for example 321.0 to
// about 322.0073.
constexpr double kProton = 1.007276466621;
const std::vector<double> kNeutralMasses{321.0, 459.0, 611.0, 778.0, 922.0, 1101.0, 1287.0};

// A missing file counts as zero states. The check has to come before opening, because SQLite's
// default open creates a missing database, and the count itself would then leave a file behind.
std::size_t stateCount(const boost::filesystem::path& directory) {
    const auto file = directory / "calibration.sqlite";
    if (!boost::filesystem::exists(file)) return 0;
    CppSQLite3DB db;
    db.open(file.string().c_str());
    return static_cast<std::size_t>(db.execScalar("SELECT COUNT(*) FROM CalibrationState"));
}

// Runs reader and calibration stage one after the other on generated data, then judges the result
// by reading the store again, so an error in writing or in looking up the transformators shows up
// as well as one in the fit.
TEST(LcmsCalibrationRuvEndToEnd, RecalibratesAndStoresANewState) {
    const vexo::testing::ScratchDirectory scratch("lcms-calibration-ruv-e2e");
    const auto directory = scratch.path() / "run.d";
    boost::filesystem::create_directories(directory);
    ruvsynth::Scenario scenario;
    scenario.ms1Spectra = 40;
    scenario.massErrorPpm = 5.0;
    std::vector<double> calibrants;
    // Compounds are given by neutral mass, the reference list by m/z; both are filled in the same
    // loop so that they cannot drift apart.
    for (double mass : kNeutralMasses) {
        scenario.compounds.push_back({mass, 1, 30.0, 30.0, 2e5});
        calibrants.push_back(mass + kProton);
    }
    ruvsynth::generate(scenario, std::filesystem::path(directory.string()));

    io::MsInputInfo info;
    info.fileName = (directory / "analysis.ruv").string();
    info.analysisName = "run.d";
    info.dataFormat = io::DataFormat::ruv;
    // Has to agree with ms1Spectra above; the size check after reading expects the same 40.
    info.numberMsSpectra = 40;
    io::nupf::ReadMsData<LCMSMap> reader;
    nupf::ParameterSet readerSet("");
    // Declares the keys first, so that the value set next replaces a default and reaches the
    // reader through setParameters.
    reader.declareParameters(readerSet);
    readerSet.setParameterValue("enableDenoising", false);
    reader.setParameters(readerSet);
    nupf::testkit::RecordingCallback readerCallback;
    reader.callback = &readerCallback;
    auto map = std::make_shared<LCMSMap>();
    auto reference = std::make_shared<TrafoPtr>();
    reader.process(info, *map, *reference);
    ASSERT_EQ(map->size(), 40u);
    ASSERT_TRUE(*reference);
    // Reading alone must not write a state; this makes the count of 1 at the end the work of the
    // calibration stage.
    EXPECT_EQ(stateCount(directory), 0u);

    vexo::testing::TestTopLevel top("Top");
    auto& source = top.addChild(std::make_unique<nupf::testkit::ItemListSource<In>>(
        top, "Source",
        std::vector<nupf::typelist::item_t<In>>{nupf::testkit::makeItem<nupf::typelist::item_t<In>>(
            {}, std::make_shared<io::MsInputInfo>(info), map, reference)}));
    auto& calibration = top.addChild(std::make_unique<LcmsCalibrationHandlingWorkflow<LCMSMap>>(top, "Calibration"));
    auto& sink = top.addChild(std::make_unique<nupf::testkit::ItemCollector<Out>>(top, "Out"));
    nupf::makeEdge<0, 0>(&source, &calibration);
    nupf::makeEdge<0, 0>(&calibration, &sink);
    vexo::testing::LogCapture log;
    top.configureAndRun([&](nupf::ParameterSet& set) {
        // The window must be wider than the 5 ppm error or no calibrant would match. At m/z
        // 322.007 it is about 0.0064 on either side, against an offset of about 0.0016.
        set.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassTolerance", 20.0);
        set.setParameterValue("Calibration.MassRecalibration.Calibration.rawMassToleranceUnit", std::string("ppm"));
        // The parameter is a list of lists, so the calibrants go in as one list, not as one list
        // for each mass.
        set.setParameterValue("Calibration.MassRecalibration.Calibration.refMZ",
                              std::vector<std::vector<double>>{calibrants});
        set.setParameterValue("Calibration.MassRecalibration.LockMassSwitch.enable", false);
        set.setParameterValue("Calibration.MassRecalibration.LockMassCalibration.mz", 622.0);
    });

    const auto events = top.drainEvents();
    // Exactly one event is accepted, and it must not abort: the run goes on without temperature
    // compensation.
    ASSERT_EQ(events.size(), 1u) << log.text();
    EXPECT_NE(events[0].name.find("TemperatureCompensationNotPossible"), std::string::npos) << events[0].name;
    EXPECT_FALSE(events[0].abortFlag);
    const auto items = sink.items();
    ASSERT_EQ(items.size(), 1u) << log.text();
    const auto& [out, result, outMap] = items[0].getData();
    ASSERT_TRUE(result->lcmsDiagnostics.has_value());
    EXPECT_TRUE(result->lcmsDiagnostics->characteristics.successfulCalibration) << result->toString();
    EXPECT_FALSE(result->usedInstrumentCalibration);
    // The outgoing info must name the new state. The input had no selector, so the uuid can come
    // only from the calibration stage, and the result has to carry the same one.
    ASSERT_TRUE(out->calibrationStateSelector.has_value());
    const std::string uuid = out->calibrationStateSelector->getSelection().uuid.value();
    EXPECT_EQ(result->calibrationStateUuid(), uuid);
    EXPECT_EQ(stateCount(directory), 1u);

    // The stored transformators put the calibrants' true line positions at their reference m/z.
    const io::calibration::CalibrationReaderSqlite stored(directory, *out->calibrationStateSelector);
    EXPECT_EQ(stored.getCalibrationStateUuid(), uuid);
    // Line positions come from the generator's own calibration and not from the reader's map, so
    // the stored transformators are tested against an independent reference.
    const ruvsynth::Calibration truth;
    // First, middle and last row: 0, 20 and 39.
    for (std::size_t row : {std::size_t{0}, std::size_t{20}, map->size() - 1}) {
        // Transformators are looked up by spectrum id, which need not equal the row.
        const auto id = static_cast<std::int64_t>(map->value<algorithm::tags::SpectrumId>(row));
        const auto trafo = stored.getMzTrafo(id);
        ASSERT_TRUE(trafo) << id;
        for (double mz : calibrants) {
            // Allows 1 ppm, a fifth of the generated error, so transformators stored unchanged
            // would fail: at m/z 1288 the limit is about 0.0013 and the old offset about 0.0064.
            EXPECT_NEAR(trafo->DIndexToMass(truth.indexOf(mz)), mz, mz * 1e-6) << "spectrum " << id << " m/z " << mz;
        }
    }
}

}  // namespace
}  // namespace vexo::nupf_calibration::lcms
