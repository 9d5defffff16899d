// A default generated acquisition without noise, read without denoising and clustered
// with the node's defaults and with the program's 4d values (with DBSCAN and splitting).

#include "timsgen/generator.hpp"
#include "vexo/algorithm/lcms-clustering/testkit/parameters.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

using namespace vexo::algorithm;
using Body = timsclustering::TimsClustering<TimsFrameTable>;

namespace {

const bool logsCaptured =
    vexo::testing::captureLoggers({{"vexo.algorithm.clustering", vexo::logging::Level::INFO},
                                   {"vexo.algorithm.clustering.tims.stripes", vexo::logging::Level::DEBUG}});

struct Acquisition {
    vexo::testing::ScratchDirectory dir{"ims-clustering-e2e"};
    timsgen::Dataset dataset;
    TimsFrameTable frames;
    vexo::scoring::Truth truth;
};

/// The default acquisition of make-tims-dataset --no-noise, generated and read once; its
/// scratch directory goes when the program ends.
const Acquisition& acquisition() {
    static const std::unique_ptr<Acquisition> a = [] {
        auto r = std::make_unique<Acquisition>();
        timsgen::Options o;
        o.outBase = r->dir.file("default");
        o.noisePerScan = 0.0;
        o.keepPairs = false;
        r->dataset = timsgen::generate(o);
        r->frames = vexo::clusterdump::readMs1Frames(r->dataset.directory);
        r->truth = vexo::scoring::readTruth(r->dataset.truthFile, true);
        return r;
    }();
    return *a;
}

vexo::nupf::ParameterSet parameters(const std::map<std::string, boost::any>& values) {
    return testkit::declaredParameters<Body>(values);
}

/// The program's 4d values.
const std::map<std::string, boost::any> kProgramValues = {
    {"minClusterSize", boost::any(50)},      {"minClusterLength", boost::any(2)},
    {"clusteringHeuristic", boost::any(10)}, {"mzTolerance", boost::any(0.4)},
    {"mobilityDistance", boost::any(0.05)},  {"mzDistance", boost::any(0.03)},
    {"rtDistanceInFrames", boost::any(5.0)}, {"minMaxSplitFactor", boost::any(1.3)},
    {"minMaxSplitDelta", boost::any(3.0)},   {"minMaxSplitDeltaFactor", boost::any(2.0)}};

/// A short acquisition whose isotope peaks are sampled over their profile like a real
/// detector's (resolving power 40,000, a 0.05 ns time base), with noise; generated and read once.
const TimsFrameTable& profileFrames() {
    static vexo::testing::ScratchDirectory dir("ims-clustering-e2e-profile");
    static const TimsFrameTable frames = [] {
        timsgen::Options o;
        o.outBase = dir.file("profile");
        o.compounds = 40;
        o.minutes = 0.5;
        o.resolution = 40000.0;
        o.timeBase = 0.05;
        o.keepPairs = false;
        return vexo::clusterdump::readMs1Frames(timsgen::generate(o).directory);
    }();
    return frames;
}

/// Clusters `frames` with the program's values in a task arena of `threads` threads; returns
/// the table and how many stripes the run used (1: one table).
std::pair<TimsClusterTable, std::size_t> clusterIn(const TimsFrameTable& frames, int threads, bool consume) {
    Body body;
    body.setParameters(parameters(kProgramValues));
    TimsClusterTable out;
    vexo::testing::LogCapture log;
    tbb::task_arena arena(threads);
    arena.execute([&] {
        if (consume) {
            TimsFrameTable copy = frames;
            body.processInPlace(copy, out);
        } else {
            body.process(frames, out);
        }
    });
    std::size_t stripes = 1;
    for (std::size_t n = 2; n <= static_cast<std::size_t>(threads); ++n) {
        if (log.count(" in " + std::to_string(n) + " stripes of m/z bins.") > 0) stripes = n;
    }
    return {std::move(out), stripes};
}

/// Every value of both tables equal, ids counted from each table's smallest.
void expectSameTables(const TimsClusterTable& a, const TimsClusterTable& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    ASSERT_GT(a.size(), 0u) << what;
    const auto firstId = [](const TimsClusterTable& t) {
        const auto& ids = t.getColumn<tags::ID>();
        return *std::min_element(ids.begin(), ids.end());
    };
    const std::int64_t firstA = firstId(a), firstB = firstId(b);
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a.value<tags::ID>(i) - firstA, b.value<tags::ID>(i) - firstB) << what << " row " << i;
        ASSERT_EQ(a.value<tags::QualityFactor>(i), b.value<tags::QualityFactor>(i)) << what << " row " << i;
        ASSERT_EQ(a.value<tags::MZ>(i), b.value<tags::MZ>(i)) << what << " row " << i;
        ASSERT_EQ(a.value<tags::RT>(i), b.value<tags::RT>(i)) << what << " row " << i;
        ASSERT_EQ(a.value<tags::Mobility>(i), b.value<tags::Mobility>(i)) << what << " row " << i;
        ASSERT_EQ(a.value<tags::Intensity>(i), b.value<tags::Intensity>(i)) << what << " row " << i;
        const Peaks4d& p = a.value<tags::Peaklist>(i);
        const Peaks4d& q = b.value<tags::Peaklist>(i);
        ASSERT_EQ(p.size(), q.size()) << what << " row " << i;
        ASSERT_TRUE(p.getColumn<tags::MZ>() == q.getColumn<tags::MZ>()) << what << " row " << i;
        ASSERT_TRUE(p.getColumn<tags::Mobility>() == q.getColumn<tags::Mobility>()) << what << " row " << i;
        ASSERT_TRUE(p.getColumn<tags::RT>() == q.getColumn<tags::RT>()) << what << " row " << i;
        ASSERT_TRUE(p.getColumn<tags::Intensity>() == q.getColumn<tags::Intensity>()) << what << " row " << i;
    }
}

