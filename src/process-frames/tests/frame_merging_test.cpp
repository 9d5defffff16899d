/*
 * Checks the merging of equal-index peaks, the merging of whole frames and the running weighted
 * sum of frames on small literal inputs. Results are read back as plain indices and intensities
 * and compared exactly, so the expected values also fix entry order, rounding and clamping to the
 * int range. Scaling differs between the two frame classes: MergeFrames truncates, while
 * FrameAccumulator adds 0.5 first.
 */
#include "vexo/algorithm/process-frames/frame_merging.hpp"

#include "frame_builder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

using namespace vexo::algorithm;
using frames_test::makeFrame;
using frames_test::Scan;
using frames_test::scansOf;

namespace {
// Runs the merge into buffers filled with -1 and returns the first n pairs, n being the reported
// count. Merging yields at most one output per input, so buffers of the input's size are enough.
template <class Policy>
std::vector<std::pair<int, int>> merge(std::vector<int> idx, std::vector<int> val, const Policy& policy) {
    std::vector<int> oi(idx.size(), -1), ov(idx.size(), -1);
    const std::size_t n =
        mergeCoincidingPeaks(oi.begin(), ov.begin(), idx.data(), idx.size(), val.data(), val.size(), policy);
    std::vector<std::pair<int, int>> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(oi[i], ov[i]);
    return out;
}
using Pairs = std::vector<std::pair<int, int>>;
}  // namespace

TEST(MergeCoincidingPeaks, Policies) {
    const Pairs expected{{5, 3}, {7, 3}};
    EXPECT_EQ(merge({5, 5, 7}, {1, 2, 3}, simple_peakConsolidation{false}), expected);
    EXPECT_EQ(merge({5, 5, 7}, {1, 2, 3}, simple_peakConsolidation{true}), expected);
    // The threshold is inclusive: both sums are exactly 3 and stay.
    EXPECT_EQ(merge({5, 5, 7}, {1, 2, 3}, threshold_peakConsolidation{3}), expected);

    // The sums are 1 - 1 = 0 and 0. The flag drops sums that are not positive, and without it they
    // are kept as zeros.
    EXPECT_TRUE(merge({5, 5, 7}, {1, -1, 0}, simple_peakConsolidation{true}).empty());
    EXPECT_EQ(merge({5, 5, 7}, {1, -1, 0}, simple_peakConsolidation{false}), (Pairs{{5, 0}, {7, 0}}));

    // The threshold applies to the merged sum, not to single peaks: 2 + 2 = 4 fails 5 but passes
    // 4.
    EXPECT_TRUE(merge({4, 4}, {2, 2}, threshold_peakConsolidation{5}).empty());
    EXPECT_EQ(merge({4, 4}, {2, 2}, threshold_peakConsolidation{4}), (Pairs{{4, 4}}));

    EXPECT_TRUE(merge({}, {}, simple_peakConsolidation{false}).empty());
    EXPECT_EQ(merge({9}, {2}, simple_peakConsolidation{true}), (Pairs{{9, 2}}));
    EXPECT_TRUE(merge({9}, {-2}, simple_peakConsolidation{true}).empty());
    // runs at the start, in the middle and at the end
    EXPECT_EQ(merge({1, 1, 2, 3, 3, 3}, {1, 1, 5, 1, 1, 1}, simple_peakConsolidation{false}),
              (Pairs{{1, 2}, {2, 5}, {3, 3}}));
}

TEST(MergeCoincidingPeaks, SumsSaturate) {
    // Further additions after reaching the limit must leave the sum there rather than wrap it.
    EXPECT_EQ(merge({1, 1, 1}, {INT_MAX, INT_MAX, 5}, simple_peakConsolidation{true}), (Pairs{{1, INT_MAX}}));
    EXPECT_EQ(merge({1, 1}, {INT_MIN, -5}, simple_peakConsolidation{false}), (Pairs{{1, INT_MIN}}));
}

