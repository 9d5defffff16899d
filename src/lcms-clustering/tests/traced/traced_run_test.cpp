// The traced 3D clustering as a whole and inside the ion-mobility clustering body.
#include "traced_fixtures.hpp"
#include "vexo/algorithm/lcms-clustering/clustering3d.hpp"
#include "vexo/algorithm/lcms-clustering/detail/clustering3d.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cmath>
#include <set>
#include <string>

using namespace tracedtest;
using namespace vexo::algorithm::timsclustering;
using vexo::testing::messageOf;
using Body = TimsClustering<TimsFrameTable>;

namespace {

const vexo::logging::Logger& logger() {
    // The name lies below vexo.algorithm.clustering, the category whose records log_setup.cpp
    // captures; under another root the log checks would find nothing.
    static const auto l = vexo::logging::Logger::getLogger("vexo.algorithm.clustering.tims");
    return l;
}

/// The "<prefix><number>" value of the first such log line.
std::string valueAfter(const vexo::testing::LogCapture& log, const std::string& prefix) {
    for (const auto& line : log.lines()) {
        const auto at = line.find(prefix);
        // Returns the rest of the line after the prefix. A missing line gives an empty string, so
        // callers must check for that before they trust a comparison.
        if (at != std::string::npos) return line.substr(at + prefix.size());
    }
    return "";
}

std::uint64_t peaksIn(const TimsClusterTable& t) {
    std::uint64_t n = 0;
    for (const auto& p : t.getColumn<tags::Peaklist>()) n += p.size();
    return n;
}

}  // namespace

TEST(TracedClustering, ThreeCompoundsThreeRows) {
    const auto frames = threeCompounds();
    Body body;
    // The weak elution tails of each compound form aggregates of their own (under 60 peaks here).
    body.setParameters(parameters({{"clustering3d", true}, {"minClusterSize", 60}}));
    vexo::testing::LogCapture log;
    TimsClusterTable out;
    body.process(frames, out);
    EXPECT_TRUE(log.has("INFO", "Start Tims Clustering [3D] (6.9.2019 or newer): 40 frames."));
    EXPECT_TRUE(log.has("INFO", "Input: " + std::to_string(testkit::peakCount(frames)) + " raw data peaks"));
    EXPECT_TRUE(log.has("INFO", "Output: " + std::to_string(out.size()) + " clusters"));
    EXPECT_TRUE(log.has("INFO", "TimsClustering3D parameters: "));
    ASSERT_EQ(out.size(), 3u);
    std::set<long> mzs;
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out.value<tags::ID>(i), static_cast<std::int64_t>(i));
        EXPECT_EQ(out.value<tags::QualityFactor>(i), static_cast<std::int64_t>(i));
        // Rounding to tenths tolerates a shift of up to 0.05 and still keeps 500.0 (5000) apart
        // from 500.2 (5002).
        mzs.insert(std::lround(out.value<tags::MZ>(i) * 10));
        // Sorted: rt ascending, mobility descending within equal rt.
        const auto& peaks = out.value<tags::Peaklist>(i);
        for (std::size_t k = 1; k < peaks.size(); ++k) {
            const float rt0 = peaks.value<tags::RT>(k - 1), rt1 = peaks.value<tags::RT>(k);
            EXPECT_TRUE(rt0 < rt1 ||
                        (rt0 == rt1 && peaks.value<tags::Mobility>(k - 1) >= peaks.value<tags::Mobility>(k)));
        }
    }
    EXPECT_EQ(mzs, (std::set<long>{5000, 5002, 6503}));
    // A peak handed to two clusters would count twice, so the total may not exceed the input.
    EXPECT_LE(peaksIn(out), testkit::peakCount(frames));
    // Some loss is expected, because the peaks of aggregates that are too small are not written.
    EXPECT_GT(peaksIn(out), testkit::peakCount(frames) * 3 / 4);
    EXPECT_FALSE(valueAfter(log, ">>>>>>>>>>>> input hash: ").empty());
}

TEST(TracedClustering, ResultHashIndependentOfThreadsAndParallel) {
    const auto frames = threeCompounds();
    // Equal hashes collapse into one element, so a single entry at the end means that all runs
    // agreed.
    std::set<std::string> hashes;
    const auto runOnce = [&](bool parallel) {
        Body body;
        body.setParameters(parameters({{"clustering3d", true}, {"C3Dparallel", parallel}, {"minClusterSize", 5}}));
        vexo::testing::LogCapture log;
        TimsClusterTable out;
        body.process(frames, out);
        // A run that logs no hash inserts an empty string, which shows up as a second element, or
        // as an empty only one if no run logs it.
        hashes.insert(valueAfter(log, ">>>>>>>>>>>> result hash: "));
    };
    const int all = tbb::info::default_concurrency();
    for (const int threads : {1, 2, all}) {
        // The limit holds while this object lives, that is for both runs of this round. The extra
        // run after the loop is therefore made without it.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        runOnce(true);
        runOnce(false);
    }
    runOnce(true);
    // Has to be an ASSERT, since the next line dereferences the first element.
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_FALSE(hashes.begin()->empty());
}

