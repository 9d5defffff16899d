// The calibrant searches on built maps and small tables.

#include "vexo/algorithm/lcms-calibration/calibrant_search.hpp"
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"

#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace vexo::algorithm::lcms_calibration {
namespace {

using testing::LcmsMapBuilder;

const logging::Logger& logger() {
    static const logging::Logger l = logging::Logger::getLogger("vexo.algorithm.LcmsCalibration");
    return l;
}

// One static instance serves all callers, so maps from different builders share the same
// transformator pointer.
TrafoPtr plainTof2() {
    static const TrafoPtr t = testing::makePlainTof2Transformator();
    return t;
}

// Truth and reading are the same here, so peaks land on their nominal m/z up to rounding, unless
// they are given a ppm error.
LcmsMapBuilder builder(std::size_t count) {
    return LcmsMapBuilder(
        count, [](std::size_t) { return plainTof2(); }, [](std::size_t) { return plainTof2(); });
}

// The largest double as saturation limit lies above every finite float intensity, so saturation
// plays no part. Tests with only two references pass 2, as they could not reach the default of
// five calibrants.
CalibrantSearchSettings settings(std::size_t minimalCalibrants = 5) {
    CalibrantSearchSettings s;
    s.intensityThreshold = 1000.0;
    s.saturationIntensity = std::numeric_limits<double>::max();
    s.minimalNumberOfCalibrants = minimalCalibrants;
    s.minimalFrequencyOfCalibrants = 4;
    s.minimalNumberOfMatchingSpectra = 5;
    return s;
}

const std::vector<double> kList{300.0, 400.0, 500.0, 600.0, 700.0, 800.0};
const MassTolerance kTolerance{ToleranceUnit::Da, 0.01};

// The foreign peak at 1234.567 has ten times the calibrants' intensity and is therefore the base
// peak of every spectrum. Step 0 has to fail on that, and step 1 finds all six references.
TEST(CalibrantSearchTest, LadderDropsTheBasePeakConstraintWhenNoCalibrantIsTheBasePeak) {
    const LCMSMap map = builder(10).peaks(kList, 1e5f, 0, 9).peak(1234.567, 1e6f, 0, 9).build();
    SelectedCalibrants selected;
    std::vector<std::size_t> indices;
    int step = -1;
    const std::size_t list = checkRefMZListsForPrimaryCalibration(logger(), map, {0, 9}, {kList}, selected, indices,
                                                                  settings(), kTolerance, step);
    EXPECT_EQ(list, 0u);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(countCalibrants(selected), 6u);
    EXPECT_EQ(indices.size(), 10u);
    // The outer position is the reference and the rows are its occurrences, one for each of the
    // ten spectra.
    EXPECT_EQ(selected[2].size(), 10u);

    // With a calibrant as base peak the first step succeeds.
    const LCMSMap based = builder(10).peaks(kList, 1e5f, 0, 9).peak(500.0, 5e5f, 0, 9).build();
    checkRefMZListsForPrimaryCalibration(logger(), based, {0, 9}, {kList}, selected, indices, settings(), kTolerance,
                                         step);
    EXPECT_EQ(step, 0);

    // Nothing to find: every step runs and the result is the number of lists.
    const LCMSMap empty = builder(10).peak(1234.567, 1e6f, 0, 9).build();
    EXPECT_EQ(checkRefMZListsForPrimaryCalibration(logger(), empty, {0, 9}, {kList, kList}, selected, indices,
                                                   settings(), kTolerance, step),
              2u);
    EXPECT_EQ(step, 3);
    // The same variable held calibrants from the earlier calls, so a search without result must
    // also clear old content.
    EXPECT_TRUE(selected.empty());
}

// With six calibrants found for either list the earlier one wins; a later list has to find
// strictly more, here seven against six.
TEST(CalibrantSearchTest, BestListIsTheFirstOfTheLargestCount) {
    const std::vector<double> other{350.0, 450.0, 550.0, 650.0, 750.0, 850.0};
    const LCMSMap map = builder(8).peaks(kList, 1e5f, 0, 7).peaks(other, 1e5f, 0, 7).build();
    SelectedCalibrants selected;
    std::vector<std::size_t> indices;
    EXPECT_EQ(selectBestReferenceList(logger(), map, {0, 7}, {kList, other}, selected, indices, settings(), kTolerance,
                                      false),
              0u);
    const std::vector<double> longer{350.0, 450.0, 550.0, 650.0, 750.0, 850.0, 1234.5};
    const LCMSMap more = builder(8).peaks(kList, 1e5f, 0, 7).peaks(longer, 1e5f, 0, 7).build();
    EXPECT_EQ(selectBestReferenceList(logger(), more, {0, 7}, {kList, longer}, selected, indices, settings(),
                                      kTolerance, false),
              1u);
    // The output belongs to the winning list, not to the one tried first.
    EXPECT_EQ(countCalibrants(selected), 7u);
}

TEST(CalibrantSearchTest, WindowChoiceBetweenIntensityAndCentre) {
    struct Case {
        float fartherIntensity;
        double expectedMz;
    };
    // The window's centre is 1000.0, so the first peak is nearer (0.001 against 0.008). Its share
    // of the stronger intensity decides: 100 / 130 = 0.77 is below 0.8 and the stronger peak wins,
    // while 100 / 120 = 0.83 is enough for the nearer one.
    for (const Case c : {Case{130.0f, 1000.008}, Case{120.0f, 1000.001}}) {
        PeakList peaks;
        peaks.push_back(1000.001, 10.0, 100.0f);
        peaks.push_back(1000.008, 11.0, c.fartherIntensity);
        CalibrantPeakTable out;
        // With true as last argument each window yields a row, so rows and windows stay aligned
        // even where nothing was found.
        matchToleranceWindows(peaks, {{999.99, 1000.01}, {1500.0, 1500.1}}, out, 0.8, true);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_DOUBLE_EQ(out.value<tags::MZ>(0), c.expectedMz) << c.fartherIntensity;
        EXPECT_EQ(out.value<tags::Intensity>(1), 0.0f);  // the empty window's zero row
    }
    PeakList onBound;
    onBound.push_back(1000.01, 1.0, 100.0f);
    CalibrantPeakTable out;
    // With false a window without a match adds no row at all.
    matchToleranceWindows(onBound, {{999.99, 1000.01}}, out, 0.8, false);
    EXPECT_TRUE(out.empty());  // the lowest candidate must lie below the upper bound
}

// Gives each listed spectrum both references, 0 and 1, and leaves the other slots empty. The
// retention time repeats the spectrum index so that rows can be traced back. Indices must stay
// below 30, the size of the result, because the access is unchecked.
std::vector<SpectrumCalibrants> calibrantsOf(const std::vector<std::size_t>& spectra) {
    std::vector<SpectrumCalibrants> result(30);
    for (std::size_t s : spectra) {
        result[s][0] = {300.0, 1.0, 1e5f, double(s)};
        result[s][1] = {400.0, 2.0, 1e5f, double(s)};
    }
    return result;
}

TEST(CalibrantSearchTest, DominantRangeTakesFiveSpectraAndTheFallbackNeedsSix) {
    CalibrantSearchSettings s = settings(2);
    // A frequency floor of zero leaves the number of spectra as the quantity that this loop
    // varies.
    s.minimalFrequencyOfCalibrants = 0;
    for (std::size_t count : {5u, 6u}) {
        std::vector<std::size_t> spectra(count);
        std::iota(spectra.begin(), spectra.end(), std::size_t{10});
        // The base peak intensities run parallel to the list of spectra, not to the whole map:
        // entry 0 belongs to spectrum 10.
        const std::vector<double> bpi(count, 1e5);
        const auto calibrants = calibrantsOf(spectra);
        SelectedCalibrants dominant(2);
        std::vector<std::size_t> indices;
        SelectCalibrantsFromDominantRange(logger(), bpi, spectra, indices, calibrants, s, dominant);
        EXPECT_EQ(indices.size(), count);
        EXPECT_EQ(dominant[0].size(), count);

        SelectedCalibrants fallback(2);
        indices.clear();
        selectCalibrantsFromConnectedRanges(logger(), bpi, spectra, s, {300.0, 400.0}, indices, calibrants, fallback);
        // The same five spectra that satisfied the dominant range give nothing here; one more and
        // all six are taken.
        EXPECT_EQ(fallback[0].size(), count == 6u ? 6u : 0u) << count;
    }
    // A weak spectrum (below 5 % of the dominant one) ends the range.
    std::vector<std::size_t> spectra{10, 11, 12, 13, 14, 15, 16};
    // Spectrum 12 has 1 % of the strongest intensity and splits the run into 10..11 and 13..16,
    // neither of which reaches five.
    const std::vector<double> bpi{1e5, 1e5, 1e3, 1e5, 1e5, 1e5, 1e5};
    SelectedCalibrants selected(2);
    std::vector<std::size_t> indices;
    SelectCalibrantsFromDominantRange(logger(), bpi, spectra, indices, calibrantsOf(spectra), settings(2), selected);
    EXPECT_TRUE(indices.empty());  // 13..16 are only four spectra
    SelectCalibrantsFromDominantRange(logger(), {1.0}, spectra, indices, calibrantsOf(spectra), settings(2), selected);
    EXPECT_TRUE(indices.empty());  // lengths differ: internal error, nothing selected
}

// References 1 and 2 are already matched, so the search looks for the next lower one, reference 0
// at 300.
TEST(CalibrantSearchTest, LowerReferenceJoinsWhenItsDeviationFits) {
    const std::vector<double> refs{300.0, 400.0, 500.0};
    struct Case {
        double deviation;
        float intensity;
        bool added;
    };
    // A deviation of 0.004 is still inside the 0.01 Da window, so the second case is refused for
    // its misfit with the other calibrants (about 13 ppm against 2.5 and -2 ppm). The third fits
    // in mass but stays below the intensity threshold of 1000.
    for (const Case& c : {Case{0.002, 1e5f, true}, Case{0.004, 1e5f, false}, Case{0.002, 500.0f, false}}) {
        PeakList peaks;
        peaks.push_back(300.0 + c.deviation, 10.0, c.intensity);
        SpectrumCalibrants calibrants;
        calibrants[1] = {400.001, 20.0, 1e5f, 7.0};
        calibrants[2] = {499.999, 30.0, 1e5f, 7.0};
        EXPECT_EQ(addLowerReferenceCalibrant(logger(), peaks, refs, kTolerance, 7.0, calibrants, 1000.0, 1e9), c.added)
            << c.deviation << " " << c.intensity;
        EXPECT_EQ(calibrants.count(0), c.added ? 1u : 0u);
        if (c.added) {
            // The new entry takes the retention time handed to the call, since a peak list carries
            // none.
            EXPECT_EQ(calibrants[0].rt, 7.0);
        }
    }
    SpectrumCalibrants lowest;
    lowest[0] = {300.0, 1.0, 1e5f, 0.0};
    // Reference 0 is already present, so there is no lower one to add and the call must refuse.
    EXPECT_FALSE(addLowerReferenceCalibrant(logger(), PeakList(), refs, kTolerance, 0.0, lowest, 0.0, 1e9));
}

TEST(CalibrantSearchTest, ConsistencyChecks) {
    SelectedCalibrants selected(3);
    selected[0].push_back(300.001, 1.0, 1e5f, 0.0);  // one occurrence: NaN error, kept
    // Two values 0.006 either side of the mean have a sample deviation of 0.0085; divided by the
    // root of 2 this gives a standard error of 0.006, or 6 ppm at mass 1000. The same spread at
    // 1500 is only 4 ppm and passes.
    selected[1].push_back(1000.0 - 0.006, 1.0, 1e5f, 0.0);
    selected[1].push_back(1000.0 + 0.006, 1.0, 1e5f, 0.0);  // standard error 6 ppm
    selected[2].push_back(1500.0 - 0.006, 1.0, 1e5f, 0.0);
    selected[2].push_back(1500.0 + 0.006, 1.0, 1e5f, 0.0);  // 4 ppm
    checkOfSC(logger(), selected, {300.0, 1000.0, 1500.0});
    EXPECT_EQ(selected[0].size(), 1u);
    // A rejected calibrant loses its rows but keeps its slot, so positions still match the
    // reference list.
    EXPECT_EQ(selected[1].size(), 0u);
    EXPECT_EQ(selected[2].size(), 2u);
    // Slots with at least one row are counted, not the three rows they hold.
    EXPECT_EQ(countCalibrants(selected), 2u);

    SelectedCalibrants frequencies(3);
    for (std::size_t k = 0; k < 3; ++k) {
        for (int i = 0; i < std::vector<int>{10, 6, 3}[k]; ++i) frequencies[k].push_back(300.0, 1.0, 1e5f, 0.0);
    }
    freqCheckOfSC(logger(), frequencies, 4);  // limit max(4, 10 / 2) = 5
    EXPECT_EQ(frequencies[0].size(), 10u);
    EXPECT_EQ(frequencies[1].size(), 6u);
    EXPECT_EQ(frequencies[2].size(), 0u);

    // The weighted mean is 2 and both squared deviations are 1. With equal weights the sample
    // variance is 2 / (2 - 1) = 2, and half of that is the variance of the mean, 1. A single value
    // would leave n - 1 = 0, hence the exception below.
    EXPECT_DOUBLE_EQ(weightedVarianceOfMean({1.0, 3.0}, {2.0f, 2.0f}), 1.0);
    EXPECT_THROW(weightedVarianceOfMean({1.0}, {1.0f}), std::logic_error);
    EXPECT_THROW(weightedVarianceOfMean({1.0, 3.0}, {1.0f}), std::logic_error);
}

TEST(CalibrantSearchTest, RetentionTimeWindows) {
    const std::vector<float> rt{10.0f, 20.0f, 30.0f};
    struct Case {
        double start, end;
        bool found;
        SpectrumRange range;
        const char* message;
    };
    // The 20 to 30 case shows that both window ends are inclusive: spectra exactly on them are
    // found. The 21 to 29 case lies within the time scale but between two spectra, and so gets a
    // message of its own.
    const std::vector<Case> cases{
        {40.0,
         50.0,
         false,
         {},
         "No calibrant spectra found because the defined RT window is not within the LCMS time scale"},
        {21.0,
         29.0,
         false,
         {},
         "No calibrant spectra found because the defined RT window is too narrow and doesn't contain a spectrum"},
        {5.0, 1.0, false, {}, "RTStart 5 must be < RTEnd 1"},
        {15.0, 25.0, true, {1, 1}, ""},
        {0.0, 100.0, true, {0, 2}, ""},
        {20.0, 30.0, true, {1, 2}, ""},
    };
    for (const Case& c : cases) {
        vexo::testing::LogCapture log;
        // The start value is no valid range for three spectra, so a successful search must have
        // written both ends.
        SpectrumRange range{99, 99};
        EXPECT_EQ(findCalibrantSpectraRange(logger(), rt, {c.start, c.end}, range), c.found) << c.start;
        if (c.found) {
            EXPECT_EQ(range, c.range);
        } else {
            EXPECT_TRUE(log.has("ERROR", c.message)) << log.text();
        }
    }
    SpectrumRange range;
    EXPECT_FALSE(findCalibrantSpectraRange(logger(), {}, {0.0, 1.0}, range));
}

TEST(SegmentFreeSearchTest, ConsecutiveBlocks) {
    const std::vector<std::size_t> spectra{10, 11, 12, 13, 14, 20, 21};
    CalibrantPeakTable rows;
    // The retention time repeats the spectrum index, so the surviving column shows directly which
    // spectra were kept.
    for (std::size_t s : spectra) rows.push_back(300.0, 1.0, 1e5f, double(s));
    EXPECT_EQ(selectConsecutiveBlocks(logger(), spectra, rows, 3).getColumn<tags::RtOrStdError>(),
              (std::vector<double>{10, 11, 12, 13, 14}));
    // With a minimum of two the block 20..21 is long enough as well, so all seven rows remain.
    EXPECT_EQ(selectConsecutiveBlocks(logger(), spectra, rows, 2).size(), 7u);
}

TEST(SegmentFreeSearchTest, WindowPeakAndRangeLimitedBlocks) {
    CalibrantSearchSettings s = settings();
    PeakList peaks;
    peaks.push_back(500.02, 1.0, 1e6f);  // strong, but just above the window
    EXPECT_FALSE(
        pickWindowPeak(logger(), peaks.getColumn<tags::MZ>(), peaks.getColumn<tags::Intensity>(), {499.99, 500.01}, s)
            .first);
    peaks.push_back(500.03, 2.0, 1e6f);
    {
        vexo::testing::LogCapture log;
        // The bounds are reversed and the peak at 500.02 lies between them. The call has to warn
        // and find nothing instead of returning that peak.
        EXPECT_FALSE(pickWindowPeak(logger(), peaks.getColumn<tags::MZ>(), peaks.getColumn<tags::Intensity>(),
                                    {500.025, 500.015}, s)
                         .first);
        EXPECT_TRUE(log.has("WARN", "Mz tolerance window too narrow."));
    }

    // A range of four spectra (last - first = 3) needs a block of three.
    for (std::size_t present : {3u, 2u}) {
        const LCMSMap map = builder(6).peak(500.0, 1e5f, 0, present - 1).build();
        SelectedCalibrants selected;
        std::vector<std::vector<std::size_t>> found;
        findCalibrantsPerReference(logger(), map, {{0, 3}}, {500.0, 600.0}, selected, found, s, kTolerance);
        ASSERT_EQ(selected.size(), 2u);
        EXPECT_EQ(selected[0].size(), present == 3u ? 3u : 0u);
        // The spectra with a hit are reported even when the block is too short: two present
        // spectra give two entries here but no selected rows.
        EXPECT_EQ(found[0].size(), present);
        EXPECT_TRUE(selected[1].empty());  // no range for the second reference
    }
}

TEST(SegmentFreeSearchTest, IntensityCutoffKeepsLargeIntensitiesExact) {
    SelectedCalibrants selected(3);
    for (float i : {1000.7f, 200.0f, 199.9f}) selected[0].push_back(300.0, 1.0, i, 0.0);
    for (float i : {3e9f, 6e8f, 5.9e8f}) selected[1].push_back(400.0, 1.0, i, 0.0);
    // The limit is taken per reference from its strongest peak. For the first, 0.2 * 1000.7 is
    // 200.14, yet 200.0 stays and 199.9 goes, so the limit in effect is not above 200.
    const SelectedCalibrants kept = applyPeakIntensityCutoff(selected, 0.2);
    EXPECT_EQ(kept[0].getColumn<tags::Intensity>(), (std::vector<float>{1000.7f, 200.0f}));
    // 3e9 does not fit a signed 32-bit integer, so a conversion to that type would spoil this
    // case. The limit is 6e8, and a peak exactly on it is kept.
    EXPECT_EQ(kept[1].getColumn<tags::Intensity>(), (std::vector<float>{3e9f, 6e8f}));
    EXPECT_TRUE(kept[2].empty());
}

TEST(SegmentFreeSearchTest, RangesStopOnCancellation) {
    const std::vector<float> rt{10.0f, 20.0f, 30.0f};
    nupf::testkit::RecordingCallback callback;
    // Lower and upper bounds are paired by position: 5 to 25 s covers the spectra at 10 and 20 s,
    // 15 to 35 s those at 20 and 30 s. Ranges of different references may overlap.
    EXPECT_EQ(findCalibrantSpectraRanges(logger(), rt, {{5.0f, 15.0f}}, {{25.0f, 35.0f}}, &callback).at(0),
              (std::vector<SpectrumRange>{{0, 1}, {1, 2}}));
    callback.cancelAfterPolls(0);
    // Cancelled at the first poll, the search returns an empty result and not the ranges found so
    // far.
    EXPECT_TRUE(findCalibrantSpectraRanges(logger(), rt, {{5.0f, 15.0f}}, {{25.0f, 35.0f}}, &callback).empty());
    // A window beyond the last spectrum also gives an empty result, and the callback may be null.
    EXPECT_TRUE(findCalibrantSpectraRanges(logger(), rt, {{50.0f}}, {{60.0f}}, nullptr).empty());
}

}  // namespace
}  // namespace vexo::algorithm::lcms_calibration
