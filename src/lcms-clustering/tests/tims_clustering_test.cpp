/*
 * Runs the whole clustering on small synthetic frame tables and checks rows, log, dump file and
 * cancellation. Each test sets parameters on a body, passes frames through process and inspects
 * the cluster table it fills. The frames are clustered first; the finished clusters then go
 * through optional DBSCAN segmentation, optional splitting and the conversion to rows, an order
 * the poll counts of the cancellation test rely on. Parameters must be set before process is
 * called. Tests that write dumps first redirect the temporary directory, a setting shared by the
 * whole process.
 */
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"

#include "vexo/algorithm/lcms-clustering/testkit/frames.hpp"
#include "vexo/algorithm/lcms-clustering/testkit/parameters.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <sys/stat.h>

using namespace vexo::algorithm;
using namespace vexo::algorithm::timsclustering;
using vexo::nupf::ParameterSet;
using vexo::nupf::testkit::RecordingCallback;
using vexo::testing::messageOf;
using Body = TimsClustering<TimsFrameTable>;
using testkit::GaussianCompound;
using testkit::PeakSpec;

namespace {

/// The declared keys, the required ones given their declared defaults (as the program does).
ParameterSet defaults() { return testkit::declaredParameters<Body>(); }

/// Points the system's temporary directory (TMPDIR) at a scratch directory while alive.
class TemporaryDirectory {
public:
    // The old value is copied into a string at once, because the pointer from getenv may become
    // invalid with the setenv that follows.
    TemporaryDirectory() : dir_("clustering-dumps") {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // Runs before dir_ is destroyed, so TMPDIR has stopped naming the scratch directory by the
    // time that member goes away. An empty old_ stands for a variable that was not set.
    ~TemporaryDirectory() {
        if (old_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_.c_str(), 1);
        }
    }
    const vexo::testing::ScratchDirectory& dir() const { return dir_; }

private:
    vexo::testing::ScratchDirectory dir_;
    std::string old_;
};

/// Three compounds on the default grid (20 frames, 40 scans).
TimsFrameTable threeCompounds() {
    // The second number of a compound is the frame of its elution maximum, which
    // OneRowPerCompoundWithSummary checks back through the RT column. The first two compounds are
    // 0.2 apart in m/z, well over the default tolerance of 0.03, so three separate clusters are
    // expected.
    testkit::FrameGrid grid;
    return testkit::makeFrameTable(
        grid, {{500.0, 8, 2.0, 1.1, 0.01, 1000}, {500.2, 10, 2.0, 1.1, 0.01, 800}, {650.3, 12, 2.0, 1.05, 0.01, 500}});
}

// Starts each run with an empty output table, so results of successive runs do not mix. The body
// must already have its parameters.
TimsClusterTable run(Body& body, const TimsFrameTable& frames) {
    TimsClusterTable out;
    body.process(frames, out);
    return out;
}

// Adds up the peaks of all rows. Compared with the number of input peaks, the sum reveals peaks
// that were lost or assigned twice.
std::uint64_t peaksIn(const TimsClusterTable& t) {
    std::uint64_t n = 0;
    for (const auto& p : t.getColumn<tags::Peaklist>()) n += p.size();
    return n;
}

}  // namespace

TEST(TimsClustering, ParametersNotSet) {
    Body body;
    vexo::testing::LogCapture log;
    TimsClusterTable out;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { body.process(threeCompounds(), out); }), "Parameters not set.");
    EXPECT_TRUE(log.has("ERROR", "Parameters not set."));
}

TEST(TimsClustering, TracedClusteringRunsWhenSwitchedOn) {
    Body body;
    auto set = defaults();
    set.setParameterValue("clustering3d", true);
    body.setParameters(set);
    TimsClusterTable out;
    vexo::testing::LogCapture log;
    body.process(threeCompounds(), out);
    // The two start messages tell which algorithm ran, so one must be present and the other
    // absent.
    EXPECT_TRUE(log.has("INFO", "Start Tims Clustering [3D] (6.9.2019 or newer): 20 frames."));
    EXPECT_FALSE(log.has("INFO", "Start Tims Clustering [ZOR-style]"));
}

