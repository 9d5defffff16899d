// Online denoising of ion-mobility frames: emission schedule, neighbourhood
// filter and the exact-index variant, the peak index, and random streams against
// a direct count of every peak's neighbours.
#include "vexo/algorithm/tims_online_denoising.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <list>
#include <random>
#include <utility>
#include <vector>

namespace {

using vexo::algorithm::DataFrame;
using vexo::algorithm::DenoisingPeakIndex;
using vexo::algorithm::TimsDenoisingParameters;
using vexo::algorithm::TIMSOnlineDenoising;
using vexo::io::nupf::ScanMetaData;
using Scans = std::vector<std::vector<std::pair<int, int>>>;

// Feeds small hand-written or random frames to the online denoiser and compares the emitted frames
// with expected ones. Frames are written as nested lists of index and value pairs per scan;
// frameOf turns them into data frames, Harness submits them and collects the emitted frames and
// metadata in two lists, and scansOf turns the results back for comparison. With a frame tolerance
// above 0 the denoiser holds frames back, so a stream is complete only after flush. The last test
// replaces hand-written results by expectedDenoised, a slow direct count, and another checks the
// sorted peak index by itself.
DataFrame<int, int> frameOf(const Scans& scans) {
    DataFrame<int, int> f;
    for (const auto& scan : scans) {
        auto [wi, wv] = f.startWriteScan(scan.size());
        for (std::size_t k = 0; k < scan.size(); ++k) {
            wi[k] = scan[k].first;
            wv[k] = scan[k].second;
        }
        // Each started scan is finished with the number of entries written, empty ones included,
        // so that the frame keeps its number of scans.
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

// The id serves as both frame id and frame index, so the order of emission can be read from the
// metadata alone.
ScanMetaData meta(std::uint64_t id) {
    ScanMetaData m;
    m.frameId = id;
    m.frameIndex = id;
    return m;
}

// The denoiser is constructed with the two lists and emits into them. They are declared before it
// because members are initialised in order of declaration and destroyed in reverse, so the lists
// exist for the denoiser's whole life.
struct Harness {
    explicit Harness(TimsDenoisingParameters p) : denoiser(p, frames, metas) {}
    /// Submits and returns how many frames were emitted by this call.
    std::size_t submit(const Scans& scans, std::uint64_t id) {
        const auto before = frames.size();
        denoiser.submit(frameOf(scans), meta(id));
        return frames.size() - before;
    }
    // Ends the stream and returns how many held frames came out. The denoiser can be used for a
    // new stream afterwards.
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

// With frame tolerance n nothing leaves until 2n+1 frames are held. Then frames 0 to n leave
// together, each further submit releases one, and the flush releases the last n. For n = 2 and 7
// frames that is 0, 0, 0, 0, 3, 1, 1 and 2 on the flush. A stream shorter than 2n+1 leaves
// entirely on the flush.
TEST(TimsOnlineDenoising, EmissionSchedule) {
    struct Case {
        int n;
        int frames;
        std::vector<std::size_t> perSubmit;
        std::size_t onFlush;
    };
    const Case cases[] = {
        {0, 4, {1, 1, 1, 1}, 0}, {2, 5, {0, 0, 0, 0, 3}, 2}, {2, 7, {0, 0, 0, 0, 3, 1, 1}, 2},
        {2, 3, {0, 0, 0}, 3},    {1, 2, {0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " frames=" << c.frames);
        // The parameters are, in this order, index tolerance, scan tolerance, frame tolerance and
        // minimal frequency.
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
            // The isolated peak moves by 50 per frame, far beyond the index tolerance of 3, so it
            // never gains a neighbour from another frame and misses the frequency of 2. The three
            // signal peaks support one another.
            EXPECT_EQ(scansOf(f), (Scans{{{100, 5}}, {{101, 6}}, {{100, 7}}}));
        }
    }
}

TEST(TimsOnlineDenoising, ThreeFramesJudgedAgainstAllHeldPeaks) {
    // Index 500 occurs once in each of three frames: only the frame window makes it frequent.
    Harness h({0, 2, 2, 3});
    // With a frame tolerance of 2 five frames would be needed for a first emission, so all three
    // are held until the flush. Index 700 occurs once in them and is dropped.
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
    // Index 500 had three occurrences before, but the flush has discarded them. Alone in the new
    // stream it is below the frequency of 3, which leaves its scan empty.
    EXPECT_EQ(scansOf(h.frames.back()), (Scans{{}}));
}

TEST(TimsOnlineDenoising, SingleFrameFilter) {
    struct Case {
        const char* what;
        TimsDenoisingParameters p;
        Scans in, out;
    };
    // The numbers behind some cases: scans 0 and 3 are 3 apart, more than the tolerance of 1, so
    // both peaks go. Indices 0 and 2 are within 3 of each other, while 9 is 7 away from the
    // nearest. With all tolerances 0, indices 50 and 700 each occur three times across the scans
    // and stay, but 60 occurs once. In the last case, adding the tolerance to an index would
    // exceed the range of a 32-bit int.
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
        {"index tolerance covering every index",
         {std::numeric_limits<std::int32_t>::max(), 0, 0, 2},
         {{{5, 1}, {1000, 2}, {std::numeric_limits<int>::max(), 3}}},
         {{{5, 1}, {1000, 2}, {std::numeric_limits<int>::max(), 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(c.p);
        // The frame tolerance is 0 in all these cases, so the frame leaves on its own submit and
        // nothing is left for the flush.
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
    // Frame 0 is judged against frames 0 to 2, where its peak is alone as well. Were the windows
    // wider, the two peaks at 42 would reach the frequency of 2 together.
    for (const auto& f : h.frames) EXPECT_EQ(scansOf(f), (Scans{{}}));
}

TEST(TimsOnlineDenoising, PeakIndexOrdersByIndexThenScan) {
    // Unsorted scans, negative indices, equal indices in several scans, an index range
    // that needs three radix passes, and frames below and above the size where the
    // index switches from comparison sorting to radix sorting.
    std::mt19937 random(7);
    // One of the 12 scans is emptied below, so the frames hold 33 and 440 peaks.
    for (const std::size_t perScan : {3u, 40u}) {
        // A spread of 5 allows only 11 different indices and so forces many ties, which test the
        // order by scan.
        for (const int spread : {5, 1 << 30}) {
            SCOPED_TRACE(testing::Message() << "perScan=" << perScan << " spread=" << spread);
            Scans scans(12);
            std::uniform_int_distribution<int> index(-spread, spread);
            for (auto& scan : scans) {
                for (std::size_t k = 0; k < perScan; ++k) scan.emplace_back(index(random), 1);
            }
            // An empty scan in the middle must still count in the scan numbers of later peaks, but
            // must not use up an entry number.
            scans[3].clear();
            const auto frame = frameOf(scans);
            struct Entry {
                int index;
                std::uint32_t scan, entry;
            };
            std::vector<Entry> expected;
            std::uint32_t entry = 0;
            for (std::uint32_t s = 0; s < scans.size(); ++s) {
                // Entries are numbered through the whole frame and do not start again at each
                // scan.
                for (const auto& peak : scans[s]) expected.push_back({peak.first, s, entry++});
            }
            // Peaks were appended by scan and then by entry, so a stable sort on the index alone
            // leaves equal indices in exactly that order.
            std::stable_sort(expected.begin(), expected.end(),
                             [](const Entry& a, const Entry& b) { return a.index < b.index; });
            const DenoisingPeakIndex built(frame);
            ASSERT_EQ(built.size(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                EXPECT_EQ(built.indices()[k], expected[k].index) << k;
                EXPECT_EQ(built.scans()[k], expected[k].scan) << k;
                EXPECT_EQ(built.entries()[k], expected[k].entry) << k;
            }
        }
    }
    EXPECT_EQ(DenoisingPeakIndex(frameOf({{}, {}})).size(), 0u);
}

// The rule written out directly: a peak survives when at least minimalFrequency
// peaks of its window frames (itself included) lie within the tolerances, the lower
// index bound being index - xTolerance, or 0 when that is not above 0.
Scans expectedDenoised(const std::vector<Scans>& stream, std::size_t k, const TimsDenoisingParameters& p) {
    const std::size_t count = stream.size();
    // A negative frame tolerance is treated as 0.
    const auto n = static_cast<std::size_t>(std::max(p.frameNrTolerance, 0));
    std::size_t first = k, last = k;
    if (n > 0) {
        // A stream that never fills a window of 2n+1 frames is judged as a whole, because all its
        // frames are still held at the flush.
        if (count < 2 * n + 1) {
            first = 0, last = count - 1;
        } else if (k <= n) {
            // The first n+1 frames share the first full window. For n = 2 and 9 frames, frames 0
            // to 2 are judged against frames 0 to 4.
            first = 0, last = 2 * n;
        } else if (k + n < count) {
            // In the middle the window is centred: in the same example frame 3 uses frames 1 to 5
            // and frame 6 uses frames 4 to 8.
            first = k - n, last = k + n;
        } else {
            // The last n frames are judged on the flush against the last 2n frames, one fewer than
            // a full window. In the example frames 7 and 8 both use frames 5 to 8.
            first = count - 2 * n, last = count - 1;
        }
    }
    // With all three tolerances at 0 the scan distance no longer matters: equal indices count
    // wherever they lie in the frame. With a frame tolerance above 0, zero tolerances mean the
    // same index in the same scan.
    const bool exactIndex = n == 0 && p.xTolerance == 0 && p.scanNrTolerance == 0;
    Scans out(stream[k].size());
    for (std::size_t s = 0; s < stream[k].size(); ++s) {
        for (const auto& [index, value] : stream[k][s]) {
            const std::int64_t lo = index > p.xTolerance ? std::int64_t{index} - p.xTolerance : 0;
            // Computed in 64 bits, since the index plus a large tolerance can exceed the range of
            // int.
            const std::int64_t hi = std::int64_t{index} + p.xTolerance;
            std::int64_t neighbours = 0;
            for (std::size_t f = first; f <= last; ++f) {
                for (std::size_t r = 0; r < stream[f].size(); ++r) {
                    for (const auto& other : stream[f][r]) {
                        if (exactIndex) {
                            neighbours += other.first == index ? 1 : 0;
                        } else {
                            // Scan numbers are unsigned, so they are converted before subtracting;
                            // otherwise a smaller r would wrap around to a huge distance.
                            const auto d = static_cast<std::int64_t>(r) - static_cast<std::int64_t>(s);
                            neighbours += other.first >= lo && other.first <= hi && std::abs(d) <= p.scanNrTolerance;
                        }
                    }
                }
            }
            if (p.minimalFrequency <= 1 || neighbours >= p.minimalFrequency) out[s].emplace_back(index, value);
        }
        // Emitted scans are ordered by index even when the submitted scan was not. The stable sort
        // keeps peaks of equal index in the order they were submitted, together with their values.
        std::stable_sort(out[s].begin(), out[s].end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return out;
}

TEST(TimsOnlineDenoising, RandomStreamsFollowTheNeighbourRule) {
    // The sets cover frame tolerances from 0 to 3, the exact-index variant, zero index and scan
    // tolerances across several frames, and a frequency of 1 that keeps everything.
    const TimsDenoisingParameters parameters[] = {
        {3, 20, 2, 20}, {2, 3, 1, 4}, {4, 30, 0, 5}, {0, 0, 0, 2}, {0, 0, 1, 2}, {1, 2, 3, 3}, {5, 1, 2, 1},
    };
    // The seed is fixed and the numbers are taken straight from the generator, so each run tests
    // the same streams.
    std::mt19937 random(11);
    for (const auto& p : parameters) {
        // The lengths lie on both sides of a full window: for a frame tolerance of 2, lengths 1
        // and 2 are too short, 5 just fills it, and 6 and 9 make it slide.
        for (const std::size_t length : {1u, 2u, 5u, 6u, 9u}) {
            SCOPED_TRACE(testing::Message()
                         << "tolerances " << p.xTolerance << "/" << p.scanNrTolerance << "/" << p.frameNrTolerance
                         << ", frequency " << p.minimalFrequency << ", frames " << length);
            // A few dense index bands across neighbouring scans, sparse noise, and a
            // scan out of index order now and then.
            std::vector<Scans> stream;
            for (std::size_t f = 0; f < length; ++f) {
                // Frames have 24, 25 or 26 scans in turn, so a peak in a last scan may have no
                // counterpart scan in a neighbouring frame.
                Scans scans(24 + f % 3);
                for (std::size_t s = 0; s < scans.size(); ++s) {
                    for (const int band : {100, 140, 400}) {
                        if (random() % 3 != 0) scans[s].emplace_back(band + static_cast<int>(random() % 4), 10);
                    }
                    scans[s].emplace_back(static_cast<int>(random() % 1000), 1);
                    // About one scan in five stays in the order of generation, with the noise peak
                    // last.
                    if (random() % 5 != 0) std::sort(scans[s].begin(), scans[s].end());
                }
                stream.push_back(scans);
            }
            Harness h(p);
            for (std::size_t f = 0; f < length; ++f) h.submit(stream[f], f);
            h.flush();
            // An assertion, because the loop below advances the iterator once per submitted frame
            // and would otherwise run past the end of the list.
            ASSERT_EQ(h.frames.size(), length);
            auto it = h.frames.begin();
            for (std::size_t f = 0; f < length; ++f, ++it) {
                EXPECT_EQ(scansOf(*it), expectedDenoised(stream, f, p)) << "frame " << f;
            }
        }
    }
}

}  // namespace