/// Points TMPDIR at the acquisition's directory so the raw-peak dump lands there.
struct TmpDir {
    explicit TmpDir(const std::string& path) { ::setenv("TMPDIR", path.c_str(), 1); }
    ~TmpDir() { ::unsetenv("TMPDIR"); }
};

/// Clusters the acquisition with the given settings (and the raw-peak dump), prints the fraction of
/// evaluable compounds found and checks that no input peak went into two rows.
double checkRun(const std::map<std::string, boost::any>& values, const char* what) {
    const auto& a = acquisition();
    EXPECT_GT(a.frames.size(), 0u);
    TmpDir tmp(a.dir.path().string());
    Body body;
    auto settings = values;
    settings["writeClusters"] = true;
    body.setParameters(parameters(settings));
    TimsClusterTable out;
    vexo::testing::LogCapture log;
    body.process(a.frames, out);
    EXPECT_GT(out.size(), 0u);
    const auto check = vexo::clusterdump::checkMonoisotopicPeaks(a.truth, a.frames, out);
    std::printf(
        "%s: %zu of %zu evaluable compounds have their monoisotopic peak in a row within 0.02 Da "
        "(fraction %.4f; %zu without an input peak), %zu clusters\n",
        what, check.found, check.evaluable, check.fraction, check.noPeak.size(), out.size());
    EXPECT_GE(check.evaluable, 20u);
    // No input peak lands in two rows.
    EXPECT_EQ(vexo::clusterdump::duplicatedDumpPeaks(body.lastDumpFile()), 0u);
    return check.fraction;
}

}  // namespace

TEST(ImsClusteringEndToEnd, TheCoresOfTheArenaGiveTheOneThreadTableByDefault) {
    // Both kinds of generated acquisitions: three-bin peaks without noise, and profile peaks
    // with noise. The frames are also consumed by the run once.
    const struct {
        const char* what;
        const TimsFrameTable& frames;
    } sets[] = {{"three-bin peaks", acquisition().frames}, {"profile peaks", profileFrames()}};
    for (const auto& set : sets) {
        const auto one = clusterIn(set.frames, 1, false);
        EXPECT_EQ(one.second, 1u) << set.what;
        // the default takes up to the arena's threads, as many as the frames' peaks keep busy
        const auto all = clusterIn(set.frames, 4, false);
        EXPECT_GE(all.second, 2u) << set.what;
        expectSameTables(one.first, all.first, set.what);
        const auto consumed = clusterIn(set.frames, 3, true);
        EXPECT_GE(consumed.second, 2u) << set.what;
        expectSameTables(one.first, consumed.first, set.what);
    }
}

TEST(ImsClusteringEndToEnd, NodeDefaults) { EXPECT_GE(checkRun({}, "node defaults"), 0.95); }

TEST(ImsClusteringEndToEnd, ProgramValuesWithDbscanAndSplitting) {
    checkRun({{"minClusterSize", boost::any(50)},
              {"minClusterLength", boost::any(2)},
              {"clusteringHeuristic", boost::any(10)},
              {"mzTolerance", boost::any(0.4)},
              {"mobilityDistance", boost::any(0.05)},
              {"mzDistance", boost::any(0.03)},
              {"rtDistanceInFrames", boost::any(5.0)},
              {"minMaxSplitFactor", boost::any(1.3)},
              {"minMaxSplitDelta", boost::any(3.0)},
              {"minMaxSplitDeltaFactor", boost::any(2.0)},
              {"dbscanSegmentation", boost::any(true)},
              {"doSplitting", boost::any(true)}},
             "program values with DBSCAN and splitting");
}

TEST(ImsClusteringEndToEnd, TracedClustering) {
    const auto& a = acquisition();
    Body body;
    body.setParameters(parameters({{"clustering3d", boost::any(true)}}));
    TimsClusterTable out;
    vexo::testing::LogCapture log;
    body.process(a.frames, out);
    ASSERT_GT(out.size(), 0u);
    const auto check = vexo::clusterdump::checkMonoisotopicPeaks(a.truth, a.frames, out);
    std::printf(
        "traced clustering: %zu of %zu evaluable compounds have their monoisotopic peak in a row within 0.02 Da "
        "(fraction %.4f), %zu clusters\n",
        check.found, check.evaluable, check.fraction, out.size());
    for (const std::size_t row : check.missed) {
        const auto& t = a.truth.rows[row];
        std::printf("  missed: truth row %zu, m/z %.4f, RT %.1f, 1/K0 %.4f, intensity %.0f\n", row, t.mz, t.rt,
                    t.mobility.value_or(0.0), t.intensity);
    }
    EXPECT_GE(check.evaluable, 20u);
    EXPECT_GE(check.fraction, 0.9);
    // No input peak lands in two rows.
    std::set<std::tuple<float, float, double>> seen;
    std::size_t duplicated = 0;
    for (const auto& peaks : out.getColumn<tags::Peaklist>()) {
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            if (!seen.emplace(peaks.value<tags::RT>(k), peaks.value<tags::Mobility>(k), peaks.value<tags::MZ>(k))
                     .second) {
                ++duplicated;
            }
        }
    }
    EXPECT_EQ(duplicated, 0u);
}
