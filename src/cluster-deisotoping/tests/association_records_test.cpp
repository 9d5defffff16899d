// Main-loop progress and tracing, precursor association, the buffer pool, result
// records and hashes, run comparison and the plot stubs.

#include "vexo/algorithm/cluster-deisotoping/custom_pool.hpp"
#include "vexo/algorithm/cluster-deisotoping/feature_comparison.hpp"
#include "vexo/algorithm/cluster-deisotoping/lcms_cluster_deisotoping.hpp"
#include "vexo/algorithm/cluster-deisotoping/result_records.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/datastructures/hash.hpp"
#include "vexo/nupf/testkit/recording_callback.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;
using namespace vexo::algorithm::deisotoping_testkit;
using Body3d = LcmsClusterDeisotoping<LcmsClusterTable>;

// Builds a body from the test defaults. The optional adjust function edits the set before it is
// handed over, so each test names only the parameters it cares about.
Body3d configured(const std::function<void(vexo::nupf::ParameterSet&)>& adjust = {}) {
    auto set = defaultParameters(false);
    if (adjust) adjust(set);
    Body3d body;
    body.setParameters(set);
    return body;
}

// Each tuple holds monoisotopic m/z, charge, retention time and height. The peak lists of all
// envelopes end up in one table, in the order planted.
LcmsClusterTable envelopes(const std::vector<std::tuple<double, int, float, float>>& planted) {
    std::vector<std::vector<Peak3>> lists;
    for (const auto& [mono, z, rt, height] : planted) {
        for (auto& l : averagineEnvelope(mono, z, rt, height)) lists.push_back(std::move(l));
    }
    return lcmsClusters(lists);
}

// Each hit is cut to start at the searched text, so comparisons do not depend on whatever the log
// puts in front of it.
std::vector<std::string> linesWith(const vexo::testing::LogCapture& log, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        if (l.find(part) != std::string::npos) out.push_back(l.substr(l.find(part)));
    }
    return out;
}

// Progress is due at the first seed, after every further 10000 and at the last one, both in the
// log and through the callback.
TEST(MainLoop, ProgressEveryTenThousandSeeds) {
    std::vector<std::vector<Peak3>> lists;
    // Two-peak clusters on a grid of 50 m/z values, 7.3 apart, and 500 retention times, 10 apart.
    // For example, i = 1203 lies at m/z 314.6 and retention time 2030.
    for (int i = 0; i < 25'000; ++i) {
        const float rt = static_cast<float>(i % 500) * 10;
        lists.push_back(
            {{rt, 300.0 + (i / 500) * 7.3, 10.0f + static_cast<float>(i % 7)}, {rt + 1, 300.0 + (i / 500) * 7.3, 5}});
    }
    const LcmsClusterTable table = lcmsClusters(lists);
    auto body = configured();
    vexo::nupf::testkit::RecordingCallback callback;
    body.callback = &callback;
    Body3d::Map map;
    vexo::testing::LogCapture log;
    body.process(table, {}, map);
    // The percentage counts finished seeds while the bracket names the current one: 10000 of 25000
    // are done when seed 10001 is reported, hence 40%.
    EXPECT_EQ(linesWith(log, "Progress: "),
              (std::vector<std::string>{"Progress: 0% (1/25000)", "Progress: 40% (10001/25000)",
                                        "Progress: 80% (20001/25000)", "Progress: 100% (25000/25000)"}));
    const auto progress = callback.progress();
    ASSERT_EQ(progress.size(), 4u);
    // The main loop fills the range from 0.65 to 1.0, so 40% done is reported as 0.65 + 0.35 * 0.4
    // = 0.79 and 80% as 0.93.
    EXPECT_DOUBLE_EQ(progress[0], 0.65);
    EXPECT_DOUBLE_EQ(progress[1], 0.79);
    EXPECT_DOUBLE_EQ(progress[2], 0.93);
    EXPECT_DOUBLE_EQ(progress[3], 1.0);
}