TEST(TimsClustering, OneRowPerCompoundWithSummary) {
    Body body;
    auto set = defaults();
    // Low enough that no peak of the three compounds ends up in a discarded cluster; the peak
    // count below expects all of them in the output.
    set.setParameterValue("minClusterSize", 3);
    body.setParameters(set);
    const auto frames = threeCompounds();
    vexo::testing::LogCapture log;
    const auto out = run(body, frames);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(peaksIn(out), testkit::peakCount(frames));
    EXPECT_TRUE(log.has("INFO", "Start Tims Clustering [ZOR-style]: 20 frames."));
    const auto lines = log.lines();
    std::vector<std::string> tail;
    // Stores the matched pattern instead of the line, so the comparison below checks the order of
    // the summary block without depending on counts or prefixes. The separator is expected exactly
    // twice, around the block.
    for (const auto& l : lines) {
        for (const char* t :
             {"*********************************************", "Tims clustering done.", "Input:  ", "Output: "}) {
            if (l.find(t) != std::string::npos) tail.push_back(t);
        }
    }
    EXPECT_EQ(tail,
              (std::vector<std::string>{"*********************************************", "Tims clustering done.",
                                        "Input:  ", "Output: ", "*********************************************"}));
    EXPECT_TRUE(log.has("INFO", "Input:  " + std::to_string(testkit::peakCount(frames)) + " raw data peaks"));
    EXPECT_TRUE(log.has("INFO", "Output: 3 clusters"));
    EXPECT_TRUE(log.has("DEBUG", "DbscanSegmentation disabled."));
    EXPECT_TRUE(log.has("DEBUG", "Splitting disabled."));

    const auto& rtFrames = frames.getColumn<tags::RT>();
    for (std::size_t i = 0; i < out.size(); ++i) {
        // -1 marks a cluster that was not cut out of another one. After segmentation the same
        // column holds the id of the parent cluster.
        EXPECT_EQ(out.value<tags::QualityFactor>(i), -1);
        const auto& peaks = out.value<tags::Peaklist>(i);
        // RT of the row: the frame of its most intense peak (the first such peak)
        const auto& intensity = peaks.getColumn<tags::Intensity>();
        // max_element returns the first of several equal maxima, which matches the rule for ties.
        const std::size_t apex =
            static_cast<std::size_t>(std::max_element(intensity.begin(), intensity.end()) - intensity.begin());
        EXPECT_EQ(out.value<tags::RT>(i), static_cast<double>(peaks.value<tags::RT>(apex)));
        EXPECT_EQ(out.value<tags::Intensity>(i), static_cast<double>(intensity[apex]));
        // peak RTs are frame retention times
        for (float rt : peaks.getColumn<tags::RT>()) {
            // An exact lookup: the retention time of a peak must be that of a frame, not an
            // interpolated or averaged one.
            EXPECT_NE(std::find(rtFrames.begin(), rtFrames.end(), rt), rtFrames.end());
        }
    }
    // Indexes the rows by m/z times ten, rounded, so the check does not depend on row order: 500.2
    // becomes 5002. A missing compound makes at() throw.
    std::map<long, double> apexByMz;
    for (std::size_t i = 0; i < out.size(); ++i)
        apexByMz[std::lround(out.value<tags::MZ>(i) * 10)] = out.value<tags::RT>(i);
    EXPECT_DOUBLE_EQ(apexByMz.at(5000), static_cast<double>(rtFrames[8]));
    EXPECT_DOUBLE_EQ(apexByMz.at(5002), static_cast<double>(rtFrames[10]));
    EXPECT_DOUBLE_EQ(apexByMz.at(6503), static_cast<double>(rtFrames[12]));
}

TEST(TimsClustering, EqualIntensitiesTakeTheFirstAddedPeaksFrame) {
    Body body;
    auto set = defaults();
    set.setParameterValue("minClusterSize", 1);
    body.setParameters(set);
    // Two peaks of equal intensity in frames 1 and 3. Their distance of two frames is exactly the
    // default rtDistanceInFrames, which still joins them into one cluster, and frame 1 must supply
    // its RT.
    const auto frames = testkit::makeFrameTable(5, {{1, 1.0f, 500.0, 50.0f}, {3, 1.0f, 500.0, 50.0f}});
    const auto out = run(body, frames);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.value<tags::RT>(0), static_cast<double>(frames.value<tags::RT>(1)));
}

TEST(TimsClustering, EmptyFrameTable) {
    Body body;
    body.setParameters(defaults());
    vexo::testing::LogCapture log;
    // An empty table is valid input: no exception, no rows, and the closing summary is still
    // logged with zeros.
    const auto out = run(body, TimsFrameTable{});
    EXPECT_EQ(out.size(), 0u);
    EXPECT_TRUE(log.has("INFO", "Input:  0 raw data peaks"));
    EXPECT_TRUE(log.has("INFO", "Output: 0 clusters"));
}

