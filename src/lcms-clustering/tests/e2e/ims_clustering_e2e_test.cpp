// A default generated acquisition without noise, read without denoising and clustered
// with the node's defaults and with the program's 4d values (with DBSCAN and splitting).

#include "timsgen/generator.hpp"
#include "vexo/algorithm/lcms-clustering/testkit/parameters.hpp"
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <tuple>

using namespace vexo::algorithm;
using Body = timsclustering::TimsClustering<TimsFrameTable>;

namespace {

const bool logsCaptured = vexo::testing::captureLoggers({{"vexo.algorithm.clustering", vexo::logging::Level::INFO}});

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