TEST(TracedClustering, ConsumedInputIsEmptyAfterwards) {
    auto frames = threeCompounds();
    const auto copy = frames;
    Body body;
    body.setParameters(parameters({{"clustering3d", true}}));
    TimsClusterTable consumed, kept;
    // Unlike process, this call may consume its argument; both the row count and the frame column
    // must end up empty.
    body.processInPlace(frames, consumed);
    EXPECT_EQ(frames.size(), 0u);
    EXPECT_TRUE(frames.getColumn<tags::Frame>().empty());
    body.process(copy, kept);
    EXPECT_EQ(copy.size(), 40u);
    // Consuming the input may save memory but must not change the result.
    EXPECT_EQ(resultHash(consumed), resultHash(kept));
    // Two empty results would also have equal hashes, so this keeps the comparison meaningful.
    EXPECT_GT(kept.size(), 0u);
}

TEST(TracedClustering, CancelledAtEveryPollPoint) {
    const auto frames = threeCompounds();
    Body body;
    body.setParameters(parameters({{"clustering3d", true}}));
    int polls = 0;
    {
        vexo::nupf::testkit::RecordingCallback callback;
        body.callback = &callback;
        TimsClusterTable out;
        body.process(frames, out);
        polls = callback.polls();
        EXPECT_GT(out.size(), 0u);
        EXPECT_EQ(callback.progress().size() > 0, true);
    }
    // 40 frames, 60 iterations, the merge and the assignment.
    EXPECT_EQ(polls, 40 + 60 + 2);
    // Counted from 0, these are the first and last frame, the first iteration, one in the middle,
    // the merge and the assignment.
    for (const int k : {0, 39, 40, 70, 100, 101}) {
        vexo::nupf::testkit::RecordingCallback callback;
        callback.cancelAfterPolls(k);
        body.callback = &callback;
        TimsClusterTable out;
        // This row stands for earlier content of the output: a cancelled run must neither clear it
        // nor append to it.
        out.push_back(7, 7, 1.0, 1.0, 1.0, 1.0, Peaks4d{});
        vexo::testing::LogCapture log;
        body.process(frames, out);
        EXPECT_TRUE(log.has("INFO", "Clustering cancelled.")) << k;
        EXPECT_EQ(out.size(), 1u) << k;
        EXPECT_EQ(out.value<tags::ID>(0), 7) << k;
        EXPECT_FALSE(log.has("INFO", "Output: ")) << k;
    }
    // `body` holds a plain pointer to a callback that ended with the loop body, so it is reset
    // before anything could use it.
    body.callback = nullptr;
}

TEST(TracedClustering, EmptyInputAndAllToOut) {
    Body body;
    body.setParameters(parameters({{"clustering3d", true}}));
    vexo::testing::LogCapture log;
    TimsClusterTable out;
    body.process(TimsFrameTable{}, out);
    EXPECT_EQ(out.size(), 0u);
    // An empty table is no error: the run goes through to the end and reports zero on both sides.
    EXPECT_TRUE(log.has("INFO", "Input: 0 raw data peaks"));
    EXPECT_TRUE(log.has("INFO", "Output: 0 clusters"));

    // All to out: one row per non-empty bucket, rows numbered by bucket position.
    Clustering3DParam p;
    p.allToOut = true;
    const auto frames = threeCompounds();
    log.clear();
    TimsClusterTable rows;
    runClustering3D(frames, nullptr, rows, nullptr, logger(), p, 5);
    // Rebuilds the grid with the same parameters as the run, which gives the expected number of
    // rows. The run got a null pointer for its input, so the frames are still complete here.
    Clustering3DBuckets grid =
        Clustering3DBuckets::make(computeExtents(frames), p.buckSizeRt, p.buckSizeMob, p.buckSizeMz, "bucket grid");
    fillBuckets(frames, nullptr, grid, {});
    ASSERT_EQ(rows.size(), grid.buckets.size());
    // Clustering is bypassed, so every peak must come out again, including those that would
    // otherwise be too few for a row.
    EXPECT_EQ(peaksIn(rows), testkit::peakCount(frames));
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows.value<tags::ID>(i), static_cast<std::int64_t>(i));
    // This path ends without the closing output line and without a result hash.
    EXPECT_FALSE(log.has("INFO", "Output: "));
    EXPECT_FALSE(log.has("DEBUG", "result hash"));
}

