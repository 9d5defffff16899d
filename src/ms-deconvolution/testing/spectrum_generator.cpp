/*
 * Turns compound descriptions into sorted centroid peak lists with the matching true masses and
 * m/z values, and draws random descriptions to feed that step. averagineEnvelope gives the
 * relative isotope heights to both other functions: generateSpectrum writes one line per charge
 * state and isotope from them, while randomSpectrumSpec uses the envelope's length to keep the
 * compounds apart in m/z. Each of those two functions seeds its own random engine from its input,
 * so no state survives between calls. The sequence of random draws is therefore part of the
 * result, and reordering them changes the spectrum that belongs to a seed.
 */
#include "vexo/algorithm/ms-deconvolution/testing/spectrum_generator.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <tuple>

namespace vexo::algorithm::testing {

namespace {

// Averagine building block (mass 111.1254 Da) and the heavy-isotope abundances of
// its elements; the envelope is the convolution of a Poisson count of +1 Da
// substitutions with a Poisson count of +2 Da substitutions.
constexpr double kAveragineMass = 111.1254;
constexpr double kC = 4.9384, kH = 7.7583, kN = 1.3577, kO = 1.4773, kS = 0.0417;

// Evaluated through logarithms so that large powers and factorials cannot overflow. lambda must be
// above zero: at lambda = 0 and k = 0 the product 0 * log(0) is NaN, so the neutral mass has to be
// positive.
double poisson(double lambda, int k) { return std::exp(k * std::log(lambda) - lambda - std::lgamma(k + 1.0)); }

}  // namespace

std::vector<double> averagineEnvelope(double neutralMass, double minRelative) {
    const double units = neutralMass / kAveragineMass;
    const double plusOne =
        units * (kC * 0.0107 / 0.9893 + kH * 0.000115 + kN * 0.00364 / 0.99636 + kO * 0.00038 + kS * 0.0075 / 0.9499);
    const double plusTwo = units * (kO * 0.00205 + kS * 0.0425 / 0.9499);
    std::vector<double> p;
    // Entry k sums every way to gain k Da from single and double steps. For k = 3 these are three
    // +1 substitutions (j = 0), or one +1 and one +2 (j = 1). The envelope can have at most 60
    // entries.
    for (int k = 0; k < 60; ++k) {
        double sum = 0.0;
        for (int j = 0; 2 * j <= k; ++j) sum += poisson(plusOne, k - 2 * j) * poisson(plusTwo, j);
        p.push_back(sum);
    }
    const double top = *std::max_element(p.begin(), p.end());
    for (auto& v : p) v /= top;
    // The cut-off search starts at the apex because in a heavy molecule the monoisotopic entry can
    // itself lie below minRelative. A search from index 0 would then cut away the whole envelope.
    const auto apex = static_cast<std::size_t>(std::max_element(p.begin(), p.end()) - p.begin());
    std::size_t last = p.size();
    for (std::size_t k = apex; k < p.size(); ++k) {
        if (p[k] < minRelative) {
            last = k;
            break;
        }
    }
    p.resize(last);
    return p;
}

GeneratedSpectrum generateSpectrum(const SpectrumSpec& spec) {
    // One engine serves the jitter first and the noise afterwards, so switching jitter on also
    // moves the noise peaks of the same seed.
    std::mt19937_64 rng(spec.seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<std::tuple<double, float>> lines;
    GeneratedSpectrum out;
    const double sign = spec.polarity < 0 ? -1.0 : 1.0;
    for (const auto& compound : spec.compounds) {
        CompoundTruth truth{compound.neutralMass, compound.charges, {}};
        const auto envelope = averagineEnvelope(compound.neutralMass, spec.minRelative);
        for (std::size_t c = 0; c < compound.charges.size(); ++c) {
            const int z = compound.charges[c];
            const double scale = c < compound.chargeScale.size() ? compound.chargeScale[c] : 1.0;
            // For a mass of 1000 and z = 2 this gives 501.00728 in positive and 498.99272 in
            // negative mode. The truth stores this value before any jitter is applied.
            const double mono = (compound.neutralMass + sign * z * kProton) / z;
            truth.monoisotopicMz.push_back(mono);
            for (std::size_t k = 0; k < envelope.size(); ++k) {
                double mz = mono + static_cast<double>(k) * kIsotopeSpacing / z;
                // Dividing by envelope[0] ties the scale to the monoisotopic peak, so in heavy
                // compounds later isotopes rise above monoisotopicIntensity.
                double intensity = compound.monoisotopicIntensity * scale * envelope[k] / envelope[0];
                if (spec.mzJitterPpm > 0.0) mz *= 1.0 + spec.mzJitterPpm * 1e-6 * gauss(rng);
                // The factor is held at 0.05 or more, because a large negative draw would
                // otherwise give a zero or negative intensity.
                if (spec.intensityJitter > 0.0) intensity *= std::max(0.05, 1.0 + spec.intensityJitter * gauss(rng));
                lines.emplace_back(mz, static_cast<float>(intensity));
            }
        }
        out.truth.push_back(std::move(truth));
    }
    if (spec.reporterKit) {
        for (double mz : reporterIonMzs(*spec.reporterKit))
            lines.emplace_back(mz, static_cast<float>(spec.reporterIntensity));
    }
    std::uniform_real_distribution<double> noiseMz(spec.noiseMinMz, spec.noiseMaxMz);
    std::uniform_real_distribution<double> noiseIntensity(spec.noiseMin, spec.noiseMax);
    for (std::size_t i = 0; i < spec.noisePeaks; ++i) {
        const double mz = noiseMz(rng);
        lines.emplace_back(mz, static_cast<float>(noiseIntensity(rng)));
    }
    // A stable sort keeps lines of equal m/z in the order they were generated: compounds, then
    // reporter ions, then noise.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (const auto& [mz, intensity] : lines) out.peaks.push_back(mz, intensity, spec.peakWidth.getPeakWidth(mz));
    return out;
}

SpectrumSpec randomSpectrumSpec(const RandomSpectrumOptions& o, std::uint64_t seed) {
    // This engine seed differs from spec.seed, so generateSpectrum does not replay the draws made
    // here.
    std::mt19937_64 rng(seed * 7919 + 17);
    std::uniform_int_distribution<std::size_t> count(1, o.maxCompounds);
    std::uniform_real_distribution<double> mass(o.minMass, o.maxMass);
    std::uniform_int_distribution<int> charge(1, o.maxCharge);
    std::uniform_int_distribution<int> states(1, 2);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    SpectrumSpec spec;
    spec.seed = seed;
    spec.peakWidth = {PeakWidthBehavior::constantResolution, o.resolution};
    spec.noisePeaks = o.noisePeaks;
    spec.mzJitterPpm = o.mzJitterPpm;
    spec.intensityJitter = o.intensityJitter;
    std::vector<std::pair<double, double>> occupied;  // m/z spans of the envelopes so far
    const std::size_t wanted = count(rng);
    // The attempt limit ends the search when the m/z range is too crowded, so the result can hold
    // fewer compounds than `wanted`.
    for (std::size_t attempt = 0; spec.compounds.size() < wanted && attempt < 200; ++attempt) {
        CompoundSpec c;
        c.neutralMass = mass(rng);
        const int z = charge(rng);
        c.charges = {z};
        if (states(rng) == 2 && z < o.maxCharge) c.charges.push_back(z + 1);
        for (std::size_t i = 1; i < c.charges.size(); ++i) c.chargeScale = {1.0, 0.4 + 0.6 * unit(rng)};
        const auto envelope = averagineEnvelope(c.neutralMass, spec.minRelative);
        // Scale so the most intense isotope spans a 20-fold range and the monoisotopic
        // peak stays above the floor.
        const double apex = 5000.0 * std::pow(20.0, unit(rng));
        // The envelope's largest entry is 1, so apex * envelope[0] is the monoisotopic height.
        // Raising it to the floor lifts the whole envelope: with envelope[0] = 0.01 and apex =
        // 5000 the product 50 becomes 200, and the top isotope grows to 20000.
        c.monoisotopicIntensity = std::max(o.minMonoisotopic, apex * envelope[0]);
        std::vector<std::pair<double, double>> spans;
        bool fits = true;
        for (int cz : c.charges) {
            const double lo = (c.neutralMass + cz * kProton) / cz;
            const double hi = lo + static_cast<double>(envelope.size()) * kIsotopeSpacing / cz;
            spans.emplace_back(lo, hi);
            for (const auto& [a, b] : occupied) {
                if (lo < b + o.minGap && a < hi + o.minGap) fits = false;
            }
        }
        // The two charge states of one compound are not in `occupied` yet, so they are compared
        // here. The second has the higher charge and thus the lower m/z, and it must end at least
        // minGap below the start of the first.
        if (spans.size() == 2 && spans[1].second + o.minGap > spans[0].first) fits = false;
        if (!fits) continue;
        occupied.insert(occupied.end(), spans.begin(), spans.end());
        spec.compounds.push_back(std::move(c));
    }
    return spec;
}

}  // namespace vexo::algorithm::testing
