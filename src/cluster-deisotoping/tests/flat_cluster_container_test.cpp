// Flat blocks, structured blocks written by the clustering's writer, and their reader.

#include "vexo/algorithm/cluster-deisotoping/flat_cluster_container.hpp"
#include "vexo/algorithm/lcms-clustering/structured_cluster_writer.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;

/// Peaks given as (RT, mobility, m/z, intensity).
Peaks4d peaks4d(const std::vector<std::array<double, 4>>& peaks) {
    Peaks4d t;
    // The table takes its columns in the order m/z, mobility, RT, intensity, so {10, 1.0, 500, 7}
    // is pushed as 500, 1.0, 10, 7.
    for (const auto& p : peaks)
        t.push_back(p[2], static_cast<float>(p[1]), static_cast<float>(p[0]), static_cast<float>(p[3]));
    return t;
}

// Returns the name of the processing event that f throws, or an empty string if it throws nothing.
// Exceptions of other types pass through and fail the test.
std::string eventOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const vexo::nupf::ProcessingEvent& e) {
        return e.name;
    }
    return "";
}

TEST(StructuredBlocks, OnePeakIsNinetyTwoBytes) {
    FlatClusterContainer c;
    c.writeStructured(peaks4d({{10, 1.0, 500, 7}}), 0.001f, 1e-5f);
    ASSERT_EQ(c.size(), 1u);
    // 92 is not a multiple of 8, so the record is not padded to the alignment of a double.
    EXPECT_EQ(c.pool().blockOf(c.block(0))->used, 92u);
    StructuredClusterReader r(c.block(0));
    EXPECT_EQ(r.numberOfPeaks(), 1u);
    EXPECT_EQ(r.meanIntensity(), 7.0f);
    EXPECT_EQ(r.apexRt(), 10.0f);
    EXPECT_EQ(r.apexMobility(), 1.0f);
    EXPECT_EQ(r.apexMz(), 500.0);
    EXPECT_EQ(r.framesLeft(), 1u);
    // next drives the reader: 0 means that a frame was entered and frameRt applies, 1 that a
    // spectrum was entered and its size, m/z and intensities can be read, 2 that the block is at
    // its end.
    EXPECT_EQ(r.next(), 0);
    EXPECT_EQ(r.frameRt(), 10.0f);
    EXPECT_EQ(r.next(), 1);
    EXPECT_EQ(r.spectrumSize(), 1u);
    EXPECT_EQ(r.mz(0), 500.0);
    EXPECT_EQ(r.intensity(0), 7.0f);
    EXPECT_EQ(r.next(), 2);
}

// The last two arguments of writeStructured are the smallest steps allowed in RT and in mobility.
// Frames have to come with rising RT, and the spectra within a frame with falling mobility.
TEST(StructuredBlocks, OrderEventsAppendNothing) {
    struct Case {
        std::vector<std::array<double, 4>> peaks;
        std::string event;
    };
    // With limits of 0.001 and 1e-5: mobility rising by 5e-6 is reported as wrong order although
    // the step is also too small, so direction is judged first. Falling by the same 5e-6 has the
    // right direction but is too small. RT rising by 0.0005 is below 0.001, and RT falling from 10
    // to 9 is wrong order.
    const std::vector<Case> cases = {
        {{{10, 1.0, 500, 1}, {10, 1.000005, 501, 1}}, "wrongMobilityOrder"},
        {{{10, 1.000005, 500, 1}, {10, 1.0, 501, 1}}, "smallMobilityDelta"},
        {{{10.0, 1.0, 500, 1}, {10.0005, 1.0, 501, 1}}, "smallRtDelta"},
        {{{10.0, 1.0, 500, 1}, {9.0, 1.0, 501, 1}}, "wrongRtOrder"},
    };
    FlatClusterContainer c;
    for (const auto& k : cases) {
        EXPECT_EQ(eventOf([&] { c.writeStructured(peaks4d(k.peaks), 0.001f, 1e-5f); }), k.event);
    }
    EXPECT_EQ(c.size(), 0u);
    c.writeStructured(peaks4d({{10, 1.0, 500, 1}}), 0.001f, 1e-5f);
    EXPECT_EQ(c.pool().blockOf(c.block(0))->used, 92u);  // the failed records left no bytes
}

