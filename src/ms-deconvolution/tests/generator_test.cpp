// The test spectrum generator itself: averagine envelopes, line placement, determinism.
#include "vexo/algorithm/ms-deconvolution/testing/spectrum_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace vexo::algorithm;
namespace gen = vexo::algorithm::testing;

// Checks the spectrum generator that the engine tests rely on for their known answers, from single
// envelopes through complete spectra to random specifications. Envelopes come back as relative
// intensities from the monoisotopic peak upwards, cut off at a minimum that shortens them when
// raised. Spectra are then compared with the truth returned beside them, and random specifications
// are checked for overlap with the same envelope function.
TEST(SpectrumGenerator, AveragineEnvelopes) {
    // Monoisotopic peak highest up to about 1800 Da, the first isotope above; ratios
    // of a 1000 Da averagine: +1 is about 55 % of the monoisotopic peak.
    const auto small = gen::averagineEnvelope(1000.0);
    EXPECT_EQ(small.front(), 1.0);
    EXPECT_NEAR(small[1], 0.55, 0.03);
    const auto large = gen::averagineEnvelope(3000.0);
    const auto apex = std::max_element(large.begin(), large.end()) - large.begin();
    EXPECT_EQ(apex, 1);
    EXPECT_NEAR(large[0], 0.6, 0.05);
    EXPECT_GT(large.size(), small.size());
    EXPECT_GE(large.back(), 1e-3);
    EXPECT_LT(gen::averagineEnvelope(3000.0, 1e-2).size(), large.size());
}

TEST(SpectrumGenerator, LinesTruthAndDeterminism) {
    gen::SpectrumSpec spec;
    spec.compounds = {{1500.0, {2, 3}, 1000.0, {1.0, 0.5}}, {800.0, {1}, 500.0, {}}};
    spec.reporterKit = ReporterIonKit::TMT2;
    spec.noisePeaks = 10;
    spec.seed = 7;
    const auto a = gen::generateSpectrum(spec);
    const auto b = gen::generateSpectrum(spec);
    // Two calls with one specification must agree in every row, noise included, so the seed has to
    // be the only source of randomness.
    EXPECT_EQ(a.peaks, b.peaks);
    const auto& mz = a.peaks.getColumn<tags::MZ>();
    EXPECT_TRUE(std::is_sorted(mz.begin(), mz.end()));
    for (std::size_t i = 0; i < a.peaks.size(); ++i) {
        EXPECT_DOUBLE_EQ(a.peaks.value<tags::FWHM<tags::MZ>>(i), mz[i] / 20000.0);
    }
    ASSERT_EQ(a.truth.size(), 2u);
    // Charge 2 gives (1500 + 2 * 1.00728) / 2 = 751.00728. The truth entries follow the order of
    // the charges, so index 1 is charge 3.
    EXPECT_NEAR(a.truth[0].monoisotopicMz[0], (1500.0 + 2 * gen::kProton) / 2, 1e-12);
    EXPECT_NEAR(a.truth[0].monoisotopicMz[1], (1500.0 + 3 * gen::kProton) / 3, 1e-12);
    for (double reporter : reporterIonMzs(ReporterIonKit::TMT2)) {
        EXPECT_NE(std::find(mz.begin(), mz.end(), reporter), mz.end());
    }
    // The monoisotopic peak of the first charge state carries the given intensity.
    const auto at = std::find_if(mz.begin(), mz.end(),
                                 [&](double m) { return std::fabs(m - a.truth[0].monoisotopicMz[0]) < 1e-9; });
    ASSERT_NE(at, mz.end());
    EXPECT_FLOAT_EQ(a.peaks.value<tags::Intensity>(static_cast<std::size_t>(at - mz.begin())), 1000.0f);

    spec.polarity = -1;
    const auto negative = gen::generateSpectrum(spec);
    // A negative ion loses a proton instead of gaining one: 800 - 1.00728 = 798.99272 at charge 1.
    EXPECT_NEAR(negative.truth[1].monoisotopicMz[0], 800.0 - gen::kProton, 1e-12);
}

TEST(SpectrumGenerator, RandomSpecsKeepTheirEnvelopesApart) {
    gen::RandomSpectrumOptions o;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        const auto spec = gen::randomSpectrumSpec(o, seed);
        ASSERT_GE(spec.compounds.size(), 1u);
        ASSERT_LE(spec.compounds.size(), o.maxCompounds);
        std::vector<std::pair<double, double>> spans;
        for (const auto& c : spec.compounds) {
            EXPECT_GE(c.neutralMass, o.minMass);
            EXPECT_LE(c.neutralMass, o.maxMass);
            EXPECT_GE(c.monoisotopicIntensity, o.minMonoisotopic);
            // Must use the specification's own cut-off, or the spans would not match the lines
            // actually generated.
            const auto n = gen::averagineEnvelope(c.neutralMass, spec.minRelative).size();
            for (int z : c.charges) {
                EXPECT_TRUE(z >= 1 && z <= o.maxCharge);
                const double lo = (c.neutralMass + z * gen::kProton) / z;
                // n lines cover n - 1 spacings, so the span reaches one spacing past the last
                // line.
                spans.emplace_back(lo, lo + static_cast<double>(n) * gen::kIsotopeSpacing / z);
            }
        }
        std::sort(spans.begin(), spans.end());
        // With spans sorted by start, checking each against the one before is enough to keep all
        // of them apart.
        for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].first, spans[i - 1].second + o.minGap);
    }
}

}  // namespace
