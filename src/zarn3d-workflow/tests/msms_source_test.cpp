// The MS/MS data source on generated acquisitions: one chunk for each spectrum in retention-time
// order, nothing when reading is off, the suitability checks and the expected count.
#include "ruv_sets.hpp"

#include "vexo/zarn/zarn3d-workflow/msms_bodies.hpp"
#include "vexo/zarn/zarn3d-workflow/msms_data_source.hpp"

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace vexo::zarn {
namespace {

using testing3d::RuvSet;

// Wraps one MSMSDataSource body with its parameters and a recording callback. The body holds a
// pointer to the callback member of the same object, so a copied or moved Source would report to
// the wrong callback; the tests build each one in place.
struct Source {
    Source(const std::string& file, int expected, bool enable = true) {
        // The set starts from the body's own declarations and the three values then replace what
        // was declared, so every other parameter keeps its declared default.
        nupf::ParameterSet set("");
        MSMSDataSource::declareParameters(set);
        set.setParameterValue("filename", boost::any(file));
        set.setParameterValue("enable", boost::any(enable));
        set.setParameterValue("expectedSpectra", boost::any(expected));
        body.setParameters(set);
        body.callback = &callback;
    }
    /// The precursors of every call until the body is exhausted (at most 1000 calls).
    std::vector<algorithm::PrecursorInfo> drain() {
        std::vector<algorithm::PrecursorInfo> chunks;
        // The cap keeps a body that never becomes exhausted from hanging the test program; such a
        // body then fails the size checks of the callers.
        while (!body.isExhausted() && chunks.size() < 1000) {
            algorithm::PrecursorInfo precursor;
            algorithm::MsmsPeaklist peaks;
            body.process(OptionalCalibrationState(), precursor, peaks);
            // Each call has to deliver peaks, so the body must turn exhausted with its last
            // spectrum and not through an extra empty call. An acquisition that delivers nothing
            // therefore cannot be drained with this helper.
            EXPECT_FALSE(peaks.empty());
            chunks.push_back(precursor);
        }
        return chunks;
    }
    /// The event one call raises ("" for none).
    std::pair<std::string, std::string> eventOfFirstCall() {
        // The call is made without asking isExhausted() first, which lets a test check that an
        // exhausted body also stays silent. Only a ProcessingEvent is turned into a result; any
        // other exception leaves the helper and fails the test.
        algorithm::PrecursorInfo precursor;
        algorithm::MsmsPeaklist peaks;
        try {
            body.process(OptionalCalibrationState(), precursor, peaks);
        } catch (const nupf::ProcessingEvent& event) {
            return {event.name, event.detail};
        }
        return {"", ""};
    }
    MSMSDataSource body;
    nupf::testkit::RecordingCallback callback;
};

TEST(MsmsSource, OneCallPerSpectrumInRetentionTimeOrder) {
    // One spectrum covers the case where the first chunk is also the last; three give neighbours
    // whose times can be compared.
    for (int ms1 : {1, 3}) {
        SCOPED_TRACE(ms1);
        RuvSet set("k" + std::to_string(ms1), [&](ruvsynth::Scenario& s) { s.ms1Spectra = ms1; });
        const int k = set.msmsSpectra();
        // The default of one MS/MS spectrum for each MS1 spectrum makes both counts equal, so the
        // expected number handed to the source is exact.
        ASSERT_EQ(k, ms1);
        Source source(set.file, k);
        const auto chunks = source.drain();
        ASSERT_EQ(static_cast<int>(chunks.size()), k);
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            // Equal times are allowed, since only a step backwards breaks the order.
            EXPECT_LE(chunks[i - 1].retentionTime, chunks[i].retentionTime);
        }
        // The last report has to be exactly 1.0, with no tolerance; back() also relies on at least
        // one report having been made.
        EXPECT_EQ(source.callback.progress().back(), 1.0);
        source.body.reset();
        EXPECT_FALSE(source.body.isExhausted());  // re-armed for the next trigger
    }
}

TEST(MsmsSource, NothingExpectedOrDisabledOpensNothing) {
    // An expected count of 0 and a switched-off source each have to suffice alone, so each pair
    // leaves the other setting in its working state. The path does not exist: an attempt to open
    // it would raise FileDoesntExist, and the empty event shows that none was made.
    for (const auto& [expected, enable] : {std::pair{0, true}, std::pair{3, false}}) {
        Source source("/nonexistent/analysis.ruv", expected, enable);
        EXPECT_TRUE(source.body.isExhausted());
        EXPECT_EQ(source.eventOfFirstCall(), (std::pair<std::string, std::string>{"", ""}));
    }
}

TEST(MsmsSource, MoreSpectraThanTheRunExpectsIsAnError) {
    // Five MS1 spectra give five MS/MS spectra. Against an expected count of 3 the surplus stops
    // the first call with an event; against 7 all five are delivered and the 7 - 5 = 2 left over
    // are only logged as a warning.
    RuvSet set("surplus", [](ruvsynth::Scenario& s) { s.ms1Spectra = 5; });
    Source source(set.file, 3);
    EXPECT_EQ(source.eventOfFirstCall(),
              (std::pair<std::string, std::string>{"MsmsReaderError",
                                                   "'" + set.file + "': 5 MS/MS spectra to read, run set up for 3"}));
    // The capture starts before the second source exists, so the warning is caught whether it is
    // logged during setup or during reading.
    testing::LogCapture log;
    Source fewer(set.file, 7);
    EXPECT_EQ(fewer.drain().size(), 5u);
    EXPECT_TRUE(log.has("WARN", "5 MS/MS spectra to read, run set up for 7; 2 MS/MS spectra of the run are skipped."));
}

TEST(MsmsSource, MissingAcquisitionNamesItsFile) {
    testing::ScratchDirectory empty("zarn3d-missing");
    // The scratch directory is there but run.d inside it is never created. The event must carry
    // the full path as its detail, which is what tells a user which file is meant.
    const std::string file = empty.file("run.d/analysis.ruv");
    Source missing(file, -1);
    EXPECT_EQ(missing.eventOfFirstCall(), (std::pair<std::string, std::string>{"FileDoesntExist", file}));
}

// Each case generates a new acquisition, edits its SQLite cache and then reads it. An unsuitable
// one has to raise its event on the first call; a suitable one has to deliver the right number of
// spectra, and both have to leave their line in the log.
TEST(MsmsSource, SuitabilityOfTheData) {
    // MsLevel counts from 0 here, so 1 selects the MS/MS spectra and 0 the MS1 spectra.
    const std::string msms = "(SELECT Id FROM AcquisitionKeys WHERE MsLevel = 1)";
    const std::string msmsSpectra = "(SELECT Id FROM Spectra WHERE AcquisitionKey IN " + msms + ")";
    // Gives every MS/MS spectrum the same range, so that the spread a case produces comes only
    // from the one value it changes afterwards.
    const std::string ranges =
        "UPDATE Spectra SET MzAcqRangeLower = 0.0, MzAcqRangeUpper = 1000.0 WHERE Id IN " + msmsSpectra;
    // Changes the MS/MS spectrum with the smallest Id and leaves the others alone. After the
    // common range of 0.0 to 1000.0, a lower end of 0.01 gives a spread of exactly 0.01, which
    // still passes, while 0.0100001 does not.
    const auto firstMsms = [&](const std::string& column, const std::string& value) {
        return "UPDATE Spectra SET " + column + " = " + value + " WHERE Id = (SELECT MIN(Id) FROM " + msmsSpectra + ")";
    };
    // ModeTwoOnly stands for the spectra generated with acquisition mode 2, which remain when a
    // case moves those of mode 3 out of scan mode 2.
    enum class Delivered { All, ModeTwoOnly, None };
    struct Case {
        const char* name;
        std::optional<std::uint8_t> secondMode;  // of the generated MS/MS spectra
        std::vector<std::string> edits;          // of the cache
        const char* event;                       // "" when the data suits
        Delivered delivered;                     // when it suits
        const char* level;
        const char* logged;
    };
    // clang-format off
    const Case cases[] = {
        {"one acquisition mode", std::nullopt, {}, "", Delivered::All, "INFO",
         "RUV file okay, data content seems to be suitable for Zarn MsmsSource."},
        {"two acquisition modes", 3, {}, "UnsuitableData", Delivered::None, "ERROR", "Non-constant AcquisitionMode."},
        {"second mode only outside scan mode 2", 3,
         {"UPDATE AcquisitionKeys SET ScanMode = 1 WHERE MsLevel = 1 AND AcquisitionMode = 3"}, "",
         Delivered::ModeTwoOnly, "INFO", "RUV file okay"},
        {"no MS/MS of scan mode 2", std::nullopt, {"UPDATE AcquisitionKeys SET ScanMode = 1 WHERE MsLevel = 1"}, "",
         Delivered::None, "WARN",
         "RUV does not contain MS^2 line spectra with ScanMode = 2. No precursor assignments will be calculated."},
        {"lower ends 0.01 apart", std::nullopt, {ranges, firstMsms("MzAcqRangeLower", "0.01")}, "", Delivered::All,
         "DEBUG", "Mass acquisition range varies by 0.01 Da."},
        {"lower ends 0.0100001 apart", std::nullopt, {ranges, firstMsms("MzAcqRangeLower", "0.0100001")},
         "UnsuitableData", Delivered::None, "ERROR",
         "Mass acquisition range varies too much between spectra (by 0.0100001)."},
        {"upper ends 0.0100001 apart", std::nullopt, {ranges, firstMsms("MzAcqRangeUpper", "999.9899999")},
         "UnsuitableData", Delivered::None, "ERROR", "Mass acquisition range varies too much between spectra"},
        // The spread covers every MS/MS line spectrum, whatever its scan mode.
        {"spread outside scan mode 2", std::nullopt,
         {"UPDATE AcquisitionKeys SET ScanMode = 1 WHERE MsLevel = 1", ranges, firstMsms("MzAcqRangeLower", "5.0")},
         "UnsuitableData", Delivered::None, "ERROR", "Mass acquisition range varies too much between spectra (by 5)."},
        // ... and no MS1 spectrum.
        {"spread of the MS1 spectra", std::nullopt,
         {ranges, "UPDATE Spectra SET MzAcqRangeLower = 7.0 WHERE Id NOT IN " + msmsSpectra + " AND Id % 2 = 0"}, "",
         Delivered::All, "DEBUG", "Mass acquisition range varies by 0 Da."},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuvSet set("suits", [&](ruvsynth::Scenario& s) {
            s.ms1Spectra = 3;
            s.msmsTopN = 2;
            s.msmsSecondAcquisitionMode = c.secondMode;
        });
        // The edits run in the listed order: the common range has to come before the single
        // change, or it would overwrite it. All of them are done before the source opens the
        // acquisition.
        for (const auto& edit : c.edits) set.onCache(edit);
        // Counted from the manifest, which keeps the modes as generated and knows nothing of the
        // edits made to the cache.
        std::size_t modeTwo = 0;
        for (const auto& spectrum : set.manifest.spectra) {
            modeTwo += spectrum.key.msLevel == 1 && spectrum.key.acquisitionMode == 2 ? 1 : 0;
        }
        // Several MS/MS spectra are needed, since neither a second mode nor a spread between
        // ranges can show up in a single one.
        ASSERT_GE(set.msmsSpectra(), 4);
        // Started after the edits, because onCache() opens the acquisition too and its messages
        // must not satisfy the check at the end.
        testing::LogCapture log;
        // With -1 no count is expected, so a surplus or a shortfall cannot raise an event or a
        // warning that hides the suitability result.
        Source source(set.file, -1);
        // The event carries no detail for unsuitable data; the reason is found only in the log,
        // which is checked below for these cases too.
        if (*c.event != '\0') {
            EXPECT_EQ(source.eventOfFirstCall(), (std::pair<std::string, std::string>{c.event, ""}));
        } else {
            std::size_t calls = 0, spectra = 0;
            // Does not use drain(), because that helper rejects a call without peaks and the case
            // without scan mode 2 makes exactly one such call. The limit of 100 again guards
            // against a body that never ends.
            while (!source.body.isExhausted() && calls < 100) {
                algorithm::PrecursorInfo precursor;
                algorithm::MsmsPeaklist peaks;
                source.body.process(OptionalCalibrationState(), precursor, peaks);
                ++calls;
                spectra += peaks.empty() ? 0 : 1;
            }
            const std::size_t expected = c.delivered == Delivered::All
                                             ? static_cast<std::size_t>(set.msmsSpectra())
                                             : (c.delivered == Delivered::ModeTwoOnly ? modeTwo : 0);
            EXPECT_EQ(spectra, expected);
            // The call that delivers the last spectrum ends reading; without any, the first call does.
            EXPECT_EQ(calls, std::max<std::size_t>(expected, 1));
        }
        EXPECT_TRUE(log.has(c.level, c.logged)) << log.text();
    }
}

// All cases share one acquisition with a single MS/MS spectrum. Each case writes every value it
// depends on, including the isolation values that never differ, so nothing is carried over from
// the case before.
TEST(MsmsSource, PrecursorsAsStored) {
    RuvSet set("precursor", [](ruvsynth::Scenario& s) { s.ms1Spectra = 1; });
    ASSERT_EQ(set.msmsSpectra(), 1);
    // The first four values go into the cache, the last three are what the precursor has to show.
    // Polarity 1 turns a charge of 2 into -2 but leaves -2 as it is, so the sign is not simply
    // flipped.
    struct Case {
        const char* name;
        double collisionEnergy;
        int chargeState;
        int polarity;
        int mode;
        double expectedEnergy;
        int expectedCharge;
        int expectedMode;
    };
    // clang-format off
    const Case cases[] = {
        {"mode 0 is CID", 35, 2, 0, 0, 35, 2, 1},
        {"mode 1 is ETD", 35, 2, 0, 1, 35, 2, 2},
        {"mode 5 is unknown", 35, 2, 0, 5, 35, 2, -1},
        {"positive charge under polarity 1 negated", 35, 2, 1, 0, 35, -2, 1},
        {"negative charge under polarity 1 kept", 35, -2, 1, 0, 35, -2, 1},
        {"collision energy as its absolute value", -35, 2, 0, 0, 35, 2, 1},
    };
    // clang-format on
    const std::string variable = "Variable = (SELECT Variable FROM SupportedVariables WHERE PermanentName = ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Variables 5 to 8 are addressed by number, while the fragmentation mode is looked up by
        // its permanent name. An UPDATE only changes rows that exist, so the generated spectrum
        // must already have a value for each of them.
        set.onCache("UPDATE PerSpectrumVariables SET Value = " + std::to_string(c.collisionEnergy) +
                    " WHERE Variable = 5");
        set.onCache("UPDATE PerSpectrumVariables SET Value = " + std::to_string(c.chargeState) + " WHERE Variable = 6");
        set.onCache("UPDATE PerSpectrumVariables SET Value = 500.0 WHERE Variable = 7");
        // With the centre of 500.0 set before, a width of 2.0 reaches 1.0 to each side, which
        // gives the window from 499.0 to 501.0.
        set.onCache("UPDATE PerSpectrumVariables SET Value = 2.0 WHERE Variable = 8");
        set.onCache("UPDATE PerSpectrumVariables SET Value = " + std::to_string(c.mode) + " WHERE " + variable +
                    "'MSMS_FragmentationMode_Act')");
        set.onCache("UPDATE AcquisitionKeys SET Polarity = " + std::to_string(c.polarity) + " WHERE MsLevel = 1");
        testing::LogCapture log;
        Source source(set.file, 1);
        const auto chunks = source.drain();
        ASSERT_EQ(chunks.size(), 1u);
        const auto& p = chunks[0];
        EXPECT_EQ(p.collisionEnergy, c.expectedEnergy);
        EXPECT_EQ(p.charge, c.expectedCharge);
        EXPECT_EQ(p.fragmentationMode, c.expectedMode);
        // The message has to appear once for the unknown mode and not at all for the known ones.
        EXPECT_EQ(log.count("unknown fragmentation mode."), c.expectedMode == -1 ? 1u : 0u);
        EXPECT_EQ(p.isolationMz, 500.0);
        EXPECT_EQ(p.isolationWindow, (std::pair<double, double>{499.0, 501.0}));
    }
}