TEST(TimsClustering, PpmAndDaGiveIdenticalTables) {
    const auto frames = threeCompounds();
    std::vector<TimsClusterTable> outs;
    // Read as parts per million, 0.03 would mean a window of 0.000015 at m/z 500. Equal tables
    // therefore show that the number is used as an absolute difference under both units.
    for (const char* unit : {"Da", "ppm"}) {
        Body body;
        auto set = defaults();
        set.setParameterValue("mzToleranceUnit", std::string(unit));
        set.setParameterValue("minClusterSize", 3);
        body.setParameters(set);
        outs.push_back(run(body, frames));
    }
    ASSERT_EQ(outs[0].size(), outs[1].size());
    // ids differ (they keep counting); everything else is equal
    for (auto& t : outs) {
        t.getColumn<tags::ID>().assign(t.size(), 0);
    }
    EXPECT_TRUE(outs[0] == outs[1]);
}

TEST(TimsClustering, DbscanCutsTwoGroupsTenFramesApart) {
    // one m/z trace with two groups of frames 0..4 and 14..18: rtDistanceInFrames 12 keeps them in one cluster
    std::vector<PeakSpec> peaks;
    // Between frames 4 and 14 lie ten frames, less than the 12 allowed below, and the ten peaks
    // together just reach minClusterSize 10.
    for (std::uint64_t f : {0u, 1u, 2u, 3u, 4u, 14u, 15u, 16u, 17u, 18u}) peaks.push_back({f, 1.0f, 500.0, 100.0f});
    const auto frames = testkit::makeFrameTable(20, peaks);
    auto set = defaults();
    set.setParameterValue("minClusterSize", 10);
    set.setParameterValue("rtDistanceInFrames", 12.0);
    Body plain;
    plain.setParameters(set);
    const auto one = run(plain, frames);
    ASSERT_EQ(one.size(), 1u);

    set.setParameterValue("dbscanSegmentation", true);
    // Each group has five peaks. With the default of 20, the smaller of the two minimum sizes
    // would be 10 and both groups would be refused.
    set.setParameterValue("minClusterSizeSplitting", 3);
    Body body;
    body.setParameters(set);
    vexo::testing::LogCapture log;
    const auto out = run(body, frames);
    ASSERT_EQ(out.size(), 2u);
    // Both parts name the same parent in this column, while their own ids are new.
    EXPECT_EQ(out.value<tags::QualityFactor>(0), out.value<tags::QualityFactor>(1));
    EXPECT_NE(out.value<tags::QualityFactor>(0), -1);
    EXPECT_NE(out.value<tags::ID>(0), out.value<tags::QualityFactor>(0));
    EXPECT_EQ(out.value<tags::Peaklist>(0).size(), 5u);
    EXPECT_EQ(out.value<tags::Peaklist>(1).size(), 5u);
    EXPECT_TRUE(log.has("INFO", "Starting Dbscan segmentation"));
    EXPECT_TRUE(log.has("DEBUG", "2 clusters after dbscan segmentation."));

    // sub-clusters below minClusterSizeSplitting are not accepted
    set.setParameterValue("minClusterSizeSplitting", 6);
    body.setParameters(set);
    // Now five peaks are fewer than the required six. The parent is not kept in place of its
    // refused parts, so nothing is left.
    EXPECT_EQ(run(body, frames).size(), 0u);

    // parameters DBSCAN cannot work with end the run; the output stays untouched
    set.setParameterValue("dbscanMinSize", 0);
    // setParameters accepts the 0; the run fails later, when DBSCAN is started.
    body.setParameters(set);
    // Begins with the earlier result instead of an empty table, so that clearing the output before
    // the failure would be noticed as well as writing to it.
    TimsClusterTable untouched = one;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { body.process(frames, untouched); }),
              "DbscanClustering::fit(): Parameters not set");
    EXPECT_TRUE(untouched == one);
}

