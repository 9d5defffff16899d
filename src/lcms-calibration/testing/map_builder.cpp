/*
 * Makes synthetic LC-MS maps whose calibration error is known in advance. LcmsMapBuilder collects
 * the wanted peaks per spectrum through chainable calls, and nothing is converted until build()
 * runs. There each mass becomes a raw index through the truth transformator and is read back
 * through the map's own one, so the stored m/z carries exactly the disagreement of the two. The
 * free functions supply TOF2 transformators, constants that are off by a chosen ppm and calibrant
 * tables made by the same round trip.
 */
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/temperature_compensation.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace vexo::algorithm::testing {

using calibration::ICalibrationTransformatorPtr;

ICalibrationTransformatorPtr makeTof2Transformator(const Tof2Constants& c, const std::vector<double>& temperatures) {
    const auto functional = calibration::makeConstantsFunctionalTOF2TemperatureCompensation(
        c.c0, c.c1, c.c2, c.c3, c.shift, c.referenceTemperatures, c.correctionFactors, c.compensationMode);
    const calibration::Transformation::CalibrationTransformatorFactory factory;
    ICalibrationTransformatorPtr t =
        factory.createTransformator(functional, calibration::makeConstantsPhysicalTOF(c.timeDelay, c.timeBase));
    // The compensation acts through t, which is what the caller gets back; an empty list leaves
    // the transformator uncompensated.
    if (!temperatures.empty()) calibration::performTemperatureCompensation(t, temperatures);
    return t;
}

ICalibrationTransformatorPtr makePlainTof2Transformator(const Tof2Constants& c) {
    const calibration::Transformation::CalibrationTransformatorFactory factory;
    return factory.createTransformator(calibration::makeConstantsFunctionalTOF2(c.c0, c.c1, c.c2, c.c3, c.shift),
                                       calibration::makeConstantsPhysicalTOF(c.timeDelay, c.timeBase));
}

// Works on a copy, so the caller's constants stay as they are. A positive ppm makes readings too
// high: with 5 ppm, mass 1000 is read as about 1000.005.
Tof2Constants shiftedByPpm(Tof2Constants c, double ppm) {
    // t ~ sqrt(1e12 / c1) sqrt(m): reading m (1 + e) at the same t needs c1 (1 + e).
    c.c1 *= 1.0 + ppm * 1e-6;
    return c;
}

// The m/z column holds what the reader makes of the true position, not the nominal mass; the rows
// keep the order of masses.
CalibrantPeakTable calibrantSummary(const calibration::ICalibrationTransformator& truth,
                                    const calibration::ICalibrationTransformator& reader,
                                    const std::vector<double>& masses, float intensity, double stdError) {
    CalibrantPeakTable summary;
    for (double m : masses) {
        const double index = truth.MassToDIndex(m);
        summary.push_back(reader.DIndexToMass(index), index, intensity, stdError);
    }
    return summary;
}

// Both functions are stored and called once per spectrum in build(), so whatever they capture by
// reference must live until then.
LcmsMapBuilder::LcmsMapBuilder(std::size_t count, TransformatorOf transformatorOf, TransformatorOf truthOf,
                               double firstRt, double rtStep)
    : spectra_(count),
      transformatorOf_(std::move(transformatorOf)),
      truthOf_(std::move(truthOf)),
      firstRt_(firstRt),
      rtStep_(rtStep) {}

LcmsMapBuilder& LcmsMapBuilder::peak(double mass, float intensity, std::size_t first, std::size_t last,
                                     double ppmError) {
    // The last spectrum is included and the range is cut at the map's end: with 10 spectra, 8 to
    // 12 fills 8 and 9.
    for (std::size_t s = first; s <= last && s < spectra_.size(); ++s)
        spectra_[s].push_back({mass, intensity, ppmError});
    return *this;
}

LcmsMapBuilder& LcmsMapBuilder::peaks(const std::vector<double>& masses, float intensity, std::size_t first,
                                      std::size_t last, double ppmError) {
    for (double m : masses) peak(m, intensity, first, last, ppmError);
    return *this;
}

LcmsMapBuilder& LcmsMapBuilder::noise(std::size_t perSpectrum, float low, float high, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> mass(100.0, 2000.0);
    std::uniform_real_distribution<float> intensity(low, high);
    for (auto& spectrum : spectra_) {
        // The braces fix the order of the draws, mass before intensity, so that a seed leads to
        // one sequence of peaks.
        for (std::size_t i = 0; i < perSpectrum; ++i) spectrum.push_back({mass(random), intensity(random), 0.0});
    }
    return *this;
}

LcmsMapBuilder& LcmsMapBuilder::lockMass(double mass, float intensity,
                                         const std::vector<std::pair<std::size_t, std::size_t>>& gaps,
                                         double ppmError) {
    for (std::size_t s = 0; s < spectra_.size(); ++s) {
        // Both ends of a gap belong to it, so {4, 4} leaves out spectrum 4 alone. Without gaps the
        // peak goes into each spectrum.
        const bool inGap =
            std::any_of(gaps.begin(), gaps.end(), [s](const auto& g) { return g.first <= s && s <= g.second; });
        if (!inGap) spectra_[s].push_back({mass, intensity, ppmError});
    }
    return *this;
}

LCMSMap LcmsMapBuilder::build() const {
    LCMSMap map;
    for (std::size_t s = 0; s < spectra_.size(); ++s) {
        const TrafoPtr trafo = transformatorOf_(s);
        const TrafoPtr truth = truthOf_(s);
        // Sorting a copy keeps the builder unchanged, so build() can be called again.
        std::vector<Peak> sorted = spectra_[s];
        std::sort(sorted.begin(), sorted.end(), [](const Peak& a, const Peak& b) { return a.mass < b.mass; });
        PeakList peaks;
        for (const Peak& p : sorted) {
            // The instrument records the true mass's position shifted by the peak's error.
            const double index = truth->MassToDIndex(p.mass * (1.0 + p.ppmError * 1e-6));
            // When both transformators agree, only the peak's own error remains: mass 500 with 10
            // ppm is stored as 500.005.
            peaks.push_back(trafo->DIndexToMass(index), index, p.intensity);
        }
        map.push_back(static_cast<float>(firstRt_ + rtStep_ * static_cast<double>(s)), s, s + 1, std::move(peaks),
                      trafo);
    }
    return map;
}

}  // namespace vexo::algorithm::testing
