/*
 * Follows the selective projection from target masses to a peak list row. makeMzWindows turns
 * masses and a tolerance into merged m/z windows, indexWindows maps these through the calibration
 * to integer index ranges within the frame, and buildPeaklistTable sums the frame entries there,
 * finds peaks and appends a row to the map. A linear fake calibration keeps the expected indices
 * easy to work out by hand: m/z 500 is index 1000.
 */
#include "vexo/algorithm/process-frames/selective_projection.hpp"

#include "frame_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace vexo::algorithm;
using frames_test::makeFrame;

namespace {

/// index = (m/z - 400) * 10, with time-of-flight parameters of the given kind.
class FakeCalibration : public IProjectionCalibration {
public:
    enum Kind { Tof1, Tof2, Linear };
    explicit FakeCalibration(Kind kind) : kind_(kind) {}

    double mzToIndex(double mz) const override {
        // The comparison is exact, so a test makes one bound fail by storing the very same literal
        // in nanAt_; the default -1 matches no mass used here.
        if (mz == nanAt_) return std::numeric_limits<double>::quiet_NaN();
        return (mz - 400.0) * 10.0;
    }
    void indicesToMz(const std::vector<double>& indices, std::vector<double>& mz) const override {
        mz.resize(indices.size());
        for (std::size_t i = 0; i < indices.size(); ++i) mz[i] = indices[i] / 10.0 + 400.0;
    }
    // Both time-of-flight kinds lead to the same peak widths, which is why the peak list test can
    // expect identical rows for them. Linear throws, as a calibration without time-of-flight
    // parameters does.
    TofTimeParameters tofTimeParameters() const override {
        switch (kind_) {
            case Tof1: return {2.0, 2.0, 1.0};  // offset c0 = delay: widths as for offset 0
            case Tof2: return {0.0, 0.0, 1.0};
            default: throw std::runtime_error("wrong transformator type, only TOF1 and TOF2 are OK");
        }
    }
    double nanAt_ = -1;

private:
    Kind kind_;
};

// Taking the lists by value lets tests pass braced masses and gives makeMzWindows a local copy to
// work on.
std::vector<std::pair<double, double>> windowsOf(MzRangeUnit unit, double tol, std::vector<std::vector<double>> c) {
    return makeMzWindows(unit, tol, c);
}

}  // namespace

TEST(SelectiveProjection, MzWindows) {
    // 20 ppm of 500 is 0.01, so that window is 499.995 to 500.005. The one around 500.004 ends at
    // 500.00900004 and overlaps it, so the two become one although the masses come from separate
    // lists in descending order.
    auto w = windowsOf(ppm, 20, {{500.004}, {500.0}});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NEAR(w[0].first, 499.995, 1e-12);
    EXPECT_NEAR(w[0].second, 500.00900004, 1e-12);

    w = windowsOf(Da, 0.002, {{500.0, 500.004}});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NEAR(w[0].first, 499.999, 1e-12);
    EXPECT_NEAR(w[0].second, 500.001, 1e-12);
    EXPECT_NEAR(w[1].first, 500.003, 1e-12);
    EXPECT_NEAR(w[1].second, 500.005, 1e-12);

    // The tolerance is the window's full width; touching windows become one.
    struct Row {
        MzRangeUnit unit;
        double tolerance;
        std::vector<std::vector<double>> masses;
        std::vector<std::pair<double, double>> windows;
    };
    // Half the tolerance goes to each side. 100.0 and 100.5 at 0.5 Da meet at 100.25 and merge,
    // whereas 100.0 and 100.6 leave a gap from 100.25 to 100.35 and stay apart, sorted by mass. 10
    // ppm of 1000 gives 0.005 on each side.
    for (const Row& r : {Row{Da, 0.5, {{100.0, 100.5}}, {{99.75, 100.75}}},
                         Row{Da, 0.5, {{100.6}, {100.0}}, {{99.75, 100.25}, {100.35, 100.85}}},
                         Row{ppm, 10.0, {{1000.0}}, {{999.995, 1000.005}}}}) {
        w = windowsOf(r.unit, r.tolerance, r.masses);
        ASSERT_EQ(w.size(), r.windows.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            EXPECT_NEAR(w[i].first, r.windows[i].first, 1e-12);
            EXPECT_NEAR(w[i].second, r.windows[i].second, 1e-12);
        }
    }

    EXPECT_TRUE(windowsOf(Da, 1, {}).empty());
    try {
        windowsOf(points, 5, {{500.0}});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "points not supported for mzRangeUnit");
    }
}

