#pragma once
// Generated centroided MS/MS line spectra of known compounds, for tests and
// benchmarks of the charge deconvolution. The isotope envelopes come from this
// generator's own averagine model, never from the deconvolution's height rules.

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_parameters.hpp"
#include "vexo/algorithm/spectral-characteristics/peak_width_estimation.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vexo::algorithm::testing {

/// Proton mass (Da): generated ions are [M + zH]z+ or [M - zH]z-.
inline constexpr double kProton = 1.00727646688;

/// Relative isotope abundances (monoisotopic first, the largest = 1) of an
/// averagine molecule of the given neutral mass, down to `minRelative`.
std::vector<double> averagineEnvelope(double neutralMass, double minRelative = 1e-3);

/// Mean spacing of neighbouring averagine isotopes (Da).
inline constexpr double kIsotopeSpacing = 1.00286;

struct CompoundSpec {
    /// Monoisotopic neutral mass (Da).
    double neutralMass = 1000.0;
    /// Charge magnitudes at which the compound appears.
    std::vector<int> charges{2};
    /// Intensity of the monoisotopic peak of the first charge state; the other charge
    /// states scale by chargeScale.
    double monoisotopicIntensity = 10000.0;
    /// Intensity factor of each charge state relative to the first (default 1).
    std::vector<double> chargeScale;
};

struct SpectrumSpec {
    std::vector<CompoundSpec> compounds;
    PeakWidthEstimator peakWidth{PeakWidthBehavior::constantResolution, 20000.0};
    /// 1 positive, -1 negative.
    int polarity = 1;
    /// Reporter-ion peaks of this kit at `reporterIntensity`.
    std::optional<ReporterIonKit> reporterKit;
    double reporterIntensity = 5000.0;
    /// Noise: this many random peaks between noiseMinMz and noiseMaxMz with
    /// intensities uniform in [noiseMin, noiseMax], plus m/z jitter (ppm, sd) and
    /// relative intensity jitter (sd) on the compound peaks.
    std::size_t noisePeaks = 0;
    double noiseMinMz = 150.0;
    double noiseMaxMz = 2000.0;
    double noiseMin = 15.0;
    double noiseMax = 200.0;
    double mzJitterPpm = 0.0;
    double intensityJitter = 0.0;
    std::uint64_t seed = 1;
    /// Isotopes below this fraction of the envelope's largest are not written.
    double minRelative = 1e-3;
};

struct CompoundTruth {
    double neutralMass;
    std::vector<int> charges;
    /// Monoisotopic m/z per charge (same order as charges).
    std::vector<double> monoisotopicMz;
};

struct GeneratedSpectrum {
    MsmsPeaklist peaks;
    std::vector<CompoundTruth> truth;
};

/// Builds the spectrum: every peak's FWHM from the peak-width model, peaks sorted by
/// ascending m/z, peaks of equal rounded m/z kept separately. Deterministic per seed.
GeneratedSpectrum generateSpectrum(const SpectrumSpec& spec);

/// Random spectrum specs: 1..maxCompounds compounds, masses in [minMass, maxMass],
/// charges within [1, maxCharge] (1-2 charge states each), m/z envelopes at least
/// `minGap` apart, monoisotopic intensities >= minMonoisotopic.
struct RandomSpectrumOptions {
    std::size_t maxCompounds = 5;
    int maxCharge = 4;
    double minMass = 500.0;
    double maxMass = 4000.0;
    double minGap = 2.0;
    double minMonoisotopic = 200.0;
    double resolution = 20000.0;
    std::size_t noisePeaks = 0;
    double mzJitterPpm = 0.0;
    double intensityJitter = 0.0;
};
SpectrumSpec randomSpectrumSpec(const RandomSpectrumOptions& options, std::uint64_t seed);

}  // namespace vexo::algorithm::testing
