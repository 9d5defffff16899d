/*
 * Checks a frame that stores scans back to back in an index and a value array, with an offsets
 * array marking where each scan begins and ends. The first group covers writing, reuse after
 * reset, moving, scaling and filtering. The second sums values per scan inside index windows. Both
 * groups fill their frames through writeScan, which pairs startWriteScan with finishWriteScan.
 */
#include "vexo/datastructures/dataframe/dataframe.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

using Frame = vexo::algorithm::DataFrame<int, int>;

// Announces the entry count, fills the two spans handed back, then commits the same count. An
// empty list still adds a scan, one of zero length.
void writeScan(Frame& f, std::vector<std::pair<int, int>> entries) {
    auto [idx, val] = f.startWriteScan(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        idx[i] = entries[i].first;
        val[i] = entries[i].second;
    }
    f.finishWriteScan(entries.size());
}

TEST(DataFrame, NewFrameHasNoScans) {
    Frame f;
    EXPECT_EQ(f.numScans(), 0u);
    // Offsets hold one element more than there are scans, so even a new frame has the leading 0.
    EXPECT_EQ(f.offsets, std::vector<std::uint64_t>{0});
    try {
        f.testScanRange(0);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "DataFrame::testScanRange(size_t idx): index is out of range");
    }
}

TEST(DataFrame, ScansOfThreeZeroAndTwoEntries) {
    Frame f;
    writeScan(f, {{10, 1}, {11, 2}, {12, 3}});
    writeScan(f, {});
    writeScan(f, {{20, 4}, {21, 5}});
    // Scan i covers offsets[i] up to, but not including, offsets[i + 1]. The repeated 3 is the
    // empty scan 1, and scan 2 holds entries 3 and 4.
    EXPECT_EQ(f.offsets, (std::vector<std::uint64_t>{0, 3, 3, 5}));
    EXPECT_EQ(f.testScanRange(1), 0u);
    EXPECT_EQ(f.entryCapacity, 5u);  // exact, no growth factor
    EXPECT_EQ(f.scanCapacity, 3u);
    auto [idx, val] = f.scan(2);
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[1], 21);
    EXPECT_EQ(val[1], 5);
    EXPECT_THROW(f.scan(3), std::out_of_range);
}

// The first two scans leave room for 5 entries. After the reset a scan of 4 fits into that room,
// so the index array must stay at the same address.
TEST(DataFrame, ResetReusesStorage) {
    Frame f;
    writeScan(f, {{1, 1}, {2, 2}, {3, 3}});
    writeScan(f, {{4, 4}, {5, 5}});
    f.reset();
    EXPECT_EQ(f.numScans(), 0u);
    const int* before = f.index.data();
    writeScan(f, {{7, 7}, {8, 8}, {9, 9}, {10, 10}});
    EXPECT_EQ(f.index.data(), before);
    EXPECT_EQ(f.entryCapacity, 5u);
    EXPECT_EQ(f.testScanRange(0), 4u);

    // Four of the five places are taken, so one more entry fits without growth and the one after
    // that has to throw, leaving the scan count at 2.
    f.growthAllowed = false;
    EXPECT_NO_THROW(writeScan(f, {{11, 1}}));  // exactly fills the arrays
    EXPECT_THROW(f.startWriteScan(1), std::runtime_error);
    EXPECT_EQ(f.numScans(), 2u);
}

TEST(DataFrame, MovedFromFrameIsEmptyAndWritable) {
    Frame f;
    writeScan(f, {{1, 1}, {2, 2}});
    Frame g = std::move(f);
    EXPECT_EQ(g.testScanRange(0), 2u);
    // The moved-from frame must have its leading offset 0 back, or the next write would not
    // produce offsets {0, 1}.
    EXPECT_EQ(f.numScans(), 0u);
    EXPECT_THROW(f.testScanRange(0), std::out_of_range);
    writeScan(f, {{3, 3}});
    EXPECT_EQ(f.offsets, (std::vector<std::uint64_t>{0, 1}));
    Frame h;
    h = std::move(g);
    EXPECT_EQ(h.numEntries(), 2u);
    EXPECT_EQ(g.numScans(), 0u);
}