TEST(TimsClustering, SplittingCutsAtTheEndOfTheValleysRun) {
    // frames 0..80, two elution maxima (frames 20, 60) and the valley frame 40 holding three peaks
    // (positions 40, 41, 42 of the cluster): pieces [0, 42) and [42, 83)
    Body body;
    auto set = defaults();
    set.setParameterValue("doSplitting", true);
    set.setParameterValue("minClusterSizeSplitting", 20);
    body.setParameters(set);
    TimsCluster c;
    // 81 frames with one peak each, except frame 40 with three, make 83 peaks. At frame 40 both
    // curves have fallen to about 3.9, which gives a total near 8.7 with the added 1, against
    // about 1001 at the maxima.
    for (std::uint64_t f = 0; f <= 80; ++f) {
        const double a = (double(f) - 20) / 6, b = (double(f) - 60) / 6;
        const double i = 1000 * std::exp(-0.5 * a * a) + 1000 * std::exp(-0.5 * b * b) + 1;
        if (f == 40) {
            // The three peaks share the intensity of their frame and differ in mobility (1.0,
            // 0.99, 0.98), which lets the checks below tell on which side of the cut each one
            // fell.
            for (int k = 0; k < 3; ++k) c.addPeak({f, 1.0 - 0.01 * k, 500.0, i / 3});
        } else {
            c.addPeak({f, 1.0, 500.0, i});
        }
    }
    ASSERT_EQ(c.size(), 83u);
    std::vector<TimsCluster> pieces;
    body.splittingMinMax(c, pieces);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 42u);
    EXPECT_EQ(pieces[1].size(), 41u);
    EXPECT_EQ(pieces[0].peaks.back().mobility, 0.99);   // peaks 40 and 41 in the first piece
    EXPECT_EQ(pieces[1].peaks.front().mobility, 0.98);  // peak 42 starts the second
    for (const auto& p : pieces) {
        // Pieces point to the cluster they were cut from and get ids of their own.
        EXPECT_EQ(p.parentId, c.id);
        EXPECT_NE(p.id, c.id);
    }
    // the last piece needs minClusterSize peaks
    set.setParameterValue("minClusterSize", 42);
    body.setParameters(set);
    pieces.clear();
    body.splittingMinMax(c, pieces);
    EXPECT_EQ(pieces.size(), 1u);
    // a trace shorter than minClusterSizeSplitting is kept whole as a copy with a new id
    set.setParameterValue("minClusterSize", 100);
    set.setParameterValue("minClusterSizeSplitting", 100);
    body.setParameters(set);
    pieces.clear();
    // An uncut cluster is not its own copy's parent. The value 5 set here must therefore survive
    // in the copy instead of being replaced by the id of c.
    c.parentId = 5;
    body.splittingMinMax(c, pieces);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].size(), c.size());
    EXPECT_NE(pieces[0].id, c.id);
    EXPECT_EQ(pieces[0].parentId, 5u);
}

TEST(TimsClustering, SplitDeltaEstimate) {
    // two noisy elution bumps far apart in one long cluster; frames 0..119
    std::vector<PeakSpec> peaks;
    // A fixed seed and wrapping 32-bit arithmetic give the same noise on every platform. The upper
    // 24 bits are scaled to [0, 1) and then to [-1, 1), so the noise stays within 60 of the curve.
    std::uint32_t state = 12345;
    const auto noise = [&] {
        state = state * 1664525u + 1013904223u;
        return (double(state >> 8) / double(1u << 24) - 0.5) * 2.0;
    };
    for (std::uint64_t f = 0; f < 120; ++f) {
        const double a = (double(f) - 30) / 8, b = (double(f) - 90) / 8;
        const double i = 5000 * std::exp(-0.5 * a * a) + 5000 * std::exp(-0.5 * b * b) + 400 + 60 * noise();
        peaks.push_back({f, 1.0f, 500.0, static_cast<float>(i)});
    }
    const auto frames = testkit::makeFrameTable(120, peaks);
    auto set = defaults();
    set.setParameterValue("doSplitting", true);
    set.setParameterValue("calculateSplitDelta", true);
    Body body;
    body.setParameters(set);
    const auto out = run(body, frames);
    // The estimate is written back into the node record during the run, so it has to be read after
    // process.
    const double delta = body.nodeParameters()->minMaxSplitDelta;
    EXPECT_GT(delta, 0.0);
    EXPECT_TRUE(std::isfinite(delta));
    EXPECT_EQ(out.size(), 2u);
    // minMaxSplitFactor 1: the estimate divides by zero, nothing is split (no trap)
    set.setParameterValue("minMaxSplitFactor", 1.0);
    body.setParameters(set);
    const auto whole = run(body, frames);
    // No valley can be deeper than an infinite delta, so all 120 peaks stay in one cluster.
    EXPECT_TRUE(std::isinf(body.nodeParameters()->minMaxSplitDelta));
    EXPECT_EQ(whole.size(), 1u);
    // short traces give no estimate: 0
    Body shortBody;
    set.setParameterValue("minMaxSplitFactor", 1.3);
    shortBody.setParameters(set);
    run(shortBody, testkit::makeFrameTable(14, std::vector<PeakSpec>(peaks.begin(), peaks.begin() + 14)));
    EXPECT_EQ(shortBody.nodeParameters()->minMaxSplitDelta, 0.0);
}

