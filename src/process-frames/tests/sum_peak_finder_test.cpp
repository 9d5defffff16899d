/*
 * Tests the peak search on summed profiles, from the table of peak widths to the reported peaks.
 * variableWidth gives each index range the width expected there, partial_sum_calculations derives
 * smoothed derivatives and box sums from running sums, and SumPeakFinder walks these to report
 * position, apex value and window sum. The finder keeps its width table between calls and extends
 * it on demand, so results and coverage are checked across repeated use. FullProfileProjector and
 * projectSparse build the dense and sparse profiles, and both forms have to give identical peaks.
 */
#include "vexo/algorithm/process-frames/sum_peak_finder.hpp"

#include "frame_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

using namespace vexo::algorithm;
using frames_test::makeFrame;
using Triples = std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>;

TEST(VariableWidth, SetWidthsRows) {
    variableWidth<std::size_t> w;
    // A row reads first index, last index, width. With resolution 2 and no offset a width w
    // reaches up to h = 4w, so width 1 ends at 4 and width 3 at 12, the first end that covers 10
    // indices.
    w.setWidths(10, 0, 0, 1, 2, 1);
    EXPECT_EQ(w.asTriples(), (Triples{{0, 4, 1}, {5, 12, 3}}));
    // a negative start offset skips the widths whose h is negative
    w.setWidths(10, -30, 0, 1, 2, 1);  // h = 4w - 30: w = 9 gives 6, w = 11 gives 14
    EXPECT_EQ(w.asTriples(), (Triples{{0, 6, 9}, {7, 14, 11}}));
    w.setWidths(0, 0, 0, 1, 2, 1);
    EXPECT_TRUE(w.empty());
}

TEST(VariableWidth, Errors) {
    variableWidth<std::size_t> w;
    try {
        // 804 is 4 * 201, so the table stops at width 201 however many indices are asked for.
        w.setWidths(100000, 0, 0, 1, 2, 1);  // h tops out at 804
        FAIL();
    } catch (const MaximumWidthReached& e) {
        EXPECT_STREQ(e.what(), "setWidths() reached maximum width.");
        EXPECT_EQ(e.indices, 100000u);
    }
    // The resolution the error names is the lowest that covers the indices: with it the table
    // is built, with a little less it is not.
    struct Case {
        std::size_t n;
        double timeOffset, timeDelay, timeBase, factor;
    };
    for (const auto& c : {Case{100000, 0, 0, 1, 1}, Case{400000, 20, 1000, 0.5, 1}, Case{5000, -30, 0, 1, 0.5}}) {
        SCOPED_TRACE(c.n);
        double needed = 0.0;
        // Resolution 1 is too low for each case and serves to obtain the value the error suggests.
        // The factor 1 + 1e-12 below absorbs rounding at the limit, while 0.999 has to fail again
        // and so shows that the suggestion is not too generous.
        try {
            w.setWidths(c.n, c.timeOffset, c.timeDelay, c.timeBase, 1.0, c.factor);
            FAIL();
        } catch (const MaximumWidthReached& e) {
            needed = e.resolutionNeeded;
        }
        EXPECT_NO_THROW(w.setWidths(c.n, c.timeOffset, c.timeDelay, c.timeBase, needed * (1 + 1e-12), c.factor));
        EXPECT_THROW(w.setWidths(c.n, c.timeOffset, c.timeDelay, c.timeBase, needed * 0.999, c.factor),
                     MaximumWidthReached);
    }
    for (const double timeBase : {0.0, 1e-300}) {
        try {
            w.setWidths(10, 5, 0, timeBase, 2, 1);
            FAIL() << timeBase;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "setWidths(): invalid width parameters");
        }
        // A rejected call leaves an empty table, so no rows from an earlier build can be mistaken
        // for valid ones.
        EXPECT_TRUE(w.empty());
    }
    // a NaN shift uses no width at all
    EXPECT_THROW(w.setWidths(10, std::numeric_limits<double>::quiet_NaN(), 0, 1, 2, 1), std::runtime_error);
}