TEST(TracedClustering, DirectCallsCheckTheSettings) {
    const auto frames = threeCompounds();
    struct Case {
        const char* what;
        void (*change)(Clustering3DParam&);
    };
    const Case cases[] = {
        {"buckSizeMz", [](Clustering3DParam& p) { p.buckSizeMz = 0; }},
        {"resolveBuckSizeRt", [](Clustering3DParam& p) { p.resolveBuckSizeRt = 0; }},
        {"mergeBuckSizeMob", [](Clustering3DParam& p) { p.mergeBuckSizeMob = -1; }},
        {"samplingFactor", [](Clustering3DParam& p) { p.samplingFactor = 0; }},
        {"samplingFactor", [](Clustering3DParam& p) { p.samplingFactorMultiplier = 0.25; }},
    };
    for (const auto& c : cases) {
        Clustering3DParam p;
        c.change(p);
        TimsClusterTable out;
        vexo::testing::LogCapture log;
        // Calling the function directly skips the node body, so the function has to check the
        // settings itself. The text is both logged as an error and thrown.
        const auto message =
            messageOf<std::logic_error>([&] { runClustering3D(frames, nullptr, out, nullptr, logger(), p, 5); });
        // Only the name is searched for. The last case matches as well if the message says
        // samplingFactorMultiplier, since that contains samplingFactor.
        EXPECT_NE(message.find(c.what), std::string::npos) << message;
        EXPECT_TRUE(log.has("ERROR", message)) << message;
    }
    // A grid of 2^63 cells or more is refused by name.
    Clustering3DParam p;
    // rt beyond 100 gives over 1e14 cells and mobility beyond 1 over 1e12. Each count fits 64 bits
    // but the product does not, so the check has to cover the multiplication too.
    p.buckSizeRt = 1e-12;
    p.buckSizeMob = 1e-12;
    TimsClusterTable out;
    const auto message =
        messageOf<std::runtime_error>([&] { runClustering3D(frames, nullptr, out, nullptr, logger(), p, 5); });
    EXPECT_NE(message.find("bucket grid"), std::string::npos) << message;
}

TEST(TracedClustering, TracingWritesTheTracedClustersAndAggregates) {
    TracedCluster c;
    c.id = 7;
    c.geometry.rt = 100;
    c.geometry.mobility = 1.0f;
    c.geometry.mz = 500;
    c.geometry.setRtSd(2);
    c.geometry.setMobSd(0.01f);
    c.geometry.setMzSd(0.01f);
    c.sumgy = 1234.4f;
    // The ranges are the mean plus and minus one sd, for example 100 - 2 = 98 to 100 + 2 = 102 in
    // rt, and sumgy is printed without decimals.
    EXPECT_EQ(c.toString(),
              "id: 7, mean: (100.0, 1.00, 500.00), rt: [98.0, 102.0], mob: [0.99, 1.01], mz: [499.99, 500.01], "
              "sumgy: 1234");
    Clustering3DParam p;
    // The box encloses the centre of the compound at rt 115, mobility 1.1 and m/z 500.0. The
    // neighbour at 500.2 lies outside its m/z range.
    p.doTraceRect = true;
    p.traceRt0 = 110;
    p.traceRt1 = 120;
    p.traceMob0 = 1.09f;
    p.traceMob1 = 1.11f;
    p.traceMz0 = 499.9;
    p.traceMz1 = 500.1;
    vexo::testing::LogCapture log;
    TimsClusterTable out;
    runClustering3D(threeCompounds(), nullptr, out, nullptr, logger(), p, 5);
    EXPECT_GT(log.count("INIT TRACED CLUSTERS:"), 0u);
    EXPECT_GT(log.count("######### iteration 0"), 0u);
    EXPECT_GT(log.count("traced cluster aggregate "), 0u);
    EXPECT_GT(log.count("=> rt: ["), 0u);
    // Nothing of the compound at m/z 650 is traced.
    for (const auto& line : log.lines()) {
        // Only lines that print a cluster centre are checked, because the digits could turn up by
        // chance in other numbers.
        if (line.find("mean: (") != std::string::npos) {
            EXPECT_EQ(line.find("650."), std::string::npos) << line;
        }
    }
}
