// The choice of the block of calibrant frames by the mass recalibration's calibrant search, and the
// per-frame extraction of calibrant peaks.

#include "vexo/algorithm/lcms-calibration/lcms-mobility-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/tims_calibrant_extraction.hpp"

#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vexo::algorithm {
namespace {

// The search asks for all three masses even when calibrantMap puts fewer into the map. That
// difference is what the failure tests rely on.
const std::vector<double> kMasses{622.0290, 922.0098, 1221.9906};

/// 30 frames 1 s apart from 10 s; the calibrants of `present` in frames 8 to 19.
LCMSMap calibrantMap(std::size_t present) {
    // One transformator serves both callbacks and every frame, so the calibrants carry no mass
    // shift and no drift. The value of present must not exceed 3.
    const TrafoPtr trafo = testing::makePlainTof2Transformator();
    std::vector<double> masses(kMasses.begin(), kMasses.begin() + static_cast<std::ptrdiff_t>(present));
    return testing::LcmsMapBuilder(
               30, [&](std::size_t) { return trafo; }, [&](std::size_t) { return trafo; })
        .peaks(masses, 1e5f, 8, 19)
        .build();
}

// Returns the name of the event that was thrown, or an empty string if the call finished. Other
// exceptions pass through, so a failure of another kind is not mistaken for an expected event.
std::string eventName(const std::function<void()>& call) {
    try {
        call();
    } catch (const nupf::ProcessingEvent& e) {
        EXPECT_TRUE(e.detail.empty());
        return e.name;
    }
    return "";
}

// The tolerance of 10 ppm is about 0.009 at mass 922. The retention time limits stay at their
// defaults, and the tests that need a window set them on their own copy.
MobilityCalibrantRangeSettings settings() {
    MobilityCalibrantRangeSettings s;
    s.rawMassTolerance = 10.0;
    s.rawMassToleranceUnit = "ppm";
    s.referenceMobilityMassList = kMasses;
    return s;
}

TEST(MobilityCalibrantRangeTest, BlockOfTheCalibrantFrames) {
    const LCMSMap map = calibrantMap(3);
    ASSERT_EQ(map.size(), 30u);
    const ClosedInterval<int> block = determineBestMobilityCalibrantRange(map, settings());
    // The bounds are frame indices. The block must lie inside frames 8 to 19 and hold at least two
    // of them, but its exact position is left open.
    EXPECT_LE(8, block.lower);
    EXPECT_LT(block.lower, block.upper);
    EXPECT_LE(block.upper, 19);
}

TEST(MobilityCalibrantRangeTest, Failures) {
    vexo::testing::LogCapture log;
    // Two present calibrants are enough; one is not.
    EXPECT_EQ(eventName([] { determineBestMobilityCalibrantRange(calibrantMap(2), settings()); }), "");
    EXPECT_EQ(eventName([] { determineBestMobilityCalibrantRange(calibrantMap(1), settings()); }),
              "NotEnoughCalibrants");
    // The text reports 0 although the map holds one of the three calibrants, so the number is not
    // a count of the masses that are present.
    EXPECT_TRUE(
        log.has("INFO", "no calibration possible because only 0 instead of at least 2 calibrants have been found"));

    struct Case {
        const char* name;
        double rtMin, rtMax;
    };
    const LCMSMap map = calibrantMap(3);
    // The frames run from 10 to 39 s. The first window lies wholly above them, while the second
    // lies within them but has its limits swapped. Both end in the same event, as does an empty
    // map.
    for (const Case& k : {Case{"above the data", 1000.0, 2000.0}, Case{"reversed", 30.0, 20.0}}) {
        SCOPED_TRACE(k.name);
        auto s = settings();
        s.rtMinMobilityCalibrantsInSeconds = k.rtMin;
        s.rtMaxMobilityCalibrantsInSeconds = k.rtMax;
        EXPECT_EQ(eventName([&] { determineBestMobilityCalibrantRange(map, s); }), "CalibrantSpectraRTWindowInvalid");
    }
    EXPECT_EQ(eventName([] { determineBestMobilityCalibrantRange(LCMSMap(), settings()); }),
              "CalibrantSpectraRTWindowInvalid");
}

/// The required keys at their declared defaults.
void fillRequired(nupf::ParameterSet& set) {
    // Call this before setting individual values, since it overwrites the tolerance, the unit and
    // the resolution.
    set.setParameterValue("rawMassTolerance", 0.01);
    set.setParameterValue("rawMassToleranceUnit", std::string("Da"));
    set.setParameterValue("resolution", 20000.0);
}

TEST(TimsCalibrantExtractionTest, SettingsAndRefusedUnit) {
    nupf::ParameterSet set("");
    TimsCalibrantExtraction::declareParameters(set);
    fillRequired(set);
    set.setParameterValue("refMZ", std::vector<std::vector<double>>{{922.0, 622.0, 922.0}, {}});
    set.setParameterValue("lockMZ", 1221.99);
    TimsCalibrantExtraction extraction;
    extraction.setParameters(set);
    // Each list is sorted and loses its duplicates, so 922, 622, 922 becomes 622, 922. An empty
    // list keeps its place, and the lock mass is appended as a list of its own.
    EXPECT_EQ(extraction.referenceLists(), (std::vector<std::vector<double>>{{622.0, 922.0}, {}, {1221.99}}));

    set.setParameterValue("rawMassToleranceUnit", std::string("points"));
    // The unsupported unit is accepted here and refused only in process(), even for an empty
    // frame, and no row is added to the map.
    extraction.setParameters(set);
    DataFrame<int, int> frame;
    LCMSMap map;
    try {
        extraction.process(frame, testing::makePlainTof2Transformator(), 1.0f, map);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "points not supported for mzRangeUnit");
    }
    EXPECT_EQ(map.size(), 0u);
}

