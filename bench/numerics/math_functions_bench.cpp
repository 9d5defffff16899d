// Evaluation rates of function objects and FFT round-trip rates.
#include "vexo/fft/fft.hpp"
#include "vexo/math/cfunction.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using vexo::math::CFunction;

// Times function objects, called one value at a time or on a whole vector, and a forward plus
// backward FFT. The registered argument is the strategy number, from which this function builds
// the object before the timed loop starts, so set-up is not measured. A number without a case
// returns an object on which Init was not called, so registering a new strategy means adding a
// case here too.
CFunction makeFunction(int strategy) {
    CFunction f;
    switch (strategy) {
        case 2:
        case 7: {
            std::vector<double> x, y;
            for (int i = 0; i < 1000; ++i) {
                x.push_back(i);
                y.push_back(std::sin(i * 0.01));
            }
            f.Init(strategy, x, y);
            break;
        }
        case 4: f.Init(4, {0, 1000}, {1.0, 1e-3, 1e-7, 1e-12}); break;
        case 6: f.Init(6, {1, 1e6}, {0.1, 1.0, 1e-4, 1e-9}, {0, 1, 1, 2}); break;
        case 9: f.Init(9, {100, 900, 1e-3}, {0.01, 1.00001, 1e-8}); break;
        default: break;
    }
    return f;
}

// Follows the 1e6 passed to Init for strategy 6; a strategy built over another range needs its own
// end here.
double domainEnd(int strategy) { return strategy == 6 ? 1e6 : 1000.0; }

void BM_Single(benchmark::State& state) {
    const int strategy = static_cast<int>(state.range(0));
    const CFunction f = makeFunction(strategy);
    const double end = domainEnd(strategy);
    double x = 0.5, sum = 0.0;
    for (auto _ : state) {
        sum += f(x, 1);
        x += 0.37;
        // Wraps before x leaves the domain: with an end of 1000 the 2702nd value is 999.87, the
        // next would be 1000.24, so x returns to 0.5.
        if (x > end) x = 0.5;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_Vector(benchmark::State& state) {
    const int strategy = static_cast<int>(state.range(0));
    const CFunction f = makeFunction(strategy);
    const double end = domainEnd(strategy);
    std::vector<double> xs(100000), ys;
    // The factor 0.999 leaves room for the 0.5 offset: for an end of 1000 the last input is about
    // 999.49.
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = 0.5 + end * 0.999 * i / xs.size();
    for (auto _ : state) {
        f(xs, ys);
        benchmark::DoNotOptimize(ys.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}

void BM_Ascending(benchmark::State& state) {
    const int strategy = static_cast<int>(state.range(0));
    const CFunction f = makeFunction(strategy);
    std::vector<double> xs(100000);
    // Stays below 999, the last tabulated x. Steps of 0.00999 put about 100 successive inputs
    // between two neighbouring table points.
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = 999.0 * i / xs.size();
    for (auto _ : state) {
        double sum = 0.0;
        for (double x : xs) sum += f(x, 1);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}

void BM_FftRoundTrip(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<double> in(n), re, im, out;
    // Multiplying by 0.001 first makes the whole product a double, so i * i is not formed as an
    // integer.
    for (std::size_t i = 0; i < n; ++i) in[i] = std::sin(0.001 * i * i);
    vexo::fft::FFTmkl<double> fft;
    for (auto _ : state) {
        fft.forward(in, re, im);
        fft.backward(re, im, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Single)->ArgName("strategy")->Arg(4)->Arg(6)->Arg(9);
BENCHMARK(BM_Vector)->ArgName("strategy")->Arg(4)->Arg(6)->Arg(9);
BENCHMARK(BM_Ascending)->ArgName("strategy")->Arg(2)->Arg(7);
BENCHMARK(BM_FftRoundTrip)->ArgName("n")->Arg(1024)->Arg(65536);

BENCHMARK_MAIN();
