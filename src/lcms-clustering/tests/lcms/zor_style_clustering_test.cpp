// Peak tracing through consecutive spectra: windows, seeds, missing spectra, batches.
#include "vexo/algorithm/lcms-clustering/zor_style_clustering.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

using namespace vexo::algorithm::clustering;
using Tracing = ZorStyleClustering<EmptyAttributeType>;
using Spectrum = Tracing::Spectrum;

namespace {

Spectrum spectrum(std::vector<std::pair<double, float>> peaks, float rt = 0.0f) {
    Spectrum s;
    s.retentionTime = rt;
    for (const auto& [mz, intensity] : peaks) {
        s.mz.push_back(mz);
        s.intensity.push_back(intensity);
    }
    s.attribute.resize(s.mz.size());
    return s;
}

/// Runs the tracing over the spectra; returns every batch the sink received.
std::vector<Tracing::Batch> trace(std::deque<Spectrum> spectra, double tolerance, std::uint64_t minClusterSize,
                                  std::uint64_t maxMissing = 1) {
    std::vector<Tracing::Batch> batches;
    Tracing tracing;
    tracing.run([tolerance](double) { return tolerance; }, minClusterSize, maxMissing,
                [&]() -> std::unique_ptr<Spectrum> {
                    if (spectra.empty()) return nullptr;
                    auto s = std::make_unique<Spectrum>(std::move(spectra.front()));
                    spectra.pop_front();
                    return s;
                },
                [&](Tracing::Batch&& b) { batches.push_back(std::move(b)); });
    return batches;
}

std::vector<Tracing::Cluster> all(const std::vector<Tracing::Batch>& batches) {
    std::vector<Tracing::Cluster> clusters;
    for (const auto& b : batches) clusters.insert(clusters.end(), b.begin(), b.end());
    return clusters;
}

}  // namespace

TEST(ZorStyleClustering, SinkCallsAndBatches) {
    // No spectrum: one empty batch.
    auto batches = trace({}, 0.01, 1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].empty());
    // One spectrum, seeds of one peak: nothing reaches minClusterSize 2; one call at the end.
    batches = trace({spectrum({{100.0, 5}, {200.0, 6}})}, 0.01, 2);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].empty());
    // With minClusterSize 1 the final flush passes both on, the most intense seed first.
    batches = trace({spectrum({{100.0, 5}, {200.0, 6}})}, 0.01, 1);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_EQ(batches[0][0][0].mz, 200.0);
    // Three spectra: a call before the second and third spectrum and one at the end.
    batches = trace({spectrum({{100.0, 5}}), spectrum({{100.001, 5}}), spectrum({{100.002, 5}})}, 0.01, 1);
    ASSERT_EQ(batches.size(), 3u);
    const auto clusters = all(batches);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].size(), 3u);
    EXPECT_EQ(clusters[0][2].spectrumIndex, 2u);
}

TEST(ZorStyleClustering, MatchingWindowIsHalfOpen) {
    // The cluster's mean is 500; with t = 0.25 the window is [499.75, 500.25).
    struct Case {
        double mz;
        bool joins;
    };
    for (const Case c : {Case{500.25, false}, Case{499.75, true}, Case{500.2, true}}) {
        const auto clusters = all(trace({spectrum({{500.0, 10}}), spectrum({{c.mz, 10}})}, 0.25, 1));
        ASSERT_EQ(clusters.size(), c.joins ? 1u : 2u) << c.mz;
        if (c.joins) {
            EXPECT_EQ(clusters[0][1].mz, c.mz);
        }
    }
}