TEST(TimsCalibrantExtractionTest, OneRowPerFrameWithTheCalibrantPeaks) {
    const TrafoPtr trafo = testing::makePlainTof2Transformator();
    nupf::ParameterSet set("");
    TimsCalibrantExtraction::declareParameters(set);
    fillRequired(set);
    set.setParameterValue("refMZ", std::vector<std::vector<double>>{kMasses});
    // Replaces the 0.01 from fillRequired, so the window is wide enough to take in the whole line
    // of 7 bins.
    set.setParameterValue("rawMassTolerance", 0.2);
    TimsCalibrantExtraction extraction;
    extraction.setParameters(set);
    // Two scans; a Gaussian line across 7 bins at each calibrant in both, and a line far away.
    DataFrame<int, int> frame;
    for (int s = 0; s < 2; ++s) {
        std::vector<std::pair<int, int>> entries;
        for (double m : std::vector<double>{500.0, kMasses[0], kMasses[2]}) {
            const int centre = static_cast<int>(std::lround(trafo->MassToDIndex(m)));
            // The values fall from 1000 at the centre to 606, 135 and 11 on either side, so the
            // peak is symmetric and its centre stays on the calibrant's index.
            for (int d = -3; d <= 3; ++d) {
                entries.emplace_back(centre + d, static_cast<int>(1000.0 * std::exp(-0.5 * d * d)));
            }
        }
        // Room is requested for all 21 entries, filled through the two returned handles, and then
        // closed with the number actually written.
        auto [idx, val] = frame.startWriteScan(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            idx[i] = entries[i].first;
            val[i] = entries[i].second;
        }
        frame.finishWriteScan(entries.size());
    }
    LCMSMap map;
    extraction.process(frame, trafo, 12.5f, map);
    // A frame without data still adds a row with an empty peak list, which keeps map rows and
    // frames in step.
    extraction.process(DataFrame<int, int>(), trafo, 13.5f, map);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.value<tags::RT>(0), 12.5f);
    const auto& peaks = map.value<tags::Peaklist>(0);
    ASSERT_EQ(peaks.size(), 2u);  // not the line at 500
    EXPECT_NEAR(peaks.value<tags::MZ>(0), kMasses[0], 0.01);
    // The second calibrant was not written into the frame, so the second peak is the third mass; a
    // missing calibrant leaves no placeholder.
    EXPECT_NEAR(peaks.value<tags::MZ>(1), kMasses[2], 0.01);
    EXPECT_EQ(map.value<tags::Peaklist>(1).size(), 0u);
}

}  // namespace
}  // namespace vexo::algorithm
