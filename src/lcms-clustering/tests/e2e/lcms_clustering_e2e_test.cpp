// Older-format acquisitions without noise, read into an LC-MS map without denoising and
// clustered with the 3d workflow's values, checked against their truth.

#include "ruv_synth/ruv_synth.hpp"
#include "vexo/algorithm/lcms-clustering/clustering_with_splitting.hpp"
#include "vexo/cluster-dump/cluster_evaluation.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

using namespace vexo::algorithm;
using Body = ClusteringWithSplitting<LCMSMap, clustering::EmptyAttributeTag>;

namespace {

// The initialiser is there for its call, which sets up log capture during static initialisation,
// ahead of the test bodies.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo.algorithm", vexo::logging::Level::INFO}});

/// The 3d workflow's values, `doSplitting` as given.
vexo::nupf::ParameterSet workflowValues(bool doSplitting) {
    vexo::nupf::ParameterSet set("");
    // Declaring comes first because setting a value for an undeclared key throws.
    Body::declareParameters(set);
    set.setParameterValue("mzTolerance", 0.009);
    set.setParameterValue("mzToleranceUnit", std::string("Da"));
    set.setParameterValue("minClusterSize", 2);
    set.setParameterValue("maxNumMissingSpectra", 1);
    set.setParameterValue("minMaxSplitFactor", 1.3);
    // Clean-up has to stay on here: the body refuses its parameters when checkSplitting or
    // doSplitting is set without it.
    set.setParameterValue("doMzCleanup", true);
    set.setParameterValue("checkSplitting", true);
    set.setParameterValue("doSplitting", doSplitting);
    return set;
}

// Generates an acquisition in its own scratch directory and reads it back as a map and its truth.
// The directory is the first member, so it exists before the constructor writes into it and is
// destroyed after the other two.
struct Acquisition {
    vexo::testing::ScratchDirectory dir{"lcms-clustering-e2e"};
    LCMSMap map;
    vexo::scoring::Truth truth;

    explicit Acquisition(const ruvsynth::Scenario& s) {
        // The generator gets set.d as its output directory, and the truth is read from
        // set.truth.tsv beside it, not inside it. Both names share the stem "set", so they change
        // together.
        const std::filesystem::path set = (dir.path() / "set.d").string();
        std::filesystem::create_directories(set);
        ruvsynth::generate(s, set);
        map = vexo::clusterdump::readLcmsMap(set.string());
        truth = vexo::scoring::readTruth((dir.path() / "set.truth.tsv").string(), true);
    }
};

// A new body for each call keeps one run's state out of the next, which the comparisons between
// settings and thread counts rely on.
LcmsClusterTable cluster(const LCMSMap& map, bool doSplitting) {
    Body body;
    body.setParameters(workflowValues(doSplitting));
    LcmsClusterTable out;
    body.process(map, out);
    return out;
}

/// Every value of every row of `actual` equals that of `expected`, in the same order.
void expectSameRows(const LcmsClusterTable& expected, const LcmsClusterTable& actual, const std::string& what) {
    // The size check guards the loop, which indexes both tables with the same row number. A failed
    // ASSERT leaves this function but not the calling test, so later comparisons still run. Values
    // are compared exactly, without a tolerance, because a different thread count must not change
    // a single bit of the result.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t r = 0; r < expected.size(); ++r) {
        ASSERT_EQ(actual.value<tags::MZ>(r), expected.value<tags::MZ>(r)) << what << ", row " << r;
        ASSERT_EQ(actual.value<tags::RT>(r), expected.value<tags::RT>(r)) << what << ", row " << r;
        ASSERT_EQ(actual.value<tags::Intensity>(r), expected.value<tags::Intensity>(r)) << what << ", row " << r;
        const Peaks3d& a = actual.value<tags::Peaklist>(r);
        const Peaks3d& e = expected.value<tags::Peaklist>(r);
        ASSERT_EQ(a.getColumn<tags::MZ>(), e.getColumn<tags::MZ>()) << what << ", row " << r;
        ASSERT_EQ(a.getColumn<tags::RT>(), e.getColumn<tags::RT>()) << what << ", row " << r;
        ASSERT_EQ(a.getColumn<tags::Intensity>(), e.getColumn<tags::Intensity>()) << what << ", row " << r;
        ASSERT_EQ(actual.value<CharacteristicPoints>(r), expected.value<CharacteristicPoints>(r))
            << what << ", row " << r;
    }
}

/// The row with the MZ nearest `mz`.
std::size_t rowNearest(const LcmsClusterTable& out, double mz) {
    // Starts from row 0 and moves on a strictly smaller distance, so a tie keeps the earlier row.
    // An empty table also gives 0, so callers need a table with at least one row before they index
    // with the result.
    std::size_t best = 0;
    for (std::size_t r = 1; r < out.size(); ++r) {
        if (std::abs(out.value<tags::MZ>(r) - mz) < std::abs(out.value<tags::MZ>(best) - mz)) best = r;
    }
    return best;
}

}  // namespace