TEST(SelectiveProjection, IndexWindowsClampMergeAndSkip) {
    FakeCalibration cal(FakeCalibration::Tof2);
    using SP = SelectiveProjection<DataFrame<int, int>>;
    // [399, 401] -> [-10, 10] clamped to [0, 10]; [401, 402] -> [10, 20] touches it; [405, 406] apart
    auto w = SP::indexWindows(cal, {{399, 401}, {401, 402}, {405, 406}, {600, 700}}, 5000);
    EXPECT_EQ(w, (std::vector<std::pair<int, int>>{{0, 20}, {50, 60}, {2000, 3000}}));
    // clamped to the largest index of the frame; windows wholly above it skipped
    w = SP::indexWindows(cal, {{405, 406}, {600, 700}}, 55);
    EXPECT_EQ(w, (std::vector<std::pair<int, int>>{{50, 55}}));
    // NaN bounds skip the window
    cal.nanAt_ = 405;
    w = SP::indexWindows(cal, {{405, 406}, {410, 411}}, 5000);
    EXPECT_EQ(w, (std::vector<std::pair<int, int>>{{100, 110}}));
    EXPECT_TRUE(SP::indexWindows(cal, {{410, 411}}, -1).empty());  // frame without entries
}

TEST(SelectiveProjection, NonTofCalibrationRefused) {
    FakeCalibration linear(FakeCalibration::Linear);
    try {
        // The constructor already asks for the time-of-flight parameters, so an unsuitable
        // calibration fails here and not at the first projection.
        SelectiveProjection<DataFrame<int, int>> p(linear, 100000);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "wrong transformator type, only TOF1 and TOF2 are OK");
    }
}

TEST(BuildPeaklistTable, PeakAtKnownIndexBecomesMapRow) {
    // Three scans with a peak at index 1000 (m/z 500) and one entry far away.
    const auto frame = makeFrame({{{999, 1000, 1001}, {2, 5, 2}},
                                  {{10, 999, 1000, 1001}, {50, 2, 5, 2}},
                                  {{999, 1000, 1001, 3000}, {2, 5, 2, 40}}});
    for (const auto kind : {FakeCalibration::Tof1, FakeCalibration::Tof2}) {
        FakeCalibration cal(kind);
        LCMSMap map;
        std::vector<double> positions{7}, mzs;
        std::vector<float> intensities{7};
        // The 1 Da window is 499.5 to 500.5, or indices 995 to 1005, which leaves out the entries
        // at 10 and 3000. The scans are summed before the peak search, so three small peaks yield
        // one.
        buildPeaklistTable(frame, cal, TrafoPtr(), 12.5f, Da, 1.0, {{500.0}}, 100000, positions, mzs, intensities, map);
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.getColumn<tags::RT>()[0], 12.5f);
        EXPECT_EQ(map.getColumn<tags::IndexRT>()[0], 0u);
        EXPECT_EQ(map.getColumn<tags::SpectrumId>()[0], 0u);
        const auto& peaks = map.getColumn<tags::Peaklist>()[0];
        ASSERT_EQ(peaks.size(), 1u);
        EXPECT_NEAR(peaks.getColumn<tags::Index>()[0], 1000.0, 0.5);
        EXPECT_NEAR(peaks.getColumn<tags::MZ>()[0], 500.0, 0.05);
        EXPECT_EQ(peaks.getColumn<tags::Intensity>()[0], 27.0f);  // 6 + 15 + 6
        EXPECT_EQ(positions.size(), 1u);                          // scratch vectors cleared first
    }
}

TEST(BuildPeaklistTable, EmptyFrameOrNoEntryInWindowsGivesEmptyPeakList) {
    FakeCalibration cal(FakeCalibration::Tof2);
    std::vector<double> positions, mzs;
    std::vector<float> intensities;
    LCMSMap map;
    // Each call appends a row even when no peak is found, so rows stay in step with the frames.
    // The three causes are a frame without scans, entries that all lie outside 995 to 1005, and an
    // empty mass list.
    buildPeaklistTable(DataFrame<int, int>{}, cal, TrafoPtr(), 1.0f, ppm, 20, {{500.0}}, 100000, positions, mzs,
                       intensities, map);
    buildPeaklistTable(makeFrame({{{10, 20}, {5, 5}}, {{3000}, {9}}}), cal, TrafoPtr(), 2.0f, Da, 1.0, {{500.0}},
                       100000, positions, mzs, intensities, map);
    buildPeaklistTable(makeFrame({{{999, 1000, 1001}, {2, 5, 2}}}), cal, TrafoPtr(), 3.0f, Da, 1.0, {}, 100000,
                       positions, mzs, intensities, map);
    ASSERT_EQ(map.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(map.getColumn<tags::Peaklist>()[r].size(), 0u);
    EXPECT_EQ(map.getColumn<tags::RT>()[2], 3.0f);
}