TEST(ZorStyleClustering, MostIntenseFreePeakJoinsAndUsesUpTheWindow) {
    // Equal intensities: the lower m/z joins; the other, inside the window, starts nothing.
    auto clusters = all(trace({spectrum({{500.0, 10}}), spectrum({{499.9, 7}, {500.1, 7}})}, 0.25, 1));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0][1].mz, 499.9);
    // A higher intensity wins over a lower m/z.
    clusters = all(trace({spectrum({{500.0, 10}}), spectrum({{499.9, 7}, {500.1, 8}})}, 0.25, 1));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0][1].mz, 500.1);
    // The older cluster chooses first: the younger one finds its window used up.
    clusters = all(trace({spectrum({{500.0, 10}, {500.3, 1}}), spectrum({{500.2, 9}})}, 0.25, 1));
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0][0].mz, 500.0);
    EXPECT_EQ(clusters[0].size(), 2u);
    EXPECT_EQ(clusters[1].size(), 1u);
}

TEST(ZorStyleClustering, SeedRangeIncludesBothEnds) {
    // Two peaks 0.008 apart with tolerance 0.01: one cluster; 0.012 apart: two.
    EXPECT_EQ(all(trace({spectrum({{500.0, 5}, {500.008, 9}})}, 0.01, 1)).size(), 1u);
    EXPECT_EQ(all(trace({spectrum({{500.0, 5}, {500.012, 9}})}, 0.01, 1)).size(), 2u);
    // Exactly at the tolerance (binary-exact values) is still in the range.
    EXPECT_EQ(all(trace({spectrum({{500.0, 5}, {500.25, 9}})}, 0.25, 1)).size(), 1u);
}

TEST(ZorStyleClustering, OneMissingSpectrumIsBridgedTwoAreNot) {
    const auto empty = [] { return spectrum({}); };
    // Last peak in spectrum 0, next in spectrum 2 (i - 2): one cluster.
    auto clusters = all(trace({spectrum({{500.0, 5}}), empty(), spectrum({{500.0, 5}})}, 0.01, 1, 1));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].size(), 2u);
    // Last peak in spectrum 0, next in spectrum 3 (i - 3): finished before spectrum 3.
    std::vector<Tracing::Batch> batches =
        trace({spectrum({{500.0, 5}}), empty(), empty(), spectrum({{500.0, 5}})}, 0.01, 1, 1);
    ASSERT_EQ(batches.size(), 4u);
    ASSERT_EQ(batches[2].size(), 1u);  // the call before spectrum 3
    EXPECT_EQ(batches[2][0].size(), 1u);
    EXPECT_EQ(all(batches).size(), 2u);
}

TEST(ZorStyleClustering, FinishedCountOnlyGrows) {
    vexo::testing::LogCapture log;
    std::deque<Spectrum> spectra;
    for (int i = 0; i < 12; ++i) {
        // A new compound every third spectrum, each seen in three spectra.
        spectra.push_back(spectrum({{400.0 + 10 * (i / 3), 5}}));
    }
    const auto clusters = all(trace(spectra, 0.01, 1, 0));
    EXPECT_EQ(clusters.size(), 4u);
    std::vector<long> counts;
    const std::string key = " number of finished clusters = ";
    for (const auto& line : log.lines()) {
        const auto at = line.find(key);
        if (at != std::string::npos) counts.push_back(std::stol(line.substr(at + key.size())));
    }
    ASSERT_EQ(counts.size(), 12u);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.back(), 4);
    EXPECT_GT(log.count("startNewClusters2() made 1 new clusters."), 0u);
}

TEST(ZorStyleClustering, SourceExceptionLeavesAtOnce) {
    Tracing tracing;
    int sinkCalls = 0;
    int served = 0;
    EXPECT_THROW(tracing.run([](double) { return 0.01; }, 1, 1,
                             [&]() -> std::unique_ptr<Spectrum> {
                                 if (served++ == 2) throw std::runtime_error("stop");
                                 return std::make_unique<Spectrum>(spectrum({{500.0, 5}}));
                             },
                             [&](Tracing::Batch&&) { ++sinkCalls; }),
                 std::runtime_error);
    EXPECT_EQ(sinkCalls, 1);
    EXPECT_TRUE(tracing.openClusters().empty());
    EXPECT_THROW(tracing.run(
                     {}, 1, 1,
                     [] {
                         return std::make_unique<Spectrum>(spectrum({{1.0, 1}}));
                     },
                     [](Tracing::Batch&&) {}),
                 std::bad_function_call);
}
