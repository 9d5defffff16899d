// Throughput of frame merging, accumulation with consolidation, and the sum peak
// finder. items_per_second counts input entries (merging) or profile positions
// (peak finding).
#include "vexo/algorithm/process-frames/frame_merging.hpp"
#include "vexo/algorithm/process-frames/sum_peak_finder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

using namespace vexo::algorithm;

namespace {

constexpr int kFrames = 20;
constexpr int kScans = 900;
constexpr int kEntries = 200;

/// Frames of kScans scans with kEntries ascending indices each, drawn from a
/// 400,000-wide index axis so that frames share some indices.
std::vector<Frame> makeFrames(unsigned seed) {
    // Callers pass different seeds, so the merge and the accumulation work on different but
    // reproducible data.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> index(0, 399999);
    std::uniform_int_distribution<int> intensity(1, 200);
    std::vector<Frame> frames(kFrames);
    std::vector<int> idx(kEntries);
    for (auto& f : frames) {
        for (int s = 0; s < kScans; ++s) {
            // Integer division rounds down to a multiple of 4, for example 399,999 to 399,996.
            // That leaves 100,000 possible values, so different frames meet on the same index more
            // often. One scan can also draw an index twice.
            for (auto& i : idx) i = index(rng) / 4 * 4;
            std::sort(idx.begin(), idx.end());
            // Each scan is written between a start and a finish call: start takes the capacity and
            // hands out the index and intensity destinations, finish takes the number of entries
            // written. Here both numbers are equal.
            auto [wi, wv] = f.startWriteScan(kEntries);
            for (int k = 0; k < kEntries; ++k) {
                wi[k] = idx[k];
                wv[k] = intensity(rng);
            }
            f.finishWriteScan(kEntries);
        }
    }
    return frames;
}

void BM_MergeFrames(benchmark::State& state) {
    const auto frames = makeFrames(1);
    const std::vector<double> scaling(kFrames, 1.0);
    MergeFrames merger;
    Frame out;
    for (auto _ : state) {
        // The merge changes its input, so each iteration needs a fresh copy, and the pause keeps
        // the copying out of the measurement.
        state.PauseTiming();
        auto input = frames;  // scaled in place by the merge
        state.ResumeTiming();
        merger.mergeFrames(input, out, scaling, true);
        benchmark::DoNotOptimize(out.value.data());
    }
    // One iteration handles 20 * 900 * 200 = 3,600,000 entries.
    state.SetItemsProcessed(state.iterations() * kFrames * kScans * kEntries);
}
BENCHMARK(BM_MergeFrames)->Unit(benchmark::kMillisecond);

void BM_AddFramesAndConsolidate(benchmark::State& state) {
    const auto frames = makeFrames(2);
    Frame scratch;
    for (auto _ : state) {
        // A new accumulator per iteration keeps sums from carrying over. The frames are passed as
        // const, so no copy is needed here.
        FrameAccumulator acc;
        for (const auto& f : frames) acc.addFrames(f, 1.0, 1.0);
        acc.consolidateFramePeaks(scratch, true, 0);
        benchmark::DoNotOptimize(scratch.value.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames * kScans * kEntries);
}
BENCHMARK(BM_AddFramesAndConsolidate)->Unit(benchmark::kMillisecond);

void BM_FindPeaks(benchmark::State& state) {
    // 100,000 positions from index 20,000 on: Gaussian-like peaks every 60 positions on noise.
    constexpr std::size_t kPositions = 100000;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> noise(0, 5);
    std::vector<int> profile(kPositions);
    for (std::size_t i = 0; i < kPositions; ++i) {
        // The offset runs from -30 to 29, with the top at i % 60 == 30. The bump gives 1000 at
        // offset 0, 606 at 2 and 135 at 4, and truncates to 0 from 8 on, leaving only noise
        // between peaks.
        const double d = static_cast<double>(i % 60) - 30.0;
        profile[i] = noise(rng) + static_cast<int>(1000.0 * std::exp(-d * d / 8.0));
    }
    SumPeakFinder finder(0.0, 0.0, 1.0, 20000.0);
    std::vector<double> positions;
    std::vector<float> intensities;
    for (auto _ : state) {
        // The inserters append, so both vectors are emptied first. After the loop they hold the
        // result of the last pass, which the peaks counter reports; the profile contains 1,667
        // bumps.
        positions.clear();
        intensities.clear();
        finder.findPeaks(profile, 20000, std::back_inserter(positions), std::back_inserter(intensities));
        benchmark::DoNotOptimize(positions.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPositions));
    state.counters["peaks"] = static_cast<double>(positions.size());
}
BENCHMARK(BM_FindPeaks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
