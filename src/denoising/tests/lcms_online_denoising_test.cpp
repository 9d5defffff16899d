/*
 * Runs the denoiser on generated series and checks what arrives in three output vectors. A
 * recording logger exposes which branch was taken, so the emission schedule can be checked as well
 * as the peaks. Most tests use two neighbours on each side, which makes 5 spectra the first point
 * of output and 7 the shortest series that reaches the isolation test. Generated peaks carry their
 * origin in their intensity, which lets the tests tell stable peaks from noise afterwards.
 */
#include "vexo/algorithm/denoising/lcms_online_denoising.hpp"

#include "test_peaklist.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <vector>

using namespace vexo::algorithm;
using TestList = denoising_test::PeakList;
using denoising_test::RecordingLogger;

namespace {

using PeaksOut = std::back_insert_iterator<std::vector<TestList>>;
using RtOut = std::back_insert_iterator<std::vector<float>>;
using NoiseOut = std::back_insert_iterator<std::vector<NoiseIntensityDistributionProperties>>;
using Denoiser = LCMSOnlineDenoising<TestList, float, PeaksOut, RtOut, NoiseOut, RecordingLogger>;

struct Outputs {
    std::vector<TestList> peaks;
    std::vector<float> rts;
    std::vector<NoiseIntensityDistributionProperties> noise;
};

// The back inserters point at the vectors in `out`, so `out` is declared before `denoiser` and a
// Fixture must stay where it was built. Copying one would leave the copy writing into the first
// object's vectors.
struct Fixture {
    RecordingLogger logger;
    Outputs out;
    Denoiser denoiser;
    explicit Fixture(std::uint32_t n = 2)
        : denoiser(logger, n, 8.0, 2.0, 0.02, std::back_inserter(out.peaks), std::back_inserter(out.rts),
                   std::back_inserter(out.noise)) {}
};

/// Spectrum s: `stable` peaks at fixed m/z, one peak isolated in m/z (appears in
/// this spectrum only, but is real against a dense noise background), and noise.
std::vector<TestList> makeSeries(int count, unsigned seed, int stable = 20, int noisePeaks = 200) {
    // A fixed seed gives the same series on each run with the same library.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noiseMz(150.0, 750.0);
    std::uniform_real_distribution<double> jitter(-0.001, 0.001);
    std::uniform_real_distribution<double> noiseIntensity(1.0, 100.0);
    std::vector<TestList> series;
    for (int s = 0; s < count; ++s) {
        std::vector<std::pair<double, float>> peaks;
        // With the default 20 peaks these lie at 200, 225, ..., 675, each moved by at most 0.001.
        // Intensities start at 1000 while noise stays at or below 100, so the two groups never
        // overlap.
        for (int k = 0; k < stable; ++k) peaks.emplace_back(200.0 + 25.0 * k + jitter(rng), 1000.0f + k);
        for (int k = 0; k < noisePeaks; ++k) peaks.emplace_back(noiseMz(rng), static_cast<float>(noiseIntensity(rng)));
        // The denoiser needs ascending m/z, and the peaks were added in two unsorted groups.
        std::sort(peaks.begin(), peaks.end());
        TestList p;
        for (const auto& [m, i] : peaks) p.add(m, i);
        series.push_back(std::move(p));
    }
    return series;
}

}  // namespace

TEST(LCMSOnlineDenoising, OneOutputPerSpectrumInOrderForEveryLength) {
    const auto series = makeSeries(10, 7, 5, 30);
    // With n = 2 these lengths cover an empty series, series too short for any test (1 to 4),
    // series whose waiting spectra are emitted whole (5 and 6), and series long enough for the
    // isolation test (7 and more).
    for (int S = 0; S <= 10; ++S) {
        SCOPED_TRACE(S);
        Fixture f;
        for (int s = 0; s < S; ++s) f.denoiser.submit(series[s], 10.0f * s);
        f.denoiser.finalProcessing();
        ASSERT_EQ(f.out.peaks.size(), static_cast<std::size_t>(S));
        ASSERT_EQ(f.out.rts.size(), static_cast<std::size_t>(S));
        ASSERT_EQ(f.out.noise.size(), static_cast<std::size_t>(S));
        for (int s = 0; s < S; ++s) {
            EXPECT_EQ(f.out.rts[s], 10.0f * s);
            // every emitted peak comes from the spectrum at the same place
            for (std::size_t r = 0; r < f.out.peaks[s].mz.size(); ++r) {
                EXPECT_TRUE(std::binary_search(series[s].mz.begin(), series[s].mz.end(), f.out.peaks[s].mz[r]));
            }
        }
        EXPECT_EQ(f.denoiser.emittedSpectra(), 0u);  // reinitialised
    }
}