// Runs the same envelope with three settings of debugTraceCharge. Zero traces charges 3, 2 and 1,
// while another value limits the record to that charge.
TEST(MainLoop, ATracedSeedWritesOneRecordForTheChosenCharges) {
    const LcmsClusterTable table = envelopes({{650.33, 2, 120, 5e4f}});
    for (int traceCharge : {0, 2, 3}) {
        auto body = configured([&](auto& set) {
            set.setParameterValue("debugTraceRequested", true);
            set.setParameterValue("debugTraceMz", 650.33);
            set.setParameterValue("debugTraceCharge", traceCharge);
        });
        Body3d::Map map;
        vexo::testing::LogCapture log;
        body.process(table, {}, map);
        // The seed header appears once whichever charge is chosen, even for charge 3, where no
        // feature results.
        EXPECT_EQ(log.count(">>>>>>>>>>>>>> found seed component (StringCluster):"), 1u) << traceCharge;
        EXPECT_EQ(log.count(">>>>>>>>> isotopes for charge 3:"), traceCharge == 2 ? 0u : 1u) << traceCharge;
        EXPECT_EQ(log.count(">>>>>>>>> isotopes for charge 2:"), traceCharge == 3 ? 0u : 1u) << traceCharge;
        EXPECT_EQ(log.count(">>>>>>>>> isotopes for charge 1:"), traceCharge == 0 ? 1u : 0u) << traceCharge;
        // The charge-2 envelope: one feature at charge 2 (and a weaker charge-1 reading of it).
        const auto created = log.count(">>>>>>>>> created new isotope-cluster:");
        if (traceCharge == 2) {
            EXPECT_EQ(created, 1u);
        } else if (traceCharge == 3) {
            EXPECT_EQ(created, 0u);
        } else {
            EXPECT_GE(created, 1u);
        }
        // Tracing must not influence the result: the charge-2 feature is found in all three runs.
        ASSERT_EQ(map.isotopeClusters.size(), 1u);
        EXPECT_EQ(map.isotopeClusters[0].charge, 2);
    }
}

// Covers which features a precursor receives, in which order, and how the result list is arranged
// around them.
TEST(PrecursorAssociation, StrongCandidatesDownToTheFractionAreAssignedInIntensityOrder) {
    // Four envelopes in one wide isolation window, heights 100 : 60 : 40 : 55.
    const LcmsClusterTable table = envelopes({{600.3, 2, 100, 1e5f},
                                              {603.3, 2, 100, 6e4f},
                                              {606.3, 2, 100, 4e4f},
                                              {609.3, 2, 100, 5.5e4f},
                                              {900.4, 2, 300, 5e4f}});
    // Half of the strongest height, 1e5, is 5e4. The envelope at 5.5e4 is therefore kept and the
    // one at 4e4 dropped, although both lie in the window.
    auto body = configured([](auto& set) { set.setParameterValue("assignment_minFraction", 0.5); });
    Body3d::Map map;
    body.process(
        table,
        {precursor(7, 100.0, 599.0, 612.0), precursor(8, 100.0, 599.0, 601.0), precursor(9, 200.0, 599.0, 612.0)}, map);
    // Missing the fraction costs a feature its assignment but not its place in the result, so all
    // five are reported.
    ASSERT_EQ(map.isotopeClusters.size(), 5u);
    ASSERT_EQ(map.precursorAssignments.size(), 2u);  // nothing at RT 200
    const auto& seven = map.precursorAssignments.at(7);
    ASSERT_EQ(seven.size(), 3u);
    EXPECT_NEAR(map.isotopeClusters[seven[0]].mzMono, 600.3, 1e-3);
    EXPECT_NEAR(map.isotopeClusters[seven[1]].mzMono, 603.3, 1e-3);
    EXPECT_NEAR(map.isotopeClusters[seven[2]].mzMono, 609.3, 1e-3);
    // The values are indices into isotopeClusters, and the assigned features come first there,
    // strongest first.
    EXPECT_EQ(seven, (std::vector<std::uint64_t>{0, 1, 2}));
    // The feature of both precursors is listed once, under both keys.
    EXPECT_EQ(map.precursorAssignments.at(8), (std::vector<std::uint64_t>{0}));
    // The two unassigned features take the last places. Comparing the sum of their m/z values
    // leaves their mutual order open.
    EXPECT_NEAR(map.isotopeClusters[3].mzMono + map.isotopeClusters[4].mzMono, 606.3 + 900.4, 1e-2);

    // With multiAssignment off only the strongest of the candidates in the window is assigned.
    auto single = configured([](auto& set) { set.setParameterValue("multiAssignment", false); });
    Body3d::Map one;
    single.process(table, {precursor(7, 100.0, 599.0, 612.0)}, one);
    EXPECT_EQ(one.precursorAssignments.at(7), (std::vector<std::uint64_t>{0}));
}

