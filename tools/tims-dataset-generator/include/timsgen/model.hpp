#pragma once
// The generator's own axis models, written independently of the readers.

#include <cstdint>

namespace timsgen {

/// Time-of-flight m/z axis: flight time t = index * timeBase + delay and
/// t = c0 + sqrt(k * m) + c2 * m with k = 1e12 / c1 (c1 as stored in the
/// MzCalibration row).
struct MzModel {
    double c0 = 200.0;
    double c1 = 170000.0;
    double c2 = 0.002;
    double timeBase = 0.25;
    double delay = 2000.0;
    double t1 = 25.0;  ///< reference temperatures of the calibration row
    double t2 = 28.0;

    double k() const { return 1e12 / c1; }
    double mzToTime(double mz) const;
    double timeToMz(double t) const;
    double mzToIndex(double mz) const { return (mzToTime(mz) - delay) / timeBase; }
    double indexToMz(double index) const { return timeToMz(index * timeBase + delay); }

    /// The axis scaled the way a temperature compensation with these frame temperatures
    /// and coefficients (ppm per kelvin) scales it: v = 1 + sum((Tref - T) × dC) / 1e6,
    /// k / v and c2 / v.
    MzModel compensated(double frameT1, double frameT2, double dC1, double dC2) const;
    /// The axis a reader computes m/z from when every m/z is `ppm` off: m' = m (1 + ppm / 1e6).
    MzModel withMassError(double ppm) const;
};

/// Mobility axis: a linear voltage ramp from vstart at scan ndelay to vend at
/// scan ndelay + ncycles (scan numbers shifted by the transit time), and
/// 1/K0 = 1 / (c0 + c1 / |V|) between vmin and vmax, continued by tangents.
struct MobilityModel {
    int ndelay = 0;
    int ncycles = 200;
    double vstart = 220.0;
    double vend = 40.0;
    double transitTime = 0.5;
    double c0 = 0.5;
    double c1 = 60.0;
    double vmin = 20.0;
    double vmax = 250.0;

    double scanToVoltage(double scan) const;
    double voltageToOneOverK0(double v) const;
    double scanToOneOverK0(double scan) const { return voltageToOneOverK0(scanToVoltage(scan)); }
    /// The scan position of a 1/K0 inside [0, scans - 1] (bisection on the monotonic axis);
    /// NaN when the value lies outside the scans' range.
    double oneOverK0ToScan(double oneOverK0, unsigned scans) const;
};

/// Deterministic random numbers (SplitMix64), identical on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    double uniform();                    ///< [0, 1)
    double uniform(double a, double b);  ///< [a, b)
    double normal();                     ///< standard normal (Box-Muller)
    unsigned below(unsigned n);          ///< [0, n)

private:
    std::uint64_t state_;
};

}  // namespace timsgen