TEST(StructuredBlocks, ReaderWalksUnalignedSpectraAndFlattensThemInStoredOrder) {
    // Frame 10: spectra 1.2 (one peak) and 1.1 (three peaks, given out of m/z order);
    // frame 11: one spectrum of one peak. The odd counts leave later m/z values unaligned.
    const Peaks4d table = peaks4d(
        {{10, 1.2, 400.0, 4}, {10, 1.1, 500.2, 2}, {10, 1.1, 500.1, 1}, {10, 1.1, 500.3, 3}, {11, 1.0, 600.5, 9}});
    FlatClusterContainer structured;
    structured.writeStructured(table, 0.001f, 1e-5f);
    StructuredClusterReader r(structured.block(0));
    // The intervals span all frames: the lower mobility comes from frame 11, the upper from frame
    // 10.
    EXPECT_EQ(r.mobilityInterval(), (ClosedInterval<float>{1.0f, 1.2f}));
    EXPECT_EQ(r.mzInterval(), (ClosedInterval<double>{400.0, 600.5}));
    EXPECT_EQ(r.rtInterval(), (ClosedInterval<float>{10, 11}));
    std::vector<int> kinds;
    std::vector<double> mzs;
    // The inner loop reads m/z values just for k == 1, since a frame step has no peaks of its own.
    for (int k = r.next(); k != 2; k = r.next()) {
        kinds.push_back(k);
        for (std::uint64_t i = 0; k == 1 && i < r.spectrumSize(); ++i) mzs.push_back(r.mz(i));
    }
    EXPECT_EQ(kinds, (std::vector<int>{0, 1, 1, 0, 1}));
    // The spectrum at mobility 1.1 comes before the one at 1.2 although it was given after it:
    // mobility falls in the input but rises in the block. Within a spectrum the peaks are sorted
    // by m/z.
    EXPECT_EQ(mzs, (std::vector<double>{500.1, 500.2, 500.3, 400.0, 600.5}));

    FlatClusterContainer flat;
    // A new reader, because the loop above has walked the first one to its end.
    StructuredClusterReader again(structured.block(0));
    flat.addStructured(again);
    const FlatClusterView v = flat.getCluster(0);
    EXPECT_EQ(std::vector<float>(v.rt.begin(), v.rt.end()), (std::vector<float>{10, 10, 10, 10, 11}));
    EXPECT_EQ(std::vector<float>(v.mobility.begin(), v.mobility.end()),
              (std::vector<float>{1.1f, 1.1f, 1.1f, 1.2f, 1.0f}));
    EXPECT_EQ(std::vector<float>(v.intensity.begin(), v.intensity.end()), (std::vector<float>{1, 2, 3, 4, 9}));
    // addStructured consumes the reader it is given.
    EXPECT_EQ(again.next(), 2);
}

/// The bytes of structured block `i` of `c`, as far as its peaks reach.
std::vector<std::byte> blockBytes(const FlatClusterContainer& c, std::size_t i, std::size_t size) {
    return std::vector<std::byte>(c.block(i), c.block(i) + size);
}