TEST(LcmsClusteringEndToEnd, DrawnCompoundsAreFound) {
    ruvsynth::Scenario s;
    s.noise = false;
    s.drawnCompounds = 60;
    s.ms1Spectra = 150;
    s.seed = 7;
    const Acquisition a(s);
    ASSERT_EQ(a.map.size(), 150u);
    const auto out = cluster(a.map, false);
    const auto check = vexo::clusterdump::checkLcmsClusters(a.truth, a.map, out);
    std::printf(
        "3d clustering: %zu of %zu evaluable compounds have a row within 10 ppm holding their apex spectrum "
        "(fraction %.4f), %zu rows\n",
        check.found, check.evaluable, check.fraction, out.size());
    // A floor on the evaluable compounds keeps the fraction below meaningful: 0.95 of a handful
    // would prove little.
    EXPECT_GE(check.evaluable, 30u);
    EXPECT_GE(check.fraction, 0.95);
    // One peak for each spectrum, in ascending retention time.
    for (std::size_t r = 0; r < out.size(); ++r) {
        const auto& rt = out.value<tags::Peaklist>(r).getColumn<tags::RT>();
        // The strict comparison also rejects two peaks from the same spectrum, which would have
        // equal retention times.
        for (std::size_t k = 1; k < rt.size(); ++k) ASSERT_LT(rt[k - 1], rt[k]) << "row " << r;
    }
}

// The same map is clustered twice. Without splitting, the two elutions stay in one row that
// carries the valley as a characteristic point; with splitting, they become two rows. The valley
// at 48 s is 2 sigma from both apexes, so its height is 2 * exp(-2) = 0.27 of an apex, and the
// ratio of about 3.7 clears the split factor of 1.3 easily.
TEST(LcmsClusteringEndToEnd, TwoElutionsOfOneMassAreCharacterisedOrCut) {
    // One m/z, equal heights, sigma 4 spectra, apexes 4 sigma apart (40 s and 56 s).
    ruvsynth::Scenario s;
    s.noise = false;
    s.ms1Spectra = 90;
    s.compounds = {{700.0, 1, 40.0, 4.0, 1e6}, {700.0, 1, 56.0, 4.0, 1e6}};
    const Acquisition a(s);
    const double mono = a.truth.rows.at(0).mz;

    const auto characterised = cluster(a.map, false);
    const std::size_t row = rowNearest(characterised, mono);
    // The nearest row may still be far away, so this makes sure it is the compound's own row: 1e-5
    // is 10 ppm, or 0.007 at m/z 700.
    ASSERT_LT(std::abs(characterised.value<tags::MZ>(row) - mono), 1e-5 * mono);
    std::size_t rowsAtMono = 0;
    for (std::size_t r = 0; r < characterised.size(); ++r) {
        if (std::abs(characterised.value<tags::MZ>(r) - mono) < 0.005) ++rowsAtMono;
    }
    EXPECT_EQ(rowsAtMono, 1u);
    const auto& points = characterised.value<CharacteristicPoints>(row);
    ASSERT_EQ(points.size(), 1u);
    const auto& rts = characterised.value<tags::Peaklist>(row).getColumn<tags::RT>();
    // The second part of a point is an index into the row's peaks, not a time, so it is checked
    // against the peak count before it is used to look up the retention time.
    ASSERT_LT(points[0].second, rts.size());
    EXPECT_LE(std::abs(rts[points[0].second] - 48.0f), 1.0f) << "split at " << rts[points[0].second];

    const auto cut = cluster(a.map, true);
    // Both halves keep the compound's m/z, so the same window of 0.005 that held one row before
    // must now hold two.
    rowsAtMono = 0;
    for (std::size_t r = 0; r < cut.size(); ++r) {
        if (std::abs(cut.value<tags::MZ>(r) - mono) < 0.005) ++rowsAtMono;
    }
    EXPECT_EQ(rowsAtMono, 2u);
}

TEST(LcmsClusteringEndToEnd, AllThreadsGiveTheRowsOfOneThread) {
    // With noise lines, enough peaks for many parts of finished clusters on the workers.
    ruvsynth::Scenario s;
    s.drawnCompounds = 1200;
    s.ms1Spectra = 300;
    s.seed = 23;
    const Acquisition a(s);
    // Counting the peaks first makes the test fail if the generated data ever becomes too small to
    // give the workers enough to do.
    std::size_t peaks = 0;
    for (const auto& p : a.map.getColumn<tags::Peaklist>()) peaks += p.size();
    ASSERT_GT(peaks, 100000u);
    for (const bool doSplitting : {false, true}) {
        LcmsClusterTable one;
        // An arena of one thread gives the reference rows. execute returns after the work is done,
        // so capturing the local table by reference is fine.
        tbb::task_arena(1).execute([&] { one = cluster(a.map, doSplitting); });
        ASSERT_GT(one.size(), 1000u);
        // Two threads are tried as well as the full concurrency of the machine, so a parallel
        // arena is requested even where the machine reports one thread.
        for (const int threads : {2, tbb::this_task_arena::max_concurrency()}) {
            LcmsClusterTable many;
            tbb::task_arena(threads).execute([&] { many = cluster(a.map, doSplitting); });
            expectSameRows(one, many,
                           "doSplitting " + std::to_string(doSplitting) + ", " + std::to_string(threads) + " threads");
        }
    }
}