TEST(FramePeakLists, SortAndCollectChecks) {
    std::vector<int> idx{9, 3, 7, 3}, val{90, 30, 70, 31};
    consolidation_detail::sortPeakList(idx, val);
    EXPECT_EQ(idx, (std::vector<int>{3, 3, 7, 9}));
    EXPECT_EQ(val[2], 70);
    EXPECT_EQ(val[3], 90);
    // The order of the two entries with index 3 is left open, so only their total of 30 + 31 is
    // checked.
    EXPECT_EQ(val[0] + val[1], 61);

    std::vector<int> shortVal{1};
    try {
        consolidation_detail::sortPeakList(idx, shortVal);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "xin and yin sizes don't match");
    }
    std::vector<int> oi(4), ov(4);
    try {
        collectPeaks(oi.begin(), ov.begin(), idx, shortVal);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "collectPeaks: xin and yin sizes don't match");
    }
    try {
        mergeCoincidingPeaks(oi.begin(), ov.begin(), idx.data(), 4, val.data(), 3, simple_peakConsolidation{});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "collectPeaks: xin and yin sizes don't match");
    }
    // The returned iterators point behind the copied peaks, so the second call appends to the
    // first.
    auto [ni, nv] = collectPeaks(oi.begin(), ov.begin(), std::vector<int>{1, 2}, std::vector<int>{10, 20});
    collectPeaks(ni, nv, std::vector<int>{3}, std::vector<int>{30});
    EXPECT_EQ(std::vector<int>(oi.begin(), oi.begin() + 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(std::vector<int>(ov.begin(), ov.begin() + 3), (std::vector<int>{10, 20, 30}));
}

TEST(MergeFrames, ScansOfAllFramesMergedAndSorted) {
    std::vector<Frame> frames{makeFrame({{{7, 5}, {1, 2}}, {{1}, {4}}}),
                              makeFrame({{{5}, {3}}, {{2, 1}, {1, 1}}, {{9, 8}, {6, -6}}})};
    Frame out;
    MergeFrames merger;
    merger.mergeFrames(frames, out, std::vector<double>{1.0, 1.0}, false);
    // Scans are merged by position. In scan 0, index 5 gets 2 + 3 = 5 and index 7 keeps 1; the
    // third scan exists in the second frame only and still appears, sorted by index.
    EXPECT_EQ(scansOf(out), (std::vector<Scan>{{{5, 7}, {5, 1}}, {{1, 2}, {5, 1}}, {{8, 9}, {-6, 6}}}));
    // dropping non-positive sums
    merger.mergeFrames(frames, out, std::vector<double>{1.0, 1.0}, true);
    EXPECT_EQ(scansOf(out)[2], (Scan{{9}, {6}}));
}

TEST(MergeFrames, ScalingTruncatesInPlace) {
    std::vector<Frame> frames{makeFrame({{{1}, {3}}}), makeFrame({{{2}, {3}}})};
    Frame out;
    MergeFrames().mergeFrames(frames, out, std::vector<double>{0.5, 2.0}, false);
    // 3 * 0.5 = 1.5 is cut to 1, and 3 * 2.0 gives 6.
    EXPECT_EQ(scansOf(out), (std::vector<Scan>{{{1, 2}, {1, 6}}}));
    EXPECT_EQ(frames[0].value[0], 1);  // the caller's frames are scaled
}

TEST(MergeFrames, ScalingLengthErrorLeavesOutputReset) {
    std::vector<Frame> frames{makeFrame({{{1}, {3}}}), makeFrame({{{1}, {3}}}), makeFrame({{{1}, {3}}})};
    // The output starts with one scan, so the count of 0 after the exception shows that it was
    // reset before the throw.
    Frame out = makeFrame({{{4}, {4}}});
    try {
        MergeFrames().mergeFrames(frames, out, std::vector<double>{1.0, 1.0}, false);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "scaling.size() must be framesIn.size()");
    }
    EXPECT_EQ(out.numScans(), 0u);
    // No frames with no factors is a matching length, so this gives an empty result instead of an
    // error.
    std::vector<Frame> none;
    MergeFrames().mergeFrames(none, out, std::vector<double>{}, false);
    EXPECT_EQ(out.numScans(), 0u);
}

TEST(MergeFrames, SumsBeyondIntRangeSaturate) {
    std::vector<Frame> frames{makeFrame({{{1}, {2000000000}}}), makeFrame({{{1}, {2000000000}}})};
    Frame out;
    MergeFrames().mergeFrames(frames, out, std::vector<double>{1.0, 1.0}, true);
    EXPECT_EQ(scansOf(out), (std::vector<Scan>{{{1}, {INT_MAX}}}));
    // A single frame saturates too: the scaling alone takes 2000000000 * 4 beyond the int range.
    std::vector<Frame> big{makeFrame({{{1}, {2000000000}}})};
    MergeFrames().mergeFrames(big, out, std::vector<double>{4.0}, true);
    EXPECT_EQ(scansOf(out), (std::vector<Scan>{{{1}, {INT_MAX}}}));
}

