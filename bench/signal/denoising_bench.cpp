// Throughput of the LC-MS online denoising: 1,000 spectra of 500 peaks through
// submit and finalProcessing. items_per_second counts submitted peaks.
#include "vexo/algorithm/denoising/lcms_online_denoising.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

using namespace vexo::algorithm;

namespace {

// These two sizes also scale the item count and the kept fraction, so changing them keeps both
// figures consistent.
constexpr int kSpectra = 1000;
constexpr int kPeaks = 500;

std::vector<PeakList> makeSpectra() {
    // The fixed seed gives the same spectra in every run, which keeps results comparable.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> noiseMz(100.0, 1500.0);
    std::uniform_real_distribution<double> jitter(-0.002, 0.002);
    std::uniform_real_distribution<float> noiseIntensity(1.0f, 100.0f);
    std::vector<PeakList> spectra;
    spectra.reserve(kSpectra);
    std::vector<std::pair<double, float>> peaks;
    for (int s = 0; s < kSpectra; ++s) {
        peaks.clear();
        // The 100 stable peaks lie at 150, 163, up to 1437, each moved by at most 0.002 between
        // spectra. Their intensity of 1000 is well above the noise, which stays below about 100.
        for (int k = 0; k < 100; ++k) peaks.emplace_back(150.0 + 13.0 * k + jitter(rng), 1000.0f);  // stable
        for (int k = 100; k < kPeaks; ++k) peaks.emplace_back(noiseMz(rng), noiseIntensity(rng));
        // Pairs sort by m/z first, so each intensity moves with its m/z and the list is written in
        // ascending order.
        std::sort(peaks.begin(), peaks.end());
        PeakList p;
        p.reserve(kPeaks);
        for (const auto& [mz, i] : peaks) p.push_back(mz, mz * 100.0, i);
        spectra.push_back(std::move(p));
    }
    return spectra;
}

void BM_LcmsOnlineDenoising(benchmark::State& state) {
    const auto spectra = makeSpectra();
    using PeaksOut = std::back_insert_iterator<std::vector<PeakList>>;
    using RtOut = std::back_insert_iterator<std::vector<float>>;
    using NoiseOut = std::back_insert_iterator<std::vector<NoiseIntensityDistributionProperties>>;
    std::size_t kept = 0;
    for (auto _ : state) {
        // Outputs and denoiser are rebuilt in each iteration, because the inserters append and the
        // denoiser would otherwise continue from the previous pass.
        std::vector<PeakList> out;
        std::vector<float> rts;
        std::vector<NoiseIntensityDistributionProperties> noise;
        LCMSOnlineDenoising<PeakList, float, PeaksOut, RtOut, NoiseOut> denoiser(
            vexo::logging::Logger::getLogger("vexo.algorithm.LcmsOnlineDenoising"), 2, 8.0, 2.0, 0.02,
            std::back_inserter(out), std::back_inserter(rts), std::back_inserter(noise));
        for (int s = 0; s < kSpectra; ++s) denoiser.submit(spectra[s], static_cast<float>(s));
        // Must follow the last submit and precede the counting of the output.
        denoiser.finalProcessing();
        // Reset so that the counter describes one pass. If exactly the stable peaks survived, the
        // fraction would be 100 / 500 = 0.2.
        kept = 0;
        for (const auto& p : out) kept += p.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSpectra * kPeaks);
    state.counters["kept_fraction"] = static_cast<double>(kept) / (kSpectra * kPeaks);
}
BENCHMARK(BM_LcmsOnlineDenoising)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