TEST(MakePeaklistInfo, PolarityNumberAndPeakWidth) {
    io::MsInputInfo info;
    info.peakWidthEstimation = {algorithm::PeakWidthBehavior::constantWidth, 0.02};
    // The first argument has bit 32 set beside the 5, which makes 4294967301; a spectrum number of
    // 5 comes out only if the upper half is dropped. The two m/z values 500.0 and 501.5 differ so
    // that taking the wrong one is noticed.
    algorithm::PrecursorInfo precursor(std::uint64_t{1} << 32 | 5, 1.0, 1.0, 2, 500.0, 501.5, 0.0, {500.0, 503.0}, 1);
    // Only the exact lower-case word "positive" gives 1. Another spelling and an empty string both
    // count as negative and give -1 without an error.
    for (const auto& [polarity, expected] :
         {std::pair{"positive", 1}, std::pair{"negative", -1}, std::pair{"Positive", -1}, std::pair{"", -1}}) {
        info.polarity = polarity;
        algorithm::PeaklistInfo out;
        MakePeaklistInfo().process(info, precursor, out);
        EXPECT_EQ(out.polarity, expected) << polarity;
        EXPECT_EQ(out.spectrumNumber, 5);
        EXPECT_EQ(out.isolationMz, 501.5);
        EXPECT_EQ(out.peakWidth.getPeakWidth(500.0), 0.02);
    }
}

}  // namespace
}  // namespace vexo::zarn
