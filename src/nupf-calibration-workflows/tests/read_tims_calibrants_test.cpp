// The calibrant reading of ion-mobility acquisitions: its settings checks, and a generated
// acquisition with a stored mobility calibration 2 % off read and its mobility refitted.

#include "vexo/nupf/calibration-workflows/read_tims_calibrants.hpp"

#include "timsgen/generator.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace vexo::io::nupf {
namespace {

// The call is made while the file's globals are initialized, ahead of the test bodies; the
// variable exists to give it a place to run.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});

using vexo::nupf::ParameterSet;

// The parameters are declared before one is set, since the set starts out empty. The tolerance of
// 0.05 goes with the default unit Da, as the settings record expected in `SettingsChecks` shows.
ParameterSet defaults() {
    ParameterSet set("");
    ReadTimsCalibrants::declareParameters(set);
    set.setParameterValue("rawMassTolerance", 0.05);
    return set;
}

// Applies `adjust` to fresh defaults and turns the outcome of `setParameters` into text: "name:
// detail" for a ProcessingEvent, the plain message for another exception, and an empty string when
// the settings are accepted. The ProcessingEvent handler comes first so that the general one
// cannot take its place and lose the name.
std::string setParametersFailure(const std::function<void(ParameterSet&)>& adjust) {
    ParameterSet set = defaults();
    adjust(set);
    ReadTimsCalibrants body;
    try {
        body.setParameters(set);
    } catch (const vexo::nupf::ProcessingEvent& e) {
        return e.name + ": " + e.detail;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Runs a table of settings against their exact failure texts, then checks how a single charge is
// spread over several masses and how the accepted settings are logged.
TEST(ReadTimsCalibrantsTest, SettingsChecks) {
    using V = std::vector<double>;
    struct Case {
        const char* name;
        std::function<void(ParameterSet&)> adjust;
        std::string failure;
    };
    // An empty failure text means the settings must be accepted. Equal bounds are refused as well
    // as reversed ones, so the lower bound has to be strictly smaller.
    const std::vector<Case> cases{
        {"defaults", [](ParameterSet&) {}, ""},
        {"equal rt bounds",
         [](ParameterSet& s) {
             s.setParameterValue("rtMinInSeconds", 120.0);
             s.setParameterValue("rtMaxInSeconds", 120.0);
         },
         "InvalidParameters: rtMinInSeconds must be smaller than rtMaxInSeconds. rtMinInSeconds = 120.000000, "
         "rtMaxInSeconds = 120.000000"},
        {"mobility window reversed",
         [](ParameterSet& s) { s.setParameterValue("rtMaxMobilityCalibrantsInSeconds", -1.0); },
         "InvalidParameters: rtMinMobilityCalibrantsInSeconds must be smaller than rtMaxMobilityCalibrantsInSeconds. "
         "rtMinMobilityCalibrantsInSeconds = 0.000000, rtMaxMobilityCalibrantsInSeconds = -1.000000"},
        {"three masses, two CCS",
         [](ParameterSet& s) {
             // The list lengths are compared even though mobility calibration is left disabled
             // here.
             s.setParameterValue("referenceMobilityMassList", V{622.0, 922.0, 1222.0});
             s.setParameterValue("referenceMobilityCCSList", V{150.0, 190.0});
         },
         "InvalidParameters: referenceMobilityCCSList (size=2) must have the same length as referenceMobilityMassList "
         "(size=3)"},
        {"two charges for three masses",
         [](ParameterSet& s) {
             // A charge list may hold one entry or as many as there are masses. Two entries for
             // three masses fit neither form.
             s.setParameterValue("referenceMobilityMassList", V{622.0, 922.0, 1222.0});
             s.setParameterValue("referenceMobilityCCSList", V{150.0, 190.0, 220.0});
             s.setParameterValue("referenceMobilityChargeList", std::vector<int>{1, 1});
         },
         "InvalidParameters: referenceMobilityChargeList (size=2) must have the same length as "
         "referenceMobilityMassList (size=3)"},
        {"unknown unit", [](ParameterSet& s) { s.setParameterValue("rawMassToleranceUnit", std::string("mDa")); },
         "ToleranceUnit::fromString: There is no tolerance unit mDa"},
        {"enabled with empty lists", [](ParameterSet& s) { s.setParameterValue("enableMobilityCalibration", true); },
         "InvalidParameters: referenceMobilityMassList needs at least 2 distinct positive masses"},
        {"enabled with a charge 0",
         [](ParameterSet& s) {
             // Masses, CCS values and charges all have length 2, so the length checks pass and the
             // charge itself is what gets refused. The index in the message counts from 0, hence
             // [1] for the second charge.
             s.setParameterValue("enableMobilityCalibration", true);
             s.setParameterValue("referenceMobilityMassList", V{622.0, 922.0});
             s.setParameterValue("referenceMobilityCCSList", V{150.0, 190.0});
             s.setParameterValue("referenceMobilityChargeList", std::vector<int>{1, 0});
         },
         "InvalidParameters: referenceMobilityChargeList[1] = 0 must not be 0"},
    };
    // Each case starts from its own parameter set and reader, so no setting carries over to the
    // next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setParametersFailure(c.adjust), c.failure);
    }

    // One charge serves every mass.
    ParameterSet set = defaults();
    set.setParameterValue("referenceMobilityMassList", V{1, 2, 3, 4, 5});
    set.setParameterValue("referenceMobilityCCSList", V{1, 2, 3, 4, 5});
    set.setParameterValue("referenceMobilityChargeList", std::vector<int>{2});
    ReadTimsCalibrants body;
    // Created before `setParameters`, because the records checked below are written during that
    // call.
    vexo::testing::LogCapture log;
    body.setParameters(set);
    // The parentheses matter: this is five elements of value 2, whereas braces would make a list
    // holding 5 and 2.
    EXPECT_EQ(body.settings().referenceMobilityChargeList, std::vector<int>(5, 2));
    EXPECT_TRUE(log.has("DEBUG", "Using single charge value 2 for all reference charges of mobility calibration."));
    EXPECT_TRUE(log.has("DEBUG",
                        "parameters: {rawMassTolerance = 0.05, rawMassToleranceUnit = Da, referenceMassLists "
                        "(mass calibrants): [], lock mass disabled, , resolution = 15000, mobility calibration "
                        "disabled, rtMinInSeconds = 0 s, rtMaxInSeconds = 1e+11 s, "
                        "rtMinMobilityCalibrantsInSeconds = 0 s, rtMaxMobilityCalibrantsInSeconds = 1e+11 s }"));
}

// The acquisition shared by several tests, together with the calibrants that have a CCS value and
// the input record that points the reader at the file.
struct Generated {
    timsgen::Dataset dataset;
    std::vector<timsgen::CalibrantRecord> withCcs;
    MsInputInfo input;
};

// Generates the acquisition on the first call and returns the same object afterwards, which spares
// the tests a repeated generation. They share it, so it is handed out as const.
const Generated& generated() {
    // Declared before `g` because the generation writes into this directory. Statics are destroyed
    // in reverse order, so the directory also outlives `g`.
    static const vexo::testing::ScratchDirectory scratch("read-tims-calibrants");
    static const Generated g = [] {
        Generated out;
        timsgen::Options o;
        o.outBase = (scratch.path() / "run").string();
        o.compounds = 20;
        o.minutes = 1.0;
        o.numScans = 300;
        o.resolution = 20000.0;
        o.calibrants = true;
        // A stored mobility calibration that is 2 % off gives the refit something to correct; the
        // check in the refit test allows 0.1 %, so the unrefitted calibration would not pass it.
        o.mobilityError = 0.02;
        o.keepPairs = false;
        out.dataset = timsgen::generate(o);
        // Calibrants without a positive CCS can still serve as mass references but not as mobility
        // references, so the two groups are kept apart.
        for (const auto& c : out.dataset.calibrants) {
            if (c.ccs > 0.0) out.withCcs.push_back(c);
        }
        out.input.fileName = out.dataset.directory + "/analysis.wmx";
        out.input.analysisName = "run.d";
        out.input.dataFormat = DataFormat::wmx;
        return out;
    }();
    return g;
}

// Reads the whole acquisition with all its calibrants as mass references and those with a CCS as
// mobility references. It then checks that map rows and frame records line up, that the refitted
// mobility matches the generator's values, and that the log lists the peaks found.
TEST(ReadTimsCalibrantsTest, ReadsEveryFrameAndRefitsTheMobility) {
    const Generated& g = generated();
    ParameterSet set = defaults();
    std::vector<double> all, masses, ccs;
    for (const auto& c : g.dataset.calibrants) all.push_back(c.mz);
    // Masses and CCS values are filled in one loop so that the same index means the same calibrant
    // in both lists.
    for (const auto& c : g.withCcs) {
        masses.push_back(c.mz);
        ccs.push_back(c.ccs);
    }
    set.setParameterValue("referenceMassLists", std::vector<std::vector<double>>{all});
    // Matches the resolution the acquisition was generated with.
    set.setParameterValue("resolution", 20000.0);
    set.setParameterValue("enableMobilityCalibration", true);
    set.setParameterValue("referenceMobilityMassList", masses);
    set.setParameterValue("referenceMobilityCCSList", ccs);
    // One entry is enough: it is spread over all the masses, as `SettingsChecks` shows.
    set.setParameterValue("referenceMobilityChargeList", std::vector<int>{1});
    ReadTimsCalibrants body;
    body.setParameters(set);
    vexo::nupf::testkit::RecordingCallback callback;
    body.callback = &callback;
    algorithm::LCMSMap map;
    algorithm::TrafoPtr reference;
    std::vector<ScanMetaData> frames;
    boost::optional<algorithm::CalibrationCharacteristicsMobility> mobility;
    vexo::testing::LogCapture log;
    body.process(g.input, map, reference, frames, mobility);

    EXPECT_TRUE(callback.eventNames().empty());
    // A single report at the start means the run has at most 100 frames; a further one would come
    // with the 101st frame.
    EXPECT_EQ(callback.progress(), std::vector<double>{0.0});
    // Both sizes are asserted, not just expected, because the loop below indexes the map and the
    // frames with the same `i`.
    ASSERT_EQ(map.size(), g.dataset.frames.size());
    ASSERT_EQ(frames.size(), map.size());
    EXPECT_TRUE(reference);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Row `i` of the map and entry `i` of the frames describe the same frame, in order and
        // without gaps.
        EXPECT_EQ(frames[i].frameIndex, i);
        EXPECT_EQ(map.value<algorithm::tags::RT>(i), frames[i].retentionTime);
    }
    // Asserted first, since the next line reaches into the optional.
    ASSERT_TRUE(mobility.has_value());
    ASSERT_TRUE(mobility->successfulCalibration) << log.text();
    for (const auto& c : g.withCcs) {
        // The refit has to arrive in the frame's own transformator, not just in the returned
        // characteristics. The tolerance is relative: for a 1/K0 of 1.0 it is 0.001, while the
        // generated error of 2 % would be 0.02.
        EXPECT_NEAR(frames.front().mobilityTransformator->scanNumberToOneOverK0(c.scan), c.oneOverK0,
                    c.oneOverK0 * 1e-3);
    }
    EXPECT_TRUE(log.has("INFO", "Mobility recalibration result for '" + g.input.fileName + "': "));
    // Each frame's record lists its calibrant peaks, a header line first.
    std::size_t row = 0;
    while (row < map.size() && map.value<algorithm::tags::Peaklist>(row).empty()) ++row;
    // Fails here if all the frames are without calibrant peaks, before `row` is used as an index.
    ASSERT_LT(row, map.size());
    const auto& peaks = map.value<algorithm::tags::Peaklist>(row);
    std::ostringstream record;
    // Rebuilds the expected record with the stream's default number format, which keeps six
    // significant digits, so a value such as 622.02896 appears as 622.029. A change of precision
    // in the reader's record would break the match.
    record << "[TRACE] vexo.algorithm.ReadTimsCalibrants: Found " << peaks.size() << " calibrant peaks in frame #"
           << frames[row].frameId << ", rt=" << frames[row].retentionTime << "s: {MZ\tIndex\tIntensity\n";
    for (std::size_t i = 0; i < peaks.size(); ++i)
        record << peaks.value<algorithm::tags::MZ>(i) << '\t' << peaks.value<algorithm::tags::Index>(i) << '\t'
               << peaks.value<algorithm::tags::Intensity>(i) << '\n';
    record << "}\n";
    // Searched for in the whole log text because the record spans several lines; the expected
    // record is printed on failure.
    EXPECT_NE(log.text().find(record.str()), std::string::npos) << record.str();
}

// Checks that progress is reported at the first frame and after each further hundred, as a
// fraction of the frames inside the retention-time window and not of the whole acquisition.
TEST(ReadTimsCalibrantsTest, ProgressEveryHundredFramesOfTheWindow) {
    static const vexo::testing::ScratchDirectory scratch("read-tims-calibrants-progress");
    timsgen::Options o;
    o.outBase = (scratch.path() / "long").string();
    o.framePeriod = 0.2;
    // The duration is derived from the frame count: 250 frames of 0.2 s are 50 s, or about 0.833
    // minutes. The assertion below confirms that the generator really made 250.
    o.minutes = 250 * o.framePeriod / 60.0;
    o.compounds = 2;
    o.numScans = 8;
    o.keepPairs = false;
    const timsgen::Dataset d = timsgen::generate(o);
    ASSERT_EQ(d.frames.size(), 250u);
    MsInputInfo input;
    input.fileName = d.directory + "/analysis.wmx";
    struct Case {
        const char* name;
        // Both positions count from 0 and are inclusive, so 10 to 159 makes 150 frames.
        std::size_t first, last;  // positions of the frames inside the window
        std::vector<double> progress;
    };
    // Reports fall on frames 0, 100 and 200 of the window. With exactly 100 frames the last
    // position is 99, so there is just the one at 0; with 101 the last position is 100 and adds
    // 100/101, about 0.99.
    const std::vector<Case> cases{
        {"whole acquisition", 0, 249, {0.0, 100.0 / 250.0, 200.0 / 250.0}},
        {"150 frames", 10, 159, {0.0, 100.0 / 150.0}},
        {"exactly 100 frames", 20, 119, {0.0}},
        {"101 frames", 20, 120, {0.0, 100.0 / 101.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParameterSet set = defaults();
        set.setParameterValue("referenceMassLists", std::vector<std::vector<double>>{{622.0}});
        // The bounds lie half a frame period, 0.1 s, outside the first and last wanted frames.
        // That includes both without depending on an exact comparison of times, and still leaves
        // their neighbours out.
        set.setParameterValue("rtMinInSeconds", d.frames[c.first].time - o.framePeriod / 2);
        set.setParameterValue("rtMaxInSeconds", d.frames[c.last].time + o.framePeriod / 2);
        ReadTimsCalibrants body;
        body.setParameters(set);
        vexo::nupf::testkit::RecordingCallback callback;
        body.callback = &callback;
        algorithm::LCMSMap map;
        algorithm::TrafoPtr reference;
        std::vector<ScanMetaData> frames;
        boost::optional<algorithm::CalibrationCharacteristicsMobility> mobility;
        body.process(input, map, reference, frames, mobility);
        ASSERT_EQ(frames.size(), c.last - c.first + 1);
        EXPECT_EQ(map.size(), frames.size());
        // Together with the frame count this pins the window's position: the right number of
        // frames, starting at the right one.
        EXPECT_EQ(frames.front().frameId, static_cast<std::uint64_t>(d.frames[c.first].id));
        const auto progress = callback.progress();
        // The lengths must agree before the values are compared by index.
        ASSERT_EQ(progress.size(), c.progress.size());
        for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_DOUBLE_EQ(progress[i], c.progress[i]) << i;
    }
}

// Sums a block of frames through the reader and compares the total intensity with the generator's
// own figures for those frames.
TEST(ReadTimsCalibrantsTest, SummedBlockEqualsTheDirectSum) {
    const Generated& g = generated();
    ReadTimsCalibrants body;
    ParameterSet set = defaults();
    body.setParameters(set);
    // Six frames are offered but three are summed, leaving some on either side of the block, so a
    // wrong bound would change the total. Just the frame ids are filled in for this call.
    std::vector<ScanMetaData> frames(6);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i].frameId = static_cast<std::uint64_t>(g.dataset.frames[i].id);
    // The range counts positions in `frames`, not frame ids, and includes both ends: {2, 4} covers
    // positions 2, 3 and 4. The first argument is the directory, not the file inside it.
    const auto summed = body.mergeFramesInRtRange(g.dataset.directory, frames, {2, 4});
    // Totals are kept in 64 bits, so adding up many int intensities does not overflow them.
    std::uint64_t expected = 0, got = 0;
    for (int i = 2; i <= 4; ++i) expected += g.dataset.frames[static_cast<std::size_t>(i)].summedIntensity;
    for (std::size_t s = 0; s < summed.numScans(); ++s) {
        for (int v : summed.scan(s).second) got += static_cast<std::uint64_t>(v);
    }
    EXPECT_EQ(got, expected);
}

// Takes one reader through three situations: no references, a window with too few frames, and
// references with a file that cannot be opened. The output variables are shared, so the check that
// they are empty has to come before the later calls.
TEST(ReadTimsCalibrantsTest, GateAndTooFewFrames) {
    const Generated& g = generated();
    ReadTimsCalibrants body;
    ParameterSet set = defaults();
    body.setParameters(set);
    algorithm::LCMSMap map;
    algorithm::TrafoPtr reference;
    std::vector<ScanMetaData> frames;
    boost::optional<algorithm::CalibrationCharacteristicsMobility> mobility;
    vexo::testing::LogCapture log;
    // This path makes the early return visible: had the reader tried to open the file, the call
    // would not have ended with the skip message alone.
    MsInputInfo missing = g.input;
    missing.fileName = "/nonexistent/run.d/analysis.wmx";
    body.process(missing, map, reference, frames, mobility);  // nothing opened
    EXPECT_TRUE(log.has("INFO", "No reference mass lists or lock mass, skipping reference mass exctraction"));
    EXPECT_TRUE(map.empty() && frames.empty() && !reference && !mobility);

    set.setParameterValue("referenceMassLists", std::vector<std::vector<double>>{{622.0}});
    // A window of 0.5 s to either side of the fourth frame is meant to hold that frame alone, one
    // short of the two that are required.
    set.setParameterValue("rtMinInSeconds", g.dataset.frames[3].time - 0.5);
    set.setParameterValue("rtMaxInSeconds", g.dataset.frames[3].time + 0.5);
    // The same reader accepts a second set of parameters, which replaces the one without
    // references.
    body.setParameters(set);
    try {
        body.process(g.input, map, reference, frames, mobility);
        // Reached when nothing was thrown; it fails the test and returns from it.
        FAIL();
    } catch (const vexo::nupf::ProcessingEvent& e) {
        EXPECT_EQ(e.name, "FrameDataMissing");
    }
    EXPECT_TRUE(log.has("ERROR", "WMX must contain at least two frames with MsMsType = 0."));

    // Attached this late so that it records the events of the last call alone.
    vexo::nupf::testkit::RecordingCallback callback;
    body.callback = &callback;
    // The same missing file as before, but with references set the reader now goes on to open it.
    // The failure is reported as an event through the callback, and the call returns normally.
    body.process(missing, map, reference, frames, mobility);
    EXPECT_EQ(callback.eventNames(), std::vector<std::string>{"FileCannotOpen"});
}

// Covers how the reference transformator is settled: one calibration gives a reference, two give a
// warning and an event while the reading goes on, and a row with an unknown model ends the reading
// with an exception.
TEST(ReadTimsCalibrantsTest, ReferenceCalibrationOfThePolarity) {
    static const vexo::testing::ScratchDirectory scratch("read-tims-calibrants-reference");
    // `events` are those passed to the callback and `thrown` is the name of the exception, empty
    // when the call must return normally.
    struct Case {
        const char* name;
        const char* sql;
        bool reference;
        std::vector<std::string> events;
        std::string thrown;
    };
    // The second case copies calibration 1 as calibration 2 and assigns it to the frames with an
    // Id above 5, so the frames no longer agree on one calibration.
    const std::vector<Case> cases{
        {"one calibration", "", true, {}, ""},
        {"two calibrations",
         "CREATE TEMP TABLE copy AS SELECT * FROM MzCalibration WHERE Id = 1; UPDATE copy SET Id = 2; "
         "INSERT INTO MzCalibration SELECT * FROM copy; UPDATE Frames SET MzCalibration = 2 WHERE Id > 5;",
         false,
         {"ReferenceTransformatorMissing"},
         ""},
        // A damaged row is no missing reference: the reading fails on it.
        {"unknown calibration model", "UPDATE MzCalibration SET ModelType = 9;", false, {}, "DataCorrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timsgen::Options o;
        // The index of the case, found from its address, gives each run its own directory: run0,
        // run1, run2. This needs `c` to be a reference into the vector; a copy would make the
        // subtraction meaningless.
        o.outBase = (scratch.path() / ("run" + std::to_string(&c - cases.data()))).string();
        o.minutes = 0.25;
        o.compounds = 3;
        o.numScans = 50;
        o.keepPairs = false;
        const timsgen::Dataset d = timsgen::generate(o);
        // The database is changed after the generation and before the reading; an empty statement
        // leaves it as generated.
        if (*c.sql != '\0') timsgen::execSql(d.directory, c.sql);
        ParameterSet set = defaults();
        set.setParameterValue("referenceMassLists", std::vector<std::vector<double>>{{622.0, 922.0}});
        ReadTimsCalibrants body;
        body.setParameters(set);
        vexo::nupf::testkit::RecordingCallback callback;
        body.callback = &callback;
        MsInputInfo input;
        input.fileName = d.directory + "/analysis.wmx";
        algorithm::LCMSMap map;
        algorithm::TrafoPtr reference;
        std::vector<ScanMetaData> frames;
        boost::optional<algorithm::CalibrationCharacteristicsMobility> mobility;
        vexo::testing::LogCapture log;
        std::string thrown;
        try {
            body.process(input, map, reference, frames, mobility);
        } catch (const vexo::nupf::ProcessingEvent& e) {
            thrown = e.name;
            // The detail names the input file, so the failure can be traced to its acquisition.
            EXPECT_EQ(e.detail, input.fileName);
        }
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_EQ(static_cast<bool>(reference), c.reference);
        EXPECT_EQ(callback.eventNames(), c.events);
        // The warning and the event belong together: the log must have it in the case with two
        // calibrations and must not have it in the other two.
        EXPECT_EQ(log.has("WARN", "No reference trafo found in " + d.directory), !c.events.empty());
        // A missing reference does not shorten the result, so all the frames are still expected.
        // After an exception the outputs are not checked.
        if (c.thrown.empty()) {
            EXPECT_EQ(frames.size(), d.frames.size());
        }
    }
}

// One damaged frame in an otherwise readable acquisition has to end the whole reading with
// DataCorrupt, and not be skipped.
TEST(ReadTimsCalibrantsTest, CorruptFrameIsDataCorrupt) {
    static const vexo::testing::ScratchDirectory scratch("read-tims-calibrants-corrupt");
    timsgen::Options o;
    o.outBase = (scratch.path() / "broken").string();
    o.minutes = 0.25;
    o.compounds = 3;
    o.numScans = 50;
    o.corruption = timsgen::Corruption::CorruptZstd;
    // The damage sits in a single frame, so it comes to light when that frame's data is
    // decompressed and not when the file is opened.
    o.corruptFrame = 5;
    o.keepPairs = false;
    const timsgen::Dataset d = timsgen::generate(o);
    ParameterSet set = defaults();
    set.setParameterValue("referenceMassLists", std::vector<std::vector<double>>{{622.0, 922.0}});
    // No callback is attached, so the failure has to reach the caller as an exception.
    ReadTimsCalibrants body;
    body.setParameters(set);
    MsInputInfo input;
    input.fileName = d.directory + "/analysis.wmx";
    algorithm::LCMSMap map;
    algorithm::TrafoPtr reference;
    std::vector<ScanMetaData> frames;
    boost::optional<algorithm::CalibrationCharacteristicsMobility> mobility;
    try {
        body.process(input, map, reference, frames, mobility);
        FAIL();
    } catch (const vexo::nupf::ProcessingEvent& e) {
        EXPECT_EQ(e.name, "DataCorrupt");
        EXPECT_EQ(e.detail, input.fileName);
    }
}

}  // namespace
}  // namespace vexo::io::nupf