// The same two-peak envelope is run with two precursor windows, of which only the first contains
// the monoisotopic peak.
TEST(PrecursorAssociation, AnEnforcedClusterIsReportedOnlyWhenAPrecursorClaimsIt) {
    // Two isotopes only: too few for a regular feature, enough for an enforced one.
    std::vector<std::vector<Peak3>> lists = averagineEnvelope(450.2, 1, 100, 5e4f);
    // Leaves the peaks near m/z 450.2 and 451.2, one isotope step apart at charge 1.
    lists.resize(2);
    const LcmsClusterTable table = lcmsClusters(lists);
    auto body = configured();
    Body3d::Map claimed;
    // The window from 449.5 to 451.0 contains 450.2, so the precursor can claim the envelope.
    body.process(table, {precursor(1, 100.0, 449.5, 451.0)}, claimed);
    ASSERT_EQ(claimed.isotopeClusters.size(), 1u);
    EXPECT_TRUE(claimed.isotopeClusters[0].enforced);
    // A precursor window over the second isotope only: the envelope is accepted through
    // enforcement, but its monoisotopic m/z lies outside the window, so nobody claims it.
    auto unclaimedBody = configured();
    Body3d::Map unclaimed;
    unclaimedBody.process(table, {precursor(1, 100.0, 451.0, 451.5)}, unclaimed);
    EXPECT_TRUE(unclaimed.isotopeClusters.empty());
    EXPECT_TRUE(unclaimed.precursorAssignments.empty());
}

// Three pools cover reuse, replacement and misuse. In the chunk list the number is the buffer size
// and the flag is true while the buffer is free.
TEST(CustomPool, ReusesHeldBuffersAndReleasesOneSmallerFreeBuffer) {
    CustomPool pool;
    void* a = pool.alloc(100);
    pool.free(a);
    // A request for 50 is served by the free buffer of 100, which keeps its size and is now in
    // use.
    EXPECT_EQ(pool.alloc(50), a);
    EXPECT_EQ(pool.chunks(), (std::vector<std::pair<std::size_t, bool>>{{100, false}}));

    CustomPool growing;
    growing.free(growing.alloc(50));
    // The free buffer of 50 is too small, so it is given up for the new one and a single chunk of
    // 100 remains.
    growing.alloc(100);
    EXPECT_EQ(growing.chunks(), (std::vector<std::pair<std::size_t, bool>>{{100, false}}));

    CustomPool twice;
    void* first = twice.alloc(50);
    void* second = twice.alloc(50);
    // A buffer in use is never handed out again, so the second request gets its own.
    EXPECT_NE(first, second);
    EXPECT_EQ(twice.chunks().size(), 2u);
    twice.free(second);
    EXPECT_EQ(twice.chunks().front(), (std::pair<std::size_t, bool>{50, true}));  // the newer first
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { twice.free(second); }),
              "CustomPool::free: data freed multiple times?");
    // The pointer belongs to the first pool, which still holds it; a pool accepts only its own
    // buffers.
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { twice.free(a); }),
              "CustomPool::free: data not from pool");
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { twice.free(nullptr); }),
              "CustomPool::free: data not from pool");
    // A request for zero bytes still yields a usable, non-null pointer.
    EXPECT_NE(twice.alloc(0), nullptr);
}

// The limit itself is silent; the warning starts with buffer 101 and is repeated for each further
// one.
TEST(CustomPool, WarnsOnStandardOutputAboveOneHundredBuffers) {
    CustomPool pool;
    for (int i = 0; i < 100; ++i) pool.alloc(64);
    // Capturing starts after the first 100 requests, so the expected text covers just the two that
    // go over the limit.
    testing::internal::CaptureStdout();
    pool.alloc(64);
    pool.alloc(64);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CustomPool::alloc: 101 chunks!\nCustomPool::alloc: 102 chunks!\n");
}

// Runs one charge-2 envelope in both polarities and checks that the reported fine-structure peaks
// sit at whole isotope steps from the monoisotopic m/z.
TEST(ResultRecords, FineStructureWindowsAtChargePlusMinusTwo) {
    const LcmsClusterTable table = envelopes({{700.35, 2, 100, 5e4f}});
    for (const char* polarity : {"positive", "negative"}) {
        auto body = configured([&](auto& set) {
            set.setParameterValue("reportFineStructure", true);
            set.setParameterValue("polarity", std::string(polarity));
        });
        Body3d::Map map;
        body.process(table, {}, map);
        ASSERT_EQ(map.isotopeClusters.size(), 1u) << polarity;
        const auto& r = map.isotopeClusters[0];
        // Only the size of the charge is compared, so either sign passes.
        EXPECT_EQ(std::abs(r.charge), 2);
        const auto& mz = r.fineStructure.getColumn<tags::MZ>();
        ASSERT_GE(mz.size(), 3u);
        for (std::size_t i = 0; i < mz.size(); ++i) {
            // Converts the distance to the monoisotopic peak into steps of 0.50125: a peak 1.0025
            // above it gives 2.0. The tolerance of 0.015 in m/z is divided by the same step, which
            // allows about 0.03 steps.
            const double steps = (mz[i] - r.mzMono) / 0.50125;
            EXPECT_NEAR(steps, std::round(steps), 0.015 / 0.50125) << mz[i];
        }
    }
}