TEST(PartialSums, DerivativeAndBoxSums) {
    variableWidth<std::size_t> w;
    w.setWidths(1000, 0, 0, 1, 1000, 1);  // width 1 everywhere below 2000
    const std::vector<int> y{0, 0, 0, 1, 4, 2, 0, 0, 0, 0};
    std::vector<double> c, d, b;
    // c holds running sums, so a box sum is a difference of two of them: b[4] = c[6] - c[2] = 7 -
    // 0. The derivative turns from d[3] = 4 - 1 = 3 to d[4] = 2 - 4 = -2, and this change of sign
    // marks the apex at y[4].
    partial_sum_calculations(y, y.size(), 0, w, c, d, b);
    EXPECT_EQ(c, (std::vector<double>{0, 0, 0, 1, 5, 7, 7, 7, 7, 7}));
    // d = 1: derivative y[p+1] - y[p]; box sums over y[p-1] .. y[p+2]
    EXPECT_EQ(d[3], 3);
    EXPECT_EQ(d[4], -2);
    EXPECT_EQ(b[4], 7);
    EXPECT_EQ(b[2], 5);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[8], 0);  // zeroed near the end

    try {
        partial_sum_calculations(std::vector<int>{1, 2, 3}, 4, 0, w, c, d, b);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "there are less y values than specified");
    }
    // sums beyond the int range are exact in 64 bits
    partial_sum_calculations(std::vector<int>{INT_MAX, INT_MAX, INT_MAX}, 3, 0, w, c, d, b);
    EXPECT_EQ(c[2], 3.0 * INT_MAX);
}

namespace {
struct Found {
    std::vector<double> positions;
    std::vector<float> intensities;
};
// The intensities collected here are window sums, not apex heights: a peak 2, 5, 2 is reported as
// 9.
Found find(SumPeakFinder& finder, const std::vector<int>& profile, std::size_t offset) {
    Found f;
    finder.findPeaks(profile, offset, std::back_inserter(f.positions), std::back_inserter(f.intensities));
    return f;
}
std::vector<int> profileOf(int zerosBefore, std::vector<int> middle, int zerosAfter) {
    std::vector<int> p(static_cast<std::size_t>(zerosBefore), 0);
    p.insert(p.end(), middle.begin(), middle.end());
    p.insert(p.end(), static_cast<std::size_t>(zerosAfter), 0);
    return p;
}
}  // namespace

TEST(SumPeakFinder, ReferenceProfiles) {
    struct Case {
        std::vector<int> profile;
        std::size_t offset;
        double resolution;
        double position;
        float intensity;
    };
    // Position is offset plus apex index: 1000 + 11, 5000 + 32 and 20 + 2. The intensity covers
    // the box at the apex and not the whole peak, so the second profile reports 18 although its
    // values add up to 19.
    const Case cases[] = {
        {profileOf(10, {2, 5, 2}, 11), 1000, 100000, 1011.0, 9.0f},
        {profileOf(30, {1, 4, 9, 4, 1}, 30), 5000, 1000, 5032.0, 18.0f},
        {{0, 3, 8, 3, 0}, 20, 100000, 22.0, 14.0f},  // shorter than the margin: padded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        SumPeakFinder finder(0, 0, 1, c.resolution);
        const auto f = find(finder, c.profile, c.offset);
        ASSERT_EQ(f.positions.size(), 1u);
        EXPECT_DOUBLE_EQ(f.positions[0], c.position);
        EXPECT_EQ(f.intensities[0], c.intensity);
    }
}

TEST(SumPeakFinder, SeveralPeaksAscendingAndEmptyInput) {
    SumPeakFinder finder(0, 0, 1, 100000);
    // The second apex is at 24: 10 zeros, 3 values and 10 zeros put the start of 1, 7, 1 at index
    // 23.
    auto profile = profileOf(10, {2, 5, 2}, 10);
    const auto second = profileOf(0, {1, 7, 1}, 10);
    profile.insert(profile.end(), second.begin(), second.end());
    const auto f = find(finder, profile, 0);
    ASSERT_EQ(f.positions.size(), 2u);
    EXPECT_DOUBLE_EQ(f.positions[0], 11.0);
    EXPECT_DOUBLE_EQ(f.positions[1], 24.0);
    EXPECT_EQ(f.intensities[1], 9.0f);

    Found paired;
    finder.findPeaks(profile, 0,
                     std::make_pair(std::back_inserter(paired.positions), std::back_inserter(paired.intensities)));
    EXPECT_EQ(paired.positions, f.positions);
    EXPECT_EQ(paired.intensities, f.intensities);

    // An empty profile returns before the width table is built, hence the coverage of 0.
    SumPeakFinder untouched(0, 0, 1, 100000);
    EXPECT_TRUE(find(untouched, {}, 0).positions.empty());
    EXPECT_EQ(untouched.coverage(), 0u);
}

