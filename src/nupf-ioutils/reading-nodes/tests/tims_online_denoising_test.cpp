// Online denoising of ion-mobility frames: emission schedule, neighbourhood
// filter and the exact-index variant.
#include "vexo/algorithm/tims_online_denoising.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <list>
#include <utility>
#include <vector>

namespace {

using vexo::algorithm::DataFrame;
using vexo::algorithm::TIMSOnlineDenoising;
using vexo::algorithm::TimsDenoisingParameters;
using vexo::io::nupf::ScanMetaData;
using Scans = std::vector<std::vector<std::pair<int, int>>>;

DataFrame<int, int> frameOf(const Scans& scans) {
    DataFrame<int, int> f;
    for (const auto& scan : scans) {
        auto [wi, wv] = f.startWriteScan(scan.size());
        for (std::size_t k = 0; k < scan.size(); ++k) {
            wi[k] = scan[k].first;
            wv[k] = scan[k].second;
        }
        f.finishWriteScan(scan.size());
    }
    return f;
}

Scans scansOf(const DataFrame<int, int>& f) {
    Scans out(f.numScans());
    for (std::size_t s = 0; s < f.numScans(); ++s) {
        auto [idx, val] = f.scan(s);
        for (std::size_t k = 0; k < idx.size(); ++k) out[s].emplace_back(idx[k], val[k]);
    }
    return out;
}

ScanMetaData meta(std::uint64_t id) {
    ScanMetaData m;
    m.frameId = id;
    m.frameIndex = id;
    return m;
}

struct Harness {
    explicit Harness(TimsDenoisingParameters p) : denoiser(p, frames, metas) {}
    /// Submits and returns how many frames were emitted by this call.
    std::size_t submit(const Scans& scans, std::uint64_t id) {
        const auto before = frames.size();
        denoiser.submit(frameOf(scans), meta(id));
        return frames.size() - before;
    }
    std::size_t flush() {
        const auto before = frames.size();
        denoiser.finalProcessing();
        return frames.size() - before;
    }
    std::vector<std::uint64_t> ids() const {
        std::vector<std::uint64_t> out;
        for (const auto& m : metas) out.push_back(m.frameId);
        return out;
    }
    std::list<DataFrame<int, int>> frames;
    std::list<ScanMetaData> metas;
    TIMSOnlineDenoising denoiser;
};

// A signal peak repeated in scans 0..2 of every frame, and one isolated peak
// whose index differs from frame to frame.
Scans signalFrame(int frame = 0) { return {{{100, 5}}, {{101, 6}, {900 + 50 * frame, 1}}, {{100, 7}}}; }

TEST(TimsOnlineDenoising, EmissionSchedule) {
    struct Case {
        int n;
        int frames;
        std::vector<std::size_t> perSubmit;
        std::size_t onFlush;
    };
    const Case cases[] = {
        {0, 4, {1, 1, 1, 1}, 0},
        {2, 5, {0, 0, 0, 0, 3}, 2},
        {2, 7, {0, 0, 0, 0, 3, 1, 1}, 2},
        {2, 3, {0, 0, 0}, 3},
        {1, 2, {0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " frames=" << c.frames);
        Harness h({3, 20, c.n, 2});
        std::vector<std::size_t> got;
        for (int i = 0; i < c.frames; ++i) got.push_back(h.submit(signalFrame(i), static_cast<std::uint64_t>(i)));
        EXPECT_EQ(got, c.perSubmit);
        EXPECT_EQ(h.flush(), c.onFlush);
        // Every frame leaves once, in submission order, with its own metadata.
        std::vector<std::uint64_t> expected;
        for (int i = 0; i < c.frames; ++i) expected.push_back(static_cast<std::uint64_t>(i));
        EXPECT_EQ(h.ids(), expected);
        for (const auto& f : h.frames) {
            EXPECT_EQ(scansOf(f), (Scans{{{100, 5}}, {{101, 6}}, {{100, 7}}}));
        }
    }
}

TEST(TimsOnlineDenoising, ThreeFramesJudgedAgainstAllHeldPeaks) {
    // Index 500 occurs once in each of three frames: only the frame window makes it frequent.
    Harness h({0, 2, 2, 3});
    EXPECT_EQ(h.submit({{{500, 1}}, {{700, 2}}}, 10), 0u);
    EXPECT_EQ(h.submit({{{500, 3}}}, 11), 0u);
    EXPECT_EQ(h.submit({{}, {}, {{500, 4}}}, 12), 0u);
    EXPECT_EQ(h.flush(), 3u);
    EXPECT_EQ(h.ids(), (std::vector<std::uint64_t>{10, 11, 12}));
    auto it = h.frames.begin();
    // Scan counts of the submitted frames are kept, emptied scans included.
    EXPECT_EQ(scansOf(*it++), (Scans{{{500, 1}}, {}}));
    EXPECT_EQ(scansOf(*it++), (Scans{{{500, 3}}}));
    EXPECT_EQ(scansOf(*it++), (Scans{{}, {}, {{500, 4}}}));

    // A new stream starts after the flush, numbered from 0 again.
    EXPECT_EQ(h.submit({{{500, 1}}}, 20), 0u);
    EXPECT_EQ(h.flush(), 1u);
    EXPECT_EQ(scansOf(h.frames.back()), (Scans{{}}));
}

TEST(TimsOnlineDenoising, SingleFrameFilter) {
    struct Case {
        const char* what;
        TimsDenoisingParameters p;
        Scans in, out;
    };
    const Case cases[] = {
        {"isolated peak removed", {3, 20, 0, 2}, signalFrame(), {{{100, 5}}, {{101, 6}}, {{100, 7}}}},
        {"isolated peak kept at frequency 1", {3, 20, 0, 1}, signalFrame(), signalFrame()},
        {"scan tolerance separates", {3, 1, 0, 2}, {{{100, 5}}, {}, {}, {{100, 7}}}, {{}, {}, {}, {}}},
        {"index tolerance reaches down to 0", {3, 0, 0, 2}, {{{0, 1}, {2, 2}, {9, 3}}}, {{{0, 1}, {2, 2}}}},
        {"exact index, three occurrences anywhere",
         {0, 0, 0, 3},
         {{{50, 1}, {700, 1}}, {{50, 2}}, {{60, 9}}, {{700, 3}}, {}, {{50, 3}, {700, 4}}},
         {{{50, 1}, {700, 1}}, {{50, 2}}, {}, {{700, 3}}, {}, {{50, 3}, {700, 4}}}},
        {"exact index at frequency 1 keeps all", {0, 0, 0, 1}, {{{1, 1}}, {{2, 2}}}, {{{1, 1}}, {{2, 2}}}},
        {"index tolerance covering every index", {std::numeric_limits<std::int32_t>::max(), 0, 0, 2},
         {{{5, 1}, {1000, 2}, {std::numeric_limits<int>::max(), 3}}},
         {{{5, 1}, {1000, 2}, {std::numeric_limits<int>::max(), 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(c.p);
        EXPECT_EQ(h.submit(c.in, 1), 1u);
        EXPECT_EQ(h.flush(), 0u);
        EXPECT_EQ(scansOf(h.frames.front()), c.out);
    }
}

TEST(TimsOnlineDenoising, WindowDropsFramesThatLeftIt) {
    // n = 1: frame 3 is judged against frames 2..4 only; the peaks of frame 0 are gone.
    Harness h({0, 0, 1, 2});
    h.submit({{{42, 1}}}, 0);
    h.submit({{}}, 1);
    h.submit({{}}, 2);
    h.submit({{{42, 2}}}, 3);
    h.submit({{}}, 4);
    h.flush();
    ASSERT_EQ(h.frames.size(), 5u);
    for (const auto& f : h.frames) EXPECT_EQ(scansOf(f), (Scans{{}}));
}

}  // namespace