// Halves round away from zero: 3 * 0.5 = 1.5 gives 2, and 5 * 0.5 = 2.5 gives 3, where rounding to
// even would give 2. Doubling INT_MAX or -INT_MAX leaves the int range and stops at the nearest
// limit.
TEST(DataFrame, ScaledCopyRoundsAndSaturates) {
    Frame f;
    writeScan(f, {{1, 3}, {2, 5}, {3, INT_MAX}, {4, -INT_MAX}});
    Frame half = f.scaledCopy(0.5);
    EXPECT_EQ(half.value[0], 2);
    EXPECT_EQ(half.value[1], 3);
    Frame doubled = f.scaledCopy(2.0);
    EXPECT_EQ(doubled.value[1], 10);
    EXPECT_EQ(doubled.value[2], INT_MAX);
    EXPECT_EQ(doubled.value[3], INT_MIN);
    EXPECT_EQ(doubled.index, f.index);
    EXPECT_EQ(doubled.offsets, f.offsets);
}

// Scan 1 loses its only entry but remains as an empty scan, so the entry with index 5 is still
// found in scan 2.
TEST(DataFrame, FilteredCopyKeepsScanNumbers) {
    Frame f;
    writeScan(f, {{1, 5}, {2, 50}, {3, 6}});
    writeScan(f, {{4, 1}});
    writeScan(f, {{5, 70}});
    Frame kept = f.filteredCopy([](int, int v) { return v >= 10; });
    EXPECT_EQ(kept.numScans(), 3u);
    EXPECT_EQ(kept.offsets, (std::vector<std::uint64_t>{0, 1, 1, 2}));
    EXPECT_EQ(kept.index[0], 2);
    EXPECT_EQ(kept.index[1], 5);
}

}  // namespace

namespace sums {

using vexo::algorithm::IndexWindowList;

// Values are distinct powers of two, so a sum shows exactly which entries went into it. The
// indices 19, 20, 29 and 30 lie on both sides of the window bounds used below.
Frame threeScans() {
    Frame f;
    writeScan(f, {{10, 1}, {20, 2}, {30, 4}});
    writeScan(f, {});
    writeScan(f, {{19, 8}, {20, 16}, {29, 32}, {30, 64}});
    return f;
}

TEST(DataFrameSumIndexWindows, SumsAndMaximaPerScanWithHalfOpenWindows) {
    const Frame f = threeScans();
    struct Case {
        const char* name;
        IndexWindowList list;
        std::vector<int> expected;
    };
    // Each list holds the lower bounds, the upper bounds and a mode, where 0 sums and 1 takes the
    // maximum. For the window from 20 to 30, scan 2 counts indices 20 and 29 (16 + 32) but not 30.
    const std::vector<Case> cases{
        {"upper bound excluded", {{20}, {30}, 0}, {2, 0, 16 + 32}},
        {"two windows summed", {{10, 30}, {11, 31}, 0}, {1 + 4, 0, 64}},
        {"maximum mode", {{0}, {100}, 1}, {4, 0, 64}},
        {"empty window", {{21}, {29}, 0}, {0, 0, 0}},
        {"reversed bounds find nothing", {{30}, {20}, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The -7 filler shows that scans without a match are overwritten with 0.
        std::vector<std::vector<int>> mobilograms{std::vector<int>(3, -7)};
        f.sumIndexWindowsPerScan(mobilograms, {c.list});
        EXPECT_EQ(mobilograms.at(0), c.expected);
    }
}

TEST(DataFrameSumIndexWindows, ResizesToTheListsAndKeepsEachLength) {
    const Frame f = threeScans();
    // One mobilogram too many is dropped, a missing one arrives empty and stays empty.
    std::vector<std::vector<int>> mobilograms{std::vector<int>(2, 5), std::vector<int>(5, 5), {1}};
    f.sumIndexWindowsPerScan(mobilograms, {{{0}, {100}, 0}, {{0}, {100}, 0}});
    ASSERT_EQ(mobilograms.size(), 2u);
    // The shorter length bounds the scans; the rest of the longer one is zeroed only.
    EXPECT_EQ(mobilograms[0], (std::vector<int>{7, 0}));
    EXPECT_EQ(mobilograms[1], (std::vector<int>{7, 0, 0, 0, 0}));

    std::vector<std::vector<int>> none{{}, {}};
    f.sumIndexWindowsPerScan(none, {{{0}, {100}, 0}, {{0}, {100}, 0}});
    EXPECT_TRUE(none[0].empty() && none[1].empty());
}

// The sum of 4000000000 exceeds INT_MAX (2147483647), so it must be clamped instead of wrapping
// around.
TEST(DataFrameSumIndexWindows, SaturatesAtIntMax) {
    Frame f;
    writeScan(f, {{5, 2000000000}, {6, 2000000000}});
    std::vector<std::vector<int>> mobilograms{std::vector<int>(1)};
    f.sumIndexWindowsPerScan(mobilograms, {{{0}, {10}, 0}});
    EXPECT_EQ(mobilograms[0][0], INT_MAX);
}

}  // namespace sums
