// One MS/MS spectrum for the host suite: charge states, their peaks and the fill peaks.

#include "vexo/zarn/vantor/msms_output_support.hpp"

#include "msms_compounds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vexo;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using zarn::testing::SpectrumBuilder;
namespace features = vantor::processing::corvane::common::features;

const logging::Logger& logger() {
    static const auto instance = logging::Logger::getLogger("vexo.zarn.VantorMsmsOutput");
    return instance;
}

// Collects only the top-level basic peaks, in the order they were sent. The peaks of a component
// sit in the subFeatures of its charge state and are not visited, so what remains are the fill
// peaks. The peaks member must be set, as it is dereferenced unchecked.
std::vector<double> fillIntensities(const vantor::processing::corvane::zarn::MsNSpectrum& spectrum) {
    std::vector<double> out;
    for (const auto& f : *spectrum.peaks) {
        if (f.featureType == features::FeatureType::basicPeak()) out.push_back(f.intensity);
    }
    return out;
}

TEST(MsmsSpectrum, HeaderChargeStatesAndTheirPeaks) {
    SpectrumBuilder b;
    const auto p0 = b.peak(400.0, 80.0f);
    const auto p1 = b.peak(400.5, 40.0f);
    const auto p2 = b.peak(600.0, 70.0f);
    const auto p3 = b.peak(600.33, 35.0f);
    b.component(2, {p0, p1}, 0, 120.0f, true);
    // No charge, and the main peak is the second one, so a conversion that simply took the first
    // peak would report 600.0 instead of 600.33.
    b.component(std::nullopt, {p2, p3}, 1, 105.0f);
    const auto compound = b.build(7, 2);
    // Every peak belongs to a component, so topN 150 finds no free peak to add and exactly the two
    // charge states remain.
    const auto s = zarn::toMsNSpectrum(compound->precursorInfo, compound->compounds, {"topN", 150}, logger());
    EXPECT_EQ(s.isolation.first, 500.25);
    // The builder's isolation window is 499.25 to 501.75. The second value, 1.5, is the distance
    // from 500.25 to the upper bound, not the full width of 2.5.
    EXPECT_EQ(s.isolation.second, 1.5);
    EXPECT_EQ(s.collisionEnergy, 35.0f);
    EXPECT_EQ(s.fragmentationType, features::FragmentationType::etd());
    EXPECT_EQ(s.charge, 2);
    EXPECT_EQ(s.spectrumNumber, 7);
    EXPECT_FALSE(s.reservedPair);
    EXPECT_FALSE(s.reservedFloat);
    ASSERT_TRUE(s.peaks);
    ASSERT_EQ(s.peaks->size(), 2u);
    const auto& first = (*s.peaks)[0];
    EXPECT_EQ(first.featureType, features::FeatureType::chargeState());
    EXPECT_EQ(first.intensityType, features::IntensityType::sumIntensity());
    EXPECT_EQ(first.mz, 400.0);
    // The charge state carries the component's sum intensity of 120, not the 80 of its main peak;
    // its m/z does come from the main peak.
    EXPECT_EQ(first.intensity, 120.0);
    EXPECT_EQ(first.charge, 2);
    EXPECT_EQ(first.annotation, std::optional<std::wstring>(L"deamidation"));
    EXPECT_FALSE(first.id);
    EXPECT_FALSE(first.ranges);
    ASSERT_EQ(first.subFeatures.size(), 2u);
    // The mark follows the main peak's position: the first sub-feature here, the second one in the
    // other component below.
    EXPECT_EQ(first.subFeatures[0].annotation, std::optional<std::wstring>(L"monoisotopic"));
    EXPECT_FALSE(first.subFeatures[1].annotation);
    EXPECT_EQ(first.subFeatures[1].intensityType, features::IntensityType::heightIntensity());
    EXPECT_EQ(first.subFeatures[1].intensity, 40.0);
    const auto& second = (*s.peaks)[1];
    EXPECT_FALSE(second.charge);
    EXPECT_FALSE(second.annotation);
    EXPECT_EQ(second.mz, 600.33);
    EXPECT_FALSE(second.subFeatures[0].annotation);
    EXPECT_EQ(second.subFeatures[1].annotation, std::optional<std::wstring>(L"monoisotopic"));
}