TEST(LCMSOnlineDenoising, ShortSeriesComeOutUnchanged) {
    const auto series = makeSeries(4, 3);
    Fixture f;
    // Four spectra stay below 2n+1 = 5, so no peak is tested and finalProcessing emits them whole.
    for (int s = 0; s < 4; ++s) f.denoiser.submit(series[s], static_cast<float>(s));
    EXPECT_TRUE(f.out.peaks.empty());  // nothing before 2n+1 spectra
    f.denoiser.finalProcessing();
    ASSERT_EQ(f.out.peaks.size(), 4u);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(f.out.peaks[s], series[s]);
    EXPECT_EQ(f.logger.count("case 1"), 4u);
}

TEST(LCMSOnlineDenoising, EmissionScheduleOfSevenSpectra) {
    const auto series = makeSeries(7, 11);
    Fixture f;
    // The fifth submission tests s0, s1 and s2. The first two go out at once, while s2 waits for
    // the row lists of s3 and s4.
    for (int s = 0; s < 5; ++s) f.denoiser.submit(series[s], static_cast<float>(s));
    EXPECT_EQ(f.out.peaks.size(), 2u);  // s0, s1 at the fifth submission
    f.denoiser.submit(series[5], 5.0f);
    EXPECT_EQ(f.out.peaks.size(), 2u);
    f.denoiser.submit(series[6], 6.0f);
    EXPECT_EQ(f.out.peaks.size(), 3u);  // s2 after its isolation analysis
    // Four spectra, s3 to s6, are still waiting and leave through the final branch without an
    // isolation test.
    f.denoiser.finalProcessing();
    EXPECT_EQ(f.out.peaks.size(), 7u);
    EXPECT_EQ(f.logger.count("SFIA case 4"), 1u);
    EXPECT_EQ(f.logger.count("SFIA case 2"), 4u);
    // The four "SFIA case 2" messages must not count here, so this expectation relies on
    // whole-message matching.
    EXPECT_EQ(f.logger.count("case 2"), 1u);
    // The sixth and seventh submissions.
    EXPECT_EQ(f.logger.count("case 3"), 2u);
    // every stable peak survives everywhere; most noise goes
    for (const auto& p : f.out.peaks) EXPECT_GE(p.mz.size(), 20u);
}

TEST(LCMSOnlineDenoising, IsolationDropsPeaksWithoutNeighbourPartner) {
    // Every spectrum: a comb of peaks at 400, 402, ..., 600 (real everywhere) and one
    // peak near 501 whose position wanders by a few hundredths. Against the comb its
    // partners stand out (non-random), but none lies within the isolation tolerance
    // 0.02 in s2's neighbours. In a series of 7 only s2 is isolation-tested, so only
    // s2 loses that peak.
    const double offsets[] = {0.03, -0.03, 0.0, 0.04, -0.04, 0.03, -0.03};
    Fixture f;
    for (int s = 0; s < 7; ++s) {
        TestList p;
        for (int k = 0; k <= 100; ++k) {
            const double m = 400.0 + 2.0 * k;
            p.add(m, 500.0f);
            // Inserted right after the comb peak at 500, which keeps m/z ascending. For s2 at
            // 501.00 the nearest distances are 0.03, 0.03, 0.04 and 0.04, median 0.035, and the
            // second-nearest are about 1. Since 1 > 8 * 0.035 = 0.28, the peak is non-random, yet
            // 0.03 exceeds the tolerance of 0.02. In the other spectra the nearest distance is at
            // most 0.08, so the limit of 0.64 stays below the second distance of at least 0.96.
            if (k == 50) p.add(501.0 + offsets[s], 50.0f);
        }
        f.denoiser.submit(p, static_cast<float>(s));
    }
    f.denoiser.finalProcessing();
    ASSERT_EQ(f.out.peaks.size(), 7u);
    for (int s = 0; s < 7; ++s) {
        const auto& p = f.out.peaks[s];
        // Intensity 50 marks the wandering peak and 500 the comb, both exact as float.
        const bool hasWanderer = std::find(p.intensity.begin(), p.intensity.end(), 50.0f) != p.intensity.end();
        EXPECT_EQ(hasWanderer, s != 2) << "spectrum " << s;
        EXPECT_EQ(std::count(p.intensity.begin(), p.intensity.end(), 500.0f), 101) << "spectrum " << s;
    }
}

