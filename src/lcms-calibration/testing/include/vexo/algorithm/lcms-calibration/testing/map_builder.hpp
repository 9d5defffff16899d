#pragma once
// Test fixtures of the mass recalibration (tests and benchmarks only): TOF2 calibrations from
// known constants, calibrant peaks seen through them, and an LC-MS map builder with calibrants
// at a known ppm error, a base peak, saturation, noise and a lock-mass peak with gaps.

#include "vexo/algorithm/lcms-calibration/calibrant_search.hpp"
#include "vexo/datastructures/table/layouts.hpp"

#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace vexo::algorithm::testing {

/// A plausible TOF instrument: flight time t = index * timeBase + timeDelay (ns) and
/// t = c0 + sqrt(1e12 / c1) sqrt(m) + c2 m.
struct Tof2Constants {
    double timeDelay = 2000.0;
    double timeBase = 0.25;
    double c0 = 200.0;
    double c1 = 170000.0;
    double c2 = 0.002;
    double c3 = 0.0;
    double shift = 0.0;
    std::vector<double> referenceTemperatures{25.0, 28.0};
    std::vector<double> correctionFactors{2.0, -1.0};  ///< ppm per degree
    int compensationMode = 3;
};

/// A TOF2 transformator with temperature-compensation constants: the calibration made at the
/// reference temperatures (`temperatures` empty) or its compensated copy for `temperatures`.
calibration::ICalibrationTransformatorPtr makeTof2Transformator(const Tof2Constants& c = {},
                                                                const std::vector<double>& temperatures = {});

/// The same constants without temperature compensation (a plain TOF2 transformator).
calibration::ICalibrationTransformatorPtr makePlainTof2Transformator(const Tof2Constants& c = {});

/// The constants with c1 changed so that every m/z reads `ppm` too high (the flight time of
/// mass m then reads as m (1 + ppm 1e-6) to first order).
Tof2Constants shiftedByPpm(Tof2Constants c, double ppm);

/// Summary rows of calibrants whose true masses are `masses`: the raw position from `truth`,
/// the m/z as `reader` shows it, intensity and standard error given.
CalibrantPeakTable calibrantSummary(const calibration::ICalibrationTransformator& truth,
                                    const calibration::ICalibrationTransformator& reader,
                                    const std::vector<double>& masses, float intensity = 1e5f, double stdError = 1e-4);

/// Builds an LC-MS map: every spectrum's transformator comes from `transformatorOf`, every peak
/// is placed at its true mass through a `truth` transformator (the index the instrument records)
/// and read with the spectrum's transformator.
class LcmsMapBuilder {
public:
    using TransformatorOf = std::function<TrafoPtr(std::size_t spectrum)>;

    /// `count` spectra at firstRt, firstRt + rtStep, ...; `truthOf` gives the calibration the
    /// peaks really follow (for each spectrum), `transformatorOf` the one the map carries.
    LcmsMapBuilder(std::size_t count, TransformatorOf transformatorOf, TransformatorOf truthOf, double firstRt = 0.0,
                   double rtStep = 1.0);

    /// A peak of true mass `mass` in spectra first..last (inclusive), read `ppmError` off.
    LcmsMapBuilder& peak(double mass, float intensity, std::size_t first, std::size_t last, double ppmError = 0.0);
    /// Several calibrants at once.
    LcmsMapBuilder& peaks(const std::vector<double>& masses, float intensity, std::size_t first, std::size_t last,
                          double ppmError = 0.0);
    /// `perSpectrum` random peaks of intensity in [low, high) between m/z 100 and 2000 (fixed seed).
    LcmsMapBuilder& noise(std::size_t perSpectrum, float low, float high, std::uint64_t seed = 7);
    /// A lock-mass peak in every spectrum except those inside the closed gap ranges.
    LcmsMapBuilder& lockMass(double mass, float intensity, const std::vector<std::pair<std::size_t, std::size_t>>& gaps,
                             double ppmError = 0.0);

    LCMSMap build() const;

private:
    struct Peak {
        double mass;
        float intensity;
        double ppmError;
    };
    std::vector<std::vector<Peak>> spectra_;
    TransformatorOf transformatorOf_;
    TransformatorOf truthOf_;
    double firstRt_;
    double rtStep_;
};

}  // namespace vexo::algorithm::testing