// Rebuilds several result hashes by hand, so a change in the mask bits or in the order of
// combining shows up here.
TEST(ResultRecords, HashMaskSelectsTheMembers) {
    const LcmsClusterTable table = envelopes({{650.33, 2, 120, 5e4f}, {720.41, 3, 180, 3e4f}});
    auto body = configured();
    Body3d::Map map;
    body.process(table, {}, map);
    ASSERT_EQ(map.isotopeClusters.size(), 2u);
    // With mask 0 each record contributes a hash of 0 but is still combined, so the result depends
    // on the number of features.
    std::uint64_t countOnly = 0;
    for (int i = 0; i < 2; ++i) hashCombine(countOnly, 0);
    EXPECT_EQ(resultHash(map, 0), countOnly);
    std::uint64_t rows = 0;
    for (const auto& row : *map.clusterRows) hashCombine(rows, rowHash(row));
    std::uint64_t withRows = countOnly;
    hashCombine(withRows, rows);
    // This bit adds the cluster rows: their hashes are combined in table order into one value,
    // which follows the records.
    EXPECT_EQ(resultHash(map, 0x20000), withRows);
    // The two masks differ only in bit 0x10, which must make no difference to this record's hash.
    EXPECT_EQ(recordHash(map.isotopeClusters[0], 0xffffffffu), recordHash(map.isotopeClusters[0], 0xffffffefu));

    // Two members by hand: charge as FNV-1a of its four bytes, m/z by bit pattern.
    std::uint64_t first = 0, second = 0;
    // Charge goes in before m/z. hashCombine is applied step by step, so this order is part of the
    // expected value.
    hashCombine(first, fnv1aHash(map.isotopeClusters[0].charge));
    hashCombine(first, hashValue(map.isotopeClusters[0].mzMono));
    hashCombine(second, fnv1aHash(map.isotopeClusters[1].charge));
    hashCombine(second, hashValue(map.isotopeClusters[1].mzMono));
    std::uint64_t expected = 0;
    hashCombine(expected, first);
    hashCombine(expected, second);
    EXPECT_EQ(resultHash(map, 0x3), expected);

    map.precursorAssignments[5] = {1, 0};
    Body3d::Map swapped = std::move(map);
    // Only the order of the indices under key 5 changes, and the hash must stay the same.
    const auto h = resultHash(swapped, 0x80000);
    swapped.precursorAssignments[5] = {0, 1};
    EXPECT_EQ(resultHash(swapped, 0x80000), h);
}

// Both runs start with a new body and a new map, so nothing carries over that could make the
// hashes agree.
TEST(ResultRecords, ResultHashIsStableAcrossRuns) {
    const LcmsClusterTable table = envelopes({{650.33, 2, 120, 5e4f}});
    std::vector<std::string> hashes;
    for (int run = 0; run < 2; ++run) {
        auto body = configured();
        Body3d::Map map;
        vexo::testing::LogCapture log;
        body.process(table, {}, map);
        // Cutting the line at the label leaves just label and hash, and these can be compared
        // between runs as text.
        const auto lines = linesWith(log, "deisotoping result hash: ");
        ASSERT_EQ(lines.size(), 1u);
        hashes.push_back(lines[0]);
    }
    EXPECT_EQ(hashes[0], hashes[1]);
}

// With deltaPlotting on, the log reports a comparison of two runs. For equal runs both exclusive
// counts are zero and no plot line is written.
TEST(FeatureComparison, EqualRunsFindNothingExclusive) {
    const LcmsClusterTable table = envelopes({{650.33, 2, 120, 5e4f}, {720.41, 3, 180, 3e4f}});
    auto body = configured([](auto& set) { set.setParameterValue("deltaPlotting", true); });
    Body3d::Map map;
    vexo::testing::LogCapture log;
    body.process(table, {}, map);
    EXPECT_EQ(map.isotopeClusters.size(), 2u);
    EXPECT_TRUE(log.has("TRACE", "features in 1: 2"));
    EXPECT_TRUE(log.has("TRACE", "features exclusively found in 1: 0"));
    EXPECT_TRUE(log.has("TRACE", "features exclusively found in 2: 0"));
    EXPECT_EQ(log.count("] vexo.algorithm.LcmsClusterDeisotoping: plot "), 0u);
}

// Eight threads and one later call compete for a single warning, which covers both the concurrent
// and the repeated case.
TEST(PlotStubs, ConcurrentRunsWarnOnceOnStandardError) {
    // A fresh process: earlier tests of this program may have warned already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so a second copy of the warning or other output on
    // standard error would fail the test. The threads are joined before the exit, because
    // destroying a joinable thread would terminate the child process.
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) threads.emplace_back([] { warnPlotsUnavailable(); });
            for (auto& t : threads) t.join();
            warnPlotsUnavailable();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^define PYTHON_ENABLED must be set to enable python plots\n$");
}

}  // namespace