TEST(SumPeakFinder, WidthTableGrowsWithHeadroom) {
    SumPeakFinder finder(0, 0, 1, 1000);
    find(finder, profileOf(10, {2, 5, 2}, 10), 100);
    // Coverage is offset plus profile length plus a reserve of 5000. The second call needs 3023
    // and fits into 5123; the third needs 6023 and raises the coverage to 11023.
    EXPECT_EQ(finder.coverage(), 100u + 23u + 5000u);
    const auto rows = finder.widths().size();
    find(finder, profileOf(10, {2, 5, 2}, 10), 3000);  // within the coverage: no rebuild
    EXPECT_EQ(finder.coverage(), 5123u);
    find(finder, profileOf(10, {2, 5, 2}, 10), 6000);
    EXPECT_EQ(finder.coverage(), 11023u);
    EXPECT_GT(finder.widths().size(), rows);
}

TEST(SumPeakFinder, ZeroTimeBaseThrowsAndRetries) {
    SumPeakFinder finder(5, 0, 0, 1000);
    EXPECT_THROW(find(finder, profileOf(10, {2, 5, 2}, 10), 0), std::runtime_error);
    // Coverage stays 0 after the failed build, so the next call tries to build again and throws
    // once more instead of walking without widths.
    EXPECT_EQ(finder.coverage(), 0u);
    EXPECT_THROW(find(finder, profileOf(10, {2, 5, 2}, 10), 0), std::runtime_error);
}

TEST(SumPeakFinder, SinglePositionProfile) {
    SumPeakFinder finder(0, 0, 1, 100000);
    std::vector<SumPeak> peaks;
    finder.walkPeaks({7}, 42, [&](const SumPeak& p) { peaks.push_back(p); });
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_EQ(peaks[0].position, 42.0);
    EXPECT_EQ(peaks[0].apexValue, 7.0);
    EXPECT_EQ(peaks[0].windowSum, 7.0);
    EXPECT_TRUE(find(finder, {0}, 42).positions.empty());
}

TEST(SumPeakFinder, WalkReportsApexValueAndThreadsAreIndependent) {
    const auto profile = profileOf(30, {1, 4, 9, 4, 1}, 30);
    // Each run owns its finder, since a finder changes its width table while working. Walking the
    // same profile 50 times and keeping the last result also shows that reuse leaves no trace in
    // the peaks. The vector a is written by the other thread and may be read only after the join.
    auto run = [&profile] {
        SumPeakFinder finder(0, 0, 1, 1000);
        std::vector<SumPeak> peaks;
        for (int k = 0; k < 50; ++k) {
            peaks.clear();
            finder.walkPeaks(profile, 5000, [&](const SumPeak& p) { peaks.push_back(p); });
        }
        return peaks;
    };
    std::vector<SumPeak> a, b;
    std::thread t([&] { a = run(); });
    b = run();
    t.join();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].apexValue, 9.0);
    EXPECT_EQ(a[0].windowSum, 18.0);
    EXPECT_EQ(a[0].position, b[0].position);
}

