// Decoding speed of the three integer-array codecs on a 100k-value profile.

#include <vexo/compression/CompressorVLC/compress_vlc.hpp>
#include <vexo/compression/CompressorVariableVLI2/compress_vli2.hpp>
#include <vexo/compression/CompressorZLib/compress_zlib.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

/// A profile-like array: baseline noise, long zero stretches and Gaussian peaks.
std::vector<std::uint32_t> profile(std::size_t n) {
    // The seed is fixed, so each run and each codec gets the same values.
    std::mt19937 rng(42);
    std::vector<double> v(n, 0.0);
    // Blocks of 2000 indices repeat in threes: 0 to 1999 stay zero, 2000 to 5999 get noise of 0 to
    // 19, and 6000 to 7999 are zero again.
    for (std::size_t i = 0; i < n; ++i)
        if ((i / 2000) % 3 != 0) v[i] = rng() % 20;
    // Peaks are added to what is there, so overlapping ones sum up and some land in the zero
    // stretches. n must not be zero, because the centre is drawn modulo n.
    for (int p = 0; p < 400; ++p) {
        const double centre = static_cast<double>(rng() % n), height = 100.0 + rng() % 100000, sigma = 2.0 + rng() % 4;
        // The index is signed because a centre below 20 starts the window at a negative x, which
        // the bounds check then drops.
        for (long x = static_cast<long>(centre) - 20; x <= static_cast<long>(centre) + 20; ++x)
            if (x >= 0 && x < static_cast<long>(n)) v[x] += height * std::exp(-0.5 * std::pow((x - centre) / sigma, 2));
    }
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(std::lround(v[i]));
    return out;
}

template <class Codec>
void decode(benchmark::State& state) {
    const auto values = profile(100000);
    Codec codec;
    unsigned char* out = nullptr;
    unsigned int size = 0;
    // Encoding happens once, before the loop, so only decoding is timed.
    codec.CompressUInt32(values.data(), static_cast<unsigned>(values.size()), &out, &size);
    const std::vector<unsigned char> encoded(out, out + size);
    std::vector<std::uint32_t> decoded;
    for (auto _ : state) {
        codec.DecompressUInt32(encoded, decoded);
        benchmark::DoNotOptimize(decoded.data());
    }
    // kIsRate divides by the elapsed time only, so the values of all iterations are multiplied in
    // here.
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(values.size()) * state.iterations(), benchmark::Counter::kIsRate);
    // Compare with the 400,000 bytes that the 100,000 values take uncompressed.
    state.counters["bytes"] = static_cast<double>(encoded.size());
}

}  // namespace

BENCHMARK(decode<vexo::compression::CompressVLCImpl>)->Name("decode/vlc")->Unit(benchmark::kMicrosecond);
BENCHMARK(decode<vexo::compression::CompressVariableVLI2Impl>)->Name("decode/vli2")->Unit(benchmark::kMicrosecond);
BENCHMARK(decode<vexo::compression::CompressZLibImpl>)->Name("decode/zlib")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
