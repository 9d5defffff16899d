// Charge deconvolution rates (spectra/s, peaks/s) on generated MS/MS spectra of
// 200, 2,000 and 10,000 peaks.
#include "vexo/algorithm/ms-deconvolution/msdeconvolution.hpp"
#include "vexo/algorithm/ms-deconvolution/testing/spectrum_generator.hpp"

#include <benchmark/benchmark.h>

#include <boost/icl/continuous_interval.hpp>
#include <boost/icl/discrete_interval.hpp>

#include <random>
#include <vector>

namespace {

using namespace vexo::algorithm;
namespace gen = vexo::algorithm::testing;

/// About `peaks` peaks: one compound per 40 peaks (charges 1-4, 500-4000 Da), the rest noise.
MsmsPeaklist spectrumOf(std::size_t peaks, std::uint64_t seed) {
    // The seed drives the compounds here and the generator through spec.seed, so a pair of size
    // and seed gives the same spectrum again.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> mass(500.0, 4000.0);
    std::uniform_int_distribution<int> charge(1, 4);
    std::uniform_real_distribution<double> intensity(300.0, 30000.0);
    gen::SpectrumSpec spec;
    std::size_t compoundPeaks = 0;
    // 200 peaks give 5 compounds and 10,000 give 250. With fewer than 40 peaks there are none and
    // the spectrum is all noise.
    for (std::size_t i = 0; i < peaks / 40; ++i) {
        // Braces evaluate from left to right, so mass, charge and intensity are drawn in a fixed
        // order.
        gen::CompoundSpec c{mass(rng), {charge(rng)}, intensity(rng), {}};
        compoundPeaks += gen::averagineEnvelope(c.neutralMass, spec.minRelative).size();
        spec.compounds.push_back(c);
    }
    // The envelopes are counted first and noise fills the rest: 5 envelopes of 8 peaks in a
    // spectrum of 200 leave 160. The comparison keeps the unsigned subtraction from wrapping when
    // the envelopes alone exceed the target.
    spec.noisePeaks = peaks > compoundPeaks ? peaks - compoundPeaks : 0;
    spec.noiseMaxMz = 2500.0;
    spec.seed = seed;
    return gen::generateSpectrum(spec).peaks;
}

MsDeconvolutionParameters parameters() {
    MsDeconvolutionParameters p;
    p.adductMz = 1.00782503207;
    p.adductName = "+H";
    // The upper end is close to the largest double, so in practice no mass is cut off.
    p.massRange = boost::icl::continuous_interval<double>::right_open(0.0, 1e308);
    p.chargeRange = boost::icl::discrete_interval<int>::right_open(1, 4);
    p.relativeAbundanceThreshold = 0.01;
    p.peakWidth = {PeakWidthBehavior::constantResolution, 20000.0};
    p.setInstrumentType(InstrumentType::oTOF);
    return p;
}

void BM_Deconvolution(benchmark::State& state) {
    const auto peaks = static_cast<std::size_t>(state.range(0));
    std::vector<MsmsPeaklist> spectra;
    // Eight spectra with seeds 1 to 8 are made before timing, so the result does not hang on a
    // single one.
    for (std::uint64_t s = 1; s <= 8; ++s) spectra.push_back(spectrumOf(peaks, s));
    const auto p = parameters();
    MsDeconvolution<MsmsPeaklist> body;
    std::size_t i = 0;
    std::size_t processed = 0;
    for (auto _ : state) {
        // Takes the spectra in turn; the tenth iteration uses index 1 again.
        const auto& spectrum = spectra[i++ % spectra.size()];
        // The list is new for each spectrum, while body is kept over all iterations.
        MsDeconvolutionCompoundList list;
        body.process(spectrum, p, list);
        benchmark::DoNotOptimize(list.compounds.data());
        // Peak counts are only about the requested size, so the real sizes are summed for the
        // peaks/s counter.
        processed += spectrum.size();
    }
    // One spectrum is processed per iteration, so the iteration count is the number of spectra.
    state.counters["spectra/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Deconvolution)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