TEST(FullProfileProjector, WindowAndCapacity) {
    FullProfileProjector<int> p;
    p.setParameters(100, 10);
    // The window covers indices 100 to 109, so 99 and 110 are dropped. Index 109 collects 3 + 6 =
    // 9 from two scans.
    p.addDataFrame(makeFrame({{{99, 100, 109, 110}, {1, 2, 3, 4}}, {{105, 109}, {5, 6}}}));
    EXPECT_EQ(p.profile(), (std::vector<int>{2, 0, 0, 0, 0, 5, 0, 0, 0, 9}));
    // 2 + INT_MAX has to stop at INT_MAX and must not wrap around.
    p.addDataFrame(makeFrame({{{100}, {INT_MAX}}}));
    EXPECT_EQ(p.profile()[0], INT_MAX);
    p.setParameters(100, 12);  // existing sums stay
    EXPECT_EQ(p.profile().size(), 12u);
    EXPECT_EQ(p.profile()[9], 9);

    FullProfileProjector<int> fixed(10);
    try {
        fixed.setParameters(0, 20);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Fixed capacity (10) exceeded.");
    }
    // A size equal to the capacity is still allowed.
    EXPECT_NO_THROW(fixed.setParameters(0, 10));
}

TEST(SumPeakFinder, SinkKeepsPeaksAboveThreshold) {
    auto twoPeaks = profileOf(10, {2, 5, 2}, 10);
    const auto second = profileOf(0, {1, 7, 1}, 10);
    twoPeaks.insert(twoPeaks.end(), second.begin(), second.end());
    struct Case {
        const char* what;
        std::vector<int> profile;
        std::size_t offset;
        double threshold;
        std::vector<double> positions;
        std::vector<float> apex, sums;
    };
    // The threshold applies to the apex and is exclusive: apex 8 passes 7.9 but not 8.0, although
    // its window sum is 14. In the two-peak profile both sums are 9, so a threshold of 6 can
    // separate the peaks only by their apexes 5 and 7.
    const Case cases[] = {
        {"padded short profile", {0, 3, 8, 3, 0}, 20, 0.0, {22.0}, {8.0f}, {14.0f}},
        {"apex just above the threshold", {0, 3, 8, 3, 0}, 20, 7.9, {22.0}, {8.0f}, {14.0f}},
        {"apex equal to the threshold", {0, 3, 8, 3, 0}, 20, 8.0, {}, {}, {}},
        {"lower peak dropped", twoPeaks, 0, 6.0, {24.0}, {7.0f}, {9.0f}},
        {"both peaks", twoPeaks, 0, 0.0, {11.0, 24.0}, {5.0f, 7.0f}, {9.0f, 9.0f}},
        {"empty profile", {}, 0, 0.0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SumPeakFinder finder(0, 0, 1, 100000);
        SumPeakSink sink;
        sink.threshold = c.threshold;
        sink.positions.push_back(-1.0);  // the sink is appended to, never cleared
        sink.apexIntensities.push_back(-1.0f);
        sink.windowSums.push_back(-1.0f);
        finder.findPeaks(c.profile, c.offset, sink);
        std::vector<double> positions(c.positions);
        positions.insert(positions.begin(), -1.0);
        std::vector<float> apex(c.apex), sums(c.sums);
        apex.insert(apex.begin(), -1.0f);
        sums.insert(sums.begin(), -1.0f);
        EXPECT_EQ(sink.positions, positions);
        EXPECT_EQ(sink.apexIntensities, apex);
        EXPECT_EQ(sink.windowSums, sums);
        if (c.profile.empty()) {
            EXPECT_EQ(finder.coverage(), 0u);
        }
    }
}

namespace {
std::vector<SumPeak> walkDense(SumPeakFinder& finder, const std::vector<int>& profile, std::size_t offset) {
    std::vector<SumPeak> peaks;
    finder.walkPeaks(profile, offset, [&](const SumPeak& p) { peaks.push_back(p); });
    return peaks;
}
std::vector<SumPeak> walkSparse(SumPeakFinder& finder, const SparseProfile& profile, std::size_t offset) {
    std::vector<SumPeak> peaks;
    finder.walkPeaks(profile, offset, [&](const SumPeak& p) { peaks.push_back(p); });
    return peaks;
}
// Entries come out in ascending index order without zeros; length has to be kept separately
// because trailing zeros leave no entry.
SparseProfile sparseOf(const std::vector<int>& dense) {
    SparseProfile s;
    s.length = dense.size();
    for (std::size_t i = 0; i < dense.size(); ++i) {
        if (dense[i] != 0) s.entries.emplace_back(i, dense[i]);
    }
    return s;
}
void expectSamePeaks(const std::vector<SumPeak>& dense, const std::vector<SumPeak>& sparse) {
    // A size mismatch leaves only this helper, which protects the indexing below, and the calling
    // test goes on. Values are compared exactly, so both walks have to arrive at the same doubles
    // and not merely close ones.
    ASSERT_EQ(dense.size(), sparse.size());
    for (std::size_t k = 0; k < dense.size(); ++k) {
        EXPECT_EQ(dense[k].position, sparse[k].position) << k;
        EXPECT_EQ(dense[k].apexValue, sparse[k].apexValue) << k;
        EXPECT_EQ(dense[k].windowSum, sparse[k].windowSum) << k;
    }
}
}  // namespace

// The sparse walk must find exactly the peaks of the dense walk: random spectra of
// isolated spikes, Gaussian peaks, close pairs and plateaus, under widths from 1 to
// over 100 positions, against profiles whose ends carry entries.
TEST(SumPeakFinder, SparseWalkMatchesDense) {
    struct Case {
        const char* what;
        std::size_t length, offset;
        double timeOffset, resolution;
        int peaks;
        bool edges;
        std::size_t zone = 0;  ///< > 0: all peaks within this many positions, so their boxes overlap
    };
    // Without a time offset a box is about index / (2 * resolution) wide: resolution 200 gives 75
    // positions at index 30000 and 150 at 60000, resolution 1000 only 10 at 20000. Length, offset
    // and resolution together therefore decide which widths a case reaches.
    const Case cases[] = {
        {"narrow boxes", 20000, 0, 0, 1000, 40, false},
        {"boxes widening across the profile", 60000, 0, 0, 200, 60, false},
        {"wide boxes from a negative time offset", 30000, 0, -2000, 100, 30, true},
        {"entries at both ends", 5000, 0, 0, 50, 5, true},
        {"offset window", 20000, 3000, 0, 100, 30, false},
        {"offset past the first width rows", 8000, 40000, 0, 200, 10, true},
        {"short profile, padded", 300, 0, 0, 1000, 3, true},
        {"no entries", 10000, 0, 0, 100, 0, false},
        {"crowded peaks under wide boxes", 60000, 0, 0, 200, 40, false, 1500},
        {"crowded spikes under narrow boxes", 20000, 0, 0, 1000, 60, false, 400},
        {"equal spike pairs: the apex lies between them", 40000, 0, 0, 200, 0, false},
    };
    // The fixed seed repeats the same spectra on each run with a given standard library. All cases
    // draw from this one generator, so adding or moving a case changes the spectra of those after
    // it.
    std::mt19937 random(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> dense(c.length, 0);
        // A crowded zone ends 100 positions before the end of the profile, where boxes are widest:
        // for length 60000 and zone 1500 the centres fall between 58400 and 59900.
        const std::size_t zoneStart = c.zone == 0 ? 0 : c.length - c.zone - 100;
        std::uniform_int_distribution<std::size_t> where(zoneStart, c.zone == 0 ? c.length - 1 : zoneStart + c.zone);
        std::uniform_real_distribution<double> height(1.0, 5000.0);
        for (int p = 0; p < c.peaks; ++p) {
            const std::size_t centre = where(random);
            // Sigma cycles through 0.5 to 6.5, so the 30 positions on each side span more than
            // four sigma even for the widest peak.
            const double sigma = 0.5 + static_cast<double>(p % 7);
            const double h = height(random);
            for (int k = -30; k <= 30; ++k) {
                // Signed arithmetic is needed here, as a centre near 0 gives negative positions
                // that would wrap in std::size_t.
                const auto i = static_cast<std::int64_t>(centre) + k;
                if (i < 0 || i >= static_cast<std::int64_t>(c.length)) continue;
                dense[static_cast<std::size_t>(i)] += static_cast<int>(h * std::exp(-0.5 * k * k / (sigma * sigma)));
            }
            if (p % 5 == 0 && centre + 40 < c.length) dense[centre + 40] += 7;  // a lone spike
            if (p % 9 == 0 && centre + 60 < c.length) {
                for (int k = 0; k < 12; ++k) dense[centre + 50 + k] += 100;  // a plateau
            }
        }
        // The spike pair case is recognised by its length of 40000 and zero peaks. Changing that
        // length would skip both the spikes and the check further down that peaks were found.
        if (c.peaks == 0 && c.length == 40000) {
            // Boxes of about 75 positions here: between the spikes the derivative is 0.
            for (std::size_t gap = 3; gap < 30; gap += 3) {
                dense[30000 + gap * 300] = 1000;
                dense[30000 + gap * 300 + gap] = 1000;
            }
        }
        if (c.edges) {
            dense.front() = 500;
            dense[1] = 300;
            dense.back() = 400;
            dense[c.length - 2] = 900;
        }
        // Separate finders make each walk build its own width table, so the equal coverage below
        // shows that both grow it by the same rule.
        SumPeakFinder forDense(c.timeOffset, 0, 1, c.resolution);
        SumPeakFinder forSparse(c.timeOffset, 0, 1, c.resolution);
        const auto expected = walkDense(forDense, dense, c.offset);
        const auto sparse = sparseOf(dense);
        expectSamePeaks(expected, walkSparse(forSparse, sparse, c.offset));
        EXPECT_EQ(forSparse.coverage(), forDense.coverage());
        if (c.peaks > 0 || c.length == 40000) {
            EXPECT_FALSE(expected.empty());
        }
        // Listed zero values change nothing.
        SparseProfile withZeros = sparse;
        withZeros.entries.insert(withZeros.entries.begin(), {0, 0});
        std::sort(withZeros.entries.begin(), withZeros.entries.end());
        withZeros.entries.erase(std::unique(withZeros.entries.begin(), withZeros.entries.end(),
                                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                                withZeros.entries.end());
        expectSamePeaks(expected, walkSparse(forSparse, withZeros, c.offset));
    }
    SumPeakFinder finder(0, 0, 1, 100);
    EXPECT_TRUE(walkSparse(finder, SparseProfile{}, 0).empty());
    EXPECT_EQ(finder.coverage(), 0u);
}

TEST(FullProfileProjector, SparseProjectionMatchesDense) {
    struct Case {
        const char* what;
        std::vector<frames_test::Scan> scans;
        std::size_t offset, size;
    };
    // In the saturation case the order of adding matters: INT_MAX + 5 stops at INT_MAX and -10
    // then gives INT_MAX - 10, whereas clamping only the final sum would give INT_MAX - 5. The
    // first case also lists indices in descending order within a scan.
    const Case cases[] = {
        {"scans overlapping and out of order",
         {{{5, 9, 30}, {1, 2, 3}}, {{2, 9, 12}, {4, 5, 6}}, {{30, 1}, {7, 8}}},
         0,
         40},
        {"window cuts both sides, negative indices dropped",
         {{{-3, 99, 100, 109, 110}, {9, 1, 2, 3, 4}}, {{105, 109}, {5, 6}}},
         100,
         10},
        {"saturation in scan order", {{{7}, {INT_MAX}}, {{7}, {5}}, {{7}, {-10}}}, 0, 10},
        {"negative sums", {{{3}, {-4}}, {{3}, {1}}}, 0, 10},
        {"empty frame", {}, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto frame = makeFrame(c.scans);
        FullProfileProjector<int> dense;
        dense.setParameters(c.offset, c.size);
        dense.addDataFrame(frame);
        SparseProfile sparse;
        sparse.entries.emplace_back(1, 1);  // overwritten
        projectSparse(frame, c.offset, c.size, sparse);
        EXPECT_EQ(sparse.length, c.size);
        std::vector<int> expanded(c.size, 0);
        // Strictly ascending indices also rule out duplicates, so values of one index from several
        // scans must have been merged. at() throws on an entry beyond the window.
        for (std::size_t k = 0; k < sparse.entries.size(); ++k) {
            if (k > 0) {
                EXPECT_LT(sparse.entries[k - 1].first, sparse.entries[k].first);
            }
            expanded.at(sparse.entries[k].first) = sparse.entries[k].second;
        }
        EXPECT_EQ(expanded, dense.profile());
    }
}