TEST(TimsClustering, RawPeakDump) {
    // Has to exist before the run, because the dump is created in the directory TMPDIR names at
    // that time.
    TemporaryDirectory tmp;
    Body body;
    auto set = defaults();
    set.setParameterValue("minClusterSize", 3);
    set.setParameterValue("writeClusters", true);
    body.setParameters(set);
    const auto frames = threeCompounds();
    vexo::testing::LogCapture log;
    const auto out = run(body, frames);
    const std::string first = body.lastDumpFile();
    EXPECT_EQ(first.rfind(tmp.dir().path().string() + "/", 0), 0u) << first;
    // 16 is the length of the suffix "-clusters.sqlite".
    EXPECT_EQ(first.substr(first.size() - 16), "-clusters.sqlite");
    EXPECT_TRUE(log.has("INFO", "Storing 3 clusters in " + first));
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // The mask keeps the permission bits: the dump may be read and written by its owner and by
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // The block ends the connection before the body runs again.
        CppSQLite3DB db;
        db.open(first);
        EXPECT_EQ(static_cast<std::uint64_t>(db.execScalar("SELECT COUNT(*) FROM Peaks")), peaksIn(out));
        // Groups of more than one row would be peaks stored twice; eof() on the first step means
        // there are none.
        EXPECT_TRUE(db.execQuery("SELECT Rt, K0, Mz FROM Peaks GROUP BY Rt, K0, Mz HAVING COUNT(*) > 1").eof());
        EXPECT_EQ(db.execScalar("SELECT COUNT(DISTINCT ClusterId) FROM Peaks"), 3);
    }
    run(body, frames);
    // A second run must choose another file name and so leave the first dump in place.
    EXPECT_NE(body.lastDumpFile(), first);
}

// A dump that cannot be written whole (the file-size limit stands for a full disk) is removed,
// and the error names it; the limit just above the empty file's size fails the rows, 0 the
// table. A dump that fits stays.
TEST(TimsClustering, RawPeakDumpNotCompletelyWrittenIsRemoved) {
    TemporaryDirectory tmp;
    auto set = defaults();
    set.setParameterValue("minClusterSize", 3);
    set.setParameterValue("writeClusters", true);
    const auto frames = threeCompounds();
    {
        Body body;
        body.setParameters(set);
        // A precondition of the middle case below. Counting 40 bytes per peak, the rows must
        // exceed three pages of 4096 bytes, which takes at least 308 peaks; otherwise the dump
        // might fit under the limit meant to stop it.
        ASSERT_GT(peaksIn(run(body, frames)) * 40, 3 * 4096u) << "the rows must need pages of their own";
        // The later checks list the whole directory, so the file of this trial run must be gone.
        std::filesystem::remove(body.lastDumpFile());
    }
    const struct {
        std::uint64_t limit;
        bool kept;
        bool whileOpening;  // the empty table cannot be made
    } cases[] = {{0, false, true}, {2 * 4096 + 1, false, false}, {1u << 20, true, false}};
    // Limit 0 stops the first write, 8193 is one byte more than two pages and leaves no room for a
    // third, and 1 MiB holds the whole dump.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        vexo::testing::ChildLimits limits;
        limits.fileSize = c.limit;
        // The size limit applies to a whole process, so the run takes place in a child and the
        // test program itself stays unlimited. The text carries the outcome back, starting with
        // "kept" or "error".
        const auto child = vexo::testing::runInChild(
            [&](std::string& text) {
                Body body;
                body.setParameters(set);
                vexo::testing::LogCapture log;
                try {
                    run(body, frames);
                    text = "kept " + body.lastDumpFile();
                } catch (const std::runtime_error& e) {
                    text = std::string("error ") + e.what() + "\n" + log.text();
                }
                return 0;
            },
            limits);
        ASSERT_TRUE(child.finished);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(tmp.dir().path().string()))
            left.push_back(e.path().string());
        // Exactly one file may remain, the one the child reported. It is removed so that the
        // directory is empty again.
        if (c.kept) {
            ASSERT_EQ(left.size(), 1u) << child.text;
            EXPECT_EQ(child.text, "kept " + left[0]);
            std::filesystem::remove(left[0]);
            continue;
        }
        // The streamed part is evaluated on failure alone, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(left.empty()) << left.front();
        // "<file>: the clusters could not all be stored; the incomplete file is removed: <SQLite's reason>"
        EXPECT_EQ(child.text.rfind("error " + tmp.dir().path().string() + "/", 0), 0u) << child.text;
        EXPECT_NE(child.text.find("-clusters.sqlite: the clusters could not all be stored; the incomplete file is "
                                  "removed: "),
                  std::string::npos)
            << child.text;
        EXPECT_NE(child.text.find("SQLITE_"), std::string::npos) << child.text;
        // "Init()" appears in the text exactly when the table could not even be created, which
        // separates the two kinds of failure.
        EXPECT_EQ(child.text.find("Init()") != std::string::npos, c.whileOpening) << child.text;
        EXPECT_NE(child.text.find("[ERROR]"), std::string::npos) << child.text;
    }
}