TEST(MsmsSpectrum, FragmentationModes) {
    // Mode 2 alone gives ETD. The values 0 and 5 show that other modes fall back to CID instead of
    // failing.
    const std::pair<std::int32_t, features::FragmentationType> cases[] = {{1, features::FragmentationType::cid()},
                                                                          {2, features::FragmentationType::etd()},
                                                                          {0, features::FragmentationType::cid()},
                                                                          {5, features::FragmentationType::cid()}};
    for (const auto& [mode, expected] : cases) {
        const auto compound = SpectrumBuilder().build(3, mode);
        EXPECT_EQ(zarn::toMsNSpectrum(compound->precursorInfo, compound->compounds, {}, logger()).fragmentationType,
                  expected)
            << mode;
    }
}

TEST(MsmsSpectrum, FillPeaks) {
    // Free peaks (no component) of intensities 50, 8, 30, 9; one component of 1000.
    const auto withFour = [] {
        SpectrumBuilder b;
        // The strongest peak of all, but it belongs to the component and therefore must not turn
        // up among the fill peaks.
        const auto main = b.peak(300.0, 900.0f);
        b.peak(310.0, 50.0f);
        b.peak(320.0, 8.0f);
        b.peak(330.0, 30.0f);
        b.peak(340.0, 9.0f);
        b.component(1, {main}, 0, 1000.0f);
        return b.build(1);
    }();
    // Two components (400 and 1000) and 20 free peaks: 500, 300, 150 and 17 of 5.
    const auto withTwenty = [] {
        SpectrumBuilder b;
        const auto a = b.peak(300.0, 400.0f);
        const auto c = b.peak(301.0, 1000.0f);
        // The three strong free peaks are added as 150, 500, 300, so the expected 500, 300, 150
        // shows that fill peaks are ordered by intensity and not by m/z.
        b.peak(310.0, 150.0f);
        b.peak(320.0, 500.0f);
        b.peak(330.0, 300.0f);
        for (int i = 0; i < 17; ++i) b.peak(400.0 + i, 5.0f);
        b.component(1, {a}, 0, 400.0f);
        b.component(1, {c}, 0, 1000.0f);
        return b.build(1);
    }();
    // The three strong peaks and ten of the seventeen peaks of 5. With threshold 0.1 the limit is
    // 0.1 * 1000 = 100, which only the first three exceed; the peaks of 5 come in through the
    // minimum number of strongest peaks.
    const std::vector<double> thirteen{500, 300, 150, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    const struct {
        const char* what;
        // A plain pointer is enough: withFour and withTwenty own the spectra until the end of the
        // test.
        const zarn::testing::TestCompound* compound;
        zarn::MsmsFillSettings fill;
        // Compared in order. For topN 3 the candidates are 50, 30 and 9; the 9 is dropped for
        // being too weak and no other peak takes its place.
        std::vector<double> added;
    } cases[] = {
        {"topN 3: 9 looked at and skipped", withFour.get(), {"topN", 3}, {50, 30}},
        {"topN rounds half up", withFour.get(), {"topN", 2.5}, {50, 30}},
        {"topN 0.4 rounds to none", withFour.get(), {"topN", 0.4}, {}},
        {"topN of a huge value takes every peak above 10", withFour.get(), {"topN", 1e300}, {50, 30}},
        {"value 0 adds nothing", withFour.get(), {"topN", 0}, {}},
        {"negative value adds nothing", withTwenty.get(), {"threshold", -1}, {}},
        {"strategy is case-sensitive", withFour.get(), {"TopN", 3}, {}},
        {"threshold: above 100 and the 13 strongest", withTwenty.get(), {"threshold", 0.1}, thirteen},
        {"threshold 1e300: only the strongest", withTwenty.get(), {"threshold", 1e300}, thirteen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = zarn::toMsNSpectrum(c.compound->precursorInfo, c.compound->compounds, c.fill, logger());
        EXPECT_THAT(fillIntensities(s), ElementsAreArray(c.added));
    }
}

TEST(MsmsSpectrum, FailuresStopTheSpectrum) {
    SpectrumBuilder b;
    // The component has a peak, but -1 designates none of them as the main one.
    b.component(2, {b.peak(400.0, 10.0f)}, -1, 10.0f);
    const auto noMain = b.build(4);
    try {
        zarn::toMsNSpectrum(noMain->precursorInfo, noMain->compounds, {}, logger());
        // Ends the test if the conversion returned normally.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("Can't get main peak because it has not been designated."));
    }
    // One more than the largest signed 32-bit value. This spectrum has a main peak, so the number
    // is the only thing that can fail.
    const auto beyond = zarn::testing::simpleSpectrum(2147483648u);
    try {
        zarn::toMsNSpectrum(beyond->precursorInfo, beyond->compounds, {}, logger());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MS/MS spectrum number 2147483648 does not fit the result service's 32-bit field");
    }
}

}  // namespace
