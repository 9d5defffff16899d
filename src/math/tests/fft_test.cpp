/*
 * Compares the transforms with a directly summed Fourier series and follows the descriptor cache
 * through its counters. Since the transforms are unscaled, each round trip is expected to return n
 * times its input. The cache tests read the handler inside an FFTmkl object or drive one of their
 * own, and the last test runs separate objects on several threads.
 */
#include "vexo/fft/fft.hpp"
#include "vexo/math/vendor_kit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace {

using vexo::fft::DescriptorHandler;
using vexo::fft::FFTmkl;
using Complex = std::complex<double>;

// A fixed formula instead of random numbers, so that each run sees the same data.
std::vector<double> testSignal(std::size_t n, double seed) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(seed * (i + 1)) + 0.25 * std::cos(3.0 * i);
    return v;
}

std::vector<Complex> naiveDft(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        Complex sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // The factor repeats with period n, so j * k is reduced first: for n = 1000 and j = k
            // = 999, 998001 becomes 1. The angle stays within one turn, where sine and cosine lose
            // less accuracy.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / n;
            sum += x[j] * Complex(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

TEST(FFTmkl, ImpulseForwardAndBackward) {
    FFTmkl<double> fft;
    std::vector<Complex> spectrum;
    // A single 1 at index 0 has a spectrum of all ones. Transforming back sums these four ones at
    // index 0 and cancels them elsewhere, giving 4, 0, 0, 0.
    fft.forward(std::vector<double>{1, 0, 0, 0}, spectrum);
    ASSERT_EQ(spectrum.size(), 4u);
    for (const auto& c : spectrum) EXPECT_EQ(c, Complex(1.0, 0.0));

    std::vector<double> out;
    fft.backward(spectrum, out);
    EXPECT_EQ(out, (std::vector<double>{4, 0, 0, 0}));
    // The complex vector holds the backward result, not its input.
    EXPECT_EQ(spectrum[0], Complex(4.0, 0.0));
    EXPECT_EQ(spectrum[1], Complex(0.0, 0.0));
}

TEST(FFTmkl, MatchesNaiveDftInAllForms) {
    for (std::size_t n : {7u, 1000u}) {
        const auto x = testSignal(n, 0.37);
        const auto expected = naiveDft(x);
        double scale = 0.0;
        // The largest magnitude in the spectrum sets the tolerance, since rounding errors grow
        // with the size of the sums and small bins would fail a purely relative check.
        for (const auto& c : expected) scale = std::max(scale, std::abs(c));

        FFTmkl<double> fft;
        std::vector<double> re, im;
        fft.forward(x, re, im);
        ASSERT_EQ(re.size(), n);
        ASSERT_EQ(im.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(re[k], expected[k].real(), 1e-9 * scale) << n << " " << k;
            EXPECT_NEAR(im[k], expected[k].imag(), 1e-9 * scale) << n << " " << k;
        }
        std::vector<double> back;
        fft.backward(re, im, back);
        ASSERT_EQ(back.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], n * x[i], 1e-9 * n);
    }
}

TEST(FFTmkl, LargeLengthRoundTrip) {
    // Above the 65536 limit, so the handler uses its single large slot instead of a map.
    const std::size_t n = 70000;
    const auto x = testSignal(n, 0.11);
    FFTmkl<double> fft;
    std::vector<Complex> spectrum;
    fft.forward(x.data(), spectrum, n);
    std::vector<double> back(n);
    fft.backward(spectrum, back.data(), n);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(back[i] / n - x[i]));
    EXPECT_LT(worst, 1e-10);
}

TEST(DescriptorHandler, CachesSmallLengthsAndKeepsOneLargeDescriptor) {
    // The counters are totals expected after the step's transform, not changes made by it.
    struct Step {
        std::size_t length;
        std::size_t created, freed, cached;
    };
    // Small lengths accumulate, so going back to 1024 creates nothing. Large ones replace each
    // other: 80000 frees the descriptor for 70000, and returning to 70000 must create a third.
    const std::vector<std::vector<Step>> scenarios = {
        {{1024, 1, 0, 1}, {1024, 1, 0, 1}},
        {{1024, 1, 0, 1}, {2048, 2, 0, 2}, {1024, 2, 0, 2}},
        {{70000, 1, 0, 1}, {70000, 1, 0, 1}, {80000, 2, 1, 1}, {70000, 3, 2, 1}},
    };
    for (const auto& steps : scenarios) {
        FFTmkl<double> fft;
        std::vector<Complex> out;
        for (const auto& s : steps) {
            fft.forward(testSignal(s.length, 1.0), out);
            const DescriptorHandler& h = fft.descriptorHandler();
            EXPECT_EQ(h.createdCount(), s.created) << s.length;
            EXPECT_EQ(h.freedCount(), s.freed) << s.length;
            EXPECT_EQ(h.cachedCount(), s.cached) << s.length;
        }
    }
}

TEST(DescriptorHandler, PrecisionsAreCachedSeparately) {
    DescriptorHandler h;
    auto* d1 = h.getDescriptor(64, vexo::math::kit::DftPrecision::Double);
    auto* s1 = h.getDescriptor(64, vexo::math::kit::DftPrecision::Single);
    EXPECT_NE(d1, s1);
    EXPECT_EQ(h.getDescriptor(64, vexo::math::kit::DftPrecision::Double), d1);
    EXPECT_EQ(h.createdCount(), 2u);
}

TEST(FFTmkl, RejectsBadBuffersAndLengths) {
    FFTmkl<double> fft;
    std::vector<double> out{42.0};
    try {
        // The real part has 3 values and the imaginary part 2, so the call must be refused before
        // a transform is attempted.
        fft.backward(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2}, out);
        FAIL() << "short imaginary part accepted";
    } catch (const std::invalid_argument& e) {
        // rfind with start position 0 can only match at the beginning, so this tests the prefix
        // and leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("FFTmkl::backward(...): ", 0), 0u) << e.what();
    }
    std::vector<Complex> data(2);
    std::vector<double> sink(5);
    EXPECT_THROW(fft.backward(data, sink.data(), 5), std::invalid_argument);

    std::vector<Complex> spectrum;
    try {
        // With n = 0 the null pointer is not read; the failure comes from the request for a
        // descriptor of length 0.
        fft.forward(nullptr, spectrum, 0);
        FAIL() << "length 0 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("DescriptorHandler::getDescriptor(...): ", 0), 0u);
    }
    // The two backward calls throw before they reach the handler, and the failed length 0 must not
    // leave an entry in the cache.
    EXPECT_EQ(fft.descriptorHandler().cachedCount(), 0u);
}

TEST(FFTmkl, IndependentInstancesOnFourThreads) {
    const auto x = testSignal(4096, 0.5);
    std::vector<double> reference;
    {
        FFTmkl<double> fft;
        std::vector<double> re, im;
        fft.forward(x, re, im);
        fft.backward(re, im, reference);
    }
    // Sized before the threads start, so each thread writes its own element and the outer vector
    // never reallocates.
    std::vector<std::vector<double>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the shared signal is only
        // read.
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep) {
                FFTmkl<double> fft;  // plans are created concurrently
                std::vector<double> re, im;
                fft.forward(x, re, im);
                fft.backward(re, im, results[t]);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Read after all threads have joined. The comparison is exact, so plans created at the same
    // time must give the same values as the one made alone.
    for (const auto& r : results) EXPECT_EQ(r, reference);
}

}  // namespace