TEST(FrameAccumulator, WeightedSumsConcatenateThenConsolidate) {
    FrameAccumulator acc;
    EXPECT_EQ(acc.selector(), 0);
    EXPECT_EQ(acc.currentSum(), nullptr);
    acc.addFrames(makeFrame({{{4}, {3}}, {{2}, {1}}}), 0.5, 1.0);  // 3 * 0.5 + 0.5 -> 2
    EXPECT_EQ(acc.selector(), 1);
    // In the second scan 1 * 0.5 + 0.5 gives 1, so the entry survives the halving.
    EXPECT_EQ(scansOf(*acc.currentSum()), (std::vector<Scan>{{{4}, {2}}, {{2}, {1}}}));

    acc.addFrames(makeFrame({{{4, 1}, {5, 1}}, {{2}, {2}}, {{8}, {8}}}), 1.0, 1.0);  // 3 scans after 2
    EXPECT_EQ(acc.selector(), 2);
    // New entries come before the running sum's, and equal indices stay separate until
    // consolidation. The selector moves between 1 and 2 with each added frame.
    EXPECT_EQ(scansOf(*acc.currentSum()), (std::vector<Scan>{{{4, 1, 4}, {5, 1, 2}}, {{2, 2}, {2, 1}}, {{8}, {8}}}));

    acc.addFrames(makeFrame({}), 1.0, 2.0);  // doubles the running sum
    EXPECT_EQ(acc.selector(), 1);
    EXPECT_EQ(scansOf(*acc.currentSum())[0], (Scan{{4, 1, 4}, {10, 2, 4}}));

    Frame scratch;
    acc.consolidateFramePeaks(scratch, true, 0);
    // Index 4 in the first scan sums to 10 + 4 = 14, and index 2 in the second to 4 + 2 = 6. The
    // scratch frame ends up with the same content as the sum.
    const std::vector<Scan> merged{{{1, 4}, {2, 14}}, {{2}, {6}}, {{8}, {16}}};
    EXPECT_EQ(scansOf(*acc.currentSum()), merged);
    EXPECT_EQ(scansOf(scratch), merged);

    acc.consolidateFramePeaks(scratch, false, 10);
    // A minimum of 10 removes the sums 2 and 6. The second scan stays as an empty one, so scan
    // positions do not shift.
    EXPECT_EQ(scansOf(*acc.currentSum()), (std::vector<Scan>{{{4}, {14}}, {{}, {}}, {{8}, {16}}}));
}

TEST(FrameAccumulator, FilterKeepsAcceptedEntries) {
    FrameAccumulator acc;
    const auto keepEven = [](const int& index, const int&) { return index % 2 == 0; };
    acc.addFrames(makeFrame({{{1, 2}, {1, 1}}}), 1.0, 1.0, keepEven);  // applies to the first frame too
    EXPECT_EQ(scansOf(*acc.currentSum()), (std::vector<Scan>{{{2}, {1}}}));
    acc.addFrames(makeFrame({{{3, 4}, {1, 1}}, {{5}, {1}}}), 1.0, 1.0, keepEven);
    // The filter sees the new frame's entries: 3 and 5 are dropped, 4 is placed before the earlier
    // 2, and the scan left without entries is kept.
    EXPECT_EQ(scansOf(*acc.currentSum()), (std::vector<Scan>{{{4, 2}, {1, 1}}, {{}, {}}}));
}

TEST(FrameAccumulator, BuffersFromFactoryAndSaturatedScaling) {
    int made = 0;
    FrameAccumulator acc([&made] {
        ++made;
        return std::make_unique<Frame>();
    });
    // Both buffers are requested on construction, before any frame is added.
    EXPECT_EQ(made, 2);
    // 2000000000 * 2 is beyond the int range, so the weighting itself has to clamp.
    acc.addFrames(makeFrame({{{1}, {2000000000}}}), 2.0, 1.0);
    EXPECT_EQ(scansOf(*acc.currentSum()), (std::vector<Scan>{{{1}, {INT_MAX}}}));
    acc.addFrames(makeFrame({{{1}, {2000000000}}}), 1.0, 1.0);
    Frame scratch;
    acc.consolidateFramePeaks(scratch, true, 0);
    // Here the merge clamps: the scan holds 2000000000 and INT_MAX at the same index.
    EXPECT_EQ(scansOf(*acc.currentSum()), (std::vector<Scan>{{{1}, {INT_MAX}}}));
}
