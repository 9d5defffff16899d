// The calibration result and its text form, the path decision and the merge of the recalibrated
// transformators into scan metadata.

#include "vexo/nupf/calibration-workflows/calibration_result.hpp"
#include "vexo/nupf/calibration-workflows/decide_calibration_path.hpp"
#include "vexo/nupf/calibration-workflows/merge_calibration_data.hpp"

#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

namespace vexo::nupf_calibration {
namespace {

// Initialised at namespace scope so that the loggers are hooked up before the first test runs; the
// bool just gives the call a place to run.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}, {"Top"}});

using io::calibration::CalibrationStateSelector;

// Without an argument the info carries no selector, which the tests below expect to be treated as
// the instrument calibration.
io::MsInputInfo inputInfo(boost::optional<CalibrationStateSelector> state = boost::none) {
    io::MsInputInfo info;
    info.fileName = "/data/run7.d";
    info.calibrationStateSelector = std::move(state);
    return info;
}

// lockMass has three meanings: negative leaves the lock mass diagnostics out, 0 adds them as
// failed and 1 adds them as successful. The mass result and the reference list are independent of
// it.
LcmsCalibrationDiagnostics diagnostics(bool massSucceeded, bool withReferences, int lockMass) {
    LcmsCalibrationDiagnostics d;
    d.characteristics.successfulCalibration = massSucceeded;
    if (withReferences) d.characteristics.referenceListMz = {622.029, 922.01};
    if (lockMass >= 0) {
        algorithm::LockMassDiagnostics lock;
        lock.setLockMass(0, 622.029);
        // Seven of eight spectra have a measurement, 7 / 8 = 87.5 %, which is the coverage the
        // expected texts spell out.
        for (int i = 0; i < 8; ++i) {
            if (i < 7) lock.addMeasurement(i, 622.03);
            else lock.addMissingMeasurement(i);
        }
        // Success changes the flag alone: measurements are the same for 0 and 1, so both print the
        // same lock mass line.
        lock.setSuccessful(lockMass == 1);
        d.lockMassDiagnostics = lock;
    }
    return d;
}

// Each case makes a result through one of the two makers, then compares its three flags and its
// whole text. The text is put together from parts in a fixed order: head line, mass, lock mass
// where a recalibration ran, mobility.
TEST(CalibrationResultTest, FlagsAndTextOfEveryCase) {
    const std::string noMass = "\tNo mass recalibration (lcms or lock mass)\n";
    const std::string noMobility = "\tNo mobility recalibration.\n";
    const std::string noLock = "\tNo lock mass recalibration.\n";
    // First line of the text. A result without a state is expected to print empty braces for the
    // uuid, not to leave the field out.
    const auto head = [](const char* instrument, const char* requested, const char* existing, const std::string& uuid) {
        return std::string("CalibrationResult {usedInstrumentCalibration: ") + instrument +
               ", recalibrationRequested: " + requested + ", usedExistingCalibrationState: " + existing +
               ", calibration state UUID = {" + uuid + "}\n";
    };
    // Taken from the characteristics themselves, so this test checks where the report stands in
    // the text and not its wording. Both cases with failed mass recalibration can share it, since
    // the lock mass setting does not touch the characteristics.
    const std::string massReport = diagnostics(false, true, -1).characteristics.toString("") + "\n";

    struct Case {
        const char* name;
        // Called inside the loop and not while the table is built, so a failure while making a
        // result is reported under the case's name.
        std::function<CalibrationResult()> make;
        bool instrument, requested, existing;
        std::string text;
    };
    const auto keep = [](boost::optional<CalibrationStateSelector> state) {
        CalibrationResult r;
        MakeCalibrationResultNoRecalibration().process(inputInfo(std::move(state)), r);
        return r;
    };
    const auto recalibrated = [](boost::optional<CalibrationStateSelector> state, LcmsCalibrationDiagnostics d) {
        CalibrationResult r;
        MakeReCalibrationResult().process(inputInfo(std::move(state)), d, r);
        return r;
    };
    // After a recalibration the instrument flag is expected just where neither mass nor lock mass
    // succeeded; a missing state alone does not set it, as "no state written" shows. A uuid that
    // comes with a recalibration, such as "new", does not count as an existing state either.
    const std::vector<Case> cases{
        {"stored state by uuid", [&] { return keep(CalibrationStateSelector::byUuid("u-1")); }, false, false, true,
         head("no", "no", "yes", "u-1") + noMass + noMobility},
        // The input source pins a "last" or "first" it could read to that state's uuid: one left
        // unpinned fell back to the instrument calibration.
        {"last state of a source, not found",
         [&] { return keep(CalibrationStateSelector::last(std::string("recal"))); }, true, false, false,
         head("yes", "no", "no", "") + noMass + noMobility},
        {"instrument calibration", [&] { return keep(boost::none); }, true, false, false,
         head("yes", "no", "no", "") + noMass + noMobility},
        {"mass failed, no lock mass", [&] { return recalibrated(boost::none, diagnostics(false, true, -1)); }, true,
         true, false, head("yes", "yes", "no", "") + massReport + noLock + noMobility},
        {"mass failed, lock mass succeeded",
         [&] { return recalibrated(CalibrationStateSelector::byUuid("new"), diagnostics(false, true, 1)); }, false,
         true, false,
         head("no", "yes", "no", "new") + massReport + "LockMassCalibration { mz = 622.029, coverage = 87.5 %}\n" +
             noMobility},
        {"no reference masses", [&] { return recalibrated(boost::none, diagnostics(true, false, 0)); }, false, true,
         false,
         head("no", "yes", "no", "") + "No mass calibrants.\n" +
             "LockMassCalibration { mz = 622.029, coverage = 87.5 %}\n" + noMobility},
        {"no state written", [&] { return recalibrated(boost::none, diagnostics(true, true, -1)); }, false, true, false,
         head("no", "yes", "no", "") + diagnostics(true, true, -1).characteristics.toString("") + "\n" + noLock +
             noMobility},
        {"mobility without calibrants",
         [&] {
             CalibrationResult r = keep(boost::none);
             // Present but empty characteristics replace the "No mobility recalibration." line
             // with a different text that has no line break at its end.
             r.mobilityCharacteristics = algorithm::CalibrationCharacteristicsMobility();
             return r;
         },
         true, false, false, head("yes", "no", "no", "") + noMass + "No mobility calibrants."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CalibrationResult r = c.make();
        EXPECT_EQ(r.usedInstrumentCalibration, c.instrument);
        EXPECT_EQ(r.recalibrationRequested, c.requested);
        EXPECT_EQ(r.usedExistingCalibrationState, c.existing);
        // Compares the full string, so a changed tab, line break or order of parts fails here.
        EXPECT_EQ(r.toString(), c.text);
    }
}

TEST(CalibrationResultTest, CopiesTheStateAndTheDiagnostics) {
    const auto state = CalibrationStateSelector::byUuid("u-9");
    CalibrationResult r;
    // Mass succeeded and lock mass failed: the failed lock mass diagnostics must still be carried
    // over, not dropped.
    MakeReCalibrationResult().process(inputInfo(state), diagnostics(true, true, 0), r);
    ASSERT_TRUE(r.calibrationState.has_value());
    EXPECT_EQ(r.calibrationStateUuid(), "u-9");
    ASSERT_TRUE(r.lcmsDiagnostics.has_value());
    EXPECT_TRUE(r.lcmsDiagnostics->lockMassDiagnostics.has_value());
    EXPECT_FALSE(r.mobilityCharacteristics.has_value());

    // Opened after the first result is made, so the line looked for belongs to the path that keeps
    // the calibration.
    vexo::testing::LogCapture log;
    CalibrationResult kept;
    MakeCalibrationResultNoRecalibration().process(inputInfo(), kept);
    EXPECT_TRUE(log.has("INFO", "'/data/run7.d': CalibrationResult {usedInstrumentCalibration: yes"));
}

// Port 0 leads to recalibration and port 1 keeps the calibration as read. A stored state wins over
// the switch: both of its rows go to port 1 with the same message, whatever enableRecalibration
// says.
TEST(DecideCalibrationPathTest, RoutingTable) {
    struct Case {
        bool stored;
        bool enable;
        std::size_t port;
        std::string message;
    };
    const std::vector<Case> cases{
        {true, true, 1,
         "Data was read with calibration state 'Using calibration state with uuid [u-1].', not doing any "
         "recalibration."},
        {true, false, 1,
         "Data was read with calibration state 'Using calibration state with uuid [u-1].', not doing any "
         "recalibration."},
        {false, true, 0, "Recalibration enabled for /data/run7.d"},
        {false, false, 1, "Recalibration not enabled for /data/run7.d, using instrument calibration."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Set and decider are new for each case, so the check of the default (true) is not
        // disturbed by the value an earlier case wrote.
        nupf::ParameterSet set("");
        lcms::DecideCalibrationPath<algorithm::LCMSMap>::declareParameters(set);
        EXPECT_EQ(set.getParameterValue<bool>("enableRecalibration"), true);
        set.setParameterValue("enableRecalibration", c.enable);
        lcms::DecideCalibrationPath<algorithm::LCMSMap> decider;
        decider.setParameters(set);
        vexo::testing::LogCapture log;
        const auto info = c.stored ? inputInfo(CalibrationStateSelector::byUuid("u-1")) : inputInfo();
        // The empty map and null transformator show that the route depends on the input info and
        // the switch alone.
        EXPECT_EQ(decider.route(info, algorithm::LCMSMap(), nullptr), c.port);
        EXPECT_TRUE(log.has("INFO", c.message)) << log.text();
        // Exactly one line for each decision; a second message would fail even if the expected one
        // is there.
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST(MergeCalibrationDataTest, ExactRetentionTimesSharedTransformatorsFirstIdWins) {
    using algorithm::LCMSMap;
    const algorithm::TrafoPtr a = algorithm::testing::makePlainTof2Transformator();
    const algorithm::TrafoPtr b = algorithm::testing::makeTof2Transformator();
    LCMSMap map;
    // (rt, spectrum id)
    const std::vector<std::pair<float, std::uint64_t>> rows{{1.5f, 11}, {2.1f, 12}, {3.0f, 11}, {3.0f, 14}, {4.0f, 15}};
    // Each row starts out with transformator a, so a b in the output can come only from the
    // retention time map, not from the row itself.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        map.push_back(rows[i].first, i, rows[i].second, algorithm::PeakList(), a);
    }
    // Lookup is by exact double. 1.5, 3.0 and 4.0 are the same as float and double, so they match.
    // 2.1f widens to about 2.0999999, and adding 1e-12 still gives a different double, so spectrum
    // 12 finds nothing.
    algorithm::TrafoByRtMap trafos{{1.5, a}, {3.0, b}, {4.0, nullptr}, {static_cast<double>(2.1f) + 1e-12, b}};
    io::nupf::ScanMetaDataMap out;
    boost::optional<algorithm::CalibrationCharacteristicsMobility> mobility;
    vexo::testing::LogCapture log;
    lcms::MergeCalibrationDataNonTims<LCMSMap>().process(trafos, map, out, mobility);
    EXPECT_FALSE(mobility.has_value());
    // Keys are the spectrum ids; 12 has no exact key; the second row of id 11 is dropped.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.at(11).mzTransformator, a);
    // Id 11 occurs at 1.5 and 3.0; the values of the first row stay, including transformator a
    // where the later row would have given b.
    EXPECT_EQ(out.at(11).retentionTime, 1.5f);
    EXPECT_EQ(out.at(11).frameId, 11u);
    EXPECT_EQ(out.at(14).mzTransformator, b);
    EXPECT_FALSE(out.at(15).mzTransformator);  // passed on; the writer rejects it
    EXPECT_FALSE(out.at(14).mobilityTransformator);
    // One warning, for spectrum 12. The null entry at 4.0 counts as found, so spectrum 15 does not
    // warn.
    EXPECT_EQ(log.count("No mass trafo at rt = "), 1u);
    EXPECT_TRUE(log.has("WARN", "No mass trafo at rt = 2.1"));

    io::nupf::ScanMetaDataMap empty;
    // Drops the earlier warning, as otherwise the check for no lines would see it.
    log.clear();
    // The rows of the map drive the merge: transformators without a row give neither an entry nor
    // a warning.
    lcms::MergeCalibrationDataNonTims<LCMSMap>().process(trafos, LCMSMap(), empty, mobility);
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vexo::nupf_calibration