TEST(StructuredBlocks, ABatchWritesTheBlocksOneTableAtATimeWouldAndStopsAtAnOrderEvent) {
    std::vector<Peaks4d> tables;
    for (int k = 0; k < 300; ++k) {
        // Sizes from 1 to 7 peaks over up to three frames, m/z given falling.
        std::vector<std::array<double, 4>> peaks;
        // j / 3 is an integer division, so seven peaks get the RTs 10, 10, 10, 11, 11, 11, 12,
        // while j % 3 restarts the mobilities at 1.2 in each frame. This meets the order rules
        // that the writer checks.
        for (int j = 0; j <= k % 7; ++j) peaks.push_back({10.0 + j / 3, 1.2 - 0.1 * (j % 3), 900.0 - j - k, 1.0 + j});
        tables.push_back(peaks4d(peaks));
    }
    FlatClusterContainer one;
    for (const auto& t : tables) one.writeStructured(t, 0.001f, 1e-5f);
    FlatClusterContainer batch;
    batch.writeStructured(std::span<const Peaks4d>(tables), 0.001f, 1e-5f);
    ASSERT_EQ(batch.size(), tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // Past its record a block's bytes are the next record's or unused: compare the record.
        const std::size_t size = StructuredClusterWriter<Peaks4d>(tables[i], 0.001f, 1e-5f).recordSize();
        EXPECT_EQ(blockBytes(batch, i, size), blockBytes(one, i, size)) << i;
    }

    // The RT falls from 10 to 9 in this table alone. The 200 tables before it are expected to stay
    // in the container, and those after it are not written.
    tables[200] = peaks4d({{10.0, 1.0, 500, 1}, {9.0, 1.0, 501, 1}});
    FlatClusterContainer stopped;
    EXPECT_EQ(eventOf([&] { stopped.writeStructured(std::span<const Peaks4d>(tables), 0.001f, 1e-5f); }),
              "wrongRtOrder");
    EXPECT_EQ(stopped.size(), 200u);
    // Comparing 64 bytes stays within the record, as even a record of one peak takes 92.
    EXPECT_EQ(blockBytes(stopped, 199, 64), blockBytes(one, 199, 64));
}

// Without a block the reader has no peaks and ends at the first step, and its intervals cover the
// whole range of their types.
TEST(StructuredBlocks, AnEmptyReaderHasTheWidestIntervals) {
    StructuredClusterReader r(std::optional<const std::byte*>{});
    EXPECT_EQ(r.numberOfPeaks(), 0u);
    EXPECT_EQ(r.rtInterval().lower, -FLT_MAX);
    EXPECT_EQ(r.mzInterval().upper, DBL_MAX);
    EXPECT_EQ(r.next(), 2);
}

// Unlike peaks4d, this table takes its columns in the order in which the peaks are given.
Peaks4dRtMobilityMz flatTable(const std::vector<std::array<double, 4>>& peaks) {
    Peaks4dRtMobilityMz t;
    for (const auto& p : peaks)
        t.push_back(static_cast<float>(p[0]), static_cast<float>(p[1]), p[2], static_cast<float>(p[3]));
    return t;
}

TEST(FlatClusterContainer, ColumnsCopiesHashesAndBadIndices) {
    FlatClusterContainer a;
    a.addTable(flatTable({{10, 1.0, 500.25, 3}, {11, 0.9, 500.5, 4}}));
    a.addTable(flatTable({{12, 0.8, 0.0, 5}}));
    a.addTable(flatTable({}));
    const FlatClusterView v = a.getCluster(0);
    EXPECT_EQ(v.mz[1], 500.5);
    EXPECT_EQ(v.mobility[1], 0.9f);
    EXPECT_EQ(a.getCluster(2).rt.size(), 0u);

    FlatClusterContainer b;
    b.addTable(flatTable({{10, 1.0, 500.25, 3}, {11, 0.9, 500.5, 4}}));
    b.addTable(flatTable({{12, 0.8, -0.0, 5}}));
    // An empty cluster is copied as well and takes up an index, so b ends with three clusters like
    // a.
    b.copyCluster(a, 2);
    EXPECT_EQ(a.hash(), b.hash());  // +0 and -0 hash alike
    EXPECT_NE(a.hash(), 0u);
    EXPECT_EQ(FlatClusterContainer().hash(), 0u);

    // Index 3 equals the number of clusters and is the first one out of range.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { a.getCluster(3); }),
              "in FlatClusterContainer: bad index");
    // Releasing a cluster keeps the indices of the others: 1 is then refused like an index out of
    // range, also as the source of a copy, while 0 can still be read.
    a.release(1);
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { a.getCluster(1); }),
              "in FlatClusterContainer: bad index");
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { b.copyCluster(a, 1); }),
              "in FlatClusterContainer: bad index");
    EXPECT_EQ(a.getCluster(0).mz[0], 500.25);
}

}  // namespace