TEST(LCMSOnlineDenoising, NoiseRecordsBeforeAndAfterTheFirstSample) {
    const auto series = makeSeries(12, 21);
    Fixture f;
    for (int s = 0; s < 12; ++s) f.denoiser.submit(series[s], static_cast<float>(s));
    f.denoiser.finalProcessing();
    ASSERT_EQ(f.out.noise.size(), 12u);
    // The first two spectra are emitted after the first identifications, which sampled noise.
    const auto& last = f.out.noise.back();
    EXPECT_FALSE(std::isnan(last.mean));
    EXPECT_GT(last.median, 0.0);
    EXPECT_GT(last.quantile90, last.median);

    Fixture g;
    // Three spectra never reach the random-peak test, so no noise is sampled: the mean is 0 / 0
    // and the quantile estimates are still zero.
    for (int s = 0; s < 3; ++s) g.denoiser.submit(series[s], static_cast<float>(s));
    g.denoiser.finalProcessing();  // emitted without any identification
    for (const auto& r : g.out.noise) {
        EXPECT_TRUE(std::isnan(r.mean));
        EXPECT_EQ(r.median, 0.0);
        EXPECT_EQ(r.quantile90, 0.0);
    }
}

TEST(LCMSOnlineDenoising, SecondSeriesBehavesAsNew) {
    const auto series = makeSeries(9, 42);
    Fixture f;
    for (int s = 0; s < 9; ++s) f.denoiser.submit(series[s], static_cast<float>(s));
    f.denoiser.finalProcessing();
    const auto firstPeaks = f.out.peaks;
    const auto firstNoise = f.out.noise;
    // Assigning replaces the contents but leaves the vectors in place, so the denoiser's back
    // inserters still point at them.
    f.out = Outputs{};
    for (int s = 0; s < 9; ++s) f.denoiser.submit(series[s], static_cast<float>(s));
    f.denoiser.finalProcessing();
    ASSERT_EQ(f.out.peaks.size(), 9u);
    // Exact equality is expected, since the same input meets the same initial state. Leftover
    // noise samples or buffered spectra from the first run could change the result.
    EXPECT_EQ(f.out.peaks, firstPeaks);
    for (std::size_t i = 0; i < firstNoise.size(); ++i) {
        EXPECT_EQ(f.out.noise[i].median, firstNoise[i].median);
        EXPECT_EQ(f.out.noise[i].quantile90, firstNoise[i].quantile90);
    }
}

