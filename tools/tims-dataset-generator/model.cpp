/*
 * Computes the m/z and mobility axes in both directions and draws reproducible random numbers. The
 * m/z axis is inverted in closed form, the mobility axis by bisection over scanToOneOverK0.
 * compensated and withMassError return altered copies and leave the base model as it is. A Random
 * moves its state with each number drawn, so adding or reordering draws changes all later ones.
 */
#include "timsgen/model.hpp"

#include <cmath>

namespace timsgen {

double MzModel::mzToTime(double mz) const { return c0 + std::sqrt(k() * mz) + c2 * mz; }

double MzModel::timeToMz(double t) const {
    // Positive root a = sqrt(m) of c2 a^2 + sqrt(k) a - (t - c0) = 0, in the
    // form that stays exact for small c2.
    const double tp = t - c0;
    const double sk = std::sqrt(k());
    // For c2 = 0 this becomes tp / sqrt(k), where the textbook root would divide by 0. t must not
    // be below c0, because squaring loses the sign of a.
    const double a = 2.0 * tp / (sk + std::sqrt(k() + 4.0 * c2 * tp));
    return a * a;
}

MzModel MzModel::compensated(double frameT1, double frameT2, double dC1, double dC2) const {
    // One kelvin above t1 with dC1 = 10 gives v = 1 - 10e-6.
    const double v = ((t1 - frameT1) * dC1 + (t2 - frameT2) * dC2) / 1e6 + 1.0;
    MzModel m = *this;
    // k is not stored, so k / v is written back through c1, which becomes c1 * v.
    m.c1 = 1e12 / (k() / v);
    m.c2 = c2 / v;
    return m;
}

MzModel MzModel::withMassError(double ppm) const {
    // t = c0 + sqrt(k m) + c2 m stays the same for m' = m (1 + e) with k' = k / (1 + e), c2' = c2 / (1 + e).
    const double f = 1.0 + ppm * 1e-6;
    MzModel m = *this;
    m.c1 = c1 * f;
    m.c2 = c2 / f;
    return m;
}

double MobilityModel::oneOverK0ToScan(double oneOverK0, unsigned scans) const {
    double lo = 0.0, hi = static_cast<double>(scans) - 1.0;
    double flo = scanToOneOverK0(lo) - oneOverK0, fhi = scanToOneOverK0(hi) - oneOverK0;
    // Equal signs at both ends mean the value is not between them; the negated test also catches
    // NaN.
    if (!(flo * fhi <= 0.0)) return std::nan("");
    // 200 scans need about 48 halvings. For large scan numbers neighbouring doubles lie further
    // apart than 1e-12, and then the count of 200 ends the loop.
    for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
        const double mid = 0.5 * (lo + hi);
        const double fm = scanToOneOverK0(mid) - oneOverK0;
        if ((fm <= 0.0) == (flo <= 0.0)) {
            lo = mid;
            flo = fm;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

double MobilityModel::scanToVoltage(double scan) const {
    // With the defaults, scan 0.5 gives 220 V and scan 100.5 gives 220 - 100 * 180 / 200 = 130 V.
    return vstart + (scan - transitTime - ndelay) * (vend - vstart) / ncycles;
}

double MobilityModel::voltageToOneOverK0(double v) const {
    // Only the magnitude counts, so a negative ramp gives the same 1/K0 as its positive mirror.
    const double x = std::fabs(v);
    auto f = [this](double u) { return 1.0 / (c1 / u + c0); };
    auto df = [this](double u) { return c1 / ((c0 * u + c1) * (c0 * u + c1)); };
    if (x <= vmin) return f(vmin) + (x - vmin) * df(vmin);
    if (x >= vmax) return f(vmax) + (x - vmax) * df(vmax);
    return f(x);
}

std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The upper 53 bits fill a double's mantissa exactly, so the largest result is 1 - 2^-53 and 1 is
// not reached.
double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Random::uniform(double a, double b) { return a + (b - a) * uniform(); }

double Random::normal() {
    double u1 = uniform();
    // log(0) would be minus infinity. Each call uses two draws and keeps no second value for
    // later.
    if (u1 < 1e-300) u1 = 1e-300;
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
}

// n = 0 returns 0 without advancing the state.
unsigned Random::below(unsigned n) { return n == 0 ? 0u : static_cast<unsigned>(next() % n); }

}  // namespace timsgen