TEST(TimsClustering, CancellationAtEveryStep) {
    TemporaryDirectory tmp;
    const auto frames = threeCompounds();
    auto set = defaults();
    set.setParameterValue("minClusterSize", 3);
    // All optional steps are switched on so that each of them polls the callback.
    set.setParameterValue("dbscanSegmentation", true);
    set.setParameterValue("doSplitting", true);
    set.setParameterValue("minClusterSizeSplitting", 3);
    set.setParameterValue("writeClusters", true);
    // an uncancelled run counts the polls: one per frame, one before finishing, one per cluster in
    // segmentation, splitting and conversion
    Body counting;
    counting.setParameters(set);
    RecordingCallback all;
    counting.callback = &all;
    const auto full = run(counting, frames);
    ASSERT_EQ(full.size(), 3u);
    const int frameCount = static_cast<int>(frames.size());
    // With 20 frames and three clusters this is 20 + 1 + 3 + 3 + 3 = 30 polls. The cases below are
    // offsets into this sequence, so a poll added or removed in process shifts them.
    ASSERT_EQ(all.polls(), frameCount + 1 + 3 + 3 + 3);
    ASSERT_FALSE(all.progress().empty());
    EXPECT_EQ(all.progress().front(), 0.0);

    struct Case {
        const char* step;
        int after;  // polls answered "go on"
    };
    // In the last three cases the cancelling poll belongs to the second of the three clusters. In
    // segmentation, for example, 22 polls are answered with "go on": 20 frames, the one before
    // finishing and the first cluster; poll 23 cancels.
    const Case cases[] = {{"before frame 0", 0},
                          {"before frame 7", 7},
                          {"before finish", frameCount},
                          {"in segmentation", frameCount + 2},
                          {"in splitting", frameCount + 5},
                          {"in conversion", frameCount + 8}};
    for (const auto& c : cases) {
        Body body;
        body.setParameters(set);
        RecordingCallback callback;
        callback.cancelAfterPolls(c.after);
        body.callback = &callback;
        vexo::testing::LogCapture log;
        TimsClusterTable out;
        // Cancelling is a normal way to end: process returns without an exception and the output
        // holds no partial result.
        EXPECT_NO_THROW(body.process(frames, out)) << c.step;
        EXPECT_EQ(out.size(), 0u) << c.step;
        // The poll that cancels must be the last one, so no further step may ask again.
        EXPECT_EQ(callback.polls(), c.after + 1) << c.step;
        EXPECT_TRUE(log.has("INFO", "Clustering cancelled.")) << c.step;
        EXPECT_EQ(log.count("Tims clustering done."), 0u) << c.step;
        CppSQLite3DB db;
        // The dump file exists at every cancellation point, with its table created, but holds no
        // peaks because the run did not complete.
        db.open(body.lastDumpFile());
        EXPECT_EQ(db.execScalar("SELECT COUNT(*) FROM Peaks"), 0) << c.step;
    }
}

TEST(TimsClustering, InPlaceAndConstProcessingAgree) {
    Body body;
    auto set = defaults();
    set.setParameterValue("minClusterSize", 3);
    body.setParameters(set);
    auto frames = threeCompounds();
    TimsClusterTable a, b;
    // The const run comes first, since processInPlace receives the table for modification and may
    // leave it changed.
    body.process(frames, a);
    body.processInPlace(frames, b);
    // Compares counts instead of whole tables, because the two runs give their clusters different
    // ids.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(peaksIn(a), peaksIn(b));
}