TEST(LCMSOnlineDenoising, StablePeaksStayNoiseGoes) {
    // 40 spectra, each 20 stable peaks (m/z fixed within 0.001) and 200 uniform noise
    // peaks over 150..750. At least 95 % of the stable peaks stay and at most 10 % of
    // the noise peaks.
    const int S = 40, stable = 20, noise = 200;
    const auto series = makeSeries(S, 1234, stable, noise);
    Fixture f;
    for (int s = 0; s < S; ++s) f.denoiser.submit(series[s], static_cast<float>(s));
    f.denoiser.finalProcessing();
    ASSERT_EQ(f.out.peaks.size(), static_cast<std::size_t>(S));
    std::size_t stableKept = 0, noiseKept = 0;
    for (const auto& p : f.out.peaks) {
        for (std::size_t r = 0; r < p.mz.size(); ++r) {
            // Stable peaks start at 1000 and noise ends at 100, so intensity alone tells the
            // origin.
            if (p.intensity[r] >= 1000.0f) {
                ++stableKept;
            } else {
                ++noiseKept;
            }
        }
    }
    // The limits come to at least 760 of 800 stable peaks and at most 800 of 8000 noise peaks.
    EXPECT_GE(stableKept, static_cast<std::size_t>(0.95 * S * stable));
    EXPECT_LE(noiseKept, static_cast<std::size_t>(0.10 * S * noise));
    std::cout << "stable kept " << stableKept << " of " << S * stable << ", noise kept " << noiseKept << " of "
              << S * noise << "\n";
}

TEST(LCMSOnlineDenoising, NoNeighboursReportedAtInit) {
    RecordingLogger logger;
    Outputs out;
    // The constructor itself runs init, so the error is already recorded before any spectrum is
    // submitted.
    Denoiser d(logger, 0, 8.0, 2.0, 0.02, std::back_inserter(out.peaks), std::back_inserter(out.rts),
               std::back_inserter(out.noise));
    ASSERT_FALSE(logger.records->empty());
    EXPECT_EQ(logger.records->front().first, vexo::logging::Level::ERROR);
    EXPECT_EQ(logger.records->front().second, "nNeighborsOnEachSide not >= 1 but 0");
    const auto series = makeSeries(3, 9, 5, 5);
    // With n = 0 the window is a single spectrum, so each submission emits at once and
    // finalProcessing finds nothing waiting. Just the number of outputs is checked, not their
    // peaks.
    for (int s = 0; s < 3; ++s) d.submit(series[s], static_cast<float>(s));
    d.finalProcessing();
    EXPECT_EQ(out.peaks.size(), 3u);
}

TEST(LCMSOnlineDenoising, LineSpectrumTables) {
    // The same schedule on the line-spectrum peak list: m/z, index and intensity of
    // the selected rows travel together.
    using Table = vexo::algorithm::PeakList;
    using TableOut = std::back_insert_iterator<std::vector<Table>>;
    std::vector<Table> peaks;
    std::vector<float> rts;
    std::vector<NoiseIntensityDistributionProperties> noise;
    // The numeric settings must equal those of Fixture, or the comparison with the reference run
    // would mean nothing.
    LCMSOnlineDenoising<Table, float, TableOut, RtOut, NoiseOut> d(
        vexo::logging::Logger::getLogger("vexo.algorithm.LcmsOnlineDenoising"), 2, 8.0, 2.0, 0.02,
        std::back_inserter(peaks), std::back_inserter(rts), std::back_inserter(noise));
    // Eight spectra use each way out with tested peaks: s0 and s1 after the random-peak test, s2
    // and s3 after the isolation test, and s4 to s7 in the final flush.
    const auto series = makeSeries(8, 77, 10, 100);
    std::vector<Table> tables;
    for (const auto& p : series) {
        Table t;
        for (std::size_t r = 0; r < p.mz.size(); ++r) t.push_back(p.mz[r], p.index[r], p.intensity[r]);
        tables.push_back(t);
    }
    Fixture reference;
    for (int s = 0; s < 8; ++s) {
        d.submit(tables[s], static_cast<float>(s));
        reference.denoiser.submit(series[s], static_cast<float>(s));
    }
    d.finalProcessing();
    reference.denoiser.finalProcessing();
    ASSERT_EQ(peaks.size(), 8u);
    for (int s = 0; s < 8; ++s) {
        const auto& want = reference.out.peaks[s];
        EXPECT_EQ(peaks[s].getColumn<tags::MZ>(), want.mz);
        // The index column plays no part in the tests, so a match shows that row selection carries
        // along columns the algorithm does not read.
        EXPECT_EQ(peaks[s].getColumn<tags::Index>(), want.index);
        EXPECT_EQ(peaks[s].getColumn<tags::Intensity>(), want.intensity);
    }
}
